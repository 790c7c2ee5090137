// Cancellation: a flag, a futex word for waiters and callbacks for pollers.
#include "platform/context.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace platform {

void Context::Cancel() {
  std::lock_guard lock(mu_);
  if (canceled_.exchange(true, std::memory_order_acq_rel)) return;
  // Callbacks run under the lock so that Unsubscribe can promise they are finished.
  for (auto& [id, fn] : subscribers_) fn();
  wake_.store(1, std::memory_order_release);
  syscall(SYS_futex, &wake_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

Error Context::CanceledError() { return Error::Canceled("context canceled"); }

// The poll loop sleeps here between ticks, so this is the one wait every idle cycle pays for.
// A condition variable costs a second system call on each timed-out wait (the mutex it takes
// back counts as contended, so releasing it wakes nobody through the kernel); the bare futex
// is one system call per wait, and Cancel's store plus wake ends it at once.
bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  using namespace std::chrono;
  // std::chrono::steady_clock is CLOCK_MONOTONIC, which is what the futex's absolute time
  // limit counts in.
  const auto since = duration_cast<nanoseconds>(deadline.time_since_epoch());
  timespec until{};
  until.tv_sec = static_cast<time_t>(since.count() / 1000000000);
  until.tv_nsec = static_cast<long>(since.count() % 1000000000);
  while (!Canceled()) {
    if (steady_clock::now() >= deadline) return false;
    // Returns on a wake, at the time limit, on a signal, or at once when the word is no
    // longer 0 (Cancel came first): in each case the loop asks again.
    syscall(SYS_futex, &wake_, FUTEX_WAIT_BITSET_PRIVATE, 0, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
  return true;
}

Context::Subscription Context::Subscribe(std::function<void()> on_cancel) const {
  std::lock_guard lock(mu_);
  if (Canceled()) {
    on_cancel();
    return 0;
  }
  Subscription id = next_id_++;
  subscribers_.emplace(id, std::move(on_cancel));
  return id;
}

void Context::Unsubscribe(Subscription id) const {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

}  // namespace platform
