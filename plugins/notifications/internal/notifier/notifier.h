// One poll of a camera's detection feed: fetch the page after the cursor, keep what passes the
// filter, hand each kept detection in feed order to the destination, and return the cursor
// moved past what was handled. The records are in records.h, the Destination interface in
// destination.h, and every destination in a header of its own (providers.h lists them).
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

#include "notifier/cooldown.h"
#include "notifier/destination.h"
#include "notifier/quiet_hours.h"
#include "notifier/records.h"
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
  enum class Skip { kFilter, kCooldown, kQuietHours };

  // A detection passed over: left out by LABELS or MINIMUM_CONFIDENCE, held back by the
  // cooldown, or seen during quiet hours. Either way the cursor moves past it.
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
  // Absent: no quiet hours. A detection whose own time falls in a window is passed over like a
  // filtered one, so a backlog read in the morning still keeps the night quiet.
  std::shared_ptr<const QuietHours> Quiet;
  // Absent: the built-in texts. Set only for destinations that send a text.
  std::shared_ptr<const notifier::Wording> Wording;
  // Absent: nobody is told. Not owned; whoever sets it keeps it alive while the notifier polls.
  PollObserver* Observer = nullptr;

  // Fetches one page after `cursor` and delivers its matching detections one by one (passing
  // over those that the cooldown holds back; only an accepted delivery starts one). Stops at
  // the first failed delivery, returning the cursor just before that detection so the next poll
  // offers it again under the same delivery id. Any earlier failure returns `cursor` unchanged.
  PollResult PollOnce(const platform::Context& ctx, const Cursor& cursor) const;

  // PollOnce in its three steps, for a loop that reads one page for several notifiers at the
  // same position: the configuration check, the feed request, and the delivery of a page read
  // from `cursor` (the page's size and fullness are in the result).
  platform::Status Validate() const { return validate(); }
  platform::Result<std::deque<notifier::Detection>> Fetch(const platform::Context& ctx, const Cursor& cursor) const {
    return fetch(ctx, cursor);
  }
  PollResult Deliver(const platform::Context& ctx, const Cursor& cursor,
                     const std::deque<notifier::Detection>& page) const;

 private:
  platform::Status validate() const;
  platform::Result<std::deque<notifier::Detection>> fetch(const platform::Context& ctx,
                                                          const Cursor& cursor) const;
  bool matches(const notifier::Detection& d) const;
  platform::http::Client& client() const;
};

}  // namespace notifier
