// The fake host's two endpoints. Heartbeat bodies are read with RapidJSON directly rather than
// the system's own reader, so that a fault in that reader cannot hide one in the writer.
#include "testing/fake_host.h"

#include <rapidjson/document.h>

namespace testing_support {
namespace {

constexpr std::string_view kFeedPath = "/api/plugin/detections/";
constexpr std::string_view kHeartbeatPath = "/api/plugin/heartbeat";

// Reads {"ready":<bool>,"health":<string>} into `beat`; false for anything else.
bool ReadHeartbeat(FakeHost::Heartbeat& beat) {
  rapidjson::Document doc;
  doc.Parse(beat.body.data(), beat.body.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("ready") || !doc.HasMember("health")) {
    return false;
  }
  const rapidjson::Value& ready = doc["ready"];
  const rapidjson::Value& health = doc["health"];
  if (!ready.IsBool() || !health.IsString()) return false;
  beat.ready = ready.GetBool();
  beat.health.assign(health.GetString(), health.GetStringLength());
  return true;
}

}  // namespace

FakeHost::FakeHost(std::string camera)
    : camera_(std::move(camera)), server_([this](const WireRequest& req) { return OnRequest(req); }) {}

void FakeHost::Add(FeedDetection d) {
  std::lock_guard lock(mu_);
  detections_.push_back(std::move(d));
}

void FakeHost::FailFeed(Reply reply) {
  std::lock_guard lock(mu_);
  feed_fault_ = std::move(reply);
}

void FakeHost::ServeFeed(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  feed_fault_.reset();
  feed_delay_ = delay;
}

void FakeHost::SetHeartbeatStatus(int status) {
  std::lock_guard lock(mu_);
  heartbeat_status_ = status;
}

std::vector<WireRequest> FakeHost::FeedRequests() const {
  std::lock_guard lock(mu_);
  return feed_;
}

std::vector<FakeHost::Heartbeat> FakeHost::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

bool FakeHost::IsFeed(const WireRequest& req) const {
  const std::string path = req.Path();
  if (camera_.empty()) return path.find(kFeedPath) != std::string::npos;
  return path.ends_with(std::string(kFeedPath) + camera_);
}

Reply FakeHost::OnRequest(const WireRequest& req) {
  std::lock_guard lock(mu_);
  if (req.method == "POST" && req.Path().ends_with(kHeartbeatPath)) {
    Heartbeat beat;
    static_cast<WireRequest&>(beat) = req;
    const bool readable = ReadHeartbeat(beat);
    heartbeats_.push_back(std::move(beat));
    return readable ? heartbeat_status_ : 400;
  }
  if (req.method != "GET" || !IsFeed(req)) return 404;
  feed_.push_back(req);
  if (feed_fault_) return *feed_fault_;

  const std::string from = req.Param("from");
  const std::string limit = req.Param("limit");
  Reply page(200, FeedPage(detections_, from.empty() ? 0 : std::stoll(from), req.Param("after_id"),
                           req.Param("source"), limit.empty() ? 100 : std::stoul(limit)));
  return std::move(page).WithHeader("Content-Type", "application/json").Delayed(feed_delay_);
}

}  // namespace testing_support
