// A small HTTP client over libcurl for this system's needs: keep-alive and TLS session reuse
// between requests, an optional overall time limit (connection, redirects and body together),
// the proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, upper case first, then lower case;
// HTTPS through CONNECT; localhost and loopback addresses always go direct), redirects as
// standard clients follow them (at most 10; 301/302/303 turn a POST into a GET without body;
// 307/308 keep both; http and https only; "Authorization" never goes to another host or
// port), TLS verified against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR when set),
// and cancellation through the process's Context that aborts a request in flight at once.
//
// No error text carries a URL password or a header value.
//
// Thread-safety: Header, Request and Response are plain values for one thread. A Client may be
// used from several threads at once: each request in flight holds a connection set of its
// own, taken from and returned to the client's small pool, so sequential requests share one
// keep-alive connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_source.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/url.h"

namespace platform::http {

// Header fields with canonical names ("x-ostra-plugin" -> "X-Ostra-Plugin"), in the order in
// which they were first set.
class Header {
 public:
  static std::string CanonicalName(std::string_view name);
  // Replaces any value of the same (canonical) name.
  void Set(std::string_view name, std::string value);
  const std::string* Get(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request;
class Client;

// Builds a request; fails when `url` is not an absolute http or https URL with a host
// ("parse \"...\": ..." or "unsupported protocol scheme \"ftp\"").
Result<Request> NewRequest(const Context& ctx, std::string method, std::string url, std::string body = {});

struct Request {
  std::string method;
  std::string url;
  std::string body;
  Header header;
  const Context* ctx = nullptr;  // never null for requests built by NewRequest

 private:
  friend Result<Request> NewRequest(const Context&, std::string, std::string, std::string);
  friend class Client;
  // NewRequest's parse of `url`, which Client::Do uses as long as `url` still reads the same.
  std::string parsed_from_;
  url::URL parsed_;
};

// An answer whose status has arrived. The body is read on demand through Read, which drives
// the transfer; Close (or destruction) ends it without reading the rest. A Response holds its
// client's connection: close it before the client goes away.
class Response : public ByteSource {
 public:
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  // The last value of header `name` in the final answer (any letter case), or null.
  std::optional<std::string> Header(std::string_view name) const;
  // Reads body bytes, blocking until some are there; 0 at the end. Fails on transport
  // errors, the time limit or cancellation, and after Close.
  Result<size_t> Read(char* buf, size_t n) override;
  // Ends the transfer. A short unread rest is drained so that the connection can serve the
  // next request; a long one is cut off with the connection. Safe to call twice.
  void Close();

  struct Transfer;  // the implementation's

 private:
  friend class Client;
  Response(Client* client, std::unique_ptr<Transfer> transfer, int status);
  Client* client_;
  std::unique_ptr<Transfer> transfer_;  // null once closed
  int status_;
};

class Client {
 public:
  // `timeout` of zero means no overall time limit.
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The process-wide default client, without a time limit.
  static Client& Default();

  // A client that sends nothing, for a dry run that shows what a destination would send: Do
  // checks a request as it would before sending it (method, URL, header fields), hands it to
  // `record` and fails with "<METHOD> \"<url>\": not sent (dry run)". Only the check command
  // makes one; the service never does.
  using Recorder = std::function<void(const Request&)>;
  static std::shared_ptr<Client> Recording(Recorder record);

  // Sends the request and returns once the final answer's status has arrived. Refuses, before
  // anything is sent, a request whose context is cancelled or a header value holding CR, LF or
  // NUL. Errors name the method (upper case) and the URL (password masked) and the reason,
  // for example
  //   POST "http://127.0.0.1:9/hook": Failed to connect to 127.0.0.1 port 9 ...
  // and are IsCanceled() / IsTimeout() for a cancellation / the time limit. No error carries
  // a header value.
  Result<std::unique_ptr<Response>> Do(Request& req);

  struct Impl;

 private:
  friend class Response;
  std::unique_ptr<Impl> impl_;
};

// Initialises libcurl and makes the process ignore SIGPIPE (a peer that closes a keep-alive
// connection must not kill us on our next write). Runs once however often it is called. Every
// Client's constructor calls it, so no caller has to; main calls it first thing anyway, so
// that SIGPIPE is ignored before any other thread exists.
void GlobalInit();

// ---------------------------------------------------------------------------------------------
// One way to judge an answer
//
// Every request of this system but the feed read wants nothing of the answer but its status,
// and each names its failures the same way: "<label>: HTTP <status>" for an answer outside
// 200 to 299, "<label>: <cause>" when none came. Callers send with their own client (or
// through a wrapper that adds credentials) and hand what Do gave to one of these two.

// What Client::Do gives: the answer whose status has arrived, or why none came.
using Answer = Result<std::unique_ptr<Response>>;

// Success only for a final status from 200 to 299; another status is "<label>: HTTP <status>",
// and no answer is "<label>: <cause>" with the client's error kept as the cause. The body is
// never read: the answer is closed on every path, so a long or endless body costs nothing.
Status Require2xx(Answer answer, std::string_view label);

// The same judgement for a caller that reads the body: on 200 to 299 the answer comes back
// open, for the caller to read and close; on another status it is closed unread.
Answer Require2xxOpen(Answer answer, std::string_view label);

// The same for a service that documents one success status (most push and chat APIs: 200):
// only `want` is success; any other status, another 2xx included, is "<label>: HTTP
// <status>", and no answer is "<label>: <cause>". The open variant hands the answer on when its
// status is `want` and closes it unread otherwise.
Status RequireStatus(Answer answer, int want, std::string_view label);
Answer RequireStatusOpen(Answer answer, int want, std::string_view label);

// ---------------------------------------------------------------------------------------------
// One way to send a delivery
//
// Every service this system delivers to differs only in what it calls accepted and in which
// part of its address is a credential. Both are settled once, when a destination is opened,
// and handed to Send with each request.

// What a service documents as accepting a request.
struct Acceptance {
  std::string label;  // names the failures: "<label>: HTTP <status>", "<label>: <cause>"
  int status = 0;     // 0: any final status from 200 to 299; otherwise only this one
  // Set: reads the open answer of an accepted status (a service that says "taken" in its body)
  // and may still refuse it with an error of its own. Absent: the answer is closed unread.
  std::function<Status(Response&)> check;
  // Set: reads the wait, in seconds, that a 429 or 503 answer names in its body (a service that
  // says it there rather than in Retry-After, or more precisely); 0 or less: none, and then
  // Retry-After counts, as it does when this is absent.
  std::function<double(Response&)> wait;
  // Set (not 0): the status a service gives to a repeat of a request it has already carried
  // out (Google Chat's 409 for a message id it already holds). Such an answer counts as
  // accepted only when `repeated` reads it as that repeat; otherwise it fails as any refused
  // status does, "<label>: HTTP <status>". `check` is not applied to it.
  int repeat = 0;
  std::function<bool(Response&)> repeated = nullptr;
};

// The longest wait a service can impose through a named wait: beyond it the next attempt is
// made anyway, so that a wrong or hostile answer cannot silence a destination for days.
inline constexpr int kMaxNamedWaitSeconds = 15 * 60;

// How error texts show an address that carries a credential: each (as written, as shown) pair
// replaced in every text of the chain, in order. Empty: texts are left as they are.
struct Redaction {
  std::vector<std::pair<std::string, std::string>> pairs;

  Error Apply(Error error) const;
};

// A request with `headers` set in the order listed (see NewRequest).
Result<Request> NewRequest(const Context& ctx, std::string method, std::string url, std::string body,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> headers);

// Sends `request` through `client` (the default client when null) and judges the answer by
// `accept`: "<label>: HTTP <status>" for a status it does not accept, "<label>: <cause>" when
// no answer came. A 429 or 503 that names a wait (Acceptance::wait, else a Retry-After of
// seconds or an HTTP date) fails as Error::RateLimited, capped at kMaxNamedWaitSeconds, its text
// ending ", retry after <n> s". A request that could not be built fails with the builder's
// error as it is. Every error that comes back has gone through `shown`.
Status Send(Client* client, Result<Request> request, const Acceptance& accept, const Redaction& shown = {});

// `client`, or the process-wide default client when it is null.
Client& ClientOrDefault(Client* client);

// The "Authorization" value for a bearer token: "Bearer " and the token exactly as given
// (a caller that wants it trimmed trims it first).
std::string Bearer(std::string_view token);

}  // namespace platform::http
