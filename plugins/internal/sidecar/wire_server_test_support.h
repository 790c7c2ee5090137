// Test support for the sidecar's HTTP tests: a loopback HTTP/1.1 receiver on a raw socket that
// keeps every request exactly as it came off the wire (header names as written, in their order)
// and answers with a chosen status, so tests can check the bytes a receiver really gets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sidecar_test {

struct WireRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The value of the first header named `name` (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
    }
    return nullptr;
  }
};

class WireServer {
 public:
  // Answers every request with `status` and `body`; with `hang`, never answers at all.
  explicit WireServer(int status = 200, std::string body = {}, bool hang = false)
      : status_(status), body_(std::move(body)), hang_(hang) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~WireServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    ::close(listen_fd_);
  }

  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `rest`.
  std::string URL(std::string_view rest = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }
  int port() const { return port_; }

  std::vector<WireRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Blocks until at least `n` requests have arrived in full.
  void WaitForRequests(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        continue;
      }
      Handle(fd);
      ::close(fd);
    }
  }

  // One request per connection; the answer says "Connection: close".
  void Handle(int fd) {
    std::string data;
    size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, data)) return;
    }
    WireRequest req;
    std::string_view head(data.data(), header_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    bool expect_continue = false;
    while (line_end != std::string_view::npos && line_end < head.size()) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line =
          head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
      size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      // Only the one space after the colon goes, so a value's own spaces stay visible.
      std::string_view value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (::strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(std::string(value));
      if (::strcasecmp(name.c_str(), "Expect") == 0) expect_continue = true;
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    if (expect_continue) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    data.erase(0, header_end + 4);
    while (data.size() < content_length) {
      if (!ReadMore(fd, data)) return;
    }
    req.body = data.substr(0, content_length);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(req));
    }
    cv_.notify_all();
    if (hang_) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      return;
    }
    SendAll(fd, "HTTP/1.1 " + std::to_string(status_) +
                    " Status\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_);
  }

  static bool ReadMore(int fd, std::string& data) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Stops quietly when the client has gone away (it may close without reading the body).
  static void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  const int status_;
  const std::string body_;
  const bool hang_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<WireRequest> requests_;
};

}  // namespace sidecar_test
