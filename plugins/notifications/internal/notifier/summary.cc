// Counting held detections, and the built-in texts of a summary and a catch-up.
#include "notifier/summary.h"

#include <algorithm>

#include "notifier/local_time.h"
#include "platform/text.h"

namespace notifier {

void Summary::Add(const Detection& d) {
  if (Count == 0) {
    FirstID = d.ID;
    FirstMS = d.TimeMS;
  }
  ++Count;
  LastID = d.ID;
  LastMS = d.TimeMS;
  const std::string_view label = platform::text::TrimSpace(d.Label);
  for (auto& [have, n] : Labels) {
    if (platform::text::EqualFold(platform::text::TrimSpace(have), label)) {
      ++n;
      return;
    }
  }
  if (Labels.size() >= kMaxLabels) {
    ++Other;
    return;
  }
  Labels.emplace_back(d.Label, 1);
}

std::vector<std::pair<std::string, uint64_t>> Summary::ByCount() const {
  std::vector<std::pair<std::string, uint64_t>> out = Labels;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

std::string Summary::DeliveryID(std::string_view cameraID) const {
  // A group's message is named a summary in its id; a catch-up by its kind.
  const std::string_view named = Kind == kGroupKind ? std::string_view("summary") : std::string_view(Kind);
  std::string id;
  id.reserve(cameraID.size() + named.size() + FirstID.size() + LastID.size() + 3);
  id.append(cameraID).append(":").append(named).append(":").append(FirstID).append(":").append(LastID);
  return id;
}

std::string Summary::Text(std::string_view shown, int64_t groupSeconds) const {
  const std::string labels = LabelCounts(*this, [](std::string_view l) { return l; });
  const LocalTimeTexts first = LocalTimeOf(FirstMS);
  const LocalTimeTexts last = LocalTimeOf(LastMS);
  std::string out(shown);
  out.append(": ").append(std::to_string(Count));
  if (Kind == kCatchUpKind) {
    // An outage's backlog spans hours: minutes are what a reader needs.
    out.append(Count == 1 ? " detection from " : " detections from ")
        .append(first.Time.substr(0, 5))
        .append(" to ")
        .append(last.Time.substr(0, 5))
        .append(Count == 1 ? " was held up: " : " were held up: ")
        .append(labels);
    return out;
  }
  out.append(Count == 1 ? " more detection in " : " more detections in ")
      .append(std::to_string(groupSeconds))
      .append(" s: ")
      .append(labels)
      .append(" (")
      .append(first.Time)
      .append(" to ")
      .append(last.Time)
      .append(")");
  return out;
}

std::string Summary::Title(std::string_view shown) { return "OSTRA summary: " + std::string(shown); }

}  // namespace notifier
