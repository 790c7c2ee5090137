// Apprise API's stateful notify call: one JSON POST to /notify/{KEY} per notification, with the
// "body", "title", "tag" and "format" its documentation lists, accepted on 200 ("Notification
// was sent"); 204 (no configuration under the key) and 424 (a service failed, or no service
// matched the tags) are failures like any other status
// (https://github.com/caronc/apprise-api#persistent-stateful-storage-solution and "API Response
// Codes" on the same page).
//
// "format":"text" says the body is plain text, which is what Apprise assumes without it too;
// sent all the same so that Apprise, which converts a message for each service it reaches,
// never reads a camera name or label as Markdown or HTML.
#include "notifier/apprise.h"

#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/url.h"

namespace notifier {
namespace {

// The key grammar of Apprise API ("API Notes" on the page above).
bool validKey(std::string_view key) {
  if (key.empty() || key.size() > kAppriseMaxKeyLength) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string AppriseBody(const Message& message, std::string_view tags) {
  // Members in ascending byte order of their names, as every mapping this system writes.
  platform::json::Writer w;
  w.BeginObject();
  w.Key("body");
  // The link on a line of its own: plain text ("format":"text") that Apprise passes to each
  // service, where it stays a URL the reader can open.
  std::string body = chatText(message.Text());
  if (std::optional<std::string> link = CameraLink(message)) body.append("\n").append(*link);
  w.String(body);
  w.Key("format");
  w.String("text");
  if (!tags.empty()) {
    w.Key("tag");
    w.String(tags);
  }
  w.Key("title");
  w.String(chatText(message.Title()));
  w.EndObject();
  return w.Take();
}

DestinationPtr AppriseDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  using platform::Error;
  if (!platform::url::IsHTTPURL(settings.URL)) {
    return std::make_shared<Unusable>(Error::New("apprise server URL must be http or https"));
  }
  if (settings.Key.empty()) return std::make_shared<Unusable>(Error::New("apprise key is required"));
  // A key Apprise API cannot hold would be refused on every retry; the text does not quote it.
  if (!validKey(settings.Key)) {
    return std::make_shared<Unusable>(
        Error::New("apprise key must be 1 to 128 letters, digits, \"-\" or \"_\""));
  }
  std::shared_ptr<AppriseDestination> d(new AppriseDestination);
  d->client_ = std::move(client);
  const std::string base(platform::url::TrimTrailingSlashes(settings.URL));
  d->endpoint_ = base + "/notify/" + settings.Key;
  d->tags_ = std::move(settings.Tags);
  d->accept_.label = "apprise delivery";
  d->accept_.status = 200;
  // Every quotation of the address, with or without a URL password, and the key's own segment
  // wherever it might still stand.
  const std::string shown = platform::url::Redact(base) + "/notify/[redacted]";
  d->shown_.pairs = {{d->endpoint_, shown},
                     {platform::url::Redact(d->endpoint_), shown},
                     {"/notify/" + settings.Key, "/notify/[redacted]"}};
  return d;
}

platform::Status AppriseDestination::Send(const platform::Context& ctx, const Message& message) const {
  return platform::http::Send(client_.get(),
                              platform::http::NewRequest(ctx, "POST", endpoint_, AppriseBody(message, tags_),
                                                         {{"Content-Type", "application/json"}}),
                              accept_, shown_);
}

}  // namespace notifier
