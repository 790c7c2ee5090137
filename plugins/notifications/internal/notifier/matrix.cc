// Matrix: one m.room.message event per notification, sent with PUT to the room's send endpoint
// under a transaction id derived from the delivery id. A homeserver that sees the same
// transaction id again from the same device answers with the event it already made instead of
// posting a second one, so a retry after a lost answer does not show twice.
//
// The link to the camera: m.text's "body" is plain text, which clients link where they see a
// URL, and its optional "formatted_body" in "org.matrix.custom.html" is the HTML that clients
// show instead, where <a href> is allowed (the Matrix Client-Server API, v1.11, "m.text" and
// "m.room.message msgtypes", HTML). Everything of the message in the HTML is escaped; the link
// holds no '"', '<' or '>' (CameraLink percent-encodes them) and its "&" is written &amp;, so
// it stays inside its attribute. An event may not pass 65,536 bytes (same API, "Size limits").
#include "notifier/matrix.h"

#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/digest.h"
#include "platform/url.h"

namespace notifier {
std::string MatrixTxnID(std::string_view deliveryID) { return platform::digest::SHA256Hex(deliveryID); }

namespace {

// HTML text and attribute values: the entities, quotes, and a line break as <br>.
void appendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '\n':
        out.append("<br>");
        break;
      default:
        appendEntities(out, std::string_view(&c, 1));
    }
  }
}

std::string matrixContent(const Message& message, const std::string* link) {
  // Members in ascending byte order of their names ("." sorts before "s").
  const std::string text = chatText(message.Text());
  platform::json::Writer w;
  w.BeginObject();
  w.Key("body");
  if (link == nullptr) {
    w.String(text);
  } else {
    w.String(text + "\n" + *link);
    w.Key("format");
    w.String("org.matrix.custom.html");
    std::string html;
    html.reserve(text.size() + link->size() + 64);
    appendHTMLEscaped(html, text);
    html.append("<br><a href=\"");
    appendHTMLEscaped(html, *link);
    html.append("\">").append(kOpenCamera).append("</a>");
    w.Key("formatted_body");
    w.String(html);
  }
  w.Key("m.mentions");
  w.BeginObject();
  w.EndObject();
  w.Key("msgtype");
  w.String("m.text");
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string MatrixBody(const Message& message) {
  if (std::optional<std::string> link = CameraLink(message)) {
    std::string body = matrixContent(message, &*link);
    if (body.size() <= kMatrixMaxContentBytes) return body;
  }
  return matrixContent(message, nullptr);
}

DestinationPtr MatrixDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  using platform::Error;
  if (!platform::url::IsHTTPURL(settings.HomeserverURL)) {
    return std::make_shared<Unusable>(Error::New("matrix homeserver URL must be http or https"));
  }
  if (settings.AccessToken.empty() || settings.RoomID.empty()) {
    return std::make_shared<Unusable>(Error::New("matrix access token and room id are required"));
  }
  // An alias (#name:server) names a room but cannot be sent to; say so rather than let the
  // homeserver answer 400 or 404 on every retry.
  if (!settings.RoomID.starts_with('!')) {
    return std::make_shared<Unusable>(Error::New("matrix room id must start with \"!\" (not a #alias)"));
  }
  std::shared_ptr<MatrixDestination> d(new MatrixDestination);
  d->client_ = std::move(client);
  d->prefix_.assign(platform::url::TrimTrailingSlashes(settings.HomeserverURL))
      .append("/_matrix/client/v3/rooms/")
      .append(platform::url::PathEscape(settings.RoomID))
      .append("/send/m.room.message/");
  // The token travels only in a header, which no error text quotes.
  d->authorization_ = platform::http::Bearer(settings.AccessToken);
  d->accept_.label = "matrix delivery";
  d->accept_.status = 200;
  return d;
}

platform::Status MatrixDestination::Send(const platform::Context& ctx, const Message& message) const {
  return platform::http::Send(client_.get(),
                              platform::http::NewRequest(ctx, "PUT", prefix_ + MatrixTxnID(message.DeliveryID),
                                                         MatrixBody(message),
                                                         {{"Content-Type", "application/json"},
                                                          {"Authorization", authorization_}}),
                              accept_);
}

}  // namespace notifier
