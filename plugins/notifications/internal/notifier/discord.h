// Posting to a Discord channel through one of its webhooks. Included by notifier.h, which
// defines the Destination and Message this builds on; include that header instead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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
struct DiscordDestination final : Destination {
  std::shared_ptr<platform::http::Client> Client;  // absent: the process-wide default client
  std::string WebhookURL;  // https://discord.com/api/webhooks/<id>/<token>, a query allowed

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;
};

// Discord's limit for "content", counted in characters (code points).
inline constexpr size_t kDiscordMaxContentChars = 2000;

// The request body for `text`: {"allowed_mentions":{"parse":[]},"content":<text cut to
// kDiscordMaxContentChars>}, in the system's JSON text form.
std::string DiscordBody(std::string_view text);

}  // namespace notifier
