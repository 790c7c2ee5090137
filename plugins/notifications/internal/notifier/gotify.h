// Gotify, the self-hosted push server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "notifier/priority_map.h"
#include "platform/http.h"

namespace notifier {

// The Gotify extras key that carries the delivery id ({"id": ...}), in Gotify's
// "<top-namespace>::<key>" form under a namespace of our own.
inline constexpr std::string_view kGotifyDeliveryExtra = "ostra::delivery";

// POST <BaseURL>/message with the application token in X-Gotify-Key. The title is the e-mail
// subject ("OSTRA detection: <label>"). A message with a link to the camera carries it as the
// extra that the Gotify clients open when the notification is tapped
// ("client::notification": {"click": {"url": ...}}).
class GotifyDestination final : public Destination {
 public:
  struct Settings {
    std::string BaseURL;   // the server, e.g. https://push.example.net
    std::string Token;     // an application token
    // a whole number 0..10, or a map of them by label (priority_map.h); empty: the
    // application's default priority
    std::string Priority;
  };
  // Start-up's check of a priority map (a single value is left to Open, as it always was): the
  // error names GOTIFY_PRIORITY and the item.
  static platform::Status CheckPriority(std::string_view priority);
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  GotifyDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;  // <base>/message
  std::string token_;
  PriorityMap priority_;
  platform::http::Acceptance accept_;
};

}  // namespace notifier
