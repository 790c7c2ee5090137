// The local wall clock through the C library's localtime_r, which follows TZ and the zone data.
#include "notifier/local_time.h"

#include <cstdio>
#include <ctime>

namespace notifier {

LocalTimeTexts LocalTimeOf(int64_t timeMS) {
  // Whole seconds, rounded down also before 1970.
  int64_t seconds = timeMS / 1000;
  if (timeMS % 1000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char time[16], date[32], zone[8];
  if (std::strftime(time, sizeof time, "%H:%M:%S", &tm) == 0 || std::strftime(date, sizeof date, "%Y-%m-%d", &tm) == 0) {
    return {};
  }
  if (tm.tm_gmtoff == 0) {
    zone[0] = 'Z';
    zone[1] = '\0';
  } else {
    const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    // RFC 3339 offsets are whole minutes; a zone of the past with seconds in its offset
    // (local mean time) loses them.
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600 % 100,
                  off / 60 % 60);
  }
  LocalTimeTexts out{time, date, ""};
  out.DateTime.reserve(out.Date.size() + 1 + out.Time.size() + 6);
  out.DateTime.append(out.Date).append("T").append(out.Time).append(zone);
  return out;
}

}  // namespace notifier
