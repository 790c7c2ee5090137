// The Teams destination. The Office 365 connectors' incoming webhooks are retired; a Teams
// Workflows flow started by "When a Teams webhook request is received" takes a message with
// Adaptive Card attachments and posts the card to its chat or channel
// (https://learn.microsoft.com/en-us/microsoftteams/platform/webhooks-and-connectors/how-to/add-incoming-webhook,
// https://learn.microsoft.com/en-us/connectors/teams/?tabs=text1#microsoft-teams-webhook).
//
// The card holds RichTextBlocks of TextRuns rather than TextBlocks: a TextBlock reads its text
// as a subset of Markdown (bold, italic, lists, [links](url)), which a label could use to show
// a link of its own; a TextRun's text is shown as written, "Markdown is not supported"
// (https://learn.microsoft.com/en-us/adaptive-cards/authoring-cards/text-features,
// https://learn.microsoft.com/en-us/adaptive-cards/schema-explorer/text-run). HTML is not
// read in Adaptive Cards at all, and a mention needs an <at> entity that the card does not
// carry. What no documented escape covers: a label written exactly as the card's date
// function, "{{DATE(2017-02-14T06:08:39Z, SHORT)}}", shows as a date.
//
// Accepted on 202 Accepted only: a workflow's request trigger without a Response action
// answers that as soon as it has taken the request
// (https://learn.microsoft.com/en-us/azure/connectors/connectors-native-reqres).
#include "notifier/teams.h"

#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;

// One RichTextBlock holding one TextRun; the title's run is bolder and larger.
void richText(platform::json::Writer& w, std::string_view text, bool title) {
  w.BeginObject();
  w.Key("inlines");
  w.BeginArray();
  w.BeginObject();
  if (title) {
    w.Key("size");
    w.String("Medium");
  }
  w.Key("text");
  w.String(text);
  w.Key("type");
  w.String("TextRun");
  if (title) {
    w.Key("weight");
    w.String("Bolder");
  }
  w.EndObject();
  w.EndArray();
  w.Key("type");
  w.String("RichTextBlock");
  w.EndObject();
}

std::string cardBody(const TeamsCard& card, bool withLink) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("attachments");
  w.BeginArray();
  w.BeginObject();
  w.Key("content");
  w.BeginObject();
  // https://learn.microsoft.com/en-us/adaptive-cards/schema-explorer/action-open-url: an
  // Action.OpenUrl in the card's "actions" is a button that opens its "url"; Adaptive Cards 1.0
  // have it, so every Teams client shows it.
  if (withLink) {
    w.Key("actions");
    w.BeginArray();
    w.BeginObject();
    w.Key("title");
    w.String(kOpenCamera);
    w.Key("type");
    w.String("Action.OpenUrl");
    w.Key("url");
    w.String(card.link);
    w.EndObject();
    w.EndArray();
  }
  w.Key("body");
  w.BeginArray();
  richText(w, card.title, true);
  richText(w, card.text, false);
  w.EndArray();
  w.Key("type");
  w.String("AdaptiveCard");
  // RichTextBlock needs 1.2; 1.4 is what the Workflows card actions render.
  w.Key("version");
  w.String("1.4");
  w.EndObject();
  w.Key("contentType");
  w.String("application/vnd.microsoft.card.adaptive");
  w.EndObject();
  w.EndArray();
  w.Key("type");
  w.String("message");
  w.EndObject();
  return w.Take();
}

}  // namespace

TeamsCard TeamsCardFor(const Message& message) {
  const std::string title = platform::text::ToValidUTF8(message.Title());
  return {chatText(platform::text::TruncateChars(title, kTeamsTitleChars)),
          chatText(platform::text::ToValidUTF8(message.Text())), CameraLink(message).value_or("")};
}

std::string TeamsBody(const TeamsCard& card) {
  if (!card.link.empty()) {
    std::string body = cardBody(card, true);
    if (body.size() <= kTeamsMaxMessageBytes) return body;
  }
  return cardBody(card, false);
}

DestinationPtr TeamsDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  auto u = platform::url::Parse(settings.WebhookURL);
  if (!u.ok() || !platform::url::IsHTTP(*u)) {
    return std::make_shared<Unusable>(Error::New("teams webhook URL must be http or https"));
  }
  // A URL cut at its first "&" (an unquoted paste into a shell) loses the signature, and the
  // workflow would refuse every delivery.
  const platform::url::Values query = platform::url::ParseQuery(u->raw_query);
  auto sig = query.find("sig");
  if (sig == query.end() || sig->second.empty() || sig->second.front().empty()) {
    return std::make_shared<Unusable>(Error::New("teams webhook URL must carry its signature (sig=)"));
  }
  std::shared_ptr<TeamsDestination> d(new TeamsDestination);
  d->client_ = std::move(client);
  d->url_ = std::move(settings.WebhookURL);
  d->accept_.label = "teams delivery";
  d->accept_.status = 202;
  // Everything after the host is the credential: every quotation of the whole URL becomes
  // scheme and host, then whatever of its path, query or signature might stand alone.
  const std::string mark = u->scheme + "://" + u->Authority() + "/[redacted]";
  const size_t scheme_end = d->url_.find("://");
  const size_t tail = d->url_.find_first_of("/?#", scheme_end == std::string::npos ? 0 : scheme_end + 3);
  std::string rest = tail == std::string::npos ? std::string() : d->url_.substr(tail + 1);
  d->shown_.pairs = {{d->url_, mark},
                     {platform::url::Redact(d->url_), mark},
                     {std::move(rest), "[redacted]"},
                     {sig->second.front(), "[redacted]"},
                     {platform::url::QueryEscape(sig->second.front()), "[redacted]"}};
  return d;
}

Status TeamsDestination::Send(const platform::Context& ctx, const Message& message) const {
  return platform::http::Send(client_.get(),
                              platform::http::NewRequest(ctx, "POST", url_, TeamsBody(TeamsCardFor(message)),
                                                         {{"Content-Type", "application/json"}}),
                              accept_, shown_);
}

}  // namespace notifier
