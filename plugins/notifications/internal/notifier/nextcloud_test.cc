// The Nextcloud Talk destination against a loopback receiver that plays Talk's bot API as its
// documentation describes it: the exact request for plain and hostile detections, a signature
// that a receiver holding the secret can check from the random value and the message it got,
// and a fresh random value on every request. 201 as the only success, the texts for unusable
// settings and that neither the secret nor the room token reaches an error are its contract
// case (testing/destination_contract.h), at the end.
#include "notifier/nextcloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/json.h"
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
using testing_support::HTTPContract;
using testing_support::HTTPStatuses;

constexpr char kToken[] = "r00mt0ken";
constexpr char kSecret[] = "bot-secret 0123456789abcdef0123456789abcdef ";  // untrimmed, as configured
constexpr char kBotPath[] = "/nc/ocs/v2.php/apps/spreed/api/v1/bot/r00mt0ken/message";
using testing_support::kEmoji;
const std::string kZWSP = "\xE2\x80\x8B";
using testing_support::kEAcute;

Message Plain() { return testing_support::PlainMessage(); }
// Quotes, HTML, Markdown, a link, Talk's and Chat's mentions, an emoji, a NUL, CR and LF.
const std::string kHostileLabel = "\"q\" <b>&c **bold** _it_ [x](http://evil.example) <users/all> @all " +
                                  kEmoji + std::string("\0z\r\nline", 8);
Message Hostile() {
  Message m = Plain();
  m.DeliveryID = "cam-1:notification:d\"<2>&";
  m.CameraName = "Gate \"B\" <x>&y @alice";
  m.Detection.Label = kHostileLabel;
  return m;
}
// A label of `n` two-byte characters, so that a cut by bytes would show.
Message Long(size_t n) {
  Message m = Plain();
  m.Detection.Label = Repeat(kEAcute, n);
  return m;
}

// HMAC-SHA256 as a receiver holding the secret computes it, without the code under test.
std::string ReceiverHMAC(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0f]);
  }
  return out;
}

// The body as Talk reads it.
struct BotMessage {
  std::string message;
  std::string referenceId;
};
void DescribeJSON(platform::json::Fields& f, BotMessage& m) {
  f.String("message", m.message);
  f.String("referenceId", m.referenceId);
}

class NextcloudTest : public testing_support::DestinationFixture {
 protected:
  NextcloudTest() { server.Answer(201, R"({"ocs":{"meta":{"status":"ok","statuscode":201},"data":[]}})"); }

  DestinationPtr Talk(std::string secret = kSecret) const {
    // Trailing slashes of the server URL are dropped.
    return NextcloudDestination::Open(nullptr, {server.URL("/nc//"), kToken, std::move(secret)});
  }

  // What Talk checks before it posts anything: the random value's form and the signature over
  // it and the message it decoded, keyed with the secret. Returns the decoded message.
  BotMessage Verified(const Seen& s, const std::string& secret = kSecret) {
    BotMessage m;
    platform::Status decoded = platform::json::Unmarshal(s.body, m);
    EXPECT_TRUE(decoded.ok()) << s.body;
    const std::string random = s.HeaderValue("X-Nextcloud-Talk-Bot-Random");
    EXPECT_THAT(random, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(s.HeaderValue("X-Nextcloud-Talk-Bot-Signature"), ReceiverHMAC(secret, random + m.message));
    return m;
  }
};

TEST_F(NextcloudTest, RequestsOnTheWire) {
  const std::string plain_text = "OSTRA: Front door detected person (88%)";
  // The writer's \u escapes of "<", ">" and "&"; the NUL as U+FFFD; a zero-width space after
  // every "@", so that neither "@alice" nor "@all" mentions anyone.
  const std::string hostile_json =
      R"(OSTRA: Gate \"B\" \u003cx\u003e\u0026y @)" + kZWSP +
      R"(alice detected \"q\" \u003cb\u003e\u0026c **bold** _it_ [x](http://evil.example) \u003cusers/all\u003e @)" +
      kZWSP + "all " + kEmoji + "\xEF\xBF\xBD" + R"(z\r\nline (50%))";
  const std::string hostile_text =
      "OSTRA: Gate \"B\" <x>&y @" + kZWSP +
      "alice detected \"q\" <b>&c **bold** _it_ [x](http://evil.example) <users/all> @" + kZWSP + "all " +
      kEmoji + "\xEF\xBF\xBDz\r\nline (50%)";
  const std::string long_text = "OSTRA: Front door detected " + Repeat(kEAcute, 3000) + " (88%)";
  // 27 characters before the label: chatText's 4000 leave 3973 of a 3980-character label.
  const std::string cut_text = "OSTRA: Front door detected " + Repeat(kEAcute, 3973);
  const std::string ref_plain = "a0600e3063a4c38f681d426654a61dccb4b69f3cb4519e3b29ecdaed5149693f";
  const std::string ref_hostile = "317d4cc661f45b401ddcee543569f0a270c67a587fff7134605bc3ffa7f3e554";
  Message hostile = Hostile();
  hostile.Detection.Confidence = 0.5;
  struct Case {
    std::string what;
    Message message;
    std::string text;  // the message as Talk decodes it
    std::string body;
  };
  const Case cases[] = {
      {"plain", Plain(), plain_text,
       R"({"message":")" + plain_text + R"(","referenceId":")" + ref_plain + R"("})"},
      {"hostile", hostile, hostile_text,
       R"({"message":")" + hostile_json + R"(","referenceId":")" + ref_hostile + R"("})"},
      {"3000", Long(3000), long_text,
       R"({"message":")" + long_text + R"(","referenceId":")" + ref_plain + R"("})"},
      {"cut", Long(3980), cut_text,
       R"({"message":")" + cut_text + R"(","referenceId":")" + ref_plain + R"("})"},
  };
  for (const Case& c : cases) {
    server.Forget();
    platform::Status sent = Talk()->Send(ctx, c.message);
    ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().text();
    const Seen s = OnlyRequest();
    EXPECT_EQ(s.method, "POST") << c.what;
    EXPECT_EQ(s.target, kBotPath) << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
    // The headers in the order sent; the random value and the signature change every time and
    // are checked as Talk checks them.
    const std::string random = s.HeaderValue("X-Nextcloud-Talk-Bot-Random");
    const std::string signature = s.HeaderValue("X-Nextcloud-Talk-Bot-Signature");
    EXPECT_EQ(s.OwnHeaders(), (std::vector<Pair>{{"Content-Type", "application/json"},
                                                 {"Ocs-Apirequest", "true"},
                                                 {"X-Nextcloud-Talk-Bot-Random", random},
                                                 {"X-Nextcloud-Talk-Bot-Signature", signature}}))
        << c.what;
    // Talk's OCS answers in JSON when asked to; the client's own "Accept: */*" gives way.
    EXPECT_EQ(
        std::count_if(s.headers.begin(), s.headers.end(), [](const Pair& h) { return h.first == "Accept"; }),
        1)
        << c.what;
    EXPECT_EQ(s.HeaderValue("Accept"), "application/json") << c.what;
    EXPECT_EQ(Verified(s).message, c.text) << c.what;
  }
}

TEST_F(NextcloudTest, SignsTheRandomValueThenTheText) {
  // RFC 4231's second HMAC-SHA256 case, its data split where a random value would end: the
  // random value comes first, then the text, with nothing between them.
  EXPECT_EQ(NextcloudSignature("Jefe", "what do ya want ", "for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The secret is used exactly as given: a space more is another key.
  EXPECT_NE(NextcloudSignature("Jefe ", "what do ya want ", "for nothing?"),
            NextcloudSignature("Jefe", "what do ya want ", "for nothing?"));

  // A receiver with another secret, or one that signs the JSON body, refuses the request.
  ASSERT_TRUE(Talk()->Send(ctx, Hostile()).ok());
  const Seen s = OnlyRequest();
  const std::string random = s.HeaderValue("X-Nextcloud-Talk-Bot-Random");
  const std::string signature = s.HeaderValue("X-Nextcloud-Talk-Bot-Signature");
  EXPECT_NE(signature,
            ReceiverHMAC("bot-secret 0123456789abcdef0123456789abcdef", random + Verified(s).message));
  EXPECT_NE(signature, ReceiverHMAC(kSecret, random + s.body));
}

TEST_F(NextcloudTest, EveryRequestHasAFreshRandomValue) {
  server.Script({Reply(500), Reply(429), Reply(201)});
  auto talk = Talk();
  EXPECT_FALSE(talk->Send(ctx, Plain()).ok());
  EXPECT_FALSE(talk->Send(ctx, Plain()).ok());
  EXPECT_TRUE(talk->Send(ctx, Plain()).ok());
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  std::set<std::string> randoms, signatures;
  for (const Seen& s : seen) {
    Verified(s);
    randoms.insert(s.HeaderValue("X-Nextcloud-Talk-Bot-Random"));
    signatures.insert(s.HeaderValue("X-Nextcloud-Talk-Bot-Signature"));
    // The same delivery: the same body, with the same reference id.
    EXPECT_EQ(s.body, seen[0].body);
  }
  EXPECT_EQ(randoms.size(), 3u);
  EXPECT_EQ(signatures.size(), 3u);
  // Talk asks for "a random sha256": 64 lower-case hex digits, one per delivery.
  EXPECT_THAT(NextcloudReferenceID(""), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(NextcloudReferenceID("cam-1:notification:d1"), NextcloudReferenceID("cam-1:notification:d2"));
}

// The contract case (testing/destination_contract.h): what the service's answers mean, the
// settings that can never work, and the secrets no error may carry.

const testing_support::ContractRegistrar kNextcloudContract("nextcloud", [] {
  auto c = HTTPContract("nextcloud delivery",
                        [](const testing_support::FakeReceiver& r) {
                          return ContractSettings{{"NEXTCLOUD_URL", r.URL()},
                                                  {"NEXTCLOUD_ROOM_TOKEN", kToken},
                                                  {"NEXTCLOUD_BOT_SECRET", kSecret}};
                        },
                        Reply(201, R"({"ocs":{"meta":{"status":"ok","statuscode":201},"data":[]}})"),
                        {"X-Nextcloud-Talk-Bot-Random", "X-Nextcloud-Talk-Bot-Signature"});
  // Only 201, as Talk answers a bot's message.
  const std::string refused = R"({"ocs":{"meta":{"status":"failure","statuscode":401},"data":[]}})";
  std::vector<testing_support::HTTPStatus> statuses;
  for (int status : {200, 201, 202, 204, 301, 400, 401, 404, 413, 429, 500, 503}) {
    statuses.push_back({status, status == 201 ? R"({"ocs":{"meta":{"statuscode":201}}})" : refused});
  }
  c.answers = HTTPStatuses(c.label, {201}, std::move(statuses), 30);
  const std::string url = "nextcloud server URL must be http or https";
  const std::string required = "nextcloud room token and bot secret are required";
  c.unusable = {
      {"no URL", {{"NEXTCLOUD_URL", ""}}, url},
      {"no scheme", {{"NEXTCLOUD_URL", "cloud.example.org"}}, url},
      {"ftp", {{"NEXTCLOUD_URL", "ftp://127.0.0.1/nc"}}, url},
      {"no room token", {{"NEXTCLOUD_ROOM_TOKEN", ""}}, required},
      {"no bot secret", {{"NEXTCLOUD_BOT_SECRET", ""}}, required},
  };
  c.secrets = {"bot-secret", kToken};
  c.unanswered = "POST \"{origin}/ocs/v2.php/apps/spreed/api/v1/bot/[redacted]/message\": ";
  return c;
});

}  // namespace
}  // namespace notifier
