// Reading the configuration from the environment. The order of the reads is deliberate: a
// malformed MINIMUM_CONFIDENCE is reported before any missing setting, and a provider's
// variables (secrets among them) are not even looked at unless that provider is chosen.
#include "config.h"

#include <chrono>
#include <cstdlib>

#include "platform/http.h"
#include "platform/text.h"

namespace service {
namespace {

using platform::text::TrimSpace;

constexpr std::chrono::seconds kDestinationTimeout{20};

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

platform::Result<config> fromEnv() {
  return fromEnv([](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  });
}

platform::Result<config> fromEnv(const Getenv& getenv) {
  config c;
  c.base = Trimmed(getenv, "OSTRA_BASE_URL");
  c.token = Trimmed(getenv, "OSTRA_API_TOKEN");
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

  auto client = std::make_shared<platform::http::Client>(kDestinationTimeout);
  std::string provider = Trimmed(getenv, "PROVIDER");
  if (provider == "webhook") {
    notifier::WebhookDestination d;
    d.Client = client;
    d.URL = Trimmed(getenv, "WEBHOOK_URL");
    d.Secret = getenv("WEBHOOK_SECRET");
    c.destination = std::make_shared<notifier::WebhookDestination>(std::move(d));
  } else if (provider == "telegram") {
    notifier::TelegramDestination d;
    d.Client = client;
    d.BotToken = getenv("TELEGRAM_BOT_TOKEN");
    d.ChatID = Trimmed(getenv, "TELEGRAM_CHAT_ID");
    c.destination = std::make_shared<notifier::TelegramDestination>(std::move(d));
  } else if (provider == "resend") {
    notifier::ResendDestination d;
    d.Client = client;
    d.APIKey = getenv("RESEND_API_KEY");
    d.From = Trimmed(getenv, "EMAIL_FROM");
    d.To = Trimmed(getenv, "EMAIL_TO");
    c.destination = std::make_shared<notifier::ResendDestination>(std::move(d));
  } else if (provider == "mqtt") {
    // The camera names the default topic and client id; the HTTP client is not used.
    auto d = std::make_shared<notifier::MQTTDestination>(c.camera);
    d->URL = Trimmed(getenv, "MQTT_URL");
    d->Topic = Trimmed(getenv, "MQTT_TOPIC");
    d->Username = Trimmed(getenv, "MQTT_USERNAME");
    d->Password = getenv("MQTT_PASSWORD");
    d->ClientID = Trimmed(getenv, "MQTT_CLIENT_ID");
    c.destination = std::move(d);
  }

  if (c.base.empty() || c.camera.empty() || Trimmed(getenv, "OSTRA_PLUGIN_STATE_DIR").empty() ||
      c.destination == nullptr) {
    return configError();
  }
  return c;
}

}  // namespace service
