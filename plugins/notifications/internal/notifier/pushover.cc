// The Pushover destination. The form encoding is the one every example of Pushover's API
// documentation uses; the answer is read, because only its "status":1 says the message was
// taken.
#include <cstdint>
#include <string>
#include <utility>

#include "notifier/notifier.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;

constexpr std::string_view kPushoverDelivery = "pushover delivery";
// The answer is a small JSON object; a proxy's error page could be anything.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct pushoverAnswer {
  int64_t status = 0;
};
constexpr auto JSONMembers(const pushoverAnswer*) {
  return platform::json::Members(platform::json::Member("status", &pushoverAnswer::status));
}

void appendField(std::string& form, std::string_view key, std::string_view value) {
  if (!form.empty()) form.push_back('&');
  form.append(key).append("=").append(platform::url::QueryEscape(value));
}

// Whole seconds, rounded down also before 1970.
int64_t seconds(int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

}  // namespace

Status PushoverDestination::Send(const platform::Context& ctx, const Message& message) const {
  std::string base(platform::url::TrimTrailingSlashes(BaseURL));
  if (base.empty()) base = kDefaultPushoverBaseURL;
  if (Token.empty() || User.empty()) return Error::New("pushover token and user are required");
  if (!Priority.empty() && Priority != "-2" && Priority != "-1" && Priority != "0" && Priority != "1") {
    return Error::New("pushover priority must be -2, -1, 0 or 1");
  }

  // Fields in ascending order of their names, as the query writer orders them.
  const std::string text = platform::text::ToValidUTF8(message.Text());
  const std::string title = platform::text::ToValidUTF8("OSTRA detection: " + message.Detection.Label);
  std::string form;
  form.reserve(text.size() + title.size() + Token.size() + User.size() + 96);
  appendField(form, "message", platform::text::TruncateChars(text, kPushoverMaxMessageChars));
  if (!Priority.empty()) appendField(form, "priority", Priority);
  appendField(form, "timestamp", std::to_string(seconds(message.Detection.TimeMS)));
  appendField(form, "title", platform::text::TruncateChars(title, kPushoverMaxTitleChars));
  appendField(form, "token", Token);
  appendField(form, "user", User);

  auto req = platform::http::NewRequest(ctx, "POST", base + "/1/messages.json", std::move(form));
  if (!req.ok()) return req.error();
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto resp = platform::http::RequireStatusOpen(platform::http::ClientOrDefault(Client.get()).Do(*req), 200,
                                               kPushoverDelivery);
  if (!resp.ok()) return resp.error();
  pushoverAnswer answer;
  Status decoded = platform::json::DecodeFirst(**resp, kMaxAnswerBytes, platform::json::TargetOf(answer));
  (*resp)->Close();
  constexpr std::string_view kNotTaken = "pushover delivery: HTTP 200 without \"status\":1";
  if (!decoded.ok()) return Error::Wrap(kNotTaken, decoded.error());
  if (answer.status != 1) return Error::New(std::string(kNotTaken));
  return Status::Ok();
}

}  // namespace notifier
