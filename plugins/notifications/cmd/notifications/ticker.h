// The poll loop's ticker: marks a tick every period on a fixed grid measured from its start,
// and holds at most one tick that nobody has taken yet. A cycle that overruns a period is
// therefore followed at once by the next one, the ticks missed meanwhile are dropped rather
// than made up, and later ticks stay on the original grid.
#pragma once

#include <chrono>

#include "platform/context.h"

namespace service {

// Monotonic time and waiting on it, behind a seam so that the tick arithmetic can be checked
// without sleeping.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Blocks until `deadline` or the cancellation of `ctx`; returns true when `ctx` is cancelled.
  virtual bool WaitUntil(const platform::Context& ctx, time_point deadline) = 0;
};

// The real clock: std::chrono::steady_clock, waits through Context::WaitUntil.
class SteadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const platform::Context& ctx, time_point deadline) override {
    return ctx.WaitUntil(deadline);
  }
  static SteadyClock& Instance();
};

// Not thread-safe: one loop owns it. It has no thread of its own: whether a tick is pending is
// worked out from the clock when asked, namely when a grid point has passed since the last
// tick was taken.
class Ticker {
 public:
  // Starts the grid at clock.Now(); the first tick falls one period later. `period` must be
  // positive.
  Ticker(Clock& clock, std::chrono::nanoseconds period);

  // Waits for the next tick or the cancellation of `ctx`. Returns true for a tick, false for
  // the cancellation; a context that is already cancelled wins over a pending tick.
  bool Wait(const platform::Context& ctx);

  // Takes the pending tick at `now`, if there is one. Exposed for the loop's tests.
  bool TakeAt(Clock::time_point now);
  // When the next tick becomes pending.
  Clock::time_point next() const { return next_; }

  // After Stop no tick is pending any more and Wait returns false at once.
  void Stop() { stopped_ = true; }

 private:
  Clock& clock_;
  Clock::time_point start_;
  std::chrono::nanoseconds period_;
  Clock::time_point next_;  // the earliest grid point that has not been taken or dropped
  bool stopped_ = false;
};

}  // namespace service
