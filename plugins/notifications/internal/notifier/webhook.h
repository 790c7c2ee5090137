// The signed webhook: the whole message as JSON, posted through sidecar::Webhook (plug-in and
// delivery headers, and an HMAC-SHA256 signature over the body when a secret is set: our own
// X-OSTRA-Signature, the Standard Webhooks headers, or both).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "notifier/destination.h"
#include "platform/http.h"
#include "sidecar/sidecar.h"

namespace notifier {

// Accepted on any status from 200 to 299.
class WebhookDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;     // http or https
    std::string Secret;  // HMAC key, byte for byte; empty sends unsigned
    // Which signatures go: "ostra" (or empty: X-OSTRA-Signature under Secret as given),
    // "standard" (the Standard Webhooks headers, under the key of a "whsec_<base64>" Secret) or
    // "both"; any letter case.
    std::string Signature = {};
    // The attempt's time in Unix seconds for the Standard Webhooks timestamp; absent: the clock.
    std::function<int64_t()> Clock = {};
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);
  // Start-up's check: WEBHOOK_SIGNATURE must name a signature, and a Standard Webhooks one needs
  // a WEBHOOK_SECRET of the form whsec_<base64>. The error names the variable, never the secret.
  static platform::Status Check(const Settings& settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  WebhookDestination(std::shared_ptr<platform::http::Client> client, Settings settings,
                     sidecar::WebhookSignatures signatures, std::string key);

  std::shared_ptr<platform::http::Client> client_;
  sidecar::Webhook hook_;
};

}  // namespace notifier
