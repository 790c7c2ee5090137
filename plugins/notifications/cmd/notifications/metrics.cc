// The metrics text and its file. Names, units and HELP/TYPE lines follow Prometheus's naming
// conventions: base units (seconds), "_total" on counters, one HELP and one TYPE line per family.
// Rendering appends to one kept buffer with std::to_chars, so the per-cycle cost is the text's
// bytes, one write, a truncate and a rename, with no allocation once the buffer has its size.
#include "notifications/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "platform/text.h"

namespace service {
namespace {

constexpr std::array<double, 12> kDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
constexpr std::array<double, 14> kDelayBounds = {0.5, 1, 2.5, 5, 7.5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600};
// The same bounds as the "le" labels show them, written out rather than formatted on every
// render (a shortest-form double costs more than the rest of its line); the tests compare the
// rendered text with the bounds.
constexpr std::array<std::string_view, 12> kDurationLabels = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                                              "0.5",   "1",    "2.5",   "5",    "10",  "20"};
constexpr std::array<std::string_view, 14> kDelayLabels = {"0.5", "1",   "2.5", "5",   "7.5", "10",   "15",
                                                           "30",  "60",  "120", "300", "600", "1800", "3600"};

// A label value as the text format wants it: backslash, double quote and line feed escaped.
// Label values must be UTF-8 for the readers (node exporter drops a whole family otherwise), so
// invalid bytes become U+FFFD first.
std::string LabelValue(std::string_view raw) {
  std::string valid = platform::text::ToValidUTF8(raw);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Shortest text that reads back to the same double, which Prometheus's parser takes as it is
// (1e+21 included); the text format's own words for the values that have no digits.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// name{labels,extra} value
template <class V>
void Sample(std::string& out, std::string_view name, std::string_view labels, std::string_view extra, V value) {
  out.append(name).append("{").append(labels);
  if (!extra.empty()) out.append(",").append(extra);
  out.append("} ");
  if constexpr (std::is_floating_point_v<V>) {
    AppendDouble(out, value);
  } else {
    AppendUint(out, value);
  }
  out += '\n';
}

template <size_t N>
void HistogramSamples(std::string& out, std::string_view name, std::string_view labels,
                      const Metrics::Histogram<N>& h, const std::array<std::string_view, N>& le) {
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= N; ++i) {
    cumulative += h.counts[i];
    out.append(name).append("_bucket{").append(labels).append(",le=\"").append(i < N ? le[i] : "+Inf").append("\"} ");
    AppendUint(out, cumulative);
    out += '\n';
  }
  out.append(name).append("_sum{").append(labels).append("} ");
  AppendDouble(out, h.sum);
  out += '\n';
  out.append(name).append("_count{").append(labels).append("} ");
  AppendUint(out, cumulative);
  out += '\n';
}

// Times to the millisecond, like every time in this system, and differences taken in whole
// milliseconds before the one division, so that they read as written: 2.5, not the 2.4999998 of
// two large doubles subtracted.
int64_t Milliseconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
double Seconds(int64_t ms) { return static_cast<double>(ms) / 1000; }

}  // namespace

Metrics::Destination::Destination(Metrics& owner, std::string name, std::string labels)
    : owner_(owner),
      name_(std::move(name)),
      labels_(std::move(labels)),
      duration_{kDurationBounds},
      delay_{kDelayBounds} {}

void Metrics::Destination::Skipped(Skip why) {
  ++owner_.changes_;
  switch (why) {
    case Skip::kFilter:
      ++skipped_filter_;
      break;
    case Skip::kCooldown:
      ++skipped_cooldown_;
      break;
    case Skip::kQuietHours:
      ++skipped_quiet_;
      break;
    case Skip::kSwitchedOff:
      ++skipped_switched_off_;
      break;
  }
}

void Metrics::Destination::Delivered(const notifier::Detection& d, bool accepted, std::chrono::nanoseconds took) {
  ++owner_.changes_;
  duration_.Observe(std::chrono::duration<double>(took).count());
  if (!accepted) {
    ++failed_;
    return;
  }
  ++accepted_;
  const int64_t now = owner_.NowMS();
  delay_.Observe(Seconds(now - d.TimeMS));
  last_success_ = Seconds(now);
}

void Metrics::Destination::Summarized(std::string_view kind, uint64_t detections) {
  ++owner_.changes_;
  if (kind == notifier::kCatchUpKind) {
    ++summaries_catch_up_;
    summarized_catch_up_ += detections;
  } else {
    ++summaries_group_;
    summarized_group_ += detections;
  }
}

Metrics::Metrics(std::string_view camera_id, std::chrono::system_clock::time_point started, WallClock now)
    : now_(std::move(now)), camera_labels_("camera_id=\"" + LabelValue(camera_id) + "\""), started_(Seconds(Milliseconds(started))) {}

Metrics::Destination& Metrics::ForDestination(std::string_view name) {
  for (Destination& d : destinations_) {
    if (d.name() == name) return d;
  }
  std::string labels = camera_labels_ + ",destination=\"" + LabelValue(name) + "\"";
  return destinations_.emplace_back(Destination(*this, std::string(name), std::move(labels)));
}

int64_t Metrics::NowMS() const { return Milliseconds(now_()); }

std::string_view Metrics::Render() {
  const int64_t now = NowMS();
  rendered_changes_ = changes_;
  std::string& out = out_;
  out.clear();

  Family(out, "notifications_deliveries_total", "counter",
         "Notifications handed to the destination, by outcome: accepted, or failed (sent again on a later poll).");
  for (const Destination& d : destinations_) {
    Sample(out, "notifications_deliveries_total", d.labels_, "outcome=\"accepted\"", d.accepted_);
    Sample(out, "notifications_deliveries_total", d.labels_, "outcome=\"failed\"", d.failed_);
  }
  Family(out, "notifications_skipped_total", "counter",
         switches_ ? "Detections passed over without a notification: left out by the label and confidence filter, "
                     "held back by the cooldown, seen during quiet hours, or while the destination was switched off."
                   : "Detections passed over without a notification: left out by the label and confidence filter, "
                     "held back by the cooldown, or seen during quiet hours.");
  for (const Destination& d : destinations_) {
    Sample(out, "notifications_skipped_total", d.labels_, "reason=\"filter\"", d.skipped_filter_);
    Sample(out, "notifications_skipped_total", d.labels_, "reason=\"cooldown\"", d.skipped_cooldown_);
    Sample(out, "notifications_skipped_total", d.labels_, "reason=\"quiet_hours\"", d.skipped_quiet_);
    if (switches_) {
      Sample(out, "notifications_skipped_total", d.labels_, "reason=\"switched_off\"", d.skipped_switched_off_);
    }
  }
  if (summaries_) {
    Family(out, "notifications_summarized_total", "counter",
           "Detections that went out in an accepted summary of a group or catch-up instead of alone.");
    for (const Destination& d : destinations_) {
      Sample(out, "notifications_summarized_total", d.labels_, "kind=\"group\"", d.summarized_group_);
      Sample(out, "notifications_summarized_total", d.labels_, "kind=\"catch-up\"", d.summarized_catch_up_);
    }
    Family(out, "notifications_summaries_total", "counter",
           "Summaries of a group and catch-ups after an outage that the destination accepted.");
    for (const Destination& d : destinations_) {
      Sample(out, "notifications_summaries_total", d.labels_, "kind=\"group\"", d.summaries_group_);
      Sample(out, "notifications_summaries_total", d.labels_, "kind=\"catch-up\"", d.summaries_catch_up_);
    }
  }
  Family(out, "notifications_delivery_duration_seconds", "histogram",
         "Time of each delivery request to the destination, accepted or failed.");
  for (const Destination& d : destinations_) {
    HistogramSamples(out, "notifications_delivery_duration_seconds", d.labels_, d.duration_, kDurationLabels);
  }
  Family(out, "notifications_detection_to_delivery_seconds", "histogram",
         "Time from the detection on the camera to its accepted notification.");
  for (const Destination& d : destinations_) {
    HistogramSamples(out, "notifications_detection_to_delivery_seconds", d.labels_, d.delay_, kDelayLabels);
  }
  Family(out, "notifications_cursor_lag_seconds", "gauge",
         "How far reading is behind the clock: now less the stored cursor's time, or less the start of the "
         "last poll that read everything, whichever is later.");
  for (const Destination& d : destinations_) {
    const int64_t at = std::max(d.cursor_ms_, d.caught_up_ms_);
    Sample(out, "notifications_cursor_lag_seconds", d.labels_, "", Seconds(now - at));
  }
  Family(out, "notifications_last_success_timestamp_seconds", "gauge",
         "When the destination last accepted a notification, in seconds since the epoch; 0 before the first.");
  for (const Destination& d : destinations_) {
    Sample(out, "notifications_last_success_timestamp_seconds", d.labels_, "", d.last_success_);
  }
  Family(out, "notifications_polls_total", "counter",
         "Poll cycles, by outcome: ok, or failed (the heartbeat said not ready).");
  Sample(out, "notifications_polls_total", camera_labels_, "outcome=\"ok\"", polls_ok_);
  Sample(out, "notifications_polls_total", camera_labels_, "outcome=\"failed\"", polls_failed_);
  // The HELP text of the Prometheus client libraries, word for word: node exporter serves its
  // own process_start_time_seconds beside the files' series, and refuses a family whose files
  // give it another HELP text.
  Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  Sample(out, "process_start_time_seconds", camera_labels_, "", started_);
  return out;
}

MetricsFile::MetricsFile(std::string path) : path_(std::move(path)) {
  std::string_view name = path_;
  size_t slash = name.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  name.remove_prefix(dir.size());
  temp_.append(dir).append(".").append(name).append(".tmp");
  dir_ = dir.empty() ? "." : std::string(dir);
  name_ = name;
  temp_name_.append(".").append(name).append(".tmp");
}

MetricsFile::~MetricsFile() {
  if (spare_fd_ >= 0) ::unlink(temp_.c_str());
  Close();
}

void MetricsFile::Close() {
  for (int* fd : {&dir_fd_, &target_fd_, &spare_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

namespace {

platform::Status WriteAt(int fd, std::string_view text, const std::string& name) {
  off_t at = 0;
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::SystemError("write", name, errno);
    }
    if (n == 0) return platform::SystemError("write", name, EIO);
    text.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return platform::Status::Ok();
}

// A new file at `name`, opened for reading and writing, with mode 0644 (the service runs under
// UMask=0077, which open()'s mode cannot override). O_EXCL and O_NOFOLLOW: never somebody
// else's file or link, in a directory that other writers share.
platform::Result<int> CreateFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return platform::SystemError("open", name, errno);
  if (::fchmod(fd, 0644) != 0) {
    int code = errno;
    ::close(fd);
    return platform::SystemError("chmod", name, code);
  }
  return fd;
}

}  // namespace

platform::Status MetricsFile::Write(std::string_view text) {
  if (target_fd_ >= 0) {
    if (Swap(text).ok()) return platform::Status::Ok();
    // Something changed under us (a file removed or replaced, a full disk): start afresh, and
    // report what that says.
    Close();
  }
  return Fresh(text);
}

platform::Status MetricsFile::Swap(std::string_view text) {
  // Only the spare's name matters: what stands there is what the exchange puts into view. A
  // target replaced by somebody goes to the spare's name, and the next write starts afresh.
  struct stat st;
  if (::fstatat(dir_fd_, temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != spare_id_.dev ||
      st.st_ino != spare_id_.ino) {
    return platform::Error::New("the metrics file's spare was replaced");
  }
  if (platform::Status st = WriteAt(spare_fd_, text, temp_); !st.ok()) return st;
  // Each change of an inode is a journal entry on most file systems: a text of the same length
  // or longer needs no truncation.
  if (text.size() < spare_size_ && ::ftruncate(spare_fd_, static_cast<off_t>(text.size())) != 0) {
    return platform::SystemError("truncate", temp_, errno);
  }
  spare_size_ = text.size();
  if (::renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str(), RENAME_EXCHANGE) != 0) {
    int code = errno;
    if (code == EINVAL || code == ENOSYS) exchange_ = false;
    return platform::SystemError("exchange", temp_ + " " + path_, code);
  }
  std::swap(target_fd_, spare_fd_);
  std::swap(target_id_, spare_id_);
  std::swap(target_size_, spare_size_);
  return platform::Status::Ok();
}

platform::Status MetricsFile::Fresh(std::string_view text) {
  // A leftover of an earlier run (perhaps another user's), or a link planted there, goes.
  (void)::unlink(temp_.c_str());
  platform::Result<int> created = CreateFile(temp_);
  if (!created.ok()) return created.error();
  int fd = *created;
  platform::Status st = WriteAt(fd, text, temp_);
  if (st.ok() && ::rename(temp_.c_str(), path_.c_str()) != 0) {
    st = platform::SystemError("rename", temp_ + " " + path_, errno);
  }
  if (!st.ok()) {
    ::unlink(temp_.c_str());
    ::close(fd);
    return st;
  }
  if (!exchange_) {
    ::close(fd);
    return platform::Status::Ok();
  }
  // The text is in place. The spare for the next write is made now; should that fail, the
  // next write simply starts afresh again.
  platform::Result<int> spare = CreateFile(temp_);
  if (!spare.ok()) {
    ::close(fd);
    return platform::Status::Ok();
  }
  struct stat a, b;
  int dir_fd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || ::fstat(fd, &a) != 0 || ::fstat(*spare, &b) != 0) {
    if (dir_fd >= 0) ::close(dir_fd);
    ::close(fd);
    ::close(*spare);
    return platform::Status::Ok();
  }
  dir_fd_ = dir_fd;
  target_fd_ = fd;
  spare_fd_ = *spare;
  target_id_ = {a.st_dev, a.st_ino};
  spare_id_ = {b.st_dev, b.st_ino};
  target_size_ = text.size();
  spare_size_ = 0;
  return platform::Status::Ok();
}

}  // namespace service
