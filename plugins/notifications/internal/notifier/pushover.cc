// The Pushover destination. The form encoding is the one every example of Pushover's API
// documentation uses; the answer is read, because only its "status":1 says the message was
// taken.
#include "notifier/pushover.h"

#include <cstdint>
#include <string>
#include <utility>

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

DestinationPtr PushoverDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  std::string base(platform::url::TrimTrailingSlashes(settings.BaseURL));
  if (base.empty()) base = kDefaultPushoverBaseURL;
  if (settings.Token.empty() || settings.User.empty()) {
    return std::make_shared<Unusable>(Error::New("pushover token and user are required"));
  }
  const std::string& p = settings.Priority;
  if (!p.empty() && p != "-2" && p != "-1" && p != "0" && p != "1") {
    return std::make_shared<Unusable>(Error::New("pushover priority must be -2, -1, 0 or 1"));
  }
  std::shared_ptr<PushoverDestination> d(new PushoverDestination);
  d->client_ = std::move(client);
  d->endpoint_ = base + "/1/messages.json";
  d->settings_ = std::move(settings);
  // Only "status":1 in the answer says the message was taken.
  d->accept_.label = std::string(kPushoverDelivery);
  d->accept_.status = 200;
  d->accept_.check = [](platform::http::Response& answer) -> Status {
                  pushoverAnswer taken;
                  Status decoded =
                      platform::json::DecodeFirst(answer, kMaxAnswerBytes, platform::json::TargetOf(taken));
                  constexpr std::string_view kNotTaken = "pushover delivery: HTTP 200 without \"status\":1";
                  if (!decoded.ok()) return Error::Wrap(kNotTaken, decoded.error());
                  if (taken.status != 1) return Error::New(std::string(kNotTaken));
                  return Status::Ok();
                };
  return d;
}

Status PushoverDestination::Send(const platform::Context& ctx, const Message& message) const {
  // Fields in ascending order of their names, as the query writer orders them.
  const std::string text = platform::text::ToValidUTF8(message.Text());
  const std::string title = platform::text::ToValidUTF8(message.Title());
  const Settings& s = settings_;
  std::string form;
  form.reserve(text.size() + title.size() + s.Token.size() + s.User.size() + 96);
  appendField(form, "message", platform::text::TruncateChars(text, kPushoverMaxMessageChars));
  if (!s.Priority.empty()) appendField(form, "priority", s.Priority);
  appendField(form, "timestamp", std::to_string(seconds(message.Detection.TimeMS)));
  appendField(form, "title", platform::text::TruncateChars(title, kPushoverMaxTitleChars));
  appendField(form, "token", s.Token);
  appendField(form, "user", s.User);
  return platform::http::Send(client_.get(),
                              platform::http::NewRequest(ctx, "POST", endpoint_, std::move(form),
                                                         {{"Content-Type", "application/x-www-form-urlencoded"}}),
                              accept_);
}

}  // namespace notifier
