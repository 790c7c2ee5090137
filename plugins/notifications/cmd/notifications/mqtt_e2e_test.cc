// The real binary with PROVIDER=mqtt against a loopback host and a real mosquitto broker: a
// healthy run publishes the webhook body and stays silent; a broker outage logs one "poll" line
// per failed cycle and reports not ready until the broker is back; a SIGTERM while a publish
// waits for its PUBACK ends the process at once with status 0, and the restarted process
// publishes that notification again under the same delivery id. The password never shows in
// the log. The binary polls every 5 seconds, so the outage case takes a few cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "testing/fake_host.h"
#include "testing/mosquitto_broker.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using testing_support::Eventually;
using testing_support::ExitStatus;
using testing_support::FakeHost;
using testing_support::MosquittoBroker;
using testing_support::MQTTSubscriber;
using testing_support::Process;

constexpr char kCamera[] = "cam-1";
constexpr char kPassword[] = " mqtt-pw Rk41 ";
constexpr char kHealthy[] = R"({"ready":true,"health":"notification delivery active"})";
constexpr char kUnhealthy[] =
    R"({"ready":false,"health":"notification delivery failed; check support logs"})";
constexpr std::chrono::seconds kPrompt{5};

class MQTTE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    MosquittoBroker::Options o;
    o.users = {{"cam", kPassword, {"ostra/#"}, {}}, {"watcher", "watch-pw", {}, {"#"}}};
    auto b = MosquittoBroker::Start(o);
    ASSERT_TRUE(b.ok()) << b.error().text();
    broker_ = std::move(b).value();
    sub_ = std::make_unique<MQTTSubscriber>(broker_->port(), "watcher", "watch-pw");
    ASSERT_TRUE(sub_->WaitSubscribed());
  }

  std::map<std::string, std::string> Env() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"CAMERA_ID", kCamera},
            {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")},
            {"PROVIDER", "mqtt"},
            {"MQTT_URL", broker_->url()},
            {"MQTT_USERNAME", "cam"},
            {"MQTT_PASSWORD", kPassword}};
  }

  std::unique_ptr<Process> Start() {
    auto p = Process::Start({NOTIFICATIONS_BIN, {}, Env()});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  static bool WaitFor(Process& p, const std::function<bool()>& condition) {
    return Eventually([&] { return condition() || !p.Running(); }) && condition();
  }

  // Ends the process the orderly way and checks what it leaves in the log: only "poll" lines
  // that match `poll_err`, never the password.
  void Finish(Process& p, const std::string& poll_err = "") {
    ASSERT_TRUE(p.Signal(SIGTERM).ok());
    EXPECT_EQ(p.Wait(kPrompt), ExitStatus::Code(0));
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("Rk41")));
    for (const std::string& line : p.StderrLines()) {
      EXPECT_TRUE(
          std::regex_match(line, std::regex(R"(time=\S+ level=WARN msg=poll err=")" + poll_err + "\"")))
          << line;
    }
  }

  std::vector<std::string> Payloads() const {
    std::vector<std::string> out;
    for (const auto& m : sub_->Messages()) out.push_back(m.payload);
    return out;
  }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MQTTSubscriber> sub_;
};

std::string Body(const std::string& id, int64_t t) {
  return R"({"delivery_id":"cam-1:notification:)" + id +
         R"(","plugin_id":"com.quilvane.notifications","camera_id":"cam-1","camera_name":"",)"
         R"("detection":{"id":")" +
         id + R"(","time_ms":)" + std::to_string(t) + R"(,"label":"person","confidence":0.9,"source":""}})";
}

TEST_F(MQTTE2E, HealthyRunPublishesTheWebhookBody) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d1", t, "person", 0.9, ""});
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return !host_.Heartbeats().empty(); })) << p->Stderr();
  EXPECT_EQ(host_.Heartbeats()[0].body, kHealthy);
  ASSERT_TRUE(sub_->WaitMessages(1));
  auto got = sub_->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "ostra/cam-1/notifications");
  EXPECT_EQ(got[0].payload, Body("d1", t));
  EXPECT_EQ(got[0].qos, 1);
  EXPECT_EQ(got[0].delivery_id, "cam-1:notification:d1");
  Finish(*p);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(MQTTE2E, BrokerOutageIsOnePollLinePerCycleAndNotReady) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d1", t, "person", 0.9, ""});
  broker_->Stop();
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return host_.Heartbeats().size() >= 2; })) << p->Stderr();
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(sub_->WaitSubscribed(2));
  ASSERT_TRUE(WaitFor(*p, [&] {
    return !host_.Heartbeats().empty() && host_.Heartbeats().back().body == kHealthy;
  })) << p->Stderr();

  std::vector<FakeHost::Heartbeat> beats = host_.Heartbeats();
  size_t not_ready = 0;
  for (const auto& b : beats) not_ready += b.body == kUnhealthy;
  EXPECT_GE(not_ready, 2u);
  EXPECT_EQ(p->StderrLines().size(), not_ready) << p->Stderr();
  Finish(*p, "mqtt delivery: connect 127\\.0\\.0\\.1:" + std::to_string(broker_->port()) +
                 ": Connection refused");
  EXPECT_EQ(Payloads(), std::vector<std::string>{Body("d1", t)});
}

TEST_F(MQTTE2E, TerminateWhileAwaitingPUBACKEndsAtOnceAndRepublishesAfterRestart) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d1", t, "person", 0.9, ""});
  auto p = Start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return !host_.Heartbeats().empty(); })) << p->Stderr();
  ASSERT_TRUE(sub_->WaitMessages(1));

  // The next cycle publishes d2 into a broker that takes the bytes and never answers.
  broker_->Pause();
  host_.Add({"d2", t + 1, "person", 0.9, ""});
  ASSERT_TRUE(WaitFor(*p, [&] { return broker_->Unread(sub_->LocalPort()) > 0; })) << p->Stderr();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::printf("MQTT stop while awaiting PUBACK: exit %lld ms after SIGTERM\n",
              static_cast<long long>(took.count()));
  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_THAT(lines[0], HasSubstr(R"(msg=poll err="mqtt delivery: context canceled")"));
  EXPECT_THAT(testing_support::ReadFile(dir_.Join("state/cursor.json")), HasSubstr(R"("after_id":"d1")"));

  broker_->Resume();
  const size_t beats_before = host_.Heartbeats().size();
  auto again = Start();
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitFor(*again, [&] { return host_.Heartbeats().size() > beats_before; })) << again->Stderr();
  EXPECT_EQ(host_.Heartbeats().back().body, kHealthy);
  ASSERT_TRUE(sub_->WaitMessages(2));
  // d2 arrives once from the restarted process, and perhaps before that from the abandoned
  // connection once the broker woke up: the same bytes either way.
  std::vector<std::string> got = Payloads();
  EXPECT_EQ(got.front(), Body("d1", t));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], Body("d2", t + 1));
  Finish(*again);
}

}  // namespace
