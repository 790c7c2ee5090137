// A real MQTT broker for tests: Debian's mosquitto, started on free loopback ports with a
// configuration written for the test (users in a password file made by mosquitto_passwd, an
// ACL, optionally a TLS listener whose certificate is signed by a CA that openssl makes for the
// test), and stopped by its pid. Around it: a subscriber that records what arrives (topic,
// payload bytes, QoS, retain, MQTT 5 properties), and a gate that makes the broker look like one
// that speaks only MQTT 3.1.1. Nothing here listens on or connects to anything but 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "testing/accept_loop.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

struct mosquitto;

namespace testing_support {

// A broker account and the topics its ACL lets it publish to and subscribe to (patterns with
// + and #, as mosquitto's ACL file writes them).
struct MQTTUser {
  std::string name;
  std::string password;
  std::vector<std::string> write;
  std::vector<std::string> read;
};

class MosquittoBroker {
 public:
  struct Options {
    std::vector<MQTTUser> users;  // empty: anonymous clients may do anything
    bool tls = false;             // a TLS listener beside the plain one
    // The names in the TLS listener's certificate, as openssl writes a subjectAltName.
    std::string tls_names = "IP:127.0.0.1,DNS:localhost";
    // The longest keep-alive the broker grants (0: its default); an MQTT 5 client that asks for
    // more is told this one in the CONNACK.
    int max_keepalive = 0;
  };

  // Writes the files, starts the broker and returns once it accepts connections.
  static platform::Result<std::unique_ptr<MosquittoBroker>> Start(Options options);
  // Kills the broker if it still runs.
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  std::string tls_url() const { return "mqtts://127.0.0.1:" + std::to_string(tls_port_); }
  // The CA that signed the TLS listener's certificate (PEM), for SSL_CERT_FILE.
  std::string ca_file() const { return dir_.Join("ca.pem"); }
  pid_t pid() const;

  // SIGSTOP: connections stay open and connects still complete in the kernel, but nothing is
  // answered. SIGCONT undoes it.
  void Pause();
  void Resume();
  // SIGKILL, as a crash: connections are reset, nothing is said.
  void Kill();
  // SIGTERM and the wait for the exit.
  void Stop();
  // Starts the broker again, on the same ports with the same files, after Kill or Stop.
  platform::Status Restart();
  bool Running();

  // Bytes that clients have sent to the plain listener's connections and the broker has not
  // read yet: with the broker paused, proof that a publish left its client and waits. The
  // connection from `except_port` (a subscriber's, whose acknowledgements would count too) is
  // left out.
  size_t Unread(int except_port = 0) const;

  // Everything the broker logged, over all its runs.
  std::string Log() const;
  // How many lines of Log() contain `needle`.
  size_t CountLog(std::string_view needle) const;

 private:
  MosquittoBroker() = default;
  platform::Status Launch();

  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Process> process_;
  std::string earlier_log_;
};

// One message as the subscriber got it.
struct MQTTReceived {
  std::string topic;
  std::string payload;
  int qos = -1;
  bool retain = false;
  std::optional<std::string> delivery_id;   // the "delivery_id" user property
  std::optional<std::string> content_type;  // MQTT 5 content type
};

// A libmosquitto subscriber (MQTT 5, QoS 1) on its own network thread. It connects again by
// itself after the broker went away and subscribes again; WaitSubscribed tells when it has.
class MQTTSubscriber {
 public:
  // Messages go to `sink` when one is given (on the network thread), else into Messages().
  using Sink = std::function<void(const MQTTReceived&)>;
  MQTTSubscriber(int port, std::string user, std::string password, std::string filter = "#",
                 Sink sink = nullptr);
  ~MQTTSubscriber();
  MQTTSubscriber(const MQTTSubscriber&) = delete;
  MQTTSubscriber& operator=(const MQTTSubscriber&) = delete;

  // Waits until the subscription has been granted `n` times in all (once per connection).
  bool WaitSubscribed(int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until at least `n` messages have arrived.
  bool WaitMessages(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<MQTTReceived> Messages() const;
  // How many messages have arrived; cheaper than Messages() for a counting test.
  size_t Count() const;
  // Drops the messages kept so far (Count() goes on counting).
  void Forget();
  // The local port of the subscriber's connection; 0 while it has none.
  int LocalPort() const;

 private:
  friend struct MQTTSubscriberCallbacks;
  std::string filter_;
  Sink sink_;
  struct mosquitto* mosq_ = nullptr;
  mutable std::mutex mu_;
  std::vector<MQTTReceived> messages_;
  std::atomic<size_t> count_{0};
  std::atomic<int> subscribed_{0};
};

// Connects to the broker under `client_id` and leaves again: the broker then ends the session
// that held the id before (MQTT's session take-over), as when a second client is started with a
// copied configuration.
platform::Status TakeOver(int port, const std::string& client_id, const std::string& user,
                          const std::string& password);

// A TCP front for a broker that answers every MQTT 5 CONNECT as a broker that knows only 3.1.1
// does (a CONNACK "unacceptable protocol version", then the close) and passes any other
// connection through to the broker unchanged.
class MQTT311Gate {
 public:
  explicit MQTT311Gate(int upstream_port);
  ~MQTT311Gate();
  MQTT311Gate(const MQTT311Gate&) = delete;
  MQTT311Gate& operator=(const MQTT311Gate&) = delete;

  int port() const { return loop_.port(); }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port()); }
  int refused() const { return refused_.load(); }  // MQTT 5 connects turned away
  int passed() const { return passed_.load(); }    // connections passed through

 private:
  void Serve(int client);

  int upstream_port_;
  std::atomic<int> refused_{0};
  std::atomic<int> passed_{0};
  AcceptLoop loop_;  // last: its stop joins the Serve calls that use the members above
};

}  // namespace testing_support
