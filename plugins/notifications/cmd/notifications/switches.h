// Switching destinations on and off at run time, over the MQTT broker that Home Assistant users
// already run: no port of our own, one outgoing connection (the MQTT destination's, when it is
// one of the destinations). Under a base topic (SWITCH_TOPIC):
//
//   <base>/set, <base>/<provider>/set          ON or OFF: every destination, or one
//   <base>/snooze, <base>/<provider>/snooze    minutes (1 to 1440): off now, on again by itself
//   <base>/state, <base>/<provider>/state      ON or OFF, retained, after every change and connection
//   <base>/availability                        online, or offline (the last will, and on a stop)
//   <base>/problem (+ /attributes)             ON while a destination's last cycle failed
//
// With HOMEASSISTANT_DISCOVERY the switches, a snooze button, the problem sensor and (with the
// MQTT destination) an event entity appear in Home Assistant as one device, without YAML.
//
// The switches are kept in switches.json in the state directory, saved atomically on every
// change and read at start-up, so that a restart with the broker down keeps "off" off. Who may
// switch is the broker's business (its ACL).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/notifier.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/mqtt.h"

namespace service {

// What the control channel needs to know: its topics, how Home Assistant should show it, and
// where its state is kept.
struct SwitchSettings {
  std::string topic;      // SWITCH_TOPIC
  std::string discovery;  // HOMEASSISTANT_DISCOVERY; empty: no discovery messages
  std::string camera_id;
  std::string camera_name;  // the device's name; empty: the camera id
  std::string state_path;   // switches.json in the state directory
  // With the MQTT destination: the topic it publishes to and its labels, for the event entity.
  std::optional<std::string> event_topic;
  std::vector<std::string> event_labels;
};

// The longest payload taken as a command; anything longer is no ON, OFF or number of minutes.
inline constexpr size_t kMaxSwitchPayload = 64;
inline constexpr int64_t kMaxSnoozeMinutes = 1440;

class Switchboard final : public platform::mqtt::Session {
 public:
  // `destinations`: the provider names, in PROVIDER's order.
  Switchboard(SwitchSettings settings, std::vector<std::string> destinations, platform::mqtt::Publisher broker,
              platform::log::Logger& logger);
  ~Switchboard();
  Switchboard(const Switchboard&) = delete;
  Switchboard& operator=(const Switchboard&) = delete;

  // Reads the stored switches; a missing file leaves every destination on. A file that cannot
  // be read or decoded fails ("read switches: ...", "decode switches: ...").
  platform::Status Load();
  // The switch the loop asks, per detection, whether destination `name` is off.
  std::shared_ptr<const notifier::Switch> For(std::string_view name) const;
  // Keeps the broker connection up for the switches from now on, in the background.
  void Start();
  // Says "offline", leaves the broker, and hears nothing more. Immediate.
  void Stop();
  // After each cycle: ends the snoozes whose time is up, and passes on a change of the
  // delivery's health. Never waits for the broker.
  void Cycle(bool failing, std::string_view health);

  // platform::mqtt::Session
  std::vector<std::string> Filters() const override;
  void Publish(platform::mqtt::Poster& post, bool connected) override;
  void Message(std::string_view topic, std::string_view payload, bool retained,
               platform::mqtt::Poster& post) override;
  void Lost(const platform::Error& why) override;

  // The discovery messages (topic, retained payload), as Publish sends them; for the tests.
  std::vector<std::pair<std::string, std::string>> Discovery() const;

 private:
  class Switch;
  // Applies a command; false (with `why`) when the message says nothing this board knows.
  bool Apply(std::string_view rest, std::string_view payload, bool retained, std::string& why);
  void PublishState(platform::mqtt::Poster& post);
  platform::Status Save();
  void Warn(const std::string& text);

  const SwitchSettings settings_;
  platform::mqtt::Publisher broker_;
  platform::log::Logger& logger_;
  std::vector<std::shared_ptr<Switch>> switches_;  // in PROVIDER's order

  mutable std::mutex mu_;
  bool failing_ = false;
  std::string health_;
  bool health_sent_ = false;   // the last health was published
  std::string last_warning_;   // the last "switch" line, not repeated while it recurs
  bool stopped_ = false;
};

}  // namespace service
