// The notifier's records: their JSON forms (the feed element, the webhook body, the cursor
// file), the one-line text of a notification, and loading and saving the cursor.
#include <cstdio>
#include <string>

#include "notifier/notifier.h"
#include "platform/text.h"

namespace notifier {

using platform::json::Fields;
using platform::json::Writer;

void WriteJSON(Writer& w, const Detection& d) {
  w.BeginObject();
  w.Key("id");
  w.String(d.ID);
  w.Key("time_ms");
  w.Int(d.TimeMS);
  w.Key("label");
  w.String(d.Label);
  w.Key("confidence");
  w.Double(d.Confidence);
  w.Key("source");
  w.String(d.Source);
  w.EndObject();
}

void DescribeJSON(Fields& f, Detection& d) {
  f.String("id", d.ID);
  f.Int64("time_ms", d.TimeMS);
  f.String("label", d.Label);
  f.Double("confidence", d.Confidence);
  f.String("source", d.Source);
}

void WriteJSON(Writer& w, const Message& m) {
  w.BeginObject();
  w.Key("delivery_id");
  w.String(m.DeliveryID);
  w.Key("plugin_id");
  w.String(m.PluginID);
  w.Key("camera_id");
  w.String(m.CameraID);
  w.Key("camera_name");
  w.String(m.CameraName);
  w.Key("detection");
  WriteJSON(w, m.Detection);
  w.EndObject();
}

void DescribeJSON(Fields& f, Message& m) {
  f.String("delivery_id", m.DeliveryID);
  f.String("plugin_id", m.PluginID);
  f.String("camera_id", m.CameraID);
  f.String("camera_name", m.CameraName);
  f.Object("detection", m.Detection);
}

void WriteJSON(Writer& w, const Cursor& c) {
  w.BeginObject();
  w.Key("binding");
  WriteJSON(w, c.Binding);
  w.Key("from_ms");
  w.Int(c.FromMS);
  if (!c.AfterID.empty()) {
    w.Key("after_id");
    w.String(c.AfterID);
  }
  w.EndObject();
}

void DescribeJSON(Fields& f, Cursor& c) {
  f.Object("binding", c.Binding);
  f.Int64("from_ms", c.FromMS);
  f.String("after_id", c.AfterID);
}

std::string Message::Text() const {
  std::string_view name = platform::text::TrimSpace(CameraName);
  if (name.empty()) name = CameraID;
  // printf's %.0f rounds the exact binary product, halfway cases to even (0.845 -> 84.5 -> 84).
  const double percent = Detection.Confidence * 100;
  const int n = std::snprintf(nullptr, 0, "%.0f", percent);
  std::string digits(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // Writing the terminator over digits[size()] is allowed: it stores the null character.
  if (n > 0) std::snprintf(digits.data(), digits.size() + 1, "%.0f", percent);
  return "OSTRA: " + std::string(name) + " detected " + Detection.Label + " (" + digits + "%)";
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
