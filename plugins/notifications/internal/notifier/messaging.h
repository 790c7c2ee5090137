// Three more places a notification can go, for people who live in a chat or run their own push
// server: a Slack channel through an incoming webhook, an application on a Gotify server, and a
// Matrix room. Each Send makes one request with the message's one-line text and counts only the
// service's documented success (200) as accepted; repeats are the poll loop's business, under
// the same delivery id, which Gotify carries in its extras and Matrix turns into the request's
// transaction id so that the homeserver itself drops a repeat.
//
// The bodies are public so that the fuzz targets and the wire tests can hold them to their
// promises without a network.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/notifier.h"

namespace notifier {

// The most characters (code points) of the text a chat message carries; a longer text is cut
// at a character boundary. Slack advises at most 4,000 characters per message and cuts beyond
// 40,000 (after our &amp; escaping the text is at most five times as long, still below that);
// a Matrix event must stay under 64 KiB; Gotify sets no limit, but its databases do.
inline constexpr size_t kChatTextCharacters = 4000;

// The Gotify extras key that carries the delivery id ({"id": ...}), in Gotify's
// "<top-namespace>::<key>" form under a namespace of our own.
inline constexpr std::string_view kGotifyDeliveryExtra = "ostra::delivery";

// {"text":...}: the cut text with "&", "<" and ">" written as Slack's entities &amp; &lt; &gt;,
// so that no camera name or label can form a link, a mention (<!channel>) or a broken entity.
std::string SlackBody(const Message& message);

// {"body":...,"m.mentions":{},"msgtype":"m.text"}: the cut text with every NUL character
// replaced by U+FFFD (homeservers that store events in PostgreSQL cannot keep a NUL and answer
// 500 forever); the empty m.mentions tells clients that nobody is mentioned, so "@room" in a
// label notifies no one.
std::string MatrixBody(const Message& message);

// The transaction id of a delivery: the 64 lower-case hexadecimal digits of the SHA-256 of the
// delivery id. Matrix transaction ids are opaque but limited to 1-255 characters of
// A-Z a-z 0-9 - . _ ~, which a delivery id ("cam:notification:id") is not; the digest is the
// same on every attempt and differs between deliveries.
std::string MatrixTxnID(std::string_view deliveryID);

// An incoming webhook ("https://hooks.slack.com/services/T.../B.../..."). The URL's path is
// the credential, so every error that quotes the URL shows it as
// https://hooks.slack.com/services/[redacted].
struct SlackDestination final : Destination {
  std::shared_ptr<platform::http::Client> Client;  // absent: the process-wide default client
  std::string URL;

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;
};

// POST <BaseURL>/message with the application token in X-Gotify-Key. The title is the e-mail
// subject ("OSTRA detection: <label>").
struct GotifyDestination final : Destination {
  std::shared_ptr<platform::http::Client> Client;  // absent: the process-wide default client
  std::string BaseURL;                             // the server, e.g. https://push.example.net
  std::string Token;                               // an application token
  std::string Priority;  // a whole number 0..10; empty: the application's default priority

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;
};

// PUT /_matrix/client/v3/rooms/<room>/send/m.room.message/<MatrixTxnID> with a bearer access
// token. There is deliberately no default homeserver: a token belongs to one server, and a
// forgotten URL must not send it to someone else's.
struct MatrixDestination final : Destination {
  std::shared_ptr<platform::http::Client> Client;  // absent: the process-wide default client
  std::string HomeserverURL;                       // e.g. https://matrix.example.org
  std::string AccessToken;
  std::string RoomID;  // "!opaque:server" (or "!opaque" in newer room versions); not an alias

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;
};

}  // namespace notifier
