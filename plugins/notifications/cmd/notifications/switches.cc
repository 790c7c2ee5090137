// The switches: their state, the commands that change it, what is said on the broker, and
// Home Assistant's discovery messages. The discovery keys follow Home Assistant's MQTT
// documentation: the discovery topic and device block (https://www.home-assistant.io/integrations/mqtt/),
// and each entity's own page (switch.mqtt, button.mqtt, binary_sensor.mqtt, event.mqtt under
// https://www.home-assistant.io/integrations/).
#include "notifications/switches.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>

#include "platform/digest.h"
#include "platform/json.h"
#include "platform/text.h"
#include "sidecar/sidecar.h"

#ifndef NOTIFICATIONS_VERSION
#define NOTIFICATIONS_VERSION "unknown"
#endif

namespace service {
namespace {

using platform::text::Quote;

int64_t NowMS() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// switches.json: each destination's switch and snooze.
struct StoredSwitch {
  std::string Name;
  bool On = true;
  int64_t SnoozedUntilMS = 0;

  bool operator==(const StoredSwitch&) const = default;
};
constexpr auto JSONMembers(const StoredSwitch*) {
  using platform::json::Member;
  return platform::json::Members(Member("name", &StoredSwitch::Name), Member("on", &StoredSwitch::On),
                                 Member("snoozed_until_ms", &StoredSwitch::SnoozedUntilMS, platform::json::kOmitEmpty));
}
struct StoredSwitches {
  std::vector<StoredSwitch> Destinations;
};
constexpr auto JSONMembers(const StoredSwitches*) {
  using platform::json::Member;
  return platform::json::Members(Member("destinations", &StoredSwitches::Destinations));
}

// A payload as a warning shows it: quoted, with escapes for what is not printable, and cut.
std::string Shown(std::string_view payload) {
  constexpr size_t kShown = 32;
  const std::string_view cut = platform::text::TruncateBytes(payload, kShown);
  std::string out = Quote(cut);
  if (cut.size() < payload.size()) out += "... (" + std::to_string(payload.size()) + " bytes)";
  return out;
}

// Discovery's node and object ids take only [a-zA-Z0-9_-]: a camera id with anything else is
// spelled with "_" for it and told apart by a digest of the id as it is.
std::string NodeID(std::string_view camera) {
  std::string id = "ostra-notifications-";
  bool changed = false;
  for (char c : camera.substr(0, 48)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    id += ok ? c : '_';
    changed = changed || !ok;
  }
  if (changed || camera.size() > 48) id += "-" + platform::digest::SHA256Hex(camera).substr(0, 8);
  return id;
}

// Lower case as Home Assistant's template filter "lower" makes it, for the labels that name
// the event types (ASCII; other letters as they are).
std::string EventType(std::string_view label) {
  return platform::text::AsciiLower(platform::text::TrimSpace(label));
}

}  // namespace

class Switchboard::Switch final : public notifier::Switch {
 public:
  explicit Switch(std::string n) : name(std::move(n)) {}
  bool Off() const override {
    if (!on.load(std::memory_order_relaxed)) return true;
    const int64_t until = snoozed_until_ms.load(std::memory_order_relaxed);
    return until != 0 && NowMS() < until;
  }

  const std::string name;
  std::atomic<bool> on{true};
  std::atomic<int64_t> snoozed_until_ms{0};
};

Switchboard::Switchboard(SwitchSettings settings, std::vector<std::string> destinations,
                         platform::mqtt::Publisher broker, platform::log::Logger& logger)
    : settings_(std::move(settings)), broker_(std::move(broker)), logger_(logger) {
  for (std::string& name : destinations) switches_.push_back(std::make_shared<Switch>(std::move(name)));
}

Switchboard::~Switchboard() { Stop(); }

platform::Status Switchboard::Load() {
  StoredSwitches stored;
  platform::Result<bool> found = sidecar::LoadJSON(settings_.state_path, "switches", stored);
  if (!found.ok()) return found.error();
  for (const StoredSwitch& s : stored.Destinations) {
    for (auto& sw : switches_) {
      if (sw->name != s.Name) continue;
      sw->on = s.On;
      sw->snoozed_until_ms = s.SnoozedUntilMS;
    }
  }
  return platform::Status::Ok();
}

std::shared_ptr<const notifier::Switch> Switchboard::For(std::string_view name) const {
  for (const auto& sw : switches_) {
    if (sw->name == name) return sw;
  }
  return nullptr;
}

void Switchboard::Start() { broker_.Keep(this); }

void Switchboard::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  broker_.Close();
}

platform::Status Switchboard::Save() {
  StoredSwitches stored;
  for (const auto& sw : switches_) stored.Destinations.push_back({sw->name, sw->on, sw->snoozed_until_ms});
  return sidecar::SaveJSONAtomic(settings_.state_path, "switches", stored);
}

void Switchboard::Warn(const std::string& text) {
  if (text == last_warning_) return;
  last_warning_ = text;
  logger_.Warn("switch", text);
}

void Switchboard::Cycle(bool failing, std::string_view health) {
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // A snooze whose time is up has switched its destination on again already (Off reads the
    // clock); here it is forgotten, stored and told.
    const int64_t now = NowMS();
    bool expired = false;
    for (auto& sw : switches_) {
      const int64_t until = sw->snoozed_until_ms;
      if (until != 0 && now >= until) {
        sw->snoozed_until_ms = 0;
        expired = true;
      }
    }
    if (expired) {
      if (platform::Status st = Save(); !st.ok()) Warn(st.error().text());
      tell = true;
    }
    if (!health_sent_ || failing != failing_ || health != health_) {
      failing_ = failing;
      health_ = std::string(health);
      health_sent_ = true;
      tell = true;
    }
  }
  if (tell) broker_.Nudge();
}

std::vector<std::string> Switchboard::Filters() const { return {settings_.topic + "/#"}; }

void Switchboard::Publish(platform::mqtt::Poster& post, bool connected) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (connected) {
    // Connected: what went wrong before is said again should it go wrong again.
    last_warning_.clear();
    post.Post(settings_.topic + "/availability", "online", true);
    for (const auto& [topic, payload] : Discovery()) post.Post(topic, payload, true);
  }
  PublishState(post);
}

void Switchboard::PublishState(platform::mqtt::Poster& post) {
  bool all = true;
  for (const auto& sw : switches_) {
    const bool on = !sw->Off();
    all = all && on;
    post.Post(settings_.topic + "/" + sw->name + "/state", on ? "ON" : "OFF", true);
  }
  post.Post(settings_.topic + "/state", all ? "ON" : "OFF", true);
  if (health_sent_) {
    post.Post(settings_.topic + "/problem", failing_ ? "ON" : "OFF", true);
    platform::json::Writer w;
    w.BeginObject();
    w.Key("health");
    w.String(health_);
    w.EndObject();
    post.Post(settings_.topic + "/problem/attributes", w.text(), true);
  }
}

void Switchboard::Message(std::string_view topic, std::string_view payload, bool retained,
                          platform::mqtt::Poster& post) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const std::string& base = settings_.topic;
  std::string_view rest;
  if (topic.size() > base.size() + 1 && topic.substr(0, base.size()) == base && topic[base.size()] == '/') {
    rest = topic.substr(base.size() + 1);
  }
  // What this board says itself comes back to it (a broker sends a subscriber its own messages).
  if (rest == "state" || rest == "availability" || rest == "problem" || rest == "problem/attributes") return;
  for (const auto& sw : switches_) {
    if (rest.size() == sw->name.size() + 6 && rest.substr(0, sw->name.size()) == sw->name &&
        rest.substr(sw->name.size()) == "/state") {
      return;
    }
  }
  std::string why;
  const bool changed = !rest.empty() && Apply(rest, payload, retained, why);
  if (rest.empty()) why = "no such switch";
  if (!why.empty()) {
    Warn("message on " + Quote(platform::text::TruncateBytes(topic, 128)) + " ignored: " + why);
  }
  if (!changed) return;
  if (platform::Status st = Save(); !st.ok()) Warn(st.error().text());
  PublishState(post);
}

bool Switchboard::Apply(std::string_view rest, std::string_view payload, bool retained, std::string& why) {
  // <command>, or <destination>/<command>.
  std::vector<Switch*> targets;
  std::string_view command = rest;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view name = rest.substr(0, slash);
    command = rest.substr(slash + 1);
    if (command.find('/') != std::string_view::npos || (command != "set" && command != "snooze")) {
      why = "no such switch";
      return false;
    }
    for (const auto& sw : switches_) {
      if (sw->name == name) targets.push_back(sw.get());
    }
    if (targets.empty()) {
      why = Quote(name) + " is no destination of this camera";
      return false;
    }
  } else {
    for (const auto& sw : switches_) targets.push_back(sw.get());
  }
  if (command != "set" && command != "snooze") {
    why = "no such switch";
    return false;
  }
  if (payload.size() > kMaxSwitchPayload) {
    why = "payload of " + std::to_string(payload.size()) + " bytes, more than " + std::to_string(kMaxSwitchPayload);
    return false;
  }
  const std::string_view value = platform::text::TrimSpace(payload);
  if (command == "set") {
    bool on;
    if (platform::text::AsciiEqualFold(value, "ON")) {
      on = true;
    } else if (platform::text::AsciiEqualFold(value, "OFF")) {
      on = false;
    } else {
      why = "payload " + Shown(payload) + " is neither ON nor OFF";
      return false;
    }
    // Switched by hand: a snooze it was under ends too.
    for (Switch* sw : targets) {
      sw->on = on;
      sw->snoozed_until_ms = 0;
    }
    return true;
  }
  // A retained snooze would snooze again at every connection.
  if (retained) {
    why = "a retained snooze would snooze again at every connection";
    return false;
  }
  int64_t minutes = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), minutes);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || minutes < 1 ||
      minutes > kMaxSnoozeMinutes) {
    why = "payload " + Shown(payload) + " is no whole number of minutes from 1 to " + std::to_string(kMaxSnoozeMinutes);
    return false;
  }
  const int64_t until = NowMS() + minutes * 60 * 1000;
  for (Switch* sw : targets) {
    sw->on = true;
    sw->snoozed_until_ms = until;
  }
  return true;
}

void Switchboard::Lost(const platform::Error& why) {
  std::lock_guard lock(mu_);
  // The connection's own label names the MQTT destination; here it is the broker that failed.
  if (!stopped_) Warn("broker: " + (why.cause() != nullptr ? why.cause()->text() : why.text()));
}

std::vector<std::pair<std::string, std::string>> Switchboard::Discovery() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (settings_.discovery.empty()) return out;
  const std::string node = NodeID(settings_.camera_id);
  const std::string& base = settings_.topic;
  const std::string device_name =
      settings_.camera_name.empty() ? settings_.camera_id : settings_.camera_name;

  // The keys every entity has: its name, its unique id, availability and the device.
  auto entity = [&](const std::string& component, const std::string& object, const std::string& name,
                    const std::function<void(platform::json::Writer&)>& own) {
    platform::json::Writer w;
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("unique_id");
    w.String(node + "-" + object);
    own(w);
    w.Key("availability_topic");
    w.String(base + "/availability");
    w.Key("payload_available");
    w.String("online");
    w.Key("payload_not_available");
    w.String("offline");
    w.Key("device");
    w.BeginObject();
    w.Key("identifiers");
    w.BeginArray();
    w.String(node);
    w.EndArray();
    w.Key("name");
    w.String(device_name);
    w.Key("model");
    w.String("notifications");
    w.Key("sw_version");
    w.String(NOTIFICATIONS_VERSION);
    w.EndObject();
    w.EndObject();
    out.emplace_back(settings_.discovery + "/" + component + "/" + node + "/" + object + "/config", w.Take());
  };
  auto toggle = [&](const std::string& command, const std::string& state) {
    return [command, state](platform::json::Writer& w) {
      w.Key("command_topic");
      w.String(command);
      w.Key("state_topic");
      w.String(state);
      w.Key("payload_on");
      w.String("ON");
      w.Key("payload_off");
      w.String("OFF");
    };
  };
  entity("switch", "notifications", "Notifications", toggle(base + "/set", base + "/state"));
  for (const auto& sw : switches_) {
    entity("switch", sw->name, sw->name, toggle(base + "/" + sw->name + "/set", base + "/" + sw->name + "/state"));
  }
  entity("button", "snooze", "Snooze 1 hour", [&](platform::json::Writer& w) {
    w.Key("command_topic");
    w.String(base + "/snooze");
    w.Key("payload_press");
    w.String("60");
    w.Key("retain");
    w.Bool(false);
  });
  entity("binary_sensor", "problem", "Delivery problem", [&](platform::json::Writer& w) {
    w.Key("state_topic");
    w.String(base + "/problem");
    w.Key("payload_on");
    w.String("ON");
    w.Key("payload_off");
    w.String("OFF");
    w.Key("device_class");
    w.String("problem");
    w.Key("json_attributes_topic");
    w.String(base + "/problem/attributes");
  });
  if (settings_.event_topic) {
    std::vector<std::string> types;
    for (const std::string& label : settings_.event_labels) {
      std::string type = EventType(label);
      if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
    // Without labels every detection is one kind of event.
    const std::string type =
        types.empty() ? "'detection'" : "value_json.detection.label | trim | lower";
    if (types.empty()) types.push_back("detection");
    entity("event", "detection", "Detection", [&](platform::json::Writer& w) {
      w.Key("state_topic");
      w.String(*settings_.event_topic);
      w.Key("event_types");
      w.BeginArray();
      for (const std::string& t : types) w.String(t);
      w.EndArray();
      // The record the MQTT destination publishes, as an event: its label (in lower case, as the
      // event types are) and the detection's confidence and id as attributes.
      w.Key("value_template");
      w.String("{{ {'event_type': " + type +
               ", 'label': value_json.detection.label, 'confidence': value_json.detection.confidence, "
               "'detection_id': value_json.detection.id} | tojson }}");
    });
  }
  return out;
}

}  // namespace service
