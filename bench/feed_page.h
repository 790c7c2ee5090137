// Synthetic detection feed pages and webhook bodies for the benchmarks. The micro benchmarks,
// the end-to-end driver and the baseline client all build their workload here, so that every
// side of a comparison handles the very same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/notifier.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"

namespace bench {

inline constexpr std::string_view kCamera = "cam-front-door";
inline constexpr std::string_view kCameraName = "Front door";
inline constexpr std::string_view kSecret = "bench-webhook-secret";
// The feed reader's limit; a "full" page is as close to it as whole elements allow.
using notifier::kMaxPageBytes;

// The i-th detection of a page that starts at `first_ms`: a host-style 26-character id, a
// varying confidence, and a label that either matches the benchmark's filter or not.
inline notifier::Detection MakeDetection(size_t i, int64_t first_ms, bool matching) {
  notifier::Detection d;
  char id[32];
  std::snprintf(id, sizeof id, "01HZX4%020zu", i);
  d.ID = id;
  d.TimeMS = first_ms + static_cast<int64_t>(i) * 40;
  d.Label = matching ? "person" : "car";
  d.Confidence = 0.5 + static_cast<double>((i * 7919) % 5000) / 10000.0;
  d.Source = "front-yolo-v8";
  return d;
}

inline void AppendDetection(std::string& out, const notifier::Detection& d) {
  platform::json::Writer w;
  platform::json::Write(w, d);
  out += w.text();
}

// A JSON array of the detections numbered `begin` to `end` (exclusive).
inline std::string PageRange(size_t begin, size_t end, int64_t first_ms, bool matching) {
  std::string out = "[";
  for (size_t i = begin; i < end; i++) {
    if (i > begin) out += ',';
    AppendDetection(out, MakeDetection(i, first_ms, matching));
  }
  out += ']';
  return out;
}

// A JSON array of `count` detections.
inline std::string PageOf(size_t count, int64_t first_ms, bool matching) {
  return PageRange(0, count, first_ms, matching);
}

// An in-memory answer body that hands out at most one network-sized chunk per read, as the
// HTTP client does while the transfer runs.
class ChunkedSource final : public platform::ByteSource {
 public:
  ChunkedSource(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, data_.size() - off_});
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t chunk_;
  size_t off_ = 0;
};

// A JSON array of as many detections as fit in `limit` bytes, closing bracket included.
inline std::string PageUpTo(size_t limit, int64_t first_ms, bool matching, size_t* count = nullptr) {
  std::string out = "[";
  std::string one;
  size_t n = 0;
  for (;; n++) {
    one.clear();
    if (n > 0) one += ',';
    AppendDetection(one, MakeDetection(n, first_ms, matching));
    if (out.size() + one.size() + 1 > limit) break;
    out += one;
  }
  out += ']';
  if (count != nullptr) *count = n;
  return out;
}

// The message the notifier builds for detection `d` (delivery id, plug-in id, camera).
inline notifier::Message MessageFor(const notifier::Detection& d) {
  return notifier::Message{std::string(kCamera) + ":notification:" + d.ID, std::string(notifier::kPluginID),
                           std::string(kCamera), std::string(kCameraName), d};
}

}  // namespace bench
