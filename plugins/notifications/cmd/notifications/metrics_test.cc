// The metrics text for what a run did, and the file it goes to: the exact exposition text, what
// Prometheus's own linter says of it, the histogram buckets' edges, the label escapes, and the
// atomic replacement with mode 0644 in a real directory, including the ways a write can fail.
#include "notifications/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <optional>

#include "testing/temp_dir.h"

namespace service {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using Skip = notifier::PollObserver::Skip;

// The quarter second is there to be seen: the start time must come out as 1700000000.25, so a
// clock cut to whole seconds would fail the comparison.
const system_clock::time_point kStarted{milliseconds(1700000000250)};

// A clock the test moves by hand. Fn captures this, so a new value in now is seen at the next
// call, and the clock must outlive the Metrics that holds the function and stay at its address;
// the tests declare it first for that reason.
struct FixedClock {
  system_clock::time_point now = kStarted;
  Metrics::WallClock Fn() {
    return [this] { return now; };
  }
};

// Only the time matters to these tests; the other fields are fixed fillers.
notifier::Detection At(int64_t ms) { return {"d", ms, "person", 0.9, ""}; }

// Compares the whole text byte for byte, so the order of families and labels, the help wording and
// the number format are all pinned here. A deliberate change to any of them needs the same change
// in the expected text.
TEST(MetricsTest, RendersWhatTheRunDid) {
  FixedClock clock;
  Metrics m("front-door", kStarted, clock.Fn());
  Metrics::Destination& hook = m.ForDestination("webhook");
  // Asking for a name again must give the same object, otherwise the counts of one destination
  // would be split over two sets of series.
  EXPECT_EQ(&m.ForDestination("webhook"), &hook);

  clock.now = kStarted + milliseconds(10000);  // 1700000010.25
  // The same instant as clock.now, 1700000000250 + 10000, as plain milliseconds, so that the ages
  // below are exact differences from what Metrics reads as the present.
  const int64_t now_ms = 1700000010250;
  // The three reasons get different counts (2, 1 and 3), so that a mix-up between them shows in
  // the text.
  hook.Skipped(Skip::kFilter);
  hook.Skipped(Skip::kFilter);
  hook.Skipped(Skip::kCooldown);
  hook.Skipped(Skip::kQuietHours);
  hook.Skipped(Skip::kQuietHours);
  hook.Skipped(Skip::kQuietHours);
  hook.Delivered(At(now_ms - 2000), true, milliseconds(30));  // 2 s after the detection
  // A failed delivery counts in the request duration but not in the detection-to-delivery time,
  // whose count therefore stays at 2. Its 20 s lie on the last finite bound, so le="20" rises to 3
  // and not just le="+Inf".
  hook.Delivered(At(now_ms - 1), false, milliseconds(20000));
  hook.Delivered(At(now_ms + 5000), true, milliseconds(5));  // a host clock ahead counts as 0
  // No catch-up is reported in this run, so the lag is simply now less the cursor: 2500 ms,
  // printed as 2.5.
  hook.CursorAt(now_ms - 2500);
  m.Polled(true);
  m.Polled(false);
  m.Polled(true);

  // Bucket lines are cumulative, each including the ones before it. The 5 ms request is on the
  // 0.005 bound and gives 1, the 30 ms one brings le="0.05" to 2, and the 20 s one brings le="20"
  // to 3; the sum is 0.005 + 0.03 + 20 = 20.035. For the detection times, 0 s and 2 s give 1 from
  // le="0.5" and 2 from le="2.5".
  const std::string want = R"(# HELP notifications_deliveries_total Notifications handed to the destination, by outcome: accepted, or failed (sent again on a later poll).
# TYPE notifications_deliveries_total counter
notifications_deliveries_total{camera_id="front-door",destination="webhook",outcome="accepted"} 2
notifications_deliveries_total{camera_id="front-door",destination="webhook",outcome="failed"} 1
# HELP notifications_skipped_total Detections passed over without a notification: left out by the label and confidence filter, held back by the cooldown, or seen during quiet hours.
# TYPE notifications_skipped_total counter
notifications_skipped_total{camera_id="front-door",destination="webhook",reason="filter"} 2
notifications_skipped_total{camera_id="front-door",destination="webhook",reason="cooldown"} 1
notifications_skipped_total{camera_id="front-door",destination="webhook",reason="quiet_hours"} 3
# HELP notifications_delivery_duration_seconds Time of each delivery request to the destination, accepted or failed.
# TYPE notifications_delivery_duration_seconds histogram
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="0.005"} 1
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="0.01"} 1
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="0.025"} 1
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="0.05"} 2
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="0.1"} 2
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="0.25"} 2
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="0.5"} 2
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="1"} 2
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="2.5"} 2
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="5"} 2
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="10"} 2
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="20"} 3
notifications_delivery_duration_seconds_bucket{camera_id="front-door",destination="webhook",le="+Inf"} 3
notifications_delivery_duration_seconds_sum{camera_id="front-door",destination="webhook"} 20.035
notifications_delivery_duration_seconds_count{camera_id="front-door",destination="webhook"} 3
# HELP notifications_detection_to_delivery_seconds Time from the detection on the camera to its accepted notification.
# TYPE notifications_detection_to_delivery_seconds histogram
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="0.5"} 1
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="1"} 1
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="2.5"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="5"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="7.5"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="10"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="15"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="30"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="60"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="120"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="300"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="600"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="1800"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="3600"} 2
notifications_detection_to_delivery_seconds_bucket{camera_id="front-door",destination="webhook",le="+Inf"} 2
notifications_detection_to_delivery_seconds_sum{camera_id="front-door",destination="webhook"} 2
notifications_detection_to_delivery_seconds_count{camera_id="front-door",destination="webhook"} 2
# HELP notifications_cursor_lag_seconds How far reading is behind the clock: now less the stored cursor's time, or less the start of the last poll that read everything, whichever is later.
# TYPE notifications_cursor_lag_seconds gauge
notifications_cursor_lag_seconds{camera_id="front-door",destination="webhook"} 2.5
# HELP notifications_last_success_timestamp_seconds When the destination last accepted a notification, in seconds since the epoch; 0 before the first.
# TYPE notifications_last_success_timestamp_seconds gauge
notifications_last_success_timestamp_seconds{camera_id="front-door",destination="webhook"} 1700000010.25
# HELP notifications_polls_total Poll cycles, by outcome: ok, or failed (the heartbeat said not ready).
# TYPE notifications_polls_total counter
notifications_polls_total{camera_id="front-door",outcome="ok"} 2
notifications_polls_total{camera_id="front-door",outcome="failed"} 1
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds{camera_id="front-door"} 1700000000.25
)";
  EXPECT_EQ(m.Render(), want);
}

// The text is due after a cycle in which something happened that an alert or a dashboard
// reacts to, and otherwise only every third cycle; a write that did not happen stays due.
TEST(MetricsTest, DueAfterEventsAndEveryThirdQuietCycle) {
  FixedClock clock;
  Metrics m("cam", kStarted, clock.Fn());
  Metrics::Destination& d = m.ForDestination("ntfy");
  // Plays one poll cycle and returns 'W' if the text was due and was written, '.' if not. Due is
  // asked exactly once, because asking is what counts the quiet cycles, and Written is what starts
  // the count again.
  auto cycle = [&](bool ok, std::function<void()> during = [] {}) {
    during();
    m.Polled(ok);
    // The same position each time: only a cursor that moves is an event, so repeating 1000 must
    // not make the text due.
    d.CursorAt(1000);
    d.CaughtUp(2000);  // a quiet camera reads everything on every poll: no event of its own
    if (!m.Due()) return '.';
    (void)m.Render();
    m.Written();
    return 'W';
  };
  std::string seen;
  seen += cycle(true);  // the first: always
  // Seven quiet cycles after the first write give "..W..W.", so the next cycle would be only the
  // second quiet one and not due by the count. The events below are placed the same way: each W
  // has to come from the event itself.
  for (int i = 0; i < 7; ++i) seen += cycle(true);
  seen += cycle(true, [&] { d.Skipped(Skip::kQuietHours); });
  seen += cycle(true);
  seen += cycle(true, [&] { d.Delivered(At(1), true, milliseconds(5)); });
  // Every failed poll makes the text due, not just the first in a row, so the two failures and the
  // recovery after them add "WWW".
  seen += cycle(false);
  seen += cycle(false);
  seen += cycle(true);  // the first good one after failures
  seen += cycle(true);
  // The cursor goes to 5000 and the cycle puts it back to 1000 before Due is asked. The move still
  // has to count, so comparing only the position at the end of each cycle would miss it.
  seen += cycle(true, [&] { d.CursorAt(5000); });
  EXPECT_EQ(seen, "W..W..W.W.WWWW.W");

  // Not written (the file could not be replaced): due on every cycle until it is.
  EXPECT_FALSE(m.Due());
  EXPECT_FALSE(m.Due());
  // No poll lies between these calls, so it is Due itself that counts: two refusals after the last
  // Written, then true. Without another Written it stays true instead of starting a new round of
  // three.
  EXPECT_TRUE(m.Due());
  EXPECT_TRUE(m.Due());
}

// Naming the destination is enough to create its series. Prometheus works out an increase from two
// samples, so a counter that first appeared with the value 1 would hide its first event.
TEST(MetricsTest, EveryCounterStartsAtZero) {
  FixedClock clock;
  Metrics m("cam", kStarted, clock.Fn());
  m.ForDestination("ntfy");
  const std::string text(m.Render());
  for (const char* series :
       {R"(notifications_deliveries_total{camera_id="cam",destination="ntfy",outcome="accepted"} 0)",
        R"(notifications_deliveries_total{camera_id="cam",destination="ntfy",outcome="failed"} 0)",
        R"(notifications_skipped_total{camera_id="cam",destination="ntfy",reason="filter"} 0)",
        R"(notifications_skipped_total{camera_id="cam",destination="ntfy",reason="cooldown"} 0)",
        R"(notifications_skipped_total{camera_id="cam",destination="ntfy",reason="quiet_hours"} 0)",
        R"(notifications_delivery_duration_seconds_count{camera_id="cam",destination="ntfy"} 0)",
        R"(notifications_detection_to_delivery_seconds_count{camera_id="cam",destination="ntfy"} 0)",
        R"(notifications_last_success_timestamp_seconds{camera_id="cam",destination="ntfy"} 0)",
        R"(notifications_polls_total{camera_id="cam",outcome="ok"} 0)",
        R"(notifications_polls_total{camera_id="cam",outcome="failed"} 0)"}) {
    // The newline ends the match right after the value; without it a 0 would also match the
    // beginning of 0.5.
    EXPECT_THAT(text, HasSubstr(std::string(series) + "\n"));
  }
}

// The lag runs from the cursor, or from the last poll that read everything when that is later:
// a quiet camera's cursor stands still, yet nothing is waiting.
TEST(MetricsTest, CursorLag) {
  // The expected lag is now less the later of the two times, in seconds. A caught_up_ms without a
  // value means that no catch-up was ever reported.
  struct Case {
    std::string name;
    int64_t cursor_ms;
    std::optional<int64_t> caught_up_ms;
    std::string want;
  };
  const int64_t now = 1700000100000;
  // With the cursor an hour back and a catch-up 3 s ago the lag is 3, not 3600. With the host
  // down, the catch-up of 120 s ago is still the later time, so the lag is 120 and goes on growing
  // with the clock.
  const Case cases[] = {
      {"behind, never caught up", now - 90000, std::nullopt, "90"},
      {"quiet camera, caught up 3 s ago", now - 3600000, now - 3000, "3"},
      {"cursor after the catch-up", now - 1500, now - 3000, "1.5"},
      {"host down since the last catch-up", now - 3600000, now - 120000, "120"},
  };
  for (const Case& c : cases) {
    FixedClock clock;
    clock.now = system_clock::time_point(milliseconds(now));
    Metrics m("cam", kStarted, clock.Fn());
    Metrics::Destination& d = m.ForDestination("webhook");
    d.CursorAt(c.cursor_ms);
    if (c.caught_up_ms) d.CaughtUp(*c.caught_up_ms);
    EXPECT_THAT(std::string(m.Render()),
                HasSubstr(R"(notifications_cursor_lag_seconds{camera_id="cam",destination="webhook"} )" + c.want + "\n"))
        << c.name;
  }
}

// A value on a bucket's bound belongs to that bucket ("le": less than or equal).
TEST(MetricsTest, HistogramBucketEdges) {
  struct Case {
    double value;
    size_t bucket;  // index into counts; the last is above every bound
  };
  // Twelve bounds make thirteen counts, with index 12 for what exceeds 20. A value of 1 is on the
  // eighth bound and goes to index 7, while 1.000001 goes to 8. Negative values and NaN are put in
  // the first bucket.
  const Case cases[] = {{0, 0},     {0.005, 0},  {0.0051, 1}, {1, 7},  {1.000001, 8},
                        {20, 11},   {20.001, 12}, {1e9, 12},   {-3, 0}, {std::nan(""), 0}};
  for (const Case& c : cases) {
    // A fresh histogram for each value, so that exactly one count may be 1.
    Metrics::DurationHistogram h{{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20}};
    h.Observe(c.value);
    // The stored counts are per bucket; unlike the rendered lines they are not cumulative, so the
    // buckets above the right one must stay 0.
    for (size_t i = 0; i < h.counts.size(); ++i) {
      EXPECT_EQ(h.counts[i], i == c.bucket ? 1u : 0u) << c.value << " bucket " << i;
    }
    // This catches NaN as well, since NaN >= 0 is false: one NaN added to the sum would make it
    // NaN for good, and a negative value would let it fall.
    EXPECT_GE(h.sum, 0) << c.value;
  }
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  FixedClock clock;
  // A quote, a backslash and a newline, the three characters the text format escapes in a label
  // value, and then a byte that is never valid in UTF-8.
  Metrics m("a\"b\\c\nd\xff", kStarted, clock.Fn());
  m.ForDestination("web\"hook");
  // In the raw strings the backslashes are literal, so this expects the escaped forms. The invalid
  // byte becomes U+FFFD, whose three bytes need an ordinary literal because a raw one does not
  // process \x.
  EXPECT_THAT(std::string(m.Render()),
              HasSubstr(R"(notifications_polls_total{camera_id="a\"b\\c\nd)"
                        "\xef\xbf\xbd"
                        R"(",outcome="ok"} 0)"));
  EXPECT_THAT(std::string(m.Render()), HasSubstr(R"(destination="web\"hook",outcome="accepted"} 0)"));
}

// After the first render the text goes into the same buffer: no allocation per cycle.
TEST(MetricsTest, RenderReusesItsBuffer) {
  FixedClock clock;
  Metrics m("cam", kStarted, clock.Fn());
  Metrics::Destination& d = m.ForDestination("webhook");
  // Kept only to compare addresses and never read through again, as each later render overwrites
  // what it points to.
  const char* first = m.Render().data();
  // The counters gain digits on the way, up to 100 polls and 100 skips, so the first buffer must
  // have had room for a text longer than its own.
  for (int i = 0; i < 100; ++i) {
    d.Delivered(At(1700000000000), i % 3 != 0, milliseconds(i));
    d.Skipped(Skip::kFilter);
    m.Polled(true);
    EXPECT_EQ(m.Render().data(), first) << i;
  }
}

// Prometheus's own linter, on the text of a run with every kind of series in it.
TEST(MetricsTest, PromtoolFindsNothingToFault) {
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool is missing (Debian package prometheus; scripts/install-deps.sh installs it)";
  }
  testing_support::TempDir dir;
  FixedClock clock;
  Metrics m("front door", kStarted, clock.Fn());
  // Two destinations put several series in each family, which is only valid if HELP and TYPE
  // appear once and the series of a family stay together.
  for (const char* name : {"webhook", "ntfy"}) {
    Metrics::Destination& d = m.ForDestination(name);
    d.Delivered(At(1700000000000), true, milliseconds(12));
    d.Delivered(At(1700000000000), false, milliseconds(20000));
    d.Skipped(Skip::kCooldown);
    d.CursorAt(1699999999000);
  }
  m.Polled(true);
  const std::string file = dir.Join("m.prom");
  // The temporary stream closes at the end of this statement, so the text is completely on disk
  // before promtool reads it.
  std::ofstream(file) << m.Render();
  const std::string out = dir.Join("promtool.out");
  // Both output streams go to the file, so that a failing check can show what the linter said.
  const std::string cmd = "/usr/bin/promtool check metrics < '" + file + "' > '" + out + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testing_support::ReadFile(out);
  // A zero status is not enough: any remark at all fails the test.
  EXPECT_EQ(testing_support::ReadFile(out), "");
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. 0 also stands
// for a path that does not exist, and the tests use it to check that a file is gone.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(MetricsFileTest, ReplacesTheFileWithMode0644WhateverTheUmask) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("front-door.prom");
  // The spare is the target's name with a dot before and .tmp after, in the same directory: a
  // rename replaces a file atomically only within one file system.
  const std::string spare = dir.Join(".front-door.prom.tmp");
  {
    // The inner scope ends the writer's life before the last two checks: its destructor removes
    // the spare and leaves the target with the last text.
    MetricsFile f(path);
    // Longer, shorter and equal texts in turn, so that each of the two files the writer keeps
    // is cut as well as extended.
    for (const char* text : {"a 1\n", "a 22\n", "a 333\n", "a 4\n", "b 5\n", "c 666666\n", "d\n", "a 3\n"}) {
      // The umask belongs to the whole process, so it is put back before any assertion can leave
      // the test. Under 077 a file created with 0644 would get 0600, which the collector, as
      // another user, could not read.
      mode_t old = ::umask(077);  // as the systemd unit sets it
      // One file takes the odd writes, with 4, 6, 4 and 2 bytes, the other the even ones, with 5,
      // 4, 9 and 4. An old tail left after a shorter text would show in the comparison below.
      platform::Status st = f.Write(text);
      ::umask(old);
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(testing_support::ReadFile(path), text);
    }
    EXPECT_EQ(ModeOf(path), 0644u);
    // The spare beside it holds an older text under a name the collector passes over.
    EXPECT_EQ(ModeOf(spare), 0644u);
  }
  EXPECT_EQ(testing_support::ReadFile(path), "a 3\n");
  EXPECT_EQ(ModeOf(spare), 0u);
}

// Writes after the first make no new files: the same two take turns under the target's name,
// so the spare always holds the text before the last (a new file per write is what made the
// file dear; see metrics.h).
TEST(MetricsFileTest, TwoFilesTakeTurns) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("cam.prom");
  MetricsFile f(path);
  std::string before;
  for (int i = 0; i < 8; ++i) {
    const std::string text = "a " + std::to_string(i) + "\n";
    ASSERT_TRUE(f.Write(text).ok());
    EXPECT_EQ(testing_support::ReadFile(path), text);
    // After the first write there is only the target. From the second on, the spare holds the
    // previous text: at i = 1 the target has "a 1" and the spare "a 0".
    if (i > 0) {
      EXPECT_EQ(testing_support::ReadFile(dir.Join(".cam.prom.tmp")), before) << i;
    }
    before = text;
  }
}

// Whatever happens to the files between two writes, the next write puts the text in place.
TEST(MetricsFileTest, RecoversWhenTheFilesChangeUnderIt) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& spare)> meddle;
  };
  const Case cases[] = {
      {"target removed", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); }},
      {"spare removed", [](const std::string&, const std::string& t) { ::unlink(t.c_str()); }},
      {"both removed",
       [](const std::string& p, const std::string& t) {
         ::unlink(p.c_str());
         ::unlink(t.c_str());
       }},
      {"target replaced", [](const std::string& p, const std::string&) {
         ::unlink(p.c_str());
         // Longer than the texts written afterwards, so if this file is taken into use without
         // being cut, its tail shows.
         std::ofstream(p) << "someone else's\n";
       }},
      {"spare replaced by a link", [](const std::string&, const std::string& t) {
         ::unlink(t.c_str());
         // The link leads out of the test directory, so a write that followed it would aim at a
         // system file. A failed assertion here only leaves the lambda; the writes below still
         // run.
         ASSERT_EQ(::symlink("/etc/passwd", t.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const std::string path = dir.Join("cam.prom");
    const std::string spare = dir.Join(".cam.prom.tmp");
    MetricsFile f(path);
    ASSERT_TRUE(f.Write("a 1\n").ok()) << c.name;
    // Two writes are needed before the meddling, because the spare does not exist after the first.
    ASSERT_TRUE(f.Write("a 2\n").ok()) << c.name;
    c.meddle(path, spare);
    // Three writes, so that both names have been exchanged and the first file used comes round
    // again after the change.
    for (const char* text : {"a 3\n", "a 4\n", "a 5\n"}) {
      platform::Status st = f.Write(text);
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
      EXPECT_EQ(testing_support::ReadFile(path), text) << c.name;
      // Also shows that no link was moved to the target's name: lstat would report the link's own
      // mode, which on Linux is 0777.
      EXPECT_EQ(ModeOf(path), 0644u) << c.name;
    }
  }
}

// A reader never sees anything but a whole text, although the texts differ in length.
TEST(MetricsFileTest, ReadersSeeWholeTexts) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("cam.prom");
  // With 4 and 6001 bytes in turn, a reader that met a file being cut or filled in place would get
  // a text equal to neither.
  const std::string shorter = "a 1\n", longer = std::string(6000, 'x') + "\n";
  MetricsFile f(path);
  // The file must exist before the reader starts, or its first reads would count as torn.
  ASSERT_TRUE(f.Write(shorter).ok());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = testing_support::ReadFile(path);
      // The thread only counts; the verdict comes after the join.
      if (got != shorter && got != longer) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(f.Write(i % 2 ? shorter : longer).ok());
  // Enough reads that a torn one would have had its chance.
  while (reads < 3000) std::this_thread::yield();
  // Set before the join, as the reader's loop ends on nothing else.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(MetricsFileTest, FailuresLeaveNothingBehind) {
  testing_support::TempDir dir;
  std::ofstream(dir.Join("file")) << "x";
  // A directory under the target's name lets the spare be opened and written and fails only the
  // rename, which is the one case here that has a spare to clean up.
  ASSERT_EQ(::mkdir(dir.Join("taken.prom").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string err;
  };
  // The error names the step, the paths and the system's reason. The two open failures name the
  // spare, because that is the file opened first.
  const Case cases[] = {
      {dir.Join("missing/cam.prom"), "open " + dir.Join("missing/.cam.prom.tmp") + ": No such file or directory"},
      {dir.Join("file/cam.prom"), "open " + dir.Join("file/.cam.prom.tmp") + ": Not a directory"},
      {dir.Join("taken.prom"),
       "rename " + dir.Join(".taken.prom.tmp") + " " + dir.Join("taken.prom") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    // The writer is a temporary, destroyed at the end of this statement, so the check after the
    // loop sees what is left once it is gone.
    platform::Status st = MetricsFile(c.path).Write("a 1\n");
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().text(), c.err);
  }
  EXPECT_EQ(ModeOf(dir.Join(".taken.prom.tmp")), 0u);
}

// A link planted at the spare's name is removed, never followed.
TEST(MetricsFileTest, PlantedLinkIsNotFollowed) {
  testing_support::TempDir dir;
  std::ofstream(dir.Join("victim")) << "keep me";
  ASSERT_EQ(::symlink(dir.Join("victim").c_str(), dir.Join(".cam.prom.tmp").c_str()), 0);
  MetricsFile f(dir.Join("cam.prom"));
  // The first write meets the link; the second shows that the turn-taking works normally
  // afterwards.
  for (const char* text : {"a 1\n", "a 2\n"}) {
    platform::Status st = f.Write(text);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  EXPECT_EQ(testing_support::ReadFile(dir.Join("cam.prom")), "a 2\n");
  EXPECT_EQ(testing_support::ReadFile(dir.Join("victim")), "keep me");
}

// A path without a slash has no directory part, so the spare's name must be relative too and land
// beside the target in the current directory.
TEST(MetricsFileTest, RelativePathStaysInItsDirectory) {
  testing_support::TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  platform::Status st = MetricsFile("cam.prom").Write("a 1\n");
  // The working directory belongs to the whole process, so it is restored before the result is
  // judged; otherwise a failed write would leave later tests in a directory that is about to be
  // removed.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(testing_support::ReadFile(dir.Join("cam.prom")), "a 1\n");
}

}  // namespace
}  // namespace service
