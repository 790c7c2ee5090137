// The plug-in's client for the host system's plug-in API: every request carries the token the
// host issued, and after each poll the heartbeat tells the host whether the plug-in is ready.
// The heartbeat answer is judged by its status alone; its body is never read.
#include <string>

#include "platform/text.h"
#include "platform/url.h"
#include "sidecar/sidecar.h"

namespace sidecar {

using platform::Error;
using platform::Result;
using platform::Status;
namespace http = platform::http;
namespace url = platform::url;

namespace {

constexpr std::string_view kHeartbeatPath = "/api/plugin/heartbeat";

}  // namespace

http::Client& Runtime::client() const { return http::ClientOrDefault(Client); }

Result<std::unique_ptr<http::Response>> Runtime::Do(http::Request& req) const {
  std::string_view token = platform::text::TrimSpace(Token);
  if (!token.empty()) req.header.Set("Authorization", http::Bearer(token));
  return client().Do(req);
}

Status Runtime::Heartbeat(const platform::Context& ctx, bool ready, std::string_view health) const {
  // The base URL may carry a path prefix (a host behind a reverse proxy); the heartbeat lives
  // under it, whatever slashes the configuration ended it with.
  Result<url::URL> parsed = url::Parse(url::TrimTrailingSlashes(BaseURL));
  if (!parsed.ok()) return Error::Wrap("parse ostra_base_url", parsed.error());
  url::URL target = std::move(*parsed);
  target.path = std::string(url::TrimTrailingSlashes(target.path)) + std::string(kHeartbeatPath);
  target.raw_path.clear();  // have String() encode the new path afresh

  platform::json::Writer body;
  body.BeginObject();
  body.Key("ready");
  body.Bool(ready);
  body.Key("health");
  body.String(platform::text::TrimSpace(health));
  body.EndObject();
  if (!body.status().ok()) return Error::Wrap("encode heartbeat", body.status().error());

  Result<http::Request> req = http::NewRequest(ctx, "POST", target.String(), body.Take());
  if (!req.ok()) return Error::Wrap("build heartbeat request", req.error());
  req->header.Set("Content-Type", "application/json");
  return http::Require2xx(Do(*req), "post heartbeat");
}

}  // namespace sidecar
