// The feed host and the webhook receiver of the reliability tests, and the ledger arithmetic.
#include "fault_servers.h"

#include <map>
#include <set>

#include "notifier/notifier.h"
#include "platform/json.h"

namespace reliability {
namespace {

constexpr std::string_view kFeedPrefix = "/api/plugin/detections/";
constexpr size_t kPageLimit = notifier::kMaxPageBytes;

struct HeartbeatBody {
  bool ready = false;
  std::string health;
};
void DescribeJSON(platform::json::Fields& f, HeartbeatBody& h) {
  f.Bool("ready", h.ready);
  f.String("health", h.health);
}

std::string First(const platform::url::Values& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

// A well-formed array whose end lies past the page limit: the reader must stop at the limit.
const std::string& OversizedPage() {
  static const std::string page = [] {
    const std::string element = R"({"id":"pad","time_ms":1,"label":"padding","confidence":0,"source":""},)";
    std::string s = "[";
    while (s.size() < kPageLimit + 64 * 1024) s += element;
    s += R"({"id":"pad","time_ms":1}])";
    return s;
  }();
  return page;
}

}  // namespace

FeedHost::FeedHost() : server_([this](const WireRequest& req) { return OnRequest(req); }) {}

void FeedHost::Add(FeedItem item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
}

void FeedHost::SetFault(HostFault fault, std::chrono::milliseconds slow) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  slow_ = slow;
}

std::vector<FeedHost::Heartbeat> FeedHost::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

std::vector<std::string> FeedHost::FeedTargets() const {
  std::lock_guard lock(mu_);
  return feed_targets_;
}

std::string FeedHost::PageLocked(const platform::url::Values& query) const {
  const int64_t from = std::stoll(First(query, "from").empty() ? "0" : First(query, "from"));
  const std::string after = First(query, "after_id");
  const std::string source = First(query, "source");
  const std::string limit_text = First(query, "limit");
  const size_t limit = limit_text.empty() ? 100 : std::stoul(limit_text);
  return testing_support::FeedPage(items_, from, after, source, limit);
}

WireAction FeedHost::OnRequest(const WireRequest& req) {
  std::lock_guard lock(mu_);
  if (req.method == "POST" && req.Path().ends_with("/api/plugin/heartbeat")) {
    HeartbeatBody body;
    if (!platform::json::Unmarshal(req.body, body).ok()) return WireAction::Respond(400);
    heartbeats_.push_back({body.ready, body.health});
    return WireAction::Respond(200);
  }
  if (req.method != "GET" || req.Path().find(kFeedPrefix) == std::string::npos)
    return WireAction::Respond(404);
  feed_targets_.push_back(req.target);
  WireAction ok = WireAction::Respond(200, PageLocked(req.Query()));
  ok.headers.emplace_back("Content-Type", "application/json");
  switch (fault_) {
    case HostFault::kNone:
      return ok;
    case HostFault::kUnauthorized:
      return WireAction::Respond(401, R"({"error":"unauthorized"})");
    case HostFault::kServerError:
      return WireAction::Respond(500);
    case HostFault::kReset:
      return WireAction::Reset();
    case HostFault::kInvalidJSON:
      return WireAction::Respond(200, "<html><body>502 Bad Gateway</body></html>");
    case HostFault::kWrongTypes:
      return WireAction::Respond(
          200, R"([{"id":"w1","time_ms":"1700000000000","label":"person","confidence":1}])");
    case HostFault::kOversized:
      return WireAction::Respond(200, OversizedPage());
    case HostFault::kSlow:
      ok.delay = slow_;
      return ok;
  }
  return ok;
}

Receiver::Receiver() : server_([this](const WireRequest& req) { return OnRequest(req); }) {}

void Receiver::SetFault(ReceiverFault fault, std::chrono::milliseconds stall) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  stall_ = stall;
}

std::vector<Receiver::Attempt> Receiver::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

std::vector<std::string> Receiver::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int Receiver::Holding() const {
  std::lock_guard lock(mu_);
  return holding_;
}

WireAction Receiver::OnRequest(const WireRequest& req) {
  std::lock_guard lock(mu_);
  if (req.method != "POST") {
    // Only the redirect faults lead here (a followed 302 turns the POST into a GET).
    WireAction again = WireAction::Respond(302);
    again.headers.emplace_back("Location", "/hook");
    return fault_ == ReceiverFault::kRedirectLoop ? again : WireAction::Respond(405);
  }
  const std::string* id = req.Header("X-Ostra-Delivery-Id");
  const std::string delivery_id = id != nullptr ? *id : "";
  attempts_.push_back({delivery_id, req.headers, req.body});

  auto accept = [this, delivery_id] {
    std::lock_guard lock(mu_);
    accepted_.push_back(delivery_id);
  };
  WireAction action = WireAction::Respond(200);
  switch (fault_) {
    case ReceiverFault::kNone:
      action.on_act = accept;
      return action;
    case ReceiverFault::kServerError:
      return WireAction::Respond(500);
    case ReceiverFault::kReset:
      return WireAction::Reset();
    case ReceiverFault::kStallOnce:
      fault_ = ReceiverFault::kNone;
      ++holding_;
      action.delay = stall_;
      action.on_act = [this, accept] {
        accept();
        std::lock_guard lock(mu_);
        --holding_;
      };
      return action;
    case ReceiverFault::kRedirectLoop: {
      WireAction again = WireAction::Respond(302);
      again.headers.emplace_back("Location", "/hook");
      return again;
    }
    case ReceiverFault::kRedirectToFTP: {
      WireAction away = WireAction::Respond(302);
      away.headers.emplace_back("Location", "ftp://127.0.0.1:1/hook");
      return away;
    }
  }
  return action;
}

std::string Tally::Describe() const {
  return "delivered=" + std::to_string(delivered) + " repeated=" + std::to_string(repeated) +
         " lost=" + std::to_string(lost) + " out_of_order=" + std::to_string(out_of_order) +
         " unexpected=" + std::to_string(unexpected);
}

Tally Count(const std::vector<std::string>& expected, const std::vector<std::string>& accepted) {
  Tally t;
  std::set<std::string> want(expected.begin(), expected.end());
  std::set<std::string> seen;
  std::vector<std::string> first_order;
  for (const auto& id : accepted) {
    if (!want.count(id)) {
      ++t.unexpected;
      continue;
    }
    if (seen.insert(id).second) {
      first_order.push_back(id);
    } else {
      ++t.repeated;
    }
  }
  t.delivered = seen.size();
  t.lost = expected.size() - seen.size();
  // First acceptances must follow the feed: compare with the expected list restricted to them.
  std::vector<std::string> want_order;
  for (const auto& id : expected) {
    if (seen.count(id)) want_order.push_back(id);
  }
  for (size_t i = 0; i < first_order.size(); ++i) {
    if (first_order[i] != want_order[i]) ++t.out_of_order;
  }
  return t;
}

}  // namespace reliability
