// Reading the configuration from the environment. The order of the reads is deliberate: a
// malformed MINIMUM_CONFIDENCE or COOLDOWN_SECONDS is reported before any missing setting, and
// a provider's variables (secrets among them) are not even looked at unless it is chosen.
#include "notifications/config.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "notifier/mqtt.h"
#include "notifier/providers.h"
#include "platform/http.h"
#include "platform/text.h"
#include "sidecar/sidecar.h"

namespace service {
namespace {

using platform::text::TrimSpace;

constexpr std::chrono::seconds kDestinationTimeout{20};
// A group longer than a day would hold a destination's messages back for longer than anyone
// waits for them; an age under a minute would call a detection of the last poll or two "old".
constexpr int64_t kMaxGroupSeconds = 86400;
constexpr int64_t kMinMaxAgeSeconds = 60;
constexpr int64_t kMaxMaxAgeSeconds = 31536000;
constexpr std::string_view kNoTemplate = " sends the notification's JSON record, which no template changes";
constexpr std::string_view kNoLink = " sends the notification's JSON record, which carries no link";
constexpr std::string_view kNoSummaries =
    " sends one JSON record per detection, for machines, which is never grouped or summarised";
// Far beyond any backlog worth draining in one go; a larger value is more likely a typo.
constexpr int kMaxPagesPerTick = 1000;

std::string Trimmed(const Getenv& getenv, const char* name) { return std::string(TrimSpace(getenv(name))); }

}  // namespace

platform::Error configError() {
  return platform::Error::New("OSTRA base URL, camera, state directory, and supported provider are required");
}

std::vector<std::string> split(std::string_view raw) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = raw.find(',');
    std::string_view piece = TrimSpace(raw.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return out;
}

platform::Status secretFromEnv(const Getenv& getenv, std::string_view name, std::string& out) {
  std::string var(name);
  std::string file_var = var + "_FILE";
  out = getenv(var.c_str());
  std::string path = Trimmed(getenv, file_var.c_str());
  if (path.empty()) return platform::Status::Ok();
  if (!out.empty()) return platform::Error::New(var + " and " + file_var + " are both set; set only one");
  platform::Result<std::string> content = sidecar::DefaultFileSystem().ReadFile(path);
  if (!content.ok()) return platform::Error::Wrap("read " + file_var, content.error());
  out = std::move(*content);
  // Editors and `echo` end a file with a line break that is no part of the secret.
  if (out.ends_with("\r\n")) {
    out.resize(out.size() - 2);
  } else if (out.ends_with('\n')) {
    out.pop_back();
  }
  return platform::Status::Ok();
}

platform::Result<notifier::Opening> readProvider(const Getenv& getenv, const notifier::Provider& provider,
                                                std::string cameraID) {
  notifier::Opening opening;
  for (const notifier::Setting& setting : provider.settings) {
    const std::string variable(setting.variable);
    std::string& value = opening.values.emplace_back();
    if (!setting.secret) {
      value = Trimmed(getenv, variable.c_str());
    } else if (platform::Status st = secretFromEnv(getenv, variable, value); !st.ok()) {
      return st.error();
    }
  }
  opening.client = std::make_shared<platform::http::Client>(kDestinationTimeout);
  opening.cameraID = std::move(cameraID);
  return opening;
}

namespace {

platform::Result<std::shared_ptr<const notifier::QuietHours>> readQuietHours(std::string_view variable,
                                                                            std::string_view raw) {
  platform::Result<notifier::QuietHours> q = notifier::QuietHours::Parse(raw);
  if (!q.ok()) return platform::Error::Wrap(variable, q.error());
  if (q->empty()) return std::shared_ptr<const notifier::QuietHours>();
  return std::make_shared<const notifier::QuietHours>(std::move(*q));
}

// The settings that every destination has, read the same way for all destinations at once
// (LABELS, MINIMUM_CONFIDENCE, ...) and for one of them (NTFY_LABELS, ...): each variable that
// is set and not blank replaces the value it is given, which is the global one for a
// destination. A mistake names its variable; the global numbers alone report the parser's
// error as it is, as they always did.
class SharedSettings {
 public:
  // `provider` null: the global settings. `c`: what is read before them (the camera, for a
  // link's sample).
  SharedSettings(const Getenv& getenv, const notifier::Provider* provider, const config& c)
      : getenv_(getenv),
        provider_(provider),
        prefix_(provider ? platform::text::AsciiUpper(provider->name) + "_" : ""),
        config_(c) {}

  void Labels(std::vector<std::string>& labels) const {
    if (std::string raw = getenv_(Name("LABELS").c_str()); !TrimSpace(raw).empty()) labels = split(raw);
  }

  platform::Status Confidence(double& confidence) const {
    const std::string variable = Name("MINIMUM_CONFIDENCE");
    std::string raw = Trimmed(getenv_, variable.c_str());
    if (raw.empty()) return platform::Status::Ok();
    platform::Result<double> v = Number(variable, raw);
    if (!v.ok()) return v.error();
    confidence = *v;
    return platform::Status::Ok();
  }

  // A cooldown that cannot work is refused at start-up, where it would otherwise go unnoticed.
  platform::Status Cooldown(double& seconds) const {
    const std::string variable = Name("COOLDOWN_SECONDS");
    std::string raw = Trimmed(getenv_, variable.c_str());
    if (raw.empty()) return platform::Status::Ok();
    platform::Result<double> v = Number(variable, raw);
    if (!v.ok()) return v.error();
    if (!(std::isfinite(*v) && *v >= 0)) {
      return platform::Error::New(variable + " must be a finite number of seconds, 0 or more, not " +
                                  platform::text::Quote(raw));
    }
    seconds = *v;
    return platform::Status::Ok();
  }

  // The labels that quiet hours never hold back.
  void QuietExcept(std::vector<std::string>& labels) const {
    if (std::string raw = getenv_(Name("QUIET_HOURS_EXCEPT_LABELS").c_str()); !TrimSpace(raw).empty()) {
      labels = split(raw);
    }
  }

  // CLICK_URL: a template checked as the message templates are, and once rendered for a sample
  // detection, which must give an absolute http or https URL.
  platform::Status Link(notifier::Wording& wording) const {
    const std::string variable = Name("CLICK_URL");
    platform::Result<std::string> raw = Own(variable, kNoLink);
    if (!raw.ok()) return raw.error();
    const std::string text(TrimSpace(*raw));
    if (text.empty()) return platform::Status::Ok();
    platform::Result<std::shared_ptr<const notifier::Template>> t =
        notifier::Template::Parse(text, notifier::Template::For::kLink);
    if (!t.ok()) return platform::Error::Wrap(variable, t.error());
    notifier::Wording sample = wording;
    sample.Link = *t;
    sample.LinkVariable = variable;
    const int64_t now =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const notifier::Message m{config_.camera + ":notification:sample", std::string(notifier::kPluginID), config_.camera,
                              config_.name, notifier::Detection{"sample", now, "person", 0.9, "camera"}};
    if (platform::Result<std::string> link = sample.SampleLink(m); !link.ok()) {
      return platform::Error::New(link.error().text() + " for a sample detection");
    }
    wording.Link = std::move(*t);
    wording.LinkVariable = variable;
    return platform::Status::Ok();
  }

  platform::Status Quiet(std::shared_ptr<const notifier::QuietHours>& quiet) const {
    const std::string variable = Name("QUIET_HOURS");
    std::string raw = getenv_(variable.c_str());
    if (TrimSpace(raw).empty()) return platform::Status::Ok();
    platform::Result<std::shared_ptr<const notifier::QuietHours>> q = readQuietHours(variable, raw);
    if (!q.ok()) return q.error();
    quiet = std::move(*q);
    return platform::Status::Ok();
  }

  // Templates are taken as written, white space and line breaks included: they are part of the
  // text.
  platform::Status Wording(notifier::Wording& wording) const {
    for (auto [suffix, slot] :
         {std::pair{"MESSAGE_TEMPLATE", &wording.Text}, std::pair{"TITLE_TEMPLATE", &wording.Title}}) {
      const std::string variable = Name(suffix);
      platform::Result<std::string> raw = Text(variable);
      if (!raw.ok()) return raw.error();
      if (raw->empty()) continue;
      platform::Result<std::shared_ptr<const notifier::Template>> t = notifier::Template::Parse(*raw);
      if (!t.ok()) return platform::Error::Wrap(variable, t.error());
      *slot = std::move(*t);
    }
    const std::string variable = Name("LABEL_NAMES");
    platform::Result<std::string> raw = Text(variable);
    if (!raw.ok()) return raw.error();
    if (raw->empty()) return platform::Status::Ok();
    platform::Result<notifier::LabelNames> n = notifier::LabelNames::Parse(*raw);
    if (!n.ok()) return platform::Error::Wrap(variable, n.error());
    wording.Names = std::move(*n);
    return platform::Status::Ok();
  }

  // GROUP_SECONDS, MAX_AGE_SECONDS, then the summaries' own templates. Only for destinations
  // that send a text: the JSON record of a webhook or MQTT is one per detection, for machines.
  platform::Status Summaries(int64_t& group_ms, int64_t& max_age_ms, notifier::Wording& wording) const {
    if (platform::Status st = Seconds("GROUP_SECONDS", 1, kMaxGroupSeconds, group_ms); !st.ok()) return st;
    if (platform::Status st = Seconds("MAX_AGE_SECONDS", kMinMaxAgeSeconds, kMaxMaxAgeSeconds, max_age_ms); !st.ok()) {
      return st;
    }
    for (auto [suffix, slot] : {std::pair{"SUMMARY_TEMPLATE", &wording.SummaryText},
                                std::pair{"SUMMARY_TITLE_TEMPLATE", &wording.SummaryTitle}}) {
      const std::string variable = Name(suffix);
      platform::Result<std::string> raw = Own(variable, kNoSummaries);
      if (!raw.ok()) return raw.error();
      if (raw->empty()) continue;
      platform::Result<std::shared_ptr<const notifier::Template>> t =
          notifier::Template::Parse(*raw, notifier::Template::For::kSummary);
      if (!t.ok()) return platform::Error::Wrap(variable, t.error());
      *slot = std::move(*t);
    }
    return platform::Status::Ok();
  }

 private:
  std::string Name(std::string_view suffix) const { return prefix_ + std::string(suffix); }

  platform::Result<double> Number(const std::string& variable, const std::string& raw) const {
    platform::Result<double> v = platform::text::ParseFloat(raw);
    if (!v.ok() && provider_) return platform::Error::Wrap(variable, v.error());
    return v;
  }

  // A wording variable's value, or the empty text when it is unset or blank. Set for a
  // destination whose body no template changes, it can only be a mistake.
  platform::Result<std::string> Text(const std::string& variable) const { return Own(variable, kNoTemplate); }

  // The value of a variable that only destinations sending a text have, or the empty text when
  // it is unset or blank; set for one that sends its JSON record, `why` says what is wrong.
  platform::Result<std::string> Own(const std::string& variable, std::string_view why) const {
    std::string raw = getenv_(variable.c_str());
    if (TrimSpace(raw).empty()) return std::string();
    if (provider_ && !provider_->text) {
      return platform::Error::New(variable + " is set, but " + std::string(provider_->name) + std::string(why));
    }
    return raw;
  }

  // A whole number of seconds from `low` to `high`, or 0 for none, into `ms`.
  platform::Status Seconds(std::string_view suffix, int64_t low, int64_t high, int64_t& ms) const {
    const std::string variable = Name(suffix);
    platform::Result<std::string> raw = Own(variable, kNoSummaries);
    if (!raw.ok()) return raw.error();
    const std::string value(TrimSpace(*raw));
    if (value.empty()) return platform::Status::Ok();
    int64_t seconds = -1;
    const char* end = value.data() + value.size();
    auto [stop, ec] = std::from_chars(value.data(), end, seconds);
    if (ec != std::errc() || stop != end || seconds < 0 || (seconds != 0 && (seconds < low || seconds > high))) {
      return platform::Error::New(variable + " must be a whole number of seconds from " + std::to_string(low) + " to " +
                                  std::to_string(high) + ", or 0 for none, not " + platform::text::Quote(value));
    }
    ms = seconds * 1000;
    return platform::Status::Ok();
  }

  const Getenv& getenv_;
  const notifier::Provider* provider_;
  std::string prefix_;
  const config& config_;
};

// Where a failed read goes: the service stops at the first (its start-up reports one problem),
// the check command notes every one and reads on.
class Problems {
 public:
  explicit Problems(std::vector<platform::Error>* all) : all_(all) {}
  // Whether reading stops here: `st` failed and only the first failure is wanted.
  bool Stop(const platform::Status& st) {
    if (st.ok()) return false;
    if (all_ != nullptr) {
      all_->push_back(st.error());
      return false;
    }
    first_ = st.error();
    return true;
  }
  bool Stop(const platform::Error& e) { return Stop(platform::Status(e)); }
  const platform::Error& First() const { return *first_; }

 private:
  std::vector<platform::Error>* all_;
  std::optional<platform::Error> first_;
};

// A base topic (SWITCH_TOPIC, HOMEASSISTANT_DISCOVERY): one topic name, under which the others
// are made by appending "/..." parts.
platform::Status checkBaseTopic(const char* variable, const std::string& topic) {
  if (!platform::mqtt::CheckTopic(topic).ok() || topic.ends_with('/')) {
    return platform::Error::New(std::string(variable) + " must be an MQTT topic without +, #, NUL or a trailing /, not " +
                                platform::text::Quote(topic));
  }
  return platform::Status::Ok();
}

// The switches: their base topic, Home Assistant's discovery prefix, and the broker connection
// they keep, from the MQTT destination's own settings, whether or not it is a destination.
platform::Status readSwitches(const Getenv& getenv, config& c) {
  c.switch_topic = Trimmed(getenv, "SWITCH_TOPIC");
  c.discovery = Trimmed(getenv, "HOMEASSISTANT_DISCOVERY");
  if (!c.switch_topic.empty()) {
    if (platform::Status st = checkBaseTopic("SWITCH_TOPIC", c.switch_topic); !st.ok()) return st;
  }
  if (!c.discovery.empty()) {
    if (c.switch_topic.empty()) {
      return platform::Error::New("HOMEASSISTANT_DISCOVERY is set, but SWITCH_TOPIC is not: discovery describes the switches");
    }
    if (platform::Status st = checkBaseTopic("HOMEASSISTANT_DISCOVERY", c.discovery); !st.ok()) return st;
  }
  if (c.switch_topic.empty()) return platform::Status::Ok();
  notifier::MQTTDestination::Settings settings;
  settings.URL = Trimmed(getenv, "MQTT_URL");
  if (settings.URL.empty()) {
    return platform::Error::New("SWITCH_TOPIC is set, but MQTT_URL is not: the switches need the broker");
  }
  settings.Username = Trimmed(getenv, "MQTT_USERNAME");
  if (platform::Status st = secretFromEnv(getenv, "MQTT_PASSWORD", settings.Password); !st.ok()) return st;
  settings.ClientID = Trimmed(getenv, "MQTT_CLIENT_ID");
  platform::Result<platform::mqtt::Options> options =
      notifier::MQTTDestination::BrokerOptions(c.camera, std::move(settings));
  if (!options.ok()) return platform::Error::Wrap("MQTT_URL", options.error());
  // Said by the broker when this process goes away without a word, and by the process itself on
  // an orderly stop.
  options->will = std::make_pair(c.switch_topic + "/availability", std::string("offline"));
  platform::Result<platform::mqtt::Publisher> broker = platform::mqtt::Publisher::Open(std::move(*options));
  if (!broker.ok()) return broker.error();
  c.broker = std::move(*broker);
  return platform::Status::Ok();
}

// One destination: its own shared settings, each the global one when unset or blank, then its
// provider's row.
platform::Result<Route> readRoute(const Getenv& getenv, const notifier::Provider& provider, const config& c,
                                  Problems& problems) {
  const SharedSettings own(getenv, &provider, c);
  Route r;
  r.provider = &provider;
  notifier::Notifier& n = r.notifier;
  n.Labels = c.labels;
  n.MinimumConfidence = c.confidence;
  double cooldown = c.cooldown;
  n.Quiet = c.quiet;
  notifier::Wording wording = c.wording;
  n.QuietExceptLabels = c.quiet_except;
  // The global grouping and catch-up are for the destinations that send a text.
  if (provider.text) {
    n.GroupMS = c.group_ms;
    n.MaxAgeMS = c.max_age_ms;
  }
  own.Labels(n.Labels);
  if (problems.Stop(own.Confidence(n.MinimumConfidence))) return problems.First();
  if (problems.Stop(own.Cooldown(cooldown))) return problems.First();
  if (problems.Stop(own.Quiet(n.Quiet))) return problems.First();
  own.QuietExcept(n.QuietExceptLabels);
  if (problems.Stop(own.Wording(wording))) return problems.First();
  if (problems.Stop(own.Link(wording))) return problems.First();
  if (problems.Stop(own.Summaries(n.GroupMS, n.MaxAgeMS, wording))) return problems.First();
  if (cooldown > 0) n.Cooldown = std::make_shared<notifier::Cooldown>(cooldown);
  if (provider.text && (wording.Text || wording.Title || wording.SummaryText || wording.SummaryTitle || wording.Link)) {
    n.Wording = std::make_shared<const notifier::Wording>(std::move(wording));
  }
  platform::Result<notifier::Opening> opening = readProvider(getenv, provider, c.camera);
  // Without its settings the destination cannot be opened at all.
  if (!opening.ok()) return opening.error();
  opening->broker = c.broker;
  if (provider.check != nullptr && problems.Stop(provider.check(*opening))) return problems.First();
  n.Destination = provider.open(*opening);
  return r;
}

}  // namespace

platform::Result<config> fromEnv() {
  return fromEnv([](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  });
}

platform::Result<config> fromEnv(const Getenv& getenv) { return read(getenv, nullptr); }

Checked checkEnv(const Getenv& getenv) {
  Checked out;
  platform::Result<config> c = read(getenv, &out.problems);
  if (c.ok()) out.cfg = std::move(*c);
  return out;
}

platform::Result<config> read(const Getenv& getenv, std::vector<platform::Error>* all) {
  Problems problems(all);
  config c;
  c.base = Trimmed(getenv, "OSTRA_BASE_URL");
  if (problems.Stop(secretFromEnv(getenv, "OSTRA_API_TOKEN", c.token))) return problems.First();
  c.token = TrimSpace(c.token);  // trimmed as it always was, also when it comes from a file
  c.camera = Trimmed(getenv, "CAMERA_ID");
  c.name = Trimmed(getenv, "CAMERA_NAME");
  c.source = Trimmed(getenv, "SOURCE");
  const SharedSettings global(getenv, nullptr, c);
  global.Labels(c.labels);
  const std::string state = Trimmed(getenv, "OSTRA_PLUGIN_STATE_DIR");
  c.cursor = platform::text::PathJoin(state, "cursor.json");

  if (problems.Stop(global.Confidence(c.confidence))) return problems.First();
  if (problems.Stop(global.Cooldown(c.cooldown))) return problems.First();

  if (std::string raw = Trimmed(getenv, "MAX_PAGES_PER_TICK"); !raw.empty()) {
    const char* end = raw.data() + raw.size();
    auto [stop, ec] = std::from_chars(raw.data(), end, c.max_pages);
    if (ec != std::errc() || stop != end || c.max_pages < 1 || c.max_pages > kMaxPagesPerTick) {
      c.max_pages = 1;
      if (problems.Stop(platform::Error::New("MAX_PAGES_PER_TICK must be a whole number from 1 to " +
                                             std::to_string(kMaxPagesPerTick) + ", not " + platform::text::Quote(raw)))) {
        return problems.First();
      }
    }
  }

  // The wording and the quiet hours of every destination that has none of its own; checked
  // here even when no destination uses them, since a mistake in them is still a mistake.
  if (problems.Stop(global.Quiet(c.quiet))) return problems.First();
  global.QuietExcept(c.quiet_except);
  if (problems.Stop(global.Wording(c.wording))) return problems.First();
  if (problems.Stop(global.Link(c.wording))) return problems.First();
  if (problems.Stop(global.Summaries(c.group_ms, c.max_age_ms, c.wording))) return problems.First();
  if (problems.Stop(readSwitches(getenv, c))) return problems.First();

  // One name is read as it always was: an unknown one is the missing-requirement error below.
  // In a list every name must be known and named once.
  const std::vector<std::string> names = split(getenv("PROVIDER"));
  std::vector<const notifier::Provider*> providers;
  for (size_t i = 0; i < names.size(); ++i) {
    const notifier::Provider* p = notifier::FindProvider(names[i]);
    if (names.size() == 1) {
      if (p != nullptr) providers.push_back(p);
      break;
    }
    if (p == nullptr) {
      if (problems.Stop(platform::Error::New("PROVIDER names an unknown provider " + platform::text::Quote(names[i])))) {
        return problems.First();
      }
      continue;
    }
    bool twice = false;
    for (const notifier::Provider* earlier : providers) twice = twice || earlier == p;
    if (twice) {
      if (problems.Stop(platform::Error::New("PROVIDER names " + platform::text::Quote(names[i]) + " twice"))) {
        return problems.First();
      }
      continue;
    }
    providers.push_back(p);
  }
  for (const notifier::Provider* p : providers) {
    platform::Result<Route> r = readRoute(getenv, *p, c, problems);
    if (!r.ok()) {
      if (problems.Stop(r.error())) return problems.First();
      continue;
    }
    r->cursor_path =
        providers.size() == 1 ? c.cursor : platform::text::PathJoin(state, "cursor-" + std::string(p->name) + ".json");
    c.routes.push_back(std::move(*r));
  }

  c.metrics_file = Trimmed(getenv, "METRICS_FILE");

  if (c.base.empty() || c.camera.empty() || state.empty() || (c.routes.empty() && providers.empty())) {
    if (problems.Stop(configError())) return problems.First();
  }
  return c;
}

}  // namespace service
