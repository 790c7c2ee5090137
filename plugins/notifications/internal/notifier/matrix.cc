// Matrix: one m.room.message event per notification, sent with PUT to the room's send endpoint
// under a transaction id derived from the delivery id. A homeserver that sees the same
// transaction id again from the same device answers with the event it already made instead of
// posting a second one, so a retry after a lost answer does not show twice.
#include <string>

#include "notifier/messaging.h"
#include "notifier/messaging_support.h"
#include "platform/digest.h"
#include "platform/url.h"
#include "sidecar/sidecar.h"

namespace notifier {
namespace {

constexpr std::string_view kMatrixLabel = "matrix";

}  // namespace

std::string MatrixTxnID(std::string_view deliveryID) { return platform::digest::SHA256Hex(deliveryID); }

std::string MatrixBody(const Message& message) {
  // Members in ascending byte order of their names ("." sorts before "s").
  platform::json::Writer w;
  w.BeginObject();
  w.Key("body");
  w.String(chatText(message.Text()));
  w.Key("m.mentions");
  w.BeginObject();
  w.EndObject();
  w.Key("msgtype");
  w.String("m.text");
  w.EndObject();
  return w.Take();
}

platform::Status MatrixDestination::Send(const platform::Context& ctx, const Message& message) const {
  if (!platform::url::IsHTTPURL(HomeserverURL)) return platform::Error::New("matrix homeserver URL must be http or https");
  if (AccessToken.empty() || RoomID.empty()) return platform::Error::New("matrix access token and room id are required");
  // An alias (#name:server) names a room but cannot be sent to; say so rather than let the
  // homeserver answer 400 or 404 on every retry.
  if (!RoomID.starts_with('!')) return platform::Error::New("matrix room id must start with \"!\" (not a #alias)");

  const std::string_view base = platform::url::TrimTrailingSlashes(HomeserverURL);
  std::string target(base);
  target.append("/_matrix/client/v3/rooms/")
      .append(platform::url::PathEscape(RoomID))
      .append("/send/m.room.message/")
      .append(MatrixTxnID(message.DeliveryID));

  // The token travels only in a header, which no error text quotes.
  return sendExpecting200(ctx, Client, "PUT", std::move(target), MatrixBody(message),
                          {{"Authorization", platform::http::Bearer(AccessToken)}}, kMatrixLabel);
}

}  // namespace notifier
