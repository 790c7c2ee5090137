// The poll loop: the feed read once per position, each route's deliveries (on the loop's own
// thread with one route, on the routes' threads with several), the cursors stored, and one log
// line per failure and one heartbeat per cycle for them all.
#include "notifications/loop.h"

#include <malloc.h>

#include <utility>

namespace service {
namespace {

using Steady = std::chrono::steady_clock;

int64_t NowMS() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool SamePosition(const notifier::Cursor& a, const notifier::Cursor& b) {
  return a.FromMS == b.FromMS && a.AfterID == b.AfterID;
}

// A cycle that left the route where it stood, with `status`.
notifier::PollResult Unmoved(const Route& r, platform::Status status) {
  return {r.cursor, std::move(status), false, 0, r.read, r.held};
}

}  // namespace

bool Before(const notifier::Cursor& a, const notifier::Cursor& b) {
  if (a.FromMS != b.FromMS) return a.FromMS < b.FromMS;
  return a.AfterID < b.AfterID;
}

platform::Result<notifier::Cursor> StartingCursor(const std::string& own_path, const notifier::Cursor& joint,
                                                  const notifier::Cursor& fresh) {
  const std::string& camera = fresh.Binding.CameraID;
  platform::Result<notifier::Cursor> own = notifier::LoadCursor(own_path, camera, fresh.Binding.Source, fresh.FromMS);
  if (!own.ok()) return own.error();
  // LoadCursor gives the fresh cursor for a missing file or another feed's.
  const bool has_joint = joint != fresh;
  const bool has_own = *own != fresh;
  if (has_own && !(has_joint && Before(*own, joint))) return own;
  return joint;
}

PollLoop::PollLoop(notifier::Feed feed, std::vector<Route> routes, sidecar::Runtime runtime, std::string joint_path,
                   notifier::Cursor joint, platform::log::Logger& logger, int max_pages)
    : feed_(std::move(feed)),
      routes_(std::move(routes)),
      observers_(routes_.size()),
      runtime_(std::move(runtime)),
      joint_path_(std::move(joint_path)),
      joint_(std::move(joint)),
      logger_(logger),
      max_pages_(max_pages) {
  for (size_t i = 0; i < routes_.size(); ++i) {
    Route& r = routes_[i];
    r.read = r.cursor;
    // What goes wrong without holding a message back (a link left out) is told once per cause,
    // the variable that holds it; only the route's delivering thread comes here.
    r.notifier.Warn = [this, i](const platform::Error& e) {
      const std::string& text = e.text();
      if (!observers_[i].warned.insert(text.substr(0, text.find(':'))).second) return;
      logger_.Warn("link", routes_.size() > 1 ? std::string(routes_[i].name()) + ": " + text : text);
    };
  }
  // One route delivers on this thread; several get a thread each.
  if (routes_.size() > 1) {
    workers_ = std::vector<Worker>(routes_.size());
    for (size_t i = 0; i < workers_.size(); ++i) workers_[i].thread = std::thread([this, i] { Serve(i); });
  }
}

PollLoop::~PollLoop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void PollLoop::WriteMetrics(std::string path, std::chrono::system_clock::time_point started) {
  metrics_ = std::make_unique<Metrics>(feed_.CameraID, started);
  metrics_file_ = std::make_unique<MetricsFile>(std::move(path));
  for (size_t i = 0; i < routes_.size(); ++i) {
    const notifier::Notifier& n = routes_[i].notifier;
    if (n.GroupMS > 0 || n.MaxAgeMS > 0) metrics_->WithSummaries();
    observers_[i].metrics = &metrics_->ForDestination(routes_[i].name());
    if (!workers_.empty()) observers_[i].mu = &metrics_mu_;
    routes_[i].notifier.Observer = &observers_[i];
  }
}

void PollLoop::NotifySystemd(SystemdNotify* systemd) {
  systemd_ = systemd;
  // A delivery thread never pings: only the loop's own thread, after each cycle, and with one
  // route after each delivery, so a cycle of many slow deliveries is not taken for a hang.
  if (systemd && workers_.empty()) {
    observers_[0].systemd = systemd;
    routes_[0].notifier.Observer = &observers_[0];
  }
}

void PollLoop::TellSwitches(Switchboard* switches) {
  switches_ = switches;
  if (metrics_) metrics_->WithSwitches();
}

void PollLoop::Observer::Skipped(Skip why) {
  if (!metrics) return;
  if (mu) {
    std::lock_guard<std::mutex> lock(*mu);
    metrics->Skipped(why);
  } else {
    metrics->Skipped(why);
  }
}

void PollLoop::Observer::Summarized(std::string_view kind, uint64_t detections) {
  if (!metrics) return;
  if (mu) {
    std::lock_guard<std::mutex> lock(*mu);
    metrics->Summarized(kind, detections);
  } else {
    metrics->Summarized(kind, detections);
  }
}

void PollLoop::Observer::Delivered(const notifier::Detection& d, bool accepted, std::chrono::nanoseconds took) {
  if (metrics) {
    if (mu) {
      std::lock_guard<std::mutex> lock(*mu);
      metrics->Delivered(d, accepted, took);
    } else {
      metrics->Delivered(d, accepted, took);
    }
  }
  // Best effort, like the heartbeat: a lost ping is made up by the next one.
  if (systemd) (void)systemd->Progress();
}

// A route's delivery thread: delivers each page it is handed, in the route's order, and hands
// the result back. Nothing else runs here, so a destination that stalls stalls only its own
// route.
void PollLoop::Serve(size_t i) {
  Worker& w = workers_[i];
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || w.page != nullptr; });
    if (!w.page) return;
    std::shared_ptr<const std::deque<notifier::Detection>> page = std::move(w.page);
    w.page.reset();
    const notifier::Position from = routes_[i].position();
    lock.unlock();
    notifier::PollResult result = routes_[i].notifier.Deliver(*ctx_, feed_, from, *page, CheckpointOf(i));
    page.reset();
    lock.lock();
    w.result = std::move(result);
    cv_.notify_all();
  }
}

notifier::Checkpoint PollLoop::CheckpointOf(size_t i) const {
  // Called on the route's delivery thread; the path never changes.
  const std::string& path = routes_[i].cursor_path;
  return [&path](const notifier::Cursor& c) { return notifier::SaveCursor(path, c); };
}

void PollLoop::Finish(Route& route, notifier::PollResult result) {
  platform::Status outcome = std::move(result.Status);
  // A poll that failed part-way still hands back the progress it made; storing it keeps the
  // detections delivered so far from going out again.
  bool stored = true;
  if (result.Cursor != route.cursor) {
    if (platform::Status saved = notifier::SaveCursor(route.cursor_path, result.Cursor); !saved.ok()) {
      // The write's failure is the one reported: the detections of this cycle will be delivered
      // again from the old cursor, which matters more than why the poll stopped.
      outcome = std::move(saved);
      stored = false;
    } else {
      route.cursor = std::move(result.Cursor);
    }
  }
  if (stored) {
    route.read = std::move(result.Read);
    route.held = std::move(result.Held);
  } else {
    // Reading starts again where the stored cursor stands, and gathers anew what it held.
    route.read = route.cursor;
    route.held.reset();
  }
  if (outcome.ok()) {
    route.failure.reset();
    route.unlogged = false;
    return;
  }
  // Logged once, after this cycle. A route waiting on a wait its service named makes no attempt
  // meanwhile, so it logs nothing more until then: honouring the wait rather than asking again
  // every period, which would only extend a rate limit.
  route.failure = outcome.error();
  route.unlogged = true;
  if (const int wait = route.failure->RetryAfterSeconds(); wait > 0) {
    route.wait_until = Steady::now() + std::chrono::seconds(wait);
  }
}

void PollLoop::Collect(Route& r, notifier::PollResult result, bool& more, bool& failed) {
  const bool full = result.FullPage && result.Status.ok();
  const notifier::Cursor before = r.read;
  r.caught_up = !result.FullPage && result.Status.ok();
  Finish(r, std::move(result));
  failed = failed || r.failure.has_value();
  // More may wait in the feed right after a full page that was handled and whose progress was
  // stored.
  if (full && !r.failure && !SamePosition(r.read, before)) more = true;
}

void PollLoop::StoreJoint() {
  if (workers_.empty()) return;  // one route: cursor.json is its own file
  const notifier::Cursor* slowest = nullptr;
  for (const Route& r : routes_) {
    if (slowest == nullptr || Before(r.cursor, *slowest)) slowest = &r.cursor;
  }
  if (slowest == nullptr) return;
  // The position only: what a route holds for a summary is its own, in its own file.
  notifier::Cursor joint = *slowest;
  joint.GroupEndMS = 0;
  joint.Closed = notifier::Closing{};
  if (joint == joint_) return;
  // Best effort: every route's own file is what the routes start from, and cursor.json is only
  // behind them; a failed write here is tried again after the next cycle.
  if (notifier::SaveCursor(joint_path_, joint).ok()) joint_ = std::move(joint);
}

bool PollLoop::Cycle(const platform::Context& ctx, Steady::time_point deadline) {
  ctx_ = &ctx;
  const Steady::time_point now = Steady::now();
  // Only the metrics need the wall clock: when this cycle began, in case it reads everything.
  const int64_t began_ms = metrics_ ? NowMS() : 0;
  for (Route& r : routes_) r.caught_up = false;
  feed_failure_.reset();

  // Routes that are free this cycle: not busy with an earlier page, not waiting on a named wait.
  std::vector<size_t> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < routes_.size(); ++i) {
      if (!workers_.empty() && workers_[i].busy) continue;
      if (routes_[i].waiting(now)) continue;
      ready.push_back(i);
    }
  }

  // One feed request per position; a route whose settings were refused fails alone, unasked.
  bool read_anything = false;
  bool failed = false;
  bool more = false;
  size_t fetch_failed = 0;  // routes whose page could not be read
  std::optional<std::string> fetch_text;
  bool fetch_alike = true;
  std::vector<size_t> started;
  std::vector<bool> done(ready.size(), false);
  for (size_t k = 0; k < ready.size(); ++k) {
    if (done[k]) continue;
    done[k] = true;
    Route& first = routes_[ready[k]];
    if (first.refused) {
      Finish(first, Unmoved(first, *first.refused));
      failed = true;
      continue;
    }
    std::vector<size_t> group{ready[k]};
    for (size_t j = k + 1; j < ready.size(); ++j) {
      const Route& other = routes_[ready[j]];
      if (!done[j] && !other.refused && SamePosition(other.read, first.read)) {
        group.push_back(ready[j]);
        done[j] = true;
      }
    }
    auto page = feed_.Fetch(ctx, first.read);
    if (!page.ok()) {
      failed = true;
      fetch_failed += group.size();
      if (fetch_text && *fetch_text != page.error().text()) fetch_alike = false;
      fetch_text = page.error().text();
      for (size_t i : group) Finish(routes_[i], Unmoved(routes_[i], page.error()));
      continue;
    }
    if (page->empty()) {
      // Nothing new: done, unless a route holds detections whose message may now be due.
      std::vector<size_t> pending;
      for (size_t i : group) {
        if (routes_[i].position().Pending()) {
          pending.push_back(i);
          continue;
        }
        Finish(routes_[i], Unmoved(routes_[i], platform::Status::Ok()));
        routes_[i].caught_up = true;
      }
      group = std::move(pending);
      if (group.empty()) continue;
    } else {
      read_anything = true;
    }
    if (workers_.empty()) {
      // The only route delivers here, from the page as it was read.
      Route& r = routes_[group[0]];
      notifier::PollResult result = r.notifier.Deliver(ctx, feed_, r.position(), *page, CheckpointOf(group[0]));
      Collect(r, std::move(result), more, failed);
      continue;
    }
    auto shared = std::make_shared<const std::deque<notifier::Detection>>(std::move(*page));
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i : group) {
      workers_[i].page = shared;
      workers_[i].busy = true;
      started.push_back(i);
    }
  }
  if (!started.empty()) cv_.notify_all();
  // A feed that failed the same way for every route is one failure, logged once.
  if (fetch_failed == routes_.size() && fetch_alike) feed_failure_ = fetch_text;

  // Wait for the routes started now (and any still busy from before) until the deadline; a route
  // that is not done by then sits out the ticks it is busy for.
  std::vector<std::pair<size_t, notifier::PollResult>> finished;
  if (!workers_.empty()) {
    std::unique_lock<std::mutex> lock(mu_);
    auto all_done = [&] {
      for (size_t i : started) {
        if (!workers_[i].result) return false;
      }
      return true;
    };
    while (!all_done() && !ctx.Canceled() && cv_.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    for (size_t i = 0; i < workers_.size(); ++i) {
      Worker& w = workers_[i];
      if (!w.busy || !w.result) continue;
      finished.emplace_back(i, std::move(*w.result));
      w.result.reset();
      w.busy = false;
    }
  }
  for (auto& [i, result] : finished) Collect(routes_[i], std::move(result), more, failed);
  StoreJoint();
  Report(ctx, began_ms);
  // A large page leaves its freed memory with the allocator; give it back, so that a process
  // that waits for the next tick (one of hundreds on a box) holds only what it uses. An idle
  // cycle (an empty page, read without error) frees nothing worth returning, and trimming after
  // it would only hand back pages that the next cycle faults in again.
  if (read_anything || failed) malloc_trim(0);
  return more;
}

void PollLoop::Report(const platform::Context& ctx, int64_t began_ms) {
  // The log: a feed failure shared by every route once, otherwise one line per failing route,
  // named when there are several; a route waiting on a wait its service named only when the
  // wait starts.
  if (feed_failure_) {
    logger_.Warn("poll", *feed_failure_);
    for (Route& r : routes_) r.unlogged = false;
  }
  const bool several = routes_.size() > 1;
  const Steady::time_point now = Steady::now();
  std::string failing;
  for (Route& r : routes_) {
    if (!r.failure) continue;
    if (r.unlogged) {
      logger_.Warn("poll", several ? std::string(r.name()) + ": " + r.failure->text() : r.failure->text());
    }
    r.unlogged = false;
    if (!failing.empty()) failing += ", ";
    failing += r.name();
    if (r.waiting(now)) failing += " (rate limited)";
  }
  std::string health(kHealthActive);
  if (!failing.empty()) {
    health = several ? "notification delivery failed for " + failing + "; check support logs"
                     : std::string(kHealthFailed);
  }
  // The heartbeat is best effort: the next cycle sends another.
  (void)runtime_.Heartbeat(ctx, failing.empty(), health);
  if (metrics_) {
    std::lock_guard<std::mutex> lock(metrics_mu_);
    metrics_->Polled(failing.empty());
    for (size_t i = 0; i < routes_.size(); ++i) {
      const Route& r = routes_[i];
      observers_[i].metrics->CursorAt(r.cursor.FromMS);
      if (r.caught_up && !r.failure) observers_[i].metrics->CaughtUp(began_ms);
    }
    // The cycle's own work is done whatever becomes of the file; a failing write is told once
    // per cause, not every 5 seconds, and a good write clears it.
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
  if (switches_) switches_->Cycle(!failing.empty(), health);
}

void PollLoop::Run(const platform::Context& ctx, Ticker& ticker) {
  do {
    // A full page means the feed is behind: with max_pages_ above 1 the pages after it are read
    // now rather than one per tick. A failure, a short page, the last allowed cycle or a stop
    // ends the run; the ticker meanwhile keeps its grid, so an overlong run is followed by one
    // held tick at most.
    int cycles = 1;
    while (Cycle(ctx, ticker.next()) && cycles < max_pages_ && !ctx.Canceled()) ++cycles;
  } while (ticker.Wait(ctx));
  if (workers_.empty()) return;
  // The stop: requests in flight end at once with the cancellation; store what they reached.
  std::unique_lock<std::mutex> lock(mu_);
  for (size_t i = 0; i < workers_.size(); ++i) {
    Worker& w = workers_[i];
    cv_.wait(lock, [&] { return !w.busy || w.result.has_value(); });
    if (w.busy) {
      notifier::PollResult result = std::move(*w.result);
      w.result.reset();
      w.busy = false;
      Finish(routes_[i], std::move(result));
    }
  }
  lock.unlock();
  StoreJoint();
}

}  // namespace service
