// Slack, Gotify and Matrix against a loopback receiver that stands in for each service as its
// public API documents it: the exact request (method, target, headers, body bytes) for a plain,
// a hostile and an over-long detection; which answers count as accepted (200 only, never a 429
// or the services' error bodies); the texts for missing or unusable settings; that no
// credential reaches an error; and that a retry carries the same idempotency handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "notifier/chat_text.h"
#include "notifier/gotify.h"
#include "notifier/matrix.h"
#include "notifier/slack.h"
#include "testing/destination_support.h"
#include "testing/loopback.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing_support::FakeReceiver;
using testing_support::Reply;
using Seen = testing_support::WireRequest;
using Pair = std::pair<std::string, std::string>;
using testing_support::Chain;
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

TEST_F(MessagingTest, AcceptedOnlyWith200) {
  struct Kind {
    std::string label;
    DestinationPtr dest;
    std::vector<std::string> bodies;  // what the service answers when it refuses
  };
  const Kind kinds[] = {
      {"slack", Slack(server), {"invalid_payload", "channel_not_found", "no_service", "rate_limited"}},
      {"gotify",
       Gotify(server),
       {R"({"error":"Unauthorized","errorCode":401,"errorDescription":"you need to provide a valid access token"})"}},
      {"matrix",
       Matrix(server),
       {R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":2000})",
        R"({"errcode":"M_FORBIDDEN","error":"User not in room"})"}},
  };
  for (const Kind& k : kinds) {
    for (const std::string& refusal : k.bodies) {
      for (int status : {200, 201, 202, 204, 299, 301, 400, 401, 403, 404, 410, 413, 429, 500, 503}) {
        server.Forget();
        Reply reply(status, status == 200 ? "ok" : status == 204 ? "" : refusal);
        if (status == 429) reply = std::move(reply).WithHeader("Retry-After", "1");
        server.Answer(std::move(reply));
        platform::Status sent = k.dest->Send(ctx, Plain());
        if (status == 200) {
          EXPECT_TRUE(sent.ok()) << k.label << ": " << sent.error().text();
        } else {
          ASSERT_FALSE(sent.ok()) << k.label << " " << status;
          // The 429 names its wait (Retry-After: 1), which the poll loop honours.
          EXPECT_EQ(sent.error().text(), k.label + " delivery: HTTP " + std::to_string(status) +
                                             (status == 429 ? ", retry after 1 s" : ""))
              << refusal;
        }
        // One request per delivery, never a retry inside it.
        EXPECT_EQ(server.Requests().size(), 1u) << k.label << " " << status;
      }
    }
  }
}

TEST_F(MessagingTest, UnusableSettingsSendNothing) {
  auto slack = [](std::string url) { return SlackDestination::Open(nullptr, {std::move(url)}); };
  auto gotify = [this](std::string base, std::string token, std::string priority) {
    return GotifyDestination::Open(
        nullptr, {base == "loopback" ? server.URL() : base, std::move(token), std::move(priority)});
  };
  auto matrix = [this](std::string base, std::string token, std::string room) {
    return MatrixDestination::Open(nullptr,
                                   {base == "loopback" ? server.URL() : base, std::move(token), std::move(room)});
  };
  const std::string slack_url = "slack webhook URL must be http or https";
  const std::string gotify_url = "gotify server URL must be http or https";
  const std::string gotify_priority = "gotify priority must be a whole number from 0 to 10";
  const std::string matrix_url = "matrix homeserver URL must be http or https";
  const std::string matrix_required = "matrix access token and room id are required";
  struct Case {
    DestinationPtr dest;
    std::string want;
  };
  const Case cases[] = {
      {slack(""), slack_url},
      {slack("hooks.slack.com/services/T0/B0/x"), slack_url},
      {slack("ftp://hooks.slack.com/services/T0/B0/x"), slack_url},
      {gotify("", "t", ""), gotify_url},
      {gotify("push.example.net", "t", ""), gotify_url},
      {gotify("loopback", "", ""), "gotify token is required"},
      {gotify("loopback", "t", "11"), gotify_priority},
      {gotify("loopback", "t", "-1"), gotify_priority},
      {gotify("loopback", "t", "high"), gotify_priority},
      {gotify("loopback", "t", "5.0"), gotify_priority},
      {gotify("loopback", "t", "010"), gotify_priority},
      {matrix("", "t", kRoom), matrix_url},
      {matrix("loopback", "", kRoom), matrix_required},
      {matrix("loopback", "t", ""), matrix_required},
      {matrix("loopback", "t", "#cameras:example.org"), "matrix room id must start with \"!\" (not a #alias)"},
  };
  for (const Case& c : cases) {
    platform::Status sent = c.dest->Send(ctx, Plain());
    ASSERT_FALSE(sent.ok()) << c.want;
    EXPECT_EQ(sent.error().text(), c.want);
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(MessagingTest, CredentialsStayOutOfErrors) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  server.Answer(401, "invalid_token");
  auto slack = [](std::string url) { return SlackDestination::Open(nullptr, {std::move(url)}); };
  auto gotify = [](std::string base, std::string token) {
    return GotifyDestination::Open(nullptr, {std::move(base), std::move(token), ""});
  };
  auto matrix = [](std::string base, std::string token) {
    return MatrixDestination::Open(nullptr, {std::move(base), std::move(token), kRoom});
  };
  struct Case {
    DestinationPtr dest;
    std::string prefix;
    std::string secret;
  };
  const Case cases[] = {
      {slack(closed + kSlackPath), "slack delivery: POST \"" + closed + "/services/[redacted]\": ", "hookSecret42"},
      {slack(server.URL(kSlackPath)), "slack delivery: HTTP 401", "hookSecret42"},
      // A URL that does not parse is named by its fault only.
      {slack(server.URL("/services/T0001/B0002/hook Secret42")), "slack webhook URL must be http or https", "Secret42"},
      {slack(closed + "/T0001/hookSecret42?x=1"), "slack delivery: POST \"" + closed + "/[redacted]\": ", "hookSecret42"},
      {gotify(closed, kGotifyToken), "gotify delivery: POST \"" + closed + "/message\": ", kGotifyToken},
      {gotify(server.URL(), kGotifyToken), "gotify delivery: HTTP 401", kGotifyToken},
      {gotify(server.URL(), "tok\r\nX-Injected: 1"), "gotify delivery: ", "X-Injected"},
      {matrix(closed, kMatrixToken), "matrix delivery: PUT \"" + closed + "/_matrix/client/v3/rooms/", kMatrixToken},
      {matrix(server.URL(), kMatrixToken), "matrix delivery: HTTP 401", kMatrixToken},
      {matrix(server.URL(), "tok\nX-Injected: 1"), "matrix delivery: ", "X-Injected"},
  };
  for (const Case& c : cases) {
    server.Forget();
    platform::Status sent = c.dest->Send(ctx, Plain());
    ASSERT_FALSE(sent.ok()) << c.prefix;
    EXPECT_THAT(sent.error().text(), StartsWith(c.prefix));
    const std::string chain = Chain(sent.error());
    EXPECT_THAT(chain, Not(HasSubstr(c.secret))) << chain;
  }
  // A header value with a line break is refused before anything is sent.
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(MessagingTest, SlackShowsTheHookAsRedacted) {
  // A cancelled context is refused before anything is sent and the refusal names the address:
  // that shows what an error makes of Slack's real webhook URL without any traffic leaving
  // this machine. Should that refusal ever break, every proxy variable takes the request to a
  // loopback proxy that only connects to a closed port, and which must have seen nothing.
  testing_support::PublicAddressTrap trap;
  platform::Context canceled;
  canceled.Cancel();
  // The hook's shape is Slack's; its host a closed loopback port, so nothing can go anywhere.
  const std::string host = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  auto d = SlackDestination::Open(nullptr, {host + "/services/T0001/B0002/hookSecret42"});
  platform::Status sent = d->Send(canceled, Plain());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "slack delivery: POST \"" + host + "/services/[redacted]\": context canceled");
  EXPECT_TRUE(sent.error().IsCanceled());
  EXPECT_THAT(trap.requests(), IsEmpty());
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

}  // namespace
}  // namespace notifier
