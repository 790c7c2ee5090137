// Delivery to an MQTT broker, for home-automation setups that take camera events from a broker
// rather than from a webhook. libmosquitto speaks the protocol; this file owns when it talks:
// one connection per destination, kept across deliveries and polls, waited on with poll() so
// that a cancelled context ends a Send at once, and pinged while idle by a keeper thread that
// sleeps until the keep-alive is due (two wake-ups per keep-alive period, none while there is
// no connection to keep).
//
// Why a thread and not "service the connection on each Send": Send runs only when a detection
// matches, which may be hours apart. Without someone answering for the keep-alive the broker
// drops the connection after 1.5 periods, and nearly every notification would then pay for a
// new TCP and TLS handshake (and risk a half-open connection that only the 20-second limit
// uncovers). The keeper costs one sleeping thread and a wake-up per keep-alive period, against
// the poll loop's twelve wake-ups a minute.
//
// At-least-once with libmosquitto needs one care: the library keeps an unacknowledged QoS 1
// message and sends it again on its own after a reconnect. Our retry is the next poll, under
// the same delivery id, so a Send that gives up on an acknowledgement throws the whole client
// away: nothing is ever sent twice behind the poll loop's back, and the order stays the feed's.
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/evp.h>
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
#include <optional>
#include <string>
#include <thread>

#include "notifier/mqtt.h"
#include "notifier/notifier.h"
#include "platform/trust.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLabel = "mqtt delivery";
constexpr char kDeliveryIDProperty[] = "delivery_id";
constexpr char kContentType[] = "application/json";
constexpr int kDefaultPort = 1883;
constexpr int kDefaultTLSPort = 8883;
constexpr int kMinKeepAlive = 5;  // libmosquitto refuses less

// A validation failure: a fixed sentence, no cause.
Error Invalid(std::string_view what) { return Error::New(std::string(kLabel) + ": " + std::string(what)); }

// "mqtt delivery: <stage>: <cause>".
Error Failed(std::string_view stage, Error cause) {
  return Error::Wrap(kLabel, stage.empty() ? std::move(cause) : Error::Wrap(stage, std::move(cause)));
}

// What one connection is made with; a change (only possible between copies that were edited)
// means a new client.
struct Endpoint {
  std::string host;
  int port = 0;
  bool tls = false;
  std::string username;
  std::optional<std::string> password;
  std::string client_id;
  int keepalive = 0;
  // The trust anchors' files, which the client loads once (they change only in tests).
  std::string trust_file, trust_dir;

  bool operator==(const Endpoint&) const = default;
};

bool ValidUTF8(std::string_view s) {
  return s.size() <= 65535 &&
         mosquitto_validate_utf8(s.data(), static_cast<int>(s.size())) == MOSQ_ERR_SUCCESS;
}

platform::Result<Endpoint> Resolve(const MQTTDestination& d) {
  if (d.URL.empty()) return Invalid("broker URL is required");
  const Error bad_url = Invalid("broker URL must be mqtt://host[:port] or mqtts://host[:port]");
  auto u = platform::url::Parse(d.URL);
  // The parse error would quote the URL; the fixed sentence says what is wrong without it.
  if (!u.ok()) return bad_url;
  Endpoint s;
  if (u->scheme == "mqtts") {
    s.tls = true;
  } else if (u->scheme != "mqtt") {
    return bad_url;
  }
  if (u->host.empty() || (!u->path.empty() && u->path != "/") || u->has_query || !u->fragment.empty()) {
    return bad_url;
  }
  if (s.tls) {
    platform::TrustPaths trust = platform::TrustFromEnv();
    s.trust_file = std::move(trust.file);
    s.trust_dir = std::move(trust.dir);
  }
  s.host = u->host;
  s.port = s.tls ? kDefaultTLSPort : kDefaultPort;
  if (!u->port.empty()) {
    s.port = 0;
    for (char c : u->port) s.port = s.port * 10 + (c - '0');  // curl has checked the digits and range
    if (s.port <= 0 || s.port > 65535) return bad_url;
  }

  s.username = d.Username.empty() ? u->user : d.Username;
  if (!d.Password.empty()) {
    s.password = d.Password;
  } else if (u->password && !u->password->empty()) {
    s.password = *u->password;
  }
  // MQTT 3.1.1 has no password without a user name, and a broker may only speak 3.1.1.
  if (s.password && s.username.empty()) return Invalid("MQTT password needs a username");
  if (!ValidUTF8(s.username)) return Invalid("MQTT username must be valid UTF-8");
  if (s.password && s.password->size() > 65535) return Invalid("MQTT password is longer than 65535 bytes");

  s.client_id = d.ClientID.empty() ? DefaultMQTTClientID(d.CameraID) : d.ClientID;
  if (!ValidUTF8(s.client_id)) return Invalid("MQTT client id must be valid UTF-8");
  s.keepalive = static_cast<int>(std::max<int64_t>(d.KeepAlive.count(), kMinKeepAlive));
  return s;
}

platform::Result<std::string> TopicOf(const MQTTDestination& d) {
  const bool fallback = d.Topic.empty();
  std::string topic = fallback ? "ostra/" + d.CameraID + "/notifications" : d.Topic;
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
    // Wildcards name many topics; a broker refuses them in a publish.
    return Invalid(fallback ? "camera id puts +, # or NUL into the default topic; set MQTT_TOPIC"
                            : "topic must not contain +, # or NUL");
  }
  if (!ValidUTF8(topic)) return Invalid("topic must be valid UTF-8 of at most 65535 bytes");
  return topic;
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

std::string DefaultMQTTClientID(std::string_view cameraID) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(cameraID.data(), cameraID.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string id = "ostra-";
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

// The connection behind a destination. Whoever holds it drives libmosquitto: a Send while
// `busy_`, otherwise the keeper thread. The hand-over goes through `mu_`; the fields below the
// line are touched only by the holder.
struct MQTTDestination::Connection {
  Connection() { InitOnce(); }
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status Publish(const platform::Context& ctx, const Endpoint& s, const std::string& topic,
                 const std::string& payload, const std::string& delivery_id, std::chrono::milliseconds limit);

 private:
  // Takes the connection from the keeper for one Send and gives it back afterwards.
  class Hold {
   public:
    explicit Hold(Connection& c);
    ~Hold();

   private:
    Connection& c_;
  };

  Status Deliver(const Endpoint& s, const std::string& topic, const std::string& payload,
                 const std::string& delivery_id, Clock::time_point deadline, std::chrono::milliseconds limit);
  Status Create(const Endpoint& s);
  Status Connect(const Endpoint& s, Clock::time_point deadline, std::chrono::milliseconds limit);
  // Drives libmosquitto until `done()` holds, the deadline passes, the connection fails or the
  // context is cancelled. `stage` names what was waited for in the error.
  template <class Done>
  Status Await(Done done, Clock::time_point deadline, std::string_view stage,
               const std::string& timeout_text);
  // Whether the connection is still up, after reading whatever the broker sent meanwhile (a
  // close, a DISCONNECT).
  bool StillOpen();
  std::string CauseText(int rc, int err) const;
  void Discard();
  void StartKeeper();
  void Keep();

  static void OnConnect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property* props);
  static void OnPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property* props);
  static void OnLog(mosquitto*, void* obj, int level, const char* text);

  std::mutex turn_;  // Sends take turns
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;      // a Send holds the connection
  bool polling_ = false;   // the keeper sleeps in poll() on the socket
  bool stopping_ = false;  // the destination is going away
  bool alive_ = false;     // connected and worth keeping; read by the keeper only when !busy_
  std::thread keeper_;
  int wake_fd_ = -1;    // takes the keeper out of poll()
  int cancel_fd_ = -1;  // takes a Send out of poll() when its context is cancelled
  // ---- the holder's
  mosquitto* mosq_ = nullptr;
  Endpoint settings_;  // what mosq_ was made for
  bool v311_ = false;  // the broker refused MQTT 5
  int keepalive_ = 0;  // seconds, as agreed with the broker; 0: none
  Clock::time_point last_io_;
  int connack_ = -1;    // reason code of the last CONNACK; -1 while none came
  int acked_mid_ = -1;  // message id of the last PUBACK
  int ack_reason_ = 0;
  std::string last_error_;  // the library's first error line since the last connect
};

MQTTDestination::Connection::~Connection() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) Signal(wake_fd_);
  if (keeper_.joinable()) keeper_.join();
  if (mosq_ != nullptr) {
    // A polite goodbye, written without waiting: the broker then drops the session at once.
    if (alive_) (void)mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

MQTTDestination::Connection::Hold::Hold(Connection& c) : c_(c) {
  std::unique_lock lock(c_.mu_);
  c_.busy_ = true;
  if (c_.polling_) {
    Signal(c_.wake_fd_);
    c_.cv_.wait(lock, [this] { return !c_.polling_; });
  }
}

MQTTDestination::Connection::Hold::~Hold() {
  {
    std::lock_guard lock(c_.mu_);
    c_.busy_ = false;
  }
  c_.cv_.notify_all();
}

Status MQTTDestination::Connection::Publish(const platform::Context& ctx, const Endpoint& s,
                                            const std::string& topic, const std::string& payload,
                                            const std::string& delivery_id, std::chrono::milliseconds limit) {
  std::lock_guard turn(turn_);
  Hold hold(*this);
  if (ctx.Canceled()) return Error::Wrap(kLabel, platform::Context::CanceledError());
  const Clock::time_point deadline = Clock::now() + limit;
  for (int* fd : {&wake_fd_, &cancel_fd_}) {
    if (*fd < 0) *fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (*fd < 0) return Failed("eventfd", Error::System(platform::ErrnoText(errno), errno));
  }
  const int cancel_fd = cancel_fd_;
  const platform::Context::Subscription sub = ctx.Subscribe([cancel_fd] { Signal(cancel_fd); });
  Status st = Deliver(s, topic, payload, delivery_id, deadline, limit);
  ctx.Unsubscribe(sub);
  Drain(cancel_fd_);
  return st;
}

Status MQTTDestination::Connection::Deliver(const Endpoint& s, const std::string& topic,
                                            const std::string& payload, const std::string& delivery_id,
                                            Clock::time_point deadline, std::chrono::milliseconds limit) {
  if (mosq_ != nullptr && !(settings_ == s)) {
    if (alive_) (void)mosquitto_disconnect(mosq_);
    Discard();
    v311_ = false;
  }
  if (alive_ && !StillOpen()) alive_ = false;
  if (!alive_) {
    if (Status st = Connect(s, deadline, limit); !st.ok()) return st;
  }

  mosquitto_property* props = nullptr;
  if (!v311_) {
    // The payload carries the delivery id in any case; an id that a property cannot carry
    // (invalid UTF-8, a NUL) is left out rather than failing this delivery forever.
    if (delivery_id.find('\0') == std::string::npos) {
      (void)mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kDeliveryIDProperty,
                                               delivery_id.c_str());
    }
    (void)mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, kContentType);
  }
  int mid = 0;
  acked_mid_ = -1;
  ack_reason_ = 0;
  errno = 0;
  const int rc =
      mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                           /*qos=*/1, /*retain=*/false, props);
  const int err = errno;
  mosquitto_property_free_all(&props);
  Status st;
  if (rc != MOSQ_ERR_SUCCESS) {
    st = Failed("publish", Error::New(CauseText(rc, err)));
  } else {
    st = Await([&] { return acked_mid_ == mid; }, deadline, "publish",
               "no acknowledgement within " + Limit(limit));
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

Status MQTTDestination::Connection::Create(const Endpoint& s) {
  mosq_ = mosquitto_new(s.client_id.c_str(), /*clean_session=*/true, this);
  if (mosq_ == nullptr) return Failed("create client", Error::System(platform::ErrnoText(errno), errno));
  settings_ = s;
  mosquitto_connect_v5_callback_set(mosq_, &OnConnect);
  mosquitto_publish_v5_callback_set(mosq_, &OnPublish);
  mosquitto_log_callback_set(mosq_, &OnLog);
  // One small packet per notification: nothing to gain from Nagle's wait.
  (void)mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!s.username.empty() &&
      mosquitto_username_pw_set(mosq_, s.username.c_str(), s.password ? s.password->c_str() : nullptr) !=
          MOSQ_ERR_SUCCESS) {
    Discard();
    return Invalid("MQTT username or password cannot be used");
  }
  if (s.tls) {
    // The same anchors as the HTTP client's; verification (chain and host name) stays on.
    if (mosquitto_tls_set(mosq_, s.trust_file.empty() ? nullptr : s.trust_file.c_str(), s.trust_dir.c_str(),
                          nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_tls_opts_set(mosq_, 1 /*SSL_VERIFY_PEER*/, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_tls_insecure_set(mosq_, false) != MOSQ_ERR_SUCCESS) {
      Discard();
      return Failed("TLS", Error::New("cannot read the trust store (SSL_CERT_FILE, SSL_CERT_DIR)"));
    }
  }
  return Status::Ok();
}

Status MQTTDestination::Connection::Connect(const Endpoint& s, Clock::time_point deadline,
                                            std::chrono::milliseconds limit) {
  if (mosq_ == nullptr) {
    if (Status st = Create(s); !st.ok()) return st;
  }
  const bool v6 = s.host.find(':') != std::string::npos;
  const std::string stage = "connect " + (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
  for (;;) {
    (void)mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                               v311_ ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    connack_ = -1;
    keepalive_ = s.keepalive;
    last_error_.clear();
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, s.host.c_str(), s.port, s.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) return Failed(stage, Error::New(CauseText(rc, errno)));
    if (Status st =
            Await([this] { return connack_ >= 0; }, deadline, stage, "no answer within " + Limit(limit));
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
  return Status::Ok();
}

template <class Done>
Status MQTTDestination::Connection::Await(Done done, Clock::time_point deadline, std::string_view stage,
                                          const std::string& timeout_text) {
  for (;;) {
    if (done()) return Status::Ok();
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) return Failed(stage, Error::New(last_error_.empty() ? "connection lost" : last_error_));
    if (Clock::now() >= deadline) return Failed(stage, Error::Timeout(timeout_text));
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                     {cancel_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(stage, Error::System(platform::ErrnoText(errno), errno));
    }
    if (fds[1].revents != 0) return Error::Wrap(kLabel, platform::Context::CanceledError());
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

bool MQTTDestination::Connection::StillOpen() {
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  return mosquitto_loop(mosq_, 0, 1) == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0;
}

std::string MQTTDestination::Connection::CauseText(int rc, int err) const {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return err != 0 ? platform::ErrnoText(err) : "system error";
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

void MQTTDestination::Connection::Discard() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  alive_ = false;
}

void MQTTDestination::Connection::StartKeeper() {
  if (keeper_.joinable()) return;
  try {
    keeper_ = std::thread(&Connection::Keep, this);
  } catch (const std::system_error&) {
    // Without the keeper the broker drops an idle connection, and the next Send makes a new one.
  }
}

// The keeper: while the connection is alive and no Send holds it, sleeps in poll() until the
// broker sends something (a PINGRESP, a DISCONNECT, a close) or the keep-alive is due, and lets
// libmosquitto answer. It waits one second past the period because the library counts whole
// seconds: then the ping is surely due when it wakes.
void MQTTDestination::Connection::Keep() {
  pthread_setname_np(pthread_self(), "mqtt-keepalive");  // for top -H and /proc/<pid>/task
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || (!busy_ && alive_); });
    if (stopping_) return;
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) {
      alive_ = false;
      continue;
    }
    const int timeout = keepalive_ > 0 ? MillisUntil(last_io_ + std::chrono::seconds(keepalive_ + 1)) : -1;
    polling_ = true;
    lock.unlock();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    lock.lock();
    polling_ = false;
    cv_.notify_all();
    if (fds[1].revents != 0) Drain(wake_fd_);
    if (stopping_ || busy_ || n < 0) continue;
    if (n == 0 || fds[0].revents != 0) {
      if (mosquitto_loop(mosq_, 0, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
        alive_ = false;  // the next Send connects again
        continue;
      }
      last_io_ = Clock::now();
    }
  }
}

void MQTTDestination::Connection::OnConnect(mosquitto*, void* obj, int rc, int,
                                            const mosquitto_property* props) {
  auto* c = static_cast<Connection*>(obj);
  c->connack_ = rc;
  uint16_t server_keepalive = 0;
  if (rc == 0 &&
      mosquitto_property_read_int16(props, MQTT_PROP_SERVER_KEEP_ALIVE, &server_keepalive, false)) {
    c->keepalive_ = server_keepalive;
  }
}

void MQTTDestination::Connection::OnPublish(mosquitto*, void* obj, int mid, int reason,
                                            const mosquitto_property*) {
  auto* c = static_cast<Connection*>(obj);
  c->acked_mid_ = mid;
  c->ack_reason_ = reason;
}

void MQTTDestination::Connection::OnLog(mosquitto*, void* obj, int level, const char* text) {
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

DestinationPtr MQTTDestination::Open(std::string cameraID, Settings settings) {
  auto d = std::make_shared<MQTTDestination>(std::move(cameraID));
  d->URL = std::move(settings.URL);
  d->Topic = std::move(settings.Topic);
  d->Username = std::move(settings.Username);
  d->Password = std::move(settings.Password);
  d->ClientID = std::move(settings.ClientID);
  return d;
}

MQTTDestination::MQTTDestination(std::string cameraID)
    : CameraID(std::move(cameraID)), conn_(std::make_shared<Connection>()) {}

Status MQTTDestination::Send(const platform::Context& ctx, const Message& message) const {
  platform::Result<Endpoint> settings = Resolve(*this);
  if (!settings.ok()) return settings.error();
  platform::Result<std::string> topic = TopicOf(*this);
  if (!topic.ok()) return topic.error();
  // Exactly the webhook's body, so that one receiver can take either.
  platform::Result<std::string> payload = platform::json::Marshal(message);
  if (!payload.ok()) return Error::Wrap(kLabel, payload.error());
  return conn_->Publish(ctx, *settings, *topic, *payload, message.DeliveryID, Timeout);
}

}  // namespace notifier
