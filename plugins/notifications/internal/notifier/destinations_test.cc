// The three destinations against a loopback receiver: each request byte for byte, which
// answers count as accepted, the validation texts, and that no credential leaks into an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "notifier/resend.h"
#include "notifier/telegram.h"
#include "notifier/webhook.h"
#include "testing/destination_support.h"
#include "testing/loopback.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Seen = testing_support::WireRequest;
using testing_support::Chain;
using testing_support::FakeReceiver;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Pair = std::pair<std::string, std::string>;

// A detection whose texts need HTML escaping in every body.
Message Sample() {
  return Message{"cam-1:notification:d<1>", std::string(kPluginID), "cam-1", "Porch",
                 Detection{"d<1>", 1700000000000, "a<b>&c", 0.875, "yolo"}};
}
constexpr char kSampleText[] = R"(OSTRA: Porch detected a\u003cb\u003e\u0026c (88%))";

std::string HMACHex(const std::string& key, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  return hex;
}

class DestinationTest : public testing_support::DestinationFixture {
 protected:
  DestinationPtr Webhook(std::string secret = "") const {
    return WebhookDestination::Open(nullptr, {server.URL() + "/hook", std::move(secret)});
  }
  DestinationPtr Telegram(std::string base = "", std::string token = "123456:ABC-def/x y") const {
    return TelegramDestination::Open(nullptr, {base.empty() ? server.URL() : base, std::move(token), "-1001234"});
  }
  DestinationPtr Resend(std::string base = "", std::string key = "re_secret key") const {
    return ResendDestination::Open(nullptr, {base.empty() ? server.URL() : base, std::move(key),
                                             "OSTRA <alerts@example.com>", "a@example.com, b@example.com"});
  }
};

TEST_F(DestinationTest, WebhookRequest) {
  Message m = Sample();
  m.PluginID = "something else";  // the header carries the notifier's constant
  ASSERT_TRUE(Webhook("s3cret")->Send(ctx, m).ok());
  Seen s = OnlyRequest();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/hook");
  const std::string body =
      R"({"delivery_id":"cam-1:notification:d\u003c1\u003e","plugin_id":"something else","camera_id":"cam-1",)"
      R"("camera_name":"Porch","detection":{"id":"d\u003c1\u003e","time_ms":1700000000000,"label":"a\u003cb\u003e\u0026c",)"
      R"("confidence":0.875,"source":"yolo"}})";
  EXPECT_EQ(s.body, body);
  EXPECT_THAT(s.OwnHeaders(),
              UnorderedElementsAre(Pair("Content-Type", "application/json"),
                                   Pair("X-Ostra-Plugin", "com.quilvane.notifications"),
                                   Pair("X-Ostra-Delivery-Id", "cam-1:notification:d<1>"),
                                   Pair("X-Ostra-Signature", "sha256=" + HMACHex("s3cret", body))));

  server.Forget();
  ASSERT_TRUE(Webhook("")->Send(ctx, m).ok());
  EXPECT_EQ(OnlyRequest().Header("X-Ostra-Signature"), nullptr);
}

TEST_F(DestinationTest, TelegramRequest) {
  // Every trailing slash of the base goes; the token stays one path segment.
  ASSERT_TRUE(Telegram(server.URL() + "///")->Send(ctx, Sample()).ok());
  Seen s = OnlyRequest();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/bot123456:ABC-def%2Fx%20y/sendMessage");
  EXPECT_THAT(s.OwnHeaders(), UnorderedElementsAre(Pair("Content-Type", "application/json")));
  EXPECT_EQ(s.body, std::string(R"({"chat_id":"-1001234","text":")") + kSampleText + R"("})");

  server.Forget();
  ASSERT_TRUE(Telegram(server.URL() + "/prefix/", "   ")->Send(ctx, Sample()).ok());
  EXPECT_EQ(OnlyRequest().target, "/prefix/bot%20%20%20/sendMessage");
}

TEST_F(DestinationTest, ResendRequest) {
  ASSERT_TRUE(Resend(server.URL() + "//")->Send(ctx, Sample()).ok());
  Seen s = OnlyRequest();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/emails");
  EXPECT_THAT(s.OwnHeaders(), UnorderedElementsAre(Pair("Authorization", "Bearer re_secret key"),
                                                   Pair("Content-Type", "application/json"),
                                                   Pair("Idempotency-Key", "cam-1:notification:d<1>")));
  EXPECT_EQ(s.body, std::string(R"({"from":"OSTRA \u003calerts@example.com\u003e",)") +
                        R"("subject":"OSTRA detection: a\u003cb\u003e\u0026c","text":")" + kSampleText +
                        R"(","to":["a@example.com, b@example.com"]})");

  server.Forget();
  Message m = Sample();
  m.Detection.Label = "";
  ASSERT_TRUE(Resend()->Send(ctx, m).ok());
  EXPECT_THAT(OnlyRequest().body, HasSubstr(R"("subject":"OSTRA detection: ",)"));
}

TEST_F(DestinationTest, AcceptedOnlyWith2xx) {
  struct Kind {
    std::string name;
    DestinationPtr dest;
    std::string failure;  // followed by the status
  };
  const Kind kinds[] = {
      {"webhook", Webhook("k"), "post webhook: HTTP "},
      {"telegram", Telegram(), "telegram delivery: HTTP "},
      {"resend", Resend(), "resend delivery: HTTP "},
  };
  for (const Kind& k : kinds) {
    for (int status : {200, 204, 299, 300, 401, 404, 500}) {
      server.Answer(status, status == 204 ? "" : R"({"ok":false,"description":"a long body nobody reads"})");
      platform::Status sent = k.dest->Send(ctx, Sample());
      if (status < 300) {
        EXPECT_TRUE(sent.ok()) << k.name << " " << status << ": " << sent.error().text();
      } else {
        ASSERT_FALSE(sent.ok()) << k.name << " " << status;
        EXPECT_EQ(sent.error().text(), k.failure + std::to_string(status));
      }
    }
  }
}

TEST_F(DestinationTest, RetrySendsTheSameDeliveryIdentifier) {
  server.Answer(500);
  EXPECT_FALSE(Webhook()->Send(ctx, Sample()).ok());
  EXPECT_FALSE(Resend()->Send(ctx, Sample()).ok());
  server.Answer(200);
  EXPECT_TRUE(Webhook()->Send(ctx, Sample()).ok());
  EXPECT_TRUE(Resend()->Send(ctx, Sample()).ok());
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(*seen[0].Header("X-Ostra-Delivery-Id"), *seen[2].Header("X-Ostra-Delivery-Id"));
  EXPECT_EQ(*seen[1].Header("Idempotency-Key"), *seen[3].Header("Idempotency-Key"));
}

TEST_F(DestinationTest, ValidationSendsNothing) {
  auto telegram = [this](std::string token, std::string chat) {
    return TelegramDestination::Open(nullptr, {server.URL(), std::move(token), std::move(chat)});
  };
  auto resend = [this](std::string key, std::string from, std::string to) {
    return ResendDestination::Open(nullptr, {server.URL(), std::move(key), std::move(from), std::move(to)});
  };
  auto noURL = WebhookDestination::Open(nullptr, {});
  Message noID = Sample();
  noID.DeliveryID = " ";

  struct Case {
    DestinationPtr dest;
    Message message;
    std::string want;
  };
  const Case cases[] = {
      {telegram("", "1"), Sample(), "telegram bot token and chat id are required"},
      {telegram("t", ""), Sample(), "telegram bot token and chat id are required"},
      {resend("", "f", "t"), Sample(), "resend api key, from, and to are required"},
      {resend("k", "", "t"), Sample(), "resend api key, from, and to are required"},
      {resend("k", "f", ""), Sample(), "resend api key, from, and to are required"},
      {noURL, Sample(), "webhook URL must be http or https"},
      {Webhook(), noID, "delivery ID is required"},
  };
  for (const Case& c : cases) {
    platform::Status sent = c.dest->Send(ctx, c.message);
    ASSERT_FALSE(sent.ok()) << c.want;
    EXPECT_EQ(sent.error().text(), c.want);
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(DestinationTest, CredentialsStayOutOfErrors) {
  const std::string token = "123456:ABC-def/x y";
  const std::string escaped = "123456:ABC-def%2Fx%20y";
  const std::string key = "re_secret key";
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  server.Answer(401);

  struct Case {
    DestinationPtr dest;
    std::string prefix;
  };
  const Case cases[] = {
      {Telegram(closed, token), "telegram delivery: "},      // no answer
      {Telegram("", token), "telegram delivery: HTTP 401"},  // an answer
      {Telegram("http://127.0.0.1:bad", token), ""},         // the request cannot be built
      {Resend(closed, key), "resend delivery: "},           {Resend("", key), "resend delivery: HTTP 401"},
  };
  for (const Case& c : cases) {
    platform::Status sent = c.dest->Send(ctx, Sample());
    ASSERT_FALSE(sent.ok()) << c.prefix;
    EXPECT_THAT(sent.error().text(), StartsWith(c.prefix));
    const std::string chain = Chain(sent.error());
    EXPECT_THAT(chain, Not(HasSubstr(token))) << chain;
    EXPECT_THAT(chain, Not(HasSubstr(escaped))) << chain;
    EXPECT_THAT(chain, Not(HasSubstr(key))) << chain;
  }

  // The endpoint is still named, with the token replaced.
  platform::Status sent = Telegram(closed, token)->Send(ctx, Sample());
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().text(), HasSubstr("/bot[redacted]/sendMessage"));
}

TEST_F(DestinationTest, DefaultBasesWhenNoneIsGiven) {
  // A cancelled context is refused before anything is sent, and the refusal names the address:
  // that shows the default endpoint without any traffic leaving this machine. Should that
  // refusal ever break, every proxy variable still takes the request to a loopback proxy, which
  // only ever connects to a closed loopback port, and which must have seen nothing at all.
  testing_support::PublicAddressTrap trap;
  platform::Context canceled;
  canceled.Cancel();
  for (std::string base : {"", "/", "///"}) {
    auto telegram = TelegramDestination::Open(nullptr, {base, "123:tok", "1"});
    platform::Status sent = telegram->Send(canceled, Sample());
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().text(), StartsWith("telegram delivery: "));
    EXPECT_THAT(sent.error().text(), HasSubstr(std::string(kDefaultTelegramBaseURL) + "/bot[redacted]/sendMessage"));
    EXPECT_TRUE(sent.error().IsCanceled());

    auto resend = ResendDestination::Open(nullptr, {base, "k", "f", "t"});
    sent = resend->Send(canceled, Sample());
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().text(), StartsWith("resend delivery: "));
    EXPECT_THAT(sent.error().text(), HasSubstr(std::string(kDefaultResendBaseURL) + "/emails"));
  }
  EXPECT_THAT(trap.requests(), ::testing::IsEmpty());
}

TEST_F(DestinationTest, HeaderValuesWithLineBreaksAreRefused) {
  Message m = Sample();
  m.DeliveryID = "cam-1:notification:d1\r\nX-Injected: 1";
  platform::Status sent = Resend()->Send(ctx, m);
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().text(), StartsWith("resend delivery: "));
  sent = Webhook()->Send(ctx, m);
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().text(), StartsWith("post webhook: "));
  EXPECT_THAT(server.Requests(), IsEmpty());
}

// Telegram names its flood-control wait in the body of a 429; it is honoured as a named wait.
TEST_F(DestinationTest, TelegramNamesItsWaitInTheBody) {
  server.Answer(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 35",)"
                     R"("parameters":{"retry_after":35}})");
  platform::Status sent = Telegram()->Send(ctx, Sample());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "telegram delivery: HTTP 429, retry after 35 s");
  EXPECT_EQ(sent.error().RetryAfterSeconds(), 35);
  server.Answer(429, R"({"ok":false,"error_code":429})");
  sent = Telegram()->Send(ctx, Sample());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "telegram delivery: HTTP 429");
}

}  // namespace
}  // namespace notifier
