// Reading the configuration from the environment. The order of the reads is deliberate: a
// malformed MINIMUM_CONFIDENCE or COOLDOWN_SECONDS is reported before any missing setting, and
// a provider's variables (secrets among them) are not even looked at unless it is chosen.
#include "notifications/config.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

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

  auto client = std::make_shared<platform::http::Client>(kDestinationTimeout);
  std::string provider = Trimmed(getenv, "PROVIDER");
  if (provider == "webhook") {
    notifier::WebhookDestination d;
    d.Client = client;
    d.URL = Trimmed(getenv, "WEBHOOK_URL");
    if (platform::Status err = secretFromEnv(getenv, "WEBHOOK_SECRET", d.Secret); !err.ok()) return err.error();
    c.destination = std::make_shared<notifier::WebhookDestination>(std::move(d));
  } else if (provider == "telegram") {
    notifier::TelegramDestination d;
    d.Client = client;
    if (platform::Status err = secretFromEnv(getenv, "TELEGRAM_BOT_TOKEN", d.BotToken); !err.ok()) return err.error();
    d.ChatID = Trimmed(getenv, "TELEGRAM_CHAT_ID");
    c.destination = std::make_shared<notifier::TelegramDestination>(std::move(d));
  } else if (provider == "resend") {
    notifier::ResendDestination d;
    d.Client = client;
    if (platform::Status err = secretFromEnv(getenv, "RESEND_API_KEY", d.APIKey); !err.ok()) return err.error();
    d.From = Trimmed(getenv, "EMAIL_FROM");
    d.To = Trimmed(getenv, "EMAIL_TO");
    c.destination = std::make_shared<notifier::ResendDestination>(std::move(d));
  } else if (provider == "ntfy") {
    auto d = std::make_shared<notifier::NtfyDestination>();
    d->Client = client;
    d->URL = Trimmed(getenv, "NTFY_URL");
    if (auto st = secretFromEnv(getenv, "NTFY_TOKEN", d->Token); !st.ok()) return st.error();
    d->Priority = Trimmed(getenv, "NTFY_PRIORITY");
    c.destination = std::move(d);
  } else if (provider == "pushover") {
    auto d = std::make_shared<notifier::PushoverDestination>();
    d->Client = client;
    if (auto st = secretFromEnv(getenv, "PUSHOVER_TOKEN", d->Token); !st.ok()) return st.error();
    d->User = Trimmed(getenv, "PUSHOVER_USER");
    d->Priority = Trimmed(getenv, "PUSHOVER_PRIORITY");
    c.destination = std::move(d);
  } else if (provider == "discord") {
    auto d = std::make_shared<notifier::DiscordDestination>();
    d->Client = client;
    // Its path is the credential: a secret, untrimmed.
    if (auto st = secretFromEnv(getenv, "DISCORD_WEBHOOK_URL", d->WebhookURL); !st.ok()) return st.error();
    c.destination = std::move(d);
  } else if (provider == "slack") {
    auto d = std::make_shared<notifier::SlackDestination>();
    d->Client = client;
    // Its path is the credential: a secret, untrimmed.
    if (auto st = secretFromEnv(getenv, "SLACK_WEBHOOK_URL", d->URL); !st.ok()) return st.error();
    c.destination = std::move(d);
  } else if (provider == "gotify") {
    auto d = std::make_shared<notifier::GotifyDestination>();
    d->Client = client;
    d->BaseURL = Trimmed(getenv, "GOTIFY_URL");
    if (auto st = secretFromEnv(getenv, "GOTIFY_TOKEN", d->Token); !st.ok()) return st.error();
    d->Priority = Trimmed(getenv, "GOTIFY_PRIORITY");
    c.destination = std::move(d);
  } else if (provider == "matrix") {
    auto d = std::make_shared<notifier::MatrixDestination>();
    d->Client = client;
    d->HomeserverURL = Trimmed(getenv, "MATRIX_HOMESERVER_URL");
    if (auto st = secretFromEnv(getenv, "MATRIX_ACCESS_TOKEN", d->AccessToken); !st.ok()) return st.error();
    d->RoomID = Trimmed(getenv, "MATRIX_ROOM_ID");
    c.destination = std::move(d);
  } else if (provider == "mqtt") {
    // The camera names the default topic and client id; the HTTP client is not used.
    auto d = std::make_shared<notifier::MQTTDestination>(c.camera);
    d->URL = Trimmed(getenv, "MQTT_URL");
    d->Topic = Trimmed(getenv, "MQTT_TOPIC");
    d->Username = Trimmed(getenv, "MQTT_USERNAME");
    if (platform::Status st = secretFromEnv(getenv, "MQTT_PASSWORD", d->Password); !st.ok()) {
      return st.error();
    }
    d->ClientID = Trimmed(getenv, "MQTT_CLIENT_ID");
    c.destination = std::move(d);
  }

  c.provider = provider;
  c.metrics_file = Trimmed(getenv, "METRICS_FILE");

  if (c.base.empty() || c.camera.empty() || Trimmed(getenv, "OSTRA_PLUGIN_STATE_DIR").empty() ||
      c.destination == nullptr) {
    return configError();
  }
  return c;
}

}  // namespace service
