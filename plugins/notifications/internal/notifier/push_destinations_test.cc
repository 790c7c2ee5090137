// The ntfy, Pushover and Discord destinations against a loopback receiver that plays each
// service as its public API documentation describes it: every request byte for byte for a
// plain, a hostile and an over-long detection, and ntfy's priorities and sequence id. What each
// service's answers mean (Discord's named wait included), the settings that can never work, the
// secrets no error may carry and how Pushover's public endpoint shows in an error are their
// contract cases (testing/destination_contract.h), registered at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notifier/discord.h"
#include "notifier/ntfy.h"
#include "notifier/pushover.h"
#include "platform/text.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using ::testing::StartsWith;
using Seen = testing_support::WireRequest;
using testing_support::Repeat;
using testing_support::FakeReceiver;
using Pair = std::pair<std::string, std::string>;
using testing_support::ContractSettings;
using testing_support::HTTPAnswer;
using testing_support::HTTPContract;
using testing_support::HTTPStatuses;
using testing_support::Reply;

const std::string kEmoji = "\xf0\x9f\x98\x80";  // U+1F600, four bytes, one character

// A detection as most are.
Message Plain() {
  return Message{"cam-1:notification:d1", std::string(kPluginID), "cam-1", "Porch",
                 Detection{"d1", 1700000000123, "person", 0.875, "yolo"}};
}
// Everything a text can do to a body or a header: quotes, HTML, a mention, an emoji, a NUL.
const std::string kHostileLabel = "\"q\" <b>&c @everyone " + kEmoji + std::string("\0z", 2);
Message Hostile() {
  return Message{"cam-1:notification:d\"<2>&", std::string(kPluginID), "cam-1", "Gate \"B\" <x>&y",
                 Detection{"d\"<2>&", 1700000000999, kHostileLabel, 0.875, "yolo"}};
}
// A 3000-character label: every limit cuts into it, the byte limit in the middle of an "é".
const std::string kE = "\u00e9";
Message Long() {
  return Message{"cam-1:notification:d3", std::string(kPluginID), "cam-1", "Porch",
                 Detection{"d3", 1700000000000, "x" + Repeat(kE, 2999), 0.875, "yolo"}};
}

class PushDestinationTest : public testing_support::DestinationFixture {
 protected:
  NtfyDestination::Settings NtfySettings(std::string priority = "") const {
    // A trailing slash is dropped.
    return {server.URL() + "/front-door/", "tk_secret token", std::move(priority)};
  }
  PushoverDestination::Settings PushoverSettings(std::string priority = "") const {
    return {server.URL() + "//", "app token&x=1", "user-key", std::move(priority)};
  }
  DestinationPtr Ntfy(std::string priority = "") const {
    return NtfyDestination::Open(nullptr, NtfySettings(std::move(priority)));
  }
  DestinationPtr Pushover(std::string priority = "") const {
    return PushoverDestination::Open(nullptr, PushoverSettings(std::move(priority)));
  }
  DestinationPtr Discord(std::string query = "") const {
    return DiscordDestination::Open(nullptr, {server.URL() + "/api/webhooks/123/hook-secret" + query});
  }
};

struct Wire {
  std::string name;
  Message message;
  std::string target;
  std::vector<Pair> headers;
  std::string body;
};

void ExpectWire(const Seen& s, const Wire& w) {
  EXPECT_EQ(s.method, "POST") << w.name;
  EXPECT_EQ(s.target, w.target) << w.name;
  EXPECT_EQ(s.OwnHeaders(), w.headers) << w.name;
  EXPECT_EQ(s.body, w.body) << w.name;
}

TEST_F(PushDestinationTest, NtfyRequest) {
  const std::string longBody = "OSTRA: Porch detected x" + Repeat(kE, 2036);  // 4095 bytes of 4096
  const Wire cases[] = {
      {"plain",
       Plain(),
       "/front-door",
       {{"Authorization", "Bearer tk_secret token"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Title", "OSTRA detection: person"},
        {"Priority", "4"},
        {"Tags", "person"},
        {"X-Sequence-Id", "a0600e3063a4c38f681d426654a61dcc"}},
       "OSTRA: Porch detected person (88%)"},
      {"hostile",
       Hostile(),
       "/front-door",
       {{"Authorization", "Bearer tk_secret token"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Title", "=?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiAicSIgPGI+JmMgQGV2ZXJ5b25lIPCfmIAAeg==?="},
        {"Priority", "4"},
        {"Tags", "=?UTF-8?B?InEiIDxiPiZjIEBldmVyeW9uZSDwn5iAAHo=?="},
        {"X-Sequence-Id", "317d4cc661f45b401ddcee543569f0a2"}},
       "OSTRA: Gate \"B\" <x>&y detected " + kHostileLabel + " (88%)"},
      {"long",
       Long(),
       "/front-door",
       {{"Authorization", "Bearer tk_secret token"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Title", platform::text::EncodeHeaderWords("OSTRA detection: x" + Repeat(kE, 232))},
        {"Priority", "4"},
        {"Tags", platform::text::EncodeHeaderWords("x" + Repeat(kE, 249))},
        {"X-Sequence-Id", "139b96a945422d65c0d8664855554cc4"}},
       longBody},
  };
  for (const Wire& w : cases) {
    server.Forget();
    platform::Status sent = Ntfy("high")->Send(ctx, w.message);
    ASSERT_TRUE(sent.ok()) << w.name << ": " << sent.error().text();
    ExpectWire(OnlyRequest(), w);
  }

  // No token, no priority, no label: those headers stay away; the title keeps its space.
  server.Forget();
  auto bare_settings = NtfySettings();
  bare_settings.Token.clear();
  auto bare = NtfyDestination::Open(nullptr, bare_settings);
  Message m = Plain();
  m.Detection.Label.clear();
  ASSERT_TRUE(bare->Send(ctx, m).ok());
  EXPECT_EQ(OnlyRequest().OwnHeaders(),
            (std::vector<Pair>{{"Content-Type", "text/plain; charset=utf-8"},
                               {"Title", "=?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiA=?="},
                               {"X-Sequence-Id", "a0600e3063a4c38f681d426654a61dcc"}}));

  // An invalid byte (from a camera name in the environment) would make ntfy keep the body as
  // an attachment: it goes as U+FFFD.
  server.Forget();
  m = Plain();
  m.CameraName = "Hof\xfc";
  ASSERT_TRUE(Ntfy()->Send(ctx, m).ok());
  EXPECT_EQ(OnlyRequest().body, "OSTRA: Hof\ufffd detected person (88%)");
}

TEST_F(PushDestinationTest, NtfyPriorityNamesAndNumbers) {
  const std::pair<std::string, std::string> cases[] = {
      {"min", "1"}, {"LOW", "2"}, {"default", "3"}, {"4", "4"}, {"High", "4"}, {"max", "5"}, {"urgent", "5"},
  };
  for (const auto& [given, sent] : cases) {
    server.Forget();
    ASSERT_TRUE(Ntfy(given)->Send(ctx, Plain()).ok()) << given;
    const Seen request = OnlyRequest();
    const std::string* p = request.Header("Priority");
    ASSERT_NE(p, nullptr) << given;
    EXPECT_EQ(*p, sent) << given;
  }
}

TEST_F(PushDestinationTest, PushoverRequest) {
  const std::string emoji = "%F0%9F%98%80";
  const std::vector<Pair> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string credentials = "&token=app+token%26x%3D1&user=user-key";
  const Wire cases[] = {
      {"plain", Plain(), "/1/messages.json", form,
       "message=OSTRA%3A+Porch+detected+person+%2888%25%29&priority=-1&timestamp=1700000000"
       "&title=OSTRA+detection%3A+person" +
           credentials},
      {"hostile", Hostile(), "/1/messages.json", form,
       "message=OSTRA%3A+Gate+%22B%22+%3Cx%3E%26y+detected+%22q%22+%3Cb%3E%26c+%40everyone+" + emoji +
           "%00z+%2888%25%29&priority=-1&timestamp=1700000000"
           "&title=OSTRA+detection%3A+%22q%22+%3Cb%3E%26c+%40everyone+" +
           emoji + "%00z" + credentials},
      // 1024 characters of message and 250 of title.
      {"long", Long(), "/1/messages.json", form,
       "message=OSTRA%3A+Porch+detected+x" + Repeat("%C3%A9", 1001) +
           "&priority=-1&timestamp=1700000000&title=OSTRA+detection%3A+x" + Repeat("%C3%A9", 232) + credentials},
  };
  server.Answer(200, R"({"status":1,"request":"647d2300-702c-4b38-8b2f-d56326ae460b"})");
  for (const Wire& w : cases) {
    server.Forget();
    platform::Status sent = Pushover("-1")->Send(ctx, w.message);
    ASSERT_TRUE(sent.ok()) << w.name << ": " << sent.error().text();
    ExpectWire(OnlyRequest(), w);
  }

  // Without a priority the field is left out; a time before 1970 rounds down.
  server.Forget();
  Message m = Plain();
  m.Detection.TimeMS = -1500;
  ASSERT_TRUE(Pushover()->Send(ctx, m).ok());
  EXPECT_THAT(OnlyRequest().body, StartsWith("message=OSTRA%3A+Porch+detected+person+%2888%25%29&timestamp=-2&"));
}

TEST_F(PushDestinationTest, DiscordRequest) {
  const std::vector<Pair> json = {{"Content-Type", "application/json"}};
  const std::string mentions = R"({"allowed_mentions":{"parse":[]},"content":")";
  const Wire cases[] = {
      {"plain", Plain(), "/api/webhooks/123/hook-secret?wait=true", json,
       mentions + R"x(OSTRA: Porch detected person (88%)"})x"},
      {"hostile", Hostile(), "/api/webhooks/123/hook-secret?wait=true", json,
       mentions + R"x(OSTRA: Gate \"B\" \u003cx\u003e\u0026y detected \"q\" \u003cb\u003e\u0026c @everyone )x" +
           kEmoji + R"x(\u0000z (88%)"})x"},
      {"long", Long(), "/api/webhooks/123/hook-secret?wait=true", json,
       mentions + "OSTRA: Porch detected x" + Repeat(kE, 1977) + R"("})"},
  };
  for (const Wire& w : cases) {
    server.Forget();
    platform::Status sent = Discord()->Send(ctx, w.message);
    ASSERT_TRUE(sent.ok()) << w.name << ": " << sent.error().text();
    ExpectWire(OnlyRequest(), w);
  }

  // A thread given in the URL stays; a wait of the user's own is replaced.
  const std::pair<std::string, std::string> queries[] = {
      {"?thread_id=42", "/api/webhooks/123/hook-secret?thread_id=42&wait=true"},
      {"?wait=false", "/api/webhooks/123/hook-secret?wait=true"},
      {"?", "/api/webhooks/123/hook-secret?wait=true"},
  };
  for (const auto& [query, target] : queries) {
    server.Forget();
    ASSERT_TRUE(Discord(query)->Send(ctx, Plain()).ok()) << query;
    EXPECT_EQ(OnlyRequest().target, target) << query;
  }
}

TEST_F(PushDestinationTest, NtfyRetryCarriesTheSameSequenceID) {
  server.Answer(500);
  EXPECT_FALSE(Ntfy()->Send(ctx, Plain()).ok());
  EXPECT_FALSE(Ntfy()->Send(ctx, Long()).ok());
  server.Answer(200);
  EXPECT_TRUE(Ntfy()->Send(ctx, Plain()).ok());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_NE(seen[0].Header("X-Sequence-Id"), nullptr);
  EXPECT_EQ(*seen[0].Header("X-Sequence-Id"), *seen[2].Header("X-Sequence-Id"));
  EXPECT_NE(*seen[0].Header("X-Sequence-Id"), *seen[1].Header("X-Sequence-Id"));
  // Within what ntfy accepts: 1 to 64 of [-_A-Za-z0-9].
  for (const std::string& id : {NtfySequenceID(""), NtfySequenceID(std::string(5000, '\xff'))}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

// The contract cases (testing/destination_contract.h): what each service's answers mean, the
// settings that can never work, and the secrets no error may carry.

const testing_support::ContractRegistrar kNtfyContract("ntfy", [] {
  // The topic and an access token in its query are secrets of the URL: both redacted.
  auto c = HTTPContract(
      "ntfy delivery",
      [](const FakeReceiver& r) {
        return ContractSettings{{"NTFY_URL", r.URL("/sekrit-topic?auth=c2VrcmV0")},
                                {"NTFY_TOKEN", "tk_secret token"}};
      },
      Reply(200, R"({"id":"sPs71M8A2T","event":"message"})"));
  // ntfy answers a published message with 200 and the message; nothing else counts.
  c.answers =
      HTTPStatuses(c.label, {200},
                   {{200, R"({"id":"sPs71M8A2T","event":"message"})"},
                    {204},
                    {400, R"({"code":40049,"http":400,"error":"invalid request: sequence ID invalid"})"},
                    {401, R"({"error":"unauthorized"})"},
                    {403, R"({"code":40301,"http":403,"error":"forbidden"})"},
                    {429, R"({"code":42901,"http":429,"error":"limit reached: too many requests"})"},
                    {500}});
  const std::string scheme = "ntfy topic URL must be http or https";
  const std::string topic = "ntfy topic URL must name a topic";
  const std::string priority = "ntfy priority must be 1 to 5 or min, low, default, high, max or urgent";
  c.unusable = {
      {"no URL", {{"NTFY_URL", ""}}, scheme},
      {"no scheme", {{"NTFY_URL", "ntfy.sh/alerts"}}, scheme},
      {"ftp", {{"NTFY_URL", "ftp://127.0.0.1/alerts"}}, scheme},
      {"no topic", {{"NTFY_URL", "http://{authority}"}}, topic},
      {"only slashes", {{"NTFY_URL", "http://{authority}///"}}, topic},
      {"priority 6", {{"NTFY_PRIORITY", "6"}}, priority},
      {"priority 0", {{"NTFY_PRIORITY", "0"}}, priority},
      {"priority highest", {{"NTFY_PRIORITY", "highest"}}, priority},
      // A map that start-up would refuse, opened without that check.
      {"map item loud", {{"NTFY_PRIORITY", "person=loud"}}, "NTFY_PRIORITY: item \"person=loud\": " + priority},
  };
  // A header the client refuses: named, never quoted.
  c.faults = {{"line break in the token",
               {{"NTFY_TOKEN", "tk_secret\r\nX-Injected: 1"}},
               "ntfy delivery: POST \"http://{authority}/[redacted]\": invalid header field value for "
               "\"Authorization\""}};
  c.secrets = {"tk_secret", "sekrit", "c2VrcmV0"};
  c.unanswered = "POST \"{origin}/[redacted]\": ";
  c.title = true;
  return c;
});

const testing_support::ContractRegistrar kPushoverContract("pushover", [] {
  auto c = HTTPContract(
      "pushover delivery",
      [](const FakeReceiver& r) {
        return ContractSettings{{testing_support::kBase, r.URL()},
                                {"PUSHOVER_TOKEN", "app token&x=1"},
                                {"PUSHOVER_USER", "user-key"}};
      },
      Reply(200, R"({"status":1,"request":"647d2300"})"));
  // Sent only with a 200 whose body says "status":1.
  const std::string notTaken = "pushover delivery: HTTP 200 without \"status\":1";
  c.answers = {
      HTTPAnswer(Reply(200, R"({"status":1,"request":"647d2300"})"), ""),
      HTTPAnswer(Reply(200, R"({"status":0,"request":"647d2300"})"), notTaken),
      HTTPAnswer(Reply(200, R"({"request":"647d2300"})"), notTaken),
      HTTPAnswer(Reply(200, R"({"status":"1"})"),
                 notTaken + ": cannot decode string into int64 field \"status\""),
      HTTPAnswer(Reply(200, "<html>ok</html>"),
                 notTaken + ": invalid character at offset 0: not the start of a value"),
  };
  for (auto& a : HTTPStatuses(
           c.label, {},
           {{204},
            {400,
             R"({"user":"invalid","errors":["user identifier is invalid"],"status":0,"request":"5042853c"})"},
            {401, R"({"error":"unauthorized"})"},
            {429, R"({"status":0,"errors":["monthly limit reached"]})"},
            {500}})) {
    c.answers.push_back(std::move(a));
  }
  const std::string keys = "pushover token and user are required";
  const std::string priority = "pushover priority must be -2, -1, 0 or 1";
  c.unusable = {
      {"no token", {{"PUSHOVER_TOKEN", ""}}, keys},
      {"no user", {{"PUSHOVER_USER", ""}}, keys},
      // Emergency needs retry and expire, which no setting gives.
      {"priority 2", {{"PUSHOVER_PRIORITY", "2"}}, priority},
      {"priority -3", {{"PUSHOVER_PRIORITY", "-3"}}, priority},
      {"priority high", {{"PUSHOVER_PRIORITY", "high"}}, priority},
      // Maps that start-up would refuse, opened without that check.
      {"map item 3", {{"PUSHOVER_PRIORITY", "person=3"}},
       "PUSHOVER_PRIORITY: item \"person=3\": pushover priority must be -2, -1, 0, 1 or 2"},
      {"map item 2 without retry and expire", {{"PUSHOVER_PRIORITY", "person=2"}},
       "PUSHOVER_PRIORITY: item \"person=2\": priority 2 (emergency) needs PUSHOVER_RETRY_SECONDS and "
       "PUSHOVER_EXPIRE_SECONDS"},
      {"retry too short",
       {{"PUSHOVER_PRIORITY", "2"}, {"PUSHOVER_RETRY_SECONDS", "10"}, {"PUSHOVER_EXPIRE_SECONDS", "60"}},
       "PUSHOVER_RETRY_SECONDS must be a whole number of seconds, at least 30, not \"10\""},
  };
  c.secrets = {"app token", "app+token", "app%20token"};
  c.unanswered = "POST \"{origin}/1/messages.json\": ";
  for (std::string base : {"", "/", "///"}) {
    c.addresses.push_back(
        {"base \"" + base + "\"",
         {{testing_support::kBase, base}},
         "pushover delivery: POST \"" + std::string(kDefaultPushoverBaseURL) + "/1/messages.json\": "});
  }
  c.title = true;
  return c;
});

const testing_support::ContractRegistrar kDiscordContract("discord", [] {
  auto c = HTTPContract(
      "discord delivery",
      [](const FakeReceiver& r) {
        return ContractSettings{{"DISCORD_WEBHOOK_URL", r.URL("/api/webhooks/123/hook-secret")}};
      },
      Reply(200, R"({"id":"1","type":0,"content":"OSTRA"})"));
  // With ?wait=true Discord answers 200 and the message it made.
  c.answers = HTTPStatuses(c.label, {200},
                           {{200, R"({"id":"1","type":0,"content":"OSTRA"})"},
                            {204},
                            {400, R"({"message":"Invalid Form Body","code":50035})"},
                            {401, R"({"message":"401: Unauthorized","code":0})"},
                            {404, R"({"message":"Unknown Webhook","code":10015})"},
                            {500}});
  // Discord names its wait in the body of a 429, with a fraction (rounded up), beside a
  // Retry-After in whole seconds: the body's is the one honoured.
  c.answers.push_back(
      HTTPAnswer(Reply(429, R"({"message":"You are being rate limited.","retry_after":0.5,"global":false})"),
                 "discord delivery: HTTP 429, retry after 1 s"));
  c.answers.push_back(
      HTTPAnswer(Reply(429, R"({"message":"You are being rate limited.","retry_after":1.5,"global":false})")
                     .WithHeader("Retry-After", "1"),
                 "discord delivery: HTTP 429, retry after 2 s"));
  const std::string scheme = "discord webhook URL must be http or https";
  c.unusable = {
      {"no URL", {{"DISCORD_WEBHOOK_URL", ""}}, scheme},
      {"no scheme", {{"DISCORD_WEBHOOK_URL", "discord.com/api/webhooks/1/x"}}, scheme},
      {"ftp", {{"DISCORD_WEBHOOK_URL", "ftp://127.0.0.1/api/webhooks/1/x"}}, scheme},
  };
  c.secrets = {"hook-secret"};
  c.unanswered = "POST \"{origin}/api/webhooks/[redacted]\": ";
  return c;
});

}  // namespace
}  // namespace notifier
