// Publishing to an MQTT broker: one connection, kept across publishes, that waits for the
// broker's acknowledgement of each message. libmosquitto speaks the protocol; this layer owns
// when it talks, so that a publish ends at its time limit or at once when its context is
// cancelled, and so that an idle connection stays up between publishes that may be hours apart.
// It knows brokers, topics and bytes, nothing of what the bytes mean.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace platform::mqtt {

// What a publisher connects with. Fixed once it is opened: settings read from the environment
// (the trust anchors) are read when the options are made, not on every publish.
struct Options {
  std::string label = "mqtt";  // names every failure: "<label>: <what>", "<label>: <stage>: <cause>"
  std::string host;            // name or address (IPv6 without brackets)
  int port = 1883;
  bool tls = false;                     // verified (chain and host name) against trust_file and trust_dir
  std::string username;                 // empty: none
  std::optional<std::string> password;  // only with a username; never in an error text
  std::string client_id;
  std::chrono::seconds keepalive{60};  // raised to 5, the least libmosquitto takes
  std::string trust_file, trust_dir;   // see platform/trust.h
  // How long one Publish may take: connecting (when it must) and the acknowledgement together.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

// The broker of mqtt://[user[:password]@]host[:port][/] (port 1883) or mqtts://... (8883, with
// the process's trust anchors from TrustFromEnv): host, port, tls and the URL's credentials in
// otherwise default options. Errors are fixed sentences without a label that never quote the
// URL: "broker URL is required", "broker URL must be mqtt://host[:port] or mqtts://host[:port]".
Result<Options> ParseURL(std::string_view url);

// Whether `topic` can name the one topic of a publish: no wildcard (+, #), no NUL, valid UTF-8
// of at most 65535 bytes. Errors are fixed sentences without a label.
Status CheckTopic(std::string_view topic);

using UserProperties = std::vector<std::pair<std::string, std::string>>;

// A publisher: QoS 1, retain off, accepted only on the broker's PUBACK; with MQTT 5 a reason
// code of 0x80 or more is a refusal ("<label>: broker refused the message: <reason>"). It
// speaks MQTT 5 and falls back to 3.1.1, for good, when the broker refuses 5; 3.1.1 carries
// neither user properties nor a content type.
//
// The connection is made by the first Publish, kept across publishes, pinged while idle by a
// keeper thread that sleeps until the keep-alive is due (the broker's, when its CONNACK names
// one), and made again by the next Publish after it broke. A Publish that gives up on an
// acknowledgement throws the whole client away, so that libmosquitto never sends that message
// again behind the caller's back: a retry is the caller's, and a broker may then see the
// message twice (QoS 1), never out of order.
//
// Thread-safety: Publish may be called from several threads; the calls take turns. A moved-from
// Publisher may only be destroyed.
class Publisher {
 public:
  // Checks that MQTT can carry the credentials and the client id ("<label>: MQTT password
  // needs a username", ...); connects nothing yet.
  static Result<Publisher> Open(Options options);

  Publisher(Publisher&&) noexcept;
  Publisher& operator=(Publisher&&) noexcept;
  ~Publisher();  // says goodbye to the broker without waiting, and stops the keeper

  // Publishes `payload` to `topic` (one that passed CheckTopic) and waits for the PUBACK, for
  // at most the options' timeout. With MQTT 5, `properties` go as user properties (one that
  // holds a NUL or is not valid UTF-8 is left out) and `content_type`, when not empty, as the
  // content type. Failures: "<label>: connect <host>:<port>: <cause>", "<label>: publish:
  // <cause>", "<label>: broker refused the connection: <reason>", "<label>: context canceled".
  Status Publish(const Context& ctx, const std::string& topic, std::string_view payload,
                 const UserProperties& properties, std::string_view content_type) const;

  struct Connection;  // mqtt.cc's

 private:
  explicit Publisher(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace platform::mqtt
