// Signed webhook delivery: one POST of a JSON document to the user's endpoint, with the sending
// plug-in, a delivery identifier that stays the same across retries, and, given a secret, an
// HMAC-SHA256 over the exact body bytes so the receiver can prove origin and integrity.
//
// The Standard Webhooks signature follows the standard's text (https://www.standardwebhooks.com/,
// in full at https://github.com/standard-webhooks/standard-webhooks, "Signature scheme" and
// "Webhook headers"): the signed content is "{msg_id}.{timestamp}.{payload}",
// HMAC-SHA256 under the secret's key, which a "whsec_" secret holds in base64 after its prefix;
// the headers are webhook-id ("the same no matter how many times a webhook that has failed is
// retried"), webhook-timestamp ("the timestamp of the attempt", integer Unix seconds) and
// webhook-signature, "v1," followed by the base64 signature.
#include <chrono>
#include <string>
#include <utility>

#include "platform/digest.h"
#include "platform/text.h"
#include "platform/url.h"
#include "sidecar/sidecar.h"

namespace sidecar {

using platform::Error;
using platform::Result;
using platform::Status;
namespace http = platform::http;

bool isHTTPURL(std::string_view raw) { return platform::url::IsHTTPURL(raw); }

std::optional<std::string> StandardWebhookKey(std::string_view secret) {
  if (!secret.starts_with(kStandardSecretPrefix)) return std::nullopt;
  std::string key;
  if (!platform::digest::Base64Decode(secret.substr(kStandardSecretPrefix.size()), key) || key.empty()) {
    return std::nullopt;
  }
  return key;
}

std::string StandardWebhookSignature(std::string_view key, std::string_view id, int64_t timestamp,
                                     std::string_view body) {
  const std::string seconds = std::to_string(timestamp);
  std::string content;
  content.reserve(id.size() + seconds.size() + body.size() + 2);
  content.append(id).append(".").append(seconds).append(".").append(body);
  std::string mac = platform::digest::HMACSHA256Base64(key, content);
  if (mac.empty()) return {};
  return "v1," + mac;
}

Status Webhook::validate(std::string_view deliveryID) const {
  if (!isHTTPURL(URL)) return Error::New("webhook URL must be http or https");
  if (platform::text::TrimSpace(PluginID).empty()) return Error::New("plugin ID is required");
  if (platform::text::TrimSpace(deliveryID).empty()) return Error::New("delivery ID is required");
  if (Signatures != WebhookSignatures::kOSTRA && StandardKey.empty()) {
    return Error::New("webhook signing key is required for Standard Webhooks signatures");
  }
  return Status::Ok();
}

Status Webhook::post(const platform::Context& ctx, std::string_view deliveryID,
                     Result<std::string> body) const {
  if (!body.ok()) return Error::Wrap("encode webhook payload", body.error());

  Result<http::Request> req = http::NewRequest(ctx, "POST", URL, std::move(body).value());
  if (!req.ok()) return Error::Wrap("build webhook request", req.error());
  req->header.Set("Content-Type", "application/json");
  req->header.Set("X-OSTRA-Plugin", PluginID);
  req->header.Set("X-OSTRA-Delivery-ID", std::string(deliveryID));
  // Signed over the request's own body, the very bytes that travel; a secret of white space
  // only is still a secret.
  if (!Secret.empty() && Signatures != WebhookSignatures::kStandard) {
    req->header.Set("X-OSTRA-Signature", "sha256=" + platform::digest::HMACSHA256Hex(Secret, req->body));
  }
  if (Signatures != WebhookSignatures::kOSTRA) {
    const int64_t now = Clock ? Clock()
                              : std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    std::string signature = StandardWebhookSignature(StandardKey, deliveryID, now, req->body);
    if (signature.empty()) return Error::New("sign webhook: no HMAC-SHA256");
    req->header.Set("webhook-id", std::string(deliveryID));
    req->header.Set("webhook-timestamp", std::to_string(now));
    req->header.Set("webhook-signature", std::move(signature));
  }
  static const http::Acceptance kAny2xx = [] {
    http::Acceptance a;
    a.label = "post webhook";
    return a;
  }();
  return http::Send(Client, std::move(req), kAny2xx);
}

}  // namespace sidecar
