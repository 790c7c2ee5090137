// A Matrix room.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

// {"body":...,"m.mentions":{},"msgtype":"m.text"}: the cut text with every NUL character
// replaced by U+FFFD (homeservers that store events in PostgreSQL cannot keep a NUL and answer
// 500 forever); the empty m.mentions tells clients that nobody is mentioned, so "@room" in a
// label notifies no one. A message with a link to the camera also gets it on a second line of
// "body", and a "formatted_body" ("format":"org.matrix.custom.html") of the HTML-escaped text,
// "<br>" and <a href="link">Open camera</a>; unless the content would then pass
// kMatrixMaxContentBytes, when the link is left out.
std::string MatrixBody(const Message& message);

// The most bytes of content, as written, that a message with a link may have: Matrix allows a
// whole event 65,536 bytes, its envelope (ids, hashes, signatures) included, and the text alone
// already takes up to some 24,000 of them.
inline constexpr size_t kMatrixMaxContentBytes = 60000;

// The transaction id of a delivery: the 64 lower-case hexadecimal digits of the SHA-256 of the
// delivery id. Matrix transaction ids are opaque but limited to 1-255 characters of
// A-Z a-z 0-9 - . _ ~, which a delivery id ("cam:notification:id") is not; the digest is the
// same on every attempt and differs between deliveries.
std::string MatrixTxnID(std::string_view deliveryID);

// PUT /_matrix/client/v3/rooms/<room>/send/m.room.message/<MatrixTxnID> with a bearer access
// token. There is deliberately no default homeserver: a token belongs to one server, and a
// forgotten URL must not send it to someone else's.
class MatrixDestination final : public Destination {
 public:
  struct Settings {
    std::string HomeserverURL;  // e.g. https://matrix.example.org
    std::string AccessToken;
    std::string RoomID;  // "!opaque:server" (or "!opaque" in newer room versions); not an alias
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  MatrixDestination() = default;

  std::shared_ptr<platform::http::Client> client_;
  std::string prefix_;  // <base>/_matrix/client/v3/rooms/<room>/send/m.room.message/
  std::string authorization_;
  platform::http::Acceptance accept_;
};

}  // namespace notifier
