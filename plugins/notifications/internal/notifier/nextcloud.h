// Posting to a Nextcloud Talk conversation as a bot.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// What a bot message carries: the text and the reference id.
struct NextcloudMessage {
  std::string text;         // exactly what is signed and sent as "message"
  std::string referenceId;  // NextcloudReferenceID of the delivery id
};

// The message for `message`: its one line (valid UTF-8, cut to chatText's limit, NUL replaced)
// with a zero-width space after every "@", so that no camera name or label forms a mention of
// a user or of the whole conversation ("@all"). A message with a link to the camera has it on a
// second line, untouched (a mention starts only at the start of the text or after white space,
// and the link holds none), unless the text would then pass kNextcloudMaxTextChars.
NextcloudMessage NextcloudMessageFor(const Message& message);

// Talk keeps a chat message of up to 32,000 characters; a link that would take the text past it
// is left out.
inline constexpr size_t kNextcloudMaxTextChars = 32000;
// The JSON body: {"message":...,"referenceId":...}.
std::string NextcloudBody(const NextcloudMessage& m);
// Talk's referenceId "should be a random sha256": the 64 lower-case hex digits of the SHA-256
// of the delivery id, the same on every attempt, so the message of one delivery can be found
// in the conversation's history by it.
std::string NextcloudReferenceID(std::string_view deliveryID);
// The signature Talk checks: HMAC-SHA256, keyed with the bot's secret, over the random value
// followed by the message text (not the JSON body), as 64 lower-case hex digits.
std::string NextcloudSignature(std::string_view secret, std::string_view random, std::string_view text);

// Talk's bot API (Nextcloud 27.1 and later): POST <server>/ocs/v2.php/apps/spreed/api/v1/bot/
// <room token>/message, signed with the secret the bot was installed with ("occ
// talk:bot:install"). Every request carries a fresh random value of 64 hex digits and the
// signature over it and the text. Accepted only on 201 Created.
//
// Talk takes the referenceId as a label, not as an idempotency key: a retry after an answer
// that was lost on the way posts the message a second time (with the same referenceId).
//
// The room token in the path opens a public conversation to anyone who has it, so error texts
// show it as "[redacted]"; the secret only ever goes into the signature.
class NextcloudDestination final : public Destination {
 public:
  struct Settings {
    std::string ServerURL;  // e.g. https://cloud.example.org (a path prefix allowed)
    std::string RoomToken;  // the conversation's token, as in .../call/<token>
    std::string BotSecret;  // the bot's shared secret
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  NextcloudDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;
  std::string secret_;
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

// Bytes of randomness in X-Nextcloud-Talk-Bot-Random, written as twice as many hex digits:
// Talk's own headers carry 64 characters, as does the documentation's example.
inline constexpr size_t kNextcloudRandomBytes = 32;

}  // namespace notifier
