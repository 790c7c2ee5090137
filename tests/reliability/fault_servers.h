// The outside world of the reliability tests, able to fail on command: a host system that serves
// one camera's detection feed (after the requested position, oldest first, as the real host
// does) and takes heartbeats, and a webhook receiver that keeps a ledger of what it accepted.
// Both sit on WireServer, so every fault is a real one on a real socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testing/feed.h"
#include "wire_server.h"

namespace reliability {

using FeedItem = testing_support::FeedDetection;

enum class HostFault {
  kNone,
  kUnauthorized,  // 401 on the feed
  kServerError,   // 500 on the feed
  kReset,         // the feed request's connection is reset
  kInvalidJSON,   // 200 with a body that is not JSON
  kWrongTypes,    // 200 with "time_ms" as a string
  kOversized,     // 200 with an array that does not end within 4 MiB
  kSlow,          // the right page, but only after `slow`
};

class FeedHost {
 public:
  FeedHost();

  std::string Authority() const { return server_.Authority(); }
  void Add(FeedItem item);
  void SetFault(HostFault fault, std::chrono::milliseconds slow = std::chrono::milliseconds(0));
  // Takes the whole host off the network (feed and heartbeat), and back on the same port.
  void Down() { server_.Stop(); }
  void Up() { server_.Start(); }

  struct Heartbeat {
    bool ready = false;
    std::string health;
  };
  std::vector<Heartbeat> Heartbeats() const;
  // Raw targets of every feed request so far.
  std::vector<std::string> FeedTargets() const;

 private:
  WireAction OnRequest(const WireRequest& req);
  std::string PageLocked(const platform::url::Values& query) const;

  mutable std::mutex mu_;
  std::vector<FeedItem> items_;
  HostFault fault_ = HostFault::kNone;
  std::chrono::milliseconds slow_{0};
  std::vector<Heartbeat> heartbeats_;
  std::vector<std::string> feed_targets_;
  WireServer server_;  // last: its threads call back into the members above
};

enum class ReceiverFault {
  kNone,
  kServerError,    // 500
  kReset,          // connection reset before an answer
  kStallOnce,      // the next delivery is held for `stall`, then accepted (200)
  kRedirectLoop,   // 302 back to itself, forever
  kRedirectToFTP,  // 302 to an ftp:// address
};

class Receiver {
 public:
  Receiver();

  std::string Authority() const { return server_.Authority(); }
  void SetFault(ReceiverFault fault, std::chrono::milliseconds stall = std::chrono::seconds(25));

  struct Attempt {
    std::string delivery_id;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Every POST that arrived, in order.
  std::vector<Attempt> Attempts() const;
  // The delivery identifiers the receiver accepted (answered 2xx), in the order it did so; a
  // delivery held past the client's time limit still counts once the receiver gets to it.
  std::vector<std::string> Accepted() const;
  // Deliveries still being held.
  int Holding() const;

 private:
  WireAction OnRequest(const WireRequest& req);

  mutable std::mutex mu_;
  ReceiverFault fault_ = ReceiverFault::kNone;
  std::chrono::milliseconds stall_{0};
  int holding_ = 0;
  std::vector<Attempt> attempts_;
  std::vector<std::string> accepted_;
  WireServer server_;
};

// What reached the receiver, measured against what should have: each expected identifier once,
// in feed order.
struct Tally {
  size_t delivered = 0;     // expected identifiers accepted at least once
  size_t repeated = 0;      // acceptances beyond the first of an identifier
  size_t lost = 0;          // expected identifiers never accepted
  size_t out_of_order = 0;  // first acceptances not in feed order
  size_t unexpected = 0;    // accepted identifiers that were not expected at all
  std::string Describe() const;
};
Tally Count(const std::vector<std::string>& expected, const std::vector<std::string>& accepted);

}  // namespace reliability
