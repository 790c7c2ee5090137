// Telling systemd how the service is doing: ready after the first cycle, the heartbeat's health
// text as the unit's status after each cycle, a watchdog ping after each cycle and each delivery
// when the unit has a watchdog, and "stopping" on an orderly stop. Under a unit without
// Type=notify (or outside systemd) NOTIFY_SOCKET is unset and nothing here exists.
//
// The protocol is systemd's documented, stable one: a datagram of newline-separated KEY=VALUE
// lines to the AF_UNIX socket named by NOTIFY_SOCKET (a name starting with "@" is in the
// abstract namespace). It is spoken directly rather than through libsystemd's sd_notify():
// linking libsystemd loads five more shared libraries into every process of a box full of
// cameras, for the sake of one sendto() per cycle (the measured cost is in docs/performance.md).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "notifications/config.h"
#include "platform/error.h"

namespace service {

class SystemdNotify {
 public:
  // Null without NOTIFY_SOCKET. An error when it names nothing this process can send to (an
  // address too long for a socket, or a kind other than a path or an abstract name), which the
  // caller treats as a configuration error. The watchdog is on when WATCHDOG_USEC is a positive
  // number and WATCHDOG_PID, if set, names `self`.
  static platform::Result<std::unique_ptr<SystemdNotify>> FromEnv(const Getenv& getenv, pid_t self);

  ~SystemdNotify();
  SystemdNotify(const SystemdNotify&) = delete;
  SystemdNotify& operator=(const SystemdNotify&) = delete;

  bool watchdog() const { return watchdog_.count() > 0; }
  std::chrono::microseconds watchdog_interval() const { return watchdog_; }

  // A cycle ended with `health` as its heartbeat's text: READY=1 the first time, STATUS=, and a
  // watchdog ping. One datagram.
  platform::Status CycleDone(std::string_view health);
  // A delivery ended within a cycle: a watchdog ping, so that a cycle of many slow deliveries is
  // not taken for a hang; before the first cycle has ended, also a request to extend the start
  // time-out by kStartProgress, so that a first cycle with a backlog may outlast TimeoutStartSec
  // as long as it keeps delivering. Sends nothing when neither applies.
  platform::Status Progress();
  platform::Status Stopping();

  // Sends `message` as it is, one datagram. Best effort: a failure changes nothing else.
  platform::Status Send(std::string_view message);

  // The most a healthy process goes between two progress messages before its first READY=1 is
  // 20 s (one request's limit) and a little work; this leaves room for a slow machine.
  static constexpr std::chrono::seconds kStartProgress{60};

 private:
  SystemdNotify() = default;

  int fd_ = -1;
  std::string address_;  // a sockaddr_un, ready for sendto
  std::chrono::microseconds watchdog_{0};
  bool ready_ = false;
  std::string message_;  // reused between messages
};

}  // namespace service
