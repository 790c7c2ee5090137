// The Discord destination: one webhook execution per notification, waited for.
#include <string>
#include <utility>

#include "notifier/notifier.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;

constexpr std::string_view kDiscordDelivery = "discord delivery";

// The webhook URL as error texts may show it: up to ".../webhooks/", then the mark; a URL of
// another shape keeps only its scheme and host.
std::string shownWebhookURL(std::string_view url) {
  constexpr std::string_view kMarker = "/webhooks/";
  const size_t at = url.find(kMarker);
  if (at != std::string_view::npos) return std::string(url.substr(0, at + kMarker.size())) + "[redacted]";
  const size_t scheme = url.find("://");
  const size_t path = scheme == std::string_view::npos ? url.size() : url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, path)) + "/[redacted]";
}

// The URL with wait=true in its query (replacing any wait the user put there).
std::string withWait(const platform::url::URL& u, std::string_view raw) {
  std::string out(raw.substr(0, raw.find_first_of("?#")));
  if (!u.has_query && u.raw_query.empty()) return out + "?wait=true";
  platform::url::Values query = platform::url::ParseQuery(u.raw_query);
  query["wait"] = {"true"};
  return out + "?" + platform::url::EncodeQuery(query);
}

}  // namespace

std::string DiscordBody(std::string_view text) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("allowed_mentions");
  w.BeginObject();
  w.Key("parse");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.Key("content");
  w.String(platform::text::TruncateChars(text, kDiscordMaxContentChars));
  w.EndObject();
  return w.Take();
}

Status DiscordDestination::Send(const platform::Context& ctx, const Message& message) const {
  auto parsed = platform::url::Parse(WebhookURL);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Error::New("discord webhook URL must be http or https");
  }
  const std::string endpoint = withWait(*parsed, WebhookURL);
  Status err;
  auto req = platform::http::NewRequest(ctx, "POST", endpoint, DiscordBody(message.Text()));
  if (!req.ok()) {
    err = req.error();
  } else {
    req->header.Set("Content-Type", "application/json");
    err = platform::http::RequireStatus(platform::http::ClientOrDefault(Client.get()).Do(*req), 200,
                                        kDiscordDelivery);
  }
  if (err.ok()) return err;
  // Every quotation of the address in the chain: the one sent, with wait=true, and the one
  // configured.
  const std::string shown = platform::url::Redact(shownWebhookURL(WebhookURL));
  return err.error()
      .Redacted(platform::url::Redact(endpoint), shown)
      .Redacted(endpoint, shown)
      .Redacted(platform::url::Redact(WebhookURL), shown)
      .Redacted(WebhookURL, shown);
}

}  // namespace notifier
