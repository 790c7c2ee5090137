// The cooldown's memory on its own: how a window in seconds becomes milliseconds, that feed
// times at the ends of the range do not overflow the distance, and that a feed inventing label
// after label cannot make the memory grow without end. (How the poll uses it is in poll_test.)
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "notifier/notifier.h"

namespace notifier {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(CooldownTest, WindowInMilliseconds) {
  struct Case {
    double seconds;
    int64_t ms;
  };
  const Case cases[] = {
      {10, 10000},
      {2.5, 2500},
      {0.007, 7},      // 0.007 * 1000 is a hair above 7 in binary: not 8
      {0.0001, 1},     // any window holds back a repeat in the same millisecond
      {1e300, kMax},   // as good as forever, without overflow
      {0, 0},
      {-1, 0},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Cooldown(c.seconds).windowMS(), c.ms) << c.seconds;

  Cooldown none(0);
  none.Notified("person", 5);
  EXPECT_FALSE(none.Active("person", 5));
}

TEST(CooldownTest, TimesAtTheEndsOfTheRange) {
  Cooldown c(10);
  c.Notified("person", kMin);
  EXPECT_TRUE(c.Active("person", kMin + 9999));
  EXPECT_FALSE(c.Active("person", kMax));
  EXPECT_FALSE(c.Active("person", 0));
  c.Notified("person", kMax);
  EXPECT_TRUE(c.Active("person", kMax - 9999));
  EXPECT_FALSE(c.Active("person", kMax - 10000));
  EXPECT_FALSE(c.Active("person", kMin));

  Cooldown forever(1e300);
  forever.Notified("person", 0);
  EXPECT_TRUE(forever.Active("person", kMax - 1));
  EXPECT_TRUE(forever.Active("person", kMin + 2));
}

TEST(CooldownTest, MemoryStaysBounded) {
  // Labels whose windows have passed are dropped when the next notification comes.
  Cooldown c(10);
  for (int i = 0; i < 1000; ++i) c.Notified("label " + std::to_string(i), int64_t{i} * 10000);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.Active("label 999", 999 * 10000 + 1));

  // Endless distinct labels within one window: the oldest notifications are forgotten first,
  // the newest are kept.
  Cooldown busy(3600);
  for (int i = 0; i < 10000; ++i) busy.Notified("label " + std::to_string(i), i);
  EXPECT_EQ(busy.size(), Cooldown::kMaxLabels);
  EXPECT_TRUE(busy.Active("LABEL 9999", 10000));
  EXPECT_TRUE(busy.Active("label " + std::to_string(10000 - Cooldown::kMaxLabels), 10000));
  EXPECT_FALSE(busy.Active("label " + std::to_string(9999 - Cooldown::kMaxLabels), 10000));

  // Long labels count by their bytes; one longer than the whole budget is still remembered.
  Cooldown wide(3600);
  const std::string long_label(10 * 1024, 'x');
  for (int i = 0; i < 100; ++i) wide.Notified(std::to_string(i) + long_label, i);
  EXPECT_LE(wide.size() * long_label.size(), Cooldown::kMaxLabelBytes);
  EXPECT_TRUE(wide.Active("99" + long_label, 100));
  const std::string huge(Cooldown::kMaxLabelBytes * 4, 'y');
  wide.Notified(huge, 200);
  EXPECT_EQ(wide.size(), 1u);
  EXPECT_TRUE(wide.Active(" " + huge + " ", 201));
}

}  // namespace
}  // namespace notifier
