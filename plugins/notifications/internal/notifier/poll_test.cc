// One poll against a loopback host: the exact feed request, the filter, delivery in feed order
// through a real webhook destination, where the cursor ends up, and each way a poll can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "notifier/notifier.h"
#include "notifier/ntfy.h"
#include "notifier/webhook.h"
#include "testing/fake_receiver.h"
#include "testing/local_zone.h"
#include "testing/loopback.h"

namespace notifier {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Seen = testing_support::WireRequest;
using testing_support::FakeReceiver;
using testing_support::Reply;

constexpr int64_t kStart = 1700000000000;

std::string Detections(const std::vector<Detection>& ds) {
  std::string out = "[";
  for (const Detection& d : ds) {
    if (out.size() > 1) out += ",";
    out += *platform::json::Marshal(d);
  }
  return out + "]";
}

// One server plays both the host's feed (GET) and the webhook receiver (POST /hook).
class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    feed.OstraBaseURL = server.URL();
    feed.CameraID = "cam-1";
    feed.CameraName = "Porch";
    n.Destination = WebhookDestination::Open(nullptr, {server.URL() + "/hook", ""});
    Serve("[]");
  }

  // The feed answers with `page`; the webhook with `hookStatus(n)` for its n-th request (0-based).
  void Serve(
      std::string page, std::function<int(int)> hookStatus = [](int) { return 200; }) {
    auto hooks = std::make_shared<int>(0);
    server.Answer([page, hookStatus, hooks](const Seen& s) {
      if (s.method == "POST") return Reply{hookStatus((*hooks)++), ""};
      return Reply{200, page};
    });
  }
  void ServeFeed(int status, std::string body) {
    server.Answer([status, body](const Seen& s) {
      return s.method == "POST" ? Reply{200, ""} : Reply{status, body};
    });
  }

  std::vector<Seen> Feeds() const { return Only("GET"); }
  std::vector<Seen> Hooks() const { return Only("POST"); }
  std::vector<std::string> DeliveryIDs() const {
    std::vector<std::string> ids;
    for (const Seen& s : Hooks())
      ids.push_back(s.Header("X-Ostra-Delivery-Id") ? *s.Header("X-Ostra-Delivery-Id") : "?");
    return ids;
  }

  FakeReceiver server;
  Feed feed;
  Notifier n;
  platform::Context ctx;

 private:
  std::vector<Seen> Only(const std::string& method) const {
    std::vector<Seen> out;
    for (const Seen& s : server.Requests()) {
      if (s.method == method) out.push_back(s);
    }
    return out;
  }
};

TEST_F(PollTest, FeedRequestTarget) {
  const std::string base = server.URL();
  struct Case {
    std::string base, camera, source, afterID;
    int64_t from;
    std::string want;
  };
  const Case cases[] = {
      {base, "cam-1", "", "", kStart,
       "/api/plugin/detections/cam-1?cursor=ingest&from=1700000000000&limit=100&order=asc"},
      {base + "/", "cam-1", "front door", "d 7&x", 5,
       "/api/plugin/detections/"
       "cam-1?after_id=d+7%26x&cursor=ingest&from=5&limit=100&order=asc&source=front+door"},
      {base + "/ostra", "cam-1", "", "", -5,
       "/ostra/api/plugin/detections/cam-1?cursor=ingest&from=-5&limit=100&order=asc"},
      {base + "/ostra///", "cam-1", "", "", 0,
       "/ostra/api/plugin/detections/cam-1?cursor=ingest&from=0&limit=100&order=asc"},
      {base + "/ostra?zeta=1&limit=7&alpha=b&alpha=a", "cam-1", "", "", 0,
       "/ostra/api/plugin/detections/cam-1?alpha=b&alpha=a&cursor=ingest&from=0&limit=100&order=asc&zeta=1"},
      {base + "/ostra/?k=v/", "cam-1", "", "", 0,
       "/ostra//api/plugin/detections/cam-1?cursor=ingest&from=0&k=v&limit=100&order=asc"},
      {base, "cam 1/a-b_c.d~e", "", "", 0,
       "/api/plugin/detections/cam%201%2Fa-b_c.d~e?cursor=ingest&from=0&limit=100&order=asc"},
      {base, "caméra%2F", "", "", 0,
       "/api/plugin/detections/cam%C3%A9ra%252F?cursor=ingest&from=0&limit=100&order=asc"},
  };
  for (const Case& c : cases) {
    server.Forget();
    feed.OstraBaseURL = c.base;
    feed.CameraID = c.camera;
    feed.Source = c.source;
    Cursor cur = NewCursor(c.camera, c.source, c.from);
    cur.AfterID = c.afterID;
    PollResult r = n.PollOnce(ctx, feed, cur);
    ASSERT_TRUE(r.Status.ok()) << c.base << ": " << r.Status.error().text();
    EXPECT_EQ(r.Cursor, cur);
    auto feeds = Feeds();
    ASSERT_EQ(feeds.size(), 1u) << c.base;
    EXPECT_EQ(feeds[0].target, c.want) << c.base;
  }
}

TEST_F(PollTest, AuthorizationOnlyWithAToken) {
  feed.OstraToken = "";
  ASSERT_TRUE(n.PollOnce(ctx, feed, NewCursor("cam-1", "", 0)).Status.ok());
  feed.OstraToken = "host token";
  ASSERT_TRUE(n.PollOnce(ctx, feed, NewCursor("cam-1", "", 0)).Status.ok());
  auto feeds = Feeds();
  ASSERT_EQ(feeds.size(), 2u);
  EXPECT_THAT(feeds[0].OwnHeaders(), IsEmpty());
  EXPECT_THAT(feeds[1].OwnHeaders(),
              ElementsAre(std::pair<std::string, std::string>("Authorization", "Bearer host token")));
}

TEST_F(PollTest, FilterByConfidenceAndLabel) {
  struct Case {
    std::vector<std::string> labels;
    double minimum;
    std::string label;
    double confidence;
    bool sent;
  };
  const Case cases[] = {
      {{}, 0, "anything", 0, true},
      {{}, 0.5, "person", 0.5, true},  // equal to the minimum
      {{}, 0.5, "person", 0.49999, false},
      {{}, 1, "person", 1, true},
      {{}, 1, "person", 0.999, false},
      {{" PERSON ", "car"}, 0, "Person ", 0.3, true},
      {{" PERSON ", "car"}, 0, "cAr", 0.3, true},
      {{" PERSON ", "car"}, 0, "cat", 0.3, false},
      {{" PERSON ", "car"}, 0.5, "car", 0.4, false},
      {{"ΣΟΦΙΑ"}, 0, "σοφια", 1, true},  // not only ASCII folds
      {{"", "car"}, 0, "", 1, true},
      {{"", "car"}, 0, " \t", 1, true},
      {{"", "car"}, 0, "x", 1, false},
  };
  for (const Case& c : cases) {
    server.Forget();
    n.Labels = c.labels;
    n.MinimumConfidence = c.minimum;
    Serve(Detections({{"d1", kStart + 1, c.label, c.confidence, "yolo"}}));
    PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", kStart));
    ASSERT_TRUE(r.Status.ok()) << c.label << ": " << r.Status.error().text();
    EXPECT_EQ(Hooks().size(), c.sent ? 1u : 0u) << "label '" << c.label << "' confidence " << c.confidence;
    // Sent or filtered out, the detection is handled and the cursor moves past it.
    EXPECT_EQ(r.Cursor.FromMS, kStart + 1);
    EXPECT_EQ(r.Cursor.AfterID, "d1");
  }
}

TEST_F(PollTest, DeliversMatchingDetectionsInFeedOrder) {
  n.Labels = {"person"};
  feed.Source = "yolo";
  Serve(Detections({{"d1", kStart + 1, "person", 0.9, "yolo"},
                    {"d2", kStart + 2, "cat", 0.9, "yolo"},
                    {"d3", kStart + 3, "person", 0.875, ""}}));
  const Cursor start = NewCursor("cam-1", "yolo", kStart);
  PollResult r = n.PollOnce(ctx, feed, start);
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  Cursor want = start;
  want.FromMS = kStart + 3;
  want.AfterID = "d3";
  EXPECT_EQ(r.Cursor, want);
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam-1:notification:d1", "cam-1:notification:d3"));
  EXPECT_EQ(
      Hooks()[1].body,
      R"({"delivery_id":"cam-1:notification:d3","plugin_id":"com.quilvane.notifications","camera_id":"cam-1",)"
      R"("camera_name":"Porch","detection":{"id":"d3","time_ms":1700000000003,"label":"person",)"
      R"("confidence":0.875,"source":""}})");
  EXPECT_EQ(*Hooks()[1].Header("X-Ostra-Plugin"), "com.quilvane.notifications");
}

TEST_F(PollTest, StopsAtAFailedSendAndRedeliversUnderTheSameID) {
  const std::vector<Detection> page = {{"d1", kStart + 1, "person", 1, ""},
                                       {"d2", kStart + 2, "person", 1, ""},
                                       {"d3", kStart + 3, "person", 1, ""}};
  Serve(Detections(page), [](int i) { return i == 1 ? 500 : 200; });
  const Cursor start = NewCursor("cam-1", "", kStart);
  PollResult first = n.PollOnce(ctx, feed, start);
  ASSERT_FALSE(first.Status.ok());
  EXPECT_EQ(first.Status.error().text(), "post webhook: HTTP 500");
  Cursor afterD1 = start;
  afterD1.FromMS = kStart + 1;
  afterD1.AfterID = "d1";
  EXPECT_EQ(first.Cursor, afterD1);
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam-1:notification:d1", "cam-1:notification:d2"));

  // The host continues after d1; the receiver now accepts.
  server.Forget();
  Serve(Detections({page[1], page[2]}));
  PollResult second = n.PollOnce(ctx, feed, first.Cursor);
  ASSERT_TRUE(second.Status.ok()) << second.Status.error().text();
  EXPECT_EQ(second.Cursor.AfterID, "d3");
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam-1:notification:d2", "cam-1:notification:d3"));
  EXPECT_EQ(Feeds()[0].target,
            "/api/plugin/detections/cam-1?after_id=d1&cursor=ingest&from=1700000000001&limit=100&order=asc");
}

TEST_F(PollTest, CooldownPassesOverRepeatsOfALabel) {
  const std::optional<double> off;  // no cooldown at all, as without COOLDOWN_SECONDS
  struct Case {
    std::string name;
    std::optional<double> seconds;
    std::vector<std::string> labels;
    std::vector<Detection> page;
    std::vector<std::string> sent;  // detection ids notified, in order
  };
  auto at = [](std::string id, int64_t ms, std::string label) { return Detection{id, kStart + ms, label, 1, ""}; };
  const Case cases[] = {
      {"same label within the window", 10, {}, {at("a", 0, "person"), at("b", 9999, "person")}, {"a"}},
      {"exactly the window after", 10, {}, {at("a", 0, "person"), at("b", 10000, "person")}, {"a", "b"}},
      {"the window runs from the last notified detection", 10, {},
       {at("a", 0, "person"), at("b", 6000, "person"), at("c", 10000, "person"), at("d", 19999, "person"),
        at("e", 20000, "person")},
       {"a", "c", "e"}},
      {"same millisecond", 10, {}, {at("a", 0, "person"), at("b", 0, "person")}, {"a"}},
      {"other labels have their own windows", 10, {},
       {at("a", 0, "person"), at("b", 1, "car"), at("c", 2, "person"), at("d", 3, "car"), at("e", 4, "dog")},
       {"a", "b", "e"}},
      {"case and white space variants share one window", 10, {},
       {at("a", 0, " Person"), at("b", 1, "PERSON\u00a0"), at("c", 2, "person"), at("d", 3, "ΣΟΦΙΑ"),
        at("e", 4, "σοφια ")},
       {"a", "d"}},
      {"filtered detections start no window", 10, {"person"},
       {at("a", 0, "car"), at("b", 1, "person"), at("c", 2, "Car"), at("d", 3, "person")}, {"b"}},
      {"a fraction counts to the millisecond", 2.5, {},
       {at("a", 0, "person"), at("b", 2499, "person"), at("c", 2500, "person")}, {"a", "c"}},
      {"a detection timed before the notified one", 10, {},
       {at("a", 20000, "person"), at("b", 10001, "person"), at("c", 10000, "person"), at("d", 10001, "person")},
       {"a", "c"}},
      {"cooldown 0 notifies everything", 0, {},
       {at("a", 0, "person"), at("b", 0, "person"), at("c", 1, "person")}, {"a", "b", "c"}},
      {"no cooldown notifies everything", off, {},
       {at("a", 0, "person"), at("b", 0, "person"), at("c", 1, "person")}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    server.Forget();
    n.Labels = c.labels;
    n.Cooldown = c.seconds ? std::make_shared<Cooldown>(*c.seconds) : nullptr;
    Serve(Detections(c.page));
    PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", kStart - 1));
    ASSERT_TRUE(r.Status.ok()) << c.name << ": " << r.Status.error().text();
    std::vector<std::string> want;
    for (const std::string& id : c.sent) want.push_back("cam-1:notification:" + id);
    EXPECT_EQ(DeliveryIDs(), want) << c.name;
    // Passed over, not held: the cursor moves past the whole page.
    EXPECT_EQ(r.Cursor.AfterID, c.page.back().ID) << c.name;
    EXPECT_EQ(r.Cursor.FromMS, c.page.back().TimeMS) << c.name;
  }
}

TEST_F(PollTest, CooldownSpansPollsAndOnlyAnAcceptedDeliveryStartsIt) {
  n.Cooldown = std::make_shared<Cooldown>(10);
  const Detection first{"a", kStart, "person", 1, ""};
  // The receiver refuses the first delivery: no window starts, so the retry goes out.
  Serve(Detections({first}), [](int i) { return i == 0 ? 503 : 200; });
  const Cursor start = NewCursor("cam-1", "", kStart - 1);
  PollResult failed = n.PollOnce(ctx, feed, start);
  ASSERT_FALSE(failed.Status.ok());
  EXPECT_EQ(failed.Cursor, start);
  PollResult retried = n.PollOnce(ctx, feed, failed.Cursor);
  ASSERT_TRUE(retried.Status.ok()) << retried.Status.error().text();
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam-1:notification:a", "cam-1:notification:a"));

  // The accepted retry started the window; it holds in the polls after it.
  server.Forget();
  Serve(Detections({{"b", kStart + 9000, "Person", 1, ""}, {"c", kStart + 10000, "person", 1, ""}}));
  PollResult later = n.PollOnce(ctx, feed, retried.Cursor);
  ASSERT_TRUE(later.Status.ok()) << later.Status.error().text();
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam-1:notification:c"));
  EXPECT_EQ(later.Cursor.AfterID, "c");
}

// What the observer hears is what the poll did, in feed order: every detection the filter or the
// cooldown passed over, and every delivery attempt with its outcome, up to the failed one.
TEST_F(PollTest, ObserverHearsEachDetectionAsHandled) {
  struct Heard : PollObserver {
    std::vector<std::string> events;
    void Skipped(Skip why) override {
      events.push_back(why == Skip::kFilter ? "filter" : why == Skip::kCooldown ? "cooldown" : "quiet");
    }
    void Delivered(const Detection& d, bool accepted, std::chrono::nanoseconds took) override {
      events.push_back((accepted ? "accepted " : "failed ") + d.ID + (took.count() > 0 ? "" : " (no time)"));
    }
  };
  n.Labels = {"person", "car"};
  n.MinimumConfidence = 0.5;
  n.Cooldown = std::make_shared<Cooldown>(10);
  const std::vector<Detection> page = {{"a", kStart + 1, "person", 0.9, ""}, {"b", kStart + 2, "dog", 0.9, ""},
                                       {"c", kStart + 3, "car", 0.4, ""},    {"d", kStart + 4, "person", 0.9, ""},
                                       {"e", kStart + 5, "car", 0.9, ""},    {"f", kStart + 6, "car", 0.9, ""}};
  // The receiver refuses the second delivery (e): the poll stops there and f is never looked at.
  Serve(Detections(page), [](int i) { return i == 1 ? 500 : 200; });
  Heard heard;
  n.Observer = &heard;
  PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", kStart));
  ASSERT_FALSE(r.Status.ok());
  EXPECT_THAT(heard.events, ElementsAre("accepted a", "filter", "filter", "cooldown", "failed e"));

  // A poll that fails before its page tells nothing.
  heard.events.clear();
  ServeFeed(503, "");
  EXPECT_FALSE(n.PollOnce(ctx, feed, r.Cursor).Status.ok());
  EXPECT_THAT(heard.events, IsEmpty());
}

// Quiet hours judge a detection by its own time: a backlog read after the night still leaves
// the night's detections out, and the cursor moves past them as past filtered ones.
TEST_F(PollTest, QuietHoursPassOverABacklogByDetectionTime) {
  testing_support::LocalZone utc("UTC");
  auto quiet = QuietHours::Parse("22:00-07:00");
  ASSERT_TRUE(quiet.ok());
  n.Quiet = std::make_shared<QuietHours>(*quiet);
  const int64_t evening = 1700000000000 - 13 * 60 * 1000 - 20 * 1000;  // 2023-11-14 22:00:00 UTC
  const int64_t minute = 60 * 1000;
  const std::vector<Detection> page = {
      {"before", evening - 1, "person", 1, ""},             // 21:59:59.999
      {"start", evening, "person", 1, ""},                  // 22:00: the window's first minute
      {"night", evening + 300 * minute, "person", 1, ""},   // 03:00
      {"last", evening + 540 * minute - 1, "person", 1, ""},  // 06:59:59.999
      {"morning", evening + 540 * minute, "person", 1, ""},   // 07:00: past the window
  };
  Serve(Detections(page));
  struct Heard : PollObserver {
    int quiet = 0;
    void Skipped(Skip why) override { quiet += why == Skip::kQuietHours; }
    void Delivered(const Detection&, bool, std::chrono::nanoseconds) override {}
  } heard;
  n.Observer = &heard;
  PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", evening - minute));
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  EXPECT_THAT(DeliveryIDs(), ElementsAre("cam-1:notification:before", "cam-1:notification:morning"));
  EXPECT_EQ(r.Cursor.AfterID, "morning");
  EXPECT_EQ(heard.quiet, 3);
}

// A destination that sends a text gets the notifier's wording; the cursor and ids are as always.
TEST_F(PollTest, WordingRendersEachDeliveredText) {
  testing_support::LocalZone utc("UTC");
  n.Destination = NtfyDestination::Open(nullptr, {server.URL() + "/porch", "", ""});
  auto wording = std::make_shared<Wording>();
  wording->Text = *Template::Parse("{{label_name}} {{confidence}}% {{time}}{{#source}} ({{source}}){{/source}}");
  wording->Names = *LabelNames::Parse("person=Mensch");
  n.Wording = wording;
  Serve(Detections({{"a", 1700000000000, "person", 0.875, "yolo"}, {"b", 1700000001000, "car", 0.5, ""}}));
  PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", 1));
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  const auto hooks = Hooks();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].body, "Mensch 88% 22:13:20 (yolo)");
  EXPECT_EQ(hooks[1].body, "car 50% 22:13:21");
  EXPECT_EQ(hooks[0].HeaderValue("Title"), "OSTRA detection: person");
  EXPECT_EQ(r.Cursor.AfterID, "b");
}

TEST_F(PollTest, CursorFollowsTheFeedAsDelivered) {
  // Same time twice, then an earlier time with an empty id: the cursor follows the page as it is.
  Serve(Detections({{"a", 10, "x", 1, ""}, {"b", 10, "x", 1, ""}, {"", 3, "x", 1, ""}}));
  PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", 100));
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  EXPECT_EQ(r.Cursor.FromMS, 3);
  EXPECT_EQ(r.Cursor.AfterID, "");
  EXPECT_THAT(DeliveryIDs(),
              ElementsAre("cam-1:notification:a", "cam-1:notification:b", "cam-1:notification:"));

  server.Forget();
  ASSERT_TRUE(n.PollOnce(ctx, feed, r.Cursor).Status.ok());
  EXPECT_EQ(Feeds()[0].target, "/api/plugin/detections/cam-1?cursor=ingest&from=3&limit=100&order=asc");
}

TEST_F(PollTest, FullPageTellsWhetherMoreMayBeWaiting) {
  // A page is full when it holds as many detections as "limit" asked for (or more, from a host
  // that ignores the limit), whether or not the filter kept any of them.
  auto page = [](size_t size) {
    std::vector<Detection> ds;
    for (size_t i = 0; i < size; ++i)
      ds.push_back({std::string("d").append(std::to_string(i)), kStart + 1 + int64_t(i), "x", 1, ""});
    return Detections(ds);
  };
  struct Case {
    size_t size;
    std::vector<std::string> labels;
    bool full;
  };
  const Case cases[] = {
      {0, {}, false},
      {1, {}, false},
      {kPageLimit - 1, {}, false},
      {kPageLimit, {}, true},
      {kPageLimit + 1, {}, true},
      {kPageLimit, {"nobody"}, true},
  };
  for (const Case& c : cases) {
    Serve(page(c.size));
    n.Labels = c.labels;
    PollResult r = n.PollOnce(ctx, feed, NewCursor("cam-1", "", kStart));
    ASSERT_TRUE(r.Status.ok()) << c.size << ": " << r.Status.error().text();
    EXPECT_EQ(r.FullPage, c.full) << c.size;
  }

  // A full page whose delivery fails still says so; a failed request has no page at all.
  n.Labels = {};
  Serve(page(kPageLimit), [](int i) { return i == 3 ? 500 : 200; });
  PollResult failed = n.PollOnce(ctx, feed, NewCursor("cam-1", "", kStart));
  ASSERT_FALSE(failed.Status.ok());
  EXPECT_TRUE(failed.FullPage);
  ServeFeed(500, "");
  EXPECT_FALSE(n.PollOnce(ctx, feed, NewCursor("cam-1", "", kStart)).FullPage);
}

TEST_F(PollTest, FeedAnswers) {
  const std::string one = R"([{"id":"d1","time_ms":7,"label":"x","confidence":1}])";
  const std::string big = std::string(R"([{"id":"d1","time_ms":7,"label":"x","confidence":1})");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // exact text, or a prefix ending in ": "
    size_t sends;
  };
  const Case cases[] = {
      {"null is an empty page", 200, "null", "", 0},
      {"empty array", 200, " [ ] ", "", 0},
      {"garbage after the array is not read", 200, one + "}{ not json", "", 1},
      {"keys matched without case", 200, R"([{"ID":"d1","Time_Ms":7,"LABEL":"x","confidence":1,"more":{}}])",
       "", 1},
      {"array ends within 4 MiB", 200, big + "]" + std::string(5 << 20, 'x'), "", 1},
      {"array cut at 4 MiB", 200, big + std::string(4 << 20, ' ') + "]", "decode detections: ", 0},
      {"204 without body", 204, "", "decode detections: ", 0},
      {"empty body", 200, "", "decode detections: ", 0},
      {"object, not array", 200, "{}", "decode detections: ", 0},
      {"time as string", 200, one.substr(0, one.size() - 1) + R"(,{"id":"d2","time_ms":"8"}])",
       "decode detections: ", 0},
      {"time as fraction", 200, one.substr(0, one.size() - 1) + R"(,{"id":"d2","time_ms":8.5}])",
       "decode detections: ", 0},
      {"time with exponent", 200, one.substr(0, one.size() - 1) + R"(,{"id":"d2","time_ms":8e0}])",
       "decode detections: ", 0},
      {"id as number", 200, one.substr(0, one.size() - 1) + R"(,{"id":2,"time_ms":8}])",
       "decode detections: ", 0},
      {"unauthorised", 401, "[]", "fetch detections: HTTP 401", 0},
      {"server error", 500, one, "fetch detections: HTTP 500", 0},
      {"redirect without target", 300, one, "fetch detections: HTTP 300", 0},
  };
  const Cursor start = NewCursor("cam-1", "", kStart);
  for (const Case& c : cases) {
    server.Forget();
    ServeFeed(c.status, c.body);
    PollResult r = n.PollOnce(ctx, feed, start);
    if (c.error.empty()) {
      ASSERT_TRUE(r.Status.ok()) << c.name << ": " << r.Status.error().text();
      EXPECT_EQ(r.Cursor.FromMS, c.sends ? 7 : kStart) << c.name;
    } else {
      ASSERT_FALSE(r.Status.ok()) << c.name;
      if (c.error.back() == ' ') {
        EXPECT_THAT(r.Status.error().text(), StartsWith(c.error)) << c.name;
      } else {
        EXPECT_EQ(r.Status.error().text(), c.error) << c.name;
      }
      EXPECT_EQ(r.Cursor, start) << c.name;
    }
    EXPECT_EQ(Hooks().size(), c.sends) << c.name;
  }
}

TEST_F(PollTest, InvalidConfigurationSendsNothing) {
  struct Case {
    std::string base, camera;
    bool destination;
    double minimum;
    std::string want;
  };
  const std::string base = server.URL();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {" \t", "cam-1", true, 0.5, "ostra_base_url is required"},
      {"", "", false, 2, "ostra_base_url is required"},  // the first fault wins
      {base, " ", true, 0.5, "camera_id is required"},
      {base, "cam-1", false, 0.5, "notification destination is required"},
      {base, "cam-1", true, 1.5, "minimum_confidence must be between 0 and 1"},
      {base, "cam-1", true, -0.1, "minimum_confidence must be between 0 and 1"},
      {base, "cam-1", true, nan, "minimum_confidence must be between 0 and 1"},
  };
  const auto hook = n.Destination;
  const Cursor start = NewCursor("cam-1", "", kStart);
  for (const Case& c : cases) {
    feed.OstraBaseURL = c.base;
    feed.CameraID = c.camera;
    n.Destination = c.destination ? hook : nullptr;
    n.MinimumConfidence = c.minimum;
    PollResult r = n.PollOnce(ctx, feed, start);
    ASSERT_FALSE(r.Status.ok()) << c.want;
    EXPECT_EQ(r.Status.error().text(), c.want);
    EXPECT_EQ(r.Cursor, start);
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(PollTest, FeedRequestFailures) {
  const Cursor start = NewCursor("cam-1", "", kStart);
  struct Case {
    std::string base;
    std::string prefix;
  };
  const Case cases[] = {
      {"http://127.0.0.1:notaport", "parse ostra base URL: "},
      {"http://127.0.0.1:" + std::to_string(testing_support::ClosedPort()), "fetch detections: "},
  };
  for (const Case& c : cases) {
    feed.OstraBaseURL = c.base;
    PollResult r = n.PollOnce(ctx, feed, start);
    ASSERT_FALSE(r.Status.ok()) << c.base;
    EXPECT_THAT(r.Status.error().text(), StartsWith(c.prefix));
    EXPECT_EQ(r.Cursor, start);
  }

  feed.OstraBaseURL = server.URL();
  platform::Context canceled;
  canceled.Cancel();
  PollResult r = n.PollOnce(canceled, feed, start);
  ASSERT_FALSE(r.Status.ok());
  EXPECT_THAT(r.Status.error().text(), StartsWith("fetch detections: "));
  EXPECT_TRUE(r.Status.error().IsCanceled());
  EXPECT_THAT(server.Requests(), IsEmpty());
}

}  // namespace
}  // namespace notifier
