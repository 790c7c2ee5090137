// Several destinations for one camera, in-process against a loopback host and three loopback
// receivers (webhook, ntfy, Gotify): each destination keeps its own order, progress and filter;
// one that fails, stalls or is rate limited holds back none of the others; the feed is read
// once per cycle while they agree; cursor.json follows the slowest.
#include "notifications/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "testing/running_service.h"
#include "platform/http.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::Eventually;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::Reply;
using Seen = testing_support::WireRequest;

constexpr char kCamera[] = "cam-1";

class SeveralDestinationsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::http::GlobalInit(); }

  std::map<std::string, std::string> Env() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"CAMERA_ID", kCamera},
            {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")},
            {"PROVIDER", "webhook, ntfy,gotify"},
            {"WEBHOOK_URL", hook_.URL("/hook")},
            {"NTFY_URL", ntfy_.URL("/topic")},
            {"GOTIFY_URL", gotify_.URL()},
            {"GOTIFY_TOKEN", "tok"}};
  }
  void Add(int n, int64_t start, const char* label = "person") {
    for (int i = 0; i < n; ++i) {
      std::string id = "d";  // by append: g++ 12 at -O3 misreads "d" + string as overlapping
      id.append(std::to_string(next_));
      host_.Add({id, start + next_, label, 0.9, "cam"});
      ++next_;
    }
  }
  static std::vector<std::string> Webhook(const FakeReceiver& r) {
    std::vector<std::string> ids;
    for (const Seen& s : r.Accepted()) ids.push_back(s.HeaderValue("X-Ostra-Delivery-Id"));
    return ids;
  }
  std::vector<std::string> Ids(int from, int to) const {
    std::vector<std::string> ids;
    for (int i = from; i < to; ++i) ids.push_back(std::string(kCamera) + ":notification:d" + std::to_string(i));
    return ids;
  }
  // The body of the last heartbeat, or "" before the first.
  std::string LastBeat() const {
    auto hb = host_.Heartbeats();
    return hb.empty() ? "" : hb.back().body;
  }
  std::string Read(const std::string& name) const { return testing_support::ReadFile(dir_.Join("state/" + name)); }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  FakeReceiver hook_, ntfy_, gotify_;
  int next_ = 0;
};

TEST_F(SeveralDestinationsTest, HealthyDestinationsShareOneFeedRequestAndKeepTheirOwnFilters) {
  const int64_t t = testing_support::NowMS() - 5000;
  Add(3, t, "person");
  Add(2, t, "car");
  auto env = Env();
  env["NTFY_LABELS"] = "car";               // replaces LABELS for ntfy alone
  env["GOTIFY_MINIMUM_CONFIDENCE"] = "0.95";  // nothing passes for Gotify
  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return hook_.Accepted().size() == 5 && ntfy_.Accepted().size() == 2; }));
  const size_t beats = host_.Heartbeats().size();
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= beats + 4; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  EXPECT_THAT(Webhook(hook_), ElementsAreArray(Ids(0, 5)));
  EXPECT_EQ(gotify_.Requests().size(), 0u);
  EXPECT_TRUE(svc.LogLines().empty());
  // Once every destination agrees on the position, one feed request per heartbeat.
  const auto feed = host_.FeedRequests();
  const auto heartbeats = host_.Heartbeats();
  EXPECT_LE(feed.size(), heartbeats.size() + 3);
  for (const auto& hb : heartbeats) EXPECT_EQ(hb.body, R"({"ready":true,"health":"notification delivery active"})");
  // Every destination's own cursor, and cursor.json at the slowest of them.
  const std::string last = R"("from_ms":)" + std::to_string(t + 4) + R"(,"after_id":"d4"})";
  for (const char* name : {"cursor-webhook.json", "cursor-ntfy.json", "cursor-gotify.json", "cursor.json"}) {
    EXPECT_THAT(Read(name), HasSubstr(last)) << name;
  }
}

TEST_F(SeveralDestinationsTest, AFailingDestinationHoldsBackNoOtherAndCatchesUpInOrder) {
  const int64_t t = testing_support::NowMS() - 5000;
  Add(2, t);
  ntfy_.Answer(500);
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return hook_.Accepted().size() == 2 && gotify_.Accepted().size() == 2; }));
  Add(2, t + 100);
  ASSERT_TRUE(Eventually([&] { return hook_.Accepted().size() == 4 && gotify_.Accepted().size() == 4; }));
  ASSERT_TRUE(Eventually([&] {
    return LastBeat() == R"({"ready":false,"health":"notification delivery failed for ntfy; check support logs"})";
  }));
  EXPECT_TRUE(ntfy_.Accepted().empty());
  // cursor.json stays where the failing destination stands: before the first detection.
  ASSERT_TRUE(Eventually([&] { return Read("cursor-webhook.json").find(R"("after_id":"d3")") != std::string::npos; }));
  EXPECT_NE(::access(dir_.Join("state/cursor.json").c_str(), F_OK), 0);

  const std::string seq = ntfy_.Requests().front().HeaderValue("X-Sequence-Id");
  ntfy_.Answer(200);
  ASSERT_TRUE(Eventually([&] { return ntfy_.Accepted().size() == 4; }));
  ASSERT_TRUE(Eventually([&] { return LastBeat() == R"({"ready":true,"health":"notification delivery active"})"; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  // The backlog in feed order, the first under the sequence id of its failed attempts.
  std::vector<std::string> bodies;
  for (const Seen& s : ntfy_.Accepted()) bodies.push_back(s.body);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(ntfy_.Accepted().front().HeaderValue("X-Sequence-Id"), seq);
  EXPECT_THAT(Webhook(hook_), ElementsAreArray(Ids(0, 4)));
  EXPECT_EQ(gotify_.Accepted().size(), 4u);
  for (const char* name : {"cursor-webhook.json", "cursor-ntfy.json", "cursor-gotify.json", "cursor.json"}) {
    EXPECT_THAT(Read(name), HasSubstr(R"("after_id":"d3")")) << name;
  }
  // One line per failed cycle, naming the destination.
  const auto lines = svc.LogLines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr("err=\"ntfy: ntfy delivery: HTTP 500\""));
}

TEST_F(SeveralDestinationsTest, AStalledDestinationSitsOutWhileTheOthersKeepTheRhythm) {
  const int64_t t = testing_support::NowMS() - 5000;
  Add(1, t);
  ntfy_.Script({Reply(200).Delayed(std::chrono::seconds(3))});
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return hook_.Accepted().size() == 1 && ntfy_.Holding() == 1; }));
  // While ntfy holds its request, new detections reach the others, and heartbeats go on.
  const size_t beats = host_.Heartbeats().size();
  Add(2, t + 100);
  ASSERT_TRUE(Eventually([&] { return hook_.Accepted().size() == 3 && gotify_.Accepted().size() == 3; },
                         std::chrono::seconds(2)));
  EXPECT_EQ(ntfy_.Holding(), 1);
  EXPECT_GT(host_.Heartbeats().size(), beats);
  // Then ntfy delivers what it missed, in order.
  ASSERT_TRUE(Eventually([&] { return ntfy_.Accepted().size() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(svc.Stop(), kExitStopped);
}

TEST_F(SeveralDestinationsTest, ANamedWaitIsHonouredAndLoggedOnce) {
  const int64_t t = testing_support::NowMS() - 5000;
  Add(1, t);
  ntfy_.Script({Reply(429).WithHeader("Retry-After", "2")});
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return hook_.Accepted().size() == 1 && ntfy_.Requests().size() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    return LastBeat() ==
           R"({"ready":false,"health":"notification delivery failed for ntfy (rate limited); check support logs"})";
  }));
  // No attempt before the wait is over, though the period is 50 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(ntfy_.Requests().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return ntfy_.Accepted().size() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  const auto lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("err=\"ntfy: ntfy delivery: HTTP 429, retry after 2 s\""));
}

TEST_F(SeveralDestinationsTest, AFeedFailureSharedByAllIsOneLine) {
  host_.FailFeed(Reply(500));
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 3; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  const auto lines = svc.LogLines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr("err=\"fetch detections: HTTP 500\""));
  EXPECT_LE(lines.size(), host_.Heartbeats().size());
}

// With METRICS_FILE, each destination's series carry its provider's name and count what it did.
TEST_F(SeveralDestinationsTest, MetricsPerDestination) {
  const int64_t t = testing_support::NowMS() - 5000;
  Add(2, t, "person");
  Add(1, t, "car");
  ntfy_.Script({Reply(500)});
  auto env = Env();
  env["LABELS"] = "person";
  env["METRICS_FILE"] = dir_.Join("cam.prom");
  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return hook_.Accepted().size() == 2 && ntfy_.Accepted().size() == 2; }));
  const std::string prefix = R"(notifications_deliveries_total{camera_id="cam-1",destination=")";
  ASSERT_TRUE(Eventually([&] {
    return testing_support::ReadFile(dir_.Join("cam.prom")).find(prefix + R"(ntfy",outcome="accepted"} 2)") !=
           std::string::npos;
  }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  const std::string text = testing_support::ReadFile(dir_.Join("cam.prom"));
  EXPECT_THAT(text, HasSubstr(prefix + R"(webhook",outcome="accepted"} 2)"));
  EXPECT_THAT(text, HasSubstr(prefix + R"(ntfy",outcome="failed"} 1)"));
  EXPECT_THAT(text, HasSubstr(prefix + R"(gotify",outcome="accepted"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(notifications_skipped_total{camera_id="cam-1",destination="gotify",reason="filter"} 1)"));
}

// Where each destination starts: adding one neither replays history nor skips what the others
// had not delivered; one that comes back after a time away starts where the others stand.
TEST(StartingCursorTest, OwnFileOrTheJointOne) {
  testing_support::TempDir dir;
  const std::string own = dir.Join("cursor-ntfy.json");
  const std::string joint = dir.Join("cursor.json");
  auto at = [](int64_t ms, std::string id, std::string camera = kCamera) {
    notifier::Cursor c = notifier::NewCursor(camera, "", ms);
    c.AfterID = std::move(id);
    return c;
  };
  struct Case {
    std::string name;
    std::optional<notifier::Cursor> own, joint;
    notifier::Cursor want;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, notifier::NewCursor(kCamera, "", 7)},
      {"a new destination starts from the joint cursor", std::nullopt, at(100, "a"), at(100, "a")},
      {"its own cursor, ahead of the joint one", at(200, "b"), at(100, "a"), at(200, "b")},
      {"its own cursor, the same as the joint one", at(100, "a"), at(100, "a"), at(100, "a")},
      {"back after a time away: behind the joint cursor", at(50, "z"), at(100, "a"), at(100, "a")},
      {"its own cursor alone", at(50, "z"), std::nullopt, at(50, "z")},
      {"its own cursor for another camera", at(500, "x", "cam-2"), at(100, "a"), at(100, "a")},
  };
  for (const Case& c : cases) {
    std::remove(own.c_str());
    std::remove(joint.c_str());
    if (c.own) {
      ASSERT_TRUE(notifier::SaveCursor(own, *c.own).ok());
    }
    if (c.joint) {
      ASSERT_TRUE(notifier::SaveCursor(joint, *c.joint).ok());
    }
    auto loaded = notifier::LoadCursor(joint, kCamera, "", 7);
    ASSERT_TRUE(loaded.ok()) << c.name;
    auto got = StartingCursor(own, *loaded, notifier::NewCursor(kCamera, "", 7));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  std::ofstream(own) << "not json";
  EXPECT_FALSE(StartingCursor(own, notifier::NewCursor(kCamera, "", 7), notifier::NewCursor(kCamera, "", 7)).ok());
}

}  // namespace
}  // namespace service
