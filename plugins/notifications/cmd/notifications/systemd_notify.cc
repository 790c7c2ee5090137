// The notify protocol over one datagram socket kept for the life of the process: a message is
// one sendto(), where sd_notify() makes, sends on and closes a socket each time.
#include "notifications/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "platform/text.h"

namespace service {
namespace {

// Whole decimal digits only, as systemd writes them; anything else reads as "no watchdog".
int64_t ParseCount(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return 0;
  return v;
}

}  // namespace

platform::Result<std::unique_ptr<SystemdNotify>> SystemdNotify::FromEnv(const Getenv& getenv, pid_t self) {
  const std::string name = getenv("NOTIFY_SOCKET");
  if (name.empty()) return std::unique_ptr<SystemdNotify>();

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t len = 0;
  if (name[0] == '@') {
    // Abstract: a leading NUL, then the name, not terminated.
    if (name.size() > sizeof sa.sun_path) {
      return platform::Error::New("NOTIFY_SOCKET is too long for a socket address");
    }
    std::memcpy(sa.sun_path + 1, name.data() + 1, name.size() - 1);
    len = offsetof(sockaddr_un, sun_path) + name.size();
  } else if (name[0] == '/') {
    if (name.size() >= sizeof sa.sun_path) {
      return platform::Error::New("NOTIFY_SOCKET is too long for a socket address");
    }
    std::memcpy(sa.sun_path, name.data(), name.size());
    len = offsetof(sockaddr_un, sun_path) + name.size() + 1;
  } else {
    // systemd also knows vsock addresses, for virtual machines; a service never gets one.
    return platform::Error::New("NOTIFY_SOCKET must be a path or an abstract socket name, not " +
                                platform::text::Quote(name));
  }

  std::unique_ptr<SystemdNotify> n(new SystemdNotify());
  n->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (n->fd_ < 0) return platform::SystemError("socket", "NOTIFY_SOCKET", errno);
  n->address_.assign(reinterpret_cast<const char*>(&sa), len);

  const int64_t usec = ParseCount(getenv("WATCHDOG_USEC"));
  const std::string pid = getenv("WATCHDOG_PID");
  if (usec > 0 && (pid.empty() || ParseCount(pid) == self)) n->watchdog_ = std::chrono::microseconds(usec);
  return n;
}

SystemdNotify::~SystemdNotify() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Status SystemdNotify::Send(std::string_view message) {
  for (;;) {
    ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(address_.data()), static_cast<socklen_t>(address_.size()));
    if (n >= 0) return platform::Status::Ok();
    if (errno != EINTR) return platform::SystemError("notify", "NOTIFY_SOCKET", errno);
  }
}

platform::Status SystemdNotify::CycleDone(std::string_view health) {
  message_.clear();
  if (!ready_) message_ += "READY=1\n";
  message_.append("STATUS=").append(health).append("\n");
  if (watchdog()) message_ += "WATCHDOG=1\n";
  platform::Status sent = Send(message_);
  // Said once: should this one be lost, the start time-out tells the operator, and a later
  // READY=1 would change nothing.
  ready_ = true;
  return sent;
}

platform::Status SystemdNotify::Progress() {
  message_.clear();
  if (watchdog()) message_ += "WATCHDOG=1\n";
  if (!ready_) {
    message_.append("EXTEND_TIMEOUT_USEC=");
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf,
                                   std::chrono::duration_cast<std::chrono::microseconds>(kStartProgress).count());
    message_.append(buf, end).append("\n");
  }
  if (message_.empty()) return platform::Status::Ok();
  return Send(message_);
}

platform::Status SystemdNotify::Stopping() { return Send("STOPPING=1\n"); }

}  // namespace service
