// The ntfy, Pushover and Discord destinations against a loopback receiver that plays each
// service as its public API documentation describes it: every request byte for byte for a
// plain, a hostile and an over-long detection, which answers count as accepted, the texts for
// missing settings, and that no credential reaches an error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notifier/discord.h"
#include "notifier/ntfy.h"
#include "notifier/pushover.h"
#include "platform/text.h"
#include "testing/destination_support.h"
#include "testing/loopback.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Seen = testing_support::WireRequest;
using testing_support::Chain;
using testing_support::Repeat;
using testing_support::FakeReceiver;
using Pair = std::pair<std::string, std::string>;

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

TEST_F(PushDestinationTest, AcceptedOnlyOnTheDocumentedSuccess) {
  struct Case {
    std::string name;
    DestinationPtr dest;
    int status;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::string ntfyLimit = R"({"code":42901,"http":429,"error":"limit reached: too many requests"})";
  const std::string pushoverInvalid =
      R"({"user":"invalid","errors":["user identifier is invalid"],"status":0,"request":"5042853c"})";
  const std::string discordLimit = R"({"message":"You are being rate limited.","retry_after":0.5,"global":false})";
  const std::string notTaken = "pushover delivery: HTTP 200 without \"status\":1";
  const Case cases[] = {
      {"ntfy", Ntfy(), 200, R"({"id":"sPs71M8A2T","event":"message"})", ""},
      {"ntfy", Ntfy(), 204, "", "ntfy delivery: HTTP 204"},
      {"ntfy", Ntfy(), 400, R"({"code":40049,"http":400,"error":"invalid request: sequence ID invalid"})",
       "ntfy delivery: HTTP 400"},
      {"ntfy", Ntfy(), 403, R"({"code":40301,"http":403,"error":"forbidden"})", "ntfy delivery: HTTP 403"},
      {"ntfy", Ntfy(), 429, ntfyLimit, "ntfy delivery: HTTP 429"},
      {"ntfy", Ntfy(), 500, "", "ntfy delivery: HTTP 500"},
      {"pushover", Pushover(), 200, R"({"status":1,"request":"647d2300"})", ""},
      {"pushover", Pushover(), 200, R"({"status":0,"request":"647d2300"})", notTaken},
      {"pushover", Pushover(), 200, R"({"request":"647d2300"})", notTaken},
      {"pushover", Pushover(), 200, R"({"status":"1"})", notTaken + ": cannot decode string into int64 field \"status\""},
      {"pushover", Pushover(), 200, "<html>ok</html>", notTaken + ": invalid character at offset 0: not the start of a value"},
      {"pushover", Pushover(), 204, "", "pushover delivery: HTTP 204"},
      {"pushover", Pushover(), 400, pushoverInvalid, "pushover delivery: HTTP 400"},
      {"pushover", Pushover(), 429, R"({"status":0,"errors":["monthly limit reached"]})", "pushover delivery: HTTP 429"},
      {"pushover", Pushover(), 500, "", "pushover delivery: HTTP 500"},
      {"discord", Discord(), 200, R"({"id":"1","type":0,"content":"OSTRA"})", ""},
      {"discord", Discord(), 204, "", "discord delivery: HTTP 204"},
      {"discord", Discord(), 400, R"({"message":"Invalid Form Body","code":50035})", "discord delivery: HTTP 400"},
      {"discord", Discord(), 404, R"({"message":"Unknown Webhook","code":10015})", "discord delivery: HTTP 404"},
      // Discord names its wait in the body: a named wait, honoured by the poll loop.
      {"discord", Discord(), 429, discordLimit, "discord delivery: HTTP 429, retry after 1 s"},
      {"discord", Discord(), 500, "", "discord delivery: HTTP 500"},
  };
  for (const Case& c : cases) {
    server.Answer(c.status, c.body);
    platform::Status sent = c.dest->Send(ctx, Plain());
    if (c.error.empty()) {
      EXPECT_TRUE(sent.ok()) << c.name << " " << c.status << ": " << sent.error().text();
    } else {
      ASSERT_FALSE(sent.ok()) << c.name << " " << c.status << " " << c.body;
      EXPECT_EQ(sent.error().text(), c.error) << c.name << " " << c.status << " " << c.body;
    }
  }
}

TEST_F(PushDestinationTest, MissingOrUnusableSettingsSendNothing) {
  auto ntfy = [this](std::string url, std::string priority = "") {
    auto s = NtfySettings(std::move(priority));
    s.URL = std::move(url);
    return NtfyDestination::Open(nullptr, s);
  };
  auto pushover = [this](std::string token, std::string user, std::string priority = "") {
    auto s = PushoverSettings(std::move(priority));
    s.Token = std::move(token);
    s.User = std::move(user);
    return PushoverDestination::Open(nullptr, s);
  };
  auto discord = [](std::string url) { return DiscordDestination::Open(nullptr, {std::move(url)}); };
  const std::string topic = server.URL() + "/alerts";
  const std::string ntfyScheme = "ntfy topic URL must be http or https";
  const std::string ntfyPriority = "ntfy priority must be 1 to 5 or min, low, default, high, max or urgent";
  const std::string pushoverKeys = "pushover token and user are required";
  const std::string pushoverPriority = "pushover priority must be -2, -1, 0 or 1";
  const std::string discordScheme = "discord webhook URL must be http or https";
  const std::pair<DestinationPtr, std::string> cases[] = {
      {ntfy(""), ntfyScheme},
      {ntfy("ntfy.sh/alerts"), ntfyScheme},
      {ntfy("ftp://127.0.0.1/alerts"), ntfyScheme},
      {ntfy(server.URL()), "ntfy topic URL must name a topic"},
      {ntfy(server.URL() + "///"), "ntfy topic URL must name a topic"},
      {ntfy(topic, "6"), ntfyPriority},
      {ntfy(topic, "0"), ntfyPriority},
      {ntfy(topic, "highest"), ntfyPriority},
      {pushover("", "u"), pushoverKeys},
      {pushover("t", ""), pushoverKeys},
      {pushover("t", "u", "2"), pushoverPriority},  // emergency needs retry and expire
      {pushover("t", "u", "-3"), pushoverPriority},
      {pushover("t", "u", "high"), pushoverPriority},
      {discord(""), discordScheme},
      {discord("discord.com/api/webhooks/1/x"), discordScheme},
      {discord("ftp://127.0.0.1/api/webhooks/1/x"), discordScheme},
  };
  for (const auto& [dest, want] : cases) {
    platform::Status sent = dest->Send(ctx, Plain());
    ASSERT_FALSE(sent.ok()) << want;
    EXPECT_EQ(sent.error().text(), want);
    EXPECT_EQ(sent.error().cause(), nullptr);
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(PushDestinationTest, NoSecretInAnyErrorText) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  server.Answer(401, R"({"error":"unauthorized"})");

  auto ntfy = [](std::string url, std::string token = "tk_secret token") {
    return NtfyDestination::Open(nullptr, {std::move(url), std::move(token), ""});
  };
  auto pushover = [](std::string base) {
    return PushoverDestination::Open(nullptr, {std::move(base), "app token&x=1", "user-key", ""});
  };
  auto discord = [](std::string url) { return DiscordDestination::Open(nullptr, {std::move(url)}); };
  struct Case {
    DestinationPtr dest;
    std::string text;  // the whole error text
  };
  const Case cases[] = {
      // An answer: the status only.
      {ntfy(server.URL() + "/sekrit-topic"), "ntfy delivery: HTTP 401"},
      {pushover(server.URL()), "pushover delivery: HTTP 401"},
      {discord(server.URL() + "/api/webhooks/123/hook-secret"), "discord delivery: HTTP 401"},
      // No answer: the address, with the secret part replaced.
      {ntfy(closed + "/sekrit-topic?auth=c2VrcmV0"), "ntfy delivery: POST \"" + closed + "/[redacted]\": "},
      {discord(closed + "/api/webhooks/123/hook-secret"),
       "discord delivery: POST \"" + closed + "/api/webhooks/[redacted]\": "},
      {discord("http://user:pw@127.0.0.1:" + std::to_string(testing_support::ClosedPort()) + "/hooks/hook-secret"),
       "discord delivery: POST \"http://user:xxxxx@127.0.0.1:"},
      {pushover(closed), "pushover delivery: POST \"" + closed + "/1/messages.json\": "},
      // A header the client refuses: named, never quoted.
      {ntfy(server.URL() + "/sekrit-topic", "tk_secret\r\nX-Injected: 1"),
       "ntfy delivery: POST \"" + server.URL() + "/[redacted]\": invalid header field value for \"Authorization\""},
  };
  for (const Case& c : cases) {
    platform::Status sent = c.dest->Send(ctx, Plain());
    ASSERT_FALSE(sent.ok()) << c.text;
    EXPECT_THAT(sent.error().text(), StartsWith(c.text));
    const std::string chain = Chain(sent.error());
    for (const char* secret : {"tk_secret", "sekrit", "c2VrcmV0", "hook-secret", "app token", "app+token", "pw@"}) {
      EXPECT_THAT(chain, Not(HasSubstr(secret))) << chain;
    }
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

TEST_F(PushDestinationTest, PushoverDefaultBaseWhenNoneIsGiven) {
  // As for the other destinations with a public default: a cancelled context is refused
  // before anything is sent, and the refusal names the address; a loopback proxy that only
  // reaches a closed port stands by, named by every proxy variable, in case that ever
  // changes, and must see nothing.
  testing_support::PublicAddressTrap trap;
  platform::Context canceled;
  canceled.Cancel();
  for (std::string base : {"", "/", "///"}) {
    auto settings = PushoverSettings();
    settings.BaseURL = base;
    auto d = PushoverDestination::Open(nullptr, settings);
    platform::Status sent = d->Send(canceled, Plain());
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().text(),
                StartsWith("pushover delivery: POST \"" + std::string(kDefaultPushoverBaseURL) + "/1/messages.json\": "));
    EXPECT_TRUE(sent.error().IsCanceled());
  }
  EXPECT_THAT(trap.requests(), IsEmpty());
}

// Discord names its wait, with a fraction, in the body of a 429 (and in Retry-After).
TEST_F(PushDestinationTest, DiscordNamesItsWaitInTheBody) {
  server.Answer(testing_support::Reply(429, R"({"message":"You are being rate limited.","retry_after":1.5,"global":false})")
                    .WithHeader("Retry-After", "1"));
  platform::Status sent = Discord()->Send(ctx, Plain());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "discord delivery: HTTP 429, retry after 2 s");
  EXPECT_EQ(sent.error().RetryAfterSeconds(), 2);
}

}  // namespace
}  // namespace notifier
