// Gotify, the self-hosted push server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// The Gotify extras key that carries the delivery id ({"id": ...}), in Gotify's
// "<top-namespace>::<key>" form under a namespace of our own.
inline constexpr std::string_view kGotifyDeliveryExtra = "ostra::delivery";

// POST <BaseURL>/message with the application token in X-Gotify-Key. The title is the e-mail
// subject ("OSTRA detection: <label>").
class GotifyDestination final : public Destination {
 public:
  struct Settings {
    std::string BaseURL;   // the server, e.g. https://push.example.net
    std::string Token;     // an application token
    std::string Priority;  // a whole number 0..10; empty: the application's default priority
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  GotifyDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;  // <base>/message
  std::string token_;
  int priority_ = -1;     // -1: none
  platform::http::Acceptance accept_;
};

}  // namespace notifier
