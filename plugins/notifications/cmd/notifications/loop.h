// The poll loop: one loop for one destination or several. Each cycle reads the feed after every
// destination's cursor (one request for the destinations that stand at the same position),
// lets each destination deliver what passes its filter, stores each cursor that moved, logs
// what failed and sends one heartbeat for them all.
//
// With one destination the loop's own thread delivers, and nothing else runs. With several,
// each destination delivers on a thread of its own, so that one that fails, stalls or is rate
// limited holds back none of the others; the loop waits for them until the next tick at the
// latest, so a destination still busy with a stalled request sits out the ticks it is busy for
// while the others keep the rhythm and the heartbeat keeps coming. After each cycle cursor.json
// holds the position of the slowest destination, so that going back to one destination loses
// nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "notifications/metrics.h"
#include "notifications/route.h"
#include "notifications/switches.h"
#include "notifications/systemd_notify.h"
#include "notifications/ticker.h"
#include "notifier/notifier.h"
#include "platform/context.h"
#include "platform/log.h"
#include "sidecar/sidecar.h"

namespace service {

inline constexpr std::string_view kHealthActive = "notification delivery active";
inline constexpr std::string_view kHealthFailed = "notification delivery failed; check support logs";

// Orders positions in the feed: by time, then by id, as the feed orders detections.
bool Before(const notifier::Cursor& a, const notifier::Cursor& b);

// The cursor one of several destinations starts from: its own file when that holds a position
// for this feed and is not behind `joint` (what cursor.json holds, or `fresh`); otherwise
// `joint` (a destination added, or back after a time away, neither replays what the others
// passed nor skips what they had not). Fails as LoadCursor fails.
platform::Result<notifier::Cursor> StartingCursor(const std::string& own_path, const notifier::Cursor& joint,
                                                  const notifier::Cursor& fresh);

class PollLoop {
 public:
  // Every route's cursor is where it starts; `joint_path` is cursor.json, which with one route is
  // that route's own file. `max_pages` (at least 1) bounds the cycles one tick may run.
  PollLoop(notifier::Feed feed, std::vector<Route> routes, sidecar::Runtime runtime, std::string joint_path,
           notifier::Cursor joint, platform::log::Logger& logger, int max_pages = 1);
  ~PollLoop();  // waits for every delivery thread
  // The routes' notifiers hold the loop's own observers: the loop stays where it was built.
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // After every cycle that changed what a reader waits for (Metrics::Due), and every third
  // cycle otherwise, write the metrics text to `path`, each route's series under its provider's
  // name. A write that fails is logged as "metrics", once per cause, and changes nothing else.
  // Call before the first cycle.
  void WriteMetrics(std::string path, std::chrono::system_clock::time_point started);
  // After every cycle, and with one destination after each delivery too, tell systemd (not
  // owned). Never from a delivery thread: a cycle never waits past the next tick for one, so the
  // message after each cycle keeps the watchdog fed.
  void NotifySystemd(SystemdNotify* systemd);
  // After every cycle, give the switches (not owned) the cycle's health; the metrics count the
  // detections passed over while a destination was switched off. Call before the first cycle.
  void TellSwitches(Switchboard* switches);

  // One cycle: every route that is neither busy nor waiting out a wait its service named gets
  // the page after its cursor and delivers it; the loop waits for the delivery threads it
  // started until `deadline`, stores what they reached, logs each failure once and sends one
  // heartbeat. Returns true when some route may find more in the feed right away: its page was
  // full, handled without error, and its moved cursor was stored.
  bool Cycle(const platform::Context& ctx, std::chrono::steady_clock::time_point deadline);
  // The first tick's work at once, then one tick's work per tick until `ctx` is cancelled. A
  // tick's work is one cycle, followed at once by further ones while each says the feed may hold
  // more, up to max_pages cycles in all. At the end, waits for the delivery threads still busy
  // (their requests end at once with the cancellation) and stores what they reached.
  void Run(const platform::Context& ctx, Ticker& ticker);

  const Route& route(size_t i) const { return routes_[i]; }
  const notifier::Cursor& joint_cursor() const { return joint_; }

 private:
  // What a route's notifier tells of each detection goes on to the metrics and, with one
  // destination, to systemd. Set as the notifier's observer only when one of the two is on,
  // so that otherwise a poll pays nothing for it.
  class Observer final : public notifier::PollObserver {
   public:
    void Skipped(Skip why) override;
    void Delivered(const notifier::Detection& d, bool accepted, std::chrono::nanoseconds took) override;
    void Summarized(std::string_view kind, uint64_t detections) override;

    Metrics::Destination* metrics = nullptr;
    std::mutex* mu = nullptr;  // the metrics' lock, when threads deliver while the loop renders
    SystemdNotify* systemd = nullptr;
    // The causes of the warnings told already (their variable); the route's delivering thread's.
    std::set<std::string> warned;
  };
  // A route's delivery thread and what it is doing, with several routes.
  struct Worker {
    std::thread thread;
    // Guarded by mu_.
    bool busy = false;  // a page handed over, its result not yet taken
    std::shared_ptr<const std::deque<notifier::Detection>> page;  // the page to deliver
    std::optional<notifier::PollResult> result;                    // what delivering it did
  };

  void Serve(size_t i);
  // Stores route `i`'s cursor before a summary or catch-up goes out.
  notifier::Checkpoint CheckpointOf(size_t i) const;
  // Stores a finished route's cursor and keeps its outcome.
  void Finish(Route& route, notifier::PollResult result);
  // Finish, and what the result says of the cycle: whether the feed may hold more right away,
  // whether anything failed.
  void Collect(Route& route, notifier::PollResult result, bool& more, bool& failed);
  void StoreJoint();
  void Report(const platform::Context& ctx, int64_t began_ms);

  notifier::Feed feed_;
  std::vector<Route> routes_;
  std::vector<Observer> observers_;  // one per route; never resized, so their addresses hold
  std::vector<Worker> workers_;      // one per route with several routes, else none
  sidecar::Runtime runtime_;
  std::string joint_path_;
  notifier::Cursor joint_;
  platform::log::Logger& logger_;
  int max_pages_;
  const platform::Context* ctx_ = nullptr;  // the context the delivery threads deliver under

  std::mutex mu_;
  std::condition_variable cv_;  // a page handed over, a page delivered, or the end
  bool stopping_ = false;
  std::optional<std::string> feed_failure_;  // this cycle's, when every route's read failed alike

  std::mutex metrics_mu_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<MetricsFile> metrics_file_;
  std::string metrics_error_;  // the last "metrics" line's error; empty after a good write
  SystemdNotify* systemd_ = nullptr;
  Switchboard* switches_ = nullptr;
};

}  // namespace service
