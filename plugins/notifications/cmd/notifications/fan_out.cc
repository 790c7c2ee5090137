// Several destinations for one camera: a lane each, one feed request for the lanes at the same
// position, deliveries on the lanes' own threads, and one heartbeat per cycle for them all.
#include "notifications/fan_out.h"

#include <malloc.h>

#include <utility>

#include "notifications/service.h"

namespace service {
namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

bool Before(const notifier::Cursor& a, const notifier::Cursor& b) {
  if (a.FromMS != b.FromMS) return a.FromMS < b.FromMS;
  return a.AfterID < b.AfterID;
}

platform::Result<notifier::Cursor> StartOfLane(const std::string& lane_path, const std::string& joint_path,
                                               const std::string& camera, const std::string& source,
                                               int64_t fresh_from_ms) {
  const notifier::Cursor fresh = notifier::NewCursor(camera, source, fresh_from_ms);
  platform::Result<notifier::Cursor> joint = notifier::LoadCursor(joint_path, camera, source, fresh_from_ms);
  if (!joint.ok()) return joint.error();
  platform::Result<notifier::Cursor> own = notifier::LoadCursor(lane_path, camera, source, fresh_from_ms);
  if (!own.ok()) return own.error();
  // LoadCursor gives the fresh cursor for a missing file or another feed's.
  const bool has_joint = *joint != fresh;
  const bool has_own = *own != fresh;
  if (has_own && !(has_joint && Before(*own, *joint))) return own;
  return joint;
}

FanOut::FanOut(std::vector<Lane> lanes, sidecar::Runtime runtime, std::string joint_cursor_path,
               notifier::Cursor joint_cursor, platform::log::Logger& logger, int max_pages)
    : runtime_(std::move(runtime)),
      joint_path_(std::move(joint_cursor_path)),
      joint_(std::move(joint_cursor)),
      logger_(logger),
      max_pages_(max_pages) {
  for (Lane& lane : lanes) {
    auto slot = std::make_unique<Slot>();
    slot->lane = std::move(lane);
    lanes_.push_back(std::move(slot));
  }
  for (auto& slot : lanes_) slot->thread = std::thread([this, s = slot.get()] { Serve(*s); });
}

void FanOut::WriteMetrics(std::string path, std::chrono::system_clock::time_point started,
                          std::string_view camera) {
  metrics_ = std::make_unique<Metrics>(camera, started);
  metrics_file_ = std::make_unique<MetricsFile>(std::move(path));
  for (auto& slot : lanes_) {
    slot->observer.metrics = &metrics_->ForDestination(slot->lane.provider);
    slot->observer.mu = &metrics_mu_;
    slot->lane.notifier.Observer = &slot->observer;
  }
}

void FanOut::LaneObserver::Skipped(Skip why) {
  std::lock_guard<std::mutex> lock(*mu);
  metrics->Skipped(why);
}

void FanOut::LaneObserver::Delivered(const notifier::Detection& d, bool accepted, std::chrono::nanoseconds took) {
  std::lock_guard<std::mutex> lock(*mu);
  metrics->Delivered(d, accepted, took);
}

FanOut::~FanOut() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& slot : lanes_) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

// A lane's thread: delivers each page it is handed, in the lane's order, and hands the result
// back. Nothing else runs here, so a destination that stalls stalls only its own lane.
void FanOut::Serve(Slot& slot) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || slot.page.has_value(); });
    if (!slot.page) return;
    std::deque<notifier::Detection> page = std::move(*slot.page);
    slot.page.reset();
    const notifier::Cursor from = slot.lane.cursor;
    lock.unlock();
    notifier::PollResult result = slot.lane.notifier.Deliver(*ctx_, from, page);
    lock.lock();
    slot.result = std::move(result);
    cv_.notify_all();
  }
}

void FanOut::Finish(Slot& slot, notifier::PollResult result) {
  platform::Status outcome = std::move(result.Status);
  if (result.Cursor != slot.lane.cursor) {
    if (platform::Status saved = notifier::SaveCursor(slot.lane.cursor_path, result.Cursor); !saved.ok()) {
      outcome = std::move(saved);  // as with one destination: the write's failure wins
    } else {
      slot.lane.cursor = std::move(result.Cursor);
    }
  }
  if (outcome.ok()) {
    slot.failure.reset();
    slot.fresh = false;
    return;
  }
  // Logged once, after this cycle, as the single loop logs every failed cycle. A lane waiting on
  // a wait its service named makes no attempt meanwhile, so it logs nothing more until then.
  slot.failure = outcome.error();
  slot.fresh = true;
  if (const int wait = slot.failure->RetryAfterSeconds(); wait > 0) {
    slot.wait_until = Steady::now() + std::chrono::seconds(wait);
  }
}

void FanOut::StoreJoint() {
  const notifier::Cursor* slowest = nullptr;
  for (const auto& slot : lanes_) {
    if (slowest == nullptr || Before(slot->lane.cursor, *slowest)) slowest = &slot->lane.cursor;
  }
  if (slowest == nullptr || *slowest == joint_) return;
  // Best effort: every lane's own file is what the lanes start from, and cursor.json is only
  // behind them; a failed write here is tried again after the next cycle.
  if (notifier::SaveCursor(joint_path_, *slowest).ok()) joint_ = *slowest;
}

bool FanOut::Cycle(const platform::Context& ctx, Steady::time_point deadline) {
  ctx_ = &ctx;
  const Steady::time_point now = Steady::now();
  began_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  for (auto& slot : lanes_) slot->caught_up = false;
  feed_failure_.reset();

  // Lanes that are free this cycle: not busy with an earlier page, not waiting on a named wait.
  std::vector<Slot*> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& slot : lanes_) {
      if (slot->busy) continue;
      if (slot->failure && slot->failure->RetryAfterSeconds() > 0 && now < slot->wait_until) continue;
      ready.push_back(slot.get());
    }
  }

  // One feed request per position; a lane whose settings the notifier refuses fails alone.
  std::vector<Slot*> started;
  bool read_anything = false;
  size_t fetch_failed = 0;  // lanes whose page could not be read
  std::optional<std::string> fetch_text;
  bool fetch_alike = true;
  std::vector<bool> done(ready.size(), false);
  for (size_t i = 0; i < ready.size(); ++i) {
    if (done[i]) continue;
    Slot& first = *ready[i];
    if (platform::Status valid = first.lane.notifier.Validate(); !valid.ok()) {
      done[i] = true;
      Finish(first, {first.lane.cursor, std::move(valid)});
      continue;
    }
    std::vector<Slot*> group{&first};
    done[i] = true;
    for (size_t j = i + 1; j < ready.size(); ++j) {
      if (!done[j] && ready[j]->lane.cursor == first.lane.cursor && ready[j]->lane.notifier.Validate().ok()) {
        group.push_back(ready[j]);
        done[j] = true;
      }
    }
    auto page = first.lane.notifier.Fetch(ctx, first.lane.cursor);
    if (!page.ok()) {
      fetch_failed += group.size();
      if (fetch_text && *fetch_text != page.error().text()) fetch_alike = false;
      fetch_text = page.error().text();
      for (Slot* s : group) Finish(*s, {s->lane.cursor, page.error()});
      continue;
    }
    if (page->empty()) {
      for (Slot* s : group) {
        Finish(*s, {s->lane.cursor, platform::Status::Ok()});
        s->caught_up = true;
      }
      continue;
    }
    read_anything = true;
    std::lock_guard<std::mutex> lock(mu_);
    for (Slot* s : group) {
      s->page = *page;
      s->busy = true;
      started.push_back(s);
    }
  }
  if (!started.empty()) cv_.notify_all();
  // A feed that failed the same way for every lane is one failure, logged once.
  if (fetch_failed == lanes_.size() && fetch_alike) feed_failure_ = fetch_text;

  // Wait for the lanes started now (and any still busy from before) until the deadline; a lane
  // that is not done by then sits out the ticks it is busy for.
  std::vector<std::pair<Slot*, notifier::PollResult>> finished;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto all_done = [&] {
      for (Slot* s : started) {
        if (!s->result) return false;
      }
      return true;
    };
    while (!all_done() && !ctx.Canceled() && cv_.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    for (auto& slot : lanes_) {
      if (!slot->busy || !slot->result) continue;
      finished.emplace_back(slot.get(), std::move(*slot->result));
      slot->result.reset();
      slot->busy = false;
    }
  }
  bool more = false;
  for (auto& [slot, result] : finished) {
    const bool full = result.FullPage && result.Status.ok();
    const notifier::Cursor before = slot->lane.cursor;
    slot->caught_up = !result.FullPage && result.Status.ok();
    Finish(*slot, std::move(result));
    if (full && !slot->failure && slot->lane.cursor != before) more = true;
  }
  StoreJoint();
  Report(ctx);
  if (read_anything) malloc_trim(0);
  return more;
}

void FanOut::Report(const platform::Context& ctx) {
  // The log: a feed failure shared by every lane once, otherwise one line per failing lane,
  // named; a lane waiting on a wait its service named only when the wait starts.
  if (feed_failure_) {
    logger_.Warn("poll", *feed_failure_);
    for (auto& slot : lanes_) slot->fresh = false;
  }
  std::string failing;
  for (auto& slot : lanes_) {
    if (!slot->failure) continue;
    const bool waiting = slot->failure->RetryAfterSeconds() > 0 && Steady::now() < slot->wait_until;
    if (slot->fresh) logger_.Warn("poll", slot->lane.provider + ": " + slot->failure->text());
    slot->fresh = false;
    if (!failing.empty()) failing += ", ";
    failing += slot->lane.provider;
    if (waiting) failing += " (rate limited)";
  }
  const std::string health =
      failing.empty() ? std::string(kHealthActive) : "notification delivery failed for " + failing + "; check support logs";
  (void)runtime_.Heartbeat(ctx, failing.empty(), health);
  if (metrics_) {
    std::lock_guard<std::mutex> lock(metrics_mu_);
    metrics_->Polled(failing.empty());
    for (auto& slot : lanes_) {
      slot->observer.metrics->CursorAt(slot->lane.cursor.FromMS);
      if (slot->caught_up && !slot->failure) slot->observer.metrics->CaughtUp(began_ms_);
    }
    // The cycle's own work is done whatever becomes of the file; a failing write is told once
    // per cause, and a good write clears it.
    // A quiet camera's good polls are written every kQuietCycles cycles, not every one: each
    // write is system calls that cost a process waking every 5 seconds far more than they do
    // in a loop, and a scrape every 15 s or more would not see the writes in between.
    if (!metrics_->Due()) {
      // Nothing a reader waits for; the file stands as written.
    } else if (platform::Status written = metrics_file_->Write(metrics_->Render()); written.ok()) {
      metrics_->Written();
      metrics_error_.clear();
    } else if (written.error().text() != metrics_error_) {
      metrics_error_ = written.error().text();
      logger_.Warn("metrics", metrics_error_);
    }
  }
  if (systemd_) (void)systemd_->CycleDone(health);
}

void FanOut::Run(const platform::Context& ctx, Ticker& ticker) {
  do {
    int cycles = 1;
    while (Cycle(ctx, ticker.next()) && cycles < max_pages_ && !ctx.Canceled()) ++cycles;
  } while (ticker.Wait(ctx));
  // The stop: requests in flight end at once with the cancellation; store what they reached.
  std::unique_lock<std::mutex> lock(mu_);
  for (auto& slot : lanes_) {
    cv_.wait(lock, [&] { return !slot->busy || slot->result.has_value(); });
    if (slot->busy) {
      notifier::PollResult result = std::move(*slot->result);
      slot->result.reset();
      slot->busy = false;
      Finish(*slot, std::move(result));
    }
  }
  lock.unlock();
  StoreJoint();
}

}  // namespace service
