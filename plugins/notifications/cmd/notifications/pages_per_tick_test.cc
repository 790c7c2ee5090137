// MAX_PAGES_PER_TICK in the running service, against a host thousands of detections behind: how
// many feed requests, heartbeats and cursor saves each tick makes, in which order the backlog
// goes out, and how a failure or a stop ends a run of cycles. Ticks come from a clock the test
// steps, so every count is exact and nothing waits for real time to pass.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "notifier/notifier.h"
#include "platform/http.h"
#include "service.h"
#include "testing/backlog_host.h"
#include "testing/feed.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::BacklogHost;

constexpr char kCamera[] = "cam-1";
constexpr char kReady[] = R"({"ready":true,"health":"notification delivery active"})";
constexpr char kNotReady[] = R"({"ready":false,"health":"notification delivery failed; check support logs"})";

// Time stands still until the test hands out the next tick: WaitUntil blocks until Tick() or
// the cancellation. A loop blocked there has ended its run of cycles, which AwaitIdle tells.
class StepClock final : public Clock {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(const platform::Context& ctx, time_point deadline) override {
    // Subscribed outside the lock: an already cancelled context runs the callback at once.
    auto sub = ctx.Subscribe([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    bool canceled;
    {
      std::unique_lock lock(mu_);
      ++waits_;
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return ctx.Canceled() || tick_; });
      canceled = ctx.Canceled();
      if (!canceled && deadline > now_) now_ = deadline;
      tick_ = false;
      waiting_ = false;
    }
    ctx.Unsubscribe(sub);
    return canceled;
  }

  // Waits until the loop waits for a tick; false if it does not within a generous bound.
  bool AwaitIdle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ && !tick_; });
  }
  void Tick() {
    std::lock_guard lock(mu_);
    tick_ = true;
    cv_.notify_all();
  }
  int waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_ = time_point(std::chrono::hours(1));
  bool waiting_ = false;
  bool tick_ = false;
  int waits_ = 0;
};

// `n` detections a millisecond apart, within the look-back of a fresh cursor, oldest first.
std::vector<testing_support::FeedDetection> Backlog(size_t n) {
  const int64_t start = testing_support::NowMS() - 30000;
  std::vector<testing_support::FeedDetection> out;
  for (size_t i = 0; i < n; ++i) {
    char id[32];  // room for any size_t, which g++ checks at -O0
    std::snprintf(id, sizeof id, "d%05zu", i + 1);
    out.push_back({id, start + static_cast<int64_t>(i), "person", 0.9, ""});
  }
  return out;
}

std::vector<std::string> DeliveryIDs(const std::vector<testing_support::FeedDetection>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(std::string(kCamera) + ":notification:" + d.id);
  return out;
}

// Service::Run, once started, on a thread of its own against `host`, with the stepped clock, a
// context the test (or a host hook) cancels, and a log file. `max_pages` nullptr leaves the
// setting unset.
class RunningService {
 public:
  RunningService(const BacklogHost& host, const testing_support::TempDir& dir, const char* max_pages)
      : log_path_(dir.Join("log")) {
    platform::http::GlobalInit();
    env_ = {{"OSTRA_BASE_URL", host.url()},
            {"CAMERA_ID", kCamera},
            {"OSTRA_PLUGIN_STATE_DIR", dir.Join("state")},
            {"PROVIDER", "webhook"},
            {"WEBHOOK_URL", host.hook_url()}};
    if (max_pages) env_["MAX_PAGES_PER_TICK"] = max_pages;
  }
  ~RunningService() { Stop(); }

  void Start() {
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Options o;
    o.clock = &clock;
    o.getenv = [this](const char* name) -> std::string {
      auto it = env_.find(name);
      return it == env_.end() ? "" : it->second;
    };
    o.log_fd = log_fd_;
    o.ctx = &ctx;
    thread_ = std::thread([this, o] {
      code_ = service::Run(o);
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }

  // Cancels (unless cancelled already) and returns the exit status.
  int Stop() {
    ctx.Cancel();
    return Join();
  }
  // Waits for Run to return by itself, within a generous bound; the exit status, or nothing.
  std::optional<int> AwaitExit() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; })) return std::nullopt;
    lock.unlock();
    return Join();
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadFile(log_path_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  StepClock clock;
  platform::Context ctx;

 private:
  int Join() {
    if (thread_.joinable()) thread_.join();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    return code_;
  }

  std::map<std::string, std::string> env_;
  std::string log_path_;
  int log_fd_ = -1;
  std::thread thread_;
  int code_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The after_id of the stored cursor, as a restart would load it.
std::string StoredAfterID(const testing_support::TempDir& dir) {
  auto c = notifier::LoadCursor(dir.Join("state/cursor.json"), kCamera, "", 0);
  return c.ok() ? c->AfterID : "<" + c.error().text() + ">";
}

// Each page continues exactly where the one before it ended.
void ExpectContinuous(const std::vector<BacklogHost::Page>& pages) {
  for (size_t k = 1; k < pages.size(); ++k) {
    ASSERT_FALSE(pages[k - 1].ids.empty()) << "page " << k;
    EXPECT_EQ(pages[k].after_id, pages[k - 1].ids.back()) << "page " << k + 1;
  }
}

TEST(PagesPerTickTest, CyclesPerTickWhilePagesAreFull) {
  // A backlog far longer than three ticks can read: every page is full.
  struct Case {
    const char* setting;
    size_t per_tick;
  };
  for (const Case& c : {Case{nullptr, 1}, Case{"", 1}, Case{"1", 1}, Case{" 3 ", 3}}) {
    SCOPED_TRACE(c.setting ? "\"" + std::string(c.setting) + "\"" : "unset");
    testing_support::TempDir dir;
    const auto backlog = Backlog(1500);
    BacklogHost host(kCamera, backlog);
    RunningService svc(host, dir, c.setting);
    svc.Start();
    for (size_t tick = 1; tick <= 3; ++tick) {
      if (tick > 1) svc.clock.Tick();
      ASSERT_TRUE(svc.clock.AwaitIdle());
      EXPECT_EQ(host.Pages().size(), tick * c.per_tick);
      EXPECT_EQ(host.Heartbeats().size(), tick * c.per_tick);
    }
    EXPECT_EQ(svc.Stop(), kExitStopped);

    const auto pages = host.Pages();
    for (const auto& p : pages) {
      EXPECT_EQ(p.limit, "100");
      EXPECT_EQ(p.ids.size(), 100u);
    }
    ExpectContinuous(pages);
    const auto want = DeliveryIDs(backlog);
    EXPECT_EQ(host.Deliveries(), std::vector<std::string>(want.begin(), want.begin() + 300 * c.per_tick));
    EXPECT_EQ(StoredAfterID(dir), pages.back().ids.back());
    EXPECT_THAT(svc.LogLines(), IsEmpty());
  }
}

TEST(PagesPerTickTest, BacklogDrainsInOneTicksRun) {
  // 49 full pages and a short one: the short page ends the run at the 50th cycle.
  testing_support::TempDir dir;
  const auto backlog = Backlog(4950);
  BacklogHost host(kCamera, backlog);
  std::vector<std::string> stored;  // the stored cursor as each heartbeat found it
  host.OnHeartbeat([&](size_t) { stored.push_back(StoredAfterID(dir)); });
  RunningService svc(host, dir, "50");
  svc.Start();
  ASSERT_TRUE(svc.clock.AwaitIdle());

  const auto pages = host.Pages();
  ASSERT_EQ(pages.size(), 50u);
  EXPECT_EQ(pages.back().ids.size(), 50u);
  ExpectContinuous(pages);
  EXPECT_EQ(pages.front().after_id, "");
  EXPECT_EQ(pages.front().ids.front(), "d00001");
  EXPECT_EQ(host.Heartbeats(), std::vector<std::string>(50, kReady));
  ASSERT_EQ(stored.size(), 50u);
  for (size_t k = 0; k < pages.size(); ++k) EXPECT_EQ(stored[k], pages[k].ids.back()) << "cycle " << k + 1;
  EXPECT_EQ(host.Deliveries(), DeliveryIDs(backlog));  // each once, in feed order

  // Caught up: the next tick makes one request, which finds nothing new.
  svc.clock.Tick();
  ASSERT_TRUE(svc.clock.AwaitIdle());
  EXPECT_EQ(svc.Stop(), kExitStopped);
  ASSERT_EQ(host.Pages().size(), 51u);
  EXPECT_THAT(host.Pages().back().ids, IsEmpty());
  EXPECT_EQ(host.Pages().back().after_id, "d04950");
  EXPECT_EQ(host.Heartbeats().size(), 51u);
  EXPECT_EQ(host.Deliveries().size(), backlog.size());
  EXPECT_THAT(svc.LogLines(), IsEmpty());
}

TEST(PagesPerTickTest, FailureEndsTheRunAndTheNextTickResumesFromTheStoredCursor) {
  testing_support::TempDir dir;
  const auto backlog = Backlog(4950);
  BacklogHost host(kCamera, backlog);
  // d02050 is the 50th detection of the 21st page; its first attempt is refused.
  host.OnDelivery([](size_t n) { return n == 2050 ? 500 : 200; });
  RunningService svc(host, dir, "50");
  svc.Start();
  ASSERT_TRUE(svc.clock.AwaitIdle());

  ASSERT_EQ(host.Pages().size(), 21u);
  std::vector<std::string> beats(20, kReady);
  beats.push_back(kNotReady);
  EXPECT_EQ(host.Heartbeats(), beats);
  EXPECT_EQ(StoredAfterID(dir), "d02049");
  const auto lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=poll err=\"post webhook: HTTP 500\""));

  svc.clock.Tick();
  ASSERT_TRUE(svc.clock.AwaitIdle());
  EXPECT_EQ(svc.Stop(), kExitStopped);

  // The rest, 2901 detections from d02050 on: 29 full pages and one of a single detection,
  // whose shortness ends the run well before its 50th cycle.
  const auto pages = host.Pages();
  ASSERT_EQ(pages.size(), 51u);
  EXPECT_EQ(pages[21].after_id, "d02049");
  EXPECT_EQ(pages[21].ids.front(), "d02050");
  EXPECT_EQ(pages.back().ids.size(), 1u);
  ExpectContinuous(std::vector<BacklogHost::Page>(pages.begin() + 21, pages.end()));
  auto want = DeliveryIDs(backlog);
  want.insert(want.begin() + 2050, want[2049]);  // the refused one again, under the same id
  EXPECT_EQ(host.Deliveries(), want);
  EXPECT_EQ(host.Heartbeats().size(), 51u);
  EXPECT_EQ(host.Heartbeats().back(), kReady);
  EXPECT_EQ(StoredAfterID(dir), "d04950");
}

TEST(PagesPerTickTest, StopDuringARunExitsAtOnce) {
  struct Case {
    const char* what;
    size_t heartbeat;  // cancel in the n-th heartbeat (between two cycles) ...
    size_t delivery;   // ... or during the n-th delivery
    size_t pages;
    size_t heartbeats;  // a heartbeat after the stop fails at once, before reaching the host
    std::string stored;
    bool poll_line;
  };
  const Case cases[] = {
      {"between cycles", 10, 0, 10, 10, "d01000", false},
      {"during a delivery", 0, 777, 8, 7, "d00776", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    BacklogHost host(kCamera, Backlog(4950));
    RunningService svc(host, dir, "50");
    host.OnHeartbeat([&](size_t n) {
      if (n == c.heartbeat) svc.ctx.Cancel();
    });
    host.OnDelivery([&](size_t n) {
      if (n != c.delivery) return 200;
      // The client may see the cancellation or the answer first; either way this delivery fails.
      svc.ctx.Cancel();
      return 503;
    });
    svc.Start();
    EXPECT_EQ(svc.AwaitExit(), kExitStopped);

    EXPECT_EQ(svc.clock.waits(), 0) << "the loop waited for a tick";
    EXPECT_EQ(host.Pages().size(), c.pages);
    EXPECT_EQ(host.Heartbeats().size(), c.heartbeats);
    EXPECT_EQ(StoredAfterID(dir), c.stored);
    const auto lines = svc.LogLines();
    if (c.poll_line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr("msg=poll err=\"post webhook:"));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
}

TEST(PagesPerTickTest, BadSettingFailsStartUp) {
  testing_support::TempDir dir;
  BacklogHost host(kCamera, Backlog(10));
  RunningService svc(host, dir, "1.5");
  svc.Start();
  EXPECT_EQ(svc.AwaitExit(), kExitStartupFailed);
  const auto lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"( level=ERROR msg=config err="MAX_PAGES_PER_TICK must be a whole number )"
                                  R"(from 1 to 1000, not \"1.5\"")"));
  EXPECT_THAT(host.Pages(), IsEmpty());
  EXPECT_THAT(host.Heartbeats(), IsEmpty());
}

}  // namespace
}  // namespace service
