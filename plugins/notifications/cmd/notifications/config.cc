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
  c.cursor = platform::text::PathJoin(Trimmed(getenv, "OSTRA_PLUGIN_STATE_DIR"), "cursor.json");

  if (std::string raw = Trimmed(getenv, "MINIMUM_CONFIDENCE"); !raw.empty()) {
    platform::Result<double> v = platform::text::ParseFloat(raw);
    if (!v.ok()) return v.error();
    c.confidence = *v;
  }
  // Unlike the confidence, judged here: a cooldown that cannot work would otherwise go unnoticed.
  if (std::string raw = Trimmed(getenv, "COOLDOWN_SECONDS"); !raw.empty()) {
    platform::Result<double> v = platform::text::ParseFloat(raw);
    if (!v.ok()) return v.error();
    if (!(std::isfinite(*v) && *v >= 0)) {
      return platform::Error::New("COOLDOWN_SECONDS must be a finite number of seconds, 0 or more, not " +
                                  platform::text::Quote(raw));
    }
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

  c.provider = Trimmed(getenv, "PROVIDER");
  if (const notifier::Provider* p = notifier::FindProvider(c.provider)) {
    platform::Result<notifier::Opening> opening = readProvider(getenv, *p, c.camera);
    if (!opening.ok()) return opening.error();
    c.destination = p->open(*opening);
  }

  if (c.base.empty() || c.camera.empty() || Trimmed(getenv, "OSTRA_PLUGIN_STATE_DIR").empty() ||
      c.destination == nullptr) {
    return configError();
  }
  return c;
}

}  // namespace service
