// The cancellation context: one per process, cancelled when the process is asked to stop.
// Every HTTP request is bound to it; cancelling wakes whatever waits on it at once (a request
// in flight, the poll loop's wait for the next tick) instead of at some later polling tick.
//
// Thread-safety: every member may be called from any thread. Cancel() must not be called from
// a signal handler (it takes a lock); the signal watch runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/error.h"

namespace platform {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context; the first call wins, later calls do nothing.
  void Cancel();
  bool Canceled() const { return canceled_.load(std::memory_order_acquire); }

  // The error a cancelled operation reports ("context canceled"); recognisable through
  // Error::IsCanceled().
  static Error CanceledError();

  // Blocks until `deadline` or the cancellation, whichever comes first. Returns true when the
  // context is cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Registers a callback that Cancel() runs (on the cancelling thread), or runs it at once when
  // the context is already cancelled. The callback must be quick and must not call back into
  // this context. Returns an id for Unsubscribe. Used by the HTTP client to wake its poll.
  using Subscription = uint64_t;
  Subscription Subscribe(std::function<void()> on_cancel) const;
  // After Unsubscribe returns, the callback is not running and will not run.
  void Unsubscribe(Subscription id) const;

 private:
  std::atomic<bool> canceled_{false};
  mutable std::mutex mu_;
  // 0 until Cancel; WaitUntil sleeps on it as a futex word.
  mutable std::atomic<uint32_t> wake_{0};
  mutable std::map<Subscription, std::function<void()>> subscribers_;
  mutable Subscription next_id_ = 1;
};

}  // namespace platform
