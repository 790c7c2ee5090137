// The Google Chat destination against a loopback receiver that plays a space's webhook as
// Chat's documentation describes it: the exact request for plain and hostile detections (no
// label forms a mention or a link), and a message id that makes a retry after a lost answer
// find the message it already made instead of posting a second one. 200 and that 409
// ALREADY_EXISTS as the only successes, the texts for unusable settings and that neither the
// key nor the token reaches an error are its contract case (testing/destination_contract.h),
// at the end.
#include "notifier/googlechat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using ::testing::MatchesRegex;
using testing_support::Repeat;
using testing_support::Reply;
using Seen = testing_support::WireRequest;
using Pair = std::pair<std::string, std::string>;
using testing_support::ContractSettings;
using testing_support::HTTPAnswer;
using testing_support::HTTPContract;
using testing_support::HTTPStatuses;

constexpr char kKey[] = "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI";
constexpr char kToken[] = "tOk_9x2-Ab%3D";  // as Chat writes it into the URL: "=" escaped
constexpr char kTokenDecoded[] = "tOk_9x2-Ab=";
constexpr char kHook[] =
    "/v1/spaces/AAAAb4c/messages?key=AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI&token=tOk_9x2-Ab%3D";
constexpr char kIdPlain[] = "client-a0600e3063a4c38f681d426654a61dcc";
constexpr char kIdHostile[] = "client-317d4cc661f45b401ddcee543569f0a2";
using testing_support::kEmoji;
const std::string kZWSP = "\xE2\x80\x8B";
using testing_support::kEAcute;
const std::string kAlreadyExists =
    R"({"error":{"code":409,"message":"Message with the custom ID already exists.","status":"ALREADY_EXISTS"}})";

Message Plain() { return testing_support::PlainMessage(); }
// Quotes, HTML, Chat's emphasis, a link of Chat's form, a mention of everyone, "@all", an
// emoji, a NUL, CR and LF.
const std::string kHostileLabel =
    "\"q\" <b>&c *bold* _it_ ~s~ `m` <http://evil.example|docs> <users/all> @all " + kEmoji +
    std::string("\0z\r\nline", 8);
Message Hostile() {
  Message m = Plain();
  m.DeliveryID = "cam-1:notification:d\"<2>&";
  m.CameraName = "Gate \"B\" <x>&y";
  m.Detection.Label = kHostileLabel;
  m.Detection.Confidence = 0.5;
  return m;
}
Message Long(size_t n) {
  Message m = Plain();
  m.Detection.Label = Repeat(kEAcute, n);
  return m;
}

class GoogleChatTest : public testing_support::DestinationFixture {
 protected:
  GoogleChatTest() { server.Answer(200, R"({"name":"spaces/AAAAb4c/messages/abc.abc","thread":{}})"); }
  DestinationPtr Chat(std::string hook = kHook) const {
    return GoogleChatDestination::Open(nullptr, {server.URL(hook)});
  }
};

TEST_F(GoogleChatTest, RequestsOnTheWire) {
  // "<" as the writer's \u003c and a zero-width space: no <users/all>, no <url|text> link.
  const std::string hostile =
      R"(OSTRA: Gate \"B\" \u003c)" + kZWSP + R"(x\u003e\u0026y detected \"q\" \u003c)" + kZWSP +
      R"(b\u003e\u0026c *bold* _it_ ~s~ `m` \u003c)" + kZWSP + R"(http://evil.example|docs\u003e \u003c)" +
      kZWSP + R"(users/all\u003e @all )" + kEmoji + "\xEF\xBF\xBD" + R"(z\r\nline (50%))";
  struct Case {
    std::string what;
    Message message;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"plain", Plain(), std::string(kHook) + "&messageId=" + kIdPlain,
       R"x({"text":"OSTRA: Front door detected person (88%)"})x"},
      {"hostile", Hostile(), std::string(kHook) + "&messageId=" + kIdHostile,
       R"({"text":")" + hostile + R"("})"},
      {"3000", Long(3000), std::string(kHook) + "&messageId=" + kIdPlain,
       R"({"text":"OSTRA: Front door detected )" + Repeat(kEAcute, 3000) + R"x( (88%)"})x"},
      // chatText's 4000 characters, 27 of them before the label.
      {"cut", Long(3980), std::string(kHook) + "&messageId=" + kIdPlain,
       R"({"text":"OSTRA: Front door detected )" + Repeat(kEAcute, 3973) + R"("})"},
  };
  for (const Case& c : cases) {
    server.Forget();
    platform::Status sent = Chat()->Send(ctx, c.message);
    ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().text();
    const Seen s = OnlyRequest();
    EXPECT_EQ(s.method, "POST") << c.what;
    EXPECT_EQ(s.target, c.target) << c.what;
    EXPECT_EQ(s.OwnHeaders(), (std::vector<Pair>{{"Content-Type", "application/json; charset=UTF-8"}}))
        << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
  }

  // The webhook's own query stays as written, a thread of the user's choice included; a
  // message id of the user's own would make every later delivery a repeat, and goes.
  const Pair hooks[] = {
      {"/v1/spaces/S/"
       "messages?threadKey=cam-1&key=K&token=T&messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD",
       "/v1/spaces/S/"
       "messages?threadKey=cam-1&key=K&token=T&messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD"
       "&messageId=" +
           std::string(kIdPlain)},
      {"/v1/spaces/S/messages?key=K&messageId=client-mine&token=T",
       "/v1/spaces/S/messages?key=K&token=T&messageId=" + std::string(kIdPlain)},
      {"/v1/spaces/S/messages?key=K&token=T#top",
       "/v1/spaces/S/messages?key=K&token=T&messageId=" + std::string(kIdPlain)},
  };
  for (const auto& [hook, target] : hooks) {
    server.Forget();
    ASSERT_TRUE(Chat(hook)->Send(ctx, Plain()).ok()) << hook;
    EXPECT_EQ(OnlyRequest().target, target) << hook;
  }
}

TEST_F(GoogleChatTest, RetryAfterALostAnswerFindsTheMessage) {
  // A space as Chat keeps one: a message id is taken once; a create under a taken id is
  // refused with ALREADY_EXISTS. The first answer is lost after the message was made.
  std::mutex mu;
  std::set<std::string> space;
  bool lose_next = true;
  server.Answer([&](const Seen& req) {
    std::lock_guard lock(mu);
    if (!space.insert(req.Param("messageId")).second) return Reply(409, kAlreadyExists);
    if (lose_next) {
      lose_next = false;
      return Reply::Reset();
    }
    return Reply(200, R"({"name":"spaces/AAAAb4c/messages/x"})");
  });
  auto chat = Chat();
  EXPECT_FALSE(chat->Send(ctx, Plain()).ok());
  platform::Status again = chat->Send(ctx, Plain());
  EXPECT_TRUE(again.ok()) << again.error().text();
  Message next = Plain();
  next.DeliveryID = "cam-1:notification:d2";
  platform::Status other = chat->Send(ctx, next);
  EXPECT_TRUE(other.ok()) << other.error().text();

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, seen[1].target);
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_EQ(seen[2].Param("messageId"), "client-1946c0730286169351e0c26f593b6d06");
  std::lock_guard lock(mu);
  EXPECT_EQ(space.size(), 2u);  // two deliveries, two messages
}

TEST_F(GoogleChatTest, MessageIDsKeepChatsGrammar) {
  // Up to 63 characters, "client-" first, then only lower-case letters, digits and hyphens.
  for (const std::string& id : {std::string(""), std::string("cam-1:notification:d1"),
                                std::string(5000, '\xff'), std::string("CAM/../\r\n\0", 10)}) {
    const std::string mid = GoogleChatMessageID(id);
    EXPECT_THAT(mid, MatchesRegex("client-[a-z0-9-]+"));
    EXPECT_LE(mid.size(), 63u);
    EXPECT_EQ(mid, GoogleChatMessageID(id));
    EXPECT_NE(mid, GoogleChatMessageID(id + "x"));
  }
}

// The contract case (testing/destination_contract.h): what the service's answers mean, the
// settings that can never work, and the secrets no error may carry.

const testing_support::ContractRegistrar kGoogleChatContract("googlechat", [] {
  auto c = HTTPContract(
      "googlechat delivery",
      [](const testing_support::FakeReceiver& r) {
        return ContractSettings{{"GOOGLECHAT_WEBHOOK_URL", r.URL(kHook)}};
      },
      Reply(200, R"({"name":"spaces/AAAAb4c/messages/abc.abc","thread":{}})"));
  // 200, and the 409 ALREADY_EXISTS that a retry after a lost answer gets, are the only
  // successes; any other 409 is a refusal.
  c.answers = {
      HTTPAnswer(Reply(409, kAlreadyExists), ""),
      HTTPAnswer(Reply(409, R"({"error":{"code":409,"message":"Conflict","status":"ABORTED"}})"),
                 "googlechat delivery: HTTP 409"),
      HTTPAnswer(Reply(409, "<html>conflict</html>"), "googlechat delivery: HTTP 409"),
      HTTPAnswer(Reply(409, R"({"error":{"code":409,"message":"ALREADY_EXISTS"}})"),
                 "googlechat delivery: HTTP 409"),
      HTTPAnswer(Reply(409, ""), "googlechat delivery: HTTP 409"),
      HTTPAnswer(Reply(400, kAlreadyExists), "googlechat delivery: HTTP 400"),
  };
  for (auto& a : HTTPStatuses(
           c.label, {200},
           {{200, R"({"name":"spaces/AAAAb4c/messages/x"})"},
            {201, "{}"},
            {204},
            {400, R"({"error":{"code":400,"message":"Invalid JSON payload","status":"INVALID_ARGUMENT"}})"},
            {401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})"},
            {403, R"({"error":{"code":403,"status":"PERMISSION_DENIED"}})"},
            {404, R"({"error":{"code":404,"status":"NOT_FOUND"}})"},
            {429, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})"},
            {500},
            {503, R"({"error":{"code":503,"status":"UNAVAILABLE"}})"}},
           1)) {
    c.answers.push_back(std::move(a));
  }
  const std::string scheme = "googlechat webhook URL must be http or https";
  const std::string parts = "googlechat webhook URL must carry its key and token";
  const std::string space = "http://{authority}/v1/spaces/AAAAb4c/messages";
  c.unusable = {
      {"no URL", {{"GOOGLECHAT_WEBHOOK_URL", ""}}, scheme},
      {"no scheme", {{"GOOGLECHAT_WEBHOOK_URL", std::string("chat.googleapis.com") + kHook}}, scheme},
      {"ftp", {{"GOOGLECHAT_WEBHOOK_URL", std::string("ftp://127.0.0.1") + kHook}}, scheme},
      // An untrimmed secret keeps its line break, which no URL has.
      {"a line break after",
       {{"GOOGLECHAT_WEBHOOK_URL", "http://{authority}" + std::string(kHook) + "\n"}},
       scheme},
      // Cut at the first "&", as an unquoted shell paste cuts it.
      {"cut before the token", {{"GOOGLECHAT_WEBHOOK_URL", space + "?key=K"}}, parts},
      {"no key", {{"GOOGLECHAT_WEBHOOK_URL", space + "?token=T"}}, parts},
      {"an empty token", {{"GOOGLECHAT_WEBHOOK_URL", space + "?key=K&token="}}, parts},
      {"no query", {{"GOOGLECHAT_WEBHOOK_URL", space}}, parts},
  };
  const std::string shown =
      "/v1/spaces/AAAAb4c/messages?[redacted]&messageId=" + std::string(kIdPlain) + "\": ";
  // A message id of the user's own is rewritten out of the query: still no key or token.
  c.faults = {{"a message id of the user's own",
               {{"GOOGLECHAT_WEBHOOK_URL",
                 "http://{closed}/v1/spaces/AAAAb4c/messages?token=tOk_9x2-Ab%3D&messageId=x&key=" +
                     std::string(kKey)}},
               "googlechat delivery: POST \"http://{closed}" + shown}};
  c.secrets = {kKey, kToken, kTokenDecoded, "tOk_9x2"};
  c.unanswered = "POST \"{origin}" + shown;
  // A webhook of Google Chat's shape, its host a closed loopback port: shown without its query.
  c.addresses = {{"a real webhook",
                  {{"GOOGLECHAT_WEBHOOK_URL", "http://{closed}" + std::string(kHook)}},
                  "googlechat delivery: POST \"http://{closed}" + shown + "context canceled"}};
  c.user = testing_support::UserInURL::kDropped;
  return c;
});

}  // namespace
}  // namespace notifier
