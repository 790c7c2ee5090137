// The notification service as a process: start-up (logger, configuration, signal watch, host
// client, notifier, cursor, runtime), the poll loop with its cursor storage and heartbeat, and
// the orderly stop. main() only initialises the HTTP layer and returns Run()'s exit status;
// everything else lives here so that tests can drive it with a short period.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "notifications/config.h"
#include "notifications/metrics.h"
#include "notifications/systemd_notify.h"
#include "notifications/ticker.h"
#include "notifier/notifier.h"
#include "platform/context.h"
#include "platform/log.h"
#include "sidecar/sidecar.h"

namespace service {

inline constexpr int kExitStartupFailed = 2;
inline constexpr int kExitStopped = 0;

inline constexpr std::string_view kHealthActive = "notification delivery active";
inline constexpr std::string_view kHealthFailed = "notification delivery failed; check support logs";

struct Options {
  std::chrono::nanoseconds period = std::chrono::seconds(5);          // poll ticker
  std::chrono::milliseconds lookback = std::chrono::seconds(60);      // a fresh cursor starts here
  std::chrono::milliseconds host_timeout = std::chrono::seconds(20);  // per host request
  Clock* clock = &SteadyClock::Instance();
  // Where the configuration comes from; unset means the process environment.
  Getenv getenv;
  int log_fd = 2;
  // When set, the caller owns the cancellation and no signal is watched; unset means the
  // process's first SIGINT or SIGTERM cancels a context of Run's own.
  platform::Context* ctx = nullptr;
  // The process id that WATCHDOG_PID must name for the watchdog to be ours; 0: getpid().
  pid_t pid = 0;
};

// Runs the service until its context is cancelled. Returns the exit status: 2 when start-up
// fails (after one "config" or "cursor" error line), 0 after an orderly stop. Writes log lines
// only for failures. With METRICS_FILE set it keeps the metrics file up to date; with
// NOTIFY_SOCKET set (a systemd unit of Type=notify) it tells systemd of its progress.
int Run(const Options& options = {});

// The poll loop proper, built by Run once start-up has succeeded. Single-threaded: it owns the
// cursor it last wrote and is the only writer of the cursor file.
class PollLoop {
 public:
  // `max_pages` (at least 1) bounds the cycles one tick may run; see Run.
  PollLoop(notifier::Notifier notifier, sidecar::Runtime runtime, std::string cursor_path,
           notifier::Cursor cursor, platform::log::Logger& logger, int max_pages = 1);
  // The notifier holds the loop's own observer: the loop stays where it was built.
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // After every cycle that changed what a reader waits for (Metrics::Due), and every third
  // cycle otherwise, write the metrics text to `path`, the notifier's series under the name
  // `destination`. A write that fails is logged as "metrics", once per cause, and changes
  // nothing else.
  void WriteMetrics(std::string path, std::string_view destination, std::chrono::system_clock::time_point started);
  // After every cycle, and within a cycle after each delivery, tell systemd (not owned).
  void NotifySystemd(SystemdNotify* systemd);

  // One cycle: poll, store the cursor when it moved, log a failure, heartbeat. While a wait that
  // the destination named is running, the cycle makes no request but the heartbeat, which
  // reports the failure that named it. Returns true when
  // the feed may hold more right away: the page was full, handled without error, and the moved
  // cursor was stored.
  bool Cycle(const platform::Context& ctx);
  // The first tick's work at once, then one tick's work per tick until `ctx` is cancelled. A
  // tick's work is one cycle, followed at once by further ones while each says the feed may hold
  // more, up to max_pages cycles in all.
  void Run(const platform::Context& ctx, Ticker& ticker);

  // The last cursor written successfully (or the loaded one).
  const notifier::Cursor& cursor() const { return cursor_; }

 private:
  // What the notifier tells of each detection goes on to the metrics and to systemd. Set as
  // the notifier's observer only when one of the two is on, so that otherwise a poll pays
  // nothing for it.
  class Observer final : public notifier::PollObserver {
   public:
    void Skipped(Skip why) override;
    void Delivered(const notifier::Detection& d, bool accepted, std::chrono::nanoseconds took) override;

    Metrics::Destination* metrics = nullptr;
    SystemdNotify* systemd = nullptr;
  };
  void Report(bool ok, std::string_view health, bool caught_up, int64_t began_ms);

  notifier::Notifier notifier_;
  sidecar::Runtime runtime_;
  std::string cursor_path_;
  notifier::Cursor cursor_;
  platform::log::Logger& logger_;
  int max_pages_;
  // A refusal that named a wait: no attempt until then, and no further log line meanwhile.
  std::optional<platform::Error> waiting_;
  std::chrono::steady_clock::time_point wait_until_{};
  Observer observer_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<MetricsFile> metrics_file_;
  std::string metrics_error_;  // the last "metrics" line's error; empty after a good write
};

}  // namespace service
