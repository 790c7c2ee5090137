// SMTP submission over libcurl's multi interface, one connection per message. The multi
// interface is what lets a cancellation end a send at once: Context::Cancel wakes
// curl_multi_poll from any thread, as in the HTTP client. The one place where libcurl blocks
// inside a call is the QUIT after an accepted message (it waits for the server's goodbye when it
// closes the connection); the sockets are opened and closed through callbacks here so that a
// cancellation can cut that wait short too, by shutting the connection down under it.
#include "platform/smtp.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/http.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "platform/url.h"

namespace platform::smtp {
namespace {

// The longest single wait in curl_multi_poll; a cancellation wakes it earlier.
constexpr int kPollMillis = 1000;
// How much of a server's reply line an error text shows.
constexpr size_t kMaxReplyShown = 200;
constexpr std::string_view kRedacted = "[redacted]";

std::string FormatLimit(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
  return std::to_string(ms.count()) + "ms";
}

// An address as it goes into MAIL FROM:<...> or RCPT TO:<...>: anything that could end the
// command line or the angle brackets would let a configured text add commands of its own.
bool FitsInPath(std::string_view address) {
  if (address.empty()) return false;
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F || c == '<' || c == '>';
  });
}

// RFC 5321 2.3.8: CR and LF travel only together, as a line end. A lone one is where "SMTP
// smuggling" hides a second message (a server that ends the data at "\n.\r\n" while another
// only ends it at "\r\n.\r\n"), and libcurl doubles dots only after a full CRLF.
bool HasBareLineBreak(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) return true;
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
  }
  return false;
}

// The commands whose refusal an error text names. Anything else the client writes (the
// base64 lines of AUTH LOGIN among them) is never looked at beyond this comparison.
std::string_view KnownCommand(std::string_view line) {
  static constexpr std::string_view kCommands[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                                                   "RCPT", "DATA", "QUIT",     "RSET", "NOOP"};
  const std::string_view verb = line.substr(0, line.find_first_of(" \r\n"));
  for (std::string_view c : kCommands) {
    if (text::AsciiEqualFold(verb, c)) return c;
  }
  return {};
}

// What the server refused, in words, by the command it answered.
std::string Refused(std::string_view command) {
  if (command == "AUTH") return "the server refused the login";
  if (command == "MAIL") return "the server refused the sender";
  if (command == "RCPT") return "the server refused a recipient";
  if (command == "DATA") return "the server refused the message";
  if (command.empty()) return "the server refused the connection";
  return "the server refused " + std::string(command);
}

// The state of one send: the handles, what has been uploaded, the last words of both sides
// and the open sockets.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* rcpt = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool attached = false;

  std::string_view data;
  size_t sent = 0;
  bool all_read = false;  // libcurl has taken the whole message

  std::string partial_reply;  // a reply line still arriving
  std::string last_reply;     // the last whole reply line, cut and made printable
  std::string_view last_command;
  bool quitting = false;  // QUIT sent: what follows says nothing about the message

  // Sockets, guarded because a cancellation shuts them down from another thread.
  std::mutex mu;
  std::vector<curl_socket_t> sockets;
  bool cut = false;  // cancelled: open no more, and every open one is shut down

  ~Session() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(rcpt);
  }

  void Cut() {
    std::lock_guard lock(mu);
    cut = true;
    for (curl_socket_t s : sockets) ::shutdown(s, SHUT_RDWR);
  }

  static curl_socket_t OnOpen(void* userp, curlsocktype, curl_sockaddr* address) {
    auto* s = static_cast<Session*>(userp);
    std::lock_guard lock(s->mu);
    if (s->cut) return CURL_SOCKET_BAD;
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) s->sockets.push_back(fd);
    return fd;
  }

  // The socket leaves the list before it is closed, so a cancellation never shuts down a
  // descriptor number that the process has already handed to something else.
  static int OnClose(void* userp, curl_socket_t fd) {
    auto* s = static_cast<Session*>(userp);
    {
      std::lock_guard lock(s->mu);
      std::erase(s->sockets, fd);
    }
    return ::close(fd);
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* userp) {
    auto* s = static_cast<Session*>(userp);
    const size_t k = std::min(size * n, s->data.size() - s->sent);
    std::copy_n(s->data.data() + s->sent, k, buf);
    s->sent += k;
    if (k == 0) s->all_read = true;
    return k;
  }

  // With CURLOPT_VERBOSE libcurl hands every protocol line here instead of printing it. The
  // server's lines are kept for error texts; of our own only the command word, never its
  // arguments (AUTH carries the credentials).
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
    auto* s = static_cast<Session*>(userp);
    const std::string_view chunk(data, size);
    if (s->quitting) return 0;
    if (type == CURLINFO_HEADER_OUT) {
      const std::string_view c = KnownCommand(chunk);
      if (c == "QUIT") {
        s->quitting = true;
      } else if (!c.empty()) {
        s->last_command = c;
      }
    } else if (type == CURLINFO_HEADER_IN) {
      s->partial_reply.append(chunk);
      for (size_t end; (end = s->partial_reply.find('\n')) != std::string::npos;) {
        std::string line = s->partial_reply.substr(0, end);
        s->partial_reply.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxReplyShown) line.resize(kMaxReplyShown);
        for (char& c : line) {
          if (c < 0x20 || c > 0x7E) c = '?';
        }
        s->last_reply = std::move(line);
      }
    }
    return 0;
  }

  // One round of curl work; true once the transfer has ended, with its result.
  bool Perform(CURLcode& result) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        return true;
      }
    }
    if (mc != CURLM_OK) {
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      result = CURLE_RECV_ERROR;
      return true;
    }
    return false;
  }

  std::string WithReply(std::string text) const {
    if (!last_reply.empty()) text.append(" (").append(last_reply).append(")");
    return text;
  }

  Error Failure(CURLcode result, std::chrono::milliseconds limit) const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    switch (result) {
      case CURLE_USE_SSL_FAILED:
        // Either STARTTLS is not in the server's EHLO answer, or the server refused it.
        return Error::New(last_command == "STARTTLS"
                              ? WithReply("the server refused STARTTLS, and nothing is sent without TLS")
                              : "the server does not offer STARTTLS, and nothing is sent without TLS");
      case CURLE_LOGIN_DENIED:
        return Error::New(WithReply("the server refused the login"));
      case CURLE_OPERATION_TIMEDOUT: {
        std::string text = "time limit of " + FormatLimit(limit) + " exceeded";
        if (!last_command.empty()) text.append(" (waiting after ").append(last_command).append(")");
        return Error::Timeout(std::move(text));
      }
      default:
        break;
    }
    if (code >= 400) return Error::New(WithReply(Refused(last_command)));
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return Error::New(std::move(reason));
  }
};

}  // namespace

std::string Endpoint::URL() const {
  std::string out = implicit_tls ? "smtps://" : "smtp://";
  if (host.find(':') != std::string::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

Result<Endpoint> ParseEndpoint(std::string_view raw) {
  const Error shape = Error::New("smtp URL must be smtp://host[:port] or smtps://host[:port]");
  auto u = url::Parse(raw);
  if (!u.ok()) return shape;
  if (u->scheme != "smtp" && u->scheme != "smtps") return shape;
  if (!u->user.empty() || u->password.has_value()) {
    return Error::New("smtp URL must not carry a user or password");
  }
  if (u->host.empty() || (!u->path.empty() && u->path != "/") || u->has_query || !u->raw_query.empty() ||
      !u->fragment.empty()) {
    return shape;
  }
  Endpoint e;
  e.implicit_tls = u->scheme == "smtps";
  e.host = u->host;
  e.port = e.implicit_tls ? kSubmissionsPort : kSubmissionPort;
  if (!u->port.empty()) {
    int port = 0;
    for (char c : u->port) {
      if (c < '0' || c > '9' || port > 65535) return shape;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return shape;
    e.port = port;
  }
  return e;
}

namespace {

std::mutex recorder_mu;
Recorder& CurrentRecorder() {
  static Recorder* recorder = new Recorder();  // never destroyed: a Send may run until exit
  return *recorder;
}

}  // namespace

void RecordInsteadOfSending(Recorder recorder) {
  std::lock_guard lock(recorder_mu);
  CurrentRecorder() = std::move(recorder);
}

Relay::Relay(Endpoint endpoint, std::string username, std::string password, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)),
      username_(std::move(username)),
      password_(std::move(password)),
      timeout_(timeout) {}

Status Relay::Send(const Context& ctx, const Mail& mail) const {
  const std::string target = endpoint_.URL();
  const std::string prefix = "send to \"" + target + "\"";
  auto fail = [&](Error cause) -> Status {
    Error err = Error::Wrap(prefix, std::move(cause));
    if (!password_.empty()) err = err.Redacted(password_, kRedacted);
    return err;
  };
  if (!FitsInPath(mail.from)) return fail(Error::New("the sender is not a bare address"));
  if (mail.to.empty()) return fail(Error::New("no recipient"));
  for (const std::string& to : mail.to) {
    if (!FitsInPath(to)) return fail(Error::New("a recipient is not a bare address"));
  }
  if (mail.data.empty() || HasBareLineBreak(mail.data)) {
    return fail(Error::New("the message is empty or has a CR or LF outside a CRLF line end"));
  }
  if (ctx.Canceled()) return fail(Context::CanceledError());
  Recorder record;
  {
    std::lock_guard lock(recorder_mu);
    record = CurrentRecorder();
  }
  if (record) {
    record(endpoint_, mail);
    return fail(Error::New("not sent (dry run)"));
  }

  http::GlobalInit();  // libcurl's one-time set-up, and SIGPIPE ignored
  auto s = std::make_unique<Session>();
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (s->multi == nullptr || s->easy == nullptr) return fail(Error::New("cannot create a curl handle"));
  s->data = mail.data;
  for (const std::string& to : mail.to) {
    curl_slist* next = curl_slist_append(s->rcpt, ("<" + to + ">").c_str());
    if (next == nullptr) return fail(Error::New("out of memory"));
    s->rcpt = next;
  }

  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // CURLOPT_USE_SSL: "CURLUSESSL_ALL - Require SSL for all communication or fail with
  // CURLE_USE_SSL_FAILED". On smtp:// libcurl sends nothing but EHLO and STARTTLS before the
  // upgrade, so the login can only ever go out encrypted; smtps:// is TLS from the start.
  curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The anchors the HTTP client trusts, named by the same variables; libcurl's own bundle is
  // left out so that SSL_CERT_FILE alone decides, as it does for HTTPS.
  const TrustPaths trust = TrustFromEnv();
  curl_easy_setopt(e, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, trust.dir.c_str());
  if (!username_.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, username_.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password_.c_str());
  }
  // CURLOPT_MAIL_FROM / CURLOPT_MAIL_RCPT: addresses "should be specified with angled brackets
  // (<>) around" them. A refused recipient ends the session before DATA (libcurl's default
  // without CURLOPT_MAIL_RCPT_ALLOWFAILS), so nobody gets a message that then counts as failed.
  const std::string from = "<" + mail.from + ">";
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, s->rcpt);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Session::OnRead);
  curl_easy_setopt(e, CURLOPT_READDATA, s.get());
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.data.size()));
  if (timeout_.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Every wait for a reply, the QUIT after the message included (which the overall limit no
    // longer covers), ends within the limit too; the default would be two minutes.
    const auto seconds = (timeout_.count() + 999) / 1000;
    curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(seconds));
  }
  // One connection per message: closed with QUIT as soon as the message is through, while this
  // handle (and its time limits) is still in charge, instead of lingering in a cache.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Session::OnOpen);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, s.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Session::OnClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, s.get());
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Session::OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, s.get());

  if (curl_multi_add_handle(s->multi, e) != CURLM_OK) return fail(Error::New("cannot start the transfer"));
  s->attached = true;

  Session* session = s.get();
  const Context::Subscription sub = ctx.Subscribe([session] {
    session->Cut();
    curl_multi_wakeup(session->multi);
  });
  CURLcode result = CURLE_OK;
  bool done = false;
  for (;;) {
    done = session->Perform(result);
    if (done || ctx.Canceled()) break;
    curl_multi_poll(session->multi, nullptr, 0, kPollMillis, nullptr);
  }
  ctx.Unsubscribe(sub);

  // The server's 250 after the data is the acceptance, whatever a cancellation did afterwards.
  if (done && result == CURLE_OK) return Status::Ok();
  if (ctx.Canceled()) return fail(Context::CanceledError());
  return fail(session->Failure(result, timeout_));
}

}  // namespace platform::smtp
