// The notifier's records: the one-line text of a notification, and loading and saving the
// cursor. Their JSON forms are the member lists beside the records in records.h.
#include <cstdio>
#include <string>

#include "notifier/records.h"
#include "platform/text.h"

namespace notifier {

std::string ConfidencePercent(double confidence) {
  // printf's %.0f rounds the exact binary product, halfway cases to even (0.845 -> 84.5 -> 84).
  const double percent = confidence * 100;
  const int n = std::snprintf(nullptr, 0, "%.0f", percent);
  std::string digits(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // Writing the terminator over digits[size()] is allowed: it stores the null character.
  if (n > 0) std::snprintf(digits.data(), digits.size() + 1, "%.0f", percent);
  return digits;
}

std::string Message::Text() const {
  if (CustomText) return *CustomText;
  std::string_view name = platform::text::TrimSpace(CameraName);
  if (name.empty()) name = CameraID;
  return "OSTRA: " + std::string(name) + " detected " + Detection.Label + " (" + ConfidencePercent(Detection.Confidence) +
         "%)";
}

std::string Message::Title() const {
  if (CustomTitle) return *CustomTitle;
  return "OSTRA detection: " + Detection.Label;
}

Cursor NewCursor(std::string_view cameraID, std::string_view source, int64_t fromMS) {
  return Cursor{sidecar::NewDetectionFeedBinding(cameraID, source), fromMS, ""};
}

platform::Result<Cursor> LoadCursor(std::string_view path, std::string_view cameraID, std::string_view source,
                                    int64_t fromMS) {
  Cursor fresh = NewCursor(cameraID, source, fromMS);
  Cursor stored;
  auto found = sidecar::LoadJSON(path, "cursor", stored);
  if (!found.ok()) return found.error();
  // A position kept for another feed (camera, source, layout) would skip or repeat detections
  // of this one, so it is dropped silently and reading starts afresh.
  if (!*found || !stored.Binding.Matches(fresh.Binding)) return fresh;
  return stored;
}

platform::Status SaveCursor(std::string_view path, const Cursor& cursor) {
  return sidecar::SaveJSONAtomic(path, "cursor", cursor);
}

}  // namespace notifier
