#include "testing/backlog_host.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace testing_support {

BacklogHost::BacklogHost(std::string camera, std::vector<FeedDetection> backlog)
    : backlog_(std::move(backlog)) {
  auto key = [](const FeedDetection& d) { return std::tie(d.time_ms, d.id); };
  std::stable_sort(backlog_.begin(), backlog_.end(),
                   [&](const FeedDetection& a, const FeedDetection& b) { return key(a) < key(b); });

  server_.server().Get(
      "/api/plugin/detections/" + camera, [this, key](const httplib::Request& req, httplib::Response& res) {
        const int64_t from = std::stoll(req.get_param_value("from"));
        const std::string after_id = req.get_param_value("after_id");
        const size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 100;
        auto first = std::partition_point(backlog_.begin(), backlog_.end(), [&](const FeedDetection& d) {
          return after_id.empty() ? d.time_ms < from : key(d) <= std::tie(from, after_id);
        });
        std::vector<FeedDetection> page(first, first + std::min<size_t>(limit, backlog_.end() - first));
        Page seen{after_id, req.get_param_value("limit"), {}};
        for (const FeedDetection& d : page) seen.ids.push_back(d.id);
        {
          std::lock_guard lock(mu_);
          pages_.push_back(std::move(seen));
        }
        res.set_content(FeedPage(page, from, after_id, "", limit), "application/json");
      });
  server_.server().Post("/api/plugin/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
    size_t n;
    std::function<void(size_t)> hook;
    {
      std::lock_guard lock(mu_);
      heartbeats_.push_back(req.body);
      n = heartbeats_.size();
      hook = on_heartbeat_;
    }
    if (hook) hook(n);
    res.status = 200;
  });
  server_.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
    size_t n;
    std::function<int(size_t)> hook;
    {
      std::lock_guard lock(mu_);
      deliveries_.push_back(req.get_header_value("X-OSTRA-Delivery-ID"));
      n = deliveries_.size();
      hook = on_delivery_;
    }
    res.status = hook ? hook(n) : 200;
  });
  server_.Start();
}

void BacklogHost::OnHeartbeat(std::function<void(size_t n)> hook) {
  std::lock_guard lock(mu_);
  on_heartbeat_ = std::move(hook);
}

void BacklogHost::OnDelivery(std::function<int(size_t n)> hook) {
  std::lock_guard lock(mu_);
  on_delivery_ = std::move(hook);
}

std::vector<BacklogHost::Page> BacklogHost::Pages() const {
  std::lock_guard lock(mu_);
  return pages_;
}

std::vector<std::string> BacklogHost::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

std::vector<std::string> BacklogHost::Deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

}  // namespace testing_support
