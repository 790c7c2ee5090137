// The Google Chat destination: one text message per notification through the space's webhook
// (https://developers.google.com/workspace/chat/quickstart/webhooks). A webhook request is a
// call of spaces.messages.create, whose reference treats webhook requests as its own
// (https://developers.google.com/workspace/chat/api/reference/rest/v1/spaces.messages/create):
// its messageId query parameter names the message, and the name is unique within the space,
// so a second create under it is refused; Google's APIs report a resource that already exists
// as ALREADY_EXISTS, HTTP 409 (https://cloud.google.com/apis/design/errors#handling_errors).
// That refusal means the first attempt's message is in the space, so it counts as delivered.
//
// Chat's text syntax (https://developers.google.com/workspace/chat/format-messages) has no
// escape. Mentions (<users/{user}>, <users/all>) and links (<url|text>) begin with "<", so a
// zero-width space after every "<" keeps a label from notifying anyone or hiding a link behind
// text of its choosing. The emphasis markers * _ ~ ` are left as typed: a label "*x*" may show
// in bold, and a URL in a label is linked as Chat links any URL in a text.
//
// The link to the camera is the one "<url|text>" this destination writes itself, on a line of
// its own, "<link|Open camera>" (same page, "Hyperlink"). The link holds no "<", ">" or "|"
// (CameraLink percent-encodes them), so it can neither end early nor start a mention. Chat
// allows a message 32,000 bytes ("The maximum message size, including the message contents, is
// 32,000 bytes", in the spaces.messages.create reference above): a link that would pass that is
// left out.
#include "notifier/googlechat.h"

#include <cstdint>
#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/digest.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;

// A Google API error: {"error":{"code":409,"message":"...","status":"ALREADY_EXISTS"}}.
struct googleStatus {
  int64_t code = 0;
  std::string status;
};
constexpr auto JSONMembers(const googleStatus*) {
  using platform::json::Member;
  return platform::json::Members(Member("code", &googleStatus::code),
                                 Member("status", &googleStatus::status));
}
struct googleError {
  googleStatus error;
};
constexpr auto JSONMembers(const googleError*) {
  return platform::json::Members(platform::json::Member("error", &googleError::error));
}

// An error answer is a small JSON object; a proxy's error page could be anything.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// True when a 409 answer says the message id is already taken, not that the request clashed
// with another (ABORTED, also 409).
bool alreadyExists(platform::http::Response& answer) {
  googleError e;
  Status decoded = platform::json::DecodeFirst(answer, kMaxAnswerBytes, platform::json::TargetOf(e));
  return decoded.ok() && e.error.status == "ALREADY_EXISTS";
}

}  // namespace

std::string GoogleChatBody(const Message& message) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("text");
  std::string text = zeroWidthAfter(chatText(platform::text::ToValidUTF8(message.Text())), '<');
  if (std::optional<std::string> link = CameraLink(message)) {
    std::string line = "\n<";
    line.append(*link).append("|").append(kOpenCamera).append(">");
    if (text.size() + line.size() <= kGoogleChatMaxTextBytes) text.append(line);
  }
  w.String(text);
  w.EndObject();
  return w.Take();
}

std::string GoogleChatMessageID(std::string_view deliveryID) {
  return "client-" + platform::digest::SHA256Hex(deliveryID).substr(0, 32);
}

DestinationPtr GoogleChatDestination::Open(std::shared_ptr<platform::http::Client> client,
                                           Settings settings) {
  const std::string& raw = settings.WebhookURL;
  auto u = platform::url::Parse(raw);
  if (!u.ok() || !platform::url::IsHTTP(*u)) {
    return std::make_shared<Unusable>(Error::New("googlechat webhook URL must be http or https"));
  }
  // A URL cut at its first "&" (an unquoted paste into a shell) loses the token, and Chat would
  // refuse every delivery.
  platform::url::Values query = platform::url::ParseQuery(u->raw_query);
  auto given = [&query](const char* name) {
    auto it = query.find(name);
    return it != query.end() && !it->second.empty() && !it->second.front().empty();
  };
  if (!given("key") || !given("token")) {
    return std::make_shared<Unusable>(Error::New("googlechat webhook URL must carry its key and token"));
  }
  // The user's query as written, unless it names a message id of its own, which would make
  // every delivery after the first one a repeat.
  std::string base(std::string_view(raw).substr(0, raw.find('#')));
  if (query.erase("messageId") > 0) {
    base = std::string(std::string_view(raw).substr(0, raw.find_first_of("?#"))) + "?" +
           platform::url::EncodeQuery(query);
  }
  std::shared_ptr<GoogleChatDestination> d(new GoogleChatDestination);
  d->client_ = std::move(client);
  d->prefix_ = base + "&messageId=";
  d->accept_.label = "googlechat delivery";
  d->accept_.status = 200;
  d->accept_.repeat = 409;
  d->accept_.repeated = alreadyExists;
  // Every quotation of the address keeps its space and loses its query; then the key and the
  // token, wherever they might stand alone.
  const std::string shown = u->scheme + "://" + u->Authority() + u->raw_path + "?[redacted]";
  const std::string shownPrefix = shown + "&messageId=";
  d->shown_.pairs = {{platform::url::Redact(d->prefix_), shownPrefix},
                     {d->prefix_, shownPrefix},
                     {platform::url::Redact(raw), shown},
                     {raw, shown}};
  for (const char* name : {"key", "token"}) {
    const std::string& value = query[name].front();
    d->shown_.pairs.emplace_back(platform::url::QueryEscape(value), "[redacted]");
    d->shown_.pairs.emplace_back(value, "[redacted]");
  }
  return d;
}

Status GoogleChatDestination::Send(const platform::Context& ctx, const Message& message) const {
  return platform::http::Send(
      client_.get(),
      platform::http::NewRequest(ctx, "POST", prefix_ + GoogleChatMessageID(message.DeliveryID),
                                 GoogleChatBody(message),
                                 {{"Content-Type", "application/json; charset=UTF-8"}}),
      accept_, shown_);
}

}  // namespace notifier
