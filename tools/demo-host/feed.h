// The demo host's synthetic detection feed: one camera that "sees" something at a steady rate,
// sometimes two objects in the same frame (same time_ms), so that a follower has to page by
// (time, id) and not by time alone. Everything is a pure function of the settings and the
// clock value passed in, which keeps paging easy to test without waiting.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

// Reads the whole of `text` as a decimal integer; false when anything else is in it.
template <class Int>
bool ParseInt(std::string_view text, Int* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

struct Detection {
  std::string id;
  int64_t time_ms = 0;
  std::string label;
  double confidence = 0;
  std::string source;
};

struct FeedSettings {
  int64_t start_ms = 0;      // time of the first frame
  int64_t period_ms = 1000;  // time between frames, at least 1
  uint64_t max = 0;          // total detections the feed ever produces; 0 = no end
  std::string source = "demo";
  // Distinguishes the detection ids of one demo-host run from those of another, so that a
  // receiver that remembers delivery ids across restarts of the demo never sees a clash.
  std::string run;
};

// The position the host is asked to continue from: strictly after (from, after_id).
struct After {
  int64_t from_ms = 0;
  std::string after_id;  // empty: every detection at from_ms counts as after
};

class Feed {
 public:
  explicit Feed(FeedSettings s);

  const FeedSettings& settings() const { return s_; }

  // The detections that follow `after`, oldest first, at most `limit`, among those whose
  // time has come by `now_ms`.
  std::vector<Detection> Page(const After& after, size_t limit, int64_t now_ms) const;

  // Frames per second turned into a frame period, kept within 1 ms .. 1 day.
  static int64_t PeriodForRate(double per_second);

 private:
  Detection Make(uint64_t seq, int64_t time_ms) const;
  bool IsAfter(const Detection& d, const After& a) const;

  FeedSettings s_;
};

// The detections as the host system's feed writes them: a JSON array of objects with the keys
// "id", "time_ms", "label", "confidence" and "source".
std::string ToJSON(const std::vector<Detection>& page);

}  // namespace demo
