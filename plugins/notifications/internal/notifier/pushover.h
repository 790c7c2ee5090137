// Pushing to phones through Pushover.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "notifier/priority_map.h"
#include "platform/http.h"

namespace notifier {

// Public endpoint used when no base is given (scheme and host only).
inline constexpr std::string_view kDefaultPushoverBaseURL = "https://api.pushover.net";

// Pushover's message API: a form-encoded POST to <base>/1/messages.json with the application
// token, the user (or group) key, the message's one-line text, the title ("OSTRA detection:
// <label>"), the detection's time in seconds as the timestamp the phone shows, and the
// priority when one is set. Accepted only on HTTP 200 with "status":1 in the JSON answer.
// Emergency priority (2) goes with the retry and expire that Pushover requires for it; a
// message with a link to the camera carries it as the supplementary URL ("url"), titled
// kOpenCamera ("url_title").
// Pushover has no idempotency key: a retry after an answer that was lost on the way can show
// the notification twice.
class PushoverDestination final : public Destination {
 public:
  struct Settings {
    std::string BaseURL;   // empty: kDefaultPushoverBaseURL
    std::string Token;     // the application's API token
    std::string User;      // user or group key
    // -2, -1, 0 or 1, or 2 with RetrySeconds and ExpireSeconds; or a map of them by label
    // (priority_map.h); empty: Pushover's default (0)
    std::string Priority;
    std::string RetrySeconds = {};   // whole seconds, at least 30; needed only with priority 2
    std::string ExpireSeconds = {};  // whole seconds, 1 to 10800; needed only with priority 2
  };
  // Start-up's check: a priority map's items, the retry and expire whenever they are set, and
  // both of them whenever priority 2 can occur. The error names the variable (and the item).
  // A bad single priority without 2 is left to Open, as it always was.
  static platform::Status Check(const Settings& settings);
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  PushoverDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;  // <base>/1/messages.json
  Settings settings_;
  PriorityMap priority_;
  platform::http::Acceptance accept_;
};

// Pushover's limits, counted in characters (code points).
inline constexpr size_t kPushoverMaxMessageChars = 1024;
inline constexpr size_t kPushoverMaxTitleChars = 250;
// A supplementary URL longer than this is refused; the link is then left out.
inline constexpr size_t kPushoverMaxURLChars = 512;
// Emergency priority: Pushover repeats the notification every `retry` seconds (at least 30)
// until it is acknowledged or `expire` seconds (at most 10800) have passed.
inline constexpr int kPushoverMinRetrySeconds = 30;
inline constexpr int kPushoverMaxExpireSeconds = 10800;

}  // namespace notifier
