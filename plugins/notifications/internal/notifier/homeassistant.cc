// The Home Assistant destination: the notify service called through the REST API. The service
// name is one path segment (escaped as one), so no setting can reach another endpoint of the API
// with the user's token; the token travels only in its header, which no error text quotes.
#include "notifier/homeassistant.h"

#include <string>
#include <utility>

#include "notifier/chat_text.h"
#include "platform/json.h"
#include "platform/url.h"

namespace notifier {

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
  std::shared_ptr<HomeAssistantDestination> d(new HomeAssistantDestination);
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
  platform::json::Writer w;
  w.BeginObject();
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
