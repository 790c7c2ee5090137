// Pushing to phones through Pushover.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// Public endpoint used when no base is given (scheme and host only).
inline constexpr std::string_view kDefaultPushoverBaseURL = "https://api.pushover.net";

// Pushover's message API: a form-encoded POST to <base>/1/messages.json with the application
// token, the user (or group) key, the message's one-line text, the title ("OSTRA detection:
// <label>"), the detection's time in seconds as the timestamp the phone shows, and the
// priority when one is set. Accepted only on HTTP 200 with "status":1 in the JSON answer.
// Pushover has no idempotency key: a retry after an answer that was lost on the way can show
// the notification twice.
class PushoverDestination final : public Destination {
 public:
  struct Settings {
    std::string BaseURL;   // empty: kDefaultPushoverBaseURL
    std::string Token;     // the application's API token
    std::string User;      // user or group key
    std::string Priority;  // -2, -1, 0 or 1; empty: Pushover's default (0)
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  PushoverDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;  // <base>/1/messages.json
  Settings settings_;
  platform::http::Acceptance accept_;
};

// Pushover's limits, counted in characters (code points).
inline constexpr size_t kPushoverMaxMessageChars = 1024;
inline constexpr size_t kPushoverMaxTitleChars = 250;

}  // namespace notifier
