// Quiet hours: a weekly schedule of windows, read on the local wall clock, during which
// notifications are held back.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace notifier {

// A schedule such as
//   Mon-Fri 22:00-07:00; Sat,Sun 23:30-09:00; 12:00-13:00
// Windows are separated by ";" (empty items, a trailing ";" among them, are passed over); each
// is optional days, white space, then HH:MM-HH:MM. Days are Mon..Sun in any letter case, as a
// list separated by "," of single days and ranges ("Mon-Fri"; a range may wrap past Sunday,
// "Fri-Mon"); no days means every day. Hours take one or two digits, minutes exactly two.
//
// A window covers its start minute and ends before its end minute; "24:00" may end a window
// (00:00-24:00 is the whole day). A window whose end is not after its start (22:00-07:00, and
// 08:00-08:00 too, which is then a whole day) runs past midnight and belongs to the day it
// starts on: "Fri 22:00-07:00" is Friday night into Saturday morning.
//
// The schedule is read on the wall clock, not counted in elapsed time: on the day the clocks
// go forward an hour that does not exist covers nothing, and on the day they go back an hour
// that happens twice is covered both times.
class QuietHours {
 public:
  // Parses a schedule. A value without windows (empty or blank) is an empty schedule that
  // covers nothing. Errors name the offending window:
  //   window "Mon-Fry 22:00-07:00": unknown day "Fry"
  static platform::Result<QuietHours> Parse(std::string_view spec);

  // Whether a detection at `timeMS` (milliseconds since the Unix epoch) falls in a window, read
  // on the process's local wall clock (TZ), as localtime_r reads it: across a daylight-saving
  // change the windows follow the wall clock. A time localtime_r cannot represent: false.
  // localtime_r reads TZ once per process; whoever changes TZ afterwards must call tzset().
  bool Covers(int64_t timeMS) const;
  // The same for a wall-clock reading: day of week 0 = Sunday ... 6 = Saturday (struct tm's
  // tm_wday), minute of the day 0..1439. A reading outside those ranges: false.
  bool CoversWallClock(int weekday, int minuteOfDay) const;

  bool empty() const { return windows_.empty(); }

 private:
  struct Window {
    uint8_t days;    // bit d for weekday d (0 = Sunday)
    uint16_t start;  // minute of the day, 0..1439
    uint16_t end;    // minute of the day, 1..1440; not after start: ends the next day
  };
  std::vector<Window> windows_;
};

}  // namespace notifier
