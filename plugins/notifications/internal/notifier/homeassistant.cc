// The Home Assistant destination: the notify service called through the REST API. The service
// name is one path segment (escaped as one), so no setting can reach another endpoint of the API
// with the user's token; the token travels only in its header, which no error text quotes.
#include "notifier/homeassistant.h"

#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

constexpr std::string_view kHigh = "high";
constexpr std::string_view kPriorityRule = "homeassistant priority must be normal or high";

std::optional<std::string> wirePriority(std::string_view given) {
  for (std::string_view p : {"normal", "high"}) {
    if (platform::text::EqualFold(given, p)) return std::string(p);
  }
  return std::nullopt;
}

// New with the map, so a wrong single value stops the start-up too.
platform::Result<PriorityMap> priorityFrom(std::string_view value) {
  return PriorityMap::Read("HOMEASSISTANT_PRIORITY", value, wirePriority, kPriorityRule,
                           "HOMEASSISTANT_PRIORITY must be normal or high, or a map of them by label, not " +
                               platform::text::Quote(value));
}

}  // namespace

platform::Status HomeAssistantDestination::CheckPriority(std::string_view priority) {
  platform::Result<PriorityMap> m = priorityFrom(priority);
  if (!m.ok()) return m.error();
  return platform::Status::Ok();
}

DestinationPtr HomeAssistantDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  using platform::Error;
  if (!platform::url::IsHTTPURL(settings.URL)) {
    return std::make_shared<Unusable>(Error::New("homeassistant URL must be http or https"));
  }
  if (settings.Token.empty()) return std::make_shared<Unusable>(Error::New("homeassistant token is required"));
  // "." and ".." are path segments that a URL resolves away: they would name another endpoint.
  if (settings.Service.empty() || settings.Service == "." || settings.Service == ".." ||
      settings.Service.find('/') != std::string::npos) {
    return std::make_shared<Unusable>(
        Error::New("homeassistant service must name a notify service, such as mobile_app_pixel_7"));
  }
  platform::Result<PriorityMap> priority = priorityFrom(settings.Priority);
  if (!priority.ok()) return std::make_shared<Unusable>(priority.error());
  std::shared_ptr<HomeAssistantDestination> d(new HomeAssistantDestination);
  d->priority_ = std::move(*priority);
  d->client_ = std::move(client);
  d->endpoint_ = std::string(platform::url::TrimTrailingSlashes(settings.URL)) + "/api/services/notify/" +
                 platform::url::PathEscape(settings.Service);
  d->authorization_ = platform::http::Bearer(settings.Token);
  d->accept_.label = "homeassistant delivery";
  d->accept_.status = 200;
  return d;
}

platform::Status HomeAssistantDestination::Send(const platform::Context& ctx, const Message& message) const {
  // The notify service's data: its members in ascending byte order, as every mapping this
  // system writes.
  const std::string* priority = priority_.For(message.Detection.Label);
  const bool high = priority != nullptr && *priority == kHigh;
  const std::optional<std::string> link = CameraLink(message);
  platform::json::Writer w;
  w.BeginObject();
  if (high || link) {
    w.Key("data");
    w.BeginObject();
    // https://companion.home-assistant.io/docs/notifications/notifications-basic#opening-a-url:
    // Android opens "clickAction", iOS "url", when the notification is tapped.
    if (link) {
      w.Key("clickAction");
      w.String(*link);
    }
    if (high) {
      // https://companion.home-assistant.io/docs/notifications/critical-notifications (Android):
      // "set priority: high and ttl: 0" so that the phone rings at once, not when its screen
      // next turns on;
      // https://companion.home-assistant.io/docs/notifications/notifications-basic#interruption-level (iOS):
      // "time-sensitive" shows at once, through a Focus that lets it.
      w.Key("priority");
      w.String(kHigh);
      w.Key("push");
      w.BeginObject();
      w.Key("interruption-level");
      w.String("time-sensitive");
      w.EndObject();
      w.Key("ttl");
      w.Int(0);
    }
    if (link) {
      w.Key("url");
      w.String(*link);
    }
    w.EndObject();
  }
  w.Key("message");
  w.String(chatText(message.Text()));
  w.Key("title");
  w.String(chatText(message.Title()));
  w.EndObject();
  return platform::http::Send(
      client_.get(),
      platform::http::NewRequest(ctx, "POST", endpoint_, w.Take(),
                                 {{"Authorization", authorization_}, {"Content-Type", "application/json"}}),
      accept_);
}

}  // namespace notifier
