// The HTTP client over libcurl's multi interface. Each request in flight owns one multi handle
// with one easy handle in it; both are kept in the client's pool between requests, so the
// connection cache (in the multi handle) and the TLS session cache (in the easy handle) outlive
// each request and the next request reuses the connection. The multi interface is what makes
// cancellation immediate: Context::Cancel wakes curl_multi_poll from any thread.
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/recent.h"
#include "platform/trust.h"
#include "platform/text.h"
#include "platform/url.h"

namespace platform::http {
namespace {

using text::AsciiEqualFold;
using text::AsciiLower;
using text::AsciiUpper;

// How much of an answer's body we hold before pausing the transfer; the rest waits in the
// kernel's socket buffer (and in the server) until the reader catches up.
constexpr size_t kBufferLimit = 64 * 1024;
// What Close is willing to receive and throw away to keep a connection reusable, and for how
// long; a longer rest costs less as a new connection than as waiting.
constexpr size_t kDrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime(250);
// The longest single wait in curl_multi_poll; cancellation wakes it earlier.
constexpr int kPollMillis = 1000;
// Idle connection sets a client keeps; more only arise with concurrent requests.
constexpr size_t kPoolLimit = 4;

constexpr char kUserAgent[] = "notify-plugin/0.1 libcurl";

// The bytes of an RFC 9110 token, as a table: names are checked several times per request.
struct TokenTable {
  bool v[256] = {};
  constexpr TokenTable() {
    for (int c = 'a'; c <= 'z'; c++) v[c] = true;
    for (int c = 'A'; c <= 'Z'; c++) v[c] = true;
    for (int c = '0'; c <= '9'; c++) v[c] = true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; p++) v[static_cast<unsigned char>(*p)] = true;
  }
};
constexpr TokenTable kTokenChars;

bool IsTokenChar(unsigned char c) { return kTokenChars.v[c]; }

// CR, LF or NUL would end or split the header line.
bool BreaksHeaderLine(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The first of the variables that is set and not empty.
std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// A proxy between us and our own machine only adds a way to fail.
bool IsLoopbackHost(std::string_view host) {
  if (AsciiEqualFold(host, "localhost") || host == "::1") return true;
  if (host.size() > 10 && AsciiEqualFold(host.substr(host.size() - 10), ".localhost")) return true;
  if (host.rfind("127.", 0) == 0) {
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  }
  return false;
}

std::string FormatLimit(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
  return std::to_string(ms.count()) + "ms";
}

const Context& NeverCanceled() {
  static const Context* ctx = new Context();
  return *ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header

std::string Header::CanonicalName(std::string_view name) {
  // A name that is not a token is left alone: it will be refused when sent, under its own name.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  std::string key = CanonicalName(name);
  for (auto& field : fields_) {
    if (field.first == key) {
      field.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::move(key), std::move(value));
}

const std::string* Header::Get(std::string_view name) const {
  std::string key = CanonicalName(name);
  for (const auto& field : fields_) {
    if (field.first == key) return &field.second;
  }
  return nullptr;
}

void Header::Del(std::string_view name) {
  std::string key = CanonicalName(name);
  std::erase_if(fields_, [&](const auto& field) { return field.first == key; });
}

// ---------------------------------------------------------------------------------------------
// Requests

namespace {

Error InvalidMethod(const std::string& method) { return Error::New("invalid method \"" + method + "\""); }

// The URL of a request: absolute, http or https. NewRequest parses it, and Client::Do again
// only when the caller changed it since.
Result<url::URL> ParseTarget(const std::string& raw) {
  auto parsed = url::Parse(raw);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Error::New("unsupported protocol scheme \"" + parsed->scheme + "\"");
  }
  return parsed;
}

}  // namespace

Result<Request> NewRequest(const Context& ctx, std::string method, std::string url, std::string body) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return InvalidMethod(method);
  auto parsed = ParseTarget(url);
  if (!parsed) return parsed.error();
  Request req;
  req.method = std::move(method);
  req.parsed_from_ = url;
  req.parsed_ = std::move(parsed).value();
  req.url = std::move(url);
  req.body = std::move(body);
  req.ctx = &ctx;
  return req;
}

// ---------------------------------------------------------------------------------------------
// One transfer: a multi handle, its easy handle and the state of the request in flight.

struct Response::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  std::string body;    // the request body, kept for curl (307/308 send it again)
  std::string prefix;  // METHOD "url" for error texts, password masked
  std::chrono::milliseconds limit{0};

  const Context* ctx = nullptr;
  Context::Subscription subscription = 0;
  bool attached = false;  // easy handle added to the multi handle

  // Answer state.
  int current_status = 0;  // of the answer whose header lines are arriving
  bool saw_location = false;
  bool final_known = false;
  int status = 0;
  std::string buf;
  size_t off = 0;
  bool paused = false;
  bool discard = false;
  size_t discarded = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // sticky once a read failed

  ~Transfer() {
    Detach();
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  size_t Buffered() const { return buf.size() - off; }

  void ResetAnswer() {
    current_status = 0;
    saw_location = false;
    final_known = false;
    status = 0;
    buf.clear();
    off = 0;
    paused = false;
    discard = false;
    discarded = 0;
    done = false;
    result = CURLE_OK;
    failure.reset();
    errbuf[0] = '\0';
  }

  // Takes the easy handle out of the multi handle: a finished transfer leaves its connection
  // in the cache, an unfinished one has it closed. Also drops the cancellation subscription.
  void Detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
    if (ctx != nullptr) {
      ctx->Unsubscribe(subscription);
      ctx = nullptr;
      subscription = 0;
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      size_t sp = line.find(' ');
      int code = 0;
      for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size(); i++) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t->current_status = code;
      t->saw_location = false;
    } else if (line == "\r\n" || line == "\n") {
      // The end of one answer's header. curl follows any 3xx that names a Location (until
      // its redirect limit, which fails the transfer); informational answers come before the
      // real one. Everything else is the answer the caller gets.
      int code = t->current_status;
      bool redirect = code >= 300 && code < 400 && t->saw_location;
      if (code >= 200 && !redirect) {
        t->final_known = true;
        t->status = code;
      }
    } else if (line.size() > 9 && AsciiEqualFold(line.substr(0, 9), "location:")) {
      t->saw_location = true;
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t len = size * n;
    if (t->discard) {
      t->discarded += len;
      return len;
    }
    if (t->Buffered() >= kBufferLimit) {
      // curl keeps this chunk and offers it again after curl_easy_pause(CONT).
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->off == t->buf.size()) {
      t->buf.clear();
      t->off = 0;
    }
    t->buf.append(data, len);
    return len;
  }

  // One round of curl work, then note a finished transfer.
  void Perform() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK && !done) {
      done = true;
      result = CURLE_RECV_ERROR;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done) Detach();
  }

  // Drives the transfer until `ready()` holds or the transfer ends. Returns the cancellation
  // error when the context is cancelled first; the transfer is then aborted.
  template <class Ready>
  Status Drive(Ready ready, std::chrono::steady_clock::time_point deadline = {}) {
    for (;;) {
      if (ctx != nullptr && ctx->Canceled()) {
        Detach();
        return Context::CanceledError();
      }
      Perform();
      if (done || ready()) return Status::Ok();
      int wait = kPollMillis;
      if (deadline != std::chrono::steady_clock::time_point{}) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return Status::Ok();
        wait = static_cast<int>(std::min<int64_t>(wait, left.count() + 1));
      }
      curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
  }

  void Unpause() {
    if (!paused) return;
    paused = false;
    // May call OnBody at once with the chunk held back, which may pause again.
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  // The error for a transfer that ended with `result`.
  Error TransferError() const {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (limit.count() > 0) reason = "time limit of " + FormatLimit(limit) + " exceeded (" + reason + ")";
      return Error::Wrap(prefix, Error::Timeout(std::move(reason)));
    }
    return Error::Wrap(prefix, Error::New(std::move(reason)));
  }
};

// ---------------------------------------------------------------------------------------------
// Client

namespace {
void ConfigureOnce(Response::Transfer& t);
}  // namespace

struct Client::Impl {
  std::chrono::milliseconds timeout;
  Client::Recorder record;  // set: a dry run's client, which sends nothing
  std::mutex mu;
  std::vector<std::unique_ptr<Response::Transfer>> idle;

  std::unique_ptr<Response::Transfer> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<Response::Transfer>();
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) return nullptr;
    t->limit = timeout;
    ConfigureOnce(*t);
    return t;
  }

  void Release(std::unique_ptr<Response::Transfer> t) {
    t->Detach();
    curl_slist_free_all(t->headers);
    t->headers = nullptr;
    std::lock_guard lock(mu);
    if (idle.size() < kPoolLimit) idle.push_back(std::move(t));
  }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer closing a keep-alive connection must not kill the process on our next write.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->timeout = timeout;
}

Client::~Client() = default;

Client& Client::Default() {
  // Never destroyed: it may be in use until the very end of the process.
  static Client* client = new Client();
  return *client;
}

std::shared_ptr<Client> Client::Recording(Recorder record) {
  auto client = std::make_shared<Client>();
  client->impl_->record = std::move(record);
  return client;
}

namespace {

// The process's trust store: the bundle read once, the directory looked up lazily. Loaded
// again only if the variables change, which happens in tests, never in the service. Returns
// a new reference.
X509_STORE* SharedTrustStore() {
  static std::mutex mu;
  static std::string loaded_file, loaded_dir;
  static X509_STORE* store = nullptr;
  auto [file, dir] = TrustFromEnv();
  std::lock_guard lock(mu);
  if (store != nullptr && file == loaded_file && dir == loaded_dir) {
    X509_STORE_up_ref(store);
    return store;
  }
  X509_STORE* fresh = X509_STORE_new();
  if (fresh == nullptr) return nullptr;
  // A file or directory that cannot be read leaves the store without those anchors, and
  // verification then fails with curl's own error, as it would have with curl loading them.
  if (!file.empty()) (void)X509_STORE_load_file(fresh, file.c_str());
  (void)X509_STORE_load_path(fresh, dir.c_str());
  // Connections made earlier hold their own references to the old store.
  if (store != nullptr) X509_STORE_free(store);
  store = fresh;
  loaded_file = std::move(file);
  loaded_dir = std::move(dir);
  X509_STORE_up_ref(store);
  return store;
}

CURLcode UseSharedTrustStore(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SharedTrustStore();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes our reference
  return CURLE_OK;
}

// The options that stay the same for every request of a handle, set once when the handle is
// made: setting them again per request (after curl_easy_reset) cost a noticeable share of a
// keep-alive delivery.
void ConfigureOnce(Response::Transfer& t) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Decode whatever compression the server chooses among those curl offers.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  if (t.limit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.limit.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // A proxy's "200 Connection established" is not the answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Trust: curl would load its trust anchors again for every new connection (a whole CA
  // bundle costs about 25 ms each time); instead every connection gets the one store of the
  // process, loaded once. SSL_CERT_FILE/SSL_CERT_DIR name it, as for other programs.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &UseSharedTrustStore);
}

// What curl is given for a request's URL: the parse written back, without a fragment (never
// sent), its path escaped where it needs it. Like the parse it depends on the URL's text alone,
// and writing it back (the path checked and escaped byte by byte) costs more than the rest of
// a request's set-up on our side, so each thread keeps its last few. The reference holds until
// the thread's next call; curl copies the text at once.
const std::string& WireURL(const std::string& raw, const url::URL& parsed) {
  thread_local RecentAnswers<std::string> recent;
  if (const std::string* kept = recent.Find(raw)) return *kept;
  url::URL u = parsed;
  u.fragment.clear();
  return recent.Keep(raw, u.String());
}

// Sets the options that belong to one request. Each is set on every request, so nothing of
// the previous request on the same handle carries over.
void Configure(Response::Transfer& t, const std::string& target, const url::URL& u,
               const std::string& method) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());

  // Proxies from the environment, read here rather than by curl, which ignores HTTP_PROXY in
  // upper case. An empty CURLOPT_PROXY stops curl's own lookup.
  // The variables are read per request (they may change while the process runs), but only
  // those that can matter: none for a loopback host, the rest only once a proxy is in play.
  std::string proxy;
  if (!IsLoopbackHost(u.host)) {
    proxy = u.scheme == "https" ? GetenvAny("HTTPS_PROXY", "https_proxy") : GetenvAny("HTTP_PROXY", "http_proxy");
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, nullptr);
  } else {
    std::string no_proxy = GetenvAny("NO_PROXY", "no_proxy");
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
    // A proxy reached over TLS is verified against the same anchors, named the same way. Without
    // a proxy these options are never looked at, so they may keep an earlier request's values.
    const TrustPaths trust = TrustFromEnv();
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, trust.dir.c_str());
  }

  // First clear whatever the previous request's method left: its body (a pointer into memory
  // that is about to be reused) and, through HTTPGET, a HEAD's NOBODY or a POST's method.
  const char* custom = nullptr;
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !t.body.empty()) {
    // POST stays a plain POST so that curl turns it into a GET on 301/302/303.
    if (method != "POST") custom = method.c_str();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
}

}  // namespace

Result<std::unique_ptr<Response>> Client::Do(Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string prefix = AsciiUpper(method);
  prefix.append(" \"").append(url::Redact(req.url)).append("\"");
  const Context& ctx = req.ctx != nullptr ? *req.ctx : NeverCanceled();
  if (ctx.Canceled()) return Error::Wrap(prefix, Context::CanceledError());

  if (!IsToken(method)) return Error::Wrap(prefix, InvalidMethod(method));
  const bool unchanged = !req.parsed_from_.empty() && req.url == req.parsed_from_;
  std::optional<url::URL> reparsed;
  if (!unchanged) {
    Result<url::URL> p = ParseTarget(req.url);
    if (!p) return Error::Wrap(prefix, p.error());
    reparsed = std::move(p).value();
  }
  const url::URL& parsed = unchanged ? req.parsed_ : *reparsed;

  // Every header is checked before anything is sent; a refused value is never quoted.
  curl_slist* list = nullptr;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : req.header.fields()) {
    Status bad;
    if (!IsToken(name)) {
      bad = Error::New("invalid header field name \"" + name + "\"");
    } else if (BreaksHeaderLine(value)) {
      bad = Error::New("invalid header field value for \"" + name + "\"");
    }
    if (!bad.ok()) {
      curl_slist_free_all(list);
      return Error::Wrap(prefix, bad.error());
    }
    // curl frames the body itself.
    if (AsciiEqualFold(name, "Content-Length") || AsciiEqualFold(name, "Transfer-Encoding")) continue;
    has_content_type |= AsciiEqualFold(name, "Content-Type");
    has_expect |= AsciiEqualFold(name, "Expect");
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(value.empty() ? ";" : ": ").append(value);
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Error::Wrap(prefix, Error::New("out of memory"));
    }
    list = next;
  }
  if (impl_->record) {
    curl_slist_free_all(list);
    impl_->record(req);
    return Error::Wrap(prefix, Error::New("not sent (dry run)"));
  }
  // No "Expect: 100-continue" round trip, and no form content type curl would invent.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");

  auto t = impl_->Acquire();
  if (!t) {
    curl_slist_free_all(list);
    return Error::Wrap(prefix, Error::New("cannot create a curl handle"));
  }
  t->ResetAnswer();
  t->headers = list;
  t->body = req.body;
  t->prefix = std::move(prefix);
  Configure(*t, WireURL(req.url, parsed), parsed, method);

  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
    Error err = Error::Wrap(t->prefix, Error::New("cannot start the transfer"));
    impl_->Release(std::move(t));
    return err;
  }
  t->attached = true;
  t->ctx = &ctx;
  CURLM* multi = t->multi;
  t->subscription = ctx.Subscribe([multi] { curl_multi_wakeup(multi); });

  Response::Transfer& tr = *t;
  Status canceled = tr.Drive([&tr] { return tr.final_known; });
  if (!canceled.ok()) {
    Error err = Error::Wrap(tr.prefix, canceled.error());
    impl_->Release(std::move(t));
    return err;
  }
  if (tr.done && tr.result != CURLE_OK) {
    Error err = tr.TransferError();
    impl_->Release(std::move(t));
    return err;
  }
  int status = tr.status;
  if (tr.done) {
    long code = 0;
    curl_easy_getinfo(tr.easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  return std::unique_ptr<Response>(new Response(this, std::move(t), status));
}

// ---------------------------------------------------------------------------------------------
// Response

Response::Response(Client* client, std::unique_ptr<Transfer> transfer, int status)
    : client_(client), transfer_(std::move(transfer)), status_(status) {}

Response::~Response() { Close(); }

std::optional<std::string> Response::Header(std::string_view name) const {
  if (!transfer_) return std::nullopt;
  const std::string wanted(name);
  curl_header* h = nullptr;
  // The last of several, in the final answer of the request (after any redirects).
  if (curl_easy_header(transfer_->easy, wanted.c_str(), 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) {
    return std::nullopt;
  }
  const std::size_t amount = h->amount;
  if (amount > 1 &&
      curl_easy_header(transfer_->easy, wanted.c_str(), amount - 1, CURLH_HEADER, -1, &h) != CURLHE_OK) {
    return std::nullopt;
  }
  return std::string(h->value);
}

Result<size_t> Response::Read(char* buf, size_t n) {
  if (!transfer_) return Error::New("read on a closed response body");
  Transfer& t = *transfer_;
  if (n == 0) return size_t{0};
  for (;;) {
    if (t.Buffered() > 0) {
      size_t k = std::min(n, t.Buffered());
      std::memcpy(buf, t.buf.data() + t.off, k);
      t.off += k;
      return k;
    }
    if (t.failure) return *t.failure;
    if (t.done) {
      if (t.result != CURLE_OK) {
        t.failure = t.TransferError();
        return *t.failure;
      }
      return size_t{0};
    }
    t.Unpause();
    if (t.Buffered() > 0) continue;
    Status canceled = t.Drive([&t] { return t.Buffered() > 0 || t.paused; });
    if (!canceled.ok()) {
      t.failure = Error::Wrap(t.prefix, canceled.error());
      return *t.failure;
    }
  }
}

void Response::Close() {
  if (!transfer_) return;
  Transfer& t = *transfer_;
  if (!t.done && t.attached && !t.failure) {
    // Throw away a short rest so that the connection stays in the cache.
    t.discard = true;
    t.Unpause();
    auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    Status canceled = t.Drive([&t] { return t.discarded > kDrainLimit; }, deadline);
    (void)canceled;  // closing either way
  }
  client_->impl_->Release(std::move(transfer_));
}

// ---------------------------------------------------------------------------------------------
// Judging an answer

// The failure for an answer whose status is not accepted: closed unread, "<label>: HTTP <n>".
static Error RefusedStatus(Response& answer, std::string_view label) {
  std::string text(label);
  text.append(": HTTP ").append(std::to_string(answer.status()));
  answer.Close();
  return Error::New(std::move(text));
}

Answer Require2xxOpen(Answer answer, std::string_view label) {
  if (!answer.ok()) return Error::Wrap(label, answer.error());
  const int status = (*answer)->status();
  if (status < 200 || status > 299) return RefusedStatus(**answer, label);
  return answer;
}

Status Require2xx(Answer answer, std::string_view label) {
  Answer judged = Require2xxOpen(std::move(answer), label);
  if (!judged.ok()) return judged.error();
  (*judged)->Close();
  return Status::Ok();
}

Answer RequireStatusOpen(Answer answer, int want, std::string_view label) {
  if (!answer.ok()) return Error::Wrap(label, answer.error());
  if ((*answer)->status() != want) return RefusedStatus(**answer, label);
  return answer;
}

Status RequireStatus(Answer answer, int want, std::string_view label) {
  Answer judged = RequireStatusOpen(std::move(answer), want, label);
  if (!judged.ok()) return judged.error();
  (*judged)->Close();
  return Status::Ok();
}

Error Redaction::Apply(Error error) const {
  for (const auto& [written, shown] : pairs) error = error.Redacted(written, shown);
  return error;
}

Result<Request> NewRequest(const Context& ctx, std::string method, std::string url, std::string body,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  Result<Request> req = NewRequest(ctx, std::move(method), std::move(url), std::move(body));
  if (req.ok()) {
    for (const auto& [name, value] : headers) req->header.Set(name, std::string(value));
  }
  return req;
}

// The wait a refusal names, in whole seconds rounded up; 0 when it names none.
static int namedWait(Response& answer, const Acceptance& accept) {
  double seconds = accept.wait ? accept.wait(answer) : 0;
  if (!(seconds > 0)) seconds = 0;
  std::optional<std::string> after;
  if (seconds == 0 && (after = answer.Header("Retry-After"))) {
    // RFC 9110, section 10.2.3: a number of seconds, or an HTTP date.
    const std::string_view v = text::TrimSpace(*after);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size()) {
      seconds = static_cast<double>(n);
    } else {
      std::tm tm{};
      const std::string date(v);
      const char* rest = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
      if (rest != nullptr && *rest == '\0') seconds = std::difftime(timegm(&tm), std::time(nullptr));
    }
  }
  if (!(seconds > 0)) return 0;  // NaN too
  if (seconds >= kMaxNamedWaitSeconds) return kMaxNamedWaitSeconds;
  return static_cast<int>(std::ceil(seconds));
}

Status Send(Client* client, Result<Request> request, const Acceptance& accept, const Redaction& shown) {
  if (!request.ok()) return shown.Apply(request.error());
  Answer answer = ClientOrDefault(client).Do(*request);
  if (!answer.ok()) return shown.Apply(Error::Wrap(accept.label, answer.error()));
  Response& got = **answer;
  const int status = got.status();
  if (accept.repeat != 0 && accept.repeated && status == accept.repeat) {
    if (!accept.repeated(got)) return shown.Apply(RefusedStatus(got, accept.label));
    got.Close();
    return Status::Ok();
  }
  const bool accepted = accept.status == 0 ? status >= 200 && status <= 299 : status == accept.status;
  if (!accepted) {
    std::string text(accept.label);
    text.append(": HTTP ").append(std::to_string(status));
    const int wait = status == 429 || status == 503 ? namedWait(got, accept) : 0;
    got.Close();
    if (wait > 0) {
      text.append(", retry after ").append(std::to_string(wait)).append(" s");
      return shown.Apply(Error::RateLimited(std::move(text), wait));
    }
    return shown.Apply(Error::New(std::move(text)));
  }
  Status checked = accept.check ? accept.check(got) : Status::Ok();
  got.Close();
  if (!checked.ok()) return shown.Apply(checked.error());
  return checked;
}

Client& ClientOrDefault(Client* client) { return client != nullptr ? *client : Client::Default(); }

std::string Bearer(std::string_view token) {
  std::string value("Bearer ");
  value.append(token);
  return value;
}

}  // namespace platform::http
