// One poll of a camera's detection feed: the feed request for the page after the cursor, and the
// delivery of the detections that pass a destination's filter, in feed order. The cursor moves past
// a detection only once it was filtered out or accepted, which makes delivery at-least-once.
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "notifier/notifier.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

using platform::Status;

constexpr std::string_view kFeedPath = "/api/plugin/detections/";
constexpr std::string_view kCursorMode = "ingest";  // the feed binding's mode, by design the same word
constexpr std::string_view kOrder = "asc";
constexpr std::string_view kDeliverySeparator = ":notification:";

// The cursor moved to `d`, whatever it held before: the feed's order is trusted, not checked.
Cursor cursorAfter(Cursor c, const Detection& d) {
  c.FromMS = d.TimeMS;
  c.AfterID = d.ID;
  return c;
}

}  // namespace

platform::Status Feed::Validate() const {
  using platform::Error;
  if (platform::text::TrimSpace(OstraBaseURL).empty()) return Error::New("ostra_base_url is required");
  if (platform::text::TrimSpace(CameraID).empty()) return Error::New("camera_id is required");
  return platform::Status::Ok();
}

platform::Status Notifier::Validate() const {
  using platform::Error;
  if (!Destination) return Error::New("notification destination is required");
  // Written so that NaN fails too.
  if (!(MinimumConfidence >= 0 && MinimumConfidence <= 1)) {
    return Error::New("minimum_confidence must be between 0 and 1");
  }
  return platform::Status::Ok();
}

platform::http::Client& Feed::client() const {
  return platform::http::ClientOrDefault(Client.get());
}

platform::Result<std::deque<Detection>> Feed::Fetch(const platform::Context& ctx, const Cursor& cursor) const {
  using platform::Error;
  namespace url = platform::url;

  // Only the whole text loses its trailing slashes: with a query behind it, a path ending in
  // "/" keeps its slash and the feed path follows it.
  auto parsed = url::Parse(url::TrimTrailingSlashes(OstraBaseURL));
  if (!parsed.ok()) return Error::Wrap("parse ostra base URL", parsed.error());
  url::URL u = std::move(parsed).value();

  // The base path is kept as written (already encoded); only the camera id is escaped, once.
  u.raw_path = u.EscapedPath() + std::string(kFeedPath) + url::PathEscape(CameraID);
  u.path += std::string(kFeedPath) + CameraID;

  url::Values query = url::ParseQuery(u.raw_query);
  if (!cursor.AfterID.empty()) query["after_id"] = {cursor.AfterID};
  query["cursor"] = {std::string(kCursorMode)};
  query["from"] = {std::to_string(cursor.FromMS)};
  query["limit"] = {std::to_string(PageLimit)};
  query["order"] = {std::string(kOrder)};
  if (!Source.empty()) query["source"] = {Source};
  u.raw_query = url::EncodeQuery(query);
  u.has_query = true;

  auto req = platform::http::NewRequest(ctx, "GET", u.String());
  if (!req.ok()) return req.error();
  if (!OstraToken.empty()) req->header.Set("Authorization", platform::http::Bearer(OstraToken));

  auto resp = platform::http::Require2xxOpen(client().Do(*req), "fetch detections");
  if (!resp.ok()) return resp.error();
  platform::http::Response& answer = **resp;  // closed when `resp` goes out of scope

  // Only the first JSON value counts; a null body is an empty page.
  std::deque<Detection> page;
  platform::Status decoded =
      platform::json::DecodeFirst(answer, kMaxPageBytes, platform::json::TargetOf(page));
  if (!decoded.ok()) return Error::Wrap("decode detections", decoded.error());
  return page;
}

bool Notifier::matches(const Detection& d) const {
  if (d.Confidence < MinimumConfidence) return false;
  if (Labels.empty()) return true;
  const std::string_view label = platform::text::TrimSpace(d.Label);
  for (const std::string& want : Labels) {
    if (platform::text::EqualFold(platform::text::TrimSpace(want), label)) return true;
  }
  return false;
}

bool Notifier::quiet(const Detection& d) const {
  if (!Quiet || !Quiet->Covers(d.TimeMS)) return false;
  const std::string_view label = platform::text::TrimSpace(d.Label);
  for (const std::string& except : QuietExceptLabels) {
    if (platform::text::EqualFold(platform::text::TrimSpace(except), label)) return false;
  }
  return true;
}

PollResult Notifier::PollOnce(const platform::Context& ctx, const Feed& feed, const Cursor& cursor) const {
  if (platform::Status valid = feed.Validate(); !valid.ok()) return {cursor, std::move(valid), false, 0, cursor};
  if (platform::Status valid = Validate(); !valid.ok()) return {cursor, std::move(valid), false, 0, cursor};
  auto page = feed.Fetch(ctx, cursor);
  if (!page.ok()) return {cursor, page.error(), false, 0, cursor};
  return Deliver(ctx, feed, cursor, *page);
}

namespace {

// `c` at the position of `p`, keeping what `c` holds besides its position.
void moveTo(Cursor& c, const Cursor& p) {
  c.FromMS = p.FromMS;
  c.AfterID = p.AfterID;
}

// Whether detection `d` lies beyond the last detection of the closed message. By time alone:
// the feed's order among detections of the same time is the host's.
bool pastClosing(const Closing& closed, const Detection& d) { return d.TimeMS > closed.LastMS; }

int64_t wallClockMS() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Status Notifier::sendHeld(const platform::Context& ctx, const Feed& feed, const Summary& held, const Cursor& cursor,
                          Cursor& saved, const Checkpoint& checkpoint) const {
  // Stored first, so that a retry after a restart carries exactly these detections.
  if (checkpoint && cursor != saved) {
    if (Status st = checkpoint(cursor); !st.ok()) return st;
    saved = cursor;
  }
  std::string_view shown = platform::text::TrimSpace(feed.CameraName);
  if (shown.empty()) shown = feed.CameraID;
  const int64_t seconds =
      held.Kind == kGroupKind ? GroupMS / 1000 : (held.LastMS - held.FirstMS) / 1000;
  Message m{held.DeliveryID(feed.CameraID), std::string(kPluginID), feed.CameraID, feed.CameraName,
            Detection{"", held.LastMS, "", 0, ""}};
  m.CustomText = held.Text(shown, seconds);
  m.CustomTitle = Summary::Title(shown);
  if (Wording) {
    if (Status worded = Wording->ApplySummary(m, held, seconds); !worded.ok() && Warn) Warn(worded.error());
  }
  std::chrono::steady_clock::time_point began;
  if (Observer) began = std::chrono::steady_clock::now();
  Status sent = Destination->Send(ctx, m);
  if (Observer) {
    Observer->Delivered(m.Detection, sent.ok(), std::chrono::steady_clock::now() - began);
    if (sent.ok()) Observer->Summarized(held.Kind, held.Count);
  }
  return sent;
}

PollResult Notifier::Deliver(const platform::Context& ctx, const Feed& feed, const Position& from,
                             const std::deque<Detection>& page, const Checkpoint& checkpoint) const {
  const std::string& camera = feed.CameraID;
  const bool full = page.size() >= feed.PageLimit;
  PollResult r{from.Cursor, Status::Ok(), full, page.size(), from.Read, from.Held};
  // A group opened while grouping was on means nothing once it is off.
  if (GroupMS == 0) r.Cursor.GroupEndMS = 0;
  // What is known to be stored; a checkpoint writes only what differs from it.
  Cursor saved = from.Cursor;
  // Age and the end of a group are judged against one reading of the clock per page.
  const int64_t now = (GroupMS > 0 || MaxAgeMS > 0 || from.Pending()) ? wallClockMS() : 0;

  // Completes what is held and sends it; once it is accepted the cursor moves to `through`.
  // False (with r.Status set) when it was not: it stays held, closed, for the next attempt.
  auto closeAndSend = [&](const Cursor& through) {
    Summary& held = *r.Held;
    if (!held.Closed) {
      held.Through = through;
      held.Closed = true;
      r.Cursor.Closed = Closing{held.Kind, held.LastMS, held.LastID};
      if (held.Kind == kGroupKind) r.Cursor.GroupEndMS = 0;
    }
    Status sent = sendHeld(ctx, feed, held, r.Cursor, saved, checkpoint);
    if (!sent.ok()) {
      r.Status = std::move(sent);
      return false;
    }
    moveTo(r.Cursor, held.Through);
    r.Cursor.Closed = Closing{};
    r.Held.reset();
    return true;
  };
  auto skipped = [&](PollObserver::Skip why) {
    if (Observer) Observer->Skipped(why);
  };

  // A message completed on an earlier page and not yet accepted goes first.
  if (r.Held && r.Held->Closed && !closeAndSend(r.Held->Through)) return r;

  for (const Detection& d : page) {
    const Cursor before = r.Read;  // the position just before `d`

    // A message completed before a restart and not yet accepted: its detections are gathered
    // again, exactly up to the one it ended with, and it goes out as it was.
    if (!r.Cursor.Closed.Kind.empty()) {
      const Closing closed = r.Cursor.Closed;
      if (!r.Held) r.Held = Summary{closed.Kind};
      if (!pastClosing(closed, d)) {
        if (matches(d) && !quiet(d)) r.Held->Add(d);
        r.Read = cursorAfter(r.Read, d);
        if (d.TimeMS == closed.LastMS && d.ID == closed.LastID && !closeAndSend(r.Read)) return r;
        continue;
      }
      // The feed no longer has the detection it ended with: what was gathered goes as it is.
      if (r.Held->empty()) {
        moveTo(r.Cursor, before);
        r.Cursor.Closed = Closing{};
        r.Held.reset();
      } else if (!closeAndSend(before)) {
        r.Read = before;
        return r;
      }
    }

    // A detection at or after the end of the open group ends it, whatever it is.
    if (r.Cursor.GroupEndMS != 0 && d.TimeMS >= r.Cursor.GroupEndMS) {
      if (r.Held && r.Held->Kind == kGroupKind && !closeAndSend(before)) {
        r.Read = before;
        return r;
      }
      r.Cursor.GroupEndMS = 0;
    }

    bool held = false;
    if (!matches(d)) {
      skipped(PollObserver::Skip::kFilter);
    } else if (quiet(d)) {
      skipped(PollObserver::Skip::kQuietHours);
    } else if (Switch && Switch->Off()) {
      skipped(PollObserver::Skip::kSwitchedOff);
    } else if (r.Cursor.GroupEndMS != 0) {
      // Within the open group: held for its summary, neither starting a cooldown nor held back
      // by one.
      if (!r.Held) r.Held = Summary{std::string(kGroupKind)};
      r.Held->Add(d);
      held = true;
    } else if (MaxAgeMS > 0 && d.TimeMS < now - MaxAgeMS) {
      // Too old to notify alone: it joins the catch-up.
      if (!r.Held) r.Held = Summary{std::string(kCatchUpKind)};
      r.Held->Add(d);
      held = true;
    } else {
      // A detection that goes out alone; a catch-up before it is complete and goes first.
      if (r.Held && r.Held->Kind == kCatchUpKind && !closeAndSend(before)) {
        r.Read = before;
        return r;
      }
      if (Cooldown && Cooldown->Active(d.Label, d.TimeMS)) {
        // Inside its label's cooldown: passed over like a filtered one, never offered again.
        skipped(PollObserver::Skip::kCooldown);
      } else {
        std::string delivery_id;
        delivery_id.reserve(camera.size() + kDeliverySeparator.size() + d.ID.size());
        delivery_id.append(camera).append(kDeliverySeparator).append(d.ID);
        Message m{std::move(delivery_id), std::string(kPluginID), camera, feed.CameraName, d};
        if (Wording) {
          if (Status worded = Wording->Apply(m); !worded.ok() && Warn) Warn(worded.error());
        }
        // The clock is read only for an observer: the request's own time, nothing around it.
        std::chrono::steady_clock::time_point began;
        if (Observer) began = std::chrono::steady_clock::now();
        Status sent = Destination->Send(ctx, m);
        if (Observer) Observer->Delivered(d, sent.ok(), std::chrono::steady_clock::now() - began);
        // Stop before the failed detection: the next poll fetches it again and resends it
        // under the same delivery id, so receivers can drop a repeat.
        if (!sent.ok()) {
          r.Status = std::move(sent);
          r.Read = before;
          return r;
        }
        // Only now: a failed delivery starts no cooldown, so its retry is not held back.
        if (Cooldown) Cooldown->Notified(d.Label, d.TimeMS);
        if (GroupMS > 0) {
          r.Cursor.GroupEndMS = d.TimeMS > std::numeric_limits<int64_t>::max() - GroupMS
                                    ? std::numeric_limits<int64_t>::max()
                                    : d.TimeMS + GroupMS;
        }
      }
    }
    r.Read = cursorAfter(r.Read, d);
    // Nothing held: the cursor follows the reading. Held detections keep it where it stands.
    if (!held && !r.Held) moveTo(r.Cursor, r.Read);
  }

  // The end of the feed: a catch-up is complete, and so is a group whose end has passed.
  if (!full) {
    if (r.Held) {
      const bool complete = r.Held->Kind == kCatchUpKind || !r.Cursor.Closed.Kind.empty() ||
                            (r.Cursor.GroupEndMS != 0 && now >= r.Cursor.GroupEndMS);
      if (complete && r.Held->empty()) {
        // A message completed before a restart whose detections the feed no longer has.
        moveTo(r.Cursor, r.Read);
        r.Cursor.Closed = Closing{};
        r.Held.reset();
      } else if (complete && !closeAndSend(r.Read)) {
        return r;
      }
    }
    // A group that ended with nothing held leaves nothing behind.
    if (!r.Held && r.Cursor.GroupEndMS != 0 && now >= r.Cursor.GroupEndMS) r.Cursor.GroupEndMS = 0;
  }
  return r;
}

}  // namespace notifier
