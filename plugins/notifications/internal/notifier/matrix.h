// A Matrix room.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "notifier/destination.h"
#include "platform/http.h"

namespace notifier {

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
