// A Telegram chat through the Bot API's sendMessage, with the message's one-line text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// Public endpoint used when no base is given (scheme and host only).
inline constexpr std::string_view kDefaultTelegramBaseURL = "https://api.telegram.org";

// Accepted on any status from 200 to 299. The token travels in the request path, so every error
// this returns has it replaced by a redaction mark. A message with a link to the camera carries
// it as an inline keyboard of one URL button labelled kOpenCamera (not for a link to a host
// without a dot, such as localhost, which Telegram refuses).
class TelegramDestination final : public Destination {
 public:
  struct Settings {
    std::string BaseURL;  // empty: kDefaultTelegramBaseURL
    std::string BotToken;
    std::string ChatID;
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  TelegramDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;  // <base>/bot<escaped token>/sendMessage
  std::string chat_id_;
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

}  // namespace notifier
