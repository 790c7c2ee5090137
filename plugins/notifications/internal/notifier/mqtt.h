// Publishing to an MQTT broker, for home-automation setups that take camera events from a broker
// rather than from a webhook.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "notifier/destination.h"
#include "platform/mqtt.h"

namespace notifier {

// Publishes the message's JSON form (the webhook body, byte for byte) to the broker with QoS 1,
// retain off, through a platform::mqtt::Publisher: accepted means the broker's PUBACK; MQTT 5
// carries the delivery id as the user property "delivery_id" and the content type
// "application/json", and a broker that refuses 5 is spoken to in 3.1.1.
//
// Unlike the HTTP destinations this one holds a connection that outlives a Send: kept across
// deliveries and polls, pinged while idle, made again by the next Send after it broke. Send
// blocks for at most Timeout (connection and acknowledgement together) and returns at once when
// the context is cancelled. Errors read "mqtt delivery: ..."; the password never enters one.
class MQTTDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;    // mqtt://host[:port] (1883) or mqtts://host[:port] (8883); may carry user:password@
    std::string Topic;  // empty: "ostra/<camera id>/notifications"
    std::string Username;  // empty: the URL's user, if any
    std::string Password;  // empty: the URL's password, if any; never trimmed, never in a text
    std::string ClientID;  // empty: DefaultMQTTClientID(camera id)
    std::chrono::milliseconds Timeout{std::chrono::seconds(20)};
    std::chrono::seconds KeepAlive{60};  // at least 5, as the client library requires
  };
  // The camera id names the default topic and the default client id. The trust anchors of an
  // mqtts:// broker are read from the environment here, once. With `broker`, the destination
  // publishes through that connection (the one the switches keep, made from the same settings)
  // instead of one of its own.
  static DestinationPtr Open(std::string cameraID, Settings settings,
                             std::optional<platform::mqtt::Publisher> broker = std::nullopt);
  // The broker connection's options that `settings` give: its address and credentials, the
  // client id (the default one for `cameraID` when none is set), the time limit and keep-alive.
  // Errors are fixed sentences without a label.
  static platform::Result<platform::mqtt::Options> BrokerOptions(std::string_view cameraID, Settings settings);

  const std::string& topic() const { return topic_; }

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  MQTTDestination(std::string topic, platform::mqtt::Publisher publisher)
      : topic_(std::move(topic)), publisher_(std::move(publisher)) {}

  std::string topic_;
  platform::mqtt::Publisher publisher_;
};

// The client id a camera gets when none is configured: "ostra-" and the first 16 hexadecimal
// digits of the SHA-256 of the camera id, 22 characters in all (3.1.1 brokers may refuse more
// than 23), the same for a camera on every start and different for different cameras.
std::string DefaultMQTTClientID(std::string_view cameraID);

}  // namespace notifier
