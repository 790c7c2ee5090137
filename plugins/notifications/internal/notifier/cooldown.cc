// The cooldown's memory: the last notified detection time per label, compared the way the
// label filter compares labels. A feed's labels are few in practice (an object detector knows
// a few dozen classes), so a short list searched in order is both the simplest form and fast;
// its bounds keep a feed that invents labels from growing it without end.
#include <algorithm>
#include <cmath>
#include <limits>

#include "notifier/cooldown.h"
#include "platform/text.h"

namespace notifier {

Cooldown::Cooldown(double seconds) : window_ms_(0) {
  if (!(seconds > 0)) return;  // no window: nothing is ever held back
  // Detection times are whole milliseconds, so the window is too: the nearest one, but never
  // less than 1 (any cooldown holds back a repeat in the same millisecond).
  const double ms = std::round(seconds * 1000);
  constexpr double kMax = 9.2e18;  // below INT64_MAX, and exactly representable
  if (ms >= kMax) {
    window_ms_ = std::numeric_limits<int64_t>::max();
  } else {
    window_ms_ = std::max<int64_t>(1, static_cast<int64_t>(ms));
  }
}

// |a - b| < window, without the overflow that the plain difference of two feed times can hit.
bool Cooldown::Near(int64_t a, int64_t b) const {
  const uint64_t distance =
      a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b) : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return distance < static_cast<uint64_t>(window_ms_);
}

bool Cooldown::Active(std::string_view label, int64_t timeMS) const {
  label = platform::text::TrimSpace(label);
  for (const Entry& e : entries_) {
    // At most one entry per label: Notified replaces it.
    if (platform::text::EqualFold(e.label, label)) return Near(e.timeMS, timeMS);
  }
  return false;
}

void Cooldown::Notified(std::string_view label, int64_t timeMS) {
  label = platform::text::TrimSpace(label);
  // The label's own entry goes (it is added anew below), and so does every entry a window or
  // more away from this notification: for a feed that moves forward in time it can hold
  // nothing back any more.
  std::erase_if(entries_, [&](const Entry& e) {
    const bool gone = !Near(e.timeMS, timeMS) || platform::text::EqualFold(e.label, label);
    if (gone) label_bytes_ -= e.label.size();
    return gone;
  });
  // Too many labels still within their windows: the oldest notifications are forgotten first.
  // At worst a label notifies again early; nothing is ever held back for it.
  while (!entries_.empty() &&
         (entries_.size() >= kMaxLabels || label_bytes_ + label.size() > kMaxLabelBytes)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.timeMS < b.timeMS; });
    label_bytes_ -= oldest->label.size();
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{std::string(label), timeMS});
  label_bytes_ += label.size();
}

}  // namespace notifier
