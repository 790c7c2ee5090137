// The notification service as a process: start-up (logger, configuration, signal watch, host
// client, feed, routes and their cursors, runtime), the poll loop (loop.h), and the orderly
// stop. main() only initialises the HTTP layer and returns Run()'s exit status; everything else
// lives here so that tests can drive it with a short period.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "notifications/config.h"
#include "notifications/loop.h"
#include "notifications/ticker.h"
#include "platform/context.h"

namespace service {

inline constexpr int kExitStartupFailed = 2;
inline constexpr int kExitStopped = 0;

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

}  // namespace service
