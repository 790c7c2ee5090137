// The demo host: plays the host system (the camera's detection feed and the heartbeat
// endpoint) and a webhook receiver at once, so the plug-in can be tried, and tested end to end,
// on one machine without any outside service. One line per event goes to the printer.
//
// Thread-safety: the HTTP server calls the handlers from its worker threads; all state sits
// behind one mutex, and lines are printed under it so they appear in the order events happened.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "feed.h"

namespace httplib {
class Server;
}

namespace demo {

struct HostSettings {
  std::string camera = "front-door";
  std::string token;   // host API token the plug-in must send; empty: none asked for
  std::string secret;  // webhook signing key; empty: signatures are not checked
  std::string webhook_path = "/webhook";
  // Every n-th new notification is recorded and then answered 503, as if the receiver had
  // fallen over before acknowledging: the sender must retry it with the same delivery id.
  uint64_t fail_every = 0;
  bool verbose = false;  // also print one line per feed request
};

struct Stats {
  uint64_t feed_requests = 0;
  uint64_t heartbeats = 0;
  uint64_t ready_heartbeats = 0;
  bool ready = false;
  std::string health;
  uint64_t notifications = 0;  // new delivery ids
  uint64_t repeats = 0;        // delivery ids seen before
  uint64_t rejected = 0;       // bad or missing signature, or not a notification
  uint64_t failed_on_purpose = 0;
  std::deque<std::string> delivered;  // detection ids of new notifications, in arrival order
};

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`: the header value a
// correct sender puts in X-OSTRA-Signature.
std::string Sign(std::string_view secret, std::string_view body);
// Checks a received X-OSTRA-Signature value in constant time (CRYPTO_memcmp over the digest).
bool VerifySignature(std::string_view secret, std::string_view body, std::string_view header);

class DemoHost {
 public:
  using Printer = std::function<void(const std::string& line)>;
  using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch

  DemoHost(HostSettings settings, Feed feed, Printer print, Clock now_ms);

  // Registers the feed, heartbeat, webhook and stats routes.
  void Install(httplib::Server& server);

  Stats Snapshot() const;
  std::string StatsJSON() const;

  // Called, outside the lock, with the number of new notifications after each one.
  void OnNotification(std::function<void(uint64_t)> fn) { on_notification_ = std::move(fn); }

 private:
  struct Answer {
    int status;
    std::string body;
    std::string content_type = "text/plain";
  };
  Answer ServeFeed(const std::string& camera, const std::string& authorization,
                   const std::map<std::string, std::string>& query);
  Answer TakeHeartbeat(const std::string& authorization, const std::string& body);
  Answer TakeWebhook(const std::string& body, const std::string& signature, const std::string& delivery_id,
                     bool has_signature, uint64_t* notifications_after);
  bool Authorized(const std::string& authorization) const;
  std::string Stamp() const;

  HostSettings s_;
  Feed feed_;
  Printer print_;
  Clock now_ms_;
  std::function<void(uint64_t)> on_notification_;

  mutable std::mutex mu_;
  Stats stats_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> seen_order_;  // bounds `seen_` to the most recent ids
};

// "HH:MM:SS.mmm" in local time.
std::string ClockText(int64_t ms);

}  // namespace demo
