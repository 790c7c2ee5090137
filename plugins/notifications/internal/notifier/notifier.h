// The detection notifier: the records that travel through it (a detection from the host's feed,
// the notification built from it, the stored read position), one poll of the camera's feed,
// and the three places a notification can go (signed webhook, Telegram chat, Resend e-mail).
//
// Everything here is a plain value: a Notifier and its destination are built once at start-up
// and only read afterwards; the cursor is passed into each poll and handed back moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"

namespace notifier {

// The identifier every message carries and the webhook sends as its plug-in header.
inline constexpr std::string_view kPluginID = "com.quilvane.notifications";
// The most of one feed answer that is read: a page is decoded straight from the stream, and
// this bounds the memory one answer can take.
inline constexpr size_t kMaxPageBytes = 4 * 1024 * 1024;
// Public endpoints used when a destination names no base of its own (scheme and host only).
inline constexpr std::string_view kDefaultTelegramBaseURL = "https://api.telegram.org";
inline constexpr std::string_view kDefaultResendBaseURL = "https://api.resend.com";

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

  // "OSTRA: <camera> detected <label> (<percent>%)"; the camera is the trimmed name, or the
  // id when the name is blank.
  std::string Text() const;

  bool operator==(const Message&) const = default;
};
constexpr auto JSONMembers(const Message*) {
  using platform::json::Member;
  return platform::json::Members(
      Member("delivery_id", &Message::DeliveryID), Member("plugin_id", &Message::PluginID),
      Member("camera_id", &Message::CameraID), Member("camera_name", &Message::CameraName),
      Member("detection", &Message::Detection));
}

// The read position in one camera's feed, bound to the feed it belongs to so that a position
// stored for another camera or source is never reused.
struct Cursor {
  sidecar::FeedBinding Binding;
  int64_t FromMS = 0;   // time of the last detection passed (or where a fresh read starts)
  std::string AfterID;  // id of the last detection passed; empty for a fresh cursor

  bool operator==(const Cursor&) const = default;
};
// The JSON form of the cursor file.
constexpr auto JSONMembers(const Cursor*) {
  using platform::json::Member;
  return platform::json::Members(Member("binding", &Cursor::Binding), Member("from_ms", &Cursor::FromMS),
                                 Member("after_id", &Cursor::AfterID, platform::json::kOmitEmpty));
}

// A cursor that starts reading the camera's (and source's) feed at `fromMS`.
Cursor NewCursor(std::string_view cameraID, std::string_view source, int64_t fromMS);
// The stored cursor when the file holds one for this very feed, else NewCursor(...). A missing
// file is no error; an unreadable or undecodable one is ("read cursor: ...", "decode cursor: ...").
platform::Result<Cursor> LoadCursor(std::string_view path, std::string_view cameraID, std::string_view source,
                                    int64_t fromMS);
// Replaces the cursor file atomically.
platform::Status SaveCursor(std::string_view path, const Cursor& cursor);

// Where notifications go. Send succeeds only when the service accepted the notification (an
// HTTP status from 200 to 299); it makes at most one request and never retries.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual platform::Status Send(const platform::Context& ctx, const Message& message) const = 0;
};

// A signed JSON POST of the whole message (see sidecar::Webhook).
struct WebhookDestination final : Destination {
  std::shared_ptr<platform::http::Client> Client;  // absent: the process-wide default client
  std::string URL;
  std::string Secret;  // HMAC key; empty sends unsigned

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;
};

// The Bot API's sendMessage with the message's one-line text. The token travels in the request
// path, so every error this returns has it replaced by a redaction mark.
struct TelegramDestination final : Destination {
  std::shared_ptr<platform::http::Client> Client;  // absent: the process-wide default client
  std::string BaseURL;                             // empty: kDefaultTelegramBaseURL
  std::string BotToken;
  std::string ChatID;

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;
};

// One e-mail through the Resend API, with the delivery id as its idempotency key.
struct ResendDestination final : Destination {
  std::shared_ptr<platform::http::Client> Client;  // absent: the process-wide default client
  std::string BaseURL;                             // empty: kDefaultResendBaseURL
  std::string APIKey;
  std::string From;
  std::string To;

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;
};

// The outcome of one poll: the cursor moved past every detection handled and, when the poll
// failed, why. The cursor is worth storing even when an error comes with it.
struct PollResult {
  Cursor cursor;
  platform::Status status;
};

// Follows one camera's detection feed and hands every detection that passes the filter, in
// feed order, to the destination. Validated on every poll, not when built.
struct Notifier {
  std::shared_ptr<platform::http::Client> Client;  // feed requests; absent: the default client
  std::string OstraBaseURL;
  std::string OstraToken;  // empty: no Authorization header
  std::string CameraID;
  std::string CameraName;
  std::string Source;               // empty: every source
  std::vector<std::string> Labels;  // empty: every label
  double MinimumConfidence = 0;     // 0 to 1 inclusive
  std::shared_ptr<const notifier::Destination> Destination;

  // Fetches one page after `cursor` and delivers its matching detections one by one. Stops at
  // the first failed delivery, returning the cursor just before that detection so the next poll
  // offers it again under the same delivery id. Any earlier failure returns `cursor` unchanged.
  PollResult PollOnce(const platform::Context& ctx, const Cursor& cursor) const;

 private:
  platform::Status validate() const;
  platform::Result<std::deque<notifier::Detection>> fetch(const platform::Context& ctx,
                                                          const Cursor& cursor) const;
  bool matches(const notifier::Detection& d) const;
  platform::http::Client& client() const;
};

}  // namespace notifier

// The push and chat services, each behind a header of its own.
#include "notifier/discord.h"   // IWYU pragma: export
#include "notifier/ntfy.h"      // IWYU pragma: export
#include "notifier/pushover.h"  // IWYU pragma: export
