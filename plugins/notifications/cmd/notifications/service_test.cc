// The poll loop in-process, against a loopback host and webhook receiver, with a short period:
// what is stored when, what is logged, and what the heartbeat reports after each cycle.
#include "notifications/service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "notifications/running_service.h"
#include "platform/http.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/feed.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace service {
namespace {

using Seen = testing_support::WireRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Eventually;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::Reply;

constexpr char kCamera[] = "cam-1";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::http::GlobalInit(); }

  std::map<std::string, std::string> Env() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"CAMERA_ID", kCamera},
            {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")},
            {"PROVIDER", "webhook"},
            {"WEBHOOK_URL", receiver_.URL("/hook")}};
  }
  std::string CursorPath() const { return dir_.Join("state/cursor.json"); }

  // The err value of a "poll" warning line, unquoted only as far as the tests need.
  static std::optional<std::string> PollError(const std::string& line) {
    static const std::regex re(R"re(time=\S+ level=WARN msg=poll err=(.*))re");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return std::nullopt;
    return m[1].str();
  }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  FakeReceiver receiver_;
};

TEST_F(ServiceTest, HealthyLoopIsSilentAndHeartbeatsEveryCycle) {
  int64_t before = testing_support::NowMS();
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 3; }));
  int64_t after = testing_support::NowMS();
  EXPECT_EQ(svc.Stop(), kExitStopped);

  for (const Seen& hb : host_.Heartbeats()) {
    EXPECT_EQ(hb.body, R"({"ready":true,"health":"notification delivery active"})");
  }
  std::vector<Seen> feed = host_.FeedRequests();
  ASSERT_FALSE(feed.empty());
  // A fresh cursor starts 60 seconds before start-up, and is not written until it moves.
  int64_t from = std::stoll(feed[0].Param("from"));
  EXPECT_GE(from, before - 60000);
  EXPECT_LE(from, after - 60000);
  for (const Seen& r : feed) EXPECT_EQ(r.Param("from"), feed[0].Param("from"));
  EXPECT_FALSE(Exists(CursorPath()));
  EXPECT_TRUE(svc.LogLines().empty());
}

TEST_F(ServiceTest, FailedDeliveryStoresProgressAndIsRetriedUnderTheSameID) {
  int64_t t = testing_support::NowMS() - 5000;
  host_.Add({"d1", t, "person", 0.9, "cam"});
  host_.Add({"d2", t + 1, "person", 0.9, "cam"});
  host_.Add({"d3", t + 2, "person", 0.9, "cam"});
  receiver_.Script({200, 500});

  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return receiver_.Requests().size() >= 4; }));
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 2; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  std::vector<Seen> d = receiver_.Requests();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[1].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d2");
  EXPECT_EQ(d[2].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d2");
  EXPECT_EQ(d[2].body, d[1].body);
  EXPECT_EQ(d[3].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d3");

  // The second cycle continued from the first detection.
  std::vector<Seen> feed = host_.FeedRequests();
  ASSERT_GE(feed.size(), 2u);
  EXPECT_EQ(feed[1].Param("after_id"), "d1");
  EXPECT_EQ(feed[1].Param("from"), std::to_string(t));

  auto hb = host_.Heartbeats();
  EXPECT_EQ(hb[0].body, R"({"ready":false,"health":"notification delivery failed; check support logs"})");
  EXPECT_EQ(hb[1].body, R"({"ready":true,"health":"notification delivery active"})");

  std::vector<std::string> lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(PollError(lines[0]), "\"post webhook: HTTP 500\"");
  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t + 2) + R"(,"after_id":"d3"})"));
}

TEST_F(ServiceTest, FailedSaveIsReportedInsteadOfThePollAndTheCursorIsKept) {
  std::map<std::string, std::string> env = Env();
  env["OSTRA_PLUGIN_STATE_DIR"] = dir_.Join("blocker/state");
  RunningService svc(dir_, env);
  // Once the (fresh) cursor is loaded, a regular file takes the place of a directory on the
  // state path, so that no cursor can be written from then on.
  ASSERT_TRUE(Eventually([&] { return !host_.Heartbeats().empty(); }));
  std::ofstream(dir_.Join("blocker")) << "x";
  int64_t t = testing_support::NowMS() - 5000;
  receiver_.Script({200, 500});  // next cycle: d1 accepted, d2 fails: the poll moved and failed
  host_.Add({"d1", t, "person", 0.9, ""});
  host_.Add({"d2", t + 1, "person", 0.9, ""});
  ASSERT_TRUE(Eventually([&] { return receiver_.Requests().size() >= 4; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  // Every cycle started from the loaded cursor: the moves were never held.
  for (const Seen& r : host_.FeedRequests()) {
    EXPECT_FALSE(r.HasParam("after_id"));
    EXPECT_EQ(r.Param("from"), host_.FeedRequests()[0].Param("from"));
  }
  std::vector<Seen> d = receiver_.Requests();
  EXPECT_EQ(d[2].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[3].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d2");

  std::vector<std::string> lines = svc.LogLines();
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    std::optional<std::string> err = PollError(line);
    ASSERT_TRUE(err) << line;
    EXPECT_THAT(*err, HasSubstr("cursor")) << line;
    EXPECT_THAT(*err, Not(HasSubstr("HTTP 500"))) << line;
  }
  EXPECT_EQ(host_.Heartbeats().back().body,
            R"({"ready":false,"health":"notification delivery failed; check support logs"})");
}

TEST_F(ServiceTest, CooldownPassesOverABurst) {
  // A person standing in front of the camera for five seconds, a car driving by, and the person
  // still there ten seconds after the first notification.
  int64_t t = testing_support::NowMS() - 30000;
  for (int i = 0; i < 5; ++i) host_.Add({"p" + std::to_string(i), t + i * 1000, "person", 0.9, "cam"});
  host_.Add({"car", t + 500, "car", 0.9, "cam"});
  host_.Add({"p5", t + 10000, " Person", 0.9, "cam"});
  std::map<std::string, std::string> env = Env();
  env["COOLDOWN_SECONDS"] = "10";

  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 2; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  std::vector<std::string> ids;
  for (const Seen& r : receiver_.Requests()) ids.push_back(r.HeaderValue("X-OSTRA-Delivery-ID"));
  EXPECT_EQ(ids, (std::vector<std::string>{"cam-1:notification:p0", "cam-1:notification:car",
                                           "cam-1:notification:p5"}));
  // The passed-over detections are behind the stored cursor: the next poll continued after p5.
  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t + 10000) + R"(,"after_id":"p5"})"));
  EXPECT_EQ(host_.FeedRequests().back().Param("after_id"), "p5");
  EXPECT_TRUE(svc.LogLines().empty());
}

TEST_F(ServiceTest, RejectedHeartbeatChangesNothing) {
  host_.SetHeartbeatStatus(500);
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 3; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  EXPECT_TRUE(svc.LogLines().empty());
}

TEST_F(ServiceTest, RejectedConfigurationFailsEveryPollWithoutRequests) {
  std::map<std::string, std::string> env = Env();
  env["MINIMUM_CONFIDENCE"] = "1.5";
  RunningService svc(dir_, env);
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() >= 2; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);

  EXPECT_TRUE(host_.FeedRequests().empty());
  std::vector<std::string> lines = svc.LogLines();
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(PollError(line), "\"minimum_confidence must be between 0 and 1\"");
  }
  for (const Seen& hb : host_.Heartbeats()) {
    EXPECT_EQ(hb.body, R"({"ready":false,"health":"notification delivery failed; check support logs"})");
  }
}

// A receiver that answers 429 and names a wait gets no attempt before it is over: one "poll"
// line for the whole wait, heartbeats not ready meanwhile, then the same delivery again.
TEST_F(ServiceTest, ANamedWaitIsHonouredWithOneDestinationToo) {
  host_.Add({"d1", testing_support::NowMS() - 5000, "person", 0.9, "cam"});
  receiver_.Script({Reply(429).WithHeader("Retry-After", "1")});
  RunningService svc(dir_, Env());
  ASSERT_TRUE(Eventually([&] { return receiver_.Requests().size() == 1 && host_.Heartbeats().size() >= 3; }));
  EXPECT_EQ(receiver_.Requests().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return receiver_.Accepted().size() == 1; }));
  EXPECT_EQ(svc.Stop(), kExitStopped);
  const auto beats = host_.Heartbeats();
  EXPECT_EQ(beats[1].body, R"({"ready":false,"health":"notification delivery failed; check support logs"})");
  const auto lines = svc.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(PollError(lines[0]), "\"post webhook: HTTP 429, retry after 1 s\"");
  EXPECT_EQ(receiver_.Requests()[0].HeaderValue("X-Ostra-Delivery-Id"),
            receiver_.Accepted()[0].HeaderValue("X-Ostra-Delivery-Id"));
}

}  // namespace
}  // namespace service
