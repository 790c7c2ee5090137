// The signed webhook: the whole message as JSON, posted through sidecar::Webhook (plug-in and
// delivery headers, and an HMAC-SHA256 signature over the body when a secret is set).
#pragma once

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
  };
  // `client` absent: the process-wide default client.
  static DestinationPtr Open(std::shared_ptr<platform::http::Client> client, Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

 private:
  WebhookDestination(std::shared_ptr<platform::http::Client> client, Settings settings);

  std::shared_ptr<platform::http::Client> client_;
  sidecar::Webhook hook_;
};

}  // namespace notifier
