// A host system that has fallen behind: it holds a backlog of detections for one camera and
// pages it the way the real host does (after "from" and "after_id", oldest first, at most
// "limit"), takes heartbeats, and on the same loopback server receives the webhook deliveries.
// It records what it answered, so a test can follow every page through the plug-in's cycles.
// Pages are cut from the sorted backlog, so thousands of detections cost little per request.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/feed.h"
#include "testing/loopback.h"

namespace testing_support {

class BacklogHost {
 public:
  // `backlog` in any order; it is served sorted by time, then identifier.
  BacklogHost(std::string camera, std::vector<FeedDetection> backlog);

  std::string url() const { return server_.base_url(); }         // for OSTRA_BASE_URL
  std::string hook_url() const { return server_.URL("/hook"); }  // for WEBHOOK_URL

  // One feed request as it was answered.
  struct Page {
    std::string after_id;          // the request's "after_id"; empty when absent
    std::string limit;             // the request's "limit"
    std::vector<std::string> ids;  // the detections answered, in order
  };
  std::vector<Page> Pages() const;
  std::vector<std::string> Heartbeats() const;  // bodies, in order
  std::vector<std::string> Deliveries() const;  // "X-OSTRA-Delivery-ID" of every attempt, in order

  // Hooks run on the server's thread with the 1-based number of the request, after it was
  // recorded and before it is answered. The heartbeat hook sees the plug-in between two cycles,
  // its cursor saved; the delivery hook chooses the answer's status (200 without one).
  void OnHeartbeat(std::function<void(size_t n)> hook);
  void OnDelivery(std::function<int(size_t n)> hook);

 private:
  std::vector<FeedDetection> backlog_;  // sorted
  mutable std::mutex mu_;
  std::function<void(size_t)> on_heartbeat_;
  std::function<int(size_t)> on_delivery_;
  std::vector<Page> pages_;
  std::vector<std::string> heartbeats_;
  std::vector<std::string> deliveries_;
  LoopbackServer server_;  // last: stops before the members above go away
};

}  // namespace testing_support
