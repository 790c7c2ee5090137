// One end-to-end run of the real notifications binary against a loopback feed host and webhook
// receiver, for the fault-injection tests: starts the process with a complete environment
// (secrets included, so that their absence from the log can be checked), adds detections to the
// feed, waits for "poll" lines and deliveries, and at the end stops the process and measures
// what reached the receiver against what should have.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace reliability {

// Secrets handed to every run; none may ever appear on standard error.
inline constexpr std::string_view kHostToken = "host-token-Qx7Zr2";
inline constexpr std::string_view kHostPassword = "hostpw-Lm93Kd";
inline constexpr std::string_view kWebhookSecret = "whsec-Vb81Pq";
inline constexpr std::string_view kHookPassword = "hookpw-Tt55Jn";
inline constexpr std::string_view kBotToken = "123456:bot-Yy62Hs";
inline constexpr std::string_view kResendKey = "re_key-Wc47Ga";
inline constexpr std::string_view kProxyPassword = "proxypw-Hd20Uf";

inline constexpr std::string_view kFailedHealth = "notification delivery failed; check support logs";
inline constexpr std::string_view kActiveHealth = "notification delivery active";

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

class Scenario {
 public:
  explicit Scenario(std::string name, std::string camera = "cam-1");
  ~Scenario();

  testing_support::FakeHost host;
  testing_support::FakeReceiver receiver;
  testing_support::TempDir dir;

  std::string StateDir() const { return dir.Join("state"); }
  // The webhook environment: host and receiver URLs with a password each, a host token, a
  // signing secret, a label filter, and the other providers' secrets set as well.
  std::map<std::string, std::string> Env() const;
  void Start(std::map<std::string, std::string> env);
  void Start() { Start(Env()); }
  bool Running() { return process_->Running(); }

  // Adds `n` detections to the feed: two of every three match the label filter.
  void Add(int n);
  // Adds one matching detection with the given identifier.
  void AddWithID(std::string id);

  // The "err" values of the "poll" lines so far.
  std::vector<std::string> PollErrors() const;
  // Waits for `n` more "poll" lines than `since` whose error holds `needle`.
  bool WaitPolls(size_t since, size_t n, std::string_view needle);
  // Waits until the host has a not-ready heartbeat after the first `since` heartbeats.
  bool WaitNotReady(size_t since);
  // Waits until every matching detection added so far has been accepted, then for a ready
  // heartbeat after that.
  bool WaitAllDelivered();

  struct FinishOptions {
    // Every failed cycle logged exactly one "poll" line; needs a host that heard every heartbeat.
    bool cycles_match = true;
    // Every matching detection reached the receiver (not so where delivery cannot succeed).
    bool all_delivered = true;
  };
  // Stops the process (SIGTERM, exit status 0 expected) and checks the log, the secrets and the
  // state directory's modes. Returns the ledger and prints it.
  Tally Finish(FinishOptions options);
  Tally Finish() { return Finish(FinishOptions{}); }

  const std::vector<std::string>& Expected() const { return expected_; }
  // The delivery identifiers the receiver accepted (answered 2xx), in the order it did so; a
  // delivery held past the client's time limit still counts once the receiver gets to it.
  std::vector<std::string> AcceptedIDs() const;
  std::string DeliveryID(const std::string& id) const { return camera_ + ":notification:" + id; }

 private:
  std::string name_;
  std::string camera_;
  int64_t base_ms_;
  int next_ = 0;
  std::vector<std::string> expected_;
  std::unique_ptr<testing_support::Process> process_;
};

}  // namespace reliability
