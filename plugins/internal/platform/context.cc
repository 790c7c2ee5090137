// Cancellation: a flag, a condition variable for waiters and callbacks for pollers.
#include "platform/context.h"

namespace platform {

void Context::Cancel() {
  std::lock_guard lock(mu_);
  if (canceled_.exchange(true, std::memory_order_acq_rel)) return;
  // Callbacks run under the lock so that Unsubscribe can promise they are finished.
  for (auto& [id, fn] : subscribers_) fn();
  cv_.notify_all();
}

Error Context::CanceledError() { return Error::Canceled("context canceled"); }

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return Canceled(); });
  return Canceled();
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
