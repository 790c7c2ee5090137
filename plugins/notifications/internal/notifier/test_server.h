// A loopback HTTP server for the notifier's tests that records every request exactly as it
// arrived (method, raw target, headers, body) and answers as the test says. It plays the host
// system's feed and the delivery services, so nothing ever leaves 127.0.0.1.
#pragma once

#include <httplib.h>
#include <strings.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "testing/loopback.h"

namespace notifier::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent, still percent-encoded
  // The headers the system set, by name, without the ones the client adds on its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
    }
    return nullptr;
  }
};

struct Reply {
  int status = 200;
  std::string body;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  TestServer() {
    platform::http::GlobalInit();
    httplib::Server& server = loopback_.server();
    server.set_payload_max_length(64 << 20);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        if (!Transport(k)) seen.headers.emplace_back(k, v);
      }
      Handler handler;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        handler = handler_;
      }
      Reply reply = handler ? handler(seen) : Reply{};
      res.status = reply.status;
      if (!reply.body.empty()) res.set_content(std::move(reply.body), "application/json");
    };
    server.Get(".*", handle);
    server.Post(".*", handle);
    loopback_.Start();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string URL() const { return loopback_.base_url(); }

  void Answer(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  void Answer(int status, std::string body = {}) {
    Answer([status, body](const Seen&) { return Reply{status, body}; });
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // Headers that the HTTP client adds on its own, and httplib's pseudo-headers.
  static bool Transport(const std::string& name) {
    static const std::set<std::string, httplib::detail::ci> kTransport = {
        "Host",   "User-Agent", "Accept",      "Accept-Encoding", "Content-Length", "Connection",
        "Expect", "Keep-Alive", "REMOTE_ADDR", "REMOTE_PORT",     "LOCAL_ADDR",     "LOCAL_PORT"};
    return kTransport.count(name) > 0;
  }

  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
  testing_support::LoopbackServer loopback_;  // last: stops before the records go
};

using testing_support::ClosedPort;

}  // namespace notifier::testing
