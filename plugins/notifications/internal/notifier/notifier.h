// Following a camera's detection feed: the Feed reads the page after a position, and each
// destination's Notifier keeps what passes its filter and hands each kept detection, in feed
// order, to its destination, returning the cursor moved past what was handled. The records are
// in records.h, the Destination interface in destination.h, and every destination in a header
// of its own (the table in providers.h names them).
//
// Everything here is a plain value: the feed and each notifier are built once at start-up and
// only read afterwards; the cursor is passed into each poll and handed back moved. The one
// exception is the optional Cooldown, a small memory of recent notifications per label.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifier/cooldown.h"
#include "notifier/destination.h"
#include "notifier/quiet_hours.h"
#include "notifier/records.h"
#include "notifier/summary.h"
#include "notifier/wording.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"

namespace notifier {

// The most of one feed answer that is read: a page is decoded straight from the stream, and
// this bounds the memory one answer can take.
inline constexpr size_t kMaxPageBytes = 4 * 1024 * 1024;
// The most detections one feed request asks for ("limit").
inline constexpr size_t kPageLimit = 100;
// Told what a poll does with each detection it reads, as it happens: for whoever counts (the
// metrics file) or must hear that the process is still making progress (the service manager's
// watchdog, during a cycle of many slow deliveries). PollOnce calls it from its own thread, and
// only when one is set, so a notifier without one pays nothing.
class PollObserver {
 public:
  enum class Skip { kFilter, kCooldown, kQuietHours, kSwitchedOff };

  // A detection passed over: left out by LABELS or MINIMUM_CONFIDENCE, held back by the
  // cooldown, seen during quiet hours or while the destination was switched off. Either way the
  // cursor moves past it.
  virtual void Skipped(Skip why) = 0;
  // One delivery attempt ended: accepted or not, and how long the destination's Send took. For a
  // summary or catch-up, `d` carries the time of its last detection.
  virtual void Delivered(const Detection& d, bool accepted, std::chrono::nanoseconds took) = 0;
  // A summary or catch-up (`kind`) that carries `detections` detections was accepted.
  virtual void Summarized(std::string_view kind, uint64_t detections) {
    (void)kind;
    (void)detections;
  }

 protected:
  ~PollObserver() = default;
};

// Whether a destination is switched off at run time (from Home Assistant, say), asked for each
// detection that passes its filter: never in the middle of a delivery.
class Switch {
 public:
  virtual bool Off() const = 0;

 protected:
  ~Switch() = default;
};

// Where one destination stands in the feed: its cursor, which is what is stored, and, while it
// holds detections back for a summary or a catch-up, how far it has read beyond the cursor and
// what it holds (counted, not kept).
struct Position {
  notifier::Cursor Cursor;
  notifier::Cursor Read;  // where the next page starts: the cursor's position unless detections are held
  std::optional<Summary> Held;

  // A position that holds nothing: reading goes on from the cursor.
  static Position At(const notifier::Cursor& cursor) { return {cursor, cursor, std::nullopt}; }
  // Whether a page without detections still needs handling: a group may end, a held summary or
  // catch-up be sent.
  bool Pending() const { return Held.has_value() || Cursor.GroupEndMS != 0 || !Cursor.Closed.Kind.empty(); }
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
  // Where the next page starts, and what is held back meanwhile (see Position).
  notifier::Cursor Read = {};
  std::optional<Summary> Held = std::nullopt;

  notifier::Position Position() const { return {Cursor, Read, Held}; }
};

// Stores a cursor before a summary or catch-up goes out for the first time, so that its retry,
// also after a restart, carries the same detections. An error stops the delivery.
using Checkpoint = std::function<platform::Status(const Cursor&)>;

// The camera's detection feed on the host: which camera (and source) it is, and how to ask for
// the page of detections that follow a position. One value serves every destination of the
// camera; it is built once at start-up and only read afterwards.
struct Feed {
  std::shared_ptr<platform::http::Client> Client;  // feed requests; absent: the default client
  std::string OstraBaseURL;
  std::string OstraToken;  // empty: no Authorization header
  std::string CameraID;
  std::string CameraName;  // shown in the texts; may be empty
  std::string Source;      // empty: every source
  // The most detections one request asks for ("limit"); a check that only asks whether the feed
  // answers wants one.
  size_t PageLimit = kPageLimit;

  // The base URL and the camera must not be blank.
  platform::Status Validate() const;
  // One request for the page of at most PageLimit detections after `cursor`, decoded straight
  // from the answer (at most kMaxPageBytes of it).
  platform::Result<std::deque<notifier::Detection>> Fetch(const platform::Context& ctx, const Cursor& cursor) const;

 private:
  platform::http::Client& client() const;
};

// One destination of the camera: which detections of the feed it takes, how it words them and
// where they go. Built once at start-up; its settings are checked then (Validate), not on every
// poll.
struct Notifier {
  std::vector<std::string> Labels;  // empty: every label
  double MinimumConfidence = 0;     // 0 to 1 inclusive
  std::shared_ptr<const notifier::Destination> Destination;
  // Absent: every kept detection is notified. The one piece of state that outlives a poll
  // besides the cursor; unlike the cursor it is never stored, so it rides with the notifier
  // instead of passing through the loop, and Deliver stays const. Held through a pointer so
  // that copies of a notifier share one memory: a copy follows the same feed.
  std::shared_ptr<notifier::Cooldown> Cooldown;
  // Absent: no quiet hours. A detection whose own time falls in a window is passed over like a
  // filtered one, so a backlog read in the morning still keeps the night quiet.
  std::shared_ptr<const QuietHours> Quiet;
  // Labels that quiet hours never hold back (a person at 3 a.m. still rings), compared as the
  // label filter compares them.
  std::vector<std::string> QuietExceptLabels;
  // Absent: the built-in texts. Set only for destinations that send a text.
  std::shared_ptr<const notifier::Wording> Wording;
  // Absent: nobody is told. Not owned; whoever sets it keeps it alive while the notifier polls.
  PollObserver* Observer = nullptr;
  // Told of what went wrong without holding a message back (a link left out); absent: nobody.
  // Called from the delivering thread.
  std::function<void(const platform::Error&)> Warn;
  // GROUP_SECONDS in milliseconds; 0: every kept detection goes out alone. A detection sent
  // alone opens a group this long (by detection time); the kept detections within it are held
  // and go out as one summary when it ends.
  int64_t GroupMS = 0;
  // MAX_AGE_SECONDS in milliseconds; 0: none. A kept detection older than this when its turn
  // comes joins a catch-up: one message for the whole run of such detections.
  int64_t MaxAgeMS = 0;
  // Absent: always on. Switched off, the destination passes over what passes its filter, as
  // quiet hours do: nothing is kept for later.
  std::shared_ptr<const notifier::Switch> Switch;

  // The destination must be present and the minimum confidence lie from 0 to 1.
  platform::Status Validate() const;

  // Delivers the detections of `page`, read from `feed` after `from`, that pass the filter, in
  // feed order: each alone (passing over those that quiet hours or the cooldown hold back; only
  // an accepted delivery starts a cooldown), or, with GroupMS or MaxAgeMS, held for a summary or
  // a catch-up that goes out when it is complete. The cursor never passes a held detection
  // before the message that carries it was accepted. Stops at the first failed delivery,
  // returning the cursor just before that detection (or the held ones) so the next poll offers
  // it again under the same delivery id. `checkpoint`, when set, stores the cursor before a
  // summary or catch-up goes out.
  PollResult Deliver(const platform::Context& ctx, const Feed& feed, const Position& from,
                     const std::deque<notifier::Detection>& page, const Checkpoint& checkpoint = {}) const;
  PollResult Deliver(const platform::Context& ctx, const Feed& feed, const Cursor& cursor,
                     const std::deque<notifier::Detection>& page) const {
    return Deliver(ctx, feed, Position::At(cursor), page);
  }

  // One whole poll: both records' settings checked, the page after `cursor` fetched and
  // delivered. Any failure before the delivery returns `cursor` unchanged.
  PollResult PollOnce(const platform::Context& ctx, const Feed& feed, const Cursor& cursor) const;

 private:
  bool matches(const notifier::Detection& d) const;
  // Whether quiet hours hold `d` back.
  bool quiet(const notifier::Detection& d) const;
  // Sends the closed summary or catch-up `held`, storing the cursor first through `checkpoint`.
  platform::Status sendHeld(const platform::Context& ctx, const Feed& feed, const Summary& held, const Cursor& cursor,
                            Cursor& saved, const Checkpoint& checkpoint) const;
};

}  // namespace notifier
