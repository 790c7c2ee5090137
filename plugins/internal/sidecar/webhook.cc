// Signed webhook delivery: one POST of a JSON document to the user's endpoint, with the sending
// plug-in, a delivery identifier that stays the same across retries, and, given a secret, an
// HMAC-SHA256 over the exact body bytes so the receiver can prove origin and integrity.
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

Status Webhook::validate(std::string_view deliveryID) const {
  if (!isHTTPURL(URL)) return Error::New("webhook URL must be http or https");
  if (platform::text::TrimSpace(PluginID).empty()) return Error::New("plugin ID is required");
  if (platform::text::TrimSpace(deliveryID).empty()) return Error::New("delivery ID is required");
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
  if (!Secret.empty()) req->header.Set("X-OSTRA-Signature", "sha256=" + platform::digest::HMACSHA256Hex(Secret, req->body));
  static const http::Acceptance kAny2xx = [] {
    http::Acceptance a;
    a.label = "post webhook";
    return a;
  }();
  return http::Send(Client, std::move(req), kAny2xx);
}

}  // namespace sidecar
