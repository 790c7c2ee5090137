// Turns the interrupt and terminate signals into the cancellation of the process's Context.
// Both signals are blocked in the calling thread (and so in every thread started after it) and
// read from a signalfd by one watch thread, which cancels the context on the first one and
// swallows any later ones until the watch is released. Releasing it gives both signals back
// their default effect, so a signal after that ends the process as usual.
#pragma once

#include <thread>

#include "platform/context.h"
#include "platform/error.h"

namespace service {

// Start it on the main thread before any other thread exists: a thread started earlier keeps
// the signals unblocked and could take one with its default effect.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() { Release(); }

  // Blocks SIGINT and SIGTERM, sets their disposition to the default (an inherited "ignore"
  // would discard them before the watch could read them) and starts the watch thread, which
  // cancels `ctx`. `ctx` must outlive the watch.
  platform::Status Start(platform::Context& ctx);

  // Stops the watch thread, restores the default disposition and unblocks both signals in the
  // calling thread. Safe to call more than once.
  void Release();

 private:
  void Watch(platform::Context& ctx);
  // Reads every pending signal from the signalfd; true when there was at least one.
  bool Drain();
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  bool blocked_ = false;
  std::thread thread_;
};

}  // namespace service
