// The poll loop for a camera with several destinations. Each destination has a lane: its own
// filter, its own cursor file and its own pace, so that one that fails, stalls or is rate
// limited holds back none of the others, and each keeps its own order and at-least-once
// promise across restarts.
//
// The feed is read by the loop's thread: lanes at the same position share one request, a lane
// that is behind reads its own page. Each lane delivers on a thread of its own; the loop waits
// for them until the next tick at the latest, so a lane still busy with a stalled request sits
// out the ticks it is busy for while the others keep the rhythm and the heartbeat keeps coming.
// After each cycle cursor.json holds the position of the slowest lane, so that going back to
// one destination loses nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notifications/metrics.h"
#include "notifications/systemd_notify.h"
#include "notifications/ticker.h"
#include "notifier/notifier.h"
#include "platform/context.h"
#include "platform/log.h"
#include "sidecar/sidecar.h"

namespace service {

// One destination's progress. Built by Run, then owned by the loop.
struct Lane {
  std::string provider;
  notifier::Notifier notifier;  // its filter and its destination
  std::string cursor_path;      // cursor-<provider>.json
  notifier::Cursor cursor;      // the last one stored (or loaded)
};

// Orders positions in the feed: by time, then by id, as the feed orders detections.
bool Before(const notifier::Cursor& a, const notifier::Cursor& b);

// The cursor each lane starts from: its own file when that holds a position for this feed and
// is not behind cursor.json; otherwise cursor.json when it holds one for this feed (a
// destination added, or back after a time away, neither replays what the others passed nor
// skips what they had not); otherwise `fresh`. Fails as LoadCursor fails.
platform::Result<notifier::Cursor> StartOfLane(const std::string& lane_path, const std::string& joint_path,
                                               const std::string& camera, const std::string& source,
                                               int64_t fresh_from_ms);

class FanOut {
 public:
  FanOut(std::vector<Lane> lanes, sidecar::Runtime runtime, std::string joint_cursor_path,
         notifier::Cursor joint_cursor, platform::log::Logger& logger, int max_pages);
  ~FanOut();  // waits for every lane's thread
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // After every cycle that changed what a reader waits for (Metrics::Due), and every third
  // cycle otherwise, write the metrics text to `path`, each lane's series under its provider's name. A failing write is logged as "metrics", once per cause. Call before the first cycle.
  void WriteMetrics(std::string path, std::chrono::system_clock::time_point started, std::string_view camera);
  // After every cycle, tell systemd (not owned). Never pinged from a lane's thread: a cycle never
  // waits past the next tick for a lane, so the ping after each cycle keeps the watchdog fed.
  void NotifySystemd(SystemdNotify* systemd) { systemd_ = systemd; }

  // One cycle: every lane that is neither busy nor waiting gets the page after its cursor; the
  // loop waits for the lanes it started until `deadline`, stores what they reached, logs each
  // failing lane once, and sends one heartbeat. Returns true when some lane may find more in the
  // feed right away.
  bool Cycle(const platform::Context& ctx, std::chrono::steady_clock::time_point deadline);
  // Cycles on the ticker's grid until `ctx` is cancelled, then waits for the lanes still busy
  // (their requests end at once with the cancellation) and stores what they reached.
  void Run(const platform::Context& ctx, Ticker& ticker);

  // The stored cursor of lane `i`, and cursor.json's.
  const notifier::Cursor& cursor(size_t i) const { return lanes_[i]->lane.cursor; }
  const notifier::Cursor& joint_cursor() const { return joint_; }

 private:
  // Tells the metrics what a lane's poll did, from the lane's own thread.
  class LaneObserver final : public notifier::PollObserver {
   public:
    void Skipped(Skip why) override;
    void Delivered(const notifier::Detection& d, bool accepted, std::chrono::nanoseconds took) override;

    Metrics::Destination* metrics = nullptr;
    std::mutex* mu = nullptr;  // the metrics' lock: lanes deliver while the loop renders
  };
  // A lane and what its thread is doing.
  struct Slot {
    Lane lane;
    std::thread thread;
    // Guarded by FanOut::mu_.
    bool busy = false;                // a page handed over, its result not yet taken
    std::optional<std::deque<notifier::Detection>> page;  // the page to deliver
    std::optional<notifier::PollResult> result;            // what delivering it did
    // Loop thread only.
    std::optional<platform::Error> failure;  // the lane's last outcome, if it failed
    bool fresh = false;                      // `failure` came this cycle and is not logged yet
    std::chrono::steady_clock::time_point wait_until{};  // a wait the service named
    bool caught_up = false;  // this cycle read all there was for the lane, without error
    LaneObserver observer;
  };

  void Serve(Slot& slot);
  // Stores a finished lane's cursor and keeps its outcome.
  void Finish(Slot& slot, notifier::PollResult result);
  void StoreJoint();
  void Report(const platform::Context& ctx);

  std::vector<std::unique_ptr<Slot>> lanes_;
  sidecar::Runtime runtime_;
  std::string joint_path_;
  notifier::Cursor joint_;
  platform::log::Logger& logger_;
  int max_pages_;
  const platform::Context* ctx_ = nullptr;  // the context the lane threads deliver under

  std::mutex mu_;
  std::condition_variable cv_;  // a page handed over, a page delivered, or the end
  bool stopping_ = false;
  std::optional<std::string> feed_failure_;  // this cycle's, when every lane's read failed alike
  int64_t began_ms_ = 0;                      // when this cycle began, on the wall clock

  std::mutex metrics_mu_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<MetricsFile> metrics_file_;
  std::string metrics_error_;  // the last "metrics" line's error; empty after a good write
  SystemdNotify* systemd_ = nullptr;
};

}  // namespace service
