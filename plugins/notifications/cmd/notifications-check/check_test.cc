// The check in-process, against loopback servers only: the configuration's problems all listed
// with the service's texts, the host's answers, a test notification to every row of the
// provider table (accepted, and refused with the service's text), the made-up detection each
// gets, the dry run that sends nothing and shows no secret, and the table and JSON.
#include "notifications-check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notifier/providers.h"
#include "platform/digest.h"
#include "testing/destination_contract.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/feed.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace check {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::Reply;

constexpr char kCamera[] = "cam-1";
constexpr char kToken[] = "host-token-9Qx";

using Env = std::map<std::string, std::string>;

// What a row says, in one comparable text: "step destination ok|FAILED error".
std::string Said(const Row& r) {
  std::string s = r.step;
  if (!r.destination.empty()) s += " " + r.destination;
  s += r.ok ? " ok" : " FAILED";
  if (!r.error.empty()) s += " " + r.error;
  return s;
}

std::vector<std::string> Said(const Report& report) {
  std::vector<std::string> out;
  for (const Row& r : report.rows) out.push_back(Said(r));
  return out;
}

class CheckTest : public ::testing::Test {
 protected:
  Env Base() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"OSTRA_API_TOKEN", kToken},
            {"CAMERA_ID", kCamera},
            {"CAMERA_NAME", "Front door"},
            {"OSTRA_PLUGIN_STATE_DIR", dir_.Join("state")}};
  }

  Report Check(const Env& env, Options options = {}) {
    options.getenv = [env](const char* name) -> std::string {
      auto it = env.find(name);
      return it == env.end() ? "" : it->second;
    };
    return check::Run(ctx_, options);
  }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  FakeReceiver receiver_;
  platform::Context ctx_;
};

// ---------------------------------------------------------------------------------------------
// 1. The configuration

TEST_F(CheckTest, ConfigurationListsEveryProblemWithTheServiceTexts) {
  // Each problem alone, as the service's start-up reports it.
  const Env bad = {{"MINIMUM_CONFIDENCE", "abc"}, {"MAX_PAGES_PER_TICK", "0"}, {"CAMERA_ID", ""}};
  std::vector<std::string> alone;
  for (const auto& [variable, value] : bad) {
    Env env = Base();
    env["PROVIDER"] = "webhook";
    env["WEBHOOK_URL"] = receiver_.URL("/hook");
    env[variable] = value;
    platform::Result<service::config> c = service::fromEnv([&env](const char* name) -> std::string {
      auto it = env.find(name);
      return it == env.end() ? "" : it->second;
    });
    ASSERT_FALSE(c.ok()) << variable;
    alone.push_back("configuration FAILED " + c.error().text());
  }

  Env env = Base();
  env["PROVIDER"] = "webhook";
  env["WEBHOOK_URL"] = receiver_.URL("/hook");
  for (const auto& [variable, value] : bad) env[variable] = value;
  const Report report = Check(env);
  // In the service's read order: the confidence, the pages, the requirements.
  EXPECT_THAT(Said(report), ElementsAre(alone[2], alone[1], alone[0]));
  EXPECT_EQ(report.status, kExitUnusable);
  // The service would not start: nothing is asked of the host or sent.
  EXPECT_TRUE(host_.FeedRequests().empty());
  EXPECT_TRUE(receiver_.Requests().empty());
}

TEST_F(CheckTest, SettingsThatFailEveryDeliveryAreListedAndNothingIsSentForThem) {
  Env env = Base();
  env["PROVIDER"] = "telegram,ntfy,webhook";
  env["TELEGRAM_CHAT_ID"] = "-100";  // no token: a destination that can never work
  env["NTFY_URL"] = receiver_.URL("/alerts");
  env["NTFY_MINIMUM_CONFIDENCE"] = "1.5";  // accepted at start-up, refused by every poll
  env["WEBHOOK_URL"] = receiver_.URL("/hook");
  const Report report = Check(env);
  EXPECT_THAT(Said(report),
              ElementsAre("configuration telegram FAILED telegram bot token and chat id are required",
                          "configuration ntfy FAILED minimum_confidence must be between 0 and 1", "host ok",
                          // As the poll line names them, with several destinations.
                          "destination telegram FAILED telegram: telegram bot token and chat id are required",
                          "destination ntfy FAILED ntfy: minimum_confidence must be between 0 and 1",
                          "destination webhook ok"));
  EXPECT_EQ(report.status, kExitFailed);
  ASSERT_EQ(receiver_.Requests().size(), 1u);
  EXPECT_EQ(receiver_.Requests()[0].Path(), "/hook");
}

TEST_F(CheckTest, OnlyTheNamedDestinationsAreChecked) {
  Env env = Base();
  env["PROVIDER"] = "webhook,ntfy";
  env["WEBHOOK_URL"] = receiver_.URL("/hook");
  env["NTFY_URL"] = receiver_.URL("/alerts");
  Options o;
  o.destinations = {"ntfy"};
  EXPECT_THAT(Said(Check(env, o)), ElementsAre("configuration ok", "host ok", "destination ntfy ok"));
  ASSERT_EQ(receiver_.Requests().size(), 1u);
  EXPECT_EQ(receiver_.Requests()[0].Path(), "/alerts");

  // One that PROVIDER does not name is a mistake on the command line, whatever else is wrong.
  receiver_.Forget();
  o.destinations = {"ntfy", "telegram"};
  env["CAMERA_ID"] = "";
  const Report wrong = Check(env, o);
  EXPECT_EQ(wrong.status, kExitUnusable);
  EXPECT_TRUE(wrong.rows.empty());
  EXPECT_EQ(wrong.usage,
            "--destination names \"telegram\", which PROVIDER does not name (it names webhook, ntfy)");
  EXPECT_TRUE(receiver_.Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// 2. The host

TEST_F(CheckTest, HostIsAskedForOneDetectionAfterNowWithTheToken) {
  host_.Add({"old", testing_support::NowMS() - 1000, "person", 0.9, ""});
  Env env = Base();
  env["PROVIDER"] = "webhook";
  env["WEBHOOK_URL"] = receiver_.URL("/hook");
  env["SOURCE"] = "yard";
  const int64_t before = testing_support::NowMS();
  const Report report = Check(env);
  EXPECT_THAT(Said(report), ElementsAre("configuration ok", "host ok", "destination webhook ok"));
  EXPECT_EQ(report.status, kExitPassed);

  const std::vector<testing_support::WireRequest> feed = host_.FeedRequests();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Param("limit"), "1");
  EXPECT_EQ(feed[0].Param("source"), "yard");
  EXPECT_FALSE(feed[0].HasParam("after_id"));
  EXPECT_GE(std::stoll(feed[0].Param("from")), before);
  EXPECT_EQ(feed[0].HeaderValue("Authorization"), std::string("Bearer ") + kToken);
  // No heartbeat, and no cursor (nor anything else) in the state directory.
  EXPECT_TRUE(host_.Heartbeats().empty());
  EXPECT_TRUE(testing_support::ReadFile(dir_.Join("state/cursor.json")).empty());
}

TEST_F(CheckTest, HostFailuresAreTheServiceTexts) {
  FakeHost down;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  struct Case {
    std::string what;
    std::function<void(Env&)> arrange;
    std::string error;  // how it starts
  };
  const Case cases[] = {
      {"unreachable", [&](Env& e) { e["OSTRA_BASE_URL"] = closed; },
       "fetch detections: GET \"" + closed + "/api/plugin/detections/cam-1?"},
      {"token refused", [&](Env&) { host_.FailFeed(Reply(401)); }, "fetch detections: HTTP 401"},
      {"unknown camera", [&](Env& e) { e["CAMERA_ID"] = "cam-2"; }, "fetch detections: HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    receiver_.Forget();
    Env env = Base();
    env["PROVIDER"] = "webhook";
    env["WEBHOOK_URL"] = receiver_.URL("/hook");
    c.arrange(env);
    const Report report = Check(env);
    ASSERT_EQ(report.rows.size(), 3u);
    EXPECT_EQ(Said(report.rows[0]), "configuration ok");
    EXPECT_EQ(report.rows[1].step, "host");
    EXPECT_FALSE(report.rows[1].ok);
    EXPECT_THAT(report.rows[1].error, StartsWith(c.error));
    EXPECT_THAT(report.rows[1].error, Not(HasSubstr(kToken)));
    // The destinations are still tried: they do not depend on the host.
    EXPECT_EQ(Said(report.rows[2]), "destination webhook ok");
    EXPECT_EQ(report.status, kExitFailed);
  }
}

// ---------------------------------------------------------------------------------------------
// 3. The destinations, every row of the provider table through its contract case

struct Contracted {
  const notifier::Provider* row;
  const testing_support::ContractCase* contract;
};

std::vector<Contracted> EveryRow() {
  std::vector<Contracted> out;
  for (const notifier::Provider& p : notifier::Providers()) {
    const testing_support::ContractCase* c = testing_support::FindContract(p.name);
    EXPECT_NE(c, nullptr) << "no contract case for " << p.name;
    if (c != nullptr) out.push_back({&p, c});
  }
  return out;
}

// The environment that points `row` at `receiver`, and the base the check is given for a service
// with a fixed public endpoint.
void PointAt(Env& env, Options& options, const notifier::Provider& row,
             const testing_support::ContractReceiver& r) {
  env["PROVIDER"] = std::string(row.name);
  for (const auto& [variable, value] : r.Settings()) {
    if (variable == testing_support::kBase) {
      options.bases[std::string(row.name)] = value;
    } else {
      env[variable] = value;
    }
  }
}

TEST_F(CheckTest, EveryDestinationAcceptsTheTestOrGivesTheServiceText) {
  for (const Contracted& c : EveryRow()) {
    SCOPED_TRACE(std::string(c.row->name));
    std::unique_ptr<testing_support::ContractReceiver> receiver = c.contract->start();
    ASSERT_NE(receiver, nullptr);

    receiver->Accept();
    Env env = Base();
    Options options;
    PointAt(env, options, *c.row, *receiver);
    Report report = Check(env, options);
    EXPECT_THAT(Said(report), ElementsAre("configuration ok", "host ok",
                                          "destination " + std::string(c.row->name) + " ok"));
    EXPECT_EQ(report.status, kExitPassed);
    EXPECT_EQ(receiver->Attempts(), 1u);

    const testing_support::ContractAnswer* refusal = nullptr;
    for (const testing_support::ContractAnswer& a : c.contract->answers) {
      if (!a.error.empty()) {
        refusal = &a;
        break;
      }
    }
    ASSERT_NE(refusal, nullptr) << "the contract case has no refusal";
    SCOPED_TRACE(refusal->what);
    receiver->Forget();
    refusal->give(*receiver);
    env = Base();
    options = {};
    PointAt(env, options, *c.row, *receiver);
    report = Check(env, options);
    ASSERT_EQ(report.rows.size(), 3u);
    // The one destination's failure, word for word as the service's poll line has it.
    EXPECT_EQ(Said(report.rows[2]), "destination " + std::string(c.row->name) + " FAILED " +
                                        testing_support::Expand(refusal->error, *receiver));
    EXPECT_EQ(report.status, kExitFailed);
    for (const std::string& secret : c.contract->secrets) {
      EXPECT_THAT(Table(report, false) + JSON(report), Not(HasSubstr(secret)));
    }
  }
}

TEST_F(CheckTest, DryRunSendsNothingAndShowsWhatWouldGoWithoutASecret) {
  for (const Contracted& c : EveryRow()) {
    SCOPED_TRACE(std::string(c.row->name));
    std::unique_ptr<testing_support::ContractReceiver> receiver = c.contract->start();
    ASSERT_NE(receiver, nullptr);
    receiver->Accept();
    receiver->Forget();
    Env env = Base();
    Options options;
    options.dry_run = true;
    PointAt(env, options, *c.row, *receiver);
    const Report report = Check(env, options);
    ASSERT_EQ(report.rows.size(), 3u);
    EXPECT_EQ(Said(report.rows[1]), "host ok");  // the host is asked all the same
    EXPECT_EQ(Said(report.rows[2]), "destination " + std::string(c.row->name) + " ok");
    ASSERT_TRUE(report.rows[2].would_send.has_value());
    const WouldSend& w = *report.rows[2].would_send;
    EXPECT_FALSE(w.method.empty());
    EXPECT_THAT(w.url, HasSubstr(receiver->Authority()));
    // Every destination carries the test's made-up detection: the record's id, or the text.
    EXPECT_THAT(w.body, ::testing::AnyOf(HasSubstr("test-"), HasSubstr("Test notification from Front door"),
                                         HasSubstr("Test+notification")));
    EXPECT_FALSE(receiver->Contacted());
    const std::string shown = Table(report, false) + JSON(report);
    for (const std::string& secret : c.contract->secrets) EXPECT_THAT(shown, Not(HasSubstr(secret)));
    EXPECT_THAT(shown, Not(HasSubstr(kToken)));
  }
}

// ---------------------------------------------------------------------------------------------
// The made-up detection

TEST_F(CheckTest, TheWebhookGetsItsUsualSignedRecordForAMadeUpDetection) {
  Env env = Base();
  env["PROVIDER"] = "webhook";
  env["WEBHOOK_URL"] = receiver_.URL("/hook");
  env["WEBHOOK_SECRET"] = "hook-secret";
  env["LABELS"] = " , car, person";
  EXPECT_EQ(Check(env).status, kExitPassed);
  ASSERT_EQ(receiver_.Requests().size(), 1u);
  const testing_support::WireRequest got = receiver_.Requests()[0];
  EXPECT_EQ(got.HeaderValue("X-OSTRA-Signature"),
            "sha256=" + platform::digest::HMACSHA256Hex("hook-secret", got.body));

  rapidjson::Document record;
  record.Parse(got.body.c_str());
  ASSERT_TRUE(record.IsObject()) << got.body;
  const std::string delivery = record["delivery_id"].GetString();
  const std::string id = record["detection"]["id"].GetString();
  // "<camera>:test:<tag>" and "test-<tag>", never a real detection's "<camera>:notification:<id>".
  ASSERT_THAT(delivery, StartsWith("cam-1:test:"));
  const std::string tag = delivery.substr(std::string("cam-1:test:").size());
  EXPECT_GE(tag.size(), 8u);
  EXPECT_EQ(id, "test-" + tag);
  EXPECT_EQ(got.HeaderValue("X-OSTRA-Delivery-ID"), delivery);
  EXPECT_EQ(std::string(record["detection"]["label"].GetString()), "car");  // the first of LABELS
  EXPECT_EQ(std::string(record["camera_name"].GetString()), "Front door");

  // Another run, another tag.
  receiver_.Forget();
  EXPECT_EQ(Check(env).status, kExitPassed);
  ASSERT_EQ(receiver_.Requests().size(), 1u);
  EXPECT_NE(receiver_.Requests()[0].HeaderValue("X-OSTRA-Delivery-ID"), delivery);
}

TEST_F(CheckTest, TheTextSaysItIsATestUnlessATemplateWordsIt) {
  struct Case {
    std::string what;
    Env extra;
    std::string body;
  };
  const Case cases[] = {
      {"built-in", {}, "Test notification from Front door (notifications-check)"},
      {"no name", {{"CAMERA_NAME", " "}}, "Test notification from cam-1 (notifications-check)"},
      {"global template", {{"MESSAGE_TEMPLATE", "{{label}} at {{camera_name}}"}}, "person at Front door"},
      {"own template", {{"NTFY_MESSAGE_TEMPLATE", "ntfy: {{label}}"}, {"LABELS", "dog"}}, "ntfy: dog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    receiver_.Forget();
    Env env = Base();
    env["PROVIDER"] = "ntfy";
    env["NTFY_URL"] = receiver_.URL("/alerts");
    for (const auto& [k, v] : c.extra) env[k] = v;
    EXPECT_EQ(Check(env).status, kExitPassed);
    ASSERT_EQ(receiver_.Requests().size(), 1u);
    EXPECT_EQ(receiver_.Requests()[0].body, c.body);
  }
}

// ---------------------------------------------------------------------------------------------
// The output

TEST_F(CheckTest, JSONIsOneArrayOfChecks) {
  host_.FailFeed(Reply(401));
  Env env = Base();
  env["PROVIDER"] = "webhook,ntfy";
  env["WEBHOOK_URL"] = receiver_.URL("/hook");
  env["NTFY_URL"] = receiver_.URL("/alerts");
  receiver_.Answer(
      [](const testing_support::WireRequest& r) { return Reply(r.Path() == "/hook" ? 200 : 503); });
  const Report report = Check(env);
  const std::string text = JSON(report);

  rapidjson::Document doc;
  doc.Parse(text.c_str());
  ASSERT_TRUE(doc.IsArray()) << text;
  ASSERT_EQ(doc.Size(), 4u);
  struct Want {
    std::string step, destination;
    bool ok;
    std::string error;
  };
  const Want want[] = {{"configuration", "", true, ""},
                       {"host", "", false, "fetch detections: HTTP 401"},
                       {"destination", "webhook", true, ""},
                       {"destination", "ntfy", false, "ntfy: ntfy delivery: HTTP 503"}};
  for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
    SCOPED_TRACE(i);
    const rapidjson::Value& o = doc[i];
    ASSERT_TRUE(o.IsObject());
    EXPECT_EQ(std::string(o["step"].GetString()), want[i].step);
    EXPECT_EQ(o.HasMember("destination"), !want[i].destination.empty());
    if (o.HasMember("destination")) {
      EXPECT_EQ(std::string(o["destination"].GetString()), want[i].destination);
    }
    ASSERT_TRUE(o["ok"].IsBool());
    EXPECT_EQ(o["ok"].GetBool(), want[i].ok);
    ASSERT_TRUE(o["ms"].IsInt64());
    EXPECT_GE(o["ms"].GetInt64(), 0);
    EXPECT_EQ(o.HasMember("error"), !want[i].ok);
    if (o.HasMember("error")) {
      EXPECT_EQ(std::string(o["error"].GetString()), want[i].error);
    }
  }
}

TEST_F(CheckTest, TableHasALineACheckAndColourOnlyWhenAsked) {
  Report report;
  report.rows = {
      {"configuration", "", true, 3, "", std::nullopt},
      {"destination", "ntfy", false, 20001, "ntfy delivery: POST \"http://x\":\nline two", std::nullopt}};
  const std::string plain = Table(report, false);
  EXPECT_EQ(plain,
            "STEP           DESTINATION  RESULT     MS  ERROR\n"
            "configuration  -            ok          3\n"
            "destination    ntfy         FAILED  20001  ntfy delivery: POST \"http://x\": line two\n");
  EXPECT_THAT(plain, Not(HasSubstr("\x1b[")));
  const std::string coloured = Table(report, true);
  EXPECT_THAT(coloured, HasSubstr("\x1b[32mok\x1b[0m"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[31mFAILED\x1b[0m"));
}

// ---------------------------------------------------------------------------------------------
// The command line

TEST(CheckArgs, ReadsEveryOptionAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{"--env-file", "/etc/x.env", "--destination", "ntfy, mqtt", "--dry-run", "--json"}, ""},
      {{"--env-file=/etc/x.env", "--destination=ntfy,mqtt,ntfy"}, ""},
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"--verbose"}, "unknown option \"--verbose\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--env-file"}, "--env-file needs a value"},
      {{"--env-file="}, "--env-file needs a path"},
      {{"--destination", " , "}, "--destination needs one or more provider names"},
      {{"--json=yes"}, "--json takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    platform::Result<Args> a = ParseArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().text();
  }
  platform::Result<Args> all = ParseArgs(std::vector<std::string>{
      "--env-file=/etc/x.env", "--destination", "ntfy, mqtt", "--destination=ntfy", "--dry-run", "--json"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->env_file, "/etc/x.env");
  EXPECT_THAT(all->destinations, ElementsAre("ntfy", "mqtt"));
  EXPECT_TRUE(all->dry_run);
  EXPECT_TRUE(all->json);
  EXPECT_FALSE(all->help);
}

}  // namespace
}  // namespace check
