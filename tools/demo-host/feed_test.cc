// Paging of the synthetic feed: strictly after (from, after_id), oldest first, at most limit,
// only what has happened by "now". Frames every 100 ms from 1000; every third frame holds two
// detections at the same millisecond.
#include "feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace demo {
namespace {

// Dropping six characters relies on the one-letter run "r" set in TestFeed; a longer run would
// leave part of the prefix in every id.
std::vector<std::string> Ids(const std::vector<Detection>& page) {
  std::vector<std::string> ids;
  for (const Detection& d : page) ids.push_back(d.id.substr(6));  // drop "det-r-"
  return ids;
}

Feed TestFeed(uint64_t max = 0) { return Feed(FeedSettings{1000, 100, max, "demo", "r"}); }

// With now at 1250 the frames at 1000, 1100 and 1200 have come. Frame 2, at 1200, is the first
// with two objects, so it yields 3 and 4.
TEST(FeedTest, PagesStrictlyAfterThePosition) {
  struct Case {
    const char* name;
    int64_t from;
    const char* after_id;
    size_t limit;
    int64_t now;
    std::vector<std::string> want;
  } cases[] = {
      {"from before the start", 0, "", 100, 1250, {"1", "2", "3", "4"}},
      {"empty after_id keeps detections at from", 1000, "", 100, 1250, {"1", "2", "3", "4"}},
      {"after_id skips the one at from", 1000, "det-r-1", 100, 1250, {"2", "3", "4"}},
      {"tie at one millisecond is broken by id", 1200, "det-r-3", 100, 1250, {"4"}},
      {"nothing new yet", 1200, "det-r-4", 100, 1250, {}},
      {"limit", 0, "", 2, 1250, {"1", "2"}},
      {"now before the first frame", 0, "", 100, 999, {}},
      {"from later than now", 5000, "", 100, 4000, {}},
      {"from far in the past", INT64_MIN, "", 1, 1000, {"1"}},
      {"from at the end of time", INT64_MAX, "", 100, INT64_MAX, {}},
      // Frame 74 holds detections 99 and 100: text order would put 100 first.
      {"tie across a change in digits", 8400, "det-r-99", 1, 9000, {"100"}},
  };
  Feed feed = TestFeed();
  for (const Case& c : cases) {
    EXPECT_THAT(Ids(feed.Page({c.from, c.after_id}, c.limit, c.now)), testing::ElementsAreArray(c.want))
        << c.name;
  }
}

TEST(FeedTest, FollowingPageByPageSeesEveryDetectionOnce) {
  Feed feed = TestFeed(/*max=*/25);
  // Three frames hold four detections, so frames 0 to 17 give 24 and the 25th falls in frame 18 at
  // 2800 ms. The clock is far past that, so only max can end the list.
  std::vector<Detection> all = feed.Page({0, ""}, 1000, 1'000'000);
  ASSERT_EQ(all.size(), 25u);  // --max ends the feed
  std::vector<std::string> walked;
  After pos{0, ""};
  // Pages of three split a pair at once: the first ends at 3, and 4 shares its millisecond. Nine
  // pages hold all 25 and the tenth is empty; the bound of 100 keeps a position that never
  // advances from looping forever.
  for (int i = 0; i < 100; ++i) {
    std::vector<Detection> page = feed.Page(pos, 3, 1'000'000);
    if (page.empty()) break;
    for (const Detection& d : page) walked.push_back(d.id);
    pos = {page.back().time_ms, page.back().id};
  }
  std::vector<std::string> want;
  for (const Detection& d : all) want.push_back(d.id);
  EXPECT_EQ(walked, want);
  // Equal times are allowed because both objects of a frame carry the same millisecond.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].time_ms, all[i].time_ms);
}

TEST(FeedTest, PeriodForRate) {
  EXPECT_EQ(Feed::PeriodForRate(1), 1000);
  EXPECT_EQ(Feed::PeriodForRate(0.5), 2000);
  // 1000 / 3 rounds to 333. In the next check 0.2 ms rounds to 0 and is raised to 1, and a rate of
  // 0 gives the longest period, one day.
  EXPECT_EQ(Feed::PeriodForRate(3), 333);
  EXPECT_EQ(Feed::PeriodForRate(5000), 1);
  EXPECT_EQ(Feed::PeriodForRate(0), 86'400'000);
}

TEST(FeedTest, JSONHasTheFeedKeysAndEscapes) {
  // 0.875 is exact in binary, so the writer prints just these digits.
  Detection d{"det-r-1", 1700000000123, "person", 0.875, "cam \"2\""};
  EXPECT_EQ(
      ToJSON({d}),
      R"([{"id":"det-r-1","time_ms":1700000000123,"label":"person","confidence":0.875,"source":"cam \"2\""}])");
  EXPECT_EQ(ToJSON({}), "[]");
}

}  // namespace
}  // namespace demo
