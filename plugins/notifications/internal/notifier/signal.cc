// Signal through the signal-cli REST API server: one POST <server>/v2/send per notification,
// the JSON send call its API documentation describes, answered 201 Created once the message is
// sent (https://bbernhard.github.io/signal-cli-rest-api/, "Messages", POST /v2/send; group ids
// go in "recipients" beside phone numbers, as the project's examples show:
// https://github.com/bbernhard/signal-cli-rest-api/blob/master/doc/EXAMPLES.md).
//
// The text is sent as it is, without the styled text mode, so markup characters reach the
// phone as typed; an "@name" in a camera name or label is only characters, since a Signal
// mention has to be listed in the request on its own.
#include "notifier/signal.h"

#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "notifier/chat_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {

std::vector<std::string> SignalRecipients(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view one = platform::text::TrimSpace(list.substr(0, comma));
    if (!one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string SignalBody(const Message& message, std::string_view number,
                       const std::vector<std::string>& recipients) {
  // Members in ascending byte order of their names, as every mapping this system writes.
  platform::json::Writer w;
  w.BeginObject();
  w.Key("message");
  // The link on a line of its own, where the Signal apps make a URL in a text a link.
  std::string text = chatText(message.Text());
  if (std::optional<std::string> link = CameraLink(message)) text.append("\n").append(*link);
  w.String(text);
  w.Key("number");
  w.String(number);
  w.Key("recipients");
  w.BeginArray();
  for (const std::string& r : recipients) w.String(r);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

DestinationPtr SignalDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  using platform::Error;
  if (!platform::url::IsHTTPURL(settings.URL)) {
    return std::make_shared<Unusable>(Error::New("signal REST API URL must be http or https"));
  }
  std::vector<std::string> recipients = SignalRecipients(settings.Recipients);
  if (settings.Number.empty() || recipients.empty()) {
    return std::make_shared<Unusable>(Error::New("signal number and recipients are required"));
  }
  std::shared_ptr<SignalDestination> d(new SignalDestination);
  d->client_ = std::move(client);
  d->endpoint_ = std::string(platform::url::TrimTrailingSlashes(settings.URL)) + "/v2/send";
  d->number_ = std::move(settings.Number);
  d->recipients_ = std::move(recipients);
  d->accept_.label = "signal delivery";
  d->accept_.status = 201;
  // The client masks a URL password in what it quotes; this covers any other quotation of the
  // address as configured.
  if (std::string masked = platform::url::Redact(d->endpoint_); masked != d->endpoint_) {
    d->shown_.pairs = {{d->endpoint_, std::move(masked)}};
  }
  return d;
}

platform::Status SignalDestination::Send(const platform::Context& ctx, const Message& message) const {
  return platform::http::Send(
      client_.get(),
      platform::http::NewRequest(ctx, "POST", endpoint_, SignalBody(message, number_, recipients_),
                                 {{"Content-Type", "application/json"}}),
      accept_, shown_);
}

}  // namespace notifier
