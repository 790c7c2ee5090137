// The MQTT destination against a real mosquitto broker on loopback: what a subscriber gets
// (topic, payload bytes, QoS, retain, MQTT 5 properties), one connection kept across
// deliveries, the client id and credentials the settings give, and a camera id that cannot name
// the default topic. The broker's acceptance and refusal, the settings that can never work and
// the password's absence from every error are its contract case
// (testing/destination_contract.h), at the end. What happens on the way (refusals, faults, TLS,
// 3.1.1, keep-alive) is the publisher's, tested in platform/mqtt_test.cc.
#include "notifier/mqtt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/json.h"
#include "testing/destination_contract.h"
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

// The camera's id names the default topic: one that would put a wildcard there is refused on
// every Send, and a cancelled context sends nothing either; neither connects. (The settings
// that can never work are the contract case's, below.)
TEST_F(MQTTTest, ACameraIDThatCannotNameTheTopicFailsEveryDeliveryWithoutConnecting) {
  const std::string text = "mqtt delivery: camera id puts +, # or NUL into the default topic; set MQTT_TOPIC";
  const size_t connects = broker->CountLog("New connection from");
  for (const std::string& camera : {std::string("cam#1"), std::string("cam+1"),
                                    std::string("cam\0"
                                                "1",
                                                5)}) {
    DestinationPtr d = MQTTDestination::Open(camera, Settings());
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_EQ(Fails(d, Msg("d1", camera)).text(), text) << camera;
  }
  // A topic of its own serves such a camera.
  MQTTDestination::Settings own = Settings();
  own.Topic = "ostra/cam-1/notifications";
  EXPECT_TRUE(MQTTDestination::Open("cam#1", own)->Send(ctx, Msg("d1", "cam#1")).ok());
  ASSERT_TRUE(sub->WaitMessages(1));
  const size_t connected = broker->CountLog("New connection from");
  EXPECT_EQ(connected, connects + 1) << broker->Log();

  ctx.Cancel();
  platform::Error canceled = Fails(Dest(), Msg("d1"));
  EXPECT_EQ(canceled.text(), "mqtt delivery: context canceled");
  EXPECT_TRUE(canceled.IsCanceled());
  EXPECT_EQ(broker->CountLog("New connection from"), connected) << broker->Log();
  EXPECT_EQ(sub->Count(), 1u);
}

// The broker as the contract tests see it: the camera's account may publish below ostra/ only,
// so the broker refuses a delivery (PUBACK 0x87, MQTT 5) when the settings name a topic
// elsewhere; a subscriber records what arrives.
class BrokerReceiver : public testing_support::ContractReceiver {
 public:
  static std::unique_ptr<testing_support::ContractReceiver> Start() {
    MosquittoBroker::Options o;
    o.users = {{"cam", kPassword, {"ostra/#"}, {}}, {"watcher", kWatcherPassword, {}, {"#"}}};
    auto b = MosquittoBroker::Start(o);
    if (!b.ok()) {
      ADD_FAILURE() << b.error().text();
      return nullptr;
    }
    std::unique_ptr<BrokerReceiver> r(new BrokerReceiver(std::move(b).value()));
    if (!r->sub_->WaitSubscribed()) {
      ADD_FAILURE() << "the subscriber never subscribed";
      return nullptr;
    }
    r->Forget();
    return r;
  }

  testing_support::ContractSettings Settings() const override {
    return {{"MQTT_URL", broker_->url()},
            {"MQTT_USERNAME", "cam"},
            {"MQTT_PASSWORD", kPassword},
            {"MQTT_TOPIC", refuse_ ? "elsewhere/cam-1" : ""}};
  }
  std::string Authority() const override { return "127.0.0.1:" + std::to_string(broker_->port()); }
  std::string Scheme() const override { return "mqtt"; }
  void Accept() override { refuse_ = false; }
  void Refuse() { refuse_ = true; }
  // mosquitto logs a publish its ACL refuses as denied, and only then.
  size_t Attempts() const override { return Taken() + broker_->CountLog("Denied PUBLISH from ") - denied_; }
  bool Contacted() const override { return broker_->CountLog("New connection from") > connections_; }
  std::vector<std::string> Wire() const override {
    // What the broker took reaches the subscriber a moment later.
    EXPECT_TRUE(sub_->WaitMessages(Taken()));
    std::vector<std::string> out;
    for (const MQTTReceived& m : sub_->Messages()) out.push_back(m.topic + "\n" + m.payload);
    return out;
  }
  void Forget() override {
    sub_->Forget();
    publishes_ = broker_->CountLog("Received PUBLISH from ");
    denied_ = broker_->CountLog("Denied PUBLISH from ");
    connections_ = broker_->CountLog("New connection from");
  }

 private:
  size_t Taken() const { return broker_->CountLog("Received PUBLISH from ") - publishes_; }

  explicit BrokerReceiver(std::unique_ptr<MosquittoBroker> broker)
      : broker_(std::move(broker)),
        sub_(std::make_unique<MQTTSubscriber>(broker_->port(), "watcher", kWatcherPassword)) {}

  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MQTTSubscriber> sub_;
  bool refuse_ = false;
  size_t publishes_ = 0, denied_ = 0, connections_ = 0;
};

const testing_support::ContractRegistrar kMQTTContract("mqtt", [] {
  testing_support::ContractCase c;
  c.label = "mqtt delivery";
  c.start = BrokerReceiver::Start;
  c.answers = {
      {"PUBACK", [](testing_support::ContractReceiver& r) { r.Accept(); }, ""},
      {"PUBACK 0x87", [](testing_support::ContractReceiver& r) { dynamic_cast<BrokerReceiver&>(r).Refuse(); },
       "mqtt delivery: broker refused the message: Not authorized"},
  };
  const std::string bad_url = "mqtt delivery: broker URL must be mqtt://host[:port] or mqtts://host[:port]";
  const std::string wildcard = "mqtt delivery: topic must not contain +, # or NUL";
  c.unusable = {
      {"no URL", {{"MQTT_URL", ""}}, "mqtt delivery: broker URL is required"},
      {"http", {{"MQTT_URL", "http://{authority}"}}, bad_url},
      {"no host", {{"MQTT_URL", "mqtt://"}}, bad_url},
      {"path", {{"MQTT_URL", "mqtt://{authority}/ostra"}}, bad_url},
      {"query", {{"MQTT_URL", "mqtt://{authority}?x=1"}}, bad_url},
      {"not a URL", {{"MQTT_URL", "broker:1883"}}, bad_url},
      {"plus", {{"MQTT_TOPIC", "cams/+/events"}}, wildcard},
      {"hash", {{"MQTT_TOPIC", "cams/#"}}, wildcard},
      {"NUL", {{"MQTT_TOPIC", std::string("cams\0x", 6)}}, wildcard},
      {"topic not UTF-8",
       {{"MQTT_TOPIC", "cams/\xff"}},
       "mqtt delivery: topic must be valid UTF-8 of at most 65535 bytes"},
      {"password alone", {{"MQTT_USERNAME", ""}}, "mqtt delivery: MQTT password needs a username"},
      {"client id not UTF-8",
       {{"MQTT_CLIENT_ID", "cam\xc3"}},
       "mqtt delivery: MQTT client id must be valid UTF-8"},
  };
  // Spaces on both sides of the password, and its middle alone.
  c.secrets = {kPassword, "Xq82"};
  c.unanswered = "connect {authority}: ";
  c.user = testing_support::UserInURL::kDropped;
  return c;
});

}  // namespace
}  // namespace notifier
