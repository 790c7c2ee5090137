// The MQTT destination against a real mosquitto broker on loopback: what a subscriber gets
// (topic, payload bytes, QoS, retain, MQTT 5 properties), one connection kept across
// deliveries, the client id and credentials the settings give, and the settings that can never
// work, refused with the same text on every Send and without a connection. What happens on the
// way (refusals, faults, TLS, 3.1.1, keep-alive) is the publisher's, tested in
// platform/mqtt_test.cc.
#include "notifier/mqtt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/json.h"
#include "testing/mosquitto_broker.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::MosquittoBroker;
using testing_support::MQTTReceived;
using testing_support::MQTTSubscriber;

constexpr char kCamera[] = "cam-1";
// Spaces on both sides: the password is used as given.
const std::string kPassword = " pw Xq82-secret ";
constexpr char kWatcherPassword[] = "watch-pw";

Message Msg(const std::string& id, const std::string& camera = kCamera) {
  return Message{camera + ":notification:" + id, std::string(kPluginID), camera, "Front <door>",
                 Detection{id, 1700000000000, "person", 0.875, "yolo"}};
}

std::string Body(const Message& m) { return platform::json::Marshal(m).value(); }

class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MosquittoBroker::Options o;
    o.users = {{"cam", kPassword, {"ostra/#", "home/#"}, {}},
               {"cam2", "pw2", {"ostra/#"}, {}},
               {"watcher", kWatcherPassword, {}, {"#"}}};
    auto b = MosquittoBroker::Start(o);
    ASSERT_TRUE(b.ok()) << b.error().text();
    broker = std::move(b).value();
    sub = std::make_unique<MQTTSubscriber>(broker->port(), "watcher", kWatcherPassword);
    ASSERT_TRUE(sub->WaitSubscribed());
  }

  // A destination at the test broker as the camera's account.
  MQTTDestination::Settings Settings() const { return {broker->url(), "", "cam", kPassword, ""}; }
  DestinationPtr Dest(const std::string& camera = kCamera) const {
    return MQTTDestination::Open(camera, Settings());
  }

  // A Send that must fail: its error, checked for the password.
  platform::Error Fails(const DestinationPtr& d, const Message& m) {
    platform::Status st = d->Send(ctx, m);
    EXPECT_FALSE(st.ok()) << "delivered " << m.DeliveryID;
    if (st.ok()) return platform::Error::New("");
    const platform::Error& err = st.error();
    EXPECT_THAT(err.text(), ::testing::Not(HasSubstr(kPassword))) << err.text();
    EXPECT_THAT(err.text(), ::testing::Not(HasSubstr("Xq82"))) << err.text();
    return err;
  }

  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MQTTSubscriber> sub;
  platform::Context ctx;
};

TEST_F(MQTTTest, PublishesTheWebhookBodyWithQoS1OverOneConnection) {
  DestinationPtr d = Dest();
  for (const char* id : {"d1", "d2", "d3"}) ASSERT_TRUE(d->Send(ctx, Msg(id)).ok()) << id;

  ASSERT_TRUE(sub->WaitMessages(3));
  std::vector<MQTTReceived> got = sub->Messages();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    const Message m = Msg("d" + std::to_string(i + 1));
    EXPECT_EQ(got[i].topic, "ostra/cam-1/notifications");
    EXPECT_EQ(got[i].payload, Body(m));
    EXPECT_EQ(got[i].qos, 1);
    EXPECT_FALSE(got[i].retain);
    EXPECT_EQ(got[i].delivery_id, m.DeliveryID);
    EXPECT_EQ(got[i].content_type, "application/json");
  }
  // The payload is the webhook's JSON, HTML-sensitive characters escaped and all.
  EXPECT_THAT(got[0].payload, HasSubstr(R"("camera_name":"Front \u003cdoor\u003e")"));

  // One connection for all three, under the client id derived from the camera.
  const std::string id = DefaultMQTTClientID(kCamera);
  EXPECT_THAT(id, MatchesRegex("ostra-[0-9a-f]{16}"));
  EXPECT_EQ(broker->CountLog("New client connected"), 2u) << broker->Log();  // ours and the watcher
  EXPECT_EQ(broker->CountLog(" as " + id + " "), 1u) << broker->Log();
}

TEST_F(MQTTTest, TopicClientIDAndCredentialsFromTheirSettings) {
  // Credentials in the URL (percent-encoded there) serve when the settings name none.
  MQTTDestination::Settings s;
  s.URL = "mqtt://cam:%20pw%20Xq82-secret%20@127.0.0.1:" + std::to_string(broker->port()) + "/";
  s.Topic = "home/cameras/front door";
  s.ClientID = "front-door-notifier";
  DestinationPtr d = MQTTDestination::Open(kCamera, s);
  ASSERT_TRUE(d->Send(ctx, Msg("d1")).ok());
  ASSERT_TRUE(sub->WaitMessages(1));
  EXPECT_EQ(sub->Messages()[0].topic, "home/cameras/front door");
  EXPECT_EQ(broker->CountLog(" as front-door-notifier "), 1u) << broker->Log();

  // Two cameras never share a default client id: neither pushes the other off the broker.
  MQTTDestination::Settings other = Settings();
  other.Username = "cam2";
  other.Password = "pw2";
  DestinationPtr a = Dest("cam-a"), b = MQTTDestination::Open("cam-b", other);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(a->Send(ctx, Msg("a" + std::to_string(round), "cam-a")).ok());
    ASSERT_TRUE(b->Send(ctx, Msg("b" + std::to_string(round), "cam-b")).ok());
  }
  EXPECT_NE(DefaultMQTTClientID("cam-a"), DefaultMQTTClientID("cam-b"));
  EXPECT_EQ(broker->CountLog(" as " + DefaultMQTTClientID("cam-a") + " "), 1u);
  EXPECT_EQ(broker->CountLog(" as " + DefaultMQTTClientID("cam-b") + " "), 1u);
  EXPECT_EQ(broker->CountLog("already connected"), 0u) << broker->Log();
}

TEST_F(MQTTTest, UnusableSettingsFailEveryDeliveryWithoutConnecting) {
  struct Case {
    const char* what;
    std::function<void(MQTTDestination::Settings&)> set;
    std::string camera;
    std::string text;
  };
  const std::string bad_url = "mqtt delivery: broker URL must be mqtt://host[:port] or mqtts://host[:port]";
  const std::string wildcard = "mqtt delivery: topic must not contain +, # or NUL";
  const std::string port = std::to_string(broker->port());
  const std::vector<Case> cases = {
      {"no URL", [](MQTTDestination::Settings& s) { s.URL = ""; }, kCamera,
       "mqtt delivery: broker URL is required"},
      {"http", [&](MQTTDestination::Settings& s) { s.URL = "http://127.0.0.1:" + port; }, kCamera, bad_url},
      {"no host", [](MQTTDestination::Settings& s) { s.URL = "mqtt://"; }, kCamera, bad_url},
      {"path", [&](MQTTDestination::Settings& s) { s.URL = "mqtt://127.0.0.1:" + port + "/ostra"; }, kCamera,
       bad_url},
      {"query", [&](MQTTDestination::Settings& s) { s.URL = "mqtt://127.0.0.1:" + port + "?x=1"; }, kCamera,
       bad_url},
      {"not a URL", [](MQTTDestination::Settings& s) { s.URL = "broker:1883"; }, kCamera, bad_url},
      {"plus", [](MQTTDestination::Settings& s) { s.Topic = "cams/+/events"; }, kCamera, wildcard},
      {"hash", [](MQTTDestination::Settings& s) { s.Topic = "cams/#"; }, kCamera, wildcard},
      {"nul", [](MQTTDestination::Settings& s) { s.Topic = std::string("cams\0x", 6); }, kCamera, wildcard},
      {"camera id with #", [](MQTTDestination::Settings&) {}, "cam#1",
       "mqtt delivery: camera id puts +, # or NUL into the default topic; set MQTT_TOPIC"},
      {"camera id with +", [](MQTTDestination::Settings&) {}, "cam+1",
       "mqtt delivery: camera id puts +, # or NUL into the default topic; set MQTT_TOPIC"},
      {"topic not UTF-8", [](MQTTDestination::Settings& s) { s.Topic = "cams/\xff"; }, kCamera,
       "mqtt delivery: topic must be valid UTF-8 of at most 65535 bytes"},
      {"password alone", [](MQTTDestination::Settings& s) { s.Username = ""; }, kCamera,
       "mqtt delivery: MQTT password needs a username"},
      {"client id not UTF-8", [](MQTTDestination::Settings& s) { s.ClientID = "cam\xc3"; }, kCamera,
       "mqtt delivery: MQTT client id must be valid UTF-8"},
  };
  const size_t connects = broker->CountLog("New connection from");
  for (const Case& c : cases) {
    MQTTDestination::Settings s = Settings();
    c.set(s);
    DestinationPtr d = MQTTDestination::Open(c.camera, s);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(Fails(d, Msg("d1", c.camera)).text(), c.text) << c.what;
    }
  }
  // A cancelled context sends nothing either.
  ctx.Cancel();
  platform::Error canceled = Fails(Dest(), Msg("d1"));
  EXPECT_EQ(canceled.text(), "mqtt delivery: context canceled");
  EXPECT_TRUE(canceled.IsCanceled());
  EXPECT_EQ(broker->CountLog("New connection from"), connects) << broker->Log();
  EXPECT_EQ(sub->Count(), 0u);
}

}  // namespace
}  // namespace notifier
