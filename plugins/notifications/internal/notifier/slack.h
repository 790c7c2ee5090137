// Slack through an incoming webhook.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// {"text":...}: the cut text with "&", "<" and ">" written as Slack's entities &amp; &lt; &gt;,
// so that no camera name or label can form a link, a mention (<!channel>) or a broken entity.
// A message with a link to the camera gets a second line, "<link|Open camera>", unless the
// text would then pass kSlackMaxTextChars.
std::string SlackBody(const Message& message);

// Slack cuts a message's text beyond 40,000 characters; a link that would take the text past
// that is left out.
inline constexpr size_t kSlackMaxTextChars = 40000;

// An incoming webhook ("https://hooks.slack.com/services/T.../B.../..."). The URL's path is
// the credential, so every error that quotes the URL shows it as
// https://hooks.slack.com/services/[redacted].
class SlackDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  SlackDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string url_;
  platform::http::Acceptance accept_;
  platform::http::Redaction shown_;
};

}  // namespace notifier
