// The Discord destination: one webhook execution per notification, waited for.
#include "notifier/discord.h"

#include <string>
#include <utility>

#include "notifier/camera_link.h"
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

// A rate-limit answer: {"message":"You are being rate limited.","retry_after":64.57,...}, the
// wait in seconds with a fraction (https://discord.com/developers/docs/topics/rate-limits), more
// precise than the Retry-After header beside it.
struct rateLimit {
  double retry_after = 0;
};
constexpr auto JSONMembers(const rateLimit*) {
  return platform::json::Members(platform::json::Member("retry_after", &rateLimit::retry_after));
}

double namedWait(platform::http::Response& answer) {
  constexpr size_t kMaxAnswerBytes = 64 * 1024;
  rateLimit r;
  if (!platform::json::DecodeFirst(answer, kMaxAnswerBytes, platform::json::TargetOf(r)).ok()) return 0;
  return r.retry_after;
}

}  // namespace

std::string DiscordBody(std::string_view text, std::string_view link) {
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
  // https://discord.com/developers/docs/resources/webhook#execute-webhook: a webhook that no
  // application owns "cannot send interactive components", but may send up to 10 embeds; an
  // embed's "url" makes its title a link
  // (https://discord.com/developers/docs/resources/message#embed-object). The url goes as a JSON string,
  // where Markdown is not read, and stays out of the 2000 characters of "content" and the 6000 that an
  // embed's texts may hold together.
  if (!link.empty() && link.size() <= kDiscordMaxLinkChars) {
    w.Key("embeds");
    w.BeginArray();
    w.BeginObject();
    w.Key("title");
    w.String(kOpenCamera);
    w.Key("url");
    w.String(link);
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

DestinationPtr DiscordDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  const std::string& url = settings.WebhookURL;
  auto parsed = platform::url::Parse(url);
  if (!parsed.ok() || !platform::url::IsHTTP(*parsed)) {
    return std::make_shared<Unusable>(Error::New("discord webhook URL must be http or https"));
  }
  std::shared_ptr<DiscordDestination> d(new DiscordDestination);
  d->client_ = std::move(client);
  d->endpoint_ = withWait(*parsed, url);
  d->accept_.label = std::string(kDiscordDelivery);
  d->accept_.status = 200;
  d->accept_.wait = namedWait;
  // Every quotation of the address in the chain: the one sent, with wait=true, and the one
  // configured.
  const std::string shown = platform::url::Redact(shownWebhookURL(url));
  d->shown_.pairs = {{platform::url::Redact(d->endpoint_), shown},
                     {d->endpoint_, shown},
                     {platform::url::Redact(url), shown},
                     {url, shown}};
  return d;
}

Status DiscordDestination::Send(const platform::Context& ctx, const Message& message) const {
  return platform::http::Send(
      client_.get(),
      platform::http::NewRequest(ctx, "POST", endpoint_,
                                 DiscordBody(message.Text(), CameraLink(message).value_or("")),
                                 {{"Content-Type", "application/json"}}),
      accept_, shown_);
}

}  // namespace notifier
