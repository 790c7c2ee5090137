// Bursts and backlogs as fewer messages, against a loopback host and a Gotify receiver (whose
// body shows the title, the text and the delivery id): a detection sent alone opens a group whose
// rest goes out as one summary when it ends; detections too old to notify alone go out as one
// catch-up; the cursor never passes a held detection before the message that carries it was
// accepted; a retry, also after a restart, carries the same detections under the same id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "notifier/gotify.h"
#include "notifier/local_time.h"
#include "notifier/notifier.h"
#include "platform/json.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/local_zone.h"

namespace notifier {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::Reply;

constexpr int64_t kMinute = 60 * 1000;

// What a Gotify server was asked to show.
struct Shown {
  std::string title, message, id;
  bool operator==(const Shown&) const = default;
};
struct Extra {
  std::string id;
};
void DescribeJSON(platform::json::Fields& f, Extra& e) { f.String("id", e.id); }
struct Extras {
  Extra delivery;
};
void DescribeJSON(platform::json::Fields& f, Extras& e) { f.Object("ostra::delivery", e.delivery); }
struct Body {
  std::string title, message;
  Extras extras;
};
void DescribeJSON(platform::json::Fields& f, Body& b) {
  f.String("title", b.title);
  f.String("message", b.message);
  f.Object("extras", b.extras);
}

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.title << " | " << s.message << " | " << s.id << "}";
}

class SummaryTest : public ::testing::Test {
 protected:
  SummaryTest() {
    feed.OstraBaseURL = host.URL();
    feed.CameraID = "cam-1";
    feed.CameraName = "Porch";
    n.Destination = GotifyDestination::Open(nullptr, {gotify.URL(), "tok", ""});
  }

  // A detection `ms` after `base`, named d<number>.
  void Add(int number, int64_t ms, const char* label = "person") {
    std::string id = "d";
    id.append(std::to_string(number));
    host.Add({id, ms, label, 0.9, ""});
  }

  // One cycle: the page after where the position reads from, delivered.
  PollResult Cycle() {
    auto page = feed.Fetch(ctx, at.Read);
    EXPECT_TRUE(page.ok()) << page.error().text();
    PollResult r = n.Deliver(ctx, feed, at, page.ok() ? *page : std::deque<Detection>{},
                             [this](const Cursor& c) {
                               checkpoints.push_back(c);
                               return platform::Status::Ok();
                             });
    at = r.Position();
    return r;
  }
  // Cycles until the feed is read to its end or a cycle fails.
  PollResult Drain() {
    for (;;) {
      PollResult r = Cycle();
      if (!r.Status.ok() || !r.FullPage) return r;
    }
  }

  std::vector<Shown> Accepted() const {
    std::vector<Shown> out;
    for (const auto& s : gotify.Accepted()) out.push_back(Parse(s.body));
    return out;
  }
  std::vector<Shown> Requests() const {
    std::vector<Shown> out;
    for (const auto& s : gotify.Requests()) out.push_back(Parse(s.body));
    return out;
  }
  static Shown Parse(const std::string& body) {
    Body b;
    EXPECT_TRUE(platform::json::Unmarshal(body, b).ok()) << body;
    return {b.title, b.message, b.extras.delivery.id};
  }
  static std::string Clock(int64_t ms) { return LocalTimeOf(ms).Time; }
  static Shown Alone(const std::string& id, const std::string& label = "person") {
    return {"OSTRA detection: " + label, "OSTRA: Porch detected " + label + " (90%)", "cam-1:notification:" + id};
  }

  testing_support::LocalZone zone{"Europe/Berlin"};
  FakeHost host{"cam-1"};
  FakeReceiver gotify;
  Feed feed;
  Notifier n;
  platform::Context ctx;
  Position at = Position::At(NewCursor("cam-1", "", 0));
  std::vector<Cursor> checkpoints;
};

TEST_F(SummaryTest, ABurstIsOneMessageAndOneSummary) {
  n.GroupMS = kMinute;
  // 40 detections within 40 s, two minutes ago: the group has ended by the time they are read.
  const int64_t t = testing_support::NowMS() - 2 * kMinute;
  for (int i = 0; i < 40; ++i) Add(i, t + i * 1000, i % 4 == 3 ? "Car" : "person");
  PollResult r = Cycle();
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();

  const Shown summary{"OSTRA summary: Porch",
                      "Porch: 39 more detections in 60 s: 29 person, 10 Car (" + Clock(t + 1000) + " to " +
                          Clock(t + 39000) + ")",
                      "cam-1:summary:d1:d39"};
  EXPECT_THAT(Accepted(), ElementsAre(Alone("d0"), summary));
  // Everything handled: the cursor at the last detection, nothing held or stored besides.
  EXPECT_EQ(r.Cursor, (Cursor{NewCursor("cam-1", "", 0).Binding, t + 39000, "d39"}));
  EXPECT_FALSE(r.Held.has_value());
  // Stored before the summary went out: its last detection.
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].FromMS, t);
  EXPECT_EQ(checkpoints[0].AfterID, "d0");
  EXPECT_EQ(checkpoints[0].GroupEndMS, 0);
  EXPECT_EQ(checkpoints[0].Closed, (Closing{"group", t + 39000, "d39"}));
}

TEST_F(SummaryTest, HeldDetectionsWaitForTheEndOfTheirGroup) {
  n.GroupMS = 10 * kMinute;
  const int64_t t = testing_support::NowMS() - kMinute;
  Add(0, t);
  Add(1, t + 1000, "car");
  Add(2, t + 2000);
  PollResult r = Cycle();
  ASSERT_TRUE(r.Status.ok());
  EXPECT_THAT(Accepted(), ElementsAre(Alone("d0")));
  // The group is open for ten minutes: the cursor stays at the detection sent, with the group's
  // end beside it; reading goes on after the held ones.
  EXPECT_EQ(r.Cursor.AfterID, "d0");
  EXPECT_EQ(r.Cursor.GroupEndMS, t + 10 * kMinute);
  EXPECT_EQ(r.Read.AfterID, "d2");
  ASSERT_TRUE(r.Held.has_value());
  EXPECT_EQ(r.Held->Count, 2u);
  // A quiet cycle changes nothing.
  r = Cycle();
  EXPECT_THAT(Accepted(), ElementsAre(Alone("d0")));
  EXPECT_EQ(r.Cursor.AfterID, "d0");

  // The first detection at the group's end closes it: the summary goes first, then the
  // detection alone, which opens the next group.
  Add(3, t + 10 * kMinute, "dog");
  Add(4, t + 10 * kMinute + 1);
  r = Cycle();
  ASSERT_TRUE(r.Status.ok());
  EXPECT_THAT(Accepted(), ElementsAre(Alone("d0"),
                                      Shown{"OSTRA summary: Porch",
                                            "Porch: 2 more detections in 600 s: 1 car, 1 person (" + Clock(t + 1000) +
                                                " to " + Clock(t + 2000) + ")",
                                            "cam-1:summary:d1:d2"},
                                      Alone("d3", "dog")));
  EXPECT_EQ(r.Cursor.AfterID, "d3");
  EXPECT_EQ(r.Cursor.GroupEndMS, t + 20 * kMinute);
  EXPECT_EQ(r.Held->Count, 1u);
}

TEST_F(SummaryTest, ARefusedSummaryIsRetriedWithTheSameDetectionsUnderTheSameID) {
  n.GroupMS = kMinute;
  const int64_t t = testing_support::NowMS() - 3 * kMinute;
  for (int i = 0; i < 5; ++i) Add(i, t + i * 1000);
  Add(5, t + kMinute);  // ends the group
  // Refused, then the answer lost (twice, in case the client tries a reused connection again).
  gotify.Script({Reply(200), Reply(500), Reply::Reset(), Reply::Reset()});
  PollResult r = Cycle();
  ASSERT_FALSE(r.Status.ok());
  EXPECT_EQ(r.Status.error().text(), "gotify delivery: HTTP 500");
  // The cursor stands at the detection sent; the closed summary is stored beside it.
  EXPECT_EQ(r.Cursor.AfterID, "d0");
  EXPECT_EQ(r.Cursor.Closed, (Closing{"group", t + 4000, "d4"}));
  EXPECT_EQ(r.Read.AfterID, "d4");

  for (int attempt = 0; attempt < 4 && !(r = Cycle()).Status.ok(); ++attempt) {
  }
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  std::vector<Shown> seen = Requests();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), Alone("d0"));
  EXPECT_EQ(seen.back(), Alone("d5"));
  seen = std::vector<Shown>(seen.begin() + 1, seen.end() - 1);
  EXPECT_EQ(seen.front().id, "cam-1:summary:d1:d4");
  EXPECT_THAT(seen.front().message, ::testing::StartsWith("Porch: 4 more detections in 60 s: 4 person ("));
  for (const Shown& s : seen) EXPECT_EQ(s, seen.front());
  // Stored once, before the first attempt.
  EXPECT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(r.Cursor.AfterID, "d5");
}

TEST_F(SummaryTest, AfterARestartAClosedSummaryCarriesTheSameDetections) {
  n.GroupMS = kMinute;
  const int64_t t = testing_support::NowMS() - 3 * kMinute;
  for (int i = 0; i < 4; ++i) Add(i, t + i * 1000, i == 2 ? "car" : "person");
  gotify.Script({Reply(200), Reply(503)});
  PollResult r = Cycle();
  ASSERT_FALSE(r.Status.ok());
  const Cursor stored = checkpoints.back();
  ASSERT_EQ(stored.Closed.LastID, "d3");
  const std::string first = Requests().back().message;

  // A new process starts from the stored cursor alone, with more detections in the feed, some
  // of them of the group's own time.
  for (int i = 4; i < 8; ++i) Add(i, t + 30000 + i);
  at = Position::At(stored);
  r = Cycle();
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  const std::vector<Shown> seen = Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].message, first);
  EXPECT_EQ(seen[2].id, "cam-1:summary:d1:d3");
  // What came after it was never held by the closed group: each goes out alone, as detections
  // after a group that has ended do, the first of them opening a group of its own.
  EXPECT_EQ(seen[3], Alone("d4"));
  EXPECT_EQ(seen[4].id, "cam-1:summary:d5:d7");
}

TEST_F(SummaryTest, AnOutageIsOneCatchUpThenFreshDetectionsAsUsual) {
  n.MaxAgeMS = 60 * kMinute;
  const int64_t now = testing_support::NowMS();
  const int64_t t = now - 10 * 60 * kMinute;  // ten hours ago
  for (int i = 0; i < 5000; ++i) Add(i, t + i * 1000, i % 3 == 0 ? "car" : "person");
  Add(5000, now - kMinute);
  Add(5001, now - kMinute + 1, "dog");
  PollResult r = Drain();
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  auto hhmm = [](int64_t ms) { return LocalTimeOf(ms).Time.substr(0, 5); };
  EXPECT_THAT(Accepted(), ElementsAre(Shown{"OSTRA summary: Porch",
                                            "Porch: 5000 detections from " + hhmm(t) + " to " + hhmm(t + 4999000) +
                                                " were held up: 3333 person, 1667 car",
                                            "cam-1:catch-up:d0:d4999"},
                                      Alone("d5000"), Alone("d5001", "dog")));
  EXPECT_EQ(r.Cursor.AfterID, "d5001");
  EXPECT_EQ(r.Cursor.Closed, Closing{});
  // Every page was read once; the held detections were counted, not kept.
  EXPECT_EQ(host.FeedRequests().size(), 51u);
}

TEST_F(SummaryTest, ACatchUpRetriedAfterARestartEndsWhereItEnded) {
  n.MaxAgeMS = 60 * kMinute;
  const int64_t t = testing_support::NowMS() - 5 * 60 * kMinute;
  for (int i = 0; i < 3; ++i) Add(i, t + i);
  gotify.Answer(500);
  PollResult r = Cycle();
  ASSERT_FALSE(r.Status.ok());
  ASSERT_EQ(checkpoints.size(), 1u);
  const Cursor stored = checkpoints.back();
  EXPECT_EQ(stored.Closed, (Closing{"catch-up", t + 2, "d2"}));
  EXPECT_EQ(stored.AfterID, "");

  // Meanwhile more of the backlog has grown old; the retry still carries the three.
  for (int i = 3; i < 6; ++i) Add(i, t + i);
  gotify.Answer(200);
  at = Position::At(stored);
  r = Cycle();
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  const auto accepted = Accepted();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].id, "cam-1:catch-up:d0:d2");
  EXPECT_THAT(accepted[0].message, ::testing::HasSubstr(": 3 detections from "));
  EXPECT_EQ(accepted[1].id, "cam-1:catch-up:d3:d5");
  EXPECT_EQ(r.Cursor.AfterID, "d5");
}

TEST_F(SummaryTest, QuietHoursAndCooldownWithGroups) {
  n.GroupMS = kMinute;
  n.Cooldown = std::make_shared<notifier::Cooldown>(5 * 60);
  // A quiet window of one minute, half an hour ago (on the local clock, as quiet hours are).
  const int64_t w = (testing_support::NowMS() - 30 * kMinute) / kMinute * kMinute;
  auto quiet = QuietHours::Parse(LocalTimeOf(w).Time.substr(0, 5) + "-" + LocalTimeOf(w + kMinute).Time.substr(0, 5));
  ASSERT_TRUE(quiet.ok()) << quiet.error().text();
  n.Quiet = std::make_shared<QuietHours>(*quiet);
  Add(0, w - 30000);                  // alone: opens a group until w + 30 s, and a cooldown
  Add(1, w - 20000);                  // held
  Add(2, w + 1000);                   // in the group's time, but quiet: passed over, not held
  Add(3, w + 91000);                  // ends the group; in the cooldown: passed over
  Add(4, w + 92000);                  // in the cooldown, no group open: passed over
  Add(5, w + 10 * kMinute, "car");    // alone: another label's cooldown; opens a group
  Add(6, w + 10 * kMinute + 30000);   // held, though in its label's cooldown
  PollResult r = Cycle();
  ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
  std::vector<std::string> ids;
  for (const Shown& s : Accepted()) ids.push_back(s.id);
  EXPECT_THAT(ids, ElementsAre("cam-1:notification:d0", "cam-1:summary:d1:d1", "cam-1:notification:d5",
                               "cam-1:summary:d6:d6"));
  EXPECT_EQ(r.Cursor.AfterID, "d6");
}

TEST_F(SummaryTest, WithoutGroupsOrCatchUpsNothingIsHeld) {
  const int64_t t = testing_support::NowMS() - 20 * 60 * kMinute;
  for (int i = 0; i < 3; ++i) Add(i, t + i);
  PollResult r = Cycle();
  ASSERT_TRUE(r.Status.ok());
  EXPECT_THAT(Accepted(), ElementsAre(Alone("d0"), Alone("d1"), Alone("d2")));
  EXPECT_EQ(*platform::json::Marshal(r.Cursor),
            R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-1","mode":"ingest"},"from_ms":)" +
                std::to_string(t + 2) + R"(,"after_id":"d2"})");
  EXPECT_THAT(checkpoints, IsEmpty());
}

}  // namespace
}  // namespace notifier

namespace notifier {
namespace {

// The summaries' own templates: their variables, the by_label list, and what is refused.
TEST(SummaryWordingTest, TemplatesRenderEveryVariable) {
  testing_support::LocalZone zone("UTC");
  Summary s{std::string(kGroupKind)};
  const int64_t t = 1700000000000;  // 2023-11-14T22:13:20Z
  s.Add({"a", t, "person", 0.9, ""});
  s.Add({"b", t + 1000, "Car", 0.9, ""});
  s.Add({"c", t + 2000, "PERSON ", 0.9, ""});
  s.Add({"d", t + 3000, "person", 0.9, ""});
  Wording w;
  w.Names = *LabelNames::Parse("person=Mensch");
  w.SummaryText = *Template::Parse(
      "{{camera_name}}/{{camera_id}} {{kind}} {{count}}: {{labels}}{{#by_label}} [{{label}}|{{label_name}}={{count}}]"
      "{{/by_label}} {{first_date}} {{first_time}}-{{last_time}} {{first_datetime}} {{last_datetime}} {{last_date}} "
      "{{seconds}}s {{delivery_id}}",
      Template::For::kSummary);
  w.SummaryTitle = *Template::Parse("{{#kind}}{{count}} in {{seconds}} s{{/kind}}", Template::For::kSummary);
  Message m{s.DeliveryID("cam-1"), std::string(kPluginID), "cam-1", " Porch ", Detection{"", s.LastMS, "", 0, ""}};
  ASSERT_TRUE(w.ApplySummary(m, s, 60).ok());
  EXPECT_EQ(m.Text(),
            "Porch/cam-1 group 4: 3 Mensch, 1 Car [person|Mensch=3] [Car|Car=1] 2023-11-14 22:13:20-22:13:23 "
            "2023-11-14T22:13:20Z 2023-11-14T22:13:23Z 2023-11-14 60s cam-1:summary:a:d");
  EXPECT_EQ(m.Title(), "4 in 60 s");
  // The built-in texts name the labels as first seen, most first.
  EXPECT_EQ(s.Text("Porch", 60), "Porch: 4 more detections in 60 s: 3 person, 1 Car (22:13:20 to 22:13:23)");
  s.Kind = std::string(kCatchUpKind);
  EXPECT_EQ(s.DeliveryID("cam-1"), "cam-1:catch-up:a:d");
  EXPECT_EQ(s.Text("Porch", 0), "Porch: 4 detections from 22:13 to 22:13 were held up: 3 person, 1 Car");
}

TEST(SummaryWordingTest, RefusedTemplates) {
  const std::string variables =
      "; the variables are camera_id, camera_name, kind, count, labels, by_label, first_time, last_time, first_date, "
      "last_date, first_datetime, last_datetime, seconds, delivery_id; in by_label, label, label_name, count";
  const std::pair<std::string, std::string> cases[] = {
      {"{{label}}", "names \"label\", which is no variable" + variables},
      {"{{#by_label}}{{confidence}}{{/by_label}}", "names \"confidence\", which is no variable" + variables},
      {"{{^by_label}}{{label_name}}{{/by_label}}", "names \"label_name\", which is no variable" + variables},
      {"{{#kind}", "does not parse: Unclosed tag at 0"},
  };
  for (const auto& [text, error] : cases) {
    auto t = Template::Parse(text, Template::For::kSummary);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().text(), error) << text;
  }
  EXPECT_TRUE(Template::Parse("{{#by_label}}{{label}}: {{count}} of {{camera_name}}{{/by_label}}",
                              Template::For::kSummary)
                  .ok());
  // A message template knows none of the summary's names.
  EXPECT_FALSE(Template::Parse("{{count}}").ok());
}

TEST(SummaryWordingTest, LabelsBeyondTheBoundAreCountedAsOther) {
  Summary s{std::string(kGroupKind)};
  for (size_t i = 0; i < Summary::kMaxLabels + 3; ++i) s.Add({"x", 1, "label" + std::to_string(i), 1, ""});
  s.Add({"x", 1, "label0", 1, ""});
  EXPECT_EQ(s.Labels.size(), Summary::kMaxLabels);
  EXPECT_EQ(s.Other, 3u);
  EXPECT_EQ(s.Count, Summary::kMaxLabels + 4);
  const std::string text = LabelCounts(s, [](std::string_view l) { return l; });
  EXPECT_TRUE(text.starts_with("2 label0, 1 label1, 1 label10, ")) << text;
  EXPECT_TRUE(text.ends_with(", 3 other")) << text;
}

}  // namespace
}  // namespace notifier
