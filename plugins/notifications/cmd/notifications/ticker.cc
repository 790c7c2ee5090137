// The grid arithmetic of the poll ticker.
#include "notifications/ticker.h"

namespace service {

SteadyClock& SteadyClock::Instance() {
  static SteadyClock clock;
  return clock;
}

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock), start_(clock.Now()), period_(period), next_(start_ + period) {}

bool Ticker::TakeAt(Clock::time_point now) {
  if (stopped_ || now < next_) return false;
  // One tick is pending however many grid points have passed: the others were dropped. The
  // next tick is the first grid point after `now`.
  auto elapsed = now - start_;
  auto k = elapsed / period_ + 1;
  next_ = start_ + k * period_;
  return true;
}

bool Ticker::Wait(const platform::Context& ctx) {
  for (;;) {
    if (stopped_ || ctx.Canceled()) return false;
    if (TakeAt(clock_.Now())) return true;
    if (clock_.WaitUntil(ctx, next_)) return false;
  }
}

}  // namespace service
