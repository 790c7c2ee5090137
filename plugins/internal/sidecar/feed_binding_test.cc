// The feed binding decides whether a stored position may be reused; a false match would apply
// one camera's position to another feed, a false mismatch would replay or skip detections.
#include <gtest/gtest.h>

#include "platform/json.h"
#include "sidecar/sidecar.h"

namespace sidecar {
namespace {

TEST(FeedBindingTest, DetectionFeedBindingTrimsAndFillsConstants) {
  FeedBinding b = NewDetectionFeedBinding("  cam-1 \t", "");
  EXPECT_EQ(
      b, (FeedBinding{
             .Version = 1, .Resource = "detections", .CameraID = "cam-1", .Source = "", .Mode = "ingest"}));
  EXPECT_EQ(NewDetectionFeedBinding("cam-1", "\u00a0yolo\n").Source, "yolo");
}

TEST(FeedBindingTest, JSONFormLeavesOutEmptySource) {
  auto without = platform::json::Marshal(NewDetectionFeedBinding(" cam-1 ", ""));
  ASSERT_TRUE(without.ok()) << without.error().text();
  EXPECT_EQ(*without, R"({"version":1,"resource":"detections","camera_id":"cam-1","mode":"ingest"})");

  auto with = platform::json::Marshal(NewDetectionFeedBinding("cam-1", "lpr"));
  ASSERT_TRUE(with.ok()) << with.error().text();
  EXPECT_EQ(*with,
            R"({"version":1,"resource":"detections","camera_id":"cam-1","source":"lpr","mode":"ingest"})");
}

TEST(FeedBindingTest, JSONFormReadsBack) {
  FeedBinding b;
  const platform::Status st = platform::json::Unmarshal(
      R"({"VERSION":1,"resource":"detections","Camera_ID":"cam-1","source":"lpr","mode":"ingest","x":[1]})",
      b);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(b, NewDetectionFeedBinding("cam-1", "lpr"));
}

TEST(FeedBindingTest, Matches) {
  const FeedBinding base = NewDetectionFeedBinding("cam-1", "lpr");
  struct Case {
    const char* name;
    FeedBinding b;
    FeedBinding expected;
    bool want;
  };
  auto with = [&](auto change) {
    FeedBinding b = base;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"itself", base, base, true},
      {"version zero never matches", with([](FeedBinding& b) { b.Version = 0; }),
       with([](FeedBinding& b) { b.Version = 0; }), false},
      {"negative version never matches", with([](FeedBinding& b) { b.Version = -1; }),
       with([](FeedBinding& b) { b.Version = -1; }), false},
      {"other version", base, with([](FeedBinding& b) { b.Version = 2; }), false},
      {"other resource", base, with([](FeedBinding& b) { b.Resource = "events"; }), false},
      {"camera differs in case", base, with([](FeedBinding& b) { b.CameraID = "CAM-1"; }), false},
      {"source differs by a space", base, with([](FeedBinding& b) { b.Source = "lpr "; }), false},
      {"source missing", base, with([](FeedBinding& b) { b.Source.clear(); }), false},
      {"other mode", base, with([](FeedBinding& b) { b.Mode = "tail"; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.b.Matches(c.expected), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sidecar
