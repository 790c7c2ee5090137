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
// A message with a link to the camera carries it as an embed titled kOpenCamera whose title
// links to it. (A link button would need an application-owned webhook; an embed is what every
// webhook may send.)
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

// The longest link (in characters) an embed's url may hold; a longer one is left out.
inline constexpr size_t kDiscordMaxLinkChars = 2048;

// The request body for `text`: {"allowed_mentions":{"parse":[]},"content":<text cut to
// kDiscordMaxContentChars>}, in the system's JSON text form; with a `link` (of at most
// kDiscordMaxLinkChars) also "embeds":[{"title":"Open camera","url":<link>}].
std::string DiscordBody(std::string_view text, std::string_view link = {});

}  // namespace notifier
