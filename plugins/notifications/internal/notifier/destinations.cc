// The three notification destinations. Each Send makes at most one request and reports only
// whether the service accepted it; retrying is the poll loop's business, under the same
// delivery id. No error text leaves here with a credential in it.
#include <string>
#include <utility>

#include "notifier/notifier.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;
using platform::json::Writer;

constexpr std::string_view kTelegramLabel = "telegram";
constexpr std::string_view kResendLabel = "resend";
constexpr std::string_view kRedactionMark = "[redacted]";

// The request bodies of the outside APIs. Their members are written in ascending byte order of
// their names, the order a mapping from name to value has.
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
  w.Key("from");
  w.String(e.from);
  w.Key("subject");
  w.String(e.subject);
  w.Key("text");
  w.String(e.text);
  w.Key("to");
  w.BeginArray();
  w.String(e.to);
  w.EndArray();
  w.EndObject();
}

std::string baseOr(std::string_view base, std::string_view fallback) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base.empty() ? fallback : base);
}

// Sends a prepared request; an answer outside 200..299 is a failure. Answers are closed unread.
Status doRequest(const std::shared_ptr<platform::http::Client>& client, platform::http::Request& req,
                 std::string_view label) {
  platform::http::Client& c = client ? *client : platform::http::Client::Default();
  auto resp = c.Do(req);
  if (!resp.ok()) return Error::Wrap(std::string(label) + " delivery", resp.error());
  const int status = (*resp)->status();
  (*resp)->Close();
  if (status < 200 || status > 299) {
    return Error::New(std::string(label) + " delivery: HTTP " + std::to_string(status));
  }
  return Status::Ok();
}

template <class T>
Status postJSON(const platform::Context& ctx, const std::shared_ptr<platform::http::Client>& client,
                const std::string& endpoint, const T& payload, std::string_view label) {
  auto body = platform::json::Marshal(payload);
  if (!body.ok()) return body.error();
  auto req = platform::http::NewRequest(ctx, "POST", endpoint, std::move(body).value());
  if (!req.ok()) return req.error();
  req->header.Set("Content-Type", "application/json");
  return doRequest(client, *req, label);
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
  // Only texts: the encoding cannot fail.
  auto body = platform::json::Marshal(
      resendEmail{From, "OSTRA detection: " + message.Detection.Label, message.Text(), To});
  auto req =
      platform::http::NewRequest(ctx, "POST", base + "/emails", body.ok() ? std::move(body).value() : "");
  if (!req.ok()) return req.error();
  req->header.Set("Authorization", "Bearer " + APIKey);
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Idempotency-Key", message.DeliveryID);
  return doRequest(Client, *req, kResendLabel);
}

}  // namespace notifier
