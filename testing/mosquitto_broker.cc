// The broker fixture, its subscriber and the 3.1.1 gate; see mosquitto_broker.h.
#include "testing/mosquitto_broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/loopback.h"
#include "testing/test_ca.h"

namespace testing_support {
namespace {

constexpr char kMosquitto[] = "/usr/sbin/mosquitto";
constexpr char kMosquittoPasswd[] = "/usr/bin/mosquitto_passwd";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return f.good();
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadExactly(int fd, std::string& into, size_t n) {
  char buf[256];
  while (into.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - into.size()), 0);
    if (got <= 0) return false;
    into.append(buf, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

platform::Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(Options options) {
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  b->port_ = ClosedPort();
  b->tls_ = options.tls;
  if (options.tls) {
    do {
      b->tls_port_ = ClosedPort();
    } while (b->tls_port_ == b->port_);
  }
  const TempDir& dir = b->dir_;

  std::ostringstream conf;
  conf << "per_listener_settings false\n"
       << "persistence false\n"
       << "log_dest stderr\n"
       << "log_type all\n"
       << "connection_messages true\n";
  if (options.max_keepalive > 0) conf << "max_keepalive " << options.max_keepalive << "\n";
  // As root the broker would switch to the "mosquitto" user, who cannot read the test's files.
  if (::geteuid() == 0) conf << "user root\n";
  if (options.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\n"
         << "password_file " << dir.Join("passwd") << "\n"
         << "acl_file " << dir.Join("acl") << "\n";
    std::ostringstream acl;
    bool first = true;
    for (const MQTTUser& u : options.users) {
      std::vector<std::string> args = {"-b"};
      if (first) args.push_back("-c");
      args.insert(args.end(), {dir.Join("passwd"), u.name, u.password});
      if (platform::Status st = RunTool(kMosquittoPasswd, args); !st.ok()) return st.error();
      first = false;
      acl << "user " << u.name << "\n";
      for (const std::string& t : u.write) acl << "topic write " << t << "\n";
      for (const std::string& t : u.read) acl << "topic read " << t << "\n";
    }
    if (!WriteText(dir.Join("acl"), acl.str())) return platform::Error::New("cannot write the ACL file");
  }
  conf << "listener " << b->port_ << " 127.0.0.1\n";
  if (options.tls) {
    // A CA of the test's own, and a server certificate it signs for the names asked for.
    auto certs = MakeTestCA(dir.path(), options.tls_names, "mqtt test broker");
    if (!certs.ok()) return certs.error();
    const std::string cert = certs->cert_file, key = certs->key_file;
    conf << "listener " << b->tls_port_ << " 127.0.0.1\n"
         << "cafile " << b->ca_file() << "\n"
         << "certfile " << cert << "\n"
         << "keyfile " << key << "\n";
  }
  if (!WriteText(dir.Join("mosquitto.conf"), conf.str()))
    return platform::Error::New("cannot write the config");
  if (platform::Status st = b->Launch(); !st.ok()) return st.error();
  return b;
}

platform::Status MosquittoBroker::Launch() {
  auto p = Process::Start({kMosquitto, {"-c", dir_.Join("mosquitto.conf")}, {}});
  if (!p.ok()) return p.error();
  process_ = std::move(p).value();
  const bool up =
      Eventually([&] { return !process_->Running() || (Accepts(port_) && (!tls_ || Accepts(tls_port_))); },
                 std::chrono::seconds(30));
  if (!up || !process_->Running()) {
    return platform::Error::New("mosquitto did not start: " + process_->Stderr());
  }
  return platform::Status::Ok();
}

MosquittoBroker::~MosquittoBroker() = default;  // the Process kills and reaps it

pid_t MosquittoBroker::pid() const { return process_ ? process_->pid() : -1; }

void MosquittoBroker::Pause() { (void)process_->Signal(SIGSTOP); }
void MosquittoBroker::Resume() { (void)process_->Signal(SIGCONT); }

void MosquittoBroker::Kill() {
  (void)process_->Signal(SIGKILL);
  (void)process_->Wait(std::chrono::seconds(30));
}

void MosquittoBroker::Stop() {
  (void)process_->Signal(SIGCONT);
  (void)process_->Signal(SIGTERM);
  (void)process_->Wait(std::chrono::seconds(30));
}

bool MosquittoBroker::Running() { return process_ && process_->Running(); }

platform::Status MosquittoBroker::Restart() {
  if (process_) {
    if (process_->Running()) Kill();
    earlier_log_ += process_->Stderr();
  }
  return Launch();
}

size_t MosquittoBroker::Unread(int except_port) const {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  char suffix[8], except[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port_);
  std::snprintf(except, sizeof except, ":%04X", except_port);
  size_t unread = 0;
  while (std::getline(tcp, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue ..."
    std::istringstream in(line);
    std::string sl, local, remote, state, queues;
    in >> sl >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, suffix) != 0) continue;
    if (remote.size() >= 5 && remote.compare(remote.size() - 5, 5, except) == 0) continue;
    const size_t colon = queues.find(':');
    if (colon != std::string::npos) unread += std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return unread;
}

std::string MosquittoBroker::Log() const { return earlier_log_ + (process_ ? process_->Stderr() : ""); }

size_t MosquittoBroker::CountLog(std::string_view needle) const {
  std::istringstream in(Log());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// ---- subscriber

struct MQTTSubscriberCallbacks {
  static void OnConnect(mosquitto* m, void* obj, int rc, int, const mosquitto_property*) {
    auto* s = static_cast<MQTTSubscriber*>(obj);
    if (rc == 0) mosquitto_subscribe_v5(m, nullptr, s->filter_.c_str(), 1, 0, nullptr);
  }
  static void OnSubscribe(mosquitto*, void* obj, int, int count, const int* granted,
                          const mosquitto_property*) {
    auto* s = static_cast<MQTTSubscriber*>(obj);
    if (count > 0 && granted[0] <= 2) ++s->subscribed_;
  }
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg,
                        const mosquitto_property* props) {
    auto* s = static_cast<MQTTSubscriber*>(obj);
    MQTTReceived r;
    r.topic = msg->topic;
    r.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    r.qos = msg->qos;
    r.retain = msg->retain;
    char* ct = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_CONTENT_TYPE, &ct, false) != nullptr) {
      r.content_type = ct;
      free(ct);
    }
    // Every user property named "delivery_id"; a second one would show as a joined value.
    const mosquitto_property* p = props;
    bool skip_first = false;
    for (;;) {
      char* name = nullptr;
      char* value = nullptr;
      p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip_first);
      if (p == nullptr) break;
      skip_first = true;
      if (std::string_view(name) == "delivery_id") {
        r.delivery_id = r.delivery_id ? *r.delivery_id + "|" + value : std::string(value);
      }
      free(name);
      free(value);
    }
    if (s->sink_) {
      s->sink_(r);
    } else {
      std::lock_guard lock(s->mu_);
      s->messages_.push_back(std::move(r));
    }
    ++s->count_;
  }
};

MQTTSubscriber::MQTTSubscriber(int port, std::string user, std::string password, std::string filter,
                               Sink sink)
    : filter_(std::move(filter)), sink_(std::move(sink)) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  mosquitto_connect_v5_callback_set(mosq_, &MQTTSubscriberCallbacks::OnConnect);
  mosquitto_subscribe_v5_callback_set(mosq_, &MQTTSubscriberCallbacks::OnSubscribe);
  mosquitto_message_v5_callback_set(mosq_, &MQTTSubscriberCallbacks::OnMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_connect_async(mosq_, "127.0.0.1", port, 60);
  mosquitto_loop_start(mosq_);
}

MQTTSubscriber::~MQTTSubscriber() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

bool MQTTSubscriber::WaitSubscribed(int n, std::chrono::milliseconds timeout) {
  return Eventually([&] { return subscribed_.load() >= n; }, timeout);
}

bool MQTTSubscriber::WaitMessages(size_t n, std::chrono::milliseconds timeout) {
  return Eventually([&] { return count_.load() >= n; }, timeout);
}

std::vector<MQTTReceived> MQTTSubscriber::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

size_t MQTTSubscriber::Count() const { return count_.load(); }

void MQTTSubscriber::Forget() {
  std::lock_guard lock(mu_);
  messages_.clear();
  messages_.shrink_to_fit();
}

platform::Status TakeOver(int port, const std::string& client_id, const std::string& user,
                          const std::string& password) {
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(client_id.c_str(), true, nullptr);
  if (m == nullptr) return platform::Error::New("take-over: cannot create a client");
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (!user.empty()) mosquitto_username_pw_set(m, user.c_str(), password.c_str());
  static thread_local bool connected;
  connected = false;
  mosquitto_connect_v5_callback_set(
      m, [](mosquitto*, void*, int rc, int, const mosquitto_property*) { connected = rc == 0; });
  int rc = mosquitto_connect(m, "127.0.0.1", port, 60);
  for (int i = 0; rc == MOSQ_ERR_SUCCESS && !connected && i < 100; ++i) rc = mosquitto_loop(m, 100, 1);
  if (connected) {
    mosquitto_disconnect(m);
    mosquitto_loop(m, 100, 1);
  }
  mosquitto_destroy(m);
  if (!connected) return platform::Error::New("take-over: no connection");
  return platform::Status::Ok();
}

int MQTTSubscriber::LocalPort() const {
  const int fd = mosquitto_socket(mosq_);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// ---- 3.1.1 gate

MQTT311Gate::MQTT311Gate(int upstream_port)
    : upstream_port_(upstream_port), loop_("mqtt gate", [this](int fd) { Serve(fd); }) {}

// The gate leaves its connections to the loop, which shuts them down and closes them when the
// gate goes.
MQTT311Gate::~MQTT311Gate() = default;

void MQTT311Gate::Serve(int client) {
  // CONNECT: the fixed header byte, the remaining length (1 to 4 bytes, 7 bits each), then the
  // protocol name "MQTT" with its 2-byte length, then the protocol level (4 = 3.1.1, 5 = 5).
  std::string head;
  if (!ReadExactly(client, head, 1)) return;
  do {
    if (!ReadExactly(client, head, head.size() + 1)) return;
  } while ((static_cast<unsigned char>(head.back()) & 0x80) != 0 && head.size() < 5);
  if (!ReadExactly(client, head, head.size() + 7)) return;
  if (static_cast<unsigned char>(head.back()) == 5) {
    ++refused_;
    // What a 3.1.1 broker answers: CONNACK, no session, return code 1.
    WriteAll(client, std::string("\x20\x02\x00\x01", 4));
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loop_.Track(upstream);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !WriteAll(upstream, head)) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  ++passed_;
  int one = 1;
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const int from = i == 0 ? client : upstream;
      const int to = i == 0 ? upstream : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(upstream, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace testing_support
