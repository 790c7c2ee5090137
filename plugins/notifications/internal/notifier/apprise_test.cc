// The Apprise destination against a loopback receiver that plays an Apprise API server as its
// documentation describes it: the exact request (method, target, headers, body bytes) for a
// plain, a hostile, an over-long and a cut detection, with and without tags, and the longest
// key. That only 200 counts as sent (not 204 for an empty configuration, nor 424 for a failed
// service), the texts for unusable settings and that the key reaches no error are its contract
// case (testing/destination_contract.h), at the end.
#include "notifier/apprise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using ::testing::ElementsAreArray;
using testing_support::Repeat;
using Pair = std::pair<std::string, std::string>;
using testing_support::ContractSettings;
using testing_support::HTTPContract;
using testing_support::HTTPStatuses;

constexpr char kKey[] = "cams-7Fq2_xK9";
using testing_support::kEAcute;
using testing_support::kEmoji;

Message Plain() { return testing_support::PlainMessage(); }
// Quotes, markup, mentions, a line break, an emoji and a NUL.
Message Hostile() {
  Message m = Plain();
  m.CameraName = "Porch \"east\" <b>";
  m.Detection.Label = "@everyone **b** &amp;\r\nx" + std::string(1, '\0') + "y " + kEmoji;
  m.Detection.Confidence = 0.5;
  return m;
}
Message Long(size_t characters) {
  Message m = Plain();
  m.Detection.Label = Repeat(kEAcute, characters);
  return m;
}

class AppriseTest : public testing_support::DestinationFixture {
 protected:
  DestinationPtr Apprise(std::string tags = "") const {
    // Trailing slashes of the server's URL go.
    return AppriseDestination::Open(nullptr, {server.URL("/apprise//"), kKey, std::move(tags)});
  }
};

TEST_F(AppriseTest, RequestsOnTheWire) {
  const std::string hostile_label = R"(@everyone **b** \u0026amp;\r\nx)"
                                    "\xEF\xBF\xBD"
                                    "y " +
                                    kEmoji;
  const std::string cut_label = Repeat(kEAcute, 3980);
  struct Case {
    std::string what;
    Message message;
    std::string tags;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain", Plain(), "",
       R"j({"body":"OSTRA: Front door detected person (88%)","format":"text","title":"OSTRA detection: person"})j"},
      {"tags", Plain(), "devops after-hours, admin",
       R"j({"body":"OSTRA: Front door detected person (88%)","format":"text","tag":"devops after-hours, admin",)j"
       R"j("title":"OSTRA detection: person"})j"},
      {"hostile", Hostile(), "",
       R"j({"body":"OSTRA: Porch \"east\" \u003cb\u003e detected )j" + hostile_label +
           R"j( (50%)","format":"text","title":"OSTRA detection: )j" + hostile_label + R"j("})j"},
      {"3000 characters", Long(3000), "",
       R"j({"body":"OSTRA: Front door detected )j" + Repeat(kEAcute, 3000) +
           R"j( (88%)","format":"text","title":"OSTRA detection: )j" + Repeat(kEAcute, 3000) + R"j("})j"},
      // 27 characters before the label in the body, 17 in the title.
      {"cut", Long(3990), "",
       R"j({"body":"OSTRA: Front door detected )j" + Repeat(kEAcute, 3973) +
           R"j(","format":"text","title":"OSTRA detection: )j" + Repeat(kEAcute, 3983) + R"j("})j"},
  };
  for (const Case& c : cases) {
    server.Forget();
    platform::Status sent = Apprise(c.tags)->Send(ctx, c.message);
    ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().text();
    const testing_support::WireRequest s = OnlyRequest();
    EXPECT_EQ(s.method, "POST") << c.what;
    EXPECT_EQ(s.target, std::string("/apprise/notify/") + kKey) << c.what;
    EXPECT_THAT(s.OwnHeaders(), ElementsAreArray(std::vector<Pair>{{"Content-Type", "application/json"}}))
        << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
  }
}

// The longest key there is still goes.
TEST_F(AppriseTest, TheLongestKeyStillGoes) {
  const std::string longest = Repeat("k", 128);
  ASSERT_TRUE(AppriseDestination::Open(nullptr, {server.URL(), longest, ""})->Send(ctx, Plain()).ok());
  EXPECT_EQ(OnlyRequest().target, "/notify/" + longest);
}

// The contract case (testing/destination_contract.h): what the service's answers mean, the
// settings that can never work, and the secrets no error may carry.

const testing_support::ContractRegistrar kAppriseContract("apprise", [] {
  auto c = HTTPContract("apprise delivery", [](const testing_support::FakeReceiver& r) {
    return ContractSettings{{"APPRISE_URL", r.URL("/")}, {"APPRISE_KEY", kKey}, {"APPRISE_TAGS", "devops"}};
  });
  // Only 200: not 204 for an empty configuration, nor 424 for a service that failed.
  c.answers = HTTPStatuses(c.label, {200},
                           {{200},
                            {201},
                            {202},
                            {204},  // no configuration under the key
                            {400, R"({"error":"Bad FORMAT"})"},
                            {404},
                            {405},
                            {424, R"({"error":"One or more notification could not be sent"})"},
                            {424, kKey},
                            {429},
                            {431},
                            {500}},
                           5);
  const std::string url = "apprise server URL must be http or https";
  const std::string grammar = "apprise key must be 1 to 128 letters, digits, \"-\" or \"_\"";
  c.unusable = {
      {"no URL", {{"APPRISE_URL", ""}}, url},
      {"no scheme", {{"APPRISE_URL", "apprise:8000"}}, url},
      {"ftp", {{"APPRISE_URL", "ftp://127.0.0.1/"}}, url},
      {"no key", {{"APPRISE_KEY", ""}}, "apprise key is required"},
      // A secret is taken as given: a space or a line break makes it no key.
      {"a space before", {{"APPRISE_KEY", std::string(" ") + kKey}}, grammar},
      {"a line break after", {{"APPRISE_KEY", std::string(kKey) + "\n"}}, grammar},
      {"a slash", {{"APPRISE_KEY", "a/b"}}, grammar},
      {"not ASCII", {{"APPRISE_KEY", "cl\xC3\xA9"}}, grammar},
      {"129 characters", {{"APPRISE_KEY", Repeat("k", 129)}}, grammar},
  };
  c.secrets = {kKey};
  c.unanswered = "POST \"{origin}/notify/[redacted]\": ";
  c.title = true;
  return c;
});

}  // namespace
}  // namespace notifier
