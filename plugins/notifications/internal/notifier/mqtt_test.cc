// The MQTT destination against a real mosquitto broker on loopback: what a subscriber gets
// (topic, payload bytes, QoS, retain, MQTT 5 properties, order), one connection kept across
// deliveries and through idle keep-alive periods, the fall-back to 3.1.1, TLS against the test's
// own CA, and the faults: refusals, a broker stopped, stalled, killed and restarted, a context
// cancelled while a PUBACK is awaited. In every fault the retries (the poll loop's, played here
// by a loop of Sends) lose nothing, keep the order, repeat the same delivery id, and no error
// text carries the password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "notifier/mqtt.h"
#include "notifier/notifier.h"
#include "platform/json.h"
#include "testing/loopback.h"
#include "testing/mosquitto_broker.h"
#include "testing/process.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::Eventually;
using testing_support::MosquittoBroker;
using testing_support::MQTTReceived;
using testing_support::MQTTSubscriber;
using testing_support::MQTTUser;
using testing_support::ScopedEnv;

constexpr char kCamera[] = "cam-1";
// Spaces on both sides: the password is used as given.
const std::string kPassword = " pw Xq82-secret ";
constexpr char kWatcherPassword[] = "watch-pw";

Message Msg(const std::string& id, const std::string& camera = kCamera) {
  return Message{camera + ":notification:" + id, std::string(kPluginID), camera, "Front <door>",
                 Detection{id, 1700000000000, "person", 0.875, "yolo"}};
}

std::string Body(const Message& m) { return platform::json::Marshal(m).value(); }

// What a failed Send says, for the messages of failed assertions.
std::string Text(const platform::Status& st) { return st.ok() ? "ok" : st.error().text(); }

// The delivery id inside a payload (the property is absent with 3.1.1).
std::string IDOf(const MQTTReceived& r) {
  const std::string key = R"("delivery_id":")";
  size_t at = r.payload.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.payload.substr(at, r.payload.find('"', at) - at);
}

class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MosquittoBroker::Options o;
    o.users = {{"cam", kPassword, {"ostra/#", "home/#"}, {}},
               {"cam2", "pw2", {"ostra/#"}, {}},
               {"watcher", kWatcherPassword, {}, {"#"}}};
    o.tls = true;
    auto b = MosquittoBroker::Start(o);
    ASSERT_TRUE(b.ok()) << b.error().text();
    broker = std::move(b).value();
    sub = std::make_unique<MQTTSubscriber>(broker->port(), "watcher", kWatcherPassword);
    ASSERT_TRUE(sub->WaitSubscribed());
  }

  MQTTDestination Dest(std::string camera = kCamera) const {
    MQTTDestination d(std::move(camera));
    d.URL = broker->url();
    d.Username = "cam";
    d.Password = kPassword;
    return d;
  }

  // A Send that must fail: its error, checked for the password.
  platform::Error Fails(const MQTTDestination& d, const Message& m) {
    platform::Status st = d.Send(ctx, m);
    EXPECT_FALSE(st.ok()) << "delivered " << m.DeliveryID;
    if (st.ok()) return platform::Error::New("");
    const platform::Error& err = st.error();
    EXPECT_THAT(err.text(), ::testing::Not(HasSubstr(kPassword))) << err.text();
    EXPECT_THAT(err.text(), ::testing::Not(HasSubstr("Xq82"))) << err.text();
    return err;
  }

  // What the subscriber got must be `ids` in this order, each at least once, repeats only of
  // the message just before (a QoS 1 duplicate) and byte for byte the same.
  void ExpectInOrder(const std::vector<std::string>& ids, const std::string& camera = kCamera) {
    ASSERT_TRUE(Eventually([&] {
      std::vector<std::string> distinct;
      for (const MQTTReceived& r : sub->Messages()) {
        if (distinct.empty() || distinct.back() != IDOf(r)) distinct.push_back(IDOf(r));
      }
      return distinct.size() >= ids.size();
    })) << "not everything arrived";
    std::vector<std::string> firsts;
    std::map<std::string, std::string> bodies;
    std::string seen;
    for (const MQTTReceived& r : sub->Messages()) {
      const std::string id = IDOf(r);
      seen.append(" ").append(id, id.rfind(':') + 1);
    }
    std::printf("MQTT %s received:%s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                seen.c_str());
    for (const MQTTReceived& r : sub->Messages()) {
      const std::string id = IDOf(r);
      auto [it, fresh] = bodies.emplace(id, r.payload);
      if (fresh) {
        firsts.push_back(id);
      } else {
        EXPECT_EQ(r.payload, it->second) << "a repeat of " << id << " differs";
        EXPECT_EQ(id, firsts.back()) << "a repeat out of order";
      }
    }
    std::vector<std::string> want;
    for (const std::string& id : ids) want.push_back(camera + ":notification:" + id);
    EXPECT_EQ(firsts, want);
  }

  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MQTTSubscriber> sub;
  platform::Context ctx;
};

TEST_F(MQTTTest, PublishesTheWebhookBodyWithQoS1OverOneConnection) {
  MQTTDestination d = Dest();
  for (const char* id : {"d1", "d2", "d3"}) ASSERT_TRUE(d.Send(ctx, Msg(id)).ok()) << id;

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
  MQTTDestination d(kCamera);
  d.URL = "mqtt://cam:%20pw%20Xq82-secret%20@127.0.0.1:" + std::to_string(broker->port()) + "/";
  d.Topic = "home/cameras/front door";
  d.ClientID = "front-door-notifier";
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  ASSERT_TRUE(sub->WaitMessages(1));
  EXPECT_EQ(sub->Messages()[0].topic, "home/cameras/front door");
  EXPECT_EQ(broker->CountLog(" as front-door-notifier "), 1u) << broker->Log();

  // Two cameras never share a default client id: neither pushes the other off the broker.
  MQTTDestination a = Dest("cam-a"), b = Dest("cam-b");
  b.Username = "cam2";
  b.Password = "pw2";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(a.Send(ctx, Msg("a" + std::to_string(round), "cam-a")).ok());
    ASSERT_TRUE(b.Send(ctx, Msg("b" + std::to_string(round), "cam-b")).ok());
  }
  EXPECT_NE(DefaultMQTTClientID("cam-a"), DefaultMQTTClientID("cam-b"));
  EXPECT_EQ(broker->CountLog(" as " + DefaultMQTTClientID("cam-a") + " "), 1u);
  EXPECT_EQ(broker->CountLog(" as " + DefaultMQTTClientID("cam-b") + " "), 1u);
  EXPECT_EQ(broker->CountLog("already connected"), 0u) << broker->Log();
}

TEST_F(MQTTTest, UnusableSettingsFailEveryDeliveryWithoutConnecting) {
  struct Case {
    const char* what;
    std::function<void(MQTTDestination&)> set;
    std::string camera;
    std::string text;
  };
  const std::string bad_url = "mqtt delivery: broker URL must be mqtt://host[:port] or mqtts://host[:port]";
  const std::string wildcard = "mqtt delivery: topic must not contain +, # or NUL";
  const std::string port = std::to_string(broker->port());
  const std::vector<Case> cases = {
      {"no URL", [](MQTTDestination& d) { d.URL = ""; }, kCamera, "mqtt delivery: broker URL is required"},
      {"http", [&](MQTTDestination& d) { d.URL = "http://127.0.0.1:" + port; }, kCamera, bad_url},
      {"no host", [](MQTTDestination& d) { d.URL = "mqtt://"; }, kCamera, bad_url},
      {"path", [&](MQTTDestination& d) { d.URL = "mqtt://127.0.0.1:" + port + "/ostra"; }, kCamera, bad_url},
      {"query", [&](MQTTDestination& d) { d.URL = "mqtt://127.0.0.1:" + port + "?x=1"; }, kCamera, bad_url},
      {"not a URL", [](MQTTDestination& d) { d.URL = "broker:1883"; }, kCamera, bad_url},
      {"plus", [](MQTTDestination& d) { d.Topic = "cams/+/events"; }, kCamera, wildcard},
      {"hash", [](MQTTDestination& d) { d.Topic = "cams/#"; }, kCamera, wildcard},
      {"nul", [](MQTTDestination& d) { d.Topic = std::string("cams\0x", 6); }, kCamera, wildcard},
      {"camera id with #", [](MQTTDestination&) {}, "cam#1",
       "mqtt delivery: camera id puts +, # or NUL into the default topic; set MQTT_TOPIC"},
      {"camera id with +", [](MQTTDestination&) {}, "cam+1",
       "mqtt delivery: camera id puts +, # or NUL into the default topic; set MQTT_TOPIC"},
      {"topic not UTF-8", [](MQTTDestination& d) { d.Topic = "cams/\xff"; }, kCamera,
       "mqtt delivery: topic must be valid UTF-8 of at most 65535 bytes"},
      {"password alone", [](MQTTDestination& d) { d.Username = ""; }, kCamera,
       "mqtt delivery: MQTT password needs a username"},
      {"client id not UTF-8", [](MQTTDestination& d) { d.ClientID = "cam\xc3"; }, kCamera,
       "mqtt delivery: MQTT client id must be valid UTF-8"},
  };
  const size_t connects = broker->CountLog("New connection from");
  for (const Case& c : cases) {
    MQTTDestination d = Dest(c.camera);
    c.set(d);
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

TEST_F(MQTTTest, RefusalsNameTheirReasonAndAreRetriedLikeAnyFailure) {
  MQTTDestination wrong = Dest();
  wrong.Password = "not " + kPassword;
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::Error e = Fails(wrong, Msg("d1"));
    // mosquitto answers a wrong password with 0x87 rather than 0x86.
    EXPECT_EQ(e.text(), "mqtt delivery: broker refused the connection: Not authorized");
    EXPECT_THAT(e.text(), ::testing::Not(HasSubstr("not ")));
  }

  // The ACL refuses the topic: MQTT 5 says so in the PUBACK (0x87).
  MQTTDestination refused = Dest();
  refused.Topic = "elsewhere/cam-1";
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Fails(refused, Msg("d1")).text(), "mqtt delivery: broker refused the message: Not authorized");
  }
  EXPECT_EQ(broker->CountLog("Denied PUBLISH"), 2u);
  // ... over the one connection, which the refusal does not end.
  EXPECT_EQ(broker->CountLog(" as " + DefaultMQTTClientID(kCamera) + " "), 1u) << broker->Log();

  MQTTDestination closed = Dest();
  const int port = testing_support::ClosedPort();
  closed.URL = "mqtt://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Fails(closed, Msg("d1")).text(),
            "mqtt delivery: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_EQ(sub->Count(), 0u);
}

TEST_F(MQTTTest, TLSIsVerifiedAgainstTheProcessTrustStore) {
  MQTTDestination d = Dest();
  d.URL = broker->tls_url();
  {
    // The system store does not know the test's CA.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    EXPECT_THAT(
        Fails(d, Msg("d1")).text(),
        MatchesRegex("mqtt delivery: connect 127\\.0\\.0\\.1:[0-9]+: TLS: .*certificate verify failed"));
  }
  {
    ScopedEnv file("SSL_CERT_FILE", broker->ca_file());
    platform::Status st = d.Send(ctx, Msg("d1"));
    ASSERT_TRUE(st.ok()) << Text(st);
  }
  ExpectInOrder({"d1"});

  // A certificate for another name fails although its CA is trusted.
  MosquittoBroker::Options o;
  o.tls = true;
  o.tls_names = "DNS:broker.invalid";
  auto other = MosquittoBroker::Start(o);
  ASSERT_TRUE(other.ok()) << other.error().text();
  ScopedEnv file("SSL_CERT_FILE", (*other)->ca_file());
  MQTTDestination wrong_name(kCamera);
  wrong_name.URL = (*other)->tls_url();
  EXPECT_THAT(
      Fails(wrong_name, Msg("d1")).text(),
      MatchesRegex("mqtt delivery: connect 127\\.0\\.0\\.1:[0-9]+: TLS: host name verification failed"));
  EXPECT_EQ((*other)->CountLog("New client connected"), 0u);
}

TEST_F(MQTTTest, ABrokerThatRefusesMQTT5IsSpokenToIn311) {
  testing_support::MQTT311Gate gate(broker->port());
  MQTTDestination d = Dest();
  d.URL = gate.url();
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  ASSERT_TRUE(d.Send(ctx, Msg("d2")).ok());
  // Refused once, then 3.1.1 over one connection that stays.
  EXPECT_EQ(gate.refused(), 1);
  EXPECT_EQ(gate.passed(), 1);
  ASSERT_TRUE(sub->WaitMessages(2));
  const MQTTReceived r = sub->Messages()[0];
  EXPECT_EQ(r.payload, Body(Msg("d1")));
  EXPECT_EQ(r.qos, 1);
  EXPECT_EQ(r.delivery_id, std::nullopt);  // 3.1.1 has no properties
  EXPECT_EQ(r.content_type, std::nullopt);
  ExpectInOrder({"d1", "d2"});

  // 3.1.1's refusals read as the library words them, without their "Connection Refused: ".
  MQTTDestination wrong = Dest();
  wrong.URL = gate.url();
  wrong.Password = "wrong";
  EXPECT_EQ(Fails(wrong, Msg("d3")).text(), "mqtt delivery: broker refused the connection: not authorised");
}

TEST_F(MQTTTest, BrokerStoppedThenRestarted) {
  MQTTDestination d = Dest();
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  broker->Stop();
  const std::string refused = "mqtt delivery: connect 127.0.0.1:" + std::to_string(broker->port()) + ": ";
  EXPECT_THAT(Fails(d, Msg("d2")).text(), ::testing::StartsWith(refused));
  EXPECT_THAT(Fails(d, Msg("d2")).text(), ::testing::StartsWith(refused));
  ASSERT_TRUE(broker->Restart().ok());
  ASSERT_TRUE(sub->WaitSubscribed(2));
  ASSERT_TRUE(d.Send(ctx, Msg("d2")).ok());
  ASSERT_TRUE(d.Send(ctx, Msg("d3")).ok());
  ExpectInOrder({"d1", "d2", "d3"});
}

TEST_F(MQTTTest, BrokerRestartedWhileIdleCostsNoFailedDelivery) {
  MQTTDestination d = Dest();
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  broker->Kill();
  ASSERT_TRUE(broker->Restart().ok());
  ASSERT_TRUE(sub->WaitSubscribed(2));
  // The broken connection is noticed and made again before the publish.
  ASSERT_TRUE(d.Send(ctx, Msg("d2")).ok());
  ExpectInOrder({"d1", "d2"});
}

TEST_F(MQTTTest, BrokerKilledWhileAPublishAwaitsItsPUBACK) {
  MQTTDestination d = Dest();
  d.Timeout = std::chrono::seconds(120);  // so that only the kill can end the wait
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  broker->Pause();
  auto pending = std::async(std::launch::async, [&] { return d.Send(ctx, Msg("d2")); });
  ASSERT_TRUE(Eventually([&] { return broker->Unread(sub->LocalPort()) > 0; })) << "the publish never left";
  broker->Kill();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the kill went unnoticed";
  platform::Status st = pending.get();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("mqtt delivery: publish: "));
  EXPECT_THAT(st.error().text(), ::testing::Not(HasSubstr("Xq82")));

  ASSERT_TRUE(broker->Restart().ok());
  ASSERT_TRUE(sub->WaitSubscribed(2));
  ASSERT_TRUE(d.Send(ctx, Msg("d2")).ok());
  ASSERT_TRUE(d.Send(ctx, Msg("d3")).ok());
  ExpectInOrder({"d1", "d2", "d3"});
}

TEST_F(MQTTTest, StalledBrokerFailsAtTheTimeLimit) {
  MQTTDestination d = Dest();
  d.Timeout = std::chrono::seconds(1);
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());

  broker->Pause();
  platform::Error e = Fails(d, Msg("d2"));
  EXPECT_EQ(e.text(), "mqtt delivery: publish: no acknowledgement within 1s");
  EXPECT_TRUE(e.IsTimeout());
  // Connecting to the stalled broker: the kernel completes TCP, the CONNACK never comes.
  e = Fails(d, Msg("d2"));
  EXPECT_EQ(e.text(),
            "mqtt delivery: connect 127.0.0.1:" + std::to_string(broker->port()) + ": no answer within 1s");
  EXPECT_TRUE(e.IsTimeout());
  broker->Resume();

  // The stalled publish may still reach the broker from the abandoned connection: a QoS 1
  // duplicate, under the same delivery id, never out of order.
  ASSERT_TRUE(d.Send(ctx, Msg("d2")).ok());
  ASSERT_TRUE(d.Send(ctx, Msg("d3")).ok());
  ExpectInOrder({"d1", "d2", "d3"});
}

TEST_F(MQTTTest, CancellationEndsTheWaitForAPUBACK) {
  MQTTDestination d = Dest();
  d.Timeout = std::chrono::seconds(120);
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  broker->Pause();
  auto pending = std::async(std::launch::async, [&] { return d.Send(ctx, Msg("d2")); });
  ASSERT_TRUE(Eventually([&] { return broker->Unread(sub->LocalPort()) > 0; })) << "the publish never left";
  ctx.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the cancel went unnoticed";
  platform::Status st = pending.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "mqtt delivery: context canceled");
  EXPECT_TRUE(st.error().IsCanceled());
  broker->Resume();

  platform::Context fresh;
  ASSERT_TRUE(d.Send(fresh, Msg("d2")).ok());
  ExpectInOrder({"d1", "d2"});
}

TEST_F(MQTTTest, KeepAliveHoldsTheConnectionWhileIdle) {
  // Once with the keep-alive the destination asks for (5 s), once with the shorter one a broker
  // imposes in its CONNACK (10 s, mosquitto's least); the broker drops a client that is silent
  // for one and a half periods.
  MosquittoBroker::Options o;
  o.max_keepalive = 10;
  auto strict = MosquittoBroker::Start(o);
  ASSERT_TRUE(strict.ok()) << strict.error().text();
  MQTTDestination asks = Dest();
  asks.KeepAlive = std::chrono::seconds(5);
  MQTTDestination told(kCamera);  // asks for the default 60 s
  told.URL = (*strict)->url();
  told.ClientID = "told";
  const std::string id = DefaultMQTTClientID(kCamera);

  ASSERT_TRUE(asks.Send(ctx, Msg("d1")).ok());
  ASSERT_TRUE(told.Send(ctx, Msg("d1")).ok());
  // Idle for two pings each.
  ASSERT_TRUE(Eventually([&] { return broker->CountLog("Received PINGREQ from " + id) >= 2; },
                         std::chrono::seconds(40)))
      << broker->Log();
  ASSERT_TRUE(Eventually([&] { return (*strict)->CountLog("Received PINGREQ from told") >= 2; },
                         std::chrono::seconds(40)))
      << (*strict)->Log();
  ASSERT_TRUE(asks.Send(ctx, Msg("d2")).ok());
  ASSERT_TRUE(told.Send(ctx, Msg("d2")).ok());
  EXPECT_EQ(broker->CountLog(" as " + id + " "), 1u) << broker->Log();
  EXPECT_EQ((*strict)->CountLog(" as told "), 1u) << (*strict)->Log();
  EXPECT_EQ(broker->CountLog("exceeded timeout") + (*strict)->CountLog("exceeded timeout"), 0u);
  ExpectInOrder({"d1", "d2"});
}

}  // namespace
}  // namespace notifier
