// The poll loop in-process, against a loopback host and webhook receiver, with a short period:
// what is stored when, what is logged, and what the heartbeat reports after each cycle.
#include "notifications/service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/running_service.h"
#include "platform/http.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/feed.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using Seen = testing_support::WireRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Eventually;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::Reply;

constexpr char kCamera[] = "cam-1";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The value of the one sample `series` (name and labels as written) in a metrics text; nullopt
// when it is not there.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// A datagram socket bound to a path, standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // Everything that has arrived since the last call, without waiting.
  std::vector<std::string> Received() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      got_.emplace_back(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> got_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::http::GlobalInit(); }

  std::map<std::string, std::string> Env() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"CAMERA_ID", kCamera},
            {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")},
            {"PROVIDER", "webhook"},
            {"WEBHOOK_URL", receiver_.URL("/hook")}};
  }
  std::string CursorPath() const { return dir_.Join("state/cursor.json"); }

  // The err value of a "poll" warning line, unquoted only as far as the tests need.
  static std::optional<std::string> PollError(const std::string& line) {
    static const std::regex re(R"re(time=\S+ level=WARN msg=poll err=(.*))re");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return std::nullopt;
    return m[1].str();
  }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  FakeReceiver receiver_;
};

TEST_F(ServiceTest, HealthyLoopIsSilentAndHeartbeatsEveryCycle) {
  int64_t before = testing_support::NowMS();
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 3; }));
  int64_t after = testing_support::NowMS();
  EXPECT_EQ(svc.Stop(), kExitStopped);

  for (const Seen& hb : host_.Heartbeats()) {
    EXPECT_EQ(hb.body, R"({"ready":true,"health":"notification delivery active"})");
  }
  std::vector<Seen> feed = host_.FeedRequests();
  ASSERT_FALSE(feed.empty());
  // A fresh cursor starts 60 seconds before start-up, and is not written until it moves.
  int64_t from = std::stoll(feed[0].Param("from"));
  EXPECT_GE(from, before - 60000);
  EXPECT_LE(from, after - 60000);
  for (const Seen& r : feed) EXPECT_EQ(r.Param("from"), feed[0].Param("from"));
  EXPECT_FALSE(Exists(CursorPath()));
  EXPECT_TRUE(svc.LogLines().empty());
}

TEST_F(ServiceTest, FailedDeliveryStoresProgressAndIsRetriedUnderTheSameID) {
  int64_t t = testing_support::NowMS() - 5000;
  host_.Add({"d1", t, "person", 0.9, "cam"});
  host_.Add({"d2", t + 1, "person", 0.9, "cam"});
  host_.Add({"d3", t + 2, "person", 0.9, "cam"});
  receiver_.Script({200, 500});

  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return receiver_.Requests().size() >= 4; }));
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 2; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  std::vector<Seen> d = receiver_.Requests();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[1].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d2");
  EXPECT_EQ(d[2].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d2");
  EXPECT_EQ(d[2].body, d[1].body);
  EXPECT_EQ(d[3].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d3");

  // The second cycle continued from the first detection.
  std::vector<Seen> feed = host_.FeedRequests();
  ASSERT_GE(feed.size(), 2u);
  EXPECT_EQ(feed[1].Param("after_id"), "d1");
  EXPECT_EQ(feed[1].Param("from"), std::to_string(t));

  auto hb = host_.Heartbeats();
  EXPECT_EQ(hb[0].body, R"({"ready":false,"health":"notification delivery failed; check support logs"})");
  EXPECT_EQ(hb[1].body, R"({"ready":true,"health":"notification delivery active"})");

  std::vector<std::string> lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(PollError(lines[0]), "\"post webhook: HTTP 500\"");
  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t + 2) + R"(,"after_id":"d3"})"));
}

TEST_F(ServiceTest, FailedSaveIsReportedInsteadOfThePollAndTheCursorIsKept) {
  std::map<std::string, std::string> env = Env();
  env["OSTRA_PLUGIN_STATE_DIR"] = dir_.Join("blocker/state");
  RunningService svc(dir_, env);
  // Once the (fresh) cursor is loaded, a regular file takes the place of a directory on the
  // state path, so that no cursor can be written from then on.
  ASSERT_TRUE(Eventually([&] { return !host_.Heartbeats().empty(); }));
  std::ofstream(dir_.Join("blocker")) << "x";
  int64_t t = testing_support::NowMS() - 5000;
  receiver_.Script({200, 500});  // next cycle: d1 accepted, d2 fails: the poll moved and failed
  host_.Add({"d1", t, "person", 0.9, ""});
  host_.Add({"d2", t + 1, "person", 0.9, ""});
  ASSERT_TRUE(Eventually([&] { return receiver_.Requests().size() >= 4; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  // Every cycle started from the loaded cursor: the moves were never held.
  for (const Seen& r : host_.FeedRequests()) {
    EXPECT_FALSE(r.HasParam("after_id"));
    EXPECT_EQ(r.Param("from"), host_.FeedRequests()[0].Param("from"));
  }
  std::vector<Seen> d = receiver_.Requests();
  EXPECT_EQ(d[2].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[3].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d2");

  std::vector<std::string> lines = svc.LogLines();
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    std::optional<std::string> err = PollError(line);
    ASSERT_TRUE(err) << line;
    EXPECT_THAT(*err, HasSubstr("cursor")) << line;
    EXPECT_THAT(*err, Not(HasSubstr("HTTP 500"))) << line;
  }
  EXPECT_EQ(host_.Heartbeats().back().body,
            R"({"ready":false,"health":"notification delivery failed; check support logs"})");
}

TEST_F(ServiceTest, CooldownPassesOverABurst) {
  // A person standing in front of the camera for five seconds, a car driving by, and the person
  // still there ten seconds after the first notification.
  int64_t t = testing_support::NowMS() - 30000;
  for (int i = 0; i < 5; ++i) host_.Add({"p" + std::to_string(i), t + i * 1000, "person", 0.9, "cam"});
  host_.Add({"car", t + 500, "car", 0.9, "cam"});
  host_.Add({"p5", t + 10000, " Person", 0.9, "cam"});
  std::map<std::string, std::string> env = Env();
  env["COOLDOWN_SECONDS"] = "10";

  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 2; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  std::vector<std::string> ids;
  for (const Seen& r : receiver_.Requests()) ids.push_back(r.HeaderValue("X-OSTRA-Delivery-ID"));
  EXPECT_EQ(ids, (std::vector<std::string>{"cam-1:notification:p0", "cam-1:notification:car",
                                           "cam-1:notification:p5"}));
  // The passed-over detections are behind the stored cursor: the next poll continued after p5.
  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t + 10000) + R"(,"after_id":"p5"})"));
  EXPECT_EQ(host_.FeedRequests().back().Param("after_id"), "p5");
  EXPECT_TRUE(svc.LogLines().empty());
}

// A run with an accepted, a filtered, a failed and then accepted detection, with the metrics
// file and a systemd notify socket with a watchdog: the file says what the run did, and systemd
// hears of every delivery, ready once after the first cycle, each cycle's health, and the stop.
TEST_F(ServiceTest, MetricsFileAndSystemdFollowTheCycles) {
  int64_t t = testing_support::NowMS() - 50000;
  host_.Add({"d1", t, "person", 0.9, "cam"});
  host_.Add({"d2", t + 1, "car", 0.9, "cam"});  // not in LABELS
  host_.Add({"d3", t + 2, "person", 0.9, "cam"});
  receiver_.Script({200, 500});  // d3 fails once, then goes through on the next cycle
  ASSERT_EQ(::mkdir(dir_.Join("metrics").c_str(), 0755), 0);
  NotifySocket systemd(dir_.Join("notify"));
  std::map<std::string, std::string> env = Env();
  env["LABELS"] = "person";
  env["METRICS_FILE"] = dir_.Join("metrics/cam-1.prom");
  env["NOTIFY_SOCKET"] = systemd.path();
  env["WATCHDOG_USEC"] = "90000000";

  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 3; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  ASSERT_EQ(receiver_.Requests().size(), 3u);

  const std::string text = testing_support::ReadFile(dir_.Join("metrics/cam-1.prom"));
  auto dest = [](const std::string& name, const std::string& more = "") {
    return name + R"({camera_id="cam-1",destination="webhook")" + (more.empty() ? "" : "," + more) + "}";
  };
  struct Want {
    std::string series;
    double value;
  };
  const Want exact[] = {
      {dest("notifications_deliveries_total", R"(outcome="accepted")"), 2},
      {dest("notifications_deliveries_total", R"(outcome="failed")"), 1},
      {dest("notifications_skipped_total", R"(reason="filter")"), 1},
      {dest("notifications_skipped_total", R"(reason="cooldown")"), 0},
      {dest("notifications_delivery_duration_seconds_count"), 3},
      {dest("notifications_detection_to_delivery_seconds_count"), 2},
      {R"(notifications_polls_total{camera_id="cam-1",outcome="failed"})", 1},
  };
  for (const Want& w : exact) EXPECT_EQ(Sample(text, w.series), w.value) << w.series << "\n" << text;
  const double now = static_cast<double>(testing_support::NowMS()) / 1000;
  EXPECT_GE(Sample(text, R"(notifications_polls_total{camera_id="cam-1",outcome="ok"})").value_or(0), 1);
  // The cursor stands at d3, 50 seconds ago, but the last cycles read everything there was: the
  // lag runs from the last of them, not from d3.
  const double lag = Sample(text, dest("notifications_cursor_lag_seconds")).value_or(-1);
  EXPECT_GE(lag, 0);
  EXPECT_LT(lag, 25);
  EXPECT_GE(Sample(text, dest("notifications_last_success_timestamp_seconds")).value_or(0), (t + 2) / 1000.0);
  EXPECT_NEAR(Sample(text, R"(process_start_time_seconds{camera_id="cam-1"})").value_or(0), now, 60);

  // Systemd: a ping (and a longer start time-out) after each delivery before the first
  // READY=1, which comes once, after the first cycle with its health; then every cycle's
  // health and a ping; STOPPING=1 last.
  std::vector<std::string> said = systemd.Received();
  ASSERT_GE(said.size(), 5u);
  const std::string progress = "WATCHDOG=1\nEXTEND_TIMEOUT_USEC=60000000\n";
  EXPECT_EQ(said[0], progress);
  EXPECT_EQ(said[1], progress);
  EXPECT_EQ(said[2], "READY=1\nSTATUS=notification delivery failed; check support logs\nWATCHDOG=1\n");
  EXPECT_EQ(said[3], "WATCHDOG=1\n");  // d3 again, now accepted
  EXPECT_EQ(said[4], "STATUS=notification delivery active\nWATCHDOG=1\n");
  for (size_t i = 5; i + 1 < said.size(); ++i) {
    EXPECT_THAT(said[i], testing::EndsWith("\nWATCHDOG=1\n")) << i;
    EXPECT_THAT(said[i], Not(HasSubstr("READY=1"))) << i;
  }
  EXPECT_EQ(said.back(), "STOPPING=1\n");
  EXPECT_TRUE(svc.LogLines().size() == 1 && svc.LogLines()[0].find("msg=poll") != std::string::npos);
}

// A metrics file that cannot be written changes nothing else, and is told once per cause: once
// while its directory is a regular file, nothing once it can be written, once more when the
// directory is gone.
TEST_F(ServiceTest, UnwritableMetricsFileIsToldOncePerCause) {
  const std::string metrics_dir = dir_.Join("metrics");
  std::ofstream(metrics_dir) << "x";
  std::map<std::string, std::string> env = Env();
  env["METRICS_FILE"] = metrics_dir + "/cam-1.prom";
  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 3; }));
  ASSERT_TRUE(std::filesystem::remove(metrics_dir));
  ASSERT_TRUE(std::filesystem::create_directory(metrics_dir));
  ASSERT_TRUE(Eventually([&] { return Exists(metrics_dir + "/cam-1.prom"); }));
  std::filesystem::remove_all(metrics_dir);
  // A quiet camera's file is written every third cycle: within four, the write has failed.
  size_t beats = host_.Heartbeats().size();
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= beats + 4; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  for (const Seen& hb : host_.Heartbeats()) {
    EXPECT_EQ(hb.body, R"({"ready":true,"health":"notification delivery active"})");
  }
  const std::string temp = metrics_dir + "/.cam-1.prom.tmp";
  std::vector<std::string> lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("time=\\S+ level=WARN msg=metrics err=\".*\""));
  EXPECT_THAT(lines[0], HasSubstr("err=\"open " + temp + ": Not a directory\""));
  EXPECT_THAT(lines[1], HasSubstr("err=\"open " + temp + ": No such file or directory\""));
}

TEST_F(ServiceTest, RejectedHeartbeatChangesNothing) {
  host_.SetHeartbeatStatus(500);
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 3; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  EXPECT_TRUE(svc.LogLines().empty());
}

TEST_F(ServiceTest, RejectedConfigurationFailsEveryPollWithoutRequests) {
  std::map<std::string, std::string> env = Env();
  env["MINIMUM_CONFIDENCE"] = "1.5";
  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 2; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  EXPECT_TRUE(host_.FeedRequests().empty());
  std::vector<std::string> lines = svc.LogLines();
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(PollError(line), "\"minimum_confidence must be between 0 and 1\"");
  }
  for (const Seen& hb : host_.Heartbeats()) {
    EXPECT_EQ(hb.body, R"({"ready":false,"health":"notification delivery failed; check support logs"})");
  }
}

// A receiver that answers 429 and names a wait gets no attempt before it is over: one "poll"
// line for the whole wait, heartbeats not ready meanwhile, then the same delivery again.
TEST_F(ServiceTest, ANamedWaitIsHonouredWithOneDestinationToo) {
  host_.Add({"d1", testing_support::NowMS() - 5000, "person", 0.9, "cam"});
  receiver_.Script({Reply(429).WithHeader("Retry-After", "1")});
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return receiver_.Requests().size() == 1 && host_.Heartbeats().size() >= 3; }));
  EXPECT_EQ(receiver_.Requests().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return receiver_.Accepted().size() == 1; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  const auto beats = host_.Heartbeats();
  EXPECT_EQ(beats[1].body, R"({"ready":false,"health":"notification delivery failed; check support logs"})");
  const auto lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(PollError(lines[0]), "\"post webhook: HTTP 429, retry after 1 s\"");
  EXPECT_EQ(receiver_.Requests()[0].HeaderValue("X-Ostra-Delivery-Id"),
            receiver_.Accepted()[0].HeaderValue("X-Ostra-Delivery-Id"));
}

}  // namespace
}  // namespace service
