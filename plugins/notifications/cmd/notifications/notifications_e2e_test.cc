// The real binary against a loopback host and webhook receiver: start-up failures with their
// one log line and exit status 2, a healthy run that is silent and delivers signed
// notifications, retries under the same delivery identifier, restarts from the stored cursor,
// and the orderly stop on SIGTERM and SIGINT with status 0. The binary polls every 5 seconds,
// so only the retry case waits for a second cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/feed.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using Seen = testing_support::WireRequest;
using ::testing::HasSubstr;
using testing_support::Eventually;
using testing_support::ExitStatus;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::Process;
using testing_support::Reply;

constexpr char kCamera[] = "cam-1";
constexpr char kHealthy[] = R"({"ready":true,"health":"notification delivery active"})";
constexpr char kUnhealthy[] =
    R"({"ready":false,"health":"notification delivery failed; check support logs"})";
// Exits are expected within this; the faults they guard against take 20 s or forever.
constexpr std::chrono::seconds kPrompt{5};

bool Matches(const std::string& line, const std::string& re) {
  return std::regex_match(line, std::regex(re));
}

std::string HMACHex(const std::string& key, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

class NotificationsE2E : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"CAMERA_ID", kCamera},
            {"OSTRA_PLUGIN_STATE_DIR", StateDir()},
            {"PROVIDER", "webhook"},
            {"WEBHOOK_URL", receiver_.URL("/hook")}};
  }
  std::string StateDir() const { return dir_.Join("state"); }
  std::string CursorPath() const { return dir_.Join("state/cursor.json"); }

  std::unique_ptr<Process> Start(std::map<std::string, std::string> env) {
    auto p = Process::Start({NOTIFICATIONS_BIN, {}, std::move(env)});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Waits for `condition`, giving up early when the child has ended.
  static bool WaitFor(Process& p, const std::function<bool()>& condition) {
    return Eventually([&] { return condition() || !p.Running(); }) && condition();
  }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  FakeReceiver receiver_;
};

TEST_F(NotificationsE2E, HealthyRunDeliversSignedAndRestartContinues) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d0", t - 1, "car", 0.99, "cam"});  // filtered out by label
  host_.Add({"d1", t, "Person", 0.75, "cam"});
  std::map<std::string, std::string> env = Env();
  env["LABELS"] = "person, dog";
  env["MINIMUM_CONFIDENCE"] = "0.5";
  env["CAMERA_NAME"] = "Front door";
  env["WEBHOOK_SECRET"] = " s3cret ";  // taken as it is, spaces included

  auto p = Start(env);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return !host_.Heartbeats().empty(); })) << p->Stderr();
  EXPECT_EQ(host_.Heartbeats()[0].body, kHealthy);

  std::vector<Seen> d = receiver_.Requests();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Plugin"), "com.quilvane.notifications");
  EXPECT_EQ(d[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Signature"), "sha256=" + HMACHex(" s3cret ", d[0].body));
  EXPECT_EQ(d[0].body, R"({"delivery_id":"cam-1:notification:d1","plugin_id":"com.quilvane.notifications",)"
                       R"("camera_id":"cam-1","camera_name":"Front door","detection":{"id":"d1","time_ms":)" +
                           std::to_string(t) + R"(,"label":"Person","confidence":0.75,"source":"cam"}})");
  // The cursor is stored before the heartbeat that follows the delivery.
  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t) + R"(,"after_id":"d1"})"));

  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_EQ(p->Stderr(), "");

  // A restart reads on from the stored position and delivers nothing again.
  size_t feed_before = host_.FeedRequests().size();
  size_t beats_before = host_.Heartbeats().size();
  auto again = Start(env);
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitFor(*again, [&] { return host_.Heartbeats().size() > beats_before; })) << again->Stderr();
  Seen first = host_.FeedRequests().at(feed_before);
  EXPECT_EQ(first.Param("from"), std::to_string(t));
  EXPECT_EQ(first.Param("after_id"), "d1");
  EXPECT_EQ(host_.Heartbeats().back().body, kHealthy);
  EXPECT_EQ(receiver_.Requests().size(), 1u);

  ASSERT_TRUE(again->Signal(SIGINT).ok());
  EXPECT_EQ(again->Wait(kPrompt), ExitStatus::Code(0));
  EXPECT_EQ(again->Stdout(), "");
  EXPECT_EQ(again->Stderr(), "");
}

TEST_F(NotificationsE2E, StartupFailuresLogOneLineAndExit2) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string line;  // regular expression for the one stderr line
  };
  std::map<std::string, std::string> no_camera = Env();
  no_camera.erase("CAMERA_ID");
  const std::vector<Case> cases = {
      {"no camera", no_camera,
       R"re(time=\S+ level=ERROR msg=config err="OSTRA base URL, camera, state directory, and supported provider are required")re"},
      // The parse error wins although nothing else is configured either.
      {"confidence abc",
       {{"MINIMUM_CONFIDENCE", "abc"}},
       R"re(time=\S+ level=ERROR msg=config err="[a-z_]+: parsing \\"abc\\": invalid syntax")re"},
  };
  for (const Case& c : cases) {
    auto p = Start(c.env);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(), ExitStatus::Code(2)) << c.what;
    std::vector<std::string> lines = p->StderrLines();
    ASSERT_EQ(lines.size(), 1u) << c.what << ": " << p->Stderr();
    EXPECT_TRUE(Matches(lines[0], c.line)) << lines[0];
    EXPECT_EQ(p->Stdout(), "");
  }
  EXPECT_TRUE(host_.FeedRequests().empty());
  EXPECT_TRUE(host_.Heartbeats().empty());
  EXPECT_FALSE(std::filesystem::exists(StateDir()));
}

TEST_F(NotificationsE2E, UndecodableCursorFileStopsStartup) {
  std::filesystem::create_directories(StateDir());
  std::ofstream(CursorPath()) << "not json\n";
  auto p = Start(Env());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), ExitStatus::Code(2));
  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_TRUE(Matches(lines[0], R"(time=\S+ level=ERROR msg=cursor err="decode cursor: .*")")) << lines[0];
  EXPECT_EQ(testing_support::ReadFile(CursorPath()), "not json\n");
  EXPECT_TRUE(host_.FeedRequests().empty());
  EXPECT_TRUE(host_.Heartbeats().empty());
}

TEST_F(NotificationsE2E, FailedDeliveryIsLoggedAndRetriedNextCycle) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d1", t, "person", 0.9, ""});
  receiver_.Script({500});

  auto p = Start(Env());
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return host_.Heartbeats().size() >= 2; })) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));

  auto hb = host_.Heartbeats();
  EXPECT_EQ(hb[0].body, kUnhealthy);
  EXPECT_EQ(hb[1].body, kHealthy);
  std::vector<Seen> d = receiver_.Requests();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[1].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[1].body, d[0].body);

  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_TRUE(Matches(lines[0], R"(time=\S+ level=WARN msg=poll err="post webhook: HTTP 500")")) << lines[0];
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(NotificationsE2E, TerminateDuringDeliveryStoresProgressAndExits) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d1", t, "person", 0.9, ""});
  host_.Add({"d2", t + 1, "person", 0.9, ""});
  receiver_.Script({200, Reply::Hang()});

  auto p = Start(Env());
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return receiver_.Requests().size() >= 2; })) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));

  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t) + R"(,"after_id":"d1"})"));
  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_TRUE(Matches(lines[0], R"(time=\S+ level=WARN msg=poll err="post webhook: .*")")) << lines[0];
  EXPECT_EQ(p->Stdout(), "");
}

}  // namespace
