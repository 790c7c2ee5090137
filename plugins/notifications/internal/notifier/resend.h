// E-mail through the Resend API, with the delivery id as its idempotency key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// Public endpoint used when no base is given (scheme and host only).
inline constexpr std::string_view kDefaultResendBaseURL = "https://api.resend.com";

// One e-mail per notification: the subject "OSTRA detection: <label>", the one-line text as its
// plain-text body, and a message's link to the camera on a line of its own after it. Accepted on
// any status from 200 to 299. The API key travels only in a header, which no error text quotes.
class ResendDestination final : public Destination {
 public:
  struct Settings {
    std::string BaseURL;  // empty: kDefaultResendBaseURL
    std::string APIKey;
    std::string From;
    std::string To;
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  ResendDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;       // <base>/emails
  std::string authorization_;  // "Bearer <key>"
  std::string from_, to_;
  platform::http::Acceptance accept_;
};

}  // namespace notifier
