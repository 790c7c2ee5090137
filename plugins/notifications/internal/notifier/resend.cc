// The Resend destination: one POST <base>/emails per notification.
#include "notifier/resend.h"

#include <utility>

#include "notifier/camera_link.h"
#include "platform/url.h"

namespace notifier {

DestinationPtr ResendDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  if (settings.APIKey.empty() || settings.From.empty() || settings.To.empty()) {
    return std::make_shared<Unusable>(platform::Error::New("resend api key, from, and to are required"));
  }
  std::string_view base = platform::url::TrimTrailingSlashes(settings.BaseURL);
  if (base.empty()) base = kDefaultResendBaseURL;

  std::shared_ptr<ResendDestination> d(new ResendDestination);
  d->client_ = std::move(client);
  d->endpoint_ = std::string(base) + "/emails";
  d->authorization_ = platform::http::Bearer(settings.APIKey);
  d->from_ = std::move(settings.From);
  d->to_ = std::move(settings.To);
  d->accept_.label = "resend delivery";
  return d;
}

platform::Status ResendDestination::Send(const platform::Context& ctx, const Message& message) const {
  // Members in ascending byte order of their names; "to" is a list of the one recipient.
  platform::json::Writer w;
  w.BeginObject();
  w.Key("from");
  w.String(from_);
  w.Key("subject");
  w.String(message.Title());
  w.Key("text");
  // A mail reader makes a URL on a line of its own a link.
  std::string text = message.Text();
  if (std::optional<std::string> link = CameraLink(message)) text.append("\n").append(*link);
  w.String(text);
  w.Key("to");
  w.BeginArray();
  w.String(to_);
  w.EndArray();
  w.EndObject();
  return platform::http::Send(client_.get(),
                              platform::http::NewRequest(ctx, "POST", endpoint_, w.Take(),
                                                         {{"Authorization", authorization_},
                                                          {"Content-Type", "application/json"},
                                                          {"Idempotency-Key", message.DeliveryID}}),
                              accept_);
}

}  // namespace notifier
