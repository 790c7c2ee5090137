// The metrics file: what the cycles did, in the Prometheus text exposition format, written after
// every cycle to the path METRICS_FILE names, for node exporter's textfile collector (or anything
// else that reads such files). A file rather than a port, so the process still offers no network
// interface of its own. Counters live in this process only and start at zero at each start.
//
// Every series carries the camera; the per-destination series carry the destination's provider
// name as well, kept in one record per destination, so that a process with several destinations
// adds a record per destination and nothing else changes. Not safe for concurrent use: the one
// poll loop owns it, and the notifier reports to it from that same thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "notifier/notifier.h"
#include "platform/error.h"

namespace service {

class Metrics {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Counts with fixed upper bounds (in seconds), as a Prometheus histogram.
  template <size_t N>
  struct Histogram {
    std::array<double, N> bounds;
    std::array<uint64_t, N + 1> counts{};  // per bucket, not cumulative; the last is above every bound
    double sum = 0;

    void Observe(double v) {
      // A negative time (a host clock ahead of ours) counts as 0: the sum must only grow, as a
      // counter does, or rate() over it would read the dip as a reset.
      if (!(v >= 0)) v = 0;
      size_t i = 0;
      while (i < N && v > bounds[i]) ++i;
      ++counts[i];
      sum += v;
    }
  };
  // The request's own time: most deliveries take milliseconds; no request lasts beyond 20 s.
  using DurationHistogram = Histogram<12>;
  // From the camera's detection to its accepted notification: a poll every 5 s makes up to a
  // few seconds; a backlog after an outage, minutes to hours.
  using DelayHistogram = Histogram<14>;

  // One destination's series. Its address stays the same for the life of the Metrics, so that
  // a notifier can hold it as its observer.
  class Destination final : public notifier::PollObserver {
   public:
    void Skipped(Skip why) override;
    void Delivered(const notifier::Detection& d, bool accepted, std::chrono::nanoseconds took) override;
    void Summarized(std::string_view kind, uint64_t detections) override;
    // Where this destination's stored cursor stands (its FromMS); the lag is measured from it.
    void CursorAt(int64_t from_ms) {
      if (from_ms != cursor_ms_) ++owner_.changes_;
      cursor_ms_ = from_ms;
    }
    // A poll that began at `at_ms` read everything the feed had: a short page, all of it handled
    // and stored. The cursor stays at the last detection while a camera is quiet, so from then on
    // the lag is measured from this moment instead, whichever of the two is later: a quiet,
    // healthy camera is not behind, and one whose host or destination fails falls behind from
    // the last moment it was known to be up to date.
    void CaughtUp(int64_t at_ms) { caught_up_ms_ = at_ms; }

    const std::string& name() const { return name_; }
    uint64_t accepted() const { return accepted_; }
    uint64_t failed() const { return failed_; }

   private:
    friend class Metrics;
    Destination(Metrics& owner, std::string name, std::string labels);

    Metrics& owner_;
    std::string name_;
    std::string labels_;  // camera_id="…",destination="…", escaped once
    uint64_t accepted_ = 0;
    uint64_t failed_ = 0;
    uint64_t skipped_filter_ = 0;
    uint64_t skipped_cooldown_ = 0;
    uint64_t skipped_quiet_ = 0;
    uint64_t skipped_switched_off_ = 0;
    // Summaries and catch-ups accepted, and the detections they carried.
    uint64_t summaries_group_ = 0, summaries_catch_up_ = 0;
    uint64_t summarized_group_ = 0, summarized_catch_up_ = 0;
    DurationHistogram duration_;
    DelayHistogram delay_;
    int64_t cursor_ms_ = 0;
    int64_t caught_up_ms_ = 0;
    double last_success_ = 0;  // seconds since the epoch; 0 until the first accepted delivery
  };

  // `started` is the process's start, reported as process_start_time_seconds; `now` tells the
  // wall clock (the tests fix it).
  Metrics(std::string_view camera_id, std::chrono::system_clock::time_point started,
          WallClock now = std::chrono::system_clock::now);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The record of the destination named `name` (its provider, e.g. "webhook"), made on first use.
  Destination& ForDestination(std::string_view name);
  // Renders the summary families too: some destination groups bursts or catches up. Without it
  // the text stays as it was before those existed.
  void WithSummaries() { summaries_ = true; }
  // Renders the destinations' "switched_off" skips too: they can be switched off at run time.
  void WithSwitches() { switches_ = true; }
  // One cycle ended: without error (its heartbeat said ready) or not.
  void Polled(bool ok) {
    if (!ok || !last_ok_) ++changes_;
    last_ok_ = ok;
    ++(ok ? polls_ok_ : polls_failed_);
  }

  // How many cycles a text may stand while nothing happens but good, empty polls (15 s at the
  // 5-second tick): a reader still sees the poll count move and knows the process is alive
  // (node_textfile_mtime_seconds).
  static constexpr int kQuietCycles = 3;
  // Asked once per cycle: whether the text should be written now. So it should when something
  // happened since the last text written (a detection delivered or passed over, a cursor moved,
  // a failed poll, the first good one after failures), or when it has stood kQuietCycles
  // cycles. Only the good polls of a quiet camera wait; everything an alert or a dashboard
  // reacts to is written after its own cycle.
  bool Due() { return changes_ != written_changes_ || ++quiet_cycles_ >= kQuietCycles; }
  // The text last rendered is in place: the next write waits for Due().
  void Written() {
    written_changes_ = rendered_changes_;
    quiet_cycles_ = 0;
  }

  // The whole exposition text, every series always present. Rendered into a buffer that is
  // kept and reused, so that once it has grown to the text's size a render allocates nothing.
  // Valid until the next call.
  std::string_view Render();

 private:
  int64_t NowMS() const;

  WallClock now_;
  std::string camera_labels_;  // camera_id="…"
  double started_;
  uint64_t polls_ok_ = 0;
  uint64_t polls_failed_ = 0;
  bool last_ok_ = true;
  bool summaries_ = false;
  bool switches_ = false;
  // Events a reader should see at once, counted; what the written text had seen, and when.
  uint64_t changes_ = 1;  // so that the first cycle is always written
  uint64_t rendered_changes_ = 0, written_changes_ = 0;
  int quiet_cycles_ = 0;
  std::deque<Destination> destinations_;  // a deque keeps their addresses as it grows
  std::string out_;
};

// Replaces the file at `path` with a text, atomically, so a reader sees the whole old or the
// whole new text. The file gets mode 0644 whatever the process's umask, since the reader runs as
// another user.
//
// It is rewritten every 5 seconds, so each replacement must be cheap. The obvious way, a new
// temporary file renamed over the target, creates and frees an inode every time, and on ext4 a
// rename over an existing file also starts writeback of the new one at once (auto_da_alloc):
// about 230 us of CPU time and 4 ms of waiting per write here (bench_metrics), half of a whole
// idle cycle's CPU. Instead two files are kept open and take turns: the target and a spare
// beside it (".<name>.tmp", which the textfile collector, reading only *.prom, passes over).
// Each write goes into the spare, which no reader looks at, in place, and
// renameat2(RENAME_EXCHANGE) then swaps the two names in one step: about 16 us of CPU time. The
// spare's name is checked to be still ours first, so that a file or link somebody put there is
// never swapped into view; both names are looked up from the directory kept open, not walked
// from the root on every write. (A reader that opened the file before a swap and is still
// reading it 5 s later, when that inode is written again, could see a mix; a scrape reads a few
// kilobytes at once.) On a file system without RENAME_EXCHANGE every write falls back to the
// temporary file and rename.
//
// Nothing is flushed to stable storage: after a power loss a stale or missing file is harmless
// (the counters start again at zero anyway), while a flush on each write would cost a disk
// round trip on every cycle of every camera. The first write, and the first after anything
// went wrong, starts afresh: whatever lies at the spare's name (a leftover, a planted link) is
// removed first, never opened.
class MetricsFile {
 public:
  explicit MetricsFile(std::string path);
  // Closes both files and removes the spare; the target stays with the last text.
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  platform::Status Write(std::string_view text);
  const std::string& path() const { return path_; }

 private:
  platform::Status Swap(std::string_view text);
  platform::Status Fresh(std::string_view text);
  void Close();

  // Which inode a name should stand for.
  struct FileID {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::string path_;
  std::string temp_;
  std::string dir_;         // path_'s directory, "." for a bare name
  std::string name_;        // path_'s last component
  std::string temp_name_;   // temp_'s
  int dir_fd_ = -1;     // the directory (O_PATH), while both files are kept
  int target_fd_ = -1;  // the inode at path_
  int spare_fd_ = -1;   // the inode at temp_
  FileID target_id_;
  FileID spare_id_;
  size_t spare_size_ = 0;  // the spare's length: cut only when a text is shorter
  size_t target_size_ = 0;
  bool exchange_ = true;  // false once the file system refused RENAME_EXCHANGE
};

}  // namespace service
