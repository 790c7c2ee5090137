// End to end: the real notifications binary follows the real demo-host binary's feed over
// loopback and delivers signed webhooks back to it, for several poll cycles. What the receiver
// recorded is compared with the feed: every detection once, in feed order, repeats only where
// a delivery was failed on purpose, and heartbeats that say ready once all went through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include "rapidjson/document.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace demo {
namespace {

using testing_support::Eventually;
using testing_support::ExitStatus;
using testing_support::Process;
using testing_support::TempDir;

constexpr char kSecret[] = " e2e secret ";  // spaces on purpose: the key is used untrimmed
constexpr auto kPatience = std::chrono::seconds(90);

struct HostStats {
  uint64_t heartbeats = 0, ready_heartbeats = 0, notifications = 0, repeats = 0, rejected = 0,
           failed_on_purpose = 0;
  bool ready = false;
  std::vector<std::string> delivered;
};

class DemoHostProcess {
 public:
  explicit DemoHostProcess(std::vector<std::string> args) {
    args.insert(args.end(), {"--port", "0", "--camera", "cam-1", "--secret", kSecret});
    auto p = Process::Start({DEMO_HOST_BIN, args, {}});
    if (!p.ok()) {
      ADD_FAILURE() << p.error().text();
      return;
    }
    proc_ = std::move(p.value());
    const std::string marker = "listening on http://127.0.0.1:";
    if (!Eventually([&] { return proc_->Stdout().find('\n') != std::string::npos; }, kPatience)) {
      ADD_FAILURE() << "demo-host did not start: " << proc_->Stderr();
      return;
    }
    std::string out = proc_->Stdout();
    size_t at = out.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "unexpected first line: " << out;
      return;
    }
    port_ = std::stoi(out.substr(at + marker.size()));
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *proc_; }

  HostStats Stats() const {
    HostStats s;
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/api/demo/stats");
    if (!res || res->status != 200) return s;
    rapidjson::Document d;
    d.Parse(res->body.c_str());
    if (d.HasParseError() || !d.IsObject()) return s;
    s.heartbeats = d["heartbeats"].GetUint64();
    s.ready_heartbeats = d["ready_heartbeats"].GetUint64();
    s.notifications = d["notifications"].GetUint64();
    s.repeats = d["repeats"].GetUint64();
    s.rejected = d["rejected"].GetUint64();
    s.failed_on_purpose = d["failed_on_purpose"].GetUint64();
    s.ready = d["ready"].GetBool();
    for (const auto& id : d["delivered"].GetArray()) s.delivered.emplace_back(id.GetString());
    return s;
  }

  // The ids of the whole feed, oldest first, read the way the plug-in reads it.
  std::vector<std::string> FeedIDs() const {
    std::vector<std::string> ids;
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/api/plugin/detections/cam-1?cursor=ingest&from=0&limit=1000&order=asc");
    if (!res || res->status != 200) return ids;
    rapidjson::Document d;
    d.Parse(res->body.c_str());
    if (d.HasParseError() || !d.IsArray()) return ids;
    for (const auto& det : d.GetArray()) ids.emplace_back(det["id"].GetString());
    return ids;
  }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

std::unique_ptr<Process> StartPlugin(const DemoHostProcess& host, const std::string& state_dir) {
  auto p = Process::Start({NOTIFICATIONS_BIN,
                           {},
                           {{"OSTRA_BASE_URL", host.base()},
                            {"CAMERA_ID", "cam-1"},
                            {"CAMERA_NAME", "Camera one"},
                            {"PROVIDER", "webhook"},
                            {"WEBHOOK_URL", host.base() + "/webhook"},
                            {"WEBHOOK_SECRET", kSecret},
                            {"OSTRA_PLUGIN_STATE_DIR", state_dir}}});
  if (!p.ok()) {
    ADD_FAILURE() << p.error().text();
    return nullptr;
  }
  return std::move(p.value());
}

void Stop(Process& p, const char* what) {
  ASSERT_TRUE(p.Signal(SIGTERM).ok()) << what;
  std::optional<ExitStatus> st = p.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value()) << what << " did not stop on SIGTERM";
  EXPECT_EQ(*st, ExitStatus::Code(0)) << what << " ended with " << st->Describe();
}

TEST(DemoEndToEndTest, DeliversEveryDetectionOnceInFeedOrderAndResumesAfterRestart) {
  TempDir dir;
  // 12 detections within about half a second; several pairs share a millisecond.
  DemoHostProcess host({"--rate", "20", "--max", "12"});
  ASSERT_FALSE(testing::Test::HasFailure());
  std::unique_ptr<Process> plugin = StartPlugin(host, dir.Join("state"));
  ASSERT_NE(plugin, nullptr);

  // Three heartbeats: the first cycle at start, then two ticks of the 5 s poll.
  ASSERT_TRUE(Eventually(
      [&] {
        HostStats s = host.Stats();
        return s.notifications == 12 && s.heartbeats >= 3;
      },
      kPatience))
      << "plug-in stderr:\n"
      << plugin->Stderr() << "demo-host stdout:\n"
      << host.process().Stdout();

  HostStats s = host.Stats();
  std::vector<std::string> feed = host.FeedIDs();
  ASSERT_EQ(feed.size(), 12u);
  EXPECT_EQ(s.delivered, feed) << "each detection once, in feed order";
  EXPECT_EQ(s.repeats, 0u);
  EXPECT_EQ(s.rejected, 0u) << "every signature verified";
  EXPECT_EQ(s.ready_heartbeats, s.heartbeats) << "a healthy run is ready on every heartbeat";
  EXPECT_TRUE(s.ready);
  EXPECT_THAT(plugin->StderrLines(), testing::IsEmpty()) << "a healthy run logs nothing";
  Stop(*plugin, "notifications");
  EXPECT_THAT(testing_support::ReadFile(dir.Join("state/cursor.json")),
              testing::HasSubstr("\"after_id\":\"" + feed.back() + "\""));

  // A restart continues from the cursor file: within its 60 s look-back the whole feed would
  // otherwise be sent again.
  uint64_t before = host.Stats().heartbeats;
  plugin = StartPlugin(host, dir.Join("state"));
  ASSERT_NE(plugin, nullptr);
  ASSERT_TRUE(Eventually([&] { return host.Stats().heartbeats >= before + 2; }, kPatience));
  s = host.Stats();
  EXPECT_EQ(s.notifications, 12u);
  EXPECT_EQ(s.repeats, 0u);
  EXPECT_TRUE(s.ready);
  Stop(*plugin, "notifications");
  Stop(host.process(), "demo-host");
}

TEST(DemoEndToEndTest, RetriesAFailedDeliveryUnderTheSameDeliveryID) {
  TempDir dir;
  // The receiver records every third new notification and then answers 503.
  DemoHostProcess host({"--rate", "20", "--max", "7", "--fail-every", "3"});
  ASSERT_FALSE(testing::Test::HasFailure());
  std::unique_ptr<Process> plugin = StartPlugin(host, dir.Join("state"));
  ASSERT_NE(plugin, nullptr);

  ASSERT_TRUE(Eventually(
      [&] {
        HostStats s = host.Stats();
        return s.notifications == 7 && s.repeats == 2 && s.ready;
      },
      kPatience))
      << "plug-in stderr:\n"
      << plugin->Stderr() << "demo-host stdout:\n"
      << host.process().Stdout();

  HostStats s = host.Stats();
  EXPECT_EQ(s.delivered, host.FeedIDs()) << "in feed order despite the failures";
  EXPECT_EQ(s.failed_on_purpose, 2u);
  EXPECT_GE(s.heartbeats - s.ready_heartbeats, 2u) << "each failed cycle reports not ready";
  std::vector<std::string> lines = plugin->StderrLines();
  ASSERT_EQ(lines.size(), 2u) << plugin->Stderr();
  for (const std::string& line : lines) {
    EXPECT_THAT(line, testing::HasSubstr(" level=WARN msg=poll err=\"post webhook: HTTP 503\""));
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("e2e secret")));
  }
  Stop(*plugin, "notifications");
  Stop(host.process(), "demo-host");
}

}  // namespace
}  // namespace demo
