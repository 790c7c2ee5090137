// A stand-in for the host system's plug-in API: it serves one camera's detection feed (after the
// requested position, oldest first, as the real host does) under any base path, takes
// heartbeats, and records both. On command its feed fails in any way a Reply can, answers late,
// or the whole host goes off the network and comes back on the same port.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/feed.h"
#include "testing/wire_server.h"

namespace testing_support {

class FakeHost {
 public:
  // A heartbeat request with what its body says.
  struct Heartbeat : WireRequest {
    bool ready = false;
    std::string health;
  };

  // Serves the feed of `camera` (as it appears in the request path), or of any camera when it
  // is empty; every other request is answered 404 and not recorded.
  explicit FakeHost(std::string camera = {});
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // "http://127.0.0.1:<port>" followed by `rest`.
  std::string URL(std::string_view rest = "") const { return server_.URL(rest); }
  std::string Authority() const { return server_.Authority(); }

  void Add(FeedDetection d);
  // From now on every feed request gets `reply` instead of its page.
  void FailFeed(Reply reply);
  // The feed answers with its pages again, each only after `delay`.
  void ServeFeed(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The status for heartbeats whose body reads as one (others get 400).
  void SetHeartbeatStatus(int status);
  // Takes the whole host off the network (feed and heartbeat), and back on the same port.
  void Down() { server_.Stop(); }
  void Up() { server_.Start(); }

  std::vector<WireRequest> FeedRequests() const;
  std::vector<Heartbeat> Heartbeats() const;

 private:
  Reply OnRequest(const WireRequest& req);
  bool IsFeed(const WireRequest& req) const;

  const std::string camera_;
  mutable std::mutex mu_;
  std::vector<FeedDetection> detections_;
  std::optional<Reply> feed_fault_;
  std::chrono::milliseconds feed_delay_{0};
  int heartbeat_status_ = 200;
  std::vector<WireRequest> feed_;
  std::vector<Heartbeat> heartbeats_;
  WireServer server_;  // last: its threads call back into the members above
};

}  // namespace testing_support
