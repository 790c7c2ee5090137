// Home Assistant's notify service, which pushes to its companion app on a phone (or to any
// notifier the user set up there), through Home Assistant's own REST API.
#pragma once

#include <memory>
#include <string>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// One POST <URL>/api/services/notify/<service> with "Authorization: Bearer <token>" (a
// long-lived access token) and the JSON body {"message": ..., "title": ...}: the texts every text
// destination sends, templates included. Accepted only on HTTP 200, the answer of a service call
// that ran (https://developers.home-assistant.io/docs/api/rest/, "POST
// /api/services/<domain>/<service>").
class HomeAssistantDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;      // the Home Assistant base URL, e.g. http://homeassistant.local:8123
    std::string Token;    // a long-lived access token
    std::string Service;  // the notify service, e.g. mobile_app_pixel_7
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  HomeAssistantDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;       // <URL>/api/services/notify/<service, one path segment>
  std::string authorization_;  // "Bearer <token>"
  platform::http::Acceptance accept_;
};

}  // namespace notifier
