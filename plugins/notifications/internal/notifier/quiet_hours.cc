// Quiet hours: parsing the schedule, and reading a time against it on the local wall clock.
// A window is three small numbers, so a schedule is a short array that Covers walks once after
// a single localtime_r, without allocating.
#include "notifier/quiet_hours.h"

#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "platform/text.h"

namespace notifier {
namespace {

using platform::Error;
using platform::text::Quote;
using platform::text::TrimSpace;

constexpr int kMinutesPerDay = 24 * 60;

// Indexed by struct tm's tm_wday.
constexpr std::string_view kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The weekday a name stands for, or -1. ASCII case only: day names are words of the format, and
// Unicode folding would let look-alikes through ("ſun", with a long s, folds to "sun").
int DayIndex(std::string_view name) {
  for (int d = 0; d < 7; ++d) {
    if (platform::text::AsciiEqualFold(name, kDayNames[d])) return d;
  }
  return -1;
}

Error WindowError(std::string_view window, std::string_view what) {
  std::string text = "window " + Quote(window) + ": ";
  text.append(what);
  return Error::New(std::move(text));
}

// H:MM or HH:MM as minutes of the day: hours 0..23 (24 only as "24:00" and only for an end),
// minutes exactly two digits. -1 when it is none of those.
int ParseTime(std::string_view s, bool is_end) {
  if (s.size() != 4 && s.size() != 5) return -1;
  const size_t colon = s.size() - 3;
  if (s[colon] != ':') return -1;
  int hours = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsDigit(s[i])) return -1;
    hours = hours * 10 + (s[i] - '0');
  }
  if (!IsDigit(s[colon + 1]) || !IsDigit(s[colon + 2])) return -1;
  const int minutes = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  if (minutes > 59) return -1;
  if (hours == 24 && minutes == 0 && is_end) return kMinutesPerDay;
  if (hours > 23) return -1;
  return hours * 60 + minutes;
}

// Where the times begin: at the start of the first white-space-separated word that holds a
// digit. Day names hold no digits, so whatever precedes that word is the days. Splitting at the
// word rather than at the digit keeps a glued "Mon22:00" or a stray "-07:00" whole, so that
// the error quotes it as the time it was meant to be. npos when there is no digit at all.
size_t TimesStart(std::string_view w) {
  size_t word = 0;
  for (size_t i = 0; i < w.size();) {
    if (IsDigit(w[i])) return word;
    const platform::text::Decoded d = platform::text::DecodeRune(w.substr(i));
    i += d.size;
    if (!d.invalid() && platform::text::IsSpace(d.rune)) word = i;
  }
  return std::string_view::npos;
}

// A day list as a mask, bit d for weekday d. `days` is trimmed and not empty.
platform::Result<uint8_t> ParseDays(std::string_view window, std::string_view days) {
  uint8_t mask = 0;
  std::string_view rest = days;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = TrimSpace(rest.substr(0, comma));
    if (item.empty()) return WindowError(window, "missing day in " + Quote(days));
    const size_t dash = item.find('-');
    const std::string_view first = TrimSpace(item.substr(0, dash));
    const std::string_view last = dash == std::string_view::npos ? first : TrimSpace(item.substr(dash + 1));
    if (first.empty() || last.empty()) return WindowError(window, "missing day in " + Quote(item));
    const int from = DayIndex(first);
    if (from < 0) return WindowError(window, "unknown day " + Quote(first));
    const int to = DayIndex(last);
    if (to < 0) return WindowError(window, "unknown day " + Quote(last));
    // A range runs forward through the week and may wrap past Sunday; Mon-Mon is one day.
    for (int d = from;; d = (d + 1) % 7) {
      mask = static_cast<uint8_t>(mask | (1u << d));
      if (d == to) break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return mask;
}

}  // namespace

platform::Result<QuietHours> QuietHours::Parse(std::string_view spec) {
  QuietHours schedule;
  while (!spec.empty()) {
    const size_t semicolon = spec.find(';');
    const std::string_view window = TrimSpace(spec.substr(0, semicolon));
    spec.remove_prefix(semicolon == std::string_view::npos ? spec.size() : semicolon + 1);
    if (window.empty()) continue;

    const size_t times_at = TimesStart(window);
    const std::string_view days = TrimSpace(window.substr(0, times_at));
    uint8_t mask = 0x7F;  // no days: every day
    if (!days.empty()) {
      platform::Result<uint8_t> parsed = ParseDays(window, days);
      if (!parsed.ok()) return parsed.error();
      mask = *parsed;
    }
    if (times_at == std::string_view::npos) return WindowError(window, "missing times (want HH:MM-HH:MM)");

    const std::string_view times = window.substr(times_at);
    const size_t dash = times.find('-');
    if (dash == std::string_view::npos) return WindowError(window, "want HH:MM-HH:MM");
    const std::string_view start_text = TrimSpace(times.substr(0, dash));
    const std::string_view end_text = TrimSpace(times.substr(dash + 1));
    if (start_text.empty()) return WindowError(window, "missing start time");
    if (end_text.empty()) return WindowError(window, "missing end time");
    const int start = ParseTime(start_text, /*is_end=*/false);
    if (start < 0) {
      if (start_text == "24:00") {
        return WindowError(window, "bad start time \"24:00\" (24:00 can only end a window)");
      }
      return WindowError(window, "bad start time " + Quote(start_text) + " (want HH:MM from 00:00 to 23:59)");
    }
    const int end = ParseTime(end_text, /*is_end=*/true);
    if (end < 0) {
      return WindowError(window, "bad end time " + Quote(end_text) + " (want HH:MM from 00:00 to 24:00)");
    }
    schedule.windows_.push_back(Window{mask, static_cast<uint16_t>(start), static_cast<uint16_t>(end)});
  }
  return schedule;
}

bool QuietHours::CoversWallClock(int weekday, int minuteOfDay) const {
  if (weekday < 0 || weekday > 6 || minuteOfDay < 0 || minuteOfDay >= kMinutesPerDay) return false;
  const unsigned today = 1u << weekday;
  const unsigned yesterday = 1u << ((weekday + 6) % 7);
  const unsigned m = static_cast<unsigned>(minuteOfDay);
  for (const Window& w : windows_) {
    if (w.end > w.start) {
      if ((w.days & today) && m >= w.start && m < w.end) return true;
    } else {
      // Past midnight: the evening part on its own day, the morning part on the day after.
      if ((w.days & today) && m >= w.start) return true;
      if ((w.days & yesterday) && m < w.end) return true;
    }
  }
  return false;
}

bool QuietHours::Covers(int64_t timeMS) const {
  if (windows_.empty()) return false;
  // Floor, not truncation: -1 ms is the last millisecond of 1969, not the first of 1970.
  int64_t seconds = timeMS / 1000;
  if (timeMS % 1000 < 0) --seconds;
  if constexpr (sizeof(time_t) < sizeof(int64_t)) {
    if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max())
      return false;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return false;
  return CoversWallClock(local.tm_wday, local.tm_hour * 60 + local.tm_min);
}

}  // namespace notifier
