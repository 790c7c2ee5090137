// Google Chat through a space's incoming webhook.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// {"text":...}: the message's one line (valid UTF-8, cut to chatText's limit, NUL replaced)
// with a zero-width space after every "<", so that no camera name or label forms Chat's
// <users/...> mention (<users/all>: everyone in the space) or a <url|text> link. A message with
// a link to the camera gets a second line, Chat's own "<link|Open camera>", unless the text would
// then pass kGoogleChatMaxTextBytes.
std::string GoogleChatBody(const Message& message);

// What Chat allows a whole message, in bytes; a link that would take the text past it is left
// out.
inline constexpr size_t kGoogleChatMaxTextBytes = 32000;

// The message id a delivery is created under: "client-" and the first 32 lower-case hex digits
// of the SHA-256 of the delivery id. Chat takes custom ids of up to 63 characters that begin
// with "client-" and hold only lower-case letters, digits and hyphens, unique within a space.
std::string GoogleChatMessageID(std::string_view deliveryID);

// The webhook is Chat's spaces.messages.create with the space's key and token in the query;
// each delivery adds messageId=GoogleChatMessageID(delivery id). Accepted on 200, and on the
// 409 ALREADY_EXISTS that Chat answers when a message with that id is already in the space: a
// retry after an answer that was lost on the way finds the message the first attempt made and
// posts no second one.
//
// The key and the token are the credential, so error texts show the URL with its query as
// "?[redacted]".
class GoogleChatDestination final : public Destination {
 public:
  struct Settings {
    std::string WebhookURL;  // https://chat.googleapis.com/v1/spaces/<space>/messages?key=...&token=...
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  GoogleChatDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string prefix_;  // the webhook URL up to the message id: ...&messageId=
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

}  // namespace notifier
