// Gotify, the self-hosted push server: one POST <server>/message per notification, sent as one
// of the server's applications (its token in X-Gotify-Key, never in the URL, so that no error
// text can quote it). The delivery id rides along in the message's extras for whoever reads
// them; Gotify itself has no idempotency key, so a repeat after a lost answer shows twice.
#include <string>

#include "notifier/messaging.h"
#include "notifier/messaging_support.h"
#include "platform/url.h"
#include "sidecar/sidecar.h"

namespace notifier {
namespace {

constexpr std::string_view kGotifyLabel = "gotify";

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

}  // namespace

platform::Status GotifyDestination::Send(const platform::Context& ctx, const Message& message) const {
  if (!platform::url::IsHTTPURL(BaseURL)) return platform::Error::New("gotify server URL must be http or https");
  if (Token.empty()) return platform::Error::New("gotify token is required");
  const int priority = Priority.empty() ? 0 : parsePriority(Priority);
  if (priority < 0) return platform::Error::New("gotify priority must be a whole number from 0 to 10");

  const std::string_view base = platform::url::TrimTrailingSlashes(BaseURL);

  // Members in ascending byte order of their names, as every mapping this system writes.
  platform::json::Writer w;
  w.BeginObject();
  w.Key("extras");
  w.BeginObject();
  w.Key(kGotifyDeliveryExtra);
  w.BeginObject();
  w.Key("id");
  w.String(message.DeliveryID);
  w.EndObject();
  w.EndObject();
  w.Key("message");
  w.String(chatText(message.Text()));
  if (!Priority.empty()) {
    w.Key("priority");
    w.Int(priority);
  }
  w.Key("title");
  w.String(chatText("OSTRA detection: " + message.Detection.Label));
  w.EndObject();

  return sendExpecting200(ctx, Client, "POST", std::string(base) + "/message", w.Take(), {{"X-Gotify-Key", Token}},
                          kGotifyLabel);
}

}  // namespace notifier
