// One destination of the camera, as one record: the provider's row it came from, what it takes
// of the feed and where it sends it (its notifier), where its progress is stored, and the pace
// the poll loop keeps for it. The configuration fills in the first part; the loop owns the
// record from then on and alone changes the rest.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "notifier/notifier.h"
#include "notifier/providers.h"
#include "platform/error.h"

namespace service {

struct Route {
  // From the configuration.
  const notifier::Provider* provider = nullptr;  // its row in the table; never null once read
  notifier::Notifier notifier;  // its filter, quiet hours, cooldown, wording and destination
  std::string cursor_path;      // cursor.json for the only destination, else cursor-<provider>.json

  // The loop's.
  notifier::Cursor cursor;  // the last one stored (or loaded)
  // While detections are held for a summary or a catch-up: how far the route has read beyond
  // its cursor, and what it holds. Otherwise `read` is the cursor's position.
  notifier::Cursor read;
  std::optional<notifier::Summary> held;
  // Why the notifier's settings cannot work, as checked once at start-up: every cycle then fails
  // with it, and no request is made for this destination.
  std::optional<platform::Error> refused;
  // Its last cycle's failure, and whether that line is still to be logged.
  std::optional<platform::Error> failure;
  bool unlogged = false;
  // A wait the service named (a 429 or 503 with Retry-After): no attempt until then.
  std::chrono::steady_clock::time_point wait_until{};
  // This cycle read all there was for it, without error.
  bool caught_up = false;

  std::string_view name() const { return provider->name; }
  notifier::Position position() const { return {cursor, read, held}; }
  bool waiting(std::chrono::steady_clock::time_point now) const {
    return failure && failure->RetryAfterSeconds() > 0 && now < wait_until;
  }
};

}  // namespace service
