// The webhook, Telegram and Resend destinations against a loopback receiver: each request byte
// for byte, a retry's delivery id, and the refusals of their own. What each service's answers
// mean, the settings that can never work, the secrets no error may carry and how the public
// default endpoints show in an error are their contract cases (testing/destination_contract.h),
// registered at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "notifier/resend.h"
#include "notifier/telegram.h"
#include "notifier/webhook.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Seen = testing_support::WireRequest;
using testing_support::FakeReceiver;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Pair = std::pair<std::string, std::string>;
using testing_support::ContractSettings;
using testing_support::HTTPAnswer;
using testing_support::HTTPContract;
using testing_support::HTTPStatuses;
using testing_support::Reply;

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

// A message without a delivery id is refused before anything is sent: the receiver could not
// tell a retry from a new notification.
TEST_F(DestinationTest, WebhookRefusesAMessageWithoutDeliveryID) {
  Message noID = Sample();
  noID.DeliveryID = " ";
  platform::Status sent = Webhook()->Send(ctx, noID);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "delivery ID is required");
  EXPECT_THAT(server.Requests(), IsEmpty());
}

// The contract cases (testing/destination_contract.h): what each service's answers mean, the
// settings that can never work, and the secrets no error may carry.

// Any 2xx is taken, for all three: what each service answers when it refuses is not read.
std::vector<testing_support::ContractAnswer> Any2xx(std::string_view label) {
  const std::string refused = R"({"ok":false,"description":"a long body nobody reads"})";
  return HTTPStatuses(label, {200, 204, 299},
                      {{200, refused},
                       {204},
                       {299, refused},
                       {300, refused},
                       {401, refused},
                       {404, refused},
                       {500, refused}});
}

const testing_support::ContractRegistrar kWebhookContract("webhook", [] {
  auto c = HTTPContract("post webhook", [](const FakeReceiver& r) {
    return ContractSettings{{"WEBHOOK_URL", r.URL("/hook")}, {"WEBHOOK_SECRET", "s3cret-hmac-key"}};
  });
  c.answers = Any2xx(c.label);
  c.unusable = {
      {"no URL", {{"WEBHOOK_URL", ""}}, "webhook URL must be http or https"},
      // What start-up would refuse, opened without that check: never with the secret in it.
      {"unknown signature", {{"WEBHOOK_SIGNATURE", "sha1"}},
       "WEBHOOK_SIGNATURE must be ostra, standard or both, not \"sha1\""},
      {"standard signature with another secret", {{"WEBHOOK_SIGNATURE", "standard"}},
       "WEBHOOK_SECRET must be a Standard Webhooks secret, whsec_ and the key in base64, with "
       "WEBHOOK_SIGNATURE=standard"},
  };
  c.secrets = {"s3cret-hmac-key"};
  return c;
});

const testing_support::ContractRegistrar kTelegramContract("telegram", [] {
  auto c = HTTPContract("telegram delivery", [](const FakeReceiver& r) {
    return ContractSettings{{testing_support::kBase, r.URL()},
                            {"TELEGRAM_BOT_TOKEN", "123456:ABC-def/x y"},
                            {"TELEGRAM_CHAT_ID", "-1001234"}};
  });
  c.answers = Any2xx(c.label);
  // Telegram names its flood-control wait in the body of a 429: honoured as a named wait.
  c.answers.push_back(
      HTTPAnswer(Reply(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: )"
                            R"(retry after 35","parameters":{"retry_after":35}})"),
                 "telegram delivery: HTTP 429, retry after 35 s"));
  c.answers.push_back(
      HTTPAnswer(Reply(429, R"({"ok":false,"error_code":429})"), "telegram delivery: HTTP 429"));
  const std::string required = "telegram bot token and chat id are required";
  c.unusable = {
      {"no token", {{"TELEGRAM_BOT_TOKEN", ""}}, required},
      {"no chat", {{"TELEGRAM_CHAT_ID", ""}}, required},
  };
  // A request that cannot be built names no token either.
  c.faults = {{"no port", {{testing_support::kBase, "http://127.0.0.1:bad"}}, ""}};
  // As given, and as it goes into the path.
  c.secrets = {"123456:ABC-def/x y", "123456:ABC-def%2Fx%20y"};
  // The endpoint is still named, with the token replaced.
  c.unanswered = "POST \"{origin}/bot[redacted]/sendMessage\": ";
  // An empty base (and one of slashes only) stands for the public endpoint.
  for (std::string base : {"", "/", "///"}) {
    c.addresses.push_back({"base \"" + base + "\"",
                           {{testing_support::kBase, base}},
                           "telegram delivery: POST \"" + std::string(kDefaultTelegramBaseURL) +
                               "/bot[redacted]/sendMessage\": "});
  }
  return c;
});

const testing_support::ContractRegistrar kResendContract("resend", [] {
  auto c = HTTPContract("resend delivery", [](const FakeReceiver& r) {
    return ContractSettings{{testing_support::kBase, r.URL()},
                            {"RESEND_API_KEY", "re_secret key"},
                            {"EMAIL_FROM", "OSTRA <alerts@example.com>"},
                            {"EMAIL_TO", "a@example.com, b@example.com"}};
  });
  c.answers = Any2xx(c.label);
  const std::string required = "resend api key, from, and to are required";
  c.unusable = {
      {"no key", {{"RESEND_API_KEY", ""}}, required},
      {"no sender", {{"EMAIL_FROM", ""}}, required},
      {"no recipient", {{"EMAIL_TO", ""}}, required},
  };
  c.secrets = {"re_secret key"};
  c.unanswered = "POST \"{origin}/emails\": ";
  for (std::string base : {"", "/", "///"}) {
    c.addresses.push_back({"base \"" + base + "\"",
                           {{testing_support::kBase, base}},
                           "resend delivery: POST \"" + std::string(kDefaultResendBaseURL) + "/emails\": "});
  }
  c.title = true;
  return c;
});

}  // namespace
}  // namespace notifier
