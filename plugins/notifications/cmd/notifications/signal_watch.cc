// The signal watch: a signalfd for SIGINT and SIGTERM and an eventfd that tells the watch
// thread to end, both waited on with poll(2).
#include "notifications/signal_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace service {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void DefaultDisposition() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

platform::Status SignalWatch::Start(platform::Context& ctx) {
  sigset_t set = WatchedSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return platform::Error::System("block signals: " + platform::ErrnoText(rc), rc);
  blocked_ = true;
  DefaultDisposition();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) {
    int err = errno;
    Release();
    return platform::Error::System("signalfd: " + platform::ErrnoText(err), err);
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    int err = errno;
    Release();
    return platform::Error::System("eventfd: " + platform::ErrnoText(err), err);
  }
  thread_ = std::thread([this, &ctx] { Watch(ctx); });
  return platform::Status::Ok();
}

void SignalWatch::Watch(platform::Context& ctx) {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      // Later signals only repeat the request; Cancel ignores them.
      if (Drain()) ctx.Cancel();
    }
  }
}

bool SignalWatch::Drain() {
  bool any = false;
  signalfd_siginfo info;
  while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

void SignalWatch::Release() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // An eventfd write of 8 bytes cannot be short; it fails only on a counter overflow.
    while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // A signal that came while the thread was ending belongs to the watch as well; only those
  // arriving after the release below get their default effect.
  if (signal_fd_ >= 0) Drain();
  if (signal_fd_ >= 0) close(signal_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  signal_fd_ = stop_fd_ = -1;
  if (blocked_) {
    DefaultDisposition();
    sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    blocked_ = false;
  }
}

}  // namespace service
