// The webhook destination: the message's JSON form is the body, exactly as a receiver reads it.
#include "notifier/webhook.h"

#include <optional>
#include <utility>

#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Result;
using sidecar::WebhookSignatures;

Result<WebhookSignatures> signaturesNamed(std::string_view name) {
  if (name.empty() || platform::text::EqualFold(name, "ostra")) return WebhookSignatures::kOSTRA;
  if (platform::text::EqualFold(name, "standard")) return WebhookSignatures::kStandard;
  if (platform::text::EqualFold(name, "both")) return WebhookSignatures::kBoth;
  return Error::New("WEBHOOK_SIGNATURE must be ostra, standard or both, not " + platform::text::Quote(name));
}

// The signatures and the Standard Webhooks key the settings ask for, or why they cannot be had.
Result<std::pair<WebhookSignatures, std::string>> signing(const WebhookDestination::Settings& s) {
  Result<WebhookSignatures> signatures = signaturesNamed(s.Signature);
  if (!signatures.ok()) return signatures.error();
  if (*signatures == WebhookSignatures::kOSTRA) return std::pair(*signatures, std::string());
  // The secret is never quoted: only its form is named.
  std::optional<std::string> key = sidecar::StandardWebhookKey(s.Secret);
  if (!key) {
    return Error::New(
        "WEBHOOK_SECRET must be a Standard Webhooks secret, whsec_ and the key in base64, with "
        "WEBHOOK_SIGNATURE=" +
        platform::text::AsciiLower(s.Signature));
  }
  return std::pair(*signatures, std::move(*key));
}

}  // namespace

WebhookDestination::WebhookDestination(std::shared_ptr<platform::http::Client> client, Settings settings,
                                       WebhookSignatures signatures, std::string key)
    : client_(std::move(client)),
      // The plug-in header carries the constant, not whatever a message's PluginID says.
      hook_{client_.get(), std::move(settings.URL), std::move(settings.Secret), std::string(kPluginID),
            signatures,    std::move(key),          std::move(settings.Clock)} {}

platform::Status WebhookDestination::Check(const Settings& settings) {
  Result<std::pair<WebhookSignatures, std::string>> s = signing(settings);
  if (!s.ok()) return s.error();
  return platform::Status::Ok();
}

DestinationPtr WebhookDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  // PostJSON checks the URL too, with this very text; checked here once, it also spares every
  // delivery the parse.
  if (!platform::url::IsHTTPURL(settings.URL)) {
    return std::make_shared<Unusable>(platform::Error::New("webhook URL must be http or https"));
  }
  Result<std::pair<WebhookSignatures, std::string>> s = signing(settings);
  if (!s.ok()) return std::make_shared<Unusable>(s.error());
  return DestinationPtr(
      new WebhookDestination(std::move(client), std::move(settings), s->first, std::move(s->second)));
}

platform::Status WebhookDestination::Send(const platform::Context& ctx, const Message& message) const {
  return hook_.PostJSON(ctx, message.DeliveryID, message);
}

}  // namespace notifier
