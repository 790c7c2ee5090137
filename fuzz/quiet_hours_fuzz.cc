// Fuzzes the quiet-hours schedule (QUIET_HOURS). Parsing any bytes must not crash; a schedule
// is its windows taken one by one: it parses exactly when every item between ";" does, a refusal
// is the first refused item's, worded with that window quoted, and what it covers is the union
// of what its items cover. White space around the value changes nothing, a schedule without
// windows covers nothing, and a detection time is read as its floored second on the wall clock.
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "notifier/quiet_hours.h"
#include "platform/text.h"

namespace {

using notifier::QuietHours;

constexpr int kMinutesPerWeek = 7 * 24 * 60;
// Checking the union minute by minute costs a week per item; beyond this many items the
// invariants that are linear in the input are checked alone.
constexpr size_t kMaxUnionItems = 8;

std::vector<std::string_view> Items(std::string_view spec) {
  std::vector<std::string_view> items;
  while (true) {
    const size_t semicolon = spec.find(';');
    items.push_back(spec.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    spec.remove_prefix(semicolon + 1);
  }
  return items;
}

// The wall-clock reading of a time in milliseconds, floored to its second without the
// arithmetic that the schedule itself uses.
bool WallClock(int64_t timeMS, int& weekday, int& minute) {
  const int64_t seconds = timeMS >= 0 ? timeMS / 1000 : -((-(timeMS + 1)) / 1000) - 1;
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return false;
  weekday = local.tm_wday;
  minute = local.tm_hour * 60 + local.tm_min;
  return true;
}

uint64_t Hash(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  const platform::Result<QuietHours> got = QuietHours::Parse(spec);

  // Item by item: the first refused item decides the refusal, and names its own window.
  const std::vector<std::string_view> items = Items(spec);
  std::vector<QuietHours> parsed;
  bool refused = false;
  for (std::string_view item : items) {
    const platform::Result<QuietHours> one = QuietHours::Parse(item);
    if (one.ok()) {
      parsed.push_back(*one);
      continue;
    }
    const std::string prefix = "window " + platform::text::Quote(platform::text::TrimSpace(item)) + ": ";
    FUZZ_CHECK(one.error().text().starts_with(prefix), one.error().text());
    FUZZ_CHECK(one.error().text().size() > prefix.size(), one.error().text());
    if (!refused) {
      FUZZ_CHECK(!got.ok(), "a schedule with a refused window was accepted");
      FUZZ_CHECK(got.error().text() == one.error().text(), got.error().text());
    }
    refused = true;
  }
  if (!refused) FUZZ_CHECK(got.ok(), got.error().text());
  if (!got.ok()) return 0;
  const QuietHours& q = *got;

  // A blank item is passed over; one that is not is a window.
  bool any_window = false;
  for (std::string_view item : items) any_window |= !platform::text::TrimSpace(item).empty();
  FUZZ_CHECK(q.empty() == !any_window, "a schedule without windows, or windows without a schedule");

  const std::string padded = " \t" + std::string(spec) + " ;\n";
  const platform::Result<QuietHours> again = QuietHours::Parse(padded);
  FUZZ_CHECK(again.ok(), again.error().text());

  const bool check_union = items.size() <= kMaxUnionItems;
  for (int i = 0; i < kMinutesPerWeek; ++i) {
    const int weekday = i / 1440, minute = i % 1440;
    const bool covered = q.CoversWallClock(weekday, minute);
    FUZZ_CHECK(again->CoversWallClock(weekday, minute) == covered, "white space around the value changed it");
    if (q.empty()) FUZZ_CHECK(!covered, "an empty schedule covers a minute");
    if (check_union) {
      bool any = false;
      for (const QuietHours& one : parsed) any |= one.CoversWallClock(weekday, minute);
      FUZZ_CHECK(any == covered, "a schedule covers other than the union of its windows");
    }
  }
  for (int weekday : {-1, 7, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    FUZZ_CHECK(!q.CoversWallClock(weekday, 0), "a day outside the week is covered");
  }
  for (int minute : {-1, 1440, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    FUZZ_CHECK(!q.CoversWallClock(0, minute), "a minute outside the day is covered");
  }

  const uint64_t h = Hash(spec);
  const int64_t times[] = {
      0,
      -1,
      -1000,
      -1001,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      static_cast<int64_t>(h),
      static_cast<int64_t>(h % (int64_t{1} << 42)) - (int64_t{1} << 41),  // within ±70 years
  };
  for (int64_t t : times) {
    int weekday = 0, minute = 0;
    const bool want = WallClock(t, weekday, minute) && q.CoversWallClock(weekday, minute);
    FUZZ_CHECK(q.Covers(t) == want, std::to_string(t));
  }
  return 0;
}
