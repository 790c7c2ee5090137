// Publishing to an MQTT broker: one connection, kept across publishes, that waits for the
// broker's acknowledgement of each message. libmosquitto speaks the protocol; this layer owns
// when it talks, so that a publish ends at its time limit or at once when its context is
// cancelled, and so that an idle connection stays up between publishes that may be hours apart.
// The same connection can also be kept up for a session of its own (subscriptions, retained
// state, a last will), made again in the background whenever it breaks. It knows brokers,
// topics and bytes, nothing of what the bytes mean.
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
  // Set with every connection, retained with QoS 1: what the broker publishes when the client
  // goes away without a word. On an orderly close the client publishes it itself.
  std::optional<std::pair<std::string, std::string>> will;  // topic, payload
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

// Hands messages to the broker (QoS 1) without waiting for their acknowledgements.
class Poster {
 public:
  virtual void Post(const std::string& topic, std::string_view payload, bool retain) = 0;

 protected:
  ~Poster() = default;
};

// What a kept connection is for besides publishing: its subscriptions, the messages that
// arrive on them, and what to say after each connection. Called on whichever thread drives the
// connection at the time (never two at once); each call must be quick.
class Session {
 public:
  // The topic filters to subscribe to (QoS 1) on each connection.
  virtual std::vector<std::string> Filters() const = 0;
  // After each connection, its filters subscribed (`connected` true), and after a Nudge (false).
  virtual void Publish(Poster& post, bool connected) = 0;
  // A message on a subscribed topic; `retained`: the broker's stored copy, sent on subscribing.
  // What it changes can be said through `post` at once.
  virtual void Message(std::string_view topic, std::string_view payload, bool retained, Poster& post) = 0;
  // A connection attempt failed or the connection broke (the password never in `why`).
  virtual void Lost(const Error& why) = 0;

 protected:
  ~Session() = default;
};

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
// Copies share one connection, which goes when the last copy does.
//
// Thread-safety: Publish may be called from several threads; the calls take turns. A moved-from
// Publisher may only be destroyed.
class Publisher {
 public:
  // Checks that MQTT can carry the credentials and the client id ("<label>: MQTT password
  // needs a username", ...); connects nothing yet.
  static Result<Publisher> Open(Options options);

  Publisher(const Publisher&);
  Publisher& operator=(const Publisher&);
  Publisher(Publisher&&) noexcept;
  Publisher& operator=(Publisher&&) noexcept;
  ~Publisher();  // the last copy closes as Close does

  // From now on the connection is kept up for `session` (not owned; it must stay until Close):
  // made at once in the background, and again whenever it broke or could not be made (after
  // 1 s, then each time twice as long, at most a minute), with the session's filters
  // subscribed and its Publish called after each connection. A Publish still connects by
  // itself when it finds no connection.
  void Keep(Session* session) const;
  // Has the session's Publish(post, false) called as soon as the connection is free and up;
  // never waits.
  void Nudge() const;
  // Says the will (when one is set), says goodbye without waiting, and stops every thread of
  // the connection; the session is never called again. Idempotent; every copy then fails.
  void Close() const;

  // Publishes `payload` to `topic` (one that passed CheckTopic) and waits for the PUBACK, for
  // at most the options' timeout. With MQTT 5, `properties` go as user properties (one that
  // holds a NUL or is not valid UTF-8 is left out) and `content_type`, when not empty, as the
  // content type. Failures: "<label>: connect <host>:<port>: <cause>", "<label>: publish:
  // <cause>", "<label>: broker refused the connection: <reason>", "<label>: context canceled".
  Status Publish(const Context& ctx, const std::string& topic, std::string_view payload,
                 const UserProperties& properties, std::string_view content_type) const;

  struct Connection;  // mqtt.cc's

 private:
  explicit Publisher(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

}  // namespace platform::mqtt
