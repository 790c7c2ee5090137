// A loopback HTTP/1.1 server on raw sockets for the reliability tests. Unlike a library server it
// can misbehave on purpose: reset the connection, hold a request unanswered, answer late, send
// more than a client will read, or go away and come back on the same port. Each connection has
// a thread of its own; finished connections are reaped as new ones arrive, so a long run keeps
// a flat count of threads and descriptors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/url.h"

namespace reliability {

struct WireRequest {
  std::string method;
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Path() const { return target.substr(0, target.find('?')); }
  platform::url::Values Query() const;
  // The first header of that name (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

// What the server does with one request.
struct WireAction {
  enum class Kind { kRespond, kReset, kHang };
  Kind kind = Kind::kRespond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before acting (cut short by Stop)
  // Runs once the delay has passed, just before acting; for recording what was "processed".
  std::function<void()> on_act;

  static WireAction Respond(int status, std::string body = {}) {
    WireAction a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static WireAction Reset() {
    WireAction a;
    a.kind = Kind::kReset;
    return a;
  }
  static WireAction Hang() {
    WireAction a;
    a.kind = Kind::kHang;
    return a;
  }
};

class WireServer {
 public:
  using Handler = std::function<WireAction(const WireRequest&)>;

  // Listens on 127.0.0.1 at a port of the kernel's choosing.
  explicit WireServer(Handler handler);
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  int port() const { return port_; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // Closes the listener and every connection (the host "goes down"); Start() listens again on
  // the same port.
  void Stop();
  void Start();

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Listen();
  void AcceptLoop();
  void Serve(Connection* c);
  bool Sleep(std::chrono::milliseconds d);  // false when stopped meanwhile
  void Reap(bool all);

  Handler handler_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace reliability
