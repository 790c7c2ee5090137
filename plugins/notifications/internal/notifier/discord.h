// Posting to a Discord channel through one of its webhooks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// Discord's "execute webhook": a JSON POST of the message's one-line text as "content", with
// "?wait=true" so that Discord answers 200 only once the message is stored (without it, 204
// comes before that and a failed save is not reported). Accepted only on HTTP 200.
// "allowed_mentions" with an empty "parse" list keeps a camera name or a label such as
// "@everyone" from pinging anybody. The webhook API has no idempotency key: a retry after an
// answer that was lost on the way can post the message twice.
//
// The webhook URL's path is its credential, so error texts show it as
// "https://discord.com/api/webhooks/[redacted]".
class DiscordDestination final : public Destination {
 public:
  struct Settings {
    std::string WebhookURL;  // https://discord.com/api/webhooks/<id>/<token>, a query allowed
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  DiscordDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;  // the webhook URL with wait=true
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

// Discord's limit for "content", counted in characters (code points).
inline constexpr size_t kDiscordMaxContentChars = 2000;

// The request body for `text`: {"allowed_mentions":{"parse":[]},"content":<text cut to
// kDiscordMaxContentChars>}, in the system's JSON text form.
std::string DiscordBody(std::string_view text);

}  // namespace notifier
