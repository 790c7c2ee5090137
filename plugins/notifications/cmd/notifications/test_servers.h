// Loopback stand-ins for the service's outside world in tests: a host system that serves one
// camera's detection feed (after the requested position, oldest first, as the real host does)
// and takes heartbeats, and a webhook receiver whose answers a test scripts. Both record every
// request they see.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "testing/feed.h"
#include "testing/loopback.h"

namespace service_test {

// One request as a server saw it.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Params params;
  httplib::Headers headers;

  std::string Param(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? "" : it->second;
  }
  bool HasParam(const std::string& key) const { return params.count(key) > 0; }
  std::string Header(const std::string& key) const {
    auto it = headers.find(key);  // httplib compares header names without regard to case
    return it == headers.end() ? "" : it->second;
  }
};

inline Seen Record(const httplib::Request& req) {
  return Seen{req.method, req.path, req.body, req.params, req.headers};
}

using FeedDetection = testing_support::FeedDetection;

class FakeHost {
 public:
  explicit FakeHost(std::string camera) : camera_(std::move(camera)) {
    server_.server().Get("/api/plugin/detections/" + camera_,
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           feed_.push_back(Record(req));
                           if (feed_status_ != 200) {
                             res.status = feed_status_;
                             return;
                           }
                           res.set_content(PageLocked(req), "application/json");
                         });
    server_.server().Post("/api/plugin/heartbeat",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard lock(mu_);
                            heartbeats_.push_back(Record(req));
                            res.status = heartbeat_status_;
                          });
    server_.Start();
  }

  std::string url() const { return server_.base_url(); }

  void Add(FeedDetection d) {
    std::lock_guard lock(mu_);
    detections_.push_back(std::move(d));
  }
  void SetFeedStatus(int status) {
    std::lock_guard lock(mu_);
    feed_status_ = status;
  }
  void SetHeartbeatStatus(int status) {
    std::lock_guard lock(mu_);
    heartbeat_status_ = status;
  }
  std::vector<Seen> FeedRequests() const {
    std::lock_guard lock(mu_);
    return feed_;
  }
  std::vector<Seen> Heartbeats() const {
    std::lock_guard lock(mu_);
    return heartbeats_;
  }

 private:
  std::string PageLocked(const httplib::Request& req) const {
    size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 100;
    return testing_support::FeedPage(detections_, std::stoll(req.get_param_value("from")),
                                     req.get_param_value("after_id"), req.get_param_value("source"), limit);
  }

  std::string camera_;
  mutable std::mutex mu_;
  std::vector<FeedDetection> detections_;
  int feed_status_ = 200;
  int heartbeat_status_ = 200;
  std::vector<Seen> feed_;
  std::vector<Seen> heartbeats_;
  testing_support::LoopbackServer server_;  // last: stops before the members above go away
};

// A webhook endpoint at "/hook". Answers with the scripted statuses in turn, then with the
// default status; kHang holds the request unanswered until the receiver stops.
class Receiver {
 public:
  static constexpr int kHang = -1;

  Receiver() {
    server_.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      int status;
      {
        std::lock_guard lock(mu_);
        deliveries_.push_back(Record(req));
        status = default_status_;
        if (!script_.empty()) {
          status = script_.front();
          script_.pop_front();
        }
      }
      if (status == kHang) {
        server_.Hold();
        status = 503;
      }
      res.status = status;
    });
    server_.Start();
  }

  std::string hook_url() const { return server_.URL("/hook"); }
  void Script(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    script_.assign(statuses.begin(), statuses.end());
  }
  void SetDefaultStatus(int status) {
    std::lock_guard lock(mu_);
    default_status_ = status;
  }
  std::vector<Seen> Deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<int> script_;
  int default_status_ = 200;
  std::vector<Seen> deliveries_;
  // Last, so that it stops (and its handlers end) before the members above go away.
  testing_support::LoopbackServer server_;
};

}  // namespace service_test
