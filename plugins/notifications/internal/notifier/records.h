// The records that travel through the notifier: a detection from the host's feed, the
// notification built from it, and the stored read position. Plain values, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"

namespace notifier {

// The identifier every message carries and the webhook sends as its plug-in header.
inline constexpr std::string_view kPluginID = "com.quilvane.notifications";
// One element of the host's detection feed, as delivered.
struct Detection {
  std::string ID;  // opaque; names the feed position together with TimeMS
  int64_t TimeMS = 0;
  std::string Label;
  double Confidence = 0;
  std::string Source;

  bool operator==(const Detection&) const = default;
};
// The JSON form of a feed element; every key always written.
constexpr auto JSONMembers(const Detection*) {
  using platform::json::Member;
  return platform::json::Members(
      Member("id", &Detection::ID), Member("time_ms", &Detection::TimeMS), Member("label", &Detection::Label),
      Member("confidence", &Detection::Confidence), Member("source", &Detection::Source));
}

// One notification. Its JSON form is the webhook body: every key always present.
struct Message {
  std::string DeliveryID;  // camera id + ":notification:" + detection id; stable across retries
  std::string PluginID;
  std::string CameraID;
  std::string CameraName;
  notifier::Detection Detection;
  // The user's own wording (MESSAGE_TEMPLATE, TITLE_TEMPLATE) rendered for this message, when
  // there is one; Text() and Title() return it instead of the built-in texts. Not part of the
  // JSON form: the webhook and MQTT bodies stay the record above.
  std::optional<std::string> CustomText = std::nullopt;
  std::optional<std::string> CustomTitle = std::nullopt;
  // A link to the camera (CLICK_URL, rendered for this message): an absolute http or https URL
  // whose every value is percent-encoded for its place, ready to go on the wire as it is. Each
  // destination that can carry a link carries it its own documented way; absent: no link.
  std::optional<std::string> ClickURL = std::nullopt;

  // "OSTRA: <camera> detected <label> (<percent>%)"; the camera is the trimmed name, or the
  // id when the name is blank.
  std::string Text() const;
  // "OSTRA detection: <label>": the title, subject or heading of the destinations that have one.
  std::string Title() const;

  bool operator==(const Message&) const = default;
};
constexpr auto JSONMembers(const Message*) {
  using platform::json::Member;
  return platform::json::Members(
      Member("delivery_id", &Message::DeliveryID), Member("plugin_id", &Message::PluginID),
      Member("camera_id", &Message::CameraID), Member("camera_name", &Message::CameraName),
      Member("detection", &Message::Detection));
}

// The confidence as the text shows it: the percentage as a whole number, without the sign.
std::string ConfidencePercent(double confidence);

// A summary or catch-up that was closed but not yet accepted: the detection it ends with, so
// that its retry, also after a restart, carries exactly the same detections.
struct Closing {
  std::string Kind;  // "group" or "catch-up"
  int64_t LastMS = 0;
  std::string LastID;

  bool operator==(const Closing&) const = default;
};
constexpr auto JSONMembers(const Closing*) {
  using platform::json::Member;
  return platform::json::Members(Member("kind", &Closing::Kind), Member("last_ms", &Closing::LastMS),
                                 Member("last_id", &Closing::LastID));
}

// The read position in one camera's feed, bound to the feed it belongs to so that a position
// stored for another camera or source is never reused. A destination that groups bursts or
// catches up after outages keeps what those need to survive a restart beside its position, in
// the same file and the same save; without them the file holds only the position.
struct Cursor {
  sidecar::FeedBinding Binding;
  int64_t FromMS = 0;   // time of the last detection passed (or where a fresh read starts)
  std::string AfterID;  // id of the last detection passed; empty for a fresh cursor
  // When the group opened by the last detection sent alone ends (0: no group is open): until
  // then the detections after the position are held for its summary.
  int64_t GroupEndMS = 0;
  // A summary or catch-up closed but not yet accepted; empty: none.
  Closing Closed = {};

  bool operator==(const Cursor&) const = default;
};
// The JSON form of the cursor file.
constexpr auto JSONMembers(const Cursor*) {
  using platform::json::Member;
  using platform::json::kOmitEmpty;
  return platform::json::Members(Member("binding", &Cursor::Binding), Member("from_ms", &Cursor::FromMS),
                                 Member("after_id", &Cursor::AfterID, kOmitEmpty),
                                 Member("group_end_ms", &Cursor::GroupEndMS, kOmitEmpty),
                                 Member("closed", &Cursor::Closed, kOmitEmpty));
}

// A cursor that starts reading the camera's (and source's) feed at `fromMS`.
Cursor NewCursor(std::string_view cameraID, std::string_view source, int64_t fromMS);
// The stored cursor when the file holds one for this very feed, else NewCursor(...). A missing
// file is no error; an unreadable or undecodable one is ("read cursor: ...", "decode cursor: ...").
platform::Result<Cursor> LoadCursor(std::string_view path, std::string_view cameraID, std::string_view source,
                                    int64_t fromMS);
// Replaces the cursor file atomically.
platform::Status SaveCursor(std::string_view path, const Cursor& cursor);

}  // namespace notifier
