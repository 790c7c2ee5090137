// The log line format: which values get quoted and how, the local-time stamp with its zone
// offset, and that concurrent records never share a line.
#include "platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/local_zone.h"

namespace platform::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(LogTest, ValueQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"poll", "poll"},
      {"config", "config"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"(C:\dir)"},       // a backslash alone stays bare
      {R"(a\ "b")", R"("a\\ \"b\"")"},  // ...but is escaped once quoting is needed
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"bell\a", R"("bell\a")"},
      {"vt\v", R"("vt\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"esc\x1b", R"("esc\x1b")"},
      {"del\x7f", "del\x7f"},                         // 0x7F alone does not ask for quotes
      {"del\x7f ", R"("del\x7f ")"},                  // ...but is escaped inside them
      {"caf\xc3\xa9", "caf\xc3\xa9"},                 // printable non-ASCII stays as it is
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},       // U+1F600 outside the BMP, printable
      {"bad\xff", R"("bad\xff")"},                    // invalid UTF-8
      {"cut\xe2\x82", R"("cut\xe2\x82")"},            // truncated sequence
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},            // U+00A0 is white space
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},            // U+2028 is white space
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},            // U+200B is not printable
      {"tag\xf3\xa0\x80\x81", R"("tag\U000e0001")"},  // U+E0001 is not printable
      {"rep\xef\xbf\xbd", "rep\xef\xbf\xbd"},         // a real U+FFFD is a printable character
      {"OSTRA base URL, camera, state directory, and supported provider are required",
       R"("OSTRA base URL, camera, state directory, and supported provider are required")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.in), c.want) << "input: " << c.in;
    EXPECT_EQ(NeedsQuoting(c.in), c.want != c.in) << "input: " << c.in;
  }
}

using ScopedTZ = testing_support::LocalZone;

system_clock::time_point At(int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(LogTest, TimeInLocalZone) {
  // 2026-06-15T06:04:28.123 UTC.
  const int64_t ms = 1781503468123;
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC", At(ms), "2026-06-15T06:04:28.123Z"},
      {"Asia/Kolkata", At(ms), "2026-06-15T11:34:28.123+05:30"},
      {"<-0330>3:30", At(ms), "2026-06-15T02:34:28.123-03:30"},
      {"<+0530>-5:30", At(ms), "2026-06-15T11:34:28.123+05:30"},
      // Sub-millisecond parts are cut off, never rounded up.
      {"UTC", At(ms) + std::chrono::microseconds(999), "2026-06-15T06:04:28.123Z"},
      {"UTC", At(0), "1970-01-01T00:00:00.000Z"},
      {"UTC", At(-1), "1969-12-31T23:59:59.999Z"},
      {"Asia/Kolkata", At(1781549999999), "2026-06-16T00:29:59.999+05:30"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want) << "TZ=" << c.tz;
  }
}

TEST(LogTest, LineLayout) {
  ScopedTZ tz("UTC");
  EXPECT_EQ(FormatLine(At(1781503468123), Level::kError, "config",
                       "OSTRA base URL, camera, state directory, and supported provider are required"),
            "time=2026-06-15T06:04:28.123Z level=ERROR msg=config "
            "err=\"OSTRA base URL, camera, state directory, and supported provider are required\"\n");
  EXPECT_EQ(FormatLine(At(1781503468123), Level::kWarn, "poll", "boom"),
            "time=2026-06-15T06:04:28.123Z level=WARN msg=poll err=boom\n");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
}

TEST(LogTest, ConcurrentRecordsStayWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    Logger logger(fds[1]);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&logger, w] {
        for (int i = 0; i < 200; ++i)
          logger.Warn("poll", "writer " + std::to_string(w) + " record " + std::to_string(i));
      });
    }
    for (auto& t : writers) t.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  const std::regex line_re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg=poll err="writer \d record \d+")");
  std::istringstream in(got);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 800);
  EXPECT_EQ(got.back(), '\n');
}

}  // namespace
}  // namespace platform::log
