// Mattermost through an incoming webhook.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// What follows every "@" of a camera name or label: U+2060 WORD JOINER, invisible and neither a
// letter nor a digit, so that "@channel" still reads "@channel" but names nobody.
inline constexpr std::string_view kMattermostMentionBreak = "\u2060";

// The text of the post: the message's line cut as every chat destination cuts it
// (kChatTextCharacters), with NUL as U+FFFD and CR and LF as spaces (the post stays one
// paragraph, so nothing in it can start a heading, a list, a quote or a code block). The
// camera name and the label are made inert: every ASCII punctuation character in them but "@"
// goes behind a backslash, Markdown's escape, and every "@" is followed by
// kMattermostMentionBreak. The fixed words of the line stay as they are. A message with a link
// to the camera gets a second line, the Markdown link "[Open camera](link)", unless the text
// would then pass kMattermostMaxTextChars.
std::string MattermostText(const Message& message);
// Beyond this many characters Mattermost splits a post into several; a link that would take the
// text past it is left out.
inline constexpr size_t kMattermostMaxTextChars = 16383;

// {"text": MattermostText(message)}, in the system's JSON text form.
std::string MattermostBody(const Message& message);

// An incoming webhook ("https://mattermost.example.com/hooks/<key>"), accepted only on HTTP
// 200. The key in the path is the credential, so every error that quotes the URL shows it as
// https://mattermost.example.com/hooks/[redacted]. Incoming webhooks have no idempotency key:
// a retry after an answer lost on the way posts the message twice.
class MattermostDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  MattermostDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string url_;
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

}  // namespace notifier
