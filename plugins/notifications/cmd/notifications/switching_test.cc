// Switching destinations on and off over a real mosquitto broker, the service in-process against
// a loopback host and receivers: one destination and all switched while detections arrive, the
// retained state and availability, discovery on connection, the stored state with the broker
// down, a login refused, the broker restarting mid-run; and, in a child process, the last will
// on SIGKILL and a switch message that a SIGKILL catches being saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "notifications/service.h"
#include "platform/http.h"
#include "platform/mqtt.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/mosquitto_broker.h"
#include "testing/process.h"
#include "testing/running_service.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using ::testing::HasSubstr;
using testing_support::Eventually;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::MosquittoBroker;
using testing_support::MQTTReceived;
using testing_support::MQTTSubscriber;

constexpr char kCamera[] = "cam-1";
constexpr char kBase[] = "notifications/cam-1";

class SwitchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::http::GlobalInit();
    MosquittoBroker::Options o;
    o.users = {{"cam", "cam-pw", {"notifications/#", "homeassistant/#"}, {"notifications/#"}},
               {"ha", "ha-pw", {"notifications/#"}, {"#"}}};
    auto b = MosquittoBroker::Start(o);
    ASSERT_TRUE(b.ok()) << b.error().text();
    broker_ = std::move(b).value();
    watcher_ = std::make_unique<MQTTSubscriber>(broker_->port(), "ha", "ha-pw", "#");
    ASSERT_TRUE(watcher_->WaitSubscribed());
    auto opts = platform::mqtt::ParseURL(broker_->url());
    ASSERT_TRUE(opts.ok());
    opts->username = "ha";
    opts->password = "ha-pw";
    opts->client_id = "home-assistant";
    auto ha = platform::mqtt::Publisher::Open(*opts);
    ASSERT_TRUE(ha.ok());
    ha_ = std::make_unique<platform::mqtt::Publisher>(std::move(*ha));
  }

  std::map<std::string, std::string> Env() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"CAMERA_ID", kCamera},
            {"CAMERA_NAME", "Front door"},
            {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")},
            {"PROVIDER", "ntfy,gotify"},
            {"NTFY_URL", ntfy_.URL("/topic")},
            {"GOTIFY_URL", gotify_.URL()},
            {"GOTIFY_TOKEN", "tok"},
            {"SWITCH_TOPIC", kBase},
            {"HOMEASSISTANT_DISCOVERY", "homeassistant"},
            {"MQTT_URL", broker_->url()},
            {"MQTT_USERNAME", "cam"},
            {"MQTT_PASSWORD", "cam-pw"},
            {"METRICS_FILE", dir_.Join("cam.prom")}};
  }
  void Add(int n, const char* label = "person") {
    std::string id = "d";  // by append: g++ 12 at -O3 misreads "d" + string as overlapping
    id.append(std::to_string(n));
    host_.Add({id, testing_support::NowMS() - 1000 + n, label, 0.9, ""});
  }
  // Home Assistant's command, as its MQTT switch sends it.
  void Command(const std::string& topic, const std::string& payload, bool retain = false) {
    platform::Context ctx;
    ASSERT_TRUE(ha_->Publish(ctx, std::string(kBase) + topic, payload, {}, "").ok());
    (void)retain;
  }
  // The last retained-or-live value the watcher saw on `topic`.
  std::string Last(const std::string& topic) const {
    std::string value;
    for (const MQTTReceived& r : watcher_->Messages()) {
      if (r.topic == topic) value = r.payload;
    }
    return value;
  }
  bool Sees(const std::string& topic, const std::string& payload) const {
    return Eventually([&] { return Last(topic) == payload; });
  }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  FakeReceiver ntfy_, gotify_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MQTTSubscriber> watcher_;
  std::unique_ptr<platform::mqtt::Publisher> ha_;
};

TEST_F(SwitchingTest, OneAndAllSwitchedWhileDetectionsArrive) {
  RunningService svc(dir_, Env());
  const std::string base = kBase;
  ASSERT_TRUE(Sees(base + "/availability", "online"));
  ASSERT_TRUE(Sees(base + "/state", "ON"));
  ASSERT_TRUE(Sees(base + "/ntfy/state", "ON"));
  // Discovery, retained: what Home Assistant finds when it subscribes later, one device with its
  // switches, the button and the problem sensor.
  MQTTSubscriber late(broker_->port(), "ha", "ha-pw", "homeassistant/#");
  ASSERT_TRUE(late.WaitMessages(5));
  for (const MQTTReceived& r : late.Messages()) EXPECT_TRUE(r.retain) << r.topic;
  Add(0);
  ASSERT_TRUE(Eventually([&] { return ntfy_.Accepted().size() == 1 && gotify_.Accepted().size() == 1; }));

  // ntfy off: what comes meanwhile is passed over, not kept.
  Command("/ntfy/set", "OFF");
  ASSERT_TRUE(Sees(base + "/ntfy/state", "OFF"));
  ASSERT_TRUE(Sees(base + "/state", "OFF"));
  Add(1);
  ASSERT_TRUE(Eventually([&] { return gotify_.Accepted().size() == 2; }));
  const size_t beats = host_.Heartbeats().size();
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= beats + 3; }));
  EXPECT_EQ(ntfy_.Requests().size(), 1u);

  // All off, then all on: the afternoon is not replayed.
  Command("/set", "off");
  ASSERT_TRUE(Sees(base + "/gotify/state", "OFF"));
  Add(2);
  const size_t later = host_.Heartbeats().size();
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= later + 3; }));
  Command("/set", " ON ");
  ASSERT_TRUE(Sees(base + "/state", "ON"));
  Add(3);
  ASSERT_TRUE(Eventually([&] { return ntfy_.Accepted().size() == 2 && gotify_.Accepted().size() == 3; }));
  // The heartbeat kept its words: a switched-off destination is no failure.
  for (const auto& hb : host_.Heartbeats()) EXPECT_TRUE(hb.ready) << hb.health;
  ASSERT_TRUE(Eventually([&] {
    return testing_support::ReadFile(dir_.Join("cam.prom"))
               .find(R"(notifications_skipped_total{camera_id="cam-1",destination="ntfy",reason="switched_off"} 2)") !=
           std::string::npos;
  }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  EXPECT_TRUE(svc.LogLines().empty());
  // The orderly stop says so.
  ASSERT_TRUE(Sees(base + "/availability", "offline"));
  EXPECT_THAT(ntfy_.Accepted().back().body, HasSubstr("detected person"));
}

TEST_F(SwitchingTest, TheStoredStateHoldsWhileTheBrokerIsDownAndComesBackOnIt) {
  std::filesystem::create_directories(dir_.Join("state"));
  std::ofstream(dir_.Join("state/switches.json")) << R"({"destinations":[{"name":"ntfy","on":false}]})" << "\n";
  broker_->Stop();
  RunningService svc(dir_, Env());
  Add(0);
  ASSERT_TRUE(Eventually([&] { return gotify_.Accepted().size() == 1; }));
  const size_t beats = host_.Heartbeats().size();
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= beats + 3; }));
  EXPECT_TRUE(ntfy_.Requests().empty());
  // The broker comes: the stored state is what it hears.
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(watcher_->WaitSubscribed(2));
  ASSERT_TRUE(Sees(std::string(kBase) + "/ntfy/state", "OFF"));
  // Restarted mid-run: the connection is made again and the state said again.
  watcher_->Forget();
  broker_->Kill();
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(watcher_->WaitSubscribed(3));
  ASSERT_TRUE(Sees(std::string(kBase) + "/availability", "online"));
  Command("/ntfy/set", "ON");
  Add(1);
  ASSERT_TRUE(Eventually([&] { return ntfy_.Accepted().size() == 1; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  // One line per cause, not one per attempt.
  const auto lines = svc.LogLines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_THAT(line, HasSubstr(" level=WARN msg=switch err=\"broker: ")) << line;
  }
  EXPECT_LE(lines.size(), 4u);
}

TEST_F(SwitchingTest, ALoginRefusedIsOneLineAndDeliveriesGoOn) {
  auto env = Env();
  env["MQTT_PASSWORD"] = "wrong";
  RunningService svc(dir_, env);
  Add(0);
  ASSERT_TRUE(Eventually([&] { return ntfy_.Accepted().size() == 1 && gotify_.Accepted().size() == 1; }));
  // Several attempts (after 1, 2, 4 s): still one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  const auto lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("msg=switch err=\"broker: broker refused the connection: "));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("wrong")));
}

// In a process of its own, killed: the broker says the last will; a switch message caught by
// the kill is stored whole or not at all.
std::unique_ptr<testing_support::Process> StartChild(const std::map<std::string, std::string>& env) {
  auto p = testing_support::Process::Start({FAST_SERVICE_BIN, {"20", "60000"}, env});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
  return p.ok() ? std::move(p).value() : nullptr;
}

TEST_F(SwitchingTest, KilledTheBrokerSaysTheWillAndTheSwitchesAreWholeOrOld) {
  const std::string base = kBase;
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> pause_us(0, 20000);
  for (int round = 0; round < 10; ++round) {
    watcher_->Forget();
    auto child = StartChild(Env());
    ASSERT_TRUE(child);
    ASSERT_TRUE(Sees(base + "/availability", "online")) << "round " << round;
    Command(round % 2 ? "/ntfy/set" : "/gotify/set", round % 3 ? "OFF" : "ON");
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ASSERT_TRUE(child->Signal(SIGKILL).ok());
    ASSERT_TRUE(child->Wait());
    ASSERT_TRUE(Sees(base + "/availability", "offline")) << "round " << round;
    const std::string stored = testing_support::ReadFile(dir_.Join("state/switches.json"));
    if (!stored.empty()) {
      EXPECT_TRUE(stored.starts_with(R"({"destinations":[{"name":"ntfy","on":)") && stored.ends_with("]}\n"))
          << stored;
    }
  }
}

}  // namespace
}  // namespace service
