// Gotify, the self-hosted push server: one POST <server>/message per notification, sent as one
// of the server's applications (its token in X-Gotify-Key, never in the URL, so that no error
// text can quote it). The delivery id rides along in the message's extras for whoever reads
// them; Gotify itself has no idempotency key, so a repeat after a lost answer shows twice.
#include "notifier/gotify.h"

#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/url.h"

namespace notifier {
namespace {

// A whole number from 0 to 10, the range Gotify's clients give meaning to (0: no notification,
// up to 10: the most insistent); -1 for anything else.
int parsePriority(std::string_view s) {
  if (s.empty() || s.size() > 2) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 10 ? v : -1;
}

constexpr std::string_view kPriorityRule = "gotify priority must be a whole number from 0 to 10";

constexpr std::string_view kPriorityVariable = "GOTIFY_PRIORITY";

std::optional<std::string> wirePriority(std::string_view given) {
  const int p = parsePriority(given);
  if (p < 0) return std::nullopt;
  return std::to_string(p);
}

}  // namespace

platform::Status GotifyDestination::CheckPriority(std::string_view priority) {
  return PriorityMap::CheckMap(kPriorityVariable, priority, wirePriority, kPriorityRule);
}

DestinationPtr GotifyDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  using platform::Error;
  if (!platform::url::IsHTTPURL(settings.BaseURL)) {
    return std::make_shared<Unusable>(Error::New("gotify server URL must be http or https"));
  }
  if (settings.Token.empty()) return std::make_shared<Unusable>(Error::New("gotify token is required"));
  platform::Result<PriorityMap> priority =
      PriorityMap::Read(kPriorityVariable, settings.Priority, wirePriority, kPriorityRule, kPriorityRule);
  if (!priority.ok()) return std::make_shared<Unusable>(priority.error());
  std::shared_ptr<GotifyDestination> d(new GotifyDestination);
  d->client_ = std::move(client);
  d->endpoint_ = std::string(platform::url::TrimTrailingSlashes(settings.BaseURL)) + "/message";
  d->token_ = std::move(settings.Token);
  d->priority_ = std::move(*priority);
  d->accept_.label = "gotify delivery";
  d->accept_.status = 200;
  return d;
}

platform::Status GotifyDestination::Send(const platform::Context& ctx, const Message& message) const {
  // Members in ascending byte order of their names, as every mapping this system writes.
  platform::json::Writer w;
  w.BeginObject();
  w.Key("extras");
  w.BeginObject();
  // https://gotify.net/docs/msgextras, "client::notification": "click": {"url": ...} is opened
  // when the notification is clicked.
  if (std::optional<std::string> link = CameraLink(message)) {
    w.Key("client::notification");
    w.BeginObject();
    w.Key("click");
    w.BeginObject();
    w.Key("url");
    w.String(*link);
    w.EndObject();
    w.EndObject();
  }
  w.Key(kGotifyDeliveryExtra);
  w.BeginObject();
  w.Key("id");
  w.String(message.DeliveryID);
  w.EndObject();
  w.EndObject();
  w.Key("message");
  w.String(chatText(message.Text()));
  if (const std::string* p = priority_.For(message.Detection.Label)) {
    w.Key("priority");
    w.Int(std::stoi(*p));
  }
  w.Key("title");
  w.String(chatText(message.Title()));
  w.EndObject();
  return platform::http::Send(
      client_.get(),
      platform::http::NewRequest(ctx, "POST", endpoint_, w.Take(),
                                 {{"Content-Type", "application/json"}, {"X-Gotify-Key", token_}}),
      accept_);
}

}  // namespace notifier
