// The Pushover destination. The form encoding is the one every example of Pushover's API
// documentation uses; the answer is read, because only its "status":1 says the message was
// taken.
//
// https://pushover.net/api#priority: emergency priority (2) "must" come with "retry" (how often,
// in seconds, at least 30) and "expire" (how long, at most 10800 seconds); Pushover refuses it
// without them, so a configuration that can send 2 without both never starts.
// https://pushover.net/api#urls: "url" is a supplementary URL of at most 512 characters shown
// with the message, "url_title" its title of at most 100 characters.
#include "notifier/pushover.h"

#include <cstdint>
#include <string>
#include <utility>

#include "notifier/camera_link.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Error;
using platform::Status;

constexpr std::string_view kPushoverDelivery = "pushover delivery";
// What a single value has always been refused with, and what a map's item is refused with.
constexpr std::string_view kSingleRule = "pushover priority must be -2, -1, 0 or 1";
constexpr std::string_view kMapRule = "pushover priority must be -2, -1, 0, 1 or 2";
constexpr std::string_view kEmergency = "2";
constexpr std::string_view kNeedsRetryAndExpire =
    "priority 2 (emergency) needs PUSHOVER_RETRY_SECONDS and PUSHOVER_EXPIRE_SECONDS";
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

std::optional<std::string> wirePriority(std::string_view given) {
  for (std::string_view p : {"-2", "-1", "0", "1", "2"}) {
    if (given == p) return std::string(p);
  }
  return std::nullopt;
}

platform::Result<PriorityMap> priorityMap(std::string_view value) {
  return PriorityMap::Parse("PUSHOVER_PRIORITY", value, wirePriority, kMapRule);
}

// A whole number of seconds from `low` to `high`, digits only; nullopt for anything else.
std::optional<int> wholeSeconds(std::string_view s, int low, int high) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return std::nullopt;
  return v;
}

}  // namespace

Status PushoverDestination::Check(const Settings& s) {
  // Where priority 2 can come from: the single value, or the first item that gives it.
  std::optional<std::string> emergency;
  if (IsPriorityMap(s.Priority)) {
    platform::Result<PriorityMap> m = priorityMap(s.Priority);
    if (!m.ok()) return m.error();
    if (const std::string* item = m->ItemGiving(kEmergency)) {
      emergency = "PUSHOVER_PRIORITY: item " + platform::text::Quote(*item) + ": ";
    }
  } else if (s.Priority == kEmergency && (!s.RetrySeconds.empty() || !s.ExpireSeconds.empty())) {
    // A lone 2 with neither setting is what it always was: accepted at start-up, and every
    // delivery fails with the single value's rule. Giving one of the two says emergency is meant.
    emergency = "PUSHOVER_PRIORITY: ";
  }
  if (!s.RetrySeconds.empty() && !wholeSeconds(s.RetrySeconds, kPushoverMinRetrySeconds, 999999)) {
    return Error::New("PUSHOVER_RETRY_SECONDS must be a whole number of seconds, at least " +
                      std::to_string(kPushoverMinRetrySeconds) + ", not " +
                      platform::text::Quote(s.RetrySeconds));
  }
  if (!s.ExpireSeconds.empty() && !wholeSeconds(s.ExpireSeconds, 1, kPushoverMaxExpireSeconds)) {
    return Error::New("PUSHOVER_EXPIRE_SECONDS must be a whole number of seconds from 1 to " +
                      std::to_string(kPushoverMaxExpireSeconds) + ", not " +
                      platform::text::Quote(s.ExpireSeconds));
  }
  if (emergency && (s.RetrySeconds.empty() || s.ExpireSeconds.empty())) {
    return Error::New(*emergency + std::string(kNeedsRetryAndExpire));
  }
  return Status::Ok();
}

DestinationPtr PushoverDestination::Open(std::shared_ptr<platform::http::Client> client, Settings settings) {
  std::string base(platform::url::TrimTrailingSlashes(settings.BaseURL));
  if (base.empty()) base = kDefaultPushoverBaseURL;
  if (settings.Token.empty() || settings.User.empty()) {
    return std::make_shared<Unusable>(Error::New("pushover token and user are required"));
  }
  const std::string& p = settings.Priority;
  const bool emergencyReady =
      p == kEmergency && !settings.RetrySeconds.empty() && !settings.ExpireSeconds.empty();
  if (!IsPriorityMap(p) && !p.empty() && p != "-2" && p != "-1" && p != "0" && p != "1" && !emergencyReady) {
    return std::make_shared<Unusable>(Error::New(std::string(kSingleRule)));
  }
  if (Status checked = Check(settings); !checked.ok()) return std::make_shared<Unusable>(checked.error());
  std::shared_ptr<PushoverDestination> d(new PushoverDestination);
  d->client_ = std::move(client);
  if (IsPriorityMap(p)) {
    d->priority_ = std::move(priorityMap(p)).value();
  } else if (!p.empty()) {
    d->priority_ = PriorityMap::Single(p);
  }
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
  const std::string* priority = priority_.For(message.Detection.Label);
  const bool emergency = priority != nullptr && *priority == kEmergency;
  std::optional<std::string> link = CameraLink(message);
  if (link && link->size() > kPushoverMaxURLChars) link.reset();
  if (emergency) appendField(form, "expire", s.ExpireSeconds);
  appendField(form, "message", platform::text::TruncateChars(text, kPushoverMaxMessageChars));
  if (priority != nullptr) appendField(form, "priority", *priority);
  if (emergency) appendField(form, "retry", s.RetrySeconds);
  appendField(form, "timestamp", std::to_string(seconds(message.Detection.TimeMS)));
  appendField(form, "title", platform::text::TruncateChars(title, kPushoverMaxTitleChars));
  appendField(form, "token", s.Token);
  if (link) {
    appendField(form, "url", *link);
    appendField(form, "url_title", kOpenCamera);
  }
  appendField(form, "user", s.User);
  return platform::http::Send(client_.get(),
                              platform::http::NewRequest(ctx, "POST", endpoint_, std::move(form),
                                                         {{"Content-Type", "application/x-www-form-urlencoded"}}),
                              accept_);
}

}  // namespace notifier
