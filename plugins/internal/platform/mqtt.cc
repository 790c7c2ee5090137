// The MQTT publisher; see mqtt.h. One connection per publisher, waited on with poll() so that a
// cancelled context ends a Publish at once, and pinged while idle by a keeper thread that
// sleeps until the keep-alive is due (two wake-ups per keep-alive period, none while there is
// no connection to keep).
//
// Why a thread and not "service the connection on each Publish": the notifier publishes only
// when a detection matches, which may be hours apart. Without someone answering for the
// keep-alive the broker drops the connection after 1.5 periods, and nearly every publish would
// then pay for a new TCP and TLS handshake (and risk a half-open connection that only the time
// limit uncovers). The keeper costs one sleeping thread and a wake-up per keep-alive period,
// against the poll loop's twelve wake-ups a minute.
//
// A kept connection (Keep) has the keeper make it, too: at once, and again after each loss, with a
// growing pause; its session's subscriptions are sent and its messages dispatched by whichever
// thread drives the connection at the time, the keeper or a Publish.
//
// At-least-once with libmosquitto needs one care: the library keeps an unacknowledged QoS 1
// message and sends it again on its own after a reconnect. The caller's retry comes later, under
// the same delivery id, so a Publish that gives up on an acknowledgement throws the whole client
// away: nothing is ever sent twice behind the caller's back, and the order stays the caller's.
#include "platform/mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/trust.h"
#include "platform/url.h"

namespace platform::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultPort = 1883;
constexpr int kDefaultTLSPort = 8883;
constexpr int kMinKeepAlive = 5;  // libmosquitto refuses less
// A kept connection that could not be made is tried again after these pauses, doubling.
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{60000};

bool ValidUTF8(std::string_view s) {
  return s.size() <= 65535 &&
         mosquitto_validate_utf8(s.data(), static_cast<int>(s.size())) == MOSQ_ERR_SUCCESS;
}

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
}

std::string Limit(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

void Signal(int fd) {
  const uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can go wrong with an eventfd.
  (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t n;
  (void)!::read(fd, &n, sizeof n);
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // A broker that closes the connection must not kill the process on our next write
    // (OpenSSL writes without MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

Result<Options> ParseURL(std::string_view url) {
  if (url.empty()) return Error::New("broker URL is required");
  const Error bad_url = Error::New("broker URL must be mqtt://host[:port] or mqtts://host[:port]");
  auto u = url::Parse(url);
  // The parse error would quote the URL; the fixed sentence says what is wrong without it.
  if (!u.ok()) return bad_url;
  Options o;
  if (u->scheme == "mqtts") {
    o.tls = true;
  } else if (u->scheme != "mqtt") {
    return bad_url;
  }
  if (u->host.empty() || (!u->path.empty() && u->path != "/") || u->has_query || !u->fragment.empty()) {
    return bad_url;
  }
  if (o.tls) {
    TrustPaths trust = TrustFromEnv();
    o.trust_file = std::move(trust.file);
    o.trust_dir = std::move(trust.dir);
  }
  o.host = u->host;
  o.port = o.tls ? kDefaultTLSPort : kDefaultPort;
  if (!u->port.empty()) {
    o.port = 0;
    for (char c : u->port) o.port = o.port * 10 + (c - '0');  // curl has checked the digits and range
    if (o.port <= 0 || o.port > 65535) return bad_url;
  }
  o.username = u->user;
  if (u->password && !u->password->empty()) o.password = *u->password;
  return o;
}

Status CheckTopic(std::string_view topic) {
  // Wildcards name many topics; a broker refuses them in a publish.
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return Error::New("topic must not contain +, # or NUL");
  }
  if (!ValidUTF8(topic)) return Error::New("topic must be valid UTF-8 of at most 65535 bytes");
  return Status::Ok();
}

// The connection behind a publisher. Whoever holds it drives libmosquitto: a Publish while
// `busy_`, otherwise the keeper thread. The hand-over goes through `mu_`; the fields below the
// line are touched only by the holder.
struct Publisher::Connection final : Poster {
  explicit Connection(Options o) : options(std::move(o)) { InitOnce(); }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status Publish(const Context& ctx, const std::string& topic, std::string_view payload,
                 const UserProperties& properties, std::string_view content_type);
  void Keep(Session* session);
  void Nudge();
  void Close();
  // Poster: for the session's calls, made by whoever drives the connection.
  void Post(const std::string& topic, std::string_view payload, bool retain) override;

  const Options options;

 private:
  // Takes the connection from the keeper for one Publish and gives it back afterwards.
  class Hold {
   public:
    explicit Hold(Connection& c);
    ~Hold();

   private:
    Connection& c_;
  };

  // "<label>: <stage>: <cause>", or "<label>: <cause>" without a stage.
  Error Failed(std::string_view stage, Error cause) const {
    return Error::Wrap(options.label,
                       stage.empty() ? std::move(cause) : Error::Wrap(stage, std::move(cause)));
  }
  Status Deliver(const std::string& topic, std::string_view payload, const UserProperties& properties,
                 std::string_view content_type, Clock::time_point deadline);
  Status Create();
  // Connects, and then subscribes the session's filters and lets it publish. `interrupt_fd`
  // ends the wait when it becomes readable (a cancelled Publish, or the keeper's wake-up).
  Status Connect(Clock::time_point deadline, int interrupt_fd);
  // Drives libmosquitto until `done()` holds, the deadline passes, the connection fails or
  // `interrupt_fd` becomes readable. `stage` names what was waited for in the error.
  template <class Done>
  Status Await(Done done, Clock::time_point deadline, std::string_view stage,
               const std::string& timeout_text, int interrupt_fd);
  Status EnsureWakeFds();
  // Whether the connection is still up, after reading whatever the broker sent meanwhile (a
  // close, a DISCONNECT).
  bool StillOpen();
  std::string CauseText(int rc, int err) const;
  void Discard();
  void StartKeeper();
  void KeepUp();

  static void OnConnect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property* props);
  static void OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property* props);
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* message, const mosquitto_property* props);
  static void OnLog(mosquitto*, void* obj, int level, const char* text);

  std::mutex turn_;  // Publishes take turns
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;      // a Publish holds the connection
  bool polling_ = false;   // the keeper sleeps in poll() on the socket
  bool stopping_ = false;  // the publisher is going away
  bool alive_ = false;     // connected and worth keeping; read by the keeper only when !busy_
  bool closed_ = false;    // Close has run: nothing connects again
  Session* session_ = nullptr;  // a kept connection's; null: made by a Publish when needed
  bool nudged_ = false;         // the session asked to publish
  bool connecting_ = false;     // the keeper is making a kept connection
  Clock::time_point retry_at_;  // when the keeper next tries to make a kept connection
  std::chrono::milliseconds retry_delay_ = kFirstRetry;
  std::thread keeper_;
  std::once_flag keeper_once_;
  int wake_fd_ = -1;    // takes the keeper out of poll()
  int cancel_fd_ = -1;  // takes a Publish out of poll() when its context is cancelled
  // ---- the holder's
  mosquitto* mosq_ = nullptr;
  bool v311_ = false;  // the broker refused MQTT 5
  int keepalive_ = 0;  // seconds, as agreed with the broker; 0: none
  Clock::time_point last_io_;
  int connack_ = -1;    // reason code of the last CONNACK; -1 while none came
  int acked_mid_ = -1;  // message id of the last PUBACK
  int ack_reason_ = 0;
  std::string last_error_;  // the library's first error line since the last connect
};

void Publisher::Connection::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) Signal(wake_fd_);
  if (keeper_.joinable()) keeper_.join();
  // A Publish in flight ends first (its own time limit); then this thread holds the connection,
  // and the session hears nothing more.
  std::lock_guard turn(turn_);
  session_ = nullptr;
  if (mosq_ != nullptr) {
    if (alive_) {
      // Said by the client itself, since the broker says the will only for a client that went
      // away without a word; then a polite goodbye, both written without waiting: the broker
      // then drops the session at once.
      if (options.will) {
        (void)mosquitto_publish_v5(mosq_, nullptr, options.will->first.c_str(),
                                   static_cast<int>(options.will->second.size()), options.will->second.data(),
                                   /*qos=*/1, /*retain=*/true, nullptr);
      }
      (void)mosquitto_disconnect(mosq_);
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    alive_ = false;
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
  wake_fd_ = cancel_fd_ = -1;
}

Publisher::Connection::Hold::Hold(Connection& c) : c_(c) {
  std::unique_lock lock(c_.mu_);
  c_.busy_ = true;
  if (c_.polling_) {
    Signal(c_.wake_fd_);
    c_.cv_.wait(lock, [this] { return !c_.polling_; });
  }
}

Publisher::Connection::Hold::~Hold() {
  {
    std::lock_guard lock(c_.mu_);
    c_.busy_ = false;
  }
  c_.cv_.notify_all();
}

Status Publisher::Connection::Publish(const Context& ctx, const std::string& topic, std::string_view payload,
                                      const UserProperties& properties, std::string_view content_type) {
  std::lock_guard turn(turn_);
  Hold hold(*this);
  if (closed_) return Failed("", Error::New("connection closed"));
  if (ctx.Canceled()) return Error::Wrap(options.label, Context::CanceledError());
  const Clock::time_point deadline = Clock::now() + options.timeout;
  if (Status st = EnsureWakeFds(); !st.ok()) return st;
  const int cancel_fd = cancel_fd_;
  const Context::Subscription sub = ctx.Subscribe([cancel_fd] { Signal(cancel_fd); });
  Status st = Deliver(topic, payload, properties, content_type, deadline);
  ctx.Unsubscribe(sub);
  Drain(cancel_fd_);
  return st;
}

Status Publisher::Connection::EnsureWakeFds() {
  for (int* fd : {&wake_fd_, &cancel_fd_}) {
    if (*fd < 0) *fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (*fd < 0) return Failed("eventfd", Error::System(ErrnoText(errno), errno));
  }
  return Status::Ok();
}

Status Publisher::Connection::Deliver(const std::string& topic, std::string_view payload,
                                      const UserProperties& properties, std::string_view content_type,
                                      Clock::time_point deadline) {
  if (alive_ && !StillOpen()) alive_ = false;
  if (!alive_) {
    if (Status st = Connect(deadline, cancel_fd_); !st.ok()) {
      // Not left half made: with a kept connection the keeper tries again, as it does.
      Discard();
      return st;
    }
  }

  mosquitto_property* props = nullptr;
  if (!v311_) {
    // A property that the protocol cannot carry (a NUL, invalid UTF-8, which the library
    // refuses) is left out rather than failing this message forever.
    for (const auto& [name, value] : properties) {
      if (name.find('\0') == std::string::npos && value.find('\0') == std::string::npos) {
        (void)mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                                 value.c_str());
      }
    }
    if (!content_type.empty()) {
      (void)mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, std::string(content_type).c_str());
    }
  }
  int mid = 0;
  acked_mid_ = -1;
  ack_reason_ = 0;
  errno = 0;
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), /*qos=*/1, /*retain=*/false, props);
  const int err = errno;
  mosquitto_property_free_all(&props);
  Status st;
  if (rc != MOSQ_ERR_SUCCESS) {
    st = Failed("publish", Error::New(CauseText(rc, err)));
  } else {
    st = Await([&] { return acked_mid_ == mid; }, deadline, "publish",
               "no acknowledgement within " + Limit(options.timeout), cancel_fd_);
  }
  if (!st.ok()) {
    // The message may still sit in the library's queue, which would send it again after the
    // next connect: start over with a fresh client instead.
    Discard();
    return st;
  }
  last_io_ = Clock::now();
  if (ack_reason_ >= 0x80) {
    return Failed(
        "", Error::New(std::string("broker refused the message: ") + mosquitto_reason_string(ack_reason_)));
  }
  return Status::Ok();
}

Status Publisher::Connection::Create() {
  mosq_ = mosquitto_new(options.client_id.c_str(), /*clean_session=*/true, this);
  if (mosq_ == nullptr) return Failed("create client", Error::System(ErrnoText(errno), errno));
  mosquitto_connect_v5_callback_set(mosq_, &OnConnect);
  mosquitto_publish_v5_callback_set(mosq_, &OnPublish);
  mosquitto_message_v5_callback_set(mosq_, &OnMessage);
  mosquitto_log_callback_set(mosq_, &OnLog);
  if (options.will &&
      mosquitto_will_set_v5(mosq_, options.will->first.c_str(), static_cast<int>(options.will->second.size()),
                            options.will->second.data(), /*qos=*/1, /*retain=*/true, nullptr) != MOSQ_ERR_SUCCESS) {
    Discard();
    return Error::New(options.label + ": the last will cannot be used");
  }
  // One small packet per message: nothing to gain from Nagle's wait.
  (void)mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!options.username.empty() &&
      mosquitto_username_pw_set(mosq_, options.username.c_str(),
                                options.password ? options.password->c_str() : nullptr) != MOSQ_ERR_SUCCESS) {
    Discard();
    return Error::New(options.label + ": MQTT username or password cannot be used");
  }
  if (options.tls) {
    // The same anchors as the HTTP client's; verification (chain and host name) stays on.
    if (mosquitto_tls_set(mosq_, options.trust_file.empty() ? nullptr : options.trust_file.c_str(),
                          options.trust_dir.c_str(), nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_tls_opts_set(mosq_, 1 /*SSL_VERIFY_PEER*/, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_tls_insecure_set(mosq_, false) != MOSQ_ERR_SUCCESS) {
      Discard();
      return Failed("TLS", Error::New("cannot read the trust store (SSL_CERT_FILE, SSL_CERT_DIR)"));
    }
  }
  return Status::Ok();
}

Status Publisher::Connection::Connect(Clock::time_point deadline, int interrupt_fd) {
  if (mosq_ == nullptr) {
    if (Status st = Create(); !st.ok()) return st;
  }
  const std::string& host = options.host;
  const bool v6 = host.find(':') != std::string::npos;
  const std::string stage = "connect " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(options.port);
  const int keepalive = static_cast<int>(std::max<int64_t>(options.keepalive.count(), kMinKeepAlive));
  for (;;) {
    (void)mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                               v311_ ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    connack_ = -1;
    keepalive_ = keepalive;
    last_error_.clear();
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, host.c_str(), options.port, keepalive);
    if (rc != MOSQ_ERR_SUCCESS) return Failed(stage, Error::New(CauseText(rc, errno)));
    if (Status st = Await([this] { return connack_ >= 0; }, deadline, stage,
                          "no answer within " + Limit(options.timeout), interrupt_fd);
        !st.ok()) {
      return st;
    }
    if (connack_ == 0) break;
    // A broker that knows only 3.1.1 refuses 5 with "unacceptable protocol version" (1 in its
    // own CONNACK, which the library reports as 0x84): say it again in 3.1.1, and keep to it.
    if (!v311_ &&
        (connack_ == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || connack_ == CONNACK_REFUSED_PROTOCOL_VERSION)) {
      v311_ = true;
      continue;
    }
    std::string_view why = v311_ ? mosquitto_connack_string(connack_) : mosquitto_reason_string(connack_);
    // 3.1.1's texts read "Connection Refused: not authorised.": keep the reason.
    if (why.rfind("Connection Refused: ", 0) == 0) why.remove_prefix(20);
    if (!why.empty() && why.back() == '.') why.remove_suffix(1);
    return Failed("", Error::New("broker refused the connection: " + std::string(why)));
  }
  alive_ = true;
  last_io_ = Clock::now();
  StartKeeper();
  if (session_ != nullptr) {
    // The broker takes packets in order: the subscriptions stand before anything said after them.
    for (const std::string& filter : session_->Filters()) {
      (void)mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), /*qos=*/1, 0, nullptr);
    }
    session_->Publish(*this, true);
  }
  retry_delay_ = kFirstRetry;
  return Status::Ok();
}

template <class Done>
Status Publisher::Connection::Await(Done done, Clock::time_point deadline, std::string_view stage,
                                    const std::string& timeout_text, int interrupt_fd) {
  for (;;) {
    if (done()) return Status::Ok();
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) return Failed(stage, Error::New(last_error_.empty() ? "connection lost" : last_error_));
    if (Clock::now() >= deadline) return Failed(stage, Error::Timeout(timeout_text));
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                     {interrupt_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(stage, Error::System(ErrnoText(errno), errno));
    }
    if (fds[1].revents != 0) return Error::Wrap(options.label, Context::CanceledError());
    if (n == 0) continue;
    // The library reads, writes, goes on with a TLS handshake and calls back from here. (It
    // select()s with a zero timeout, which limits descriptors to FD_SETSIZE; this process holds
    // a handful.)
    errno = 0;
    const int rc = mosquitto_loop(mosq_, 0, 1);
    const int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      if (done()) return Status::Ok();  // e.g. a refusing CONNACK, after which the broker closes
      return Failed(stage, Error::New(CauseText(rc, err)));
    }
  }
}

bool Publisher::Connection::StillOpen() {
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  return mosquitto_loop(mosq_, 0, 1) == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0;
}

std::string Publisher::Connection::CauseText(int rc, int err) const {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return err != 0 ? ErrnoText(err) : "system error";
    case MOSQ_ERR_TLS:
      return last_error_.empty() ? "TLS failure" : "TLS: " + last_error_;
    case MOSQ_ERR_EAI:
      return "cannot resolve the broker's host name";
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
      return last_error_.empty() ? "connection lost" : last_error_;
    case MOSQ_ERR_KEEPALIVE:
      return "no answer to a keep-alive ping";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
      return "protocol error";
    default: {
      // The library's sentence, in the form of ours: lower case, no full stop.
      std::string t = mosquitto_strerror(rc);
      if (!t.empty() && t.back() == '.') t.pop_back();
      if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
      return t;
    }
  }
}

void Publisher::Connection::Discard() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  alive_ = false;
}

void Publisher::Connection::StartKeeper() {
  // Once: the keeper itself connects (and so comes here) while the thread that started it may
  // still be storing it.
  try {
    std::call_once(keeper_once_, [this] { keeper_ = std::thread(&Connection::KeepUp, this); });
  } catch (const std::system_error&) {
    // Without the keeper the broker drops an idle connection, and the next Publish makes a new
    // one; a later call tries again.
  }
}

// The keeper: while the connection is alive and no Publish holds it, sleeps in poll() until the
// broker sends something (a message, a PINGRESP, a DISCONNECT, a close) or the keep-alive is due,
// and lets libmosquitto answer. It waits one second past the period because the library counts
// whole seconds: then the ping is surely due when it wakes. For a kept connection it also makes
// the connection, whenever there is none and the pause after the last attempt is over; a Publish
// that wants the connection meanwhile interrupts the attempt and makes it itself.
void Publisher::Connection::KeepUp() {
  pthread_setname_np(pthread_self(), "mqtt-keepalive");  // for top -H and /proc/<pid>/task
  std::unique_lock lock(mu_);
  for (;;) {
    auto due = [this] {
      return stopping_ || (!busy_ && (alive_ || (session_ != nullptr && Clock::now() >= retry_at_)));
    };
    if (session_ != nullptr && !alive_) {
      cv_.wait_until(lock, retry_at_, due);
    } else {
      cv_.wait(lock, due);
    }
    if (stopping_) return;
    if (!due()) continue;
    if (!alive_) {
      // A wake-up meant for the wait above (a nudge) must not cut the attempt short.
      Drain(wake_fd_);
      polling_ = true;
      connecting_ = true;
      lock.unlock();
      Status made = Connect(Clock::now() + options.timeout, wake_fd_);
      lock.lock();
      polling_ = false;
      connecting_ = false;
      cv_.notify_all();
      Drain(wake_fd_);
      if (made.ok()) continue;
      Discard();
      // Interrupted by a Publish or the close: no fault of the broker's.
      if (stopping_ || busy_ || made.error().IsCanceled()) {
        retry_at_ = Clock::now();
        continue;
      }
      session_->Lost(made.error());
      retry_at_ = Clock::now() + retry_delay_;
      retry_delay_ = std::min(retry_delay_ * 2, kLongestRetry);
      continue;
    }
    if (nudged_ && session_ != nullptr) {
      nudged_ = false;
      session_->Publish(*this, false);
    }
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) {
      alive_ = false;
      continue;
    }
    const int timeout = keepalive_ > 0 ? MillisUntil(last_io_ + std::chrono::seconds(keepalive_ + 1)) : -1;
    const short events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
    polling_ = true;
    lock.unlock();
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    lock.lock();
    polling_ = false;
    cv_.notify_all();
    if (fds[1].revents != 0) Drain(wake_fd_);
    if (stopping_ || busy_ || n < 0) continue;
    if (n == 0 || fds[0].revents != 0) {
      errno = 0;
      const int rc = mosquitto_loop(mosq_, 0, 1);
      const int err = errno;
      if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
        alive_ = false;  // the next Publish connects again, or the keeper does for a kept one
        if (session_ != nullptr) {
          session_->Lost(Failed("connection", Error::New(CauseText(rc, err))));
          Discard();
          retry_at_ = Clock::now();
        }
        continue;
      }
      last_io_ = Clock::now();
    }
  }
}

void Publisher::Connection::Keep(Session* session) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    session_ = session;
    retry_at_ = Clock::now();
    if (!EnsureWakeFds().ok()) return;
  }
  StartKeeper();
  cv_.notify_all();
}

void Publisher::Connection::Nudge() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  nudged_ = true;
  // A connection being made publishes everything anyway; its attempt goes on undisturbed.
  if (!connecting_ && wake_fd_ >= 0) Signal(wake_fd_);
  cv_.notify_all();
}

void Publisher::Connection::Post(const std::string& topic, std::string_view payload, bool retain) {
  if (mosq_ == nullptr) return;
  (void)mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                             /*qos=*/1, retain, nullptr);
}

void Publisher::Connection::OnMessage(mosquitto*, void* obj, const mosquitto_message* m, const mosquitto_property*) {
  auto* c = static_cast<Connection*>(obj);
  if (c->session_ == nullptr || m == nullptr || m->topic == nullptr) return;
  const std::string_view payload(static_cast<const char*>(m->payload), m->payload == nullptr ? 0 : m->payloadlen);
  c->session_->Message(m->topic, payload, m->retain, *c);
}

void Publisher::Connection::OnConnect(mosquitto*, void* obj, int rc, int, const mosquitto_property* props) {
  auto* c = static_cast<Connection*>(obj);
  c->connack_ = rc;
  uint16_t server_keepalive = 0;
  if (rc == 0 &&
      mosquitto_property_read_int16(props, MQTT_PROP_SERVER_KEEP_ALIVE, &server_keepalive, false)) {
    c->keepalive_ = server_keepalive;
  }
}

void Publisher::Connection::OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
  auto* c = static_cast<Connection*>(obj);
  c->acked_mid_ = mid;
  c->ack_reason_ = reason;
}

void Publisher::Connection::OnLog(mosquitto*, void* obj, int level, const char* text) {
  auto* c = static_cast<Connection*>(obj);
  if (level != MOSQ_LOG_ERR || !c->last_error_.empty() || text == nullptr) return;
  // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed" and "Error: host
  // name verification failed.": keep the reason, in the form of our texts.
  std::string_view t(text);
  if (t.rfind("OpenSSL Error[", 0) == 0) {
    const size_t colon = t.find("]: ");
    if (colon != std::string_view::npos) t.remove_prefix(colon + 3);
  }
  if (t.rfind("Error: ", 0) == 0) t.remove_prefix(7);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  c->last_error_ = std::string(t);
}

Result<Publisher> Publisher::Open(Options o) {
  auto invalid = [&o](std::string_view what) { return Error::New(o.label + ": " + std::string(what)); };
  // MQTT 3.1.1 has no password without a user name, and a broker may only speak 3.1.1.
  if (o.password && o.username.empty()) return invalid("MQTT password needs a username");
  if (!ValidUTF8(o.username)) return invalid("MQTT username must be valid UTF-8");
  if (o.password && o.password->size() > 65535) return invalid("MQTT password is longer than 65535 bytes");
  if (!ValidUTF8(o.client_id)) return invalid("MQTT client id must be valid UTF-8");
  return Publisher(std::make_shared<Connection>(std::move(o)));
}

Publisher::Publisher(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
Publisher::Publisher(const Publisher&) = default;
Publisher& Publisher::operator=(const Publisher&) = default;
Publisher::Publisher(Publisher&&) noexcept = default;
Publisher& Publisher::operator=(Publisher&&) noexcept = default;
Publisher::~Publisher() = default;

Status Publisher::Publish(const Context& ctx, const std::string& topic, std::string_view payload,
                          const UserProperties& properties, std::string_view content_type) const {
  return connection_->Publish(ctx, topic, payload, properties, content_type);
}

void Publisher::Keep(Session* session) const { connection_->Keep(session); }
void Publisher::Nudge() const { connection_->Nudge(); }
void Publisher::Close() const { connection_->Close(); }

}  // namespace platform::mqtt
