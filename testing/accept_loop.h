// The accept loop under the tests' small TCP servers (the forwarding proxy, the MQTT 3.1.1
// gate): a listening socket on 127.0.0.1, and a thread per accepted connection. Plain POSIX
// sockets and blocking code: tests open a handful of connections, and simple code is easy to
// trust.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Listens on 127.0.0.1 at a port of the kernel's choosing and runs `serve` for every accepted
// connection, on a thread of its own. The descriptors it knows of, each accepted one and those
// handed to Track, are shut down when the loop stops, which wakes every blocked call on them;
// whichever is still open afterwards is closed then.
//
// Stopping is the destruction: it ends the accepting, shuts the descriptors down and joins the
// connections' threads. So an owner whose `serve` uses its members declares the loop last.
class AcceptLoop {
 public:
  using Serve = std::function<void(int fd)>;
  // Throws std::runtime_error("<what>: cannot listen on 127.0.0.1") when it cannot listen.
  AcceptLoop(const std::string& what, Serve serve);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  int port() const { return port_; }

  // Another descriptor of a connection (a proxy's upstream side) for the stop to shut down.
  void Track(int fd);
  // Closes a descriptor the loop knows of (an accepted one, or one handed to Track) now.
  void Close(int fd);

 private:
  void Accept();

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace testing_support
