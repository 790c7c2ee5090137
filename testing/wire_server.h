// A loopback HTTP/1.1 server on raw sockets. It keeps every request as it came off the wire
// (header names as written, in their order, and the raw target), so tests can check the bytes a
// receiver really gets; and unlike a library server it can misbehave on purpose: reset the
// connection, hold a request unanswered, answer late, send more than a client will read, or go
// away and come back on the same port. Each connection has a thread of its own; finished
// connections are reaped as new ones arrive, so a long run keeps a flat count of threads and
// descriptors. Request bodies are read by their Content-Length (libcurl sends one whenever it
// knows the size); a chunked request body is not understood. FakeHost and FakeReceiver are
// built on it; tests use it directly where they need a handler of their own.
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

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct WireRequest {
  std::string method;
  std::string target;  // as on the request line, still percent-encoded
  HeaderList headers;  // as received, in order
  std::string body;

  std::string Path() const { return target.substr(0, target.find('?')); }
  platform::url::Values Query() const;
  // The first value of query parameter `key` ("" when there is none), and whether it is there.
  std::string Param(const std::string& key) const;
  bool HasParam(const std::string& key) const;

  // The value of the first header named `name` (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The same value, or "" when there is no such header.
  std::string HeaderValue(std::string_view name) const { return Header(name) ? *Header(name) : ""; }
  // The headers without those an HTTP client adds on its own (Host, Accept, Content-Length,
  // Expect, Connection...): what the code under test chose to send.
  HeaderList OwnHeaders() const;
};

// What the server does with one request: answer it (the default), reset the connection, or hold
// it unanswered until the server stops. Converts from a status, so `{200, body}` and a plain
// `500` are answers too.
struct Reply {
  enum class Kind { kRespond, kReset, kHang };

  Reply(int status_code = 200, std::string body_text = {})
      : status(status_code), body(std::move(body_text)) {}
  static Reply Reset() { return Reply().As(Kind::kReset); }
  static Reply Hang() { return Reply().As(Kind::kHang); }

  // This reply with one more header line.
  Reply WithHeader(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  // This reply, given only after `d` (cut short when the server stops).
  Reply Delayed(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }

  Kind kind = Kind::kRespond;
  int status;
  std::string body;
  HeaderList headers;  // besides Content-Length, which the server always sends
  std::chrono::milliseconds delay{0};
  // Runs once the delay has passed, just before the server acts; for recording what the
  // receiver "processed" and when.
  std::function<void()> on_act;

 private:
  Reply As(Kind k) && {
    kind = k;
    return std::move(*this);
  }
};

struct WireOptions {
  // Header values keep their own leading and trailing spaces: only the one space after the
  // colon goes. By default a value is trimmed of spaces and tabs, as HTTP reads it.
  bool keep_value_spaces = false;
};

class WireServer {
 public:
  using Handler = std::function<Reply(const WireRequest&)>;

  // Listens on 127.0.0.1 at a port of the kernel's choosing and calls `handler` for every
  // request, on the thread of its connection.
  explicit WireServer(Handler handler, WireOptions options = {});
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  int port() const { return port_; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<port>" followed by `rest`.
  std::string URL(std::string_view rest = "") const { return "http://" + Authority() + std::string(rest); }

  // Closes the listener and every connection (the server "goes down") and releases held and
  // delayed requests; Start() listens again on the same port.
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
  WireOptions options_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace testing_support
