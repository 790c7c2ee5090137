// The detection notifier: the records that travel through it (a detection from the host's feed,
// the notification built from it, the stored read position), one poll of the camera's feed,
// and the places a notification can go (signed webhook, Telegram chat, Resend e-mail, MQTT
// broker).
//
// Everything here is a plain value: a Notifier and its destination are built once at start-up
// and only read afterwards; the cursor is passed into each poll and handed back moved. The one
// exception is the optional Cooldown, a small memory of recent notifications per label.
#pragma once

#include <chrono>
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
// The most detections one feed request asks for ("limit").
inline constexpr size_t kPageLimit = 100;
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

// Publishes the message's JSON form (the webhook body, byte for byte) to an MQTT broker with
// QoS 1, retain off. Accepted means the broker's PUBACK for it; with MQTT 5 a reason code of
// 0x80 or more is a refusal. MQTT 5 carries the delivery id as the user property "delivery_id"
// and the content type "application/json"; a broker that refuses 5 is spoken to in 3.1.1.
//
// Unlike the HTTP destinations this one holds a connection (in mqtt.cc) that outlives a Send:
// it is kept across deliveries and polls, pinged by a small background thread that sleeps until
// the keep-alive is due, and made again by the next Send after it broke. Copies of a destination
// share that connection. Send blocks for at most Timeout (connection and acknowledgement
// together) and returns at once when the context is cancelled. Settings are checked on every
// Send, as for the other destinations; the password never enters an error text.
//
// Thread-safety: Send may be called from several threads; the calls take turns.
struct MQTTDestination final : Destination {
  // The camera id names the default topic and the default client id.
  explicit MQTTDestination(std::string cameraID);

  std::string CameraID;
  std::string URL;       // mqtt://host[:port] (1883) or mqtts://host[:port] (8883); may carry user:password@
  std::string Topic;     // empty: "ostra/<camera id>/notifications"
  std::string Username;  // empty: the URL's user, if any
  std::string Password;  // empty: the URL's password, if any; never trimmed, never in a text
  std::string ClientID;  // empty: "ostra-" and 16 hex digits of the camera id's SHA-256
  std::chrono::milliseconds Timeout{std::chrono::seconds(20)};
  std::chrono::seconds KeepAlive{60};  // at least 5, as the client library requires

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

  struct Connection;  // mqtt.cc's

 private:
  std::shared_ptr<Connection> conn_;
};

// The client id a camera gets when none is configured: "ostra-" and the first 16 hexadecimal
// digits of the SHA-256 of the camera id, 22 characters in all (3.1.1 brokers may refuse more
// than 23), the same for a camera on every start and different for different cameras.
std::string DefaultMQTTClientID(std::string_view cameraID);

// The per-label memory behind COOLDOWN_SECONDS: after a notification for a label, further
// detections of that label are passed over until one lies a whole window of detection time
// away from the notified one. Detection time, not the wall clock, so that a replay of the feed
// thins it the same way. Labels are compared as the label filter compares them: trimmed, under
// simple case folding.
//
// The memory lives in this process only and is bounded: an entry goes once a notification
// lies a window away from it, and beyond kMaxLabels entries or kMaxLabelBytes of label text
// the entries with the oldest times go first. Forgetting can only let a notification through
// early; it never holds one back. Not safe for concurrent use: the one poll loop owns it.
class Cooldown {
 public:
  static constexpr size_t kMaxLabels = 256;
  static constexpr size_t kMaxLabelBytes = 64 * 1024;

  // A window of `seconds`, to the nearest millisecond and at least 1; not above 0: no window.
  explicit Cooldown(double seconds);

  // Whether a detection of `label` at `timeMS` falls within the window of the last notified
  // detection of that label: less than the window after it, or (a host clock set back, a feed
  // that delivers late) less than the window before it.
  bool Active(std::string_view label, int64_t timeMS) const;
  // Records an accepted notification; it starts the label's window anew.
  void Notified(std::string_view label, int64_t timeMS);

  int64_t windowMS() const { return window_ms_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string label;  // trimmed, as last notified
    int64_t timeMS = 0;
  };
  bool Near(int64_t a, int64_t b) const;

  int64_t window_ms_;
  std::vector<Entry> entries_;
  size_t label_bytes_ = 0;
};

// Told what a poll does with each detection it reads, as it happens: for whoever counts (the
// metrics file) or must hear that the process is still making progress (the service manager's
// watchdog, during a cycle of many slow deliveries). PollOnce calls it from its own thread, and
// only when one is set, so a notifier without one pays nothing.
class PollObserver {
 public:
  enum class Skip { kFilter, kCooldown };

  // A detection passed over: left out by LABELS or MINIMUM_CONFIDENCE, or held back by the
  // cooldown. Either way the cursor moves past it.
  virtual void Skipped(Skip why) = 0;
  // One delivery attempt ended: accepted or not, and how long the destination's Send took.
  virtual void Delivered(const Detection& d, bool accepted, std::chrono::nanoseconds took) = 0;

 protected:
  ~PollObserver() = default;
};

// The outcome of one poll: the cursor moved past every detection handled and, when the poll
// failed, why. The cursor is worth storing even when an error comes with it.
struct PollResult {
  notifier::Cursor Cursor;
  platform::Status Status;
  // The page held as many detections as the request asked for: more may be waiting after it.
  bool FullPage = false;
  // Detections on the page that was read; 0 when the page was empty or none was read.
  size_t PageSize = 0;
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
  // Absent: every kept detection is notified. The one piece of state that outlives a poll
  // besides the cursor; unlike the cursor it is never stored, so it rides with the notifier
  // instead of passing through the loop, and PollOnce stays const. Held through a pointer so
  // that copies of a notifier share one memory: a copy follows the same feed.
  std::shared_ptr<notifier::Cooldown> Cooldown;
  // Absent: nobody is told. Not owned; whoever sets it keeps it alive while the notifier polls.
  PollObserver* Observer = nullptr;

  // Fetches one page after `cursor` and delivers its matching detections one by one (passing
  // over those that the cooldown holds back; only an accepted delivery starts one). Stops at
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

// The push and chat services, each behind the same Destination interface.
#include "notifier/discord.h"    // IWYU pragma: export
#include "notifier/messaging.h"  // IWYU pragma: export
#include "notifier/ntfy.h"       // IWYU pragma: export
#include "notifier/pushover.h"   // IWYU pragma: export
