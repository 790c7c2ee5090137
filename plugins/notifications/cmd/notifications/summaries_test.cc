// Fewer messages, in-process against a loopback host, loopback receivers and a real mosquitto
// broker: a burst is one message and one summary for a phone while MQTT gets every record; the
// metrics count what the summaries carried; a restart in the middle of a group neither sends a
// held detection alone nor holds back the next group's first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "notifications/service.h"
#include "platform/http.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/mosquitto_broker.h"
#include "testing/running_service.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::Eventually;
using testing_support::FakeHost;
using testing_support::FakeReceiver;

constexpr char kCamera[] = "cam-1";

class SummariesTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::http::GlobalInit(); }

  void Add(int number, int64_t ms, const char* label = "person") {
    std::string id = "d";  // by append: g++ 12 at -O3 misreads "d" + string as overlapping
    id.append(std::to_string(number));
    host_.Add({id, ms, label, 0.9, "cam"});
  }
  std::string Cursor() const { return testing_support::ReadFile(dir_.Join("state/cursor.json")); }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
};

TEST_F(SummariesTest, ABurstIsTwoPushesAndEveryRecordOnMQTT) {
  auto broker = testing_support::MosquittoBroker::Start({});
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  testing_support::MQTTSubscriber sub((*broker)->port(), "", "", "ostra/#");
  ASSERT_TRUE(sub.WaitSubscribed());
  FakeReceiver ntfy;
  // 40 detections within 40 s, ending a minute ago: the group has ended when they are read.
  const int64_t t = testing_support::NowMS() - 100'000;
  for (int i = 0; i < 40; ++i) Add(i, t + i * 1000, i % 5 == 4 ? "car" : "person");
  // Where both destinations start: before the burst, which a fresh start (a minute back) would
  // not reach.
  ASSERT_TRUE(notifier::SaveCursor(dir_.Join("state/cursor.json"), notifier::NewCursor(kCamera, "", t - 1)).ok());
  RunningService svc(dir_, {{"OSTRA_BASE_URL", host_.URL()},
                            {"CAMERA_ID", kCamera},
                            {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")},
                            {"PROVIDER", "ntfy,mqtt"},
                            {"NTFY_URL", ntfy.URL("/front-door")},
                            {"NTFY_GROUP_SECONDS", "60"},
                            {"MQTT_URL", (*broker)->url()},
                            {"METRICS_FILE", dir_.Join("cam.prom")}});
  ASSERT_TRUE(sub.WaitMessages(40));
  ASSERT_TRUE(Eventually([&] { return ntfy.Accepted().size() == 2; }));
  const std::string prom = dir_.Join("cam.prom");
  const std::string summaries =
      R"(notifications_summaries_total{camera_id="cam-1",destination="ntfy",kind="group"} 1)";
  ASSERT_TRUE(Eventually([&] { return testing_support::ReadFile(prom).find(summaries) != std::string::npos; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  const auto pushes = ntfy.Accepted();
  EXPECT_EQ(pushes[0].body, "OSTRA: cam-1 detected person (90%)");
  EXPECT_EQ(pushes[0].HeaderValue("Title"), "OSTRA detection: person");
  EXPECT_THAT(pushes[1].body, StartsWith("cam-1: 39 more detections in 60 s: 31 person, 8 car ("));
  EXPECT_EQ(pushes[1].HeaderValue("Title"), "OSTRA summary: cam-1");
  // No tag: a summary is of several labels.
  EXPECT_EQ(pushes[1].Header("Tags"), nullptr);
  EXPECT_EQ(sub.Messages().size(), 40u);
  EXPECT_TRUE(svc.LogLines().empty());

  const std::string text = testing_support::ReadFile(prom);
  EXPECT_THAT(text, HasSubstr(R"(notifications_summarized_total{camera_id="cam-1",destination="ntfy",kind="group"} 39)"));
  EXPECT_THAT(text, HasSubstr(R"(notifications_summaries_total{camera_id="cam-1",destination="mqtt",kind="group"} 0)"));
  EXPECT_THAT(text, HasSubstr(R"(notifications_deliveries_total{camera_id="cam-1",destination="ntfy",outcome="accepted"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(notifications_deliveries_total{camera_id="cam-1",destination="mqtt",outcome="accepted"} 40)"));
  // Each destination's own file: ntfy's at the summary's last detection, with nothing held.
  EXPECT_THAT(testing_support::ReadFile(dir_.Join("state/cursor-ntfy.json")),
              HasSubstr(R"("from_ms":)" + std::to_string(t + 39000) + R"(,"after_id":"d39"})"));
}

TEST_F(SummariesTest, ARestartInTheMiddleOfAGroup) {
  FakeReceiver gotify;
  // The group opened by d0 ends four seconds from now; d1 is held in it.
  const int64_t t = testing_support::NowMS() - 56'000;
  Add(0, t);
  Add(1, t + 1000, "car");
  const std::map<std::string, std::string> env = {{"OSTRA_BASE_URL", host_.URL()},
                                                  {"CAMERA_ID", kCamera},
                                                  {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")},
                                                  {"PROVIDER", "gotify"},
                                                  {"GOTIFY_URL", gotify.URL()},
                                                  {"GOTIFY_TOKEN", "tok"},
                                                  {"GROUP_SECONDS", "60"}};
  {
    RunningService svc(dir_, env);
    ASSERT_TRUE(Eventually([&] { return Cursor().find(R"("group_end_ms":)") != std::string::npos; }));
    EXPECT_EQ(svc.Stop(), kExitStopped);
  }
  ASSERT_EQ(gotify.Accepted().size(), 1u);
  EXPECT_THAT(Cursor(), HasSubstr(R"("after_id":"d0","group_end_ms":)" + std::to_string(t + 60'000) + "}"));

  // The next process holds d1 too, and sends its summary once the group has ended; the first
  // detection after the group still goes out at once.
  Add(2, t + 61'000);
  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return gotify.Accepted().size() == 3; }, std::chrono::seconds(15)));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  std::vector<std::string> ids, titles;
  for (const auto& r : gotify.Accepted()) {
    const size_t at = r.body.find(R"("ostra::delivery":{"id":")") + 25;
    ids.push_back(r.body.substr(at, r.body.find('"', at) - at));
    const size_t title = r.body.find(R"("title":")") + 9;
    titles.push_back(r.body.substr(title, r.body.find('"', title) - title));
  }
  EXPECT_THAT(ids, ElementsAre("cam-1:notification:d0", "cam-1:summary:d1:d1", "cam-1:notification:d2"));
  EXPECT_THAT(titles, ElementsAre("OSTRA detection: person", "OSTRA summary: cam-1", "OSTRA detection: person"));
}

}  // namespace
}  // namespace service
