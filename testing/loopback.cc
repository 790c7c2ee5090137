// Loopback servers, the forwarding proxy, certificates and environment overrides for tests.
// The proxy sits on the tests' accept loop (accept_loop.h): a thread per connection.
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace testing_support {

// ---------------------------------------------------------------------------------------------
// Certificates

std::optional<TlsFiles> WriteSelfSignedCert(const std::string& dir,
                                            const std::vector<std::string>& dns_names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) return std::nullopt;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device()() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& n : dns_names) san.append(",DNS:").append(n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san},
                            std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return std::nullopt;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return std::nullopt;

  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_out(BIO_new_file(files.cert_file.c_str(), "w"), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_out(BIO_new_file(files.key_file.c_str(), "w"), &BIO_free);
  if (!cert_out || !key_out) return std::nullopt;
  if (PEM_write_bio_X509(cert_out.get(), cert.get()) != 1) return std::nullopt;
  if (PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  return files;
}

// ---------------------------------------------------------------------------------------------
// LoopbackServer

namespace {

// Counts accepted connections: cpp-httplib hands each one to its task queue.
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(std::atomic<int>* count, size_t threads) : pool_(threads), count_(count) {}
  void enqueue(std::function<void()> fn) override {
    count_->fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<int>* count_;
};

// Enough threads that stalled handlers and idle keep-alive connections of a test never
// starve a new connection.
constexpr size_t kServerThreads = 16;

}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [this] { return new CountingQueue(&connections_, kServerThreads); };
}

LoopbackServer::LoopbackServer(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())), tls_(true) {
  server_->new_task_queue = [this] { return new CountingQueue(&connections_, kServerThreads); };
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start() {
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000000);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already listens (connections queue up), but stop() only works once the loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

// Shuts down the server side of every connection accepted on 127.0.0.1:`port`. cpp-httplib
// keeps an idle keep-alive connection waiting for its next request for up to 5 s and offers
// no way to reach its sockets, so a client that keeps its connections (the process-wide
// default client does) would make every stop take that long. The sockets are found among
// the process's descriptors by their local port; shutdown, unlike close, leaves the
// descriptor itself to cpp-httplib.
void ShutdownAccepted(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

void LoopbackServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    ShutdownAccepted(port_);
    thread_.join();
  }
}

std::string LoopbackServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::URL(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

std::string LoopbackServer::LocalhostURL(std::string_view path_and_query) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) +
         std::string(path_and_query);
}

void LoopbackServer::Hold() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_; });
}

// ---------------------------------------------------------------------------------------------
// LoopbackProxy

namespace {

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies bytes both ways until both directions are closed, passing each end-of-stream on as
// a half-close.
void Pipe(int a, int b) {
  bool open[2] = {true, true};  // a->b, b->a
  char buf[16384];
  while (open[0] || open[1]) {
    pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; i++) {
      if (!open[i] || fds[i].revents == 0) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) {
        if (n < 0) return;
        open[i] = false;
        shutdown(to, SHUT_WR);
      }
    }
  }
}

bool HasPrefixFold(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

LoopbackProxy::LoopbackProxy(int upstream_port)
    : upstream_port_(upstream_port), loop_("loopback proxy", [this](int fd) { Serve(fd); }) {}

LoopbackProxy::~LoopbackProxy() = default;

std::string LoopbackProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> LoopbackProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> LoopbackProxy::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void LoopbackProxy::Serve(int client) {
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  int upstream = -1;
  if (end != std::string::npos) {
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);  // keep the last header line's CRLF
    std::string request_line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request_line);
      heads_.push_back(head);
    }
    upstream = ConnectLoopback(upstream_port_);
    if (upstream >= 0) loop_.Track(upstream);
    if (upstream < 0) {
      WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (request_line.rfind("CONNECT ", 0) == 0) {
      if (WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && WriteAll(upstream, rest)) {
        Pipe(client, upstream);
      }
    } else {
      // "GET http://host/x?y HTTP/1.1" -> "GET /x?y HTTP/1.1", one request per connection.
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.rfind(' ');
      std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t scheme = target.find("://");
      if (scheme != std::string::npos) {
        size_t slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
      }
      std::string out = request_line.substr(0, sp1 + 1) + target + request_line.substr(sp2) + "\r\n";
      size_t pos = head.find("\r\n") + 2;
      while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string_view line(head.data() + pos, eol - pos);
        if (!HasPrefixFold(line, "connection:") && !HasPrefixFold(line, "proxy-connection:") &&
            !HasPrefixFold(line, "keep-alive:")) {
          out.append(line).append("\r\n");
        }
        pos = eol + 2;
      }
      out.append("Connection: close\r\n\r\n").append(rest);
      if (WriteAll(upstream, out)) Pipe(client, upstream);
    }
  }
  loop_.Close(client);
  if (upstream >= 0) loop_.Close(upstream);
}

// ---------------------------------------------------------------------------------------------
// ScopedEnv

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

PublicAddressTrap::PublicAddressTrap()
    : proxy_(ClosedPort()),
      https_upper_("HTTPS_PROXY", proxy_.url()),
      https_lower_("https_proxy", proxy_.url()),
      http_upper_("HTTP_PROXY", proxy_.url()),
      http_lower_("http_proxy", proxy_.url()),
      no_upper_("NO_PROXY", std::nullopt),
      no_lower_("no_proxy", std::nullopt) {}

}  // namespace testing_support
