// The three notification destinations. Each Send makes at most one request and reports only
// whether the service accepted it; retrying is the poll loop's business, under the same
// delivery id. No error text leaves here with a credential in it.
//
// A destination is its record, the body its service wants (a struct with a WriteJSON) and its
// headers, and one call to postJSON (or send, for another method or a body that is not JSON):
// building the request, the 2xx rule and the "<label> delivery: ..." texts live there once.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notifier/notifier.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;
using platform::json::Writer;
namespace http = platform::http;
using ClientHandle = std::shared_ptr<http::Client>;

constexpr std::string_view kTelegramLabel = "telegram";
constexpr std::string_view kResendLabel = "resend";
constexpr std::string_view kRedactionMark = "[redacted]";

// The request bodies of the outside APIs. Their members are written in ascending byte order of
// their names, the order a mapping from name to value has.
using textMember = std::pair<std::string_view, std::string_view>;
void writeTexts(Writer& w, std::initializer_list<textMember> members) {
  for (const auto& [name, text] : members) {
    w.Key(name);
    w.String(text);
  }
}

struct telegramMessage {
  std::string chat_id;
  std::string text;
};
constexpr auto JSONMembers(const telegramMessage*) {
  using platform::json::Member;
  return platform::json::Members(Member("chat_id", &telegramMessage::chat_id),
                                 Member("text", &telegramMessage::text));
}

struct resendEmail {
  std::string from;
  std::string subject;
  std::string text;
  std::string to;  // sent as a one-element list
};
// Written by hand rather than as a member list: "to" is a list of the one recipient.
void WriteJSON(Writer& w, const resendEmail& e) {
  w.BeginObject();
  writeTexts(w, {{"from", e.from}, {"subject", e.subject}, {"text", e.text}});
  w.Key("to");
  w.BeginArray();
  w.String(e.to);
  w.EndArray();
  w.EndObject();
}

std::string baseOr(std::string_view base, std::string_view fallback) {
  base = platform::url::TrimTrailingSlashes(base);
  return std::string(base.empty() ? fallback : base);
}

// Sends a prepared request; an answer outside 200..299 is a failure. Answers are closed unread.
Status doRequest(const ClientHandle& client, http::Request& req, std::string_view label) {
  return http::Require2xx(http::ClientOrDefault(client.get()).Do(req), std::string(label) + " delivery");
}

// One header of a service request.
struct headerField {
  std::string_view name;
  std::string value;
};

// The one request a destination makes: `body` as encoded (an encoding failure is returned as it
// is, and nothing is sent), `headers` set in the order listed, then doRequest. The builder's
// error is returned as it is, too. A new destination is a record, its body and headers, and one
// call to this.
Status send(const platform::Context& ctx, const ClientHandle& client, std::string method, std::string url,
            platform::Result<std::string> body, const std::vector<headerField>& headers,
            std::string_view label) {
  if (!body.ok()) return body.error();
  auto req = http::NewRequest(ctx, std::move(method), std::move(url), std::move(body).value());
  if (!req.ok()) return req.error();
  for (const headerField& h : headers) req->header.Set(h.name, h.value);
  return doRequest(client, *req, label);
}

// A POST of `payload`'s JSON text, with the JSON content type as its only header unless
// `headers` lists others.
template <class T>
Status postJSON(const platform::Context& ctx, const ClientHandle& client, std::string endpoint,
                const T& payload, std::string_view label,
                const std::vector<headerField>& headers = {{"Content-Type", "application/json"}}) {
  return send(ctx, client, "POST", std::move(endpoint), platform::json::Marshal(payload), headers, label);
}

}  // namespace

Status WebhookDestination::Send(const platform::Context& ctx, const Message& message) const {
  // The plug-in header carries the constant, not whatever the message's PluginID says.
  sidecar::Webhook hook{Client.get(), URL, Secret, std::string(kPluginID)};
  return hook.PostJSON(ctx, message.DeliveryID, message);
}

Status TelegramDestination::Send(const platform::Context& ctx, const Message& message) const {
  const std::string base = baseOr(BaseURL, kDefaultTelegramBaseURL);
  if (BotToken.empty() || ChatID.empty()) return Error::New("telegram bot token and chat id are required");
  const std::string escaped = platform::url::PathEscape(BotToken);
  const std::string endpoint = base + "/bot" + escaped + "/sendMessage";
  Status st = postJSON(ctx, Client, endpoint, telegramMessage{ChatID, message.Text()}, kTelegramLabel);
  if (st.ok()) return st;
  // The token sits in the request path, and the builder's and the client's errors quote the
  // address: take it out of every text of the chain. The escaped form goes first, so that a
  // token that is part of its own escape leaves no remnant behind ("a%" in "a%25").
  return st.error().Redacted(escaped, kRedactionMark).Redacted(BotToken, kRedactionMark);
}

Status ResendDestination::Send(const platform::Context& ctx, const Message& message) const {
  const std::string base = baseOr(BaseURL, kDefaultResendBaseURL);
  if (APIKey.empty() || From.empty() || To.empty()) {
    return Error::New("resend api key, from, and to are required");
  }
  // Only texts, so the encoding could fail only in the writer itself; if it ever does, the
  // failure is returned and nothing is posted, as for every other destination.
  const resendEmail email{From, "OSTRA detection: " + message.Detection.Label, message.Text(), To};
  return postJSON(ctx, Client, base + "/emails", email, kResendLabel,
                  {{"Authorization", http::Bearer(APIKey)},
                   {"Content-Type", "application/json"},
                   {"Idempotency-Key", message.DeliveryID}});
}

}  // namespace notifier
