// The real notifications-check binary against a loopback host and receiver: its exit statuses,
// the environment file (and nothing of the caller's environment beyond what it keeps), the dry
// run that sends nothing, the JSON on standard output, SIGINT in the middle of a delivery, and a
// running service for the same camera that sees nothing of the check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/feed.h"
#include "testing/process.h"
#include "testing/running_service.h"
#include "testing/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Eventually;
using testing_support::ExitStatus;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::Process;
using testing_support::Reply;

constexpr char kCamera[] = "cam-1";
constexpr char kSecret[] = "hook-secret-Zr4";
using Env = std::map<std::string, std::string>;

class CheckE2E : public ::testing::Test {
 protected:
  Env Good() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"OSTRA_API_TOKEN", "tok"},
            {"CAMERA_ID", kCamera},
            {"CAMERA_NAME", "Front door"},
            {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")},
            {"PROVIDER", "webhook"},
            {"WEBHOOK_URL", receiver_.URL("/hook")},
            {"WEBHOOK_SECRET", kSecret}};
  }

  std::unique_ptr<Process> Start(Env env, std::vector<std::string> args = {}) {
    env.emplace("PATH", "/usr/bin:/bin");
    auto p = Process::Start({NOTIFICATIONS_CHECK_BIN, std::move(args), std::move(env)});
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Runs it to its end.
  struct Ran {
    ExitStatus status;
    std::string out, err;
  };
  Ran Check(Env env, std::vector<std::string> args = {}) {
    std::unique_ptr<Process> p = Start(std::move(env), std::move(args));
    if (!p) return {};
    std::optional<ExitStatus> st = p->Wait();
    EXPECT_TRUE(st.has_value()) << "still running";
    return {st.value_or(ExitStatus{}), p->Stdout(), p->Stderr()};
  }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  FakeReceiver receiver_;
};

TEST_F(CheckE2E, ExitStatusSaysWhatFailed) {
  struct Case {
    std::string what;
    std::function<void(Env&)> arrange;
    std::vector<std::string> args;
    int code;
    std::string err;  // part of standard error
  };
  const Case cases[] = {
      {"all passed", [](Env&) {}, {}, 0, ""},
      {"help", [](Env&) {}, {"--help"}, 0, ""},
      {"token refused", [this](Env&) { host_.FailFeed(Reply(401)); }, {}, 1, ""},
      {"delivery refused", [this](Env&) { receiver_.Answer(Reply(500)); }, {}, 1, ""},
      {"no camera", [](Env& e) { e.erase("CAMERA_ID"); }, {}, 2, ""},
      {"unknown option", [](Env&) {}, {"--bogus"}, 2, "unknown option \"--bogus\""},
      {"destination not configured",
       [](Env&) {},
       {"--destination", "ntfy"},
       2,
       "--destination names \"ntfy\", which PROVIDER does not name (it names webhook)"},
      {"missing env file",
       [](Env&) {},
       {"--env-file", "/nonexistent/front-door.env"},
       2,
       "--env-file: open /nonexistent/front-door.env: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.ServeFeed();
    receiver_.Answer(Reply(200));
    Env env = Good();
    c.arrange(env);
    const Ran r = Check(env, c.args);
    EXPECT_EQ(r.status, ExitStatus::Code(c.code)) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kSecret)));
  }
}

TEST_F(CheckE2E, JSONOnStandardOutput) {
  const Ran r = Check(Good(), {"--json"});
  EXPECT_EQ(r.status, ExitStatus::Code(0)) << r.err;
  rapidjson::Document doc;
  doc.Parse(r.out.c_str());
  ASSERT_TRUE(doc.IsArray()) << r.out;
  ASSERT_EQ(doc.Size(), 3u);
  const char* steps[] = {"configuration", "host", "destination"};
  for (rapidjson::SizeType i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(doc[i]["step"].GetString()), steps[i]);
    EXPECT_TRUE(doc[i]["ok"].GetBool());
  }
  EXPECT_EQ(std::string(doc[2]["destination"].GetString()), "webhook");
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(CheckE2E, EnvFileIsTheWholeConfiguration) {
  const std::string path = dir_.Join("front-door.env");
  std::ofstream(path) << "# /etc/notifications/front-door.env\n"
                      << "; written by hand\n"
                      << "\n"
                      << "OSTRA_BASE_URL=" << host_.URL() << "\n"
                      << "CAMERA_ID=\"" << kCamera << "\"\n"
                      << "CAMERA_NAME='Front door'   \n"
                      << "OSTRA_PLUGIN_STATE_DIR=" << dir_.Join("state") << "\n"
                      << "PROVIDER=webhook\n"
                      << "WEBHOOK_URL=" << receiver_.URL() << "\\\n"
                      << "/hook\n"
                      << "WEBHOOK_SECRET=\"with \\\"quotes\\\" and \\$dollar\"\n"
                      << "this line has no equals sign\n"
                      << "OSTRA_API_TOKEN=token-from-file\n";
  Env shell = {{"CAMERA_NAME", "Leaked"}, {"SOURCE", "leaked"}, {"OSTRA_API_TOKEN", "leaked-token"}};
  const Ran r = Check(shell, {"--env-file", path});
  EXPECT_EQ(r.status, ExitStatus::Code(0)) << r.out << r.err;
  EXPECT_EQ(r.err, "notifications-check: " + path + ": line 12: no \"=\", line ignored\n");

  const std::vector<testing_support::WireRequest> feed = host_.FeedRequests();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].HeaderValue("Authorization"), "Bearer token-from-file");
  EXPECT_FALSE(feed[0].HasParam("source"));
  ASSERT_EQ(receiver_.Requests().size(), 1u);
  const testing_support::WireRequest hook = receiver_.Requests()[0];
  EXPECT_EQ(hook.Path(), "/hook");
  EXPECT_THAT(hook.body, HasSubstr("\"camera_name\":\"Front door\""));
  EXPECT_EQ(hook.HeaderValue("X-OSTRA-Signature"),
            "sha256=" + platform::digest::HMACSHA256Hex("with \"quotes\" and $dollar", hook.body));
}

TEST_F(CheckE2E, DryRunSendsNothing) {
  const Ran r = Check(Good(), {"--dry-run", "--json"});
  EXPECT_EQ(r.status, ExitStatus::Code(0)) << r.err;
  EXPECT_TRUE(receiver_.Requests().empty());
  rapidjson::Document doc;
  doc.Parse(r.out.c_str());
  ASSERT_TRUE(doc.IsArray()) << r.out;
  ASSERT_EQ(doc.Size(), 3u);
  const rapidjson::Value& w = doc[2]["would_send"];
  ASSERT_TRUE(w.IsObject()) << r.out;
  EXPECT_EQ(std::string(w["method"].GetString()), "POST");
  EXPECT_EQ(std::string(w["url"].GetString()), receiver_.URL("/hook"));
  EXPECT_THAT(std::string(w["body"].GetString()), HasSubstr("\"delivery_id\":\"cam-1:test:"));
  EXPECT_THAT(r.out, Not(HasSubstr(kSecret)));

  // The table shows the same.
  const Ran table = Check(Good(), {"--dry-run"});
  EXPECT_THAT(table.out, HasSubstr("    would send: POST " + receiver_.URL("/hook") + "\n"));
  EXPECT_TRUE(receiver_.Requests().empty());
}

TEST_F(CheckE2E, InterruptStopsTheDeliveryInFlight) {
  receiver_.Answer(Reply::Hang());
  std::unique_ptr<Process> p = Start(Good());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Eventually([&] { return !receiver_.Requests().empty(); }));
  ASSERT_TRUE(p->Signal(SIGINT).ok());
  std::optional<ExitStatus> st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, ExitStatus::Code(1));
  // Cancelled, not timed out: the 20-second limit would name itself.
  EXPECT_THAT(p->Stdout(), HasSubstr("context canceled"));
  EXPECT_THAT(p->Stdout(), Not(HasSubstr("time limit")));
}

// The service for the same camera, running in-process: its heartbeats and its cursor file are
// the same before and after the check, and the check's one feed request is its own.
TEST_F(CheckE2E, RunningServiceSeesNothingOfTheCheck) {
  host_.Add({"d1", testing_support::NowMS() - 5000, "person", 0.9, ""});
  // One cycle at start, then an hour's wait: every heartbeat after the first would be the check's.
  service::RunningService svc(dir_, Good(), std::chrono::hours(1));
  ASSERT_TRUE(Eventually([&] { return host_.Heartbeats().size() == 1 && receiver_.Requests().size() == 1; }));
  const std::string cursor_path = dir_.Join("state/cursor.json");
  ASSERT_TRUE(Eventually([&] { return !testing_support::ReadFile(cursor_path).empty(); }));
  const std::string cursor = testing_support::ReadFile(cursor_path);
  const auto cursor_time = std::filesystem::last_write_time(cursor_path);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("state"))) files.push_back(e.path());

  const Ran r = Check(Good());
  EXPECT_EQ(r.status, ExitStatus::Code(0)) << r.out << r.err;

  EXPECT_EQ(host_.Heartbeats().size(), 1u);
  EXPECT_EQ(testing_support::ReadFile(cursor_path), cursor);
  EXPECT_EQ(std::filesystem::last_write_time(cursor_path), cursor_time);
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join("state"))) after.push_back(e.path());
  EXPECT_EQ(after, files);
  const std::vector<testing_support::WireRequest> feed = host_.FeedRequests();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[1].Param("limit"), "1");
  ASSERT_EQ(receiver_.Requests().size(), 2u);
  EXPECT_EQ(receiver_.Requests()[0].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_THAT(receiver_.Requests()[1].HeaderValue("X-OSTRA-Delivery-ID"), StartsWith("cam-1:test:"));

  EXPECT_EQ(svc.Stop(), service::kExitStopped);
  EXPECT_TRUE(svc.LogLines().empty());
}

}  // namespace
