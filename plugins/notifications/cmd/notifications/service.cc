// Start-up, the poll loop and the orderly stop. Only this file logs, and only failures: a
// healthy service is silent. Every failure of a cycle is retried by the next one, without
// back-off and without end; only the cancellation ends the loop.
#include "notifications/service.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "notifications/fan_out.h"
#include "notifications/signal_watch.h"

namespace service {
namespace {

using std::chrono::milliseconds;

int64_t NowMS() {
  return std::chrono::floor<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t FreshFromMS(milliseconds lookback) { return NowMS() - lookback.count(); }

}  // namespace

PollLoop::PollLoop(notifier::Notifier notifier, sidecar::Runtime runtime, std::string cursor_path,
                   notifier::Cursor cursor, platform::log::Logger& logger, int max_pages)
    : notifier_(std::move(notifier)),
      runtime_(std::move(runtime)),
      cursor_path_(std::move(cursor_path)),
      cursor_(std::move(cursor)),
      logger_(logger),
      max_pages_(max_pages) {}

bool PollLoop::Cycle(const platform::Context& ctx) {
  // Only the metrics need the wall clock: when this poll began, in case it reads everything.
  const int64_t began_ms = metrics_ ? NowMS() : 0;
  if (waiting_) {
    if (std::chrono::steady_clock::now() < wait_until_) {
      (void)runtime_.Heartbeat(ctx, false, kHealthFailed);
      Report(false, kHealthFailed, false, began_ms);
      return false;
    }
    waiting_.reset();
  }
  notifier::PollResult polled = notifier_.PollOnce(ctx, cursor_);
  platform::Status outcome = std::move(polled.Status);
  bool stored = false;
  // A poll that failed part-way still hands back the progress it made; storing it keeps the
  // detections delivered so far from going out again.
  if (polled.Cursor != cursor_) {
    if (platform::Status saved = notifier::SaveCursor(cursor_path_, polled.Cursor); !saved.ok()) {
      // The write's failure is the one reported: the detections of this cycle will be delivered
      // again from the old cursor, which matters more than why the poll stopped.
      outcome = std::move(saved);
    } else {
      cursor_ = std::move(polled.Cursor);
      stored = true;
    }
  }
  std::string_view health = kHealthActive;
  if (!outcome.ok()) {
    logger_.Warn("poll", outcome.error().text());
    health = kHealthFailed;
    // The service named a wait: honour it rather than ask again every period, which would only
    // extend a rate limit; the log line above is the one for the whole wait.
    if (const int wait = outcome.error().RetryAfterSeconds(); wait > 0) {
      waiting_ = outcome.error();
      wait_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    }
  }
  // The heartbeat is best effort: the next cycle sends another.
  (void)runtime_.Heartbeat(ctx, outcome.ok(), health);
  Report(outcome.ok(), health, outcome.ok() && !polled.FullPage, began_ms);
  // A large page leaves its freed memory with the allocator; give it back, so that a process
  // that waits for the next tick (one of hundreds on a box) holds only what it uses. An idle
  // cycle (an empty page, read without error) frees nothing worth returning, and trimming after
  // it would only hand back pages that the next cycle faults in again.
  if (!outcome.ok() || polled.PageSize > 0) malloc_trim(0);
  return outcome.ok() && polled.FullPage && stored;
}

void PollLoop::WriteMetrics(std::string path, std::string_view destination,
                            std::chrono::system_clock::time_point started) {
  metrics_ = std::make_unique<Metrics>(notifier_.CameraID, started);
  metrics_file_ = std::make_unique<MetricsFile>(std::move(path));
  observer_.metrics = &metrics_->ForDestination(destination);
  notifier_.Observer = &observer_;
}

void PollLoop::NotifySystemd(SystemdNotify* systemd) {
  observer_.systemd = systemd;
  if (systemd) notifier_.Observer = &observer_;
}

void PollLoop::Observer::Skipped(Skip why) {
  if (metrics) metrics->Skipped(why);
}

void PollLoop::Observer::Delivered(const notifier::Detection& d, bool accepted, std::chrono::nanoseconds took) {
  if (metrics) metrics->Delivered(d, accepted, took);
  // Best effort, like the heartbeat: a lost ping is made up by the next one.
  if (systemd) (void)systemd->Progress();
}

// What a cycle leaves for an operator besides the cursor file and the heartbeat.
void PollLoop::Report(bool ok, std::string_view health, bool caught_up, int64_t began_ms) {
  if (metrics_) {
    metrics_->Polled(ok);
    observer_.metrics->CursorAt(cursor_.FromMS);
    if (caught_up) observer_.metrics->CaughtUp(began_ms);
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
  if (observer_.systemd) (void)observer_.systemd->CycleDone(health);
}

void PollLoop::Run(const platform::Context& ctx, Ticker& ticker) {
  do {
    // A full page means the feed is behind: with max_pages_ above 1 the pages after it are read
    // now rather than one per tick. A failure, a short page, the last allowed cycle or a stop
    // ends the run; the ticker meanwhile keeps its grid, so an overlong run is followed by one
    // held tick at most.
    int cycles = 1;
    while (Cycle(ctx) && cycles < max_pages_ && !ctx.Canceled()) ++cycles;
  } while (ticker.Wait(ctx));
}

int Run(const Options& options) {
  const auto started = std::chrono::system_clock::now();
  platform::log::Logger logger(options.log_fd);

  const Getenv getenv = options.getenv ? options.getenv : [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  platform::Result<config> cfg = fromEnv(getenv);
  if (!cfg.ok()) {
    logger.Error("config", cfg.error().text());
    return kExitStartupFailed;
  }
  // Read with the configuration: a unit of Type=notify whose socket this process cannot use
  // would otherwise only show as a start that times out.
  platform::Result<std::unique_ptr<SystemdNotify>> systemd =
      SystemdNotify::FromEnv(getenv, options.pid ? options.pid : ::getpid());
  if (!systemd.ok()) {
    logger.Error("config", systemd.error().text());
    return kExitStartupFailed;
  }

  // From here on the first SIGINT or SIGTERM only cancels the context.
  platform::Context own_ctx;
  platform::Context& ctx = options.ctx ? *options.ctx : own_ctx;
  SignalWatch signals;
  if (!options.ctx) {
    // Should the watch fail to start (no file descriptors left), the signals simply keep their
    // default effect: the process still stops on them, only not in order.
    (void)signals.Start(ctx);
  }

  auto host = std::make_shared<platform::http::Client>(options.host_timeout);

  // Every destination's notifier reads the same feed with its own filter.
  auto notifierFor = [&](const route& r) {
    notifier::Notifier n;
    n.Client = host;
    n.OstraBaseURL = cfg->base;
    n.OstraToken = cfg->token;
    n.CameraID = cfg->camera;
    n.CameraName = cfg->name;
    n.Source = cfg->source;
    n.Labels = r.labels;
    n.MinimumConfidence = r.confidence;
    n.Destination = r.destination;
    if (r.cooldown > 0) n.Cooldown = std::make_shared<notifier::Cooldown>(r.cooldown);
    n.Quiet = r.quiet;
    n.Wording = r.wording;
    return n;
  };
  const int64_t fresh_from = FreshFromMS(options.lookback);

  sidecar::Runtime runtime;
  runtime.Client = host.get();
  runtime.BaseURL = cfg->base;
  runtime.Token = cfg->token;

  if (cfg->routes.size() == 1) {
    platform::Result<notifier::Cursor> cursor = notifier::LoadCursor(cfg->cursor, cfg->camera, cfg->source, fresh_from);
    if (!cursor.ok()) {
      logger.Error("cursor", cursor.error().text());
      return kExitStartupFailed;
    }
    PollLoop loop(notifierFor(cfg->routes[0]), std::move(runtime), cfg->cursor, std::move(*cursor), logger,
                  cfg->max_pages);
    if (!cfg->metrics_file.empty()) loop.WriteMetrics(cfg->metrics_file, cfg->provider, started);
    loop.NotifySystemd(systemd->get());
    Ticker ticker(*options.clock, options.period);
    loop.Run(ctx, ticker);
  } else {
    std::vector<Lane> lanes;
    for (const route& r : cfg->routes) {
      platform::Result<notifier::Cursor> cursor = StartOfLane(r.cursor, cfg->cursor, cfg->camera, cfg->source, fresh_from);
      if (!cursor.ok()) {
        logger.Error("cursor", cursor.error().text());
        return kExitStartupFailed;
      }
      lanes.push_back({r.provider, notifierFor(r), r.cursor, std::move(*cursor)});
    }
    platform::Result<notifier::Cursor> joint = notifier::LoadCursor(cfg->cursor, cfg->camera, cfg->source, fresh_from);
    if (!joint.ok()) {
      logger.Error("cursor", joint.error().text());
      return kExitStartupFailed;
    }
    FanOut loop(std::move(lanes), std::move(runtime), cfg->cursor, std::move(*joint), logger, cfg->max_pages);
    if (!cfg->metrics_file.empty()) loop.WriteMetrics(cfg->metrics_file, started, cfg->camera);
    loop.NotifySystemd(systemd->get());
    Ticker ticker(*options.clock, options.period);
    loop.Run(ctx, ticker);
  }

  if (*systemd) (void)(*systemd)->Stopping();
  signals.Release();
  return kExitStopped;
}

}  // namespace service
