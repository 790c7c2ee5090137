// Detections held back for one message instead of one message each: the rest of a burst
// (GROUP_SECONDS), summarised when its group ends, and a run of detections too old to notify
// one by one (MAX_AGE_SECONDS), caught up on in one message. Only counts are kept, per label,
// so that a group or a catch-up of any size takes the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notifier/records.h"

namespace notifier {

// The two kinds, as the metrics, the templates' "kind" and the delivery ids name them.
inline constexpr std::string_view kGroupKind = "group";
inline constexpr std::string_view kCatchUpKind = "catch-up";

struct Summary {
  // Beyond this many different labels, further ones are counted together as "other": a feed
  // that invents labels cannot grow the memory without end.
  static constexpr size_t kMaxLabels = 64;

  std::string Kind;  // kGroupKind or kCatchUpKind
  uint64_t Count = 0;
  // Per label, as first seen, in the order first seen; labels the filter treats as equal
  // (trimmed, letter case folded) count as one.
  std::vector<std::pair<std::string, uint64_t>> Labels = {};
  uint64_t Other = 0;  // detections of labels beyond kMaxLabels
  std::string FirstID = {}, LastID = {};
  int64_t FirstMS = 0, LastMS = 0;
  // Where the stored cursor moves once the message is accepted: everything up to there is
  // handled then.
  Cursor Through = {};
  // Complete: no further detection joins it, and it is what is sent (again) until accepted.
  bool Closed = false;

  void Add(const Detection& d);
  bool empty() const { return Count == 0; }

  // The labels by count, most first, then by label: ("person", 3), ("car", 1).
  std::vector<std::pair<std::string, uint64_t>> ByCount() const;
  // "<camera id>:summary:<first id>:<last id>", or ":catch-up:" for a catch-up.
  std::string DeliveryID(std::string_view cameraID) const;
  // The built-in texts. `shown` is the camera's name as the texts show it; `groupSeconds` the
  // group's length.
  //   group:    "Porch: 4 more detections in 60 s: 3 person, 1 car (14:02:11 to 14:03:05)"
  //   catch-up: "Porch: 2013 detections from 02:10 to 10:15 were held up: 1500 person, 513 car"
  std::string Text(std::string_view shown, int64_t groupSeconds) const;
  // "OSTRA summary: <camera>"
  static std::string Title(std::string_view shown);
};

// "3 person, 1 car" (with "2 other" last when labels were lumped together); `name` gives the
// shown name of each label.
template <class NameOf>
std::string LabelCounts(const Summary& s, NameOf name) {
  std::string out;
  auto add = [&out](uint64_t n, std::string_view label) {
    if (!out.empty()) out.append(", ");
    out.append(std::to_string(n)).append(" ").append(label);
  };
  for (const auto& [label, n] : s.ByCount()) add(n, name(label));
  if (s.Other > 0) add(s.Other, "other");
  return out;
}

}  // namespace notifier
