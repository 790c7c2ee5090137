// Apprise API, the notification gateway that fans one message out to every service of a
// configuration it keeps.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// Apprise API names a stored configuration by a key of 1 to 128 letters, digits, "-" and "_".
inline constexpr size_t kAppriseMaxKeyLength = 128;

// {"body":...,"format":"text","tag":...,"title":...}: the chat text (chat_text.h) as the body,
// "OSTRA detection: <label>" as the title, and the tag expression only when there is one. A
// message with a link to the camera has it on a second line of the body.
std::string AppriseBody(const Message& message, std::string_view tags);

// POST <URL>/notify/<key>, accepted only on HTTP 200 (sent to every service the key's
// configuration selects). The key is a secret: Apprise API asks for no other credential, so
// anyone who can reach the server and knows the key can notify through its configuration;
// it is never trimmed, may come from a file, and every error that quotes the address shows
// <URL>/notify/[redacted]. Apprise API has no idempotency key: a retry after a lost answer, or
// after a 424 that some of the services did take, shows the message there twice.
class AppriseDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;   // the Apprise API server, e.g. http://apprise:8000
    std::string Key;   // the stored configuration's {KEY}
    std::string Tags;  // a tag expression ("," for OR, " " for AND); empty: none sent
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  AppriseDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string endpoint_;  // <URL>/notify/<key>
  std::string tags_;
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

}  // namespace notifier
