// Reading the configuration from the environment. The order of the reads is deliberate: a
// malformed MINIMUM_CONFIDENCE or COOLDOWN_SECONDS is reported before any missing setting, and
// a provider's variables (secrets among them) are not even looked at unless it is chosen.
#include "notifications/config.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "notifier/providers.h"
#include "platform/http.h"
#include "platform/text.h"
#include "sidecar/sidecar.h"

namespace service {
namespace {

using platform::text::TrimSpace;

constexpr std::chrono::seconds kDestinationTimeout{20};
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

// A cooldown that cannot work is refused at start-up, where it would otherwise go unnoticed.
platform::Result<double> parseCooldown(std::string_view variable, const std::string& raw) {
  platform::Result<double> v = platform::text::ParseFloat(raw);
  if (!v.ok()) return v.error();
  if (!(std::isfinite(*v) && *v >= 0)) {
    return platform::Error::New(std::string(variable) + " must be a finite number of seconds, 0 or more, not " +
                                platform::text::Quote(raw));
  }
  return *v;
}

platform::Result<std::shared_ptr<const notifier::QuietHours>> readQuietHours(std::string_view variable,
                                                                            std::string_view raw) {
  platform::Result<notifier::QuietHours> q = notifier::QuietHours::Parse(raw);
  if (!q.ok()) return platform::Error::Wrap(variable, q.error());
  if (q->empty()) return std::shared_ptr<const notifier::QuietHours>();
  return std::make_shared<const notifier::QuietHours>(std::move(*q));
}

// Taken as written, white space and line breaks included: they are part of the text.
platform::Result<std::shared_ptr<const notifier::Template>> readTemplate(std::string_view variable,
                                                                         std::string_view raw) {
  platform::Result<std::shared_ptr<const notifier::Template>> t = notifier::Template::Parse(raw);
  if (!t.ok()) return platform::Error::Wrap(variable, t.error());
  return t;
}

// One destination: its own filter settings (<P>_LABELS, <P>_MINIMUM_CONFIDENCE,
// <P>_COOLDOWN_SECONDS, each the global one when unset or blank), then its provider's row.
platform::Result<route> readRoute(const Getenv& getenv, const notifier::Provider& provider, const config& c) {
  const std::string prefix = platform::text::AsciiUpper(provider.name) + "_";
  route r;
  r.provider = std::string(provider.name);
  r.labels = c.labels;
  r.confidence = c.confidence;
  r.cooldown = c.cooldown;
  const std::string labels = prefix + "LABELS";
  if (std::string raw = getenv(labels.c_str()); !TrimSpace(raw).empty()) r.labels = split(raw);
  const std::string confidence = prefix + "MINIMUM_CONFIDENCE";
  if (std::string raw = Trimmed(getenv, confidence.c_str()); !raw.empty()) {
    platform::Result<double> v = platform::text::ParseFloat(raw);
    if (!v.ok()) return platform::Error::Wrap(confidence, v.error());
    r.confidence = *v;
  }
  const std::string cooldown = prefix + "COOLDOWN_SECONDS";
  if (std::string raw = Trimmed(getenv, cooldown.c_str()); !raw.empty()) {
    platform::Result<double> v = platform::text::ParseFloat(raw);
    if (!v.ok()) return platform::Error::Wrap(cooldown, v.error());
    v = parseCooldown(cooldown, raw);  // the range, in the global variable's words
    if (!v.ok()) return v.error();
    r.cooldown = *v;
  }
  const std::string quiet = prefix + "QUIET_HOURS";
  r.quiet = c.quiet;
  if (std::string raw = getenv(quiet.c_str()); !TrimSpace(raw).empty()) {
    platform::Result<std::shared_ptr<const notifier::QuietHours>> q = readQuietHours(quiet, raw);
    if (!q.ok()) return q.error();
    r.quiet = std::move(*q);
  }
  notifier::Wording wording = c.wording;
  // One of the destination's own wording variables: its value, or the empty text when it is
  // unset or blank. Set for a destination whose body no template changes, it can only be a
  // mistake.
  auto own = [&](const std::string& variable) -> platform::Result<std::string> {
    std::string raw = getenv(variable.c_str());
    if (TrimSpace(raw).empty()) return std::string();
    if (!provider.text) {
      return platform::Error::New(variable + " is set, but " + std::string(provider.name) +
                                  " sends the notification's JSON record, which no template changes");
    }
    return raw;
  };
  for (auto [suffix, slot] : {std::pair{"MESSAGE_TEMPLATE", &wording.Text}, std::pair{"TITLE_TEMPLATE", &wording.Title}}) {
    const std::string variable = prefix + suffix;
    platform::Result<std::string> raw = own(variable);
    if (!raw.ok()) return raw.error();
    if (raw->empty()) continue;
    platform::Result<std::shared_ptr<const notifier::Template>> t = readTemplate(variable, *raw);
    if (!t.ok()) return t.error();
    *slot = std::move(*t);
  }
  const std::string names = prefix + "LABEL_NAMES";
  platform::Result<std::string> raw_names = own(names);
  if (!raw_names.ok()) return raw_names.error();
  if (!raw_names->empty()) {
    platform::Result<notifier::LabelNames> n = notifier::LabelNames::Parse(*raw_names);
    if (!n.ok()) return platform::Error::Wrap(names, n.error());
    wording.Names = std::move(*n);
  }
  if (provider.text && (wording.Text || wording.Title)) {
    r.wording = std::make_shared<const notifier::Wording>(std::move(wording));
  }
  platform::Result<notifier::Opening> opening = readProvider(getenv, provider, c.camera);
  if (!opening.ok()) return opening.error();
  r.destination = provider.open(*opening);
  return r;
}

}  // namespace

platform::Result<config> fromEnv() {
  return fromEnv([](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  });
}

platform::Result<config> fromEnv(const Getenv& getenv) {
  config c;
  c.base = Trimmed(getenv, "OSTRA_BASE_URL");
  if (platform::Status err = secretFromEnv(getenv, "OSTRA_API_TOKEN", c.token); !err.ok()) return err.error();
  c.token = TrimSpace(c.token);  // trimmed as it always was, also when it comes from a file
  c.camera = Trimmed(getenv, "CAMERA_ID");
  c.name = Trimmed(getenv, "CAMERA_NAME");
  c.source = Trimmed(getenv, "SOURCE");
  c.labels = split(getenv("LABELS"));
  const std::string state = Trimmed(getenv, "OSTRA_PLUGIN_STATE_DIR");
  c.cursor = platform::text::PathJoin(state, "cursor.json");

  if (std::string raw = Trimmed(getenv, "MINIMUM_CONFIDENCE"); !raw.empty()) {
    platform::Result<double> v = platform::text::ParseFloat(raw);
    if (!v.ok()) return v.error();
    c.confidence = *v;
  }
  if (std::string raw = Trimmed(getenv, "COOLDOWN_SECONDS"); !raw.empty()) {
    platform::Result<double> v = parseCooldown("COOLDOWN_SECONDS", raw);
    if (!v.ok()) return v.error();
    c.cooldown = *v;
  }

  if (std::string raw = Trimmed(getenv, "MAX_PAGES_PER_TICK"); !raw.empty()) {
    const char* end = raw.data() + raw.size();
    auto [stop, ec] = std::from_chars(raw.data(), end, c.max_pages);
    if (ec != std::errc() || stop != end || c.max_pages < 1 || c.max_pages > kMaxPagesPerTick) {
      return platform::Error::New("MAX_PAGES_PER_TICK must be a whole number from 1 to " +
                                  std::to_string(kMaxPagesPerTick) + ", not " + platform::text::Quote(raw));
    }
  }

  // The wording and the quiet hours of every destination that has none of its own; checked
  // here even when no destination uses them, since a mistake in them is still a mistake.
  if (std::string raw = getenv("QUIET_HOURS"); !TrimSpace(raw).empty()) {
    platform::Result<std::shared_ptr<const notifier::QuietHours>> q = readQuietHours("QUIET_HOURS", raw);
    if (!q.ok()) return q.error();
    c.quiet = std::move(*q);
  }
  for (auto [variable, slot] :
       {std::pair{"MESSAGE_TEMPLATE", &c.wording.Text}, std::pair{"TITLE_TEMPLATE", &c.wording.Title}}) {
    std::string raw = getenv(variable);
    if (TrimSpace(raw).empty()) continue;
    platform::Result<std::shared_ptr<const notifier::Template>> t = readTemplate(variable, raw);
    if (!t.ok()) return t.error();
    *slot = std::move(*t);
  }
  if (std::string raw = getenv("LABEL_NAMES"); !TrimSpace(raw).empty()) {
    platform::Result<notifier::LabelNames> n = notifier::LabelNames::Parse(raw);
    if (!n.ok()) return platform::Error::Wrap("LABEL_NAMES", n.error());
    c.wording.Names = std::move(*n);
  }

  // One name is read as it always was: an unknown one is the missing-requirement error below.
  // In a list every name must be known and named once.
  const std::vector<std::string> names = split(getenv("PROVIDER"));
  if (names.size() > 1) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (notifier::FindProvider(names[i]) == nullptr) {
        return platform::Error::New("PROVIDER names an unknown provider " + platform::text::Quote(names[i]));
      }
      for (size_t j = 0; j < i; ++j) {
        if (names[j] == names[i]) {
          return platform::Error::New("PROVIDER names " + platform::text::Quote(names[i]) + " twice");
        }
      }
    }
  }
  c.provider = names.size() == 1 ? names[0] : "";
  for (const std::string& name : names) {
    const notifier::Provider* p = notifier::FindProvider(name);
    if (p == nullptr) break;
    platform::Result<route> r = readRoute(getenv, *p, c);
    if (!r.ok()) return r.error();
    r->cursor = names.size() == 1 ? c.cursor : platform::text::PathJoin(state, "cursor-" + name + ".json");
    c.routes.push_back(std::move(*r));
  }
  if (c.routes.size() == 1) c.destination = c.routes[0].destination;

  c.metrics_file = Trimmed(getenv, "METRICS_FILE");

  if (c.base.empty() || c.camera.empty() || state.empty() || c.routes.empty()) return configError();
  return c;
}

}  // namespace service
