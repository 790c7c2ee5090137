// Slack, Gotify and Matrix against a loopback receiver that stands in for each service as its
// public API documents it: the exact request (method, target, headers, body bytes) for a plain,
// a hostile and an over-long detection, and that a retry carries the same idempotency handle.
// Which answers count as accepted (200 only, never a 429 or the services' error bodies), the
// texts for unusable settings, the credentials that no error may carry and how Slack's hook
// shows in one are their contract cases (testing/destination_contract.h), at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "notifier/chat_text.h"
#include "notifier/gotify.h"
#include "notifier/matrix.h"
#include "notifier/slack.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using testing_support::FakeReceiver;
using testing_support::Reply;
using Seen = testing_support::WireRequest;
using Pair = std::pair<std::string, std::string>;
using testing_support::ContractAnswer;
using testing_support::ContractSettings;
using testing_support::HTTPContract;
using testing_support::Repeat;

constexpr char kSlackPath[] = "/services/T0001/B0002/hookSecret42";
constexpr char kGotifyToken[] = "AgotifyToken.x";
constexpr char kMatrixToken[] = "syt_matrix_secret";
constexpr char kRoom[] = "!opaque:example.org";

Message Plain() { return testing_support::PlainMessage(); }

// Quotes, markup, mentions of everyone, an emoji and a NUL, in the camera name and the label.
Message Hostile() {
  Message m = Plain();
  m.DeliveryID = "cam-1:notification:d<1>&";
  m.CameraName = "Porch \"east\" <b>&";
  m.Detection.Label = std::string("<!channel> @everyone @room & a\0b \xF0\x9F\x98\x80", 37);
  m.Detection.Confidence = 0.5;
  return m;
}

// A 3000-character label: two-byte characters, so that a cut by bytes would show.
using testing_support::kEAcute;
Message Long(size_t characters) {
  Message m = Plain();
  m.Detection.Label = Repeat(kEAcute, characters);
  return m;
}

DestinationPtr Slack(const FakeReceiver& r, std::string path = kSlackPath) {
  return SlackDestination::Open(nullptr, {r.URL(path)});
}
DestinationPtr Gotify(const FakeReceiver& r, std::string priority = "8") {
  return GotifyDestination::Open(nullptr, {r.URL("/gotify//"), kGotifyToken, std::move(priority)});
}
DestinationPtr Matrix(const FakeReceiver& r) {
  return MatrixDestination::Open(nullptr, {r.URL("/"), kMatrixToken, kRoom});
}

using MessagingTest = testing_support::DestinationFixture;

TEST_F(MessagingTest, RequestsOnTheWire) {
  const std::string txn_plain = "a0600e3063a4c38f681d426654a61dccb4b69f3cb4519e3b29ecdaed5149693f";
  const std::string txn_hostile = "eeefcee557065657ad97290ed9f7ecb9e9b082baee4de65db955dbadbda94d55";
  const std::string room_path = "/_matrix/client/v3/rooms/%21opaque:example.org/send/m.room.message/";
  const std::string plain_text = "OSTRA: Front door detected person (88%)";
  // Slack's entities, then the writer's \u escapes of "&", "<" and ">" over them.
  const std::string slack_hostile =
      R"(OSTRA: Porch \"east\" \u0026lt;b\u0026gt;\u0026amp; detected \u0026lt;!channel\u0026gt; )"
      R"(@everyone @room \u0026amp; a\u0000b )"
      "\xF0\x9F\x98\x80 (50%)";
  // The NUL replaced for servers that keep texts in PostgreSQL.
  const std::string chat_hostile =
      R"(OSTRA: Porch \"east\" \u003cb\u003e\u0026 detected \u003c!channel\u003e @everyone @room \u0026 )"
      "a\xEF\xBF\xBD"
      "b \xF0\x9F\x98\x80 (50%)";
  const std::string long_text = "OSTRA: Front door detected " + Repeat(kEAcute, 3000) + " (88%)";
  // 27 characters before the label: a 3980-character label leaves room for 3973 of them.
  const std::string cut_text = "OSTRA: Front door detected " + Repeat(kEAcute, 3973);
  const Pair json("Content-Type", "application/json");

  struct Case {
    std::string what;
    DestinationPtr dest;
    Message message;
    std::string method;
    std::string target;
    std::vector<Pair> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"slack plain", Slack(server), Plain(), "POST", kSlackPath, {json}, R"({"text":")" + plain_text + R"("})"},
      {"slack hostile", Slack(server), Hostile(), "POST", kSlackPath, {json}, R"({"text":")" + slack_hostile + R"("})"},
      {"slack 3000", Slack(server), Long(3000), "POST", kSlackPath, {json}, R"({"text":")" + long_text + R"("})"},
      {"slack cut", Slack(server), Long(3980), "POST", kSlackPath, {json}, R"({"text":")" + cut_text + R"("})"},
      {"gotify plain",
       Gotify(server),
       Plain(),
       "POST",
       "/gotify/message",
       {json, {"X-Gotify-Key", kGotifyToken}},
       R"({"extras":{"ostra::delivery":{"id":"cam-1:notification:d1"}},"message":")" + plain_text +
           R"(","priority":8,"title":"OSTRA detection: person"})"},
      // Without a priority the application's default applies: the member is left out.
      {"gotify hostile",
       Gotify(server, ""),
       Hostile(),
       "POST",
       "/gotify/message",
       {json, {"X-Gotify-Key", kGotifyToken}},
       R"({"extras":{"ostra::delivery":{"id":"cam-1:notification:d\u003c1\u003e\u0026"}},"message":")" +
           chat_hostile +
           R"(","title":"OSTRA detection: \u003c!channel\u003e @everyone @room \u0026 a)"
           "\xEF\xBF\xBD"
           "b \xF0\x9F\x98\x80\"}"},
      {"gotify cut",
       Gotify(server, "0"),
       Long(3980),
       "POST",
       "/gotify/message",
       {json, {"X-Gotify-Key", kGotifyToken}},
       R"({"extras":{"ostra::delivery":{"id":"cam-1:notification:d1"}},"message":")" + cut_text +
           R"(","priority":0,"title":"OSTRA detection: )" + Repeat(kEAcute, 3980) + "\"}"},
      {"matrix plain",
       Matrix(server),
       Plain(),
       "PUT",
       room_path + txn_plain,
       {json, {"Authorization", std::string("Bearer ") + kMatrixToken}},
       R"({"body":")" + plain_text + R"(","m.mentions":{},"msgtype":"m.text"})"},
      {"matrix hostile",
       Matrix(server),
       Hostile(),
       "PUT",
       room_path + txn_hostile,
       {json, {"Authorization", std::string("Bearer ") + kMatrixToken}},
       R"({"body":")" + chat_hostile + R"(","m.mentions":{},"msgtype":"m.text"})"},
      {"matrix 3000",
       Matrix(server),
       Long(3000),
       "PUT",
       room_path + txn_plain,
       {json, {"Authorization", std::string("Bearer ") + kMatrixToken}},
       R"({"body":")" + long_text + R"(","m.mentions":{},"msgtype":"m.text"})"},
      {"matrix cut",
       Matrix(server),
       Long(3980),
       "PUT",
       room_path + txn_plain,
       {json, {"Authorization", std::string("Bearer ") + kMatrixToken}},
       R"({"body":")" + cut_text + R"(","m.mentions":{},"msgtype":"m.text"})"},
  };
  for (const Case& c : cases) {
    server.Forget();
    platform::Status sent = c.dest->Send(ctx, c.message);
    ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().text();
    Seen s = OnlyRequest();
    EXPECT_EQ(s.method, c.method) << c.what;
    EXPECT_EQ(s.target, c.target) << c.what;
    EXPECT_THAT(s.OwnHeaders(), ::testing::UnorderedElementsAreArray(c.headers)) << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
  }
}

TEST_F(MessagingTest, RetryCarriesTheSameHandle) {
  server.Script({Reply(500), Reply(429)});
  auto matrix = Matrix(server);
  auto gotify = Gotify(server);
  EXPECT_FALSE(matrix->Send(ctx, Plain()).ok());
  EXPECT_FALSE(gotify->Send(ctx, Plain()).ok());
  EXPECT_TRUE(matrix->Send(ctx, Plain()).ok());
  EXPECT_TRUE(gotify->Send(ctx, Plain()).ok());
  Message next = Plain();
  next.DeliveryID = "cam-1:notification:d2";
  EXPECT_TRUE(matrix->Send(ctx, next).ok());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 5u);
  // Matrix: the same transaction id, so the homeserver posts the event once; the next
  // delivery gets another.
  EXPECT_EQ(seen[0].target, seen[2].target);
  EXPECT_EQ(seen[0].body, seen[2].body);
  EXPECT_THAT(seen[4].target,
              ::testing::EndsWith("/m.room.message/1946c0730286169351e0c26f593b6d0683e97e66098c826bbd6c20792422adaa"));
  // Gotify: the same delivery id in the extras.
  EXPECT_EQ(seen[1].body, seen[3].body);
  EXPECT_THAT(seen[1].body, HasSubstr(R"("ostra::delivery":{"id":"cam-1:notification:d1"})"));
}

// The contract cases (testing/destination_contract.h): what each service's answers mean, the
// settings that can never work, and the secrets no error may carry.

// All three take a delivery only with 200, never a 429 or the services' error bodies; each
// status comes with each body the service refuses with, and a 429 names its wait (Retry-After:
// 1), which the poll loop honours.
std::vector<ContractAnswer> Only200(std::string_view label, const std::vector<std::string>& refusals) {
  std::vector<ContractAnswer> out;
  for (const std::string& refusal : refusals) {
    std::vector<testing_support::HTTPStatus> statuses;
    for (int status : {200, 201, 202, 204, 299, 301, 400, 401, 403, 404, 410, 413, 429, 500, 503}) {
      statuses.push_back({status, status == 200 ? "ok" : status == 204 ? "" : refusal});
    }
    for (ContractAnswer& a : testing_support::HTTPStatuses(label, {200}, std::move(statuses), 1)) {
      out.push_back(std::move(a));
    }
  }
  return out;
}

const testing_support::ContractRegistrar kSlackContract("slack", [] {
  auto c = HTTPContract(
      "slack delivery",
      [](const FakeReceiver& r) {
        return ContractSettings{{"SLACK_WEBHOOK_URL", r.URL(kSlackPath)}};
      },
      Reply(200, "ok"));
  c.answers = Only200(
      c.label, {"invalid_payload", "channel_not_found", "no_service", "rate_limited", "invalid_token"});
  const std::string scheme = "slack webhook URL must be http or https";
  c.unusable = {
      {"no URL", {{"SLACK_WEBHOOK_URL", ""}}, scheme},
      {"no scheme", {{"SLACK_WEBHOOK_URL", "hooks.slack.com/services/T0/B0/x"}}, scheme},
      {"ftp", {{"SLACK_WEBHOOK_URL", "ftp://hooks.slack.com/services/T0/B0/x"}}, scheme},
      // A URL that does not parse is named by its fault only.
      {"a space", {{"SLACK_WEBHOOK_URL", "http://{authority}/services/T0001/B0002/hook Secret42"}}, scheme},
  };
  // A URL of another shape keeps only its host.
  c.faults = {{"another shape",
               {{"SLACK_WEBHOOK_URL", "http://{closed}/T0001/hookSecret42?x=1"}},
               "slack delivery: POST \"http://{closed}/[redacted]\": "}};
  c.secrets = {"hookSecret42", "Secret42"};
  c.unanswered = "POST \"{origin}/services/[redacted]\": ";
  // Slack's real webhook URL, its host a closed loopback port.
  c.addresses = {{"a real hook",
                  {{"SLACK_WEBHOOK_URL", "http://{closed}/services/T0001/B0002/hookSecret42"}},
                  "slack delivery: POST \"http://{closed}/services/[redacted]\": context canceled"}};
  c.user = testing_support::UserInURL::kDropped;
  return c;
});

const testing_support::ContractRegistrar kGotifyContract("gotify", [] {
  auto c = HTTPContract(
      "gotify delivery",
      [](const FakeReceiver& r) {
        return ContractSettings{
            {"GOTIFY_URL", r.URL()}, {"GOTIFY_TOKEN", kGotifyToken}, {"GOTIFY_PRIORITY", "8"}};
      },
      Reply(200, "ok"));
  c.answers = Only200(
      c.label,
      {R"({"error":"Unauthorized","errorCode":401,"errorDescription":"you need to provide a valid access token"})"});
  const std::string url = "gotify server URL must be http or https";
  const std::string priority = "gotify priority must be a whole number from 0 to 10";
  c.unusable = {
      {"no URL", {{"GOTIFY_URL", ""}}, url},
      {"no scheme", {{"GOTIFY_URL", "push.example.net"}}, url},
      {"no token", {{"GOTIFY_TOKEN", ""}}, "gotify token is required"},
      {"priority 11", {{"GOTIFY_PRIORITY", "11"}}, priority},
      {"priority -1", {{"GOTIFY_PRIORITY", "-1"}}, priority},
      {"priority high", {{"GOTIFY_PRIORITY", "high"}}, priority},
      {"priority 5.0", {{"GOTIFY_PRIORITY", "5.0"}}, priority},
      {"priority 010", {{"GOTIFY_PRIORITY", "010"}}, priority},
      // A map that start-up would refuse, opened without that check.
      {"map item 11", {{"GOTIFY_PRIORITY", "person=11"}}, "GOTIFY_PRIORITY: item \"person=11\": " + priority},
  };
  // A header value with a line break is refused before anything is sent.
  c.faults = {{"line break in the token", {{"GOTIFY_TOKEN", "tok\r\nX-Injected: 1"}}, "gotify delivery: "}};
  c.secrets = {kGotifyToken, "X-Injected"};
  c.unanswered = "POST \"{origin}/message\": ";
  c.title = true;
  return c;
});

const testing_support::ContractRegistrar kMatrixContract("matrix", [] {
  auto c = HTTPContract(
      "matrix delivery",
      [](const FakeReceiver& r) {
        return ContractSettings{{"MATRIX_HOMESERVER_URL", r.URL()},
                                {"MATRIX_ACCESS_TOKEN", kMatrixToken},
                                {"MATRIX_ROOM_ID", kRoom}};
      },
      Reply(200, R"({"event_id":"$YUwRidLecu:example.com"})"));
  c.answers =
      Only200(c.label, {R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":2000})",
                        R"({"errcode":"M_FORBIDDEN","error":"User not in room"})"});
  const std::string required = "matrix access token and room id are required";
  c.unusable = {
      {"no URL", {{"MATRIX_HOMESERVER_URL", ""}}, "matrix homeserver URL must be http or https"},
      {"no token", {{"MATRIX_ACCESS_TOKEN", ""}}, required},
      {"no room", {{"MATRIX_ROOM_ID", ""}}, required},
      {"an alias",
       {{"MATRIX_ROOM_ID", "#cameras:example.org"}},
       "matrix room id must start with \"!\" (not a #alias)"},
  };
  c.faults = {
      {"line break in the token", {{"MATRIX_ACCESS_TOKEN", "tok\nX-Injected: 1"}}, "matrix delivery: "}};
  c.secrets = {kMatrixToken, "X-Injected"};
  c.unanswered = "PUT \"{origin}/_matrix/client/v3/rooms/";
  return c;
});

}  // namespace
}  // namespace notifier
