// The MQTT destination: the settings become a platform::mqtt::Publisher and a topic once, when
// it is opened; each Send publishes the webhook's body, so that one receiver can take either.
#include "notifier/mqtt.h"

#include <memory>
#include <utility>

#include "platform/digest.h"
#include "platform/json.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;

constexpr std::string_view kLabel = "mqtt delivery";

// Settings that cannot work are one fixed sentence, as for every destination: nothing was
// attempted, so there is no cause to keep.
DestinationPtr refuse(const Error& why) {
  return std::make_shared<Unusable>(Error::New(std::string(kLabel) + ": " + why.text()));
}

}  // namespace

std::string DefaultMQTTClientID(std::string_view cameraID) {
  return "ostra-" + platform::digest::SHA256Hex(cameraID).substr(0, 16);
}

platform::Result<platform::mqtt::Options> MQTTDestination::BrokerOptions(std::string_view cameraID, Settings settings) {
  platform::Result<platform::mqtt::Options> options = platform::mqtt::ParseURL(settings.URL);
  if (!options.ok()) return options.error();
  options->label = std::string(kLabel);
  if (!settings.Username.empty()) options->username = std::move(settings.Username);
  if (!settings.Password.empty()) options->password = std::move(settings.Password);
  options->client_id =
      settings.ClientID.empty() ? DefaultMQTTClientID(cameraID) : std::move(settings.ClientID);
  options->keepalive = settings.KeepAlive;
  options->timeout = settings.Timeout;
  return options;
}

DestinationPtr MQTTDestination::Open(std::string cameraID, Settings settings,
                                     std::optional<platform::mqtt::Publisher> broker) {
  std::optional<platform::mqtt::Publisher> publisher = std::move(broker);
  if (!publisher) {
    platform::Result<platform::mqtt::Options> options = BrokerOptions(cameraID, settings);
    if (!options.ok()) return refuse(options.error());
    // The publisher refuses credentials and a client id that MQTT cannot carry, in texts that
    // already carry the label.
    platform::Result<platform::mqtt::Publisher> opened = platform::mqtt::Publisher::Open(std::move(*options));
    if (!opened.ok()) return std::make_shared<Unusable>(opened.error());
    publisher = std::move(*opened);
  }

  std::string topic = std::move(settings.Topic);
  if (topic.empty()) {
    // A wildcard in the camera id would make the default topic one that a publish cannot name.
    if (cameraID.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
      return refuse(Error::New("camera id puts +, # or NUL into the default topic; set MQTT_TOPIC"));
    }
    topic = "ostra/" + cameraID + "/notifications";
  }
  if (Status st = platform::mqtt::CheckTopic(topic); !st.ok()) return refuse(st.error());
  return std::shared_ptr<MQTTDestination>(new MQTTDestination(std::move(topic), std::move(*publisher)));
}

Status MQTTDestination::Send(const platform::Context& ctx, const Message& message) const {
  platform::Result<std::string> payload = platform::json::Marshal(message);
  if (!payload.ok()) return Error::Wrap(kLabel, payload.error());
  return publisher_.Publish(ctx, topic_, *payload, {{"delivery_id", message.DeliveryID}}, "application/json");
}

}  // namespace notifier
