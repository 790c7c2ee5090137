// The webhook's Standard Webhooks signatures (WEBHOOK_SIGNATURE), checked the way a receiver
// checks them: requests captured by a loopback receiver are handed to the standard's own
// reference verifier for JavaScript (npm's standardwebhooks, which scripts/install-deps.sh
// installs), run by node, which must take every genuine request (a first attempt, its retry
// under the same id, a body with every awkward character the JSON writer meets) and refuse a
// tampered body, id or timestamp and a timestamp outside its tolerance. Without node or the
// package the test fails and says what to install: it is part of the suite, not optional.
//
// Besides: what start-up refuses (through the row's check, naming the variable, never the
// secret), the same refusal as an Unusable destination when the row is opened without the
// check, and that the default stays today's X-OSTRA-Signature alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "notifier/providers.h"
#include "notifier/webhook.h"
#include "platform/digest.h"
#include "platform/json.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"
#include "testing/fake_receiver.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ContractSettings;
using testing_support::FakeReceiver;
using testing_support::OpenThroughRow;
using testing_support::WireRequest;

// Where scripts/install-deps.sh puts the reference verifier.
constexpr char kNodeModules[] = "/usr/local/lib/notifications-test/node_modules";
// A Standard Webhooks secret: "whsec_" and 24 random bytes in base64.
constexpr char kSecret[] = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

// Verifies each case of the file named by argv[3] with the reference library under the secret
// argv[2], prints one line per case and exits 1 when a verdict is not the expected one.
constexpr char kVerifier[] = R"js(
const fs = require("node:fs");
const { Webhook } = require("standardwebhooks");
const [secret, file] = process.argv.slice(2);
const wh = new Webhook(secret);
let wrong = 0;
for (const c of JSON.parse(fs.readFileSync(file, "utf8"))) {
  let verdict = "verified";
  try {
    wh.verify(Buffer.from(c.body, "base64"), {
      "webhook-id": c.id,
      "webhook-timestamp": c.timestamp,
      "webhook-signature": c.signature,
    });
  } catch (e) {
    verdict = "refused: " + e.message;
  }
  const ok = verdict === "verified" ? c.genuine : !c.genuine;
  if (!ok) wrong++;
  console.log((ok ? "ok    " : "WRONG ") + c.name + ": " + verdict);
}
process.exit(wrong ? 1 : 0);
)js";

struct Captured {
  std::string name;
  std::string body;
  std::string id;
  std::string timestamp;
  std::string signature;
  bool genuine;
};

Captured Capture(std::string name, const WireRequest& r, bool genuine = true) {
  return {std::move(name),
          r.body,
          r.HeaderValue("webhook-id"),
          r.HeaderValue("webhook-timestamp"),
          r.HeaderValue("webhook-signature"),
          genuine};
}

// Runs the reference verifier over `cases`; fails the test, saying why, unless it agrees with
// every expected verdict.
void ExpectReferenceVerdicts(const std::vector<Captured>& cases) {
  ASSERT_EQ(access((std::string(kNodeModules) + "/standardwebhooks/package.json").c_str(), R_OK), 0)
      << "the Standard Webhooks reference verifier is not installed in " << kNodeModules
      << ": run scripts/install-deps.sh (as root), which installs node, npm and the pinned package";
  testing_support::TempDir dir;
  const std::string script = dir.Join("verify.js");
  const std::string file = dir.Join("cases.json");
  std::ofstream(script) << kVerifier;
  platform::json::Writer w;
  w.BeginArray();
  for (const Captured& c : cases) {
    w.BeginObject();
    w.Key("name");
    w.String(c.name);
    w.Key("body");
    w.String(platform::digest::Base64Encode(c.body));
    w.Key("id");
    w.String(c.id);
    w.Key("timestamp");
    w.String(c.timestamp);
    w.Key("signature");
    w.String(c.signature);
    w.Key("genuine");
    w.Bool(c.genuine);
    w.EndObject();
  }
  w.EndArray();
  std::ofstream(file) << w.Take();

  const char* path = std::getenv("PATH");
  auto node = testing_support::Process::Start(
      {"/usr/bin/env",
       {"node", script, kSecret, file},
       {{"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"}, {"NODE_PATH", kNodeModules}}});
  ASSERT_TRUE(node.ok()) << node.error().text();
  const auto status = (*node)->Wait();
  ASSERT_TRUE(status.has_value()) << "node did not finish";
  ASSERT_NE(*status, testing_support::ExitStatus::Code(127))
      << "node is not installed: run scripts/install-deps.sh (as root)\n"
      << (*node)->Stderr();
  EXPECT_EQ(*status, testing_support::ExitStatus::Code(0))
      << "node: " << status->Describe() << "; the reference verifier disagrees:\n"
      << (*node)->Stdout() << (*node)->Stderr();
  // One verdict per case: the script ran them all.
  for (const Captured& c : cases) EXPECT_THAT((*node)->Stdout(), HasSubstr(c.name + ": ")) << c.name;
}

DestinationPtr Webhook(const FakeReceiver& server, std::string signature) {
  return OpenThroughRow(*FindProvider("webhook"), {{"WEBHOOK_URL", server.URL("/hook")},
                                                   {"WEBHOOK_SECRET", kSecret},
                                                   {"WEBHOOK_SIGNATURE", std::move(signature)}});
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(WebhookSignatureTest, TheReferenceVerifierTakesWhatWeSignAndRefusesWhatWasChanged) {
  FakeReceiver server;
  platform::Context ctx;
  std::vector<Captured> cases;

  // A plain detection, sent with both header sets.
  ASSERT_TRUE(Webhook(server, "both")->Send(ctx, testing_support::PlainMessage()).ok());
  // A first attempt that failed and its retry: the same id, each attempt's own timestamp.
  server.Script({500, 200});
  Message retried = testing_support::PlainMessage();
  retried.DeliveryID = "cam-1:notification:d2";
  EXPECT_FALSE(Webhook(server, "standard")->Send(ctx, retried).ok());
  ASSERT_TRUE(Webhook(server, "standard")->Send(ctx, retried).ok());
  // Every awkward character: markup the writer escapes, U+2028, a NUL, an emoji, and a byte
  // that is no UTF-8, which the writer repairs.
  Message awkward = testing_support::PlainMessage();
  awkward.CameraName = "<b>&amp;\u2028" + std::string("\0", 1) + testing_support::kEmoji + "\xff\xfe";
  awkward.Detection.Label = "\"q\" \\ \u2029";
  ASSERT_TRUE(Webhook(server, "standard")->Send(ctx, awkward).ok());

  const std::vector<WireRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].HeaderValue("webhook-id"), "cam-1:notification:d2");
  EXPECT_EQ(seen[2].HeaderValue("webhook-id"), seen[1].HeaderValue("webhook-id"));
  EXPECT_THAT(seen[3].body, HasSubstr(R"(\u003cb\u003e\u0026amp;\u2028\u0000)" + testing_support::kEmoji +
                                      R"(\ufffd\ufffd)"));
  cases.push_back(Capture("plain, both header sets", seen[0]));
  cases.push_back(Capture("first attempt", seen[1]));
  cases.push_back(Capture("retry under the same id", seen[2]));
  cases.push_back(Capture("awkward characters", seen[3]));

  // What an attacker could change, each refused.
  Captured body = Capture("tampered body", seen[0], false);
  body.body.replace(body.body.find("person"), 6, "animal");
  Captured id = Capture("tampered id", seen[0], false);
  id.id += "x";
  Captured timestamp = Capture("tampered timestamp", seen[0], false);
  timestamp.timestamp = std::to_string(std::stoll(timestamp.timestamp) + 1);
  cases.insert(cases.end(), {body, id, timestamp});

  // A signature of an hour ago is genuine, but outside the verifier's tolerance: it reads the
  // timestamp that was signed.
  server.Forget();
  WebhookDestination::Settings settings{server.URL("/hook"), kSecret, "standard"};
  settings.Clock = [] { return Now() - 3600; };
  ASSERT_TRUE(WebhookDestination::Open(nullptr, settings)->Send(ctx, testing_support::PlainMessage()).ok());
  ASSERT_EQ(server.Requests().size(), 1u);
  cases.push_back(Capture("an hour old", server.Requests()[0], false));

  ExpectReferenceVerdicts(cases);
}

TEST(WebhookSignatureTest, WhichHeadersGo) {
  struct Case {
    std::string signature;
    bool ostra;
    bool standard;
  };
  const Case cases[] = {
      {"", true, false},         {"ostra", true, false}, {"OSTRA", true, false},
      {"standard", false, true}, {"Both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    FakeReceiver server;
    platform::Context ctx;
    ASSERT_TRUE(Webhook(server, c.signature)->Send(ctx, testing_support::PlainMessage()).ok());
    ASSERT_EQ(server.Requests().size(), 1u);
    const WireRequest r = server.Requests()[0];
    // X-OSTRA-Signature signs with the secret as given, whsec_ and all, exactly as always.
    if (c.ostra) {
      EXPECT_EQ(r.HeaderValue("X-OSTRA-Signature"),
                "sha256=" + platform::digest::HMACSHA256Hex(kSecret, r.body));
    } else {
      EXPECT_EQ(r.Header("X-OSTRA-Signature"), nullptr);
    }
    for (const char* name : {"webhook-id", "webhook-timestamp", "webhook-signature"}) {
      EXPECT_EQ(r.Header(name) != nullptr, c.standard) << name;
    }
    // The plug-in and delivery headers go in every case.
    EXPECT_EQ(r.HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
    EXPECT_EQ(r.HeaderValue("X-OSTRA-Plugin"), std::string(kPluginID));
  }
}

TEST(WebhookSignatureTest, StartUpRefusesWhatCannotBeSigned) {
  const Provider& row = *FindProvider("webhook");
  ASSERT_NE(row.check, nullptr);
  const std::string badSecret =
      "WEBHOOK_SECRET must be a Standard Webhooks secret, whsec_ and the key in base64, with "
      "WEBHOOK_SIGNATURE=";
  struct Case {
    std::string signature;
    std::string secret;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"", "change-me", ""},
      {"", "", ""},
      {"ostra", "change-me", ""},
      {"standard", kSecret, ""},
      {"both", kSecret, ""},
      {"hmac", kSecret, "WEBHOOK_SIGNATURE must be ostra, standard or both, not \"hmac\""},
      {"standard,ostra", kSecret,
       "WEBHOOK_SIGNATURE must be ostra, standard or both, not \"standard,ostra\""},
      {"standard", "change-me", badSecret + "standard"},
      {"Both", "change-me", badSecret + "both"},
      {"standard", "", badSecret + "standard"},
      {"standard", "whsec_", badSecret + "standard"},
      {"standard", "whsec_not base64!", badSecret + "standard"},
      {"both", "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", badSecret + "both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature + " / " + c.secret);
    Opening o;
    o.values = {"http://127.0.0.1:9/hook", c.secret, c.signature};
    platform::Status checked = row.check(o);
    const DestinationPtr d = OpenThroughRow(row, {{"WEBHOOK_URL", "http://127.0.0.1:9/hook"},
                                                  {"WEBHOOK_SECRET", c.secret},
                                                  {"WEBHOOK_SIGNATURE", c.signature}});
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
      EXPECT_EQ(dynamic_cast<const Unusable*>(d.get()), nullptr);
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().text(), c.error);
    // No secret in the text, whatever its form (the bare prefix is only the form's name).
    if (c.secret.size() > std::string_view("whsec_").size()) {
      EXPECT_THAT(checked.error().text(), Not(HasSubstr(c.secret)));
    }
    // Opened without the check (as the contract tests open rows), the same text on every Send.
    ASSERT_NE(dynamic_cast<const Unusable*>(d.get()), nullptr);
    platform::Context ctx;
    platform::Status sent = d->Send(ctx, testing_support::PlainMessage());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(), c.error);
  }
}

}  // namespace
}  // namespace notifier
