// One poll of a camera's detection feed: the feed request for the page after the cursor, and the
// delivery of the detections that pass a destination's filter, in feed order. The cursor moves past
// a detection only once it was filtered out or accepted, which makes delivery at-least-once.
#include <chrono>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "notifier/notifier.h"
#include "platform/text.h"
#include "platform/url.h"

namespace notifier {
namespace {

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
  query["limit"] = {std::to_string(kPageLimit)};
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

PollResult Notifier::PollOnce(const platform::Context& ctx, const Feed& feed, const Cursor& cursor) const {
  if (platform::Status valid = feed.Validate(); !valid.ok()) return {cursor, std::move(valid)};
  if (platform::Status valid = Validate(); !valid.ok()) return {cursor, std::move(valid)};
  auto page = feed.Fetch(ctx, cursor);
  if (!page.ok()) return {cursor, page.error()};
  return Deliver(ctx, feed, cursor, *page);
}

PollResult Notifier::Deliver(const platform::Context& ctx, const Feed& feed, const Cursor& cursor,
                             const std::deque<Detection>& page) const {
  const std::string& camera = feed.CameraID;
  const bool full = page.size() >= kPageLimit;
  Cursor next = cursor;
  for (const Detection& d : page) {
    // A kept detection inside its label's cooldown is passed over like a filtered one: the
    // cursor moves past it and it is never offered again.
    if (!matches(d)) {
      if (Observer) Observer->Skipped(PollObserver::Skip::kFilter);
    } else if (Quiet && Quiet->Covers(d.TimeMS)) {
      if (Observer) Observer->Skipped(PollObserver::Skip::kQuietHours);
    } else if (Cooldown && Cooldown->Active(d.Label, d.TimeMS)) {
      if (Observer) Observer->Skipped(PollObserver::Skip::kCooldown);
    } else {
      std::string delivery_id;
      delivery_id.reserve(camera.size() + kDeliverySeparator.size() + d.ID.size());
      delivery_id.append(camera).append(kDeliverySeparator).append(d.ID);
      Message m{std::move(delivery_id), std::string(kPluginID), camera, feed.CameraName, d};
      if (Wording) Wording->Apply(m);
      // The clock is read only for an observer: the request's own time, nothing around it.
      std::chrono::steady_clock::time_point began;
      if (Observer) began = std::chrono::steady_clock::now();
      platform::Status sent = Destination->Send(ctx, m);
      if (Observer) Observer->Delivered(d, sent.ok(), std::chrono::steady_clock::now() - began);
      // Stop before the failed detection: the next poll fetches it again and resends it under
      // the same delivery id, so receivers can drop a repeat.
      if (!sent.ok()) return {next, std::move(sent), full, page.size()};
      // Only now: a failed delivery starts no cooldown, so its retry is not held back.
      if (Cooldown) Cooldown->Notified(d.Label, d.TimeMS);
    }
    next = cursorAfter(std::move(next), d);
  }
  return {next, platform::Status::Ok(), full, page.size()};
}

}  // namespace notifier
