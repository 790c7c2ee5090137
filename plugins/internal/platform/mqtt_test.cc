// The MQTT publisher against a real mosquitto broker on loopback: refusals by the broker, TLS
// against the test's own CA, the fall-back to 3.1.1, the keep-alive through idle periods, and
// the faults: a broker stopped, stalled, killed and restarted, a context cancelled while a
// PUBACK is awaited. In every fault the retries (the poll loop's, played here by a loop of
// publishes) lose nothing, keep the order, repeat the same delivery id, and no error text
// carries the password. What goes into the payload is the notifier's business; these tests
// publish what it would, reduced to the delivery id.
#include "platform/mqtt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "testing/loopback.h"
#include "testing/mosquitto_broker.h"
#include "testing/process.h"

namespace platform::mqtt {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Eventually;
using testing_support::MosquittoBroker;
using testing_support::MQTTReceived;
using testing_support::MQTTSubscriber;
using testing_support::ScopedEnv;

constexpr char kCamera[] = "cam-1";
constexpr char kLabel[] = "mqtt delivery";
constexpr char kTopic[] = "ostra/cam-1/notifications";
const std::string kClientID = "ostra-publisher-test";
// Spaces on both sides: the password is used as given.
const std::string kPassword = " pw Xq82-secret ";
constexpr char kWatcherPassword[] = "watch-pw";

// One notification as the notifier publishes it: the delivery id in the payload and as a user
// property.
struct Note {
  std::string id;
  std::string payload;
};

Note Msg(const std::string& id) {
  const std::string delivery_id = std::string(kCamera) + ":notification:" + id;
  return {delivery_id, R"({"delivery_id":")" + delivery_id + R"(","detection":{"id":")" + id + R"("}})"};
}

std::string Body(const Note& m) { return m.payload; }

// What a failed publish says, for the messages of failed assertions.
std::string Text(const Status& st) { return st.ok() ? "ok" : st.error().text(); }

// The delivery id inside a payload (the property is absent with 3.1.1).
std::string IDOf(const MQTTReceived& r) {
  const std::string key = R"("delivery_id":")";
  size_t at = r.payload.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.payload.substr(at, r.payload.find('"', at) - at);
}

// A publisher and its topic, publishing notes as the notifier publishes messages.
struct Sender {
  Publisher publisher;
  std::string topic = kTopic;

  Status Send(const Context& ctx, const Note& m) const {
    return publisher.Publish(ctx, topic, m.payload, {{"delivery_id", m.id}}, "application/json");
  }
};

class MQTTPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MosquittoBroker::Options o;
    o.users = {{"cam", kPassword, {"ostra/#", "home/#"}, {}}, {"watcher", kWatcherPassword, {}, {"#"}}};
    o.tls = true;
    auto b = MosquittoBroker::Start(o);
    ASSERT_TRUE(b.ok()) << b.error().text();
    broker = std::move(b).value();
    sub = std::make_unique<MQTTSubscriber>(broker->port(), "watcher", kWatcherPassword);
    ASSERT_TRUE(sub->WaitSubscribed());
  }

  // The options for `url` (read in the environment of the moment), without credentials.
  static Options Bare(const std::string& url) {
    Result<Options> o = ParseURL(url);
    EXPECT_TRUE(o.ok()) << url << ": " << o.error().text();
    if (!o.ok()) return {};
    o->label = kLabel;
    o->client_id = kClientID;
    return *o;
  }
  // ... as the camera's account, by default at the test broker's plain listener.
  Options Opts(const std::string& url = "") const {
    Options o = Bare(url.empty() ? broker->url() : url);
    o.username = "cam";
    o.password = kPassword;
    return o;
  }
  static Sender Dest(Options o) {
    Result<Publisher> p = Publisher::Open(std::move(o));
    EXPECT_TRUE(p.ok()) << p.error().text();
    return Sender{std::move(p).value()};
  }

  // A publish that must fail: its error, checked for the password.
  Error Fails(const Sender& d, const Note& m) {
    Status st = d.Send(ctx, m);
    EXPECT_FALSE(st.ok()) << "delivered " << m.id;
    if (st.ok()) return Error::New("");
    const Error& err = st.error();
    EXPECT_THAT(err.text(), Not(HasSubstr(kPassword))) << err.text();
    EXPECT_THAT(err.text(), Not(HasSubstr("Xq82"))) << err.text();
    return err;
  }

  // What the subscriber got must be `ids` in this order, each at least once, repeats only of
  // the message just before (a QoS 1 duplicate) and byte for byte the same.
  void ExpectInOrder(const std::vector<std::string>& ids) {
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
    for (const std::string& id : ids) want.push_back(std::string(kCamera) + ":notification:" + id);
    EXPECT_EQ(firsts, want);
  }

  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<MQTTSubscriber> sub;
  Context ctx;
};

TEST_F(MQTTPublisherTest, RefusalsNameTheirReasonAndAreRetriedLikeAnyFailure) {
  Options o = Opts();
  o.password = "not " + kPassword;
  Sender wrong = Dest(o);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Error e = Fails(wrong, Msg("d1"));
    // mosquitto answers a wrong password with 0x87 rather than 0x86.
    EXPECT_EQ(e.text(), "mqtt delivery: broker refused the connection: Not authorized");
    EXPECT_THAT(e.text(), Not(HasSubstr("not ")));
  }

  // The ACL refuses the topic: MQTT 5 says so in the PUBACK (0x87).
  Sender refused = Dest(Opts());
  refused.topic = "elsewhere/cam-1";
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Fails(refused, Msg("d1")).text(), "mqtt delivery: broker refused the message: Not authorized");
  }
  EXPECT_EQ(broker->CountLog("Denied PUBLISH"), 2u);
  // ... over the one connection, which the refusal does not end.
  EXPECT_EQ(broker->CountLog(" as " + kClientID + " "), 1u) << broker->Log();

  const int port = testing_support::ClosedPort();
  Sender closed = Dest(Opts("mqtt://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(Fails(closed, Msg("d1")).text(),
            "mqtt delivery: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_EQ(sub->Count(), 0u);
}

TEST_F(MQTTPublisherTest, TLSIsVerifiedAgainstTheProcessTrustStore) {
  {
    // The system store does not know the test's CA.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    Sender d = Dest(Opts(broker->tls_url()));
    EXPECT_THAT(
        Fails(d, Msg("d1")).text(),
        MatchesRegex("mqtt delivery: connect 127\\.0\\.0\\.1:[0-9]+: TLS: .*certificate verify failed"));
  }
  {
    ScopedEnv file("SSL_CERT_FILE", broker->ca_file());
    Sender d = Dest(Opts(broker->tls_url()));
    Status st = d.Send(ctx, Msg("d1"));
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
  Sender wrong_name = Dest(Bare((*other)->tls_url()));
  EXPECT_THAT(
      Fails(wrong_name, Msg("d1")).text(),
      MatchesRegex("mqtt delivery: connect 127\\.0\\.0\\.1:[0-9]+: TLS: host name verification failed"));
  EXPECT_EQ((*other)->CountLog("New client connected"), 0u);
}

TEST_F(MQTTPublisherTest, ABrokerThatRefusesMQTT5IsSpokenToIn311) {
  testing_support::MQTT311Gate gate(broker->port());
  Sender d = Dest(Opts(gate.url()));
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
  Options o = Opts(gate.url());
  o.password = "wrong";
  Sender wrong = Dest(o);
  EXPECT_EQ(Fails(wrong, Msg("d3")).text(), "mqtt delivery: broker refused the connection: not authorised");
}

TEST_F(MQTTPublisherTest, BrokerStoppedThenRestarted) {
  Sender d = Dest(Opts());
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  broker->Stop();
  const std::string refused = "mqtt delivery: connect 127.0.0.1:" + std::to_string(broker->port()) + ": ";
  EXPECT_THAT(Fails(d, Msg("d2")).text(), StartsWith(refused));
  EXPECT_THAT(Fails(d, Msg("d2")).text(), StartsWith(refused));
  ASSERT_TRUE(broker->Restart().ok());
  ASSERT_TRUE(sub->WaitSubscribed(2));
  ASSERT_TRUE(d.Send(ctx, Msg("d2")).ok());
  ASSERT_TRUE(d.Send(ctx, Msg("d3")).ok());
  ExpectInOrder({"d1", "d2", "d3"});
}

TEST_F(MQTTPublisherTest, BrokerRestartedWhileIdleCostsNoFailedDelivery) {
  Sender d = Dest(Opts());
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  broker->Kill();
  ASSERT_TRUE(broker->Restart().ok());
  ASSERT_TRUE(sub->WaitSubscribed(2));
  // The broken connection is noticed and made again before the publish.
  ASSERT_TRUE(d.Send(ctx, Msg("d2")).ok());
  ExpectInOrder({"d1", "d2"});
}

// A publish waits for its PUBACK at a paused broker, and something other than the time limit
// ends the wait: the broker dies, or the context is cancelled. Once the broker is back, the
// publishes that follow (with a context that is not cancelled) deliver the rest in order.
struct AwaitedPUBACK {
  std::string name;
  std::function<void(MosquittoBroker&, Context&)> end;
  std::chrono::seconds noticed_within;  // only so that a hang fails instead of blocking
  std::string unnoticed;                // the failure when it is not noticed
  std::function<void(const Error&)> check;
  std::function<void(MosquittoBroker&, MQTTSubscriber&)> back;
  std::vector<std::string> then;

  friend void PrintTo(const AwaitedPUBACK& c, std::ostream* os) { *os << c.name; }
};

class MQTTAwaitedPUBACKTest : public MQTTPublisherTest,
                              public ::testing::WithParamInterface<AwaitedPUBACK> {};

TEST_P(MQTTAwaitedPUBACKTest, EndsWithoutTheTimeLimitAndLosesNothing) {
  const AwaitedPUBACK& c = GetParam();
  Options o = Opts();
  o.timeout = std::chrono::seconds(120);  // so that only the broker's end or the cancel can end the wait
  Sender d = Dest(o);
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());
  broker->Pause();
  auto pending = std::async(std::launch::async, [&] { return d.Send(ctx, Msg("d2")); });
  ASSERT_TRUE(Eventually([&] { return broker->Unread(sub->LocalPort()) > 0; })) << "the publish never left";
  c.end(*broker, ctx);
  ASSERT_EQ(pending.wait_for(c.noticed_within), std::future_status::ready) << c.unnoticed;
  Status st = pending.get();
  ASSERT_FALSE(st.ok());
  c.check(st.error());

  c.back(*broker, *sub);
  if (HasFatalFailure()) return;
  Context fresh;
  for (const std::string& id : c.then) ASSERT_TRUE(d.Send(fresh, Msg(id)).ok()) << id;
  std::vector<std::string> all = {"d1"};
  all.insert(all.end(), c.then.begin(), c.then.end());
  ExpectInOrder(all);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MQTTAwaitedPUBACKTest,
    ::testing::Values(AwaitedPUBACK{"BrokerKilled",
                                    [](MosquittoBroker& b, Context&) { b.Kill(); },
                                    std::chrono::seconds(30),
                                    "the kill went unnoticed",
                                    [](const Error& e) {
                                      EXPECT_THAT(e.text(), StartsWith("mqtt delivery: publish: "));
                                      EXPECT_THAT(e.text(), Not(HasSubstr("Xq82")));
                                    },
                                    [](MosquittoBroker& b, MQTTSubscriber& s) {
                                      ASSERT_TRUE(b.Restart().ok());
                                      ASSERT_TRUE(s.WaitSubscribed(2));
                                    },
                                    {"d2", "d3"}},
                      AwaitedPUBACK{"ContextCanceled",
                                    [](MosquittoBroker&, Context& ctx) { ctx.Cancel(); },
                                    std::chrono::seconds(10),
                                    "the cancel went unnoticed",
                                    [](const Error& e) {
                                      EXPECT_EQ(e.text(), "mqtt delivery: context canceled");
                                      EXPECT_TRUE(e.IsCanceled());
                                    },
                                    [](MosquittoBroker& b, MQTTSubscriber&) { b.Resume(); },
                                    {"d2"}}),
    [](const ::testing::TestParamInfo<AwaitedPUBACK>& info) { return info.param.name; });

TEST_F(MQTTPublisherTest, StalledBrokerFailsAtTheTimeLimit) {
  Options o = Opts();
  o.timeout = std::chrono::seconds(1);
  Sender d = Dest(o);
  ASSERT_TRUE(d.Send(ctx, Msg("d1")).ok());

  broker->Pause();
  Error e = Fails(d, Msg("d2"));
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

TEST_F(MQTTPublisherTest, KeepAliveHoldsTheConnectionWhileIdle) {
  // Once with the keep-alive the publisher asks for (5 s), once with the shorter one a broker
  // imposes in its CONNACK (10 s, mosquitto's least); the broker drops a client that is silent
  // for one and a half periods.
  MosquittoBroker::Options bo;
  bo.max_keepalive = 10;
  auto strict = MosquittoBroker::Start(bo);
  ASSERT_TRUE(strict.ok()) << strict.error().text();
  Options ao = Opts();
  ao.keepalive = std::chrono::seconds(5);
  Sender asks = Dest(ao);
  Options to = Bare((*strict)->url());  // asks for the default 60 s
  to.client_id = "told";
  Sender told = Dest(to);
  const std::string id = kClientID;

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

// A session that notes what it is told, and says who it is after each connection.
class NoteTaker final : public Session {
 public:
  std::vector<std::string> Filters() const override { return {"ctl/cmd/#"}; }
  void Publish(Poster& post, bool connected) override {
    std::lock_guard lock(mu);
    if (connected) {
      ++connections;
      post.Post("ctl/availability", "online", true);
    } else {
      ++nudges;
    }
    post.Post("ctl/state", connected ? "connected" : "nudged", true);
  }
  void Message(std::string_view topic, std::string_view payload, bool retained, Poster& post) override {
    std::lock_guard lock(mu);
    heard.push_back(std::string(topic) + "=" + std::string(payload) + (retained ? " (retained)" : ""));
    post.Post("ctl/echo", payload, false);
  }
  void Lost(const Error& why) override {
    std::lock_guard lock(mu);
    lost.push_back(why.text());
  }

  std::mutex mu;
  int connections = 0, nudges = 0;
  std::vector<std::string> heard, lost;
};

// A kept connection: made in the background without any publish, its filters subscribed,
// messages heard and answered, made again after the broker went away (which it tells), and on
// close its will said by itself.
TEST(MQTTKeptConnectionTest, SubscribesHearsReconnectsAndSaysItsWillOnClose) {
  auto b = MosquittoBroker::Start({});
  ASSERT_TRUE(b.ok()) << b.error().text();
  std::unique_ptr<MosquittoBroker> broker = std::move(b).value();
  MQTTSubscriber watcher(broker->port(), "", "", "ctl/#");
  ASSERT_TRUE(watcher.WaitSubscribed());
  auto said = [&](const std::string& topic, const std::string& payload) {
    for (const MQTTReceived& r : watcher.Messages()) {
      if (r.topic == topic && r.payload == payload) return true;
    }
    return false;
  };

  Result<Options> o = ParseURL(broker->url());
  ASSERT_TRUE(o.ok());
  o->client_id = "kept";
  o->will = std::make_pair(std::string("ctl/availability"), std::string("offline"));
  Result<Publisher> kept = Publisher::Open(*o);
  ASSERT_TRUE(kept.ok());
  NoteTaker notes;
  kept->Keep(&notes);
  ASSERT_TRUE(Eventually([&] { return said("ctl/availability", "online") && said("ctl/state", "connected"); }));

  // Another client commands; the session hears it and answers through the connection.
  Options other = *o;
  other.client_id = "commander";
  other.will.reset();
  Result<Publisher> commander = Publisher::Open(other);
  ASSERT_TRUE(commander.ok());
  Context ctx;
  ASSERT_TRUE(commander->Publish(ctx, "ctl/cmd/x", "hello", {}, "").ok());
  ASSERT_TRUE(Eventually([&] { return said("ctl/echo", "hello"); }));
  {
    std::lock_guard lock(notes.mu);
    EXPECT_EQ(notes.heard, std::vector<std::string>{"ctl/cmd/x=hello"});
  }
  kept->Nudge();
  ASSERT_TRUE(Eventually([&] { return said("ctl/state", "nudged"); }));

  // The broker goes away: the session is told, and the connection is made again by itself.
  broker->Kill();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(notes.mu);
    return !notes.lost.empty();
  }));
  ASSERT_TRUE(broker->Restart().ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(notes.mu);
    return notes.connections == 2;
  }, std::chrono::seconds(20)));
  {
    std::lock_guard lock(notes.mu);
    for (const std::string& why : notes.lost) EXPECT_THAT(why, StartsWith("mqtt: ")) << why;
  }
  // A publish shares the kept connection.
  ASSERT_TRUE(watcher.WaitSubscribed(2));
  ASSERT_TRUE(kept->Publish(ctx, "ctl/note", "shared", {}, "").ok());
  ASSERT_TRUE(Eventually([&] { return said("ctl/note", "shared"); }));
  // One connection before the kill and one after it, over both of the broker's runs.
  EXPECT_EQ(broker->CountLog(" as kept "), 2u) << broker->Log();

  watcher.Forget();
  kept->Close();
  ASSERT_TRUE(Eventually([&] { return said("ctl/availability", "offline"); }));
  EXPECT_FALSE(kept->Publish(ctx, "ctl/note", "after", {}, "").ok());
}

}  // namespace
}  // namespace platform::mqtt
