// Loopback network fixtures for tests: a cpp-httplib server on 127.0.0.1 running in the
// background, a tiny forwarding proxy (cpp-httplib cannot be one), a self-signed certificate
// for HTTPS servers, and scoped environment variables for the proxy and trust settings.
// Nothing here ever talks to an address outside the machine.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/accept_loop.h"

namespace testing_support {

// The files of a certificate and its private key, PEM encoded.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

// Writes a fresh self-signed certificate (P-256, valid from an hour ago for a day) into `dir`
// as cert.pem and key.pem. Its names: IP 127.0.0.1, IP ::1, DNS localhost, plus `dns_names`.
// Clients trust it through SSL_CERT_FILE=<cert_file>. Returns nothing when OpenSSL fails.
std::optional<TlsFiles> WriteSelfSignedCert(const std::string& dir,
                                            const std::vector<std::string>& dns_names = {});

// A cpp-httplib server on 127.0.0.1 and an ephemeral port, served from a background thread.
// Register handlers on server() first, then Start(). TCP_NODELAY is on and a connection
// serves any number of requests, so keep-alive behaves as it would against a real server.
//
//   LoopbackServer srv;
//   srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   srv.Start();
//   ... srv.URL("/x") ...
//
// Stopping (explicitly or on destruction) first releases handlers blocked in Hold(), then
// stops the server, cuts the connections that clients keep alive, and joins its threads.
class LoopbackServer {
 public:
  LoopbackServer();                              // plain HTTP
  explicit LoopbackServer(const TlsFiles& tls);  // HTTPS with the given certificate
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds and starts serving; returns once connections are accepted.
  void Start();
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://..." for a TLS server), without a trailing slash.
  std::string base_url() const;
  // base_url() followed by `path_and_query` (which should start with "/").
  std::string URL(std::string_view path_and_query) const;
  // The same address with "localhost" as host: another host name for the same server.
  std::string LocalhostURL(std::string_view path_and_query) const;

  // Connections accepted so far.
  int connections() const { return connections_.load(); }

  // For handlers that must not answer (a server that stalls): blocks until Stop() begins.
  void Hold();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// A forwarding proxy on 127.0.0.1 that takes every request, whatever host it names, to
// 127.0.0.1:<upstream_port>: absolute-form requests ("GET http://camera-host.invalid/x")
// are rewritten to origin form and sent on with "Connection: close"; CONNECT requests get a
// tunnel. So a test can use host names that resolve nowhere and still stay on the machine.
class LoopbackProxy {
 public:
  explicit LoopbackProxy(int upstream_port);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int port() const { return loop_.port(); }
  // "http://127.0.0.1:<port>", the value for HTTP_PROXY / HTTPS_PROXY.
  std::string url() const;
  // The request lines seen so far, in order ("CONNECT camera-host.invalid:443 HTTP/1.1").
  std::vector<std::string> requests() const;
  // The same requests' heads as they arrived: request line and header lines, each ending in
  // CRLF, without the blank line. Shows the exact bytes a client put on the wire.
  std::vector<std::string> heads() const;

 private:
  void Serve(int client);

  int upstream_port_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> heads_;
  AcceptLoop loop_;  // last: its stop joins the Serve calls that use the members above
};

// A loopback port on which nothing listens: bound, read back and released again, so a
// connection to it is refused at once.
int ClosedPort();

// Sets (or, with nullopt, unsets) an environment variable for the life of the object and
// restores the previous state afterwards. Not thread-safe, like setenv itself.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// For a test that names a public service's address (a built-in default, a real webhook URL's
// shape): every proxy variable, HTTP and HTTPS in both spellings, names a LoopbackProxy whose
// only upstream is a closed loopback port, and NO_PROXY is unset, for the life of the object.
// A request to any host that is not loopback can then only reach this machine's proxy and stop
// there; requests() must stay empty where the test expects nothing to be sent at all.
class PublicAddressTrap {
 public:
  PublicAddressTrap();
  PublicAddressTrap(const PublicAddressTrap&) = delete;
  PublicAddressTrap& operator=(const PublicAddressTrap&) = delete;

  std::vector<std::string> requests() const { return proxy_.requests(); }

 private:
  LoopbackProxy proxy_;
  ScopedEnv https_upper_, https_lower_, http_upper_, http_lower_, no_upper_, no_lower_;
};

}  // namespace testing_support
