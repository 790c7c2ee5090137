// Home Assistant's notify service, which pushes to its companion app on a phone (or to any
// notifier the user set up there), through Home Assistant's own REST API.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "notifier/priority_map.h"
#include "platform/http.h"

namespace notifier {

// One POST <URL>/api/services/notify/<service> with "Authorization: Bearer <token>" (a
// long-lived access token) and the JSON body {"message": ..., "title": ...}: the texts every text
// destination sends, templates included. Accepted only on HTTP 200, the answer of a service call
// that ran (https://developers.home-assistant.io/docs/api/rest/, "POST
// /api/services/<domain>/<service>").
//
// The companion apps read more from the call's "data": a message with a link to the camera sends
// it as "url" (iOS) and "clickAction" (Android), the page that tapping the notification opens;
// priority "high" sends what each app documents for a push that must not wait: Android's
// "priority": "high" with "ttl": 0, iOS's "push": {"interruption-level": "time-sensitive"}.
// Without either, no "data" is sent.
class HomeAssistantDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;      // the Home Assistant base URL, e.g. http://homeassistant.local:8123
    std::string Token;    // a long-lived access token
    std::string Service;  // the notify service, e.g. mobile_app_pixel_7
    // normal or high, or a map of them by label (priority_map.h); empty: nothing is sent
    std::string Priority = {};
  };
  // Start-up's check of the priority, a single value or a map: the error names
  // HOMEASSISTANT_PRIORITY (and the item).
  static platform::Status CheckPriority(std::string_view priority);
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  HomeAssistantDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;       // <URL>/api/services/notify/<service, one path segment>
  std::string authorization_;  // "Bearer <token>"
  PriorityMap priority_;       // "normal" or "high"
  platform::http::Acceptance accept_;
};

}  // namespace notifier
