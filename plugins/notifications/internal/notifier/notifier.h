// The detection notifier: the records that travel through it (a detection from the host's feed,
// the notification built from it, the stored read position), one poll of the camera's feed,
// and the places a notification can go (signed webhook, Telegram chat, Resend e-mail, MQTT
// broker).
//
// Everything here is a plain value: a Notifier and its destination are built once at start-up
// and only read afterwards; the cursor is passed into each poll and handed back moved.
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
// The most of one feed answer that is read: a page is decoded straight from the stream, and
// this bounds the memory one answer can take.
inline constexpr size_t kMaxPageBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kPluginID = "com.quilvane.notifications";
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
void WriteJSON(platform::json::Writer& w, const Detection& d);
void DescribeJSON(platform::json::Fields& f, Detection& d);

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
void WriteJSON(platform::json::Writer& w, const Message& m);
void DescribeJSON(platform::json::Fields& f, Message& m);

// The read position in one camera's feed, bound to the feed it belongs to so that a position
// stored for another camera or source is never reused.
struct Cursor {
  sidecar::FeedBinding Binding;
  int64_t FromMS = 0;   // time of the last detection passed (or where a fresh read starts)
  std::string AfterID;  // id of the last detection passed; empty for a fresh cursor

  bool operator==(const Cursor&) const = default;
};
void WriteJSON(platform::json::Writer& w, const Cursor& c);  // "after_id" left out when empty
void DescribeJSON(platform::json::Fields& f, Cursor& c);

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

// The outcome of one poll: the cursor moved past every detection handled and, when the poll
// failed, why. The cursor is worth storing even when an error comes with it.
struct PollResult {
  Cursor cursor;
  platform::Status error;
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
