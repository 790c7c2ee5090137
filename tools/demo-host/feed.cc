// Synthetic detections for the demo host. Frame j lies at start + j * period; every third frame
// holds two objects at the same millisecond. Labels and confidences come from a hash of the
// sequence number, so a run is reproducible and a page can be computed without any history.
#include "feed.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace demo {
namespace {

constexpr const char* kLabels[] = {"person", "car", "dog", "bicycle"};

uint64_t Mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t ObjectsIn(uint64_t frame) { return frame % 3 == 2 ? 2 : 1; }
// Sequence number (from 1) of the first detection of a frame: one per frame, plus one extra
// for every earlier frame that held two.
uint64_t FirstSeq(uint64_t frame) { return 1 + frame + frame / 3; }

// The sequence number of an id of this run ("det-<run>-<seq>"), if it is one.
std::optional<uint64_t> SeqOf(std::string_view id, std::string_view prefix) {
  if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  uint64_t seq = 0;
  if (!ParseInt(digits, &seq)) return std::nullopt;
  return seq;
}

}  // namespace

Feed::Feed(FeedSettings s) : s_(std::move(s)) {
  if (s_.period_ms < 1) s_.period_ms = 1;
}

int64_t Feed::PeriodForRate(double per_second) {
  constexpr int64_t kDay = 86'400'000;
  if (!(per_second > 0)) return kDay;
  double ms = std::round(1000.0 / per_second);
  if (ms < 1) return 1;
  if (ms > kDay) return kDay;
  return static_cast<int64_t>(ms);
}

Detection Feed::Make(uint64_t seq, int64_t time_ms) const {
  uint64_t h = Mix(seq ^ 0x5eed);
  Detection d;
  d.id = "det-" + s_.run + "-" + std::to_string(seq);
  d.time_ms = time_ms;
  d.label = kLabels[h % 4];
  d.confidence = static_cast<double>(35 + (h >> 8) % 65) / 100.0;  // 0.35 .. 0.99
  d.source = s_.source;
  return d;
}

bool Feed::IsAfter(const Detection& d, const After& a) const {
  if (d.time_ms != a.from_ms) return d.time_ms > a.from_ms;
  if (a.after_id.empty()) return true;
  // Same millisecond: order by sequence number, which the text order would get wrong when the
  // number of digits changes (det-x-9 < det-x-10).
  std::string prefix = "det-" + s_.run + "-";
  auto mine = SeqOf(d.id, prefix);
  auto theirs = SeqOf(a.after_id, prefix);
  if (mine && theirs) return *mine > *theirs;
  return d.id > a.after_id;
}

std::vector<Detection> Feed::Page(const After& after, size_t limit, int64_t now_ms) const {
  std::vector<Detection> page;
  if (limit == 0) return page;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t frame = 0;
  if (after.from_ms > s_.start_ms) {
    frame = (static_cast<uint64_t>(after.from_ms) - static_cast<uint64_t>(s_.start_ms)) /
            static_cast<uint64_t>(s_.period_ms);
  }
  // Frames past this one would lie beyond the end of time; none of them can have come yet.
  const uint64_t last_frame = s_.start_ms >= 0 ? static_cast<uint64_t>(kMax - s_.start_ms) / s_.period_ms
                                               : static_cast<uint64_t>(kMax) / s_.period_ms;
  for (; frame <= last_frame; ++frame) {
    int64_t t = s_.start_ms + static_cast<int64_t>(frame) * s_.period_ms;
    if (t > now_ms) break;
    for (uint64_t k = 0; k < ObjectsIn(frame); ++k) {
      uint64_t seq = FirstSeq(frame) + k;
      if (s_.max != 0 && seq > s_.max) return page;
      Detection d = Make(seq, t);
      if (!IsAfter(d, after)) continue;
      page.push_back(std::move(d));
      if (page.size() == limit) return page;
    }
  }
  return page;
}

std::string ToJSON(const std::vector<Detection>& page) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartArray();
  for (const Detection& d : page) {
    w.StartObject();
    w.Key("id");
    w.String(d.id.data(), static_cast<rapidjson::SizeType>(d.id.size()));
    w.Key("time_ms");
    w.Int64(d.time_ms);
    w.Key("label");
    w.String(d.label.data(), static_cast<rapidjson::SizeType>(d.label.size()));
    w.Key("confidence");
    w.Double(d.confidence);
    w.Key("source");
    w.String(d.source.data(), static_cast<rapidjson::SizeType>(d.source.size()));
    w.EndObject();
  }
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace demo
