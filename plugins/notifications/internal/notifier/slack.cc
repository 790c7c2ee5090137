// Slack through an incoming webhook: one POST of {"text": ...} to the URL Slack made for one
// channel. Slack reads "<", ">" and "&" as markup (links, <!channel> mentions, entities), so the
// text goes with exactly those three written as the entities Slack documents; the JSON writer
// then escapes the "&" of each entity once more (\u0026amp;), which every JSON reader, Slack's
// included, turns back before the markup is read. The webhook's path is its credential.
#include "notifier/slack.h"

#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

// What an error shows instead of the webhook URL: scheme and host, so that a reader knows which
// service failed, and the credential part replaced (https://hooks.slack.com/services/[redacted]).
struct Redaction {
  std::string mark;
  std::string secret;  // the path after "/services/" (or after the host), query included
};

Redaction redactionFor(const platform::url::URL& u, std::string_view raw) {
  Redaction r;
  r.mark = u.scheme + "://" + u.Authority() + "/";
  const size_t scheme_end = raw.find("://");
  size_t tail = raw.find_first_of("/?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  if (tail == std::string_view::npos) return r;
  std::string_view path = raw.substr(tail);
  if (path.starts_with("/services/")) {
    r.mark += "services/";
    path.remove_prefix(10);
  } else if (path.starts_with("/")) {
    path.remove_prefix(1);
  }
  r.mark += "[redacted]";
  r.secret = std::string(path);
  return r;
}

}  // namespace

std::string SlackBody(const Message& message) {
  const std::string text = message.Text();
  std::string escaped;
  const std::string_view cut = platform::text::TruncateChars(text, kChatTextCharacters);
  escaped.reserve(cut.size() + 16);
  appendEntities(escaped, cut);
  // https://api.slack.com/reference/surfaces/formatting#linking-urls: "<url|text>" shows the
  // text as a link to the URL. The link holds no "<", ">" or "|" (CameraLink percent-encodes
  // them), so it can neither end the link early nor start a mention; its "&" is written as
  // &amp; like every "&" of the text (https://api.slack.com/reference/surfaces/formatting#escaping),
  // and Slack reads it back before it follows the link.
  if (std::optional<std::string> link = CameraLink(message)) {
    std::string line = "\n<";
    appendEntities(line, *link);
    line.append("|").append(kOpenCamera).append(">");
    if (CharacterCount(escaped) + line.size() <= kSlackMaxTextChars) escaped.append(line);
  }
  platform::json::Writer w;
  w.BeginObject();
  w.Key("text");
  w.String(escaped);
  w.EndObject();
  return w.Take();
}

DestinationPtr SlackDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  auto u = platform::url::Parse(settings.URL);
  if (!u.ok() || !platform::url::IsHTTP(*u)) {
    return std::make_shared<Unusable>(platform::Error::New("slack webhook URL must be http or https"));
  }
  std::shared_ptr<SlackDestination> d(new SlackDestination);
  d->client_ = std::move(client);
  d->url_ = std::move(settings.URL);
  d->accept_.label = "slack delivery";
  d->accept_.status = 200;
  // The client's and the builder's texts quote the URL: take every form of it out, and then
  // whatever of its credential part might still stand alone.
  Redaction r = redactionFor(*u, d->url_);
  d->shown_.pairs = {{d->url_, r.mark}, {platform::url::Redact(d->url_), r.mark}, {std::move(r.secret), "[redacted]"}};
  return d;
}

platform::Status SlackDestination::Send(const platform::Context& ctx, const Message& message) const {
  return platform::http::Send(
      client_.get(),
      platform::http::NewRequest(ctx, "POST", url_, SlackBody(message), {{"Content-Type", "application/json"}}),
      accept_, shown_);
}

}  // namespace notifier
