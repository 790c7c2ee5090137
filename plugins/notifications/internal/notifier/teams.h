// Microsoft Teams through a Workflows webhook ("When a Teams webhook request is received").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// The Adaptive Card's title and text: "OSTRA detection: <label>" cut to kTeamsTitleChars and
// the message's one line cut to chatText's limit, both with NUL replaced; and the message's link
// to the camera (CameraLink), empty when it has none.
struct TeamsCard {
  std::string title;
  std::string text;
  std::string link = {};
};
TeamsCard TeamsCardFor(const Message& message);

// The message envelope a Workflows webhook takes, members in ascending order of their names:
//   {"attachments":[{"content":{"body":[<title>,<text>],"type":"AdaptiveCard","version":"1.4"},
//                    "contentType":"application/vnd.microsoft.card.adaptive"}],"type":"message"}
// where the title is {"inlines":[{"size":"Medium","text":...,"type":"TextRun","weight":"Bolder"}],
// "type":"RichTextBlock"} and the text {"inlines":[{"text":...,"type":"TextRun"}],
// "type":"RichTextBlock"}. A TextRun shows its text as written, Markdown and all. A card with a
// link also has "actions":[{"title":"Open camera","type":"Action.OpenUrl","url":<link>}] before
// its "body", unless the whole would then pass kTeamsMaxMessageBytes: the link is then left out.
std::string TeamsBody(const TeamsCard& card);

// One POST of the card to the workflow's URL. Accepted only on 202 Accepted, the answer of a
// workflow's request trigger that has taken the request; the flow then posts the card to its
// chat or channel on its own. There is no idempotency key: a retry after an answer that was
// lost on the way posts the card a second time.
//
// The URL is its own credential (its "sig" query parameter signs it), so error texts show
// only its scheme and host: "https://<host>/[redacted]".
class TeamsDestination final : public Destination {
 public:
  struct Settings {
    std::string WebhookURL;  // https://....powerplatform.com:443/powerautomate/.../invoke?...&sig=...
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  TeamsDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string url_;
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

// The title's cut, in characters. With the text at chatText's 4000 characters, the whole body
// stays below the 28 KB Teams allows a message even when every character is written as a
// six-byte \u escape: 6 * (4000 + 250) bytes and the envelope's few hundred.
inline constexpr size_t kTeamsTitleChars = 250;
// What Teams allows a message, in bytes ("The message size limit is 28 KB", in
// https://learn.microsoft.com/en-us/microsoftteams/platform/webhooks-and-connectors/how-to/add-incoming-webhook).
inline constexpr size_t kTeamsMaxMessageBytes = 28 * 1024;

}  // namespace notifier
