// Quiet hours on their own: which spellings of a schedule are taken and how the refused ones
// are worded, which minutes of the week a schedule covers (past midnight, wrapping day ranges,
// whole days), and how a detection time is read on the local wall clock, the days the clocks
// change included.
#include "notifier/quiet_hours.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "testing/local_zone.h"

namespace notifier {
namespace {

enum Day { kSun, kMon, kTue, kWed, kThu, kFri, kSat };

constexpr int Min(int hours, int minutes) { return hours * 60 + minutes; }

// Milliseconds since the epoch of a UTC instant, so that the instants below are written as
// dates rather than as opaque numbers.
constexpr int64_t UtcMS(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  const std::chrono::sys_days date = std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d};
  return ((int64_t{date.time_since_epoch().count()} * 24 + h) * 3600 + mi * 60 + s) * 1000 + ms;
}
// Checked against `date -u -d '2026-03-29 01:00 UTC' +%s`.
static_assert(UtcMS(2026, 3, 29, 1, 0, 0) == int64_t{1774746000} * 1000);
static_assert(UtcMS(1969, 12, 31, 23, 59, 59, 999) == -1);

QuietHours MustParse(const std::string& spec) {
  platform::Result<QuietHours> q = QuietHours::Parse(spec);
  EXPECT_TRUE(q.ok()) << spec << ": " << (q.ok() ? "" : q.error().text());
  return q.ok() ? *q : QuietHours();
}

struct Probe {
  int weekday;
  int minute;
};

TEST(QuietHoursTest, AcceptedForms) {
  struct Case {
    std::string spec;
    Probe in;   // a minute the schedule must cover
    Probe out;  // and one it must not
  };
  const Case cases[] = {
      {"Mon-Fri 22:00-07:00", {kTue, Min(6, 59)}, {kMon, Min(6, 59)}},
      {"mon-FRI 22:00-07:00", {kFri, Min(22, 0)}, {kSun, Min(22, 0)}},
      {"MON 7:00-8:00", {kMon, Min(7, 0)}, {kMon, Min(8, 0)}},
      {"07:00-08:00", {kSat, Min(7, 30)}, {kSat, Min(6, 59)}},
      {"Mon , Wed 07:00-08:00", {kWed, Min(7, 0)}, {kTue, Min(7, 0)}},
      {"Sat - Sun 07:00-08:00", {kSun, Min(7, 0)}, {kMon, Min(7, 0)}},
      {"Mon,Wed-Thu,Sat 07:00-08:00", {kThu, Min(7, 0)}, {kFri, Min(7, 0)}},
      {"Tue 07:00 - 08:00", {kTue, Min(7, 59)}, {kTue, Min(8, 0)}},
      {"  Tue\t07:00-08:00  ", {kTue, Min(7, 0)}, {kWed, Min(7, 0)}},
      // Any Unicode white space separates and is trimmed; here a no-break space.
      {"Tue\u00A007:00-08:00\u00A0", {kTue, Min(7, 0)}, {kWed, Min(7, 0)}},
      {"Tue 07:00-08:00;", {kTue, Min(7, 0)}, {kWed, Min(7, 0)}},
      {";; Tue 07:00-08:00 ; ;Wed 09:00-10:00", {kWed, Min(9, 0)}, {kTue, Min(9, 0)}},
      {"0:00-0:01", {kThu, 0}, {kThu, 1}},
      {"23:59-24:00", {kThu, Min(23, 59)}, {kThu, Min(23, 58)}},
  };
  for (const Case& c : cases) {
    QuietHours q = MustParse(c.spec);
    EXPECT_FALSE(q.empty()) << c.spec;
    EXPECT_TRUE(q.CoversWallClock(c.in.weekday, c.in.minute)) << c.spec;
    EXPECT_FALSE(q.CoversWallClock(c.out.weekday, c.out.minute)) << c.spec;
  }
}

TEST(QuietHoursTest, NoWindowsCoverNothing) {
  for (const char* spec : {"", "   ", ";", " ; \t;; ", "\n"}) {
    QuietHours q = MustParse(spec);
    EXPECT_TRUE(q.empty()) << spec;
    for (int d = 0; d < 7; ++d) EXPECT_FALSE(q.CoversWallClock(d, Min(12, 0))) << spec;
    EXPECT_FALSE(q.Covers(0)) << spec;
  }
}

TEST(QuietHoursTest, RefusedForms) {
  struct Case {
    std::string spec;
    std::string error;
  };
  const Case cases[] = {
      {"Mon-Fry 22:00-07:00", R"(window "Mon-Fry 22:00-07:00": unknown day "Fry")"},
      {"Monday 07:00-08:00", R"(window "Monday 07:00-08:00": unknown day "Monday")"},
      {"Mon Tue 07:00-08:00", R"(window "Mon Tue 07:00-08:00": unknown day "Mon Tue")"},
      // A long s folds to s under Unicode case folding; day names are ASCII words.
      {"\u017Fun 07:00-08:00", "window \"\u017Fun 07:00-08:00\": unknown day \"\u017Fun\""},
      {"\xff 07:00-08:00", R"(window "\xff 07:00-08:00": unknown day "\xff")"},
      {"junk", R"(window "junk": unknown day "junk")"},
      {"Mon,,Tue 07:00-08:00", R"(window "Mon,,Tue 07:00-08:00": missing day in "Mon,,Tue")"},
      {"Mon- 07:00-08:00", R"(window "Mon- 07:00-08:00": missing day in "Mon-")"},
      {"Mon-Fri", R"(window "Mon-Fri": missing times (want HH:MM-HH:MM))"},
      {"Mon 22:00 07:00", R"(window "Mon 22:00 07:00": want HH:MM-HH:MM)"},
      {"Mon 22:00", R"(window "Mon 22:00": want HH:MM-HH:MM)"},
      {"Mon 22:00-", R"(window "Mon 22:00-": missing end time)"},
      {"-07:00", R"(window "-07:00": missing start time)"},
      {"Mon -07:00", R"(window "Mon -07:00": missing start time)"},
      {"25:00-07:00", R"(window "25:00-07:00": bad start time "25:00" (want HH:MM from 00:00 to 23:59))"},
      {"7:5-08:00", R"(window "7:5-08:00": bad start time "7:5" (want HH:MM from 00:00 to 23:59))"},
      {"007:00-08:00", R"(window "007:00-08:00": bad start time "007:00" (want HH:MM from 00:00 to 23:59))"},
      {"07:60-08:00", R"(window "07:60-08:00": bad start time "07:60" (want HH:MM from 00:00 to 23:59))"},
      {"Mon22:00-07:00",
       R"(window "Mon22:00-07:00": bad start time "Mon22:00" (want HH:MM from 00:00 to 23:59))"},
      {"24:00-07:00", R"(window "24:00-07:00": bad start time "24:00" (24:00 can only end a window))"},
      {"22:00-24:30", R"(window "22:00-24:30": bad end time "24:30" (want HH:MM from 00:00 to 24:00))"},
      {"22:00-7:5", R"(window "22:00-7:5": bad end time "7:5" (want HH:MM from 00:00 to 24:00))"},
      {"22:00-07:00-08:00",
       R"(window "22:00-07:00-08:00": bad end time "07:00-08:00" (want HH:MM from 00:00 to 24:00))"},
      {"22:00-07:00x", R"(window "22:00-07:00x": bad end time "07:00x" (want HH:MM from 00:00 to 24:00))"},
      // The error names the window at fault, not its neighbours.
      {"Mon 07:00-08:00; Sat 7:00 ;Sun 07:00-08:00", R"(window "Sat 7:00": want HH:MM-HH:MM)"},
  };
  for (const Case& c : cases) {
    platform::Result<QuietHours> q = QuietHours::Parse(c.spec);
    ASSERT_FALSE(q.ok()) << c.spec;
    EXPECT_EQ(q.error().text(), c.error) << c.spec;
  }
}

TEST(QuietHoursTest, WallClock) {
  struct Case {
    std::string spec;
    int weekday;
    int minute;
    bool want;
  };
  const Case cases[] = {
      // Past midnight: from the start minute up to, not including, the end minute.
      {"22:00-07:00", kMon, Min(21, 59), false},
      {"22:00-07:00", kMon, Min(22, 0), true},
      {"22:00-07:00", kMon, Min(23, 59), true},
      {"22:00-07:00", kTue, Min(0, 0), true},
      {"22:00-07:00", kTue, Min(6, 59), true},
      {"22:00-07:00", kTue, Min(7, 0), false},
      // A night belongs to the day it starts on.
      {"Fri 22:00-07:00", kFri, Min(22, 0), true},
      {"Fri 22:00-07:00", kSat, Min(6, 59), true},
      {"Fri 22:00-07:00", kFri, Min(6, 59), false},
      {"Fri 22:00-07:00", kSat, Min(22, 0), false},
      {"Mon-Fri 22:00-07:00", kSat, Min(3, 0), true},
      {"Mon-Fri 22:00-07:00", kMon, Min(3, 0), false},
      {"Mon-Fri 22:00-07:00", kSun, Min(23, 0), false},
      // The week wraps both ways: Saturday night into Sunday, Sunday after Saturday.
      {"Sat 23:00-01:00", kSun, Min(0, 30), true},
      {"Sat 23:00-01:00", kSat, Min(0, 30), false},
      {"Sun 23:00-01:00", kMon, Min(0, 30), true},
      {"Sun 23:00-01:00", kSun, Min(0, 30), false},
      // Day ranges that wrap past Sunday.
      {"Fri-Mon 12:00-13:00", kFri, Min(12, 0), true},
      {"Fri-Mon 12:00-13:00", kSat, Min(12, 0), true},
      {"Fri-Mon 12:00-13:00", kSun, Min(12, 0), true},
      {"Fri-Mon 12:00-13:00", kMon, Min(12, 59), true},
      {"Fri-Mon 12:00-13:00", kMon, Min(13, 0), false},
      {"Fri-Mon 12:00-13:00", kTue, Min(12, 0), false},
      {"Fri-Mon 12:00-13:00", kThu, Min(12, 0), false},
      {"Sun-Sat 12:00-13:00", kWed, Min(12, 0), true},
      {"Sat-Sun 12:00-13:00", kWed, Min(12, 0), false},
      {"Mon-Mon 12:00-13:00", kMon, Min(12, 0), true},
      {"Mon-Mon 12:00-13:00", kTue, Min(12, 0), false},
      // Whole days.
      {"00:00-24:00", kSun, Min(0, 0), true},
      {"00:00-24:00", kSat, Min(23, 59), true},
      {"Wed 00:00-24:00", kWed, Min(0, 0), true},
      {"Wed 00:00-24:00", kWed, Min(23, 59), true},
      {"Wed 00:00-24:00", kThu, Min(0, 0), false},
      {"Wed 00:00-24:00", kTue, Min(23, 59), false},
      // Start and end alike: a full day from the start minute, into the next day.
      {"Mon 08:00-08:00", kMon, Min(7, 59), false},
      {"Mon 08:00-08:00", kMon, Min(8, 0), true},
      {"Mon 08:00-08:00", kTue, Min(7, 59), true},
      {"Mon 08:00-08:00", kTue, Min(8, 0), false},
      {"08:00-08:00", kThu, Min(7, 59), true},
      {"08:00-08:00", kThu, Min(8, 0), true},
      // Several windows: any one of them.
      {"Mon 08:00-09:00; Wed 20:00-02:00; 12:00-12:01", kMon, Min(8, 30), true},
      {"Mon 08:00-09:00; Wed 20:00-02:00; 12:00-12:01", kTue, Min(8, 30), false},
      {"Mon 08:00-09:00; Wed 20:00-02:00; 12:00-12:01", kThu, Min(1, 59), true},
      {"Mon 08:00-09:00; Wed 20:00-02:00; 12:00-12:01", kThu, Min(2, 0), false},
      {"Mon 08:00-09:00; Wed 20:00-02:00; 12:00-12:01", kSat, Min(12, 0), true},
      {"Mon 08:00-09:00; Wed 20:00-02:00; 12:00-12:01", kSat, Min(12, 1), false},
      // Readings outside the week or the day are nobody's.
      {"00:00-24:00", 7, Min(12, 0), false},
      {"00:00-24:00", -1, Min(12, 0), false},
      {"00:00-24:00", kMon, Min(24, 0), false},
      {"00:00-24:00", kMon, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.spec).CoversWallClock(c.weekday, c.minute), c.want)
        << c.spec << " on day " << c.weekday << " at minute " << c.minute;
  }
}

// Runs a test under a named time zone and puts back whatever TZ was before.
class QuietHoursLocalTimeTest : public ::testing::Test {
 protected:
  void UseZone(const char* tz) {
    zone_.reset();
    zone_.emplace(tz);
  }

  struct Case {
    std::string spec;
    int64_t timeMS;
    bool want;
  };
  static void Check(const Case& c) {
    EXPECT_EQ(MustParse(c.spec).Covers(c.timeMS), c.want) << c.spec << " at " << c.timeMS << " ms";
  }

 private:
  std::optional<testing_support::LocalZone> zone_;
};

TEST_F(QuietHoursLocalTimeTest, FollowsTheWallClockAcrossDaylightSaving) {
  UseZone("Europe/Berlin");
  const Case cases[] = {
      // Summer time: 07:30 UTC is 09:30 on the wall, not 07:30.
      {"Mon 09:00-10:00", UtcMS(2026, 7, 6, 7, 30, 0), true},
      {"Mon 09:00-10:00", UtcMS(2026, 7, 6, 9, 30, 0), false},
      // 2026-03-29, clocks go forward at 01:00 UTC: 01:59:59 CET is followed by 03:00 CEST.
      {"Sun 01:00-03:00", UtcMS(2026, 3, 28, 23, 59, 59), false},  // 00:59:59 CET
      {"Sun 01:00-03:00", UtcMS(2026, 3, 29, 0, 0, 0), true},      // 01:00 CET
      {"Sun 01:00-03:00", UtcMS(2026, 3, 29, 0, 59, 59, 999), true},
      {"Sun 01:00-03:00", UtcMS(2026, 3, 29, 1, 0, 0), false},    // 03:00 CEST
      {"Sun 02:30-03:30", UtcMS(2026, 3, 29, 0, 59, 59), false},  // 01:59:59 CET
      {"Sun 02:30-03:30", UtcMS(2026, 3, 29, 1, 0, 0), true},     // 03:00 CEST
      {"Sun 02:30-03:30", UtcMS(2026, 3, 29, 1, 29, 59), true},
      {"Sun 02:30-03:30", UtcMS(2026, 3, 29, 1, 30, 0), false},  // 03:30 CEST
      // 2026-10-25, clocks go back at 01:00 UTC: 02:00-02:59 happens in CEST and again in CET.
      {"Sun 02:00-03:00", UtcMS(2026, 10, 24, 23, 59, 59), false},  // 01:59:59 CEST
      {"Sun 02:00-03:00", UtcMS(2026, 10, 25, 0, 0, 0), true},      // 02:00 CEST
      {"Sun 02:00-03:00", UtcMS(2026, 10, 25, 0, 59, 59), true},
      {"Sun 02:00-03:00", UtcMS(2026, 10, 25, 1, 0, 0), true},  // 02:00 CET
      {"Sun 02:00-03:00", UtcMS(2026, 10, 25, 1, 59, 59, 999), true},
      {"Sun 02:00-03:00", UtcMS(2026, 10, 25, 2, 0, 0), false},  // 03:00 CET
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(QuietHoursLocalTimeTest, UTCAndTimesBeforeTheEpoch) {
  UseZone("UTC");
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      // 1970-01-01 was a Thursday; the millisecond before it is Wednesday 23:59:59.999.
      {"Thu 00:00-00:01", 0, true},
      {"Thu 00:00-00:01", -1, false},
      {"Wed 23:59-24:00", -1, true},
      {"Wed 23:59-24:00", -999, true},
      {"Wed 23:59-24:00", -1000, true},
      {"Wed 23:59-24:00", -60000, true},
      {"Wed 23:59-24:00", -60001, false},
      {"Wed 23:59-24:00", 0, false},
      {"Tue 12:00-13:00", UtcMS(1969, 7, 22, 12, 30, 0), true},
      // The ends of the range are read without overflow.
      {"00:00-24:00", kMin, true},
      {"00:00-24:00", kMax, true},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace notifier
