// The cooldown: a small per-label memory that thins repeated notifications.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace notifier {

// The per-label memory behind COOLDOWN_SECONDS: after a notification for a label, further
// detections of that label are passed over until one lies a whole window of detection time
// away from the notified one. Detection time, not the wall clock, so that a replay of the feed
// thins it the same way. Labels are compared as the label filter compares them: trimmed, under
// simple case folding.
//
// The memory lives in this process only and is bounded: an entry goes once a notification
// lies a window away from it, and beyond kMaxLabels entries or kMaxLabelBytes of label text
// the entries with the oldest times go first. Forgetting can only let a notification through
// early; it never holds one back. Not safe for concurrent use: the one poll loop owns it.
class Cooldown {
 public:
  static constexpr size_t kMaxLabels = 256;
  static constexpr size_t kMaxLabelBytes = 64 * 1024;

  // A window of `seconds`, to the nearest millisecond and at least 1; not above 0: no window.
  explicit Cooldown(double seconds);

  // Whether a detection of `label` at `timeMS` falls within the window of the last notified
  // detection of that label: less than the window after it, or (a host clock set back, a feed
  // that delivers late) less than the window before it.
  bool Active(std::string_view label, int64_t timeMS) const;
  // Records an accepted notification; it starts the label's window anew.
  void Notified(std::string_view label, int64_t timeMS);

  int64_t windowMS() const { return window_ms_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string label;  // trimmed, as last notified
    int64_t timeMS = 0;
  };
  bool Near(int64_t a, int64_t b) const;

  int64_t window_ms_;
  std::vector<Entry> entries_;
  size_t label_bytes_ = 0;
};

}  // namespace notifier
