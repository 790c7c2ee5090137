// The metrics file of the real binary as an operator's tools see it: after a cycle with an
// accepted, a filtered and a failed detection, Prometheus's linter (promtool) finds nothing to
// fault, and a real node exporter with the textfile collector, on a loopback port, serves the
// series with the values the run gave. The two alert rules of deploy/prometheus, which the
// metrics page of the documentation shows, fire when and only when they should, as promtool's rule tests evaluate them.
// Each test that needs one of those programs skips, saying which, when it is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/feed.h"
#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using testing_support::Eventually;
using testing_support::ExitStatus;
using testing_support::Process;

constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";

bool Installed(const char* path) { return ::access(path, X_OK) == 0; }

// Every sample of a text in the exposition format: "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Runs a command line through the shell; its exit status and what it printed.
std::pair<int, std::string> Shell(const testing_support::TempDir& dir, const std::string& cmd) {
  const std::string out = dir.Join("command.out");
  int status = std::system((cmd + " > '" + out + "' 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing_support::ReadFile(out)};
}

TEST(MetricsE2E, NodeExporterServesWhatTheRunDid) {
  for (const char* tool : {kPromtool, kNodeExporter}) {
    if (!Installed(tool)) {
      GTEST_SKIP() << tool << " is missing (Debian packages prometheus and prometheus-node-exporter; "
                   << "scripts/install-deps.sh installs them)";
    }
  }
  testing_support::TempDir dir;
  testing_support::FakeHost host("cam-1");
  testing_support::FakeReceiver receiver;
  const int64_t t = testing_support::NowMS() - 10000;
  host.Add({"d1", t, "person", 0.9, ""});
  host.Add({"d2", t + 1, "car", 0.9, ""});     // not in LABELS
  host.Add({"d3", t + 2, "person", 0.9, ""});  // refused below
  receiver.Script({200, 500});
  const std::string textfiles = dir.Join("textfile");
  std::filesystem::create_directory(textfiles);
  const std::string file = textfiles + "/cam-1.prom";

  auto p = Process::Start({NOTIFICATIONS_BIN,
                           {},
                           {{"OSTRA_BASE_URL", host.URL()},
                            {"CAMERA_ID", "cam-1"},
                            {"OSTRA_PLUGIN_STATE_DIR", dir.Join("state")},
                            {"PROVIDER", "webhook"},
                            {"WEBHOOK_URL", receiver.URL("/hook")},
                            {"LABELS", "person"},
                            {"METRICS_FILE", file}}});
  ASSERT_TRUE(p.ok()) << p.error().text();
  Process& plugin = **p;
  // The first cycle's file (written after its heartbeat); the next cycle is 5 s away.
  ASSERT_TRUE(Eventually([&] { return testing_support::ReadFile(file).find("outcome=\"failed\"} 1") != std::string::npos; }))
      << plugin.Stderr();
  ASSERT_TRUE(plugin.Signal(SIGTERM).ok());
  EXPECT_EQ(plugin.Wait(std::chrono::seconds(5)), ExitStatus::Code(0));
  const std::string text = testing_support::ReadFile(file);

  auto [lint, said] = Shell(dir, std::string(kPromtool) + " check metrics < '" + file + "'");
  EXPECT_EQ(lint, 0) << said;
  EXPECT_EQ(said, "");

  const int port = testing_support::ClosedPort();
  auto ne = Process::Start({kNodeExporter,
                            {"--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
                             "--collector.textfile", "--collector.textfile.directory=" + textfiles},
                            {}});
  ASSERT_TRUE(ne.ok()) << ne.error().text();
  httplib::Client client("127.0.0.1", port);
  std::string scraped;
  ASSERT_TRUE(Eventually([&] {
    auto res = client.Get("/metrics");
    if (!res || res->status != 200) return false;
    scraped = res->body;
    return true;
  })) << (*ne)->Stderr();

  std::map<std::string, double> got = Samples(scraped);
  const std::string dest = R"(camera_id="cam-1",destination="webhook")";
  struct Want {
    std::string series;
    double value;
  };
  const Want wants[] = {
      {"node_textfile_scrape_error", 0},
      {"notifications_deliveries_total{" + dest + R"(,outcome="accepted"})", 1},
      {"notifications_deliveries_total{" + dest + R"(,outcome="failed"})", 1},
      {"notifications_skipped_total{" + dest + R"(,reason="filter"})", 1},
      {"notifications_skipped_total{" + dest + R"(,reason="cooldown"})", 0},
      {"notifications_skipped_total{" + dest + R"(,reason="quiet_hours"})", 0},
      {"notifications_delivery_duration_seconds_count{" + dest + "}", 2},
      {"notifications_delivery_duration_seconds_bucket{" + dest + R"(,le="+Inf"})", 2},
      {"notifications_detection_to_delivery_seconds_count{" + dest + "}", 1},
      {R"(notifications_polls_total{camera_id="cam-1",outcome="ok"})", 0},
      {R"(notifications_polls_total{camera_id="cam-1",outcome="failed"})", 1},
  };
  for (const Want& w : wants) {
    ASSERT_TRUE(got.count(w.series)) << w.series << " missing from\n" << scraped;
    EXPECT_EQ(got[w.series], w.value) << w.series;
  }
  // The rest as the file has them, through the exporter's own number format.
  std::map<std::string, double> written = Samples(text);
  for (const char* series : {"notifications_cursor_lag_seconds{", "notifications_last_success_timestamp_seconds{",
                             "process_start_time_seconds{", "notifications_detection_to_delivery_seconds_sum{"}) {
    const std::string key = series + (std::string(series).starts_with("process") ? R"(camera_id="cam-1")" : dest) + "}";
    ASSERT_TRUE(written.count(key) && got.count(key)) << key;
    EXPECT_DOUBLE_EQ(got[key], written[key]) << key;
  }
  // The exporter's own start time stays beside ours: the HELP texts agree.
  EXPECT_TRUE(got.count("process_start_time_seconds")) << scraped;
  EXPECT_THAT((*ne)->Stderr(), ::testing::Not(HasSubstr("level=error")));
}

TEST(MetricsE2E, AlertRulesFireAsDocumented) {
  if (!Installed(kPromtool)) {
    GTEST_SKIP() << kPromtool << " is missing (Debian package prometheus; scripts/install-deps.sh installs it)";
  }
  testing_support::TempDir dir;
  const std::string rules = std::string(SOURCE_DIR) + "/deploy/prometheus/notifications-alerts.yml";
  // What the documentation tells people to paste is this file, word for word.
  const std::string text = testing_support::ReadFile(rules);
  ASSERT_FALSE(text.empty()) << rules;
  EXPECT_NE(testing_support::ReadFile(std::string(SOURCE_DIR) + "/docs/metrics-and-systemd.md").find(text),
            std::string::npos)
      << "docs/metrics-and-systemd.md does not show " << rules << " as it is";

  // Scraped every 15 s. porch's webhook fails every delivery, back-yard's ntfy fails some and
  // accepts some; porch reads ever further behind, back-yard stays a few seconds behind.
  std::ofstream(dir.Join("test.yml")) << R"(rule_files:
  - )" << rules << R"(
evaluation_interval: 15s
tests:
  - interval: 15s
    input_series:
      - series: 'notifications_deliveries_total{camera_id="porch",destination="webhook",outcome="failed"}'
        values: '0+3x60'
      - series: 'notifications_deliveries_total{camera_id="porch",destination="webhook",outcome="accepted"}'
        values: '7x60'
      - series: 'notifications_deliveries_total{camera_id="back-yard",destination="ntfy",outcome="failed"}'
        values: '0+3x60'
      - series: 'notifications_deliveries_total{camera_id="back-yard",destination="ntfy",outcome="accepted"}'
        values: '0+1x60'
      - series: 'notifications_cursor_lag_seconds{camera_id="porch",destination="webhook"}'
        values: '0+15x60'
      - series: 'notifications_cursor_lag_seconds{camera_id="back-yard",destination="ntfy"}'
        values: '3x60'
    alert_rule_test:
      - eval_time: 4m
        alertname: NotificationDestinationFailing
        exp_alerts: []
      - eval_time: 7m
        alertname: NotificationDestinationFailing
        exp_alerts:
          - exp_labels:
              severity: warning
              camera_id: porch
              destination: webhook
            exp_annotations:
              summary: "Camera porch: every notification to webhook has failed for 5 minutes"
      - eval_time: 1m
        alertname: NotificationCursorLagging
        exp_alerts: []
      - eval_time: 2m
        alertname: NotificationCursorLagging
        exp_alerts:
          - exp_labels:
              severity: warning
              camera_id: porch
              destination: webhook
            exp_annotations:
              summary: "Camera porch: notifications to webhook are 2m 0s behind"
)";
  auto [status, said] = Shell(dir, std::string(kPromtool) + " test rules '" + dir.Join("test.yml") + "'");
  EXPECT_EQ(status, 0) << said;
  EXPECT_THAT(said, HasSubstr("SUCCESS"));
}

}  // namespace
