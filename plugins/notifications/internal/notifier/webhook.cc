// The webhook destination: the message's JSON form is the body, exactly as a receiver reads it.
#include "notifier/webhook.h"

#include <utility>

#include "platform/url.h"

namespace notifier {

WebhookDestination::WebhookDestination(std::shared_ptr<platform::http::Client> client, Settings settings)
    : client_(std::move(client)),
      // The plug-in header carries the constant, not whatever a message's PluginID says.
      hook_{client_.get(), std::move(settings.URL), std::move(settings.Secret), std::string(kPluginID)} {}

DestinationPtr WebhookDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  // PostJSON checks the URL too, with this very text; checked here once, it also spares every
  // delivery the parse.
  if (!platform::url::IsHTTPURL(settings.URL)) {
    return std::make_shared<Unusable>(platform::Error::New("webhook URL must be http or https"));
  }
  return DestinationPtr(new WebhookDestination(std::move(client), std::move(settings)));
}

platform::Status WebhookDestination::Send(const platform::Context& ctx, const Message& message) const {
  return hook_.PostJSON(ctx, message.DeliveryID, message);
}

}  // namespace notifier
