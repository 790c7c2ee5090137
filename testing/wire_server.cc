// The raw-socket loopback server: plain blocking sockets, one thread per connection, and a
// stop that unblocks every read and wait at once so that tests never hang on their servers.
#include "testing/wire_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace testing_support {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadMore(int fd, std::string& buffer) {
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

// The value part of a header line, after the colon.
std::string_view HeaderValueOf(std::string_view raw, bool keep_spaces) {
  if (keep_spaces) {
    if (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    return raw;
  }
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
  return raw;
}

// Reads one request off the connection; false at the end of the connection or on garbage.
bool ReadRequest(int fd, std::string& buffer, bool keep_spaces, WireRequest& req) {
  size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buffer)) return false;
  }
  std::string_view head(buffer.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req = WireRequest{};
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t content_length = 0;
  while (line_end != std::string_view::npos && line_end < head.size()) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? head.size() - start : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(HeaderValueOf(line.substr(colon + 1), keep_spaces));
    if (EqualNoCase(name, "Content-Length")) content_length = std::strtoul(value.c_str(), nullptr, 10);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  buffer.erase(0, head_end + 4);
  const std::string* expect = req.Header("Expect");
  if (expect != nullptr && EqualNoCase(*expect, "100-continue")) {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  while (buffer.size() < content_length) {
    if (!ReadMore(fd, buffer)) return false;
  }
  req.body = buffer.substr(0, content_length);
  buffer.erase(0, content_length);
  return true;
}

}  // namespace

platform::url::Values WireRequest::Query() const {
  size_t q = target.find('?');
  return platform::url::ParseQuery(q == std::string::npos ? std::string_view()
                                                          : std::string_view(target).substr(q + 1));
}

std::string WireRequest::Param(const std::string& key) const {
  platform::url::Values q = Query();
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

bool WireRequest::HasParam(const std::string& key) const { return Query().count(key) > 0; }

const std::string* WireRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) return &v;
  }
  return nullptr;
}

HeaderList WireRequest::OwnHeaders() const {
  static constexpr std::string_view kClientsOwn[] = {
      "Host",       "User-Agent",       "Accept",     "Accept-Encoding", "Content-Length",
      "Connection", "Proxy-Connection", "Keep-Alive", "Expect",          "Transfer-Encoding"};
  HeaderList own;
  for (const auto& h : headers) {
    if (std::none_of(std::begin(kClientsOwn), std::end(kClientsOwn),
                     [&](std::string_view c) { return EqualNoCase(h.first, c); })) {
      own.push_back(h);
    }
  }
  return own;
}

WireServer::WireServer(Handler handler, WireOptions options)
    : handler_(std::move(handler)), options_(options) {
  Listen();
}

WireServer::~WireServer() { Stop(); }

void WireServer::Listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void WireServer::Start() {
  if (!acceptor_.joinable()) Listen();
}

void WireServer::Stop() {
  if (!acceptor_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : connections_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  acceptor_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
  Reap(true);
}

void WireServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || (*it)->done.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : finished) c->thread.join();
}

void WireServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Reap(false);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection* raw = c.get();
    connections_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

bool WireServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void WireServer::Serve(Connection* c) {
  std::string buffer;
  WireRequest req;
  bool reset = false;
  while (ReadRequest(c->fd, buffer, options_.keep_value_spaces, req)) {
    Reply reply = handler_(req);
    if (reply.delay.count() > 0 && !Sleep(reply.delay)) break;
    if (reply.on_act) reply.on_act();
    if (reply.kind == Reply::Kind::kReset) {
      reset = true;
      break;
    }
    if (reply.kind == Reply::Kind::kHang) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_; });
      break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(Reason(reply.status)) +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (!SendAll(c->fd, head) || !SendAll(c->fd, reply.body)) break;
    const std::string* connection = req.Header("Connection");
    if (connection != nullptr && EqualNoCase(*connection, "close")) break;
  }
  std::lock_guard lock(mu_);
  if (reset) {
    // Closing with a zero linger time sends a reset instead of an orderly end.
    linger l{1, 0};
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(c->fd);
  c->fd = -1;
  c->done = true;
}

}  // namespace testing_support
