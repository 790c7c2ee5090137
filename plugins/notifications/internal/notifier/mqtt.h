// An MQTT broker.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"

namespace notifier {

// Publishes the message's JSON form (the webhook body, byte for byte) to an MQTT broker with
// QoS 1, retain off. Accepted means the broker's PUBACK for it; with MQTT 5 a reason code of
// 0x80 or more is a refusal. MQTT 5 carries the delivery id as the user property "delivery_id"
// and the content type "application/json"; a broker that refuses 5 is spoken to in 3.1.1.
//
// Unlike the HTTP destinations this one holds a connection (in mqtt.cc) that outlives a Send:
// it is kept across deliveries and polls, pinged by a small background thread that sleeps until
// the keep-alive is due, and made again by the next Send after it broke. Copies of a destination
// share that connection. Send blocks for at most Timeout (connection and acknowledgement
// together) and returns at once when the context is cancelled. Settings are checked on every
// Send, as for the other destinations; the password never enters an error text.
//
// Thread-safety: Send may be called from several threads; the calls take turns.
struct MQTTDestination final : Destination {
  // The camera id names the default topic and the default client id.
  explicit MQTTDestination(std::string cameraID);

  struct Settings {
    std::string URL, Topic, Username, Password, ClientID;
    std::chrono::milliseconds Timeout{std::chrono::seconds(20)};
  };
  static DestinationPtr Open(std::string cameraID, Settings settings);

  std::string CameraID;
  std::string URL;       // mqtt://host[:port] (1883) or mqtts://host[:port] (8883); may carry user:password@
  std::string Topic;     // empty: "ostra/<camera id>/notifications"
  std::string Username;  // empty: the URL's user, if any
  std::string Password;  // empty: the URL's password, if any; never trimmed, never in a text
  std::string ClientID;  // empty: "ostra-" and 16 hex digits of the camera id's SHA-256
  std::chrono::milliseconds Timeout{std::chrono::seconds(20)};
  std::chrono::seconds KeepAlive{60};  // at least 5, as the client library requires

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

  struct Connection;  // mqtt.cc's

 private:
  std::shared_ptr<Connection> conn_;
};

// The client id a camera gets when none is configured: "ostra-" and the first 16 hexadecimal
// digits of the SHA-256 of the camera id, 22 characters in all (3.1.1 brokers may refuse more
// than 23), the same for a camera on every start and different for different cameras.
std::string DefaultMQTTClientID(std::string_view cameraID);

}  // namespace notifier
