// Mattermost through an incoming webhook: one POST of {"text": ...} to the URL Mattermost made
// for one channel, answered "200 OK" with the body "ok"
// (https://developers.mattermost.com/integrate/webhooks/incoming/, "Use an incoming webhook").
//
// Mattermost reads "text" as Markdown and notifies whoever it mentions: "@<username>",
// "@channel", "@all", "@here" and group names (same page, "Parameters";
// https://docs.mattermost.com/collaborate/mention-people.html), and, for Slack's sake, also
// "<!channel>", "<!here>", "<!all>" and "<userid>" (same page, "Slack compatibility"). A camera
// name or a label is the host's text, not ours, so both are made inert before they go:
//   - Every ASCII punctuation character but "@" gets a backslash in front. Markdown shows an
//     escaped punctuation character as itself (https://spec.commonmark.org/0.31.2/#backslash-escapes),
//     so emphasis, code, links, images, tables, "~channel" links, "#hashtags" and ":emoji:"
//     (https://docs.mattermost.com/collaborate/format-messages.html) cannot start, and none of
//     Slack's "<...>" forms stays whole.
//   - A backslash does not stop a mention, which is found in the raw text; so every "@" is
//     followed by U+2060 WORD JOINER instead. The name after it no longer touches the "@", so
//     the word is no mention, and the reader still sees "@channel".
//   - CR and LF become spaces: the post stays one paragraph, where no line can start a heading,
//     a list, a quote or an indented code block.
// The fixed words of the line ("OSTRA: ", " detected ", the percentage) go as they are, so a
// plain detection reads the same in every notification preview that shows the raw text.
//
// The text is cut to kChatTextCharacters before the escapes, at most doubling it: far below the
// 16383 characters beyond which Mattermost would split it into several posts (same page, "Tips
// and best practices").
//
// The link to the camera is a Markdown link on a line of its own, "[Open camera](link)"
// (https://docs.mattermost.com/collaborate/format-messages.html, "Links"). A link destination
// ends at a space, a line break or an unbalanced ")" (CommonMark 0.31.2, "Link destination",
// beside the backslash escapes cited above): CameraLink percent-encodes spaces and
// every other byte a URI may not hold, and here "(" and ")" too, so the whole link stays one
// destination; "*", "_" and the like are not read as emphasis inside it.
#include "notifier/mattermost.h"

#include <algorithm>
#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

// The line's frame, as Message::Text writes it (records.cc).
constexpr std::string_view kPrefix = "OSTRA: ";
constexpr std::string_view kMiddle = " detected ";

constexpr bool isASCIIPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Appends `s` with NUL as U+FFFD and CR and LF as spaces; when `inert`, with the escapes too.
void appendText(std::string& out, std::string_view s, bool inert) {
  for (char c : s) {
    if (c == '\0') {
      out.append("\xEF\xBF\xBD");
    } else if (c == '\r' || c == '\n') {
      out.push_back(' ');
    } else if (!inert) {
      out.push_back(c);
    } else if (c == '@') {
      out.push_back('@');
      out.append(kMattermostMentionBreak);
    } else if (isASCIIPunctuation(c)) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
}

// True when `s` holds `part` at `at`.
bool holds(std::string_view s, size_t at, std::string_view part) {
  return at <= s.size() && s.size() - at >= part.size() && s.substr(at, part.size()) == part;
}

// What an error shows instead of the webhook URL: scheme and host, the path up to "/hooks/",
// and the mark for the key (https://mattermost.example.com/hooks/[redacted]).
struct Shown {
  std::string mark;
  std::string secret;  // everything after "/hooks/" (or after the host), query included
};

Shown shownFor(const platform::url::URL& u, std::string_view raw) {
  constexpr std::string_view kHooks = "/hooks/";
  Shown r;
  const size_t scheme_end = raw.find("://");
  const size_t path = raw.find_first_of("/?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  const std::string_view tail = path == std::string_view::npos ? std::string_view() : raw.substr(path);
  const size_t hooks = tail.find(kHooks);
  const size_t cut =
      hooks == std::string_view::npos ? (tail.starts_with('/') ? 1 : 0) : hooks + kHooks.size();
  const std::string_view kept = hooks == std::string_view::npos ? std::string_view("/") : tail.substr(0, cut);
  r.mark = u.scheme + "://" + u.Authority() + std::string(kept) + "[redacted]";
  r.secret = std::string(tail.substr(std::min(cut, tail.size())));
  return r;
}

// Appends the second line with the message's link, when it has one and it fits.
void appendLink(std::string& out, const Message& message) {
  std::optional<std::string> link = CameraLink(message, "()");
  if (!link) return;
  std::string line = "\n[";
  line.append(kOpenCamera).append("](").append(*link).append(")");
  if (CharacterCount(out) + line.size() <= kMattermostMaxTextChars) out.append(line);
}

}  // namespace

std::string MattermostText(const Message& message) {
  const std::string line = message.Text();
  const std::string_view cut = platform::text::TruncateChars(line, kChatTextCharacters);
  std::string out;
  out.reserve(cut.size() + 32);

  // Where the camera and the label stand in the line. Should the line ever take another form,
  // all of it is made inert: noisier, never unsafe.
  std::string_view name = platform::text::TrimSpace(message.CameraName);
  if (name.empty()) name = message.CameraID;
  const std::string& label = message.Detection.Label;
  const size_t name_at = kPrefix.size();
  const size_t middle_at = name_at + name.size();
  const size_t label_at = middle_at + kMiddle.size();
  const size_t label_end = label_at + label.size();
  if (!(holds(line, 0, kPrefix) && holds(line, name_at, name) && holds(line, middle_at, kMiddle) &&
        holds(line, label_at, label))) {
    appendText(out, cut, true);
    appendLink(out, message);
    return out;
  }
  auto piece = [&](size_t from, size_t to, bool inert) {
    if (from < cut.size()) appendText(out, cut.substr(from, std::min(to, cut.size()) - from), inert);
  };
  piece(0, name_at, false);
  piece(name_at, middle_at, true);
  piece(middle_at, label_at, false);
  piece(label_at, label_end, true);
  piece(label_end, cut.size(), false);
  appendLink(out, message);
  return out;
}

std::string MattermostBody(const Message& message) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("text");
  w.String(MattermostText(message));
  w.EndObject();
  return w.Take();
}

DestinationPtr MattermostDestination::Open(std::shared_ptr<platform::http::Client> client,
                                           Settings settings) {
  auto u = platform::url::Parse(settings.URL);
  if (!u.ok() || !platform::url::IsHTTP(*u)) {
    return std::make_shared<Unusable>(platform::Error::New("mattermost webhook URL must be http or https"));
  }
  std::shared_ptr<MattermostDestination> d(new MattermostDestination);
  d->client_ = std::move(client);
  d->url_ = std::move(settings.URL);
  d->accept_.label = "mattermost delivery";
  d->accept_.status = 200;
  // The client's and the builder's texts quote the URL: take every form of it out, and then
  // whatever of its key might still stand alone.
  Shown r = shownFor(*u, d->url_);
  d->shown_.pairs = {
      {d->url_, r.mark}, {platform::url::Redact(d->url_), r.mark}, {std::move(r.secret), "[redacted]"}};
  return d;
}

platform::Status MattermostDestination::Send(const platform::Context& ctx, const Message& message) const {
  return platform::http::Send(client_.get(),
                              platform::http::NewRequest(ctx, "POST", url_, MattermostBody(message),
                                                         {{"Content-Type", "application/json"}}),
                              accept_, shown_);
}

}  // namespace notifier
