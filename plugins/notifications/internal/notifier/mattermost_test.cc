// The Mattermost destination against a loopback receiver that plays an incoming webhook as
// Mattermost documents it: what a camera name or label becomes in the post's text (no mention
// of anyone, no Markdown, one paragraph), and the exact request for a plain, a hostile, an
// over-long and a cut detection. That only 200 counts as posted, the texts for unusable
// settings and that the webhook's key reaches no error are its contract case
// (testing/destination_contract.h), at the end.
#include "notifier/mattermost.h"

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
using testing_support::Reply;
using Pair = std::pair<std::string, std::string>;
using testing_support::ContractSettings;
using testing_support::HTTPContract;
using testing_support::HTTPStatuses;

constexpr char kKey[] = "ytkg9yhe3fbuzq4w8gk7rn5bnh";
const std::string kHook = std::string("/hooks/") + kKey;
const std::string kWJ = "\u2060";  // after every "@" of a name or label
using testing_support::kEAcute;
using testing_support::kEmoji;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD, for a NUL

Message Plain() { return testing_support::PlainMessage(); }
Message With(std::string name, std::string label) {
  Message m = Plain();
  m.CameraName = std::move(name);
  m.Detection.Label = std::move(label);
  return m;
}

using MattermostTest = testing_support::DestinationFixture;

TEST_F(MattermostTest, NamesAndLabelsAreInert) {
  const std::string nul(1, '\0');
  struct Case {
    std::string what;
    Message message;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The fixed words keep their ":", "(" and "%" as they are.
      {"plain", Plain(), "OSTRA: Front door detected person (88%)"},
      {"mentions", With("Porch", "@channel @all @here @alice @"),
       "OSTRA: Porch detected @" + kWJ + "channel @" + kWJ + "all @" + kWJ + "here @" + kWJ + "alice @" +
           kWJ + " (88%)"},
      {"mention in the camera name", With("@here gate", "person"),
       "OSTRA: @" + kWJ + "here gate detected person (88%)"},
      // Slack's forms, which Mattermost also reads as mentions and links.
      {"slack forms", With("Porch", "<!channel> <!all> <5fb5f7iw8tfrfcwssd1xmx3j7y> <https://e.example|x>"),
       R"(OSTRA: Porch detected \<\!channel\> \<\!all\> \<5fb5f7iw8tfrfcwssd1xmx3j7y\> \<https\:\/\/e\.example\|x\> (88%))"},
      {"emphasis and code", With("*Porch*", "**b** __u__ _i_ ~~s~~ `c` ```f```"),
       R"(OSTRA: \*Porch\* detected \*\*b\*\* \_\_u\_\_ \_i\_ \~\~s\~\~ \`c\` \`\`\`f\`\`\` (88%))"},
      {"links and images", With("Porch", "[l](http://e.example) ![i](x.png) www.e.example"),
       R"(OSTRA: Porch detected \[l\]\(http\:\/\/e\.example\) \!\[i\]\(x\.png\) www\.e\.example (88%))"},
      {"channel links, hashtags, emoji, maths", With("Porch", "~town-square #tag :tada: $x$"),
       R"(OSTRA: Porch detected \~town\-square \#tag \:tada\: \$x\$ (88%))"},
      {"quotes, entities, backslash", With("Gate \"B\" 'c'", R"(&amp; a\b <b>)"),
       R"(OSTRA: Gate \"B\" \'c\' detected \&amp\; a\\b \<b\> (88%))"},
      {"line breaks", With("Porch", "a\r\n# h\n\n    code\rz"),
       R"(OSTRA: Porch detected a  \# h      code z (88%))"},
      {"NUL and emoji", With("Porch", "a" + nul + "b " + kEmoji),
       "OSTRA: Porch detected a" + kReplacement + "b " + kEmoji + " (88%)"},
      // A blank name: the camera id stands in, and is escaped like a name.
      {"camera id", With(" \t ", "person"), R"(OSTRA: cam\-1 detected person (88%))"},
      {"escaped camera id",
       [] {
         Message m = With("", "person");
         m.CameraID = "cam_1*";
         return m;
       }(),
       R"(OSTRA: cam\_1\* detected person (88%))"},
      // The cut counts the characters of the line as written, before the escapes.
      {"cut", With("Front door", Repeat(kEAcute, 3980)),
       "OSTRA: Front door detected " + Repeat(kEAcute, 3973)},
      {"cut escapes", With("Front door", Repeat("*", 5000)),
       "OSTRA: Front door detected " + Repeat("\\*", 3973)},
      {"cut in the camera name", With(Repeat("_", 4100), "person"), "OSTRA: " + Repeat("\\_", 3993)},
  };
  for (const Case& c : cases) EXPECT_EQ(MattermostText(c.message), c.text) << c.what;
}

TEST_F(MattermostTest, RequestsOnTheWire) {
  auto d = MattermostDestination::Open(nullptr, {server.URL(kHook)});
  const std::string long_text = "OSTRA: Front door detected " + Repeat(kEAcute, 3000) + " (88%)";
  struct Case {
    std::string what;
    Message message;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain", Plain(), R"j({"text":"OSTRA: Front door detected person (88%)"})j"},
      // The writer's \u escapes for "<", ">" and "&" come on top of Markdown's backslashes,
      // which JSON writes doubled.
      {"hostile", With("Porch \"east\"", "@everyone <b>&**x**\r\n"),
       R"({"text":"OSTRA: Porch \\\"east\\\" detected @)" + kWJ +
           R"j(everyone \\\u003cb\\\u003e\\\u0026\\*\\*x\\*\\*   (88%)"})j"},
      {"3000 characters", With("Front door", Repeat(kEAcute, 3000)), R"({"text":")" + long_text + R"("})"},
      {"cut", With("Front door", Repeat(kEAcute, 3980)),
       R"({"text":"OSTRA: Front door detected )" + Repeat(kEAcute, 3973) + R"("})"},
  };
  for (const Case& c : cases) {
    server.Forget();
    platform::Status sent = d->Send(ctx, c.message);
    ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().text();
    const testing_support::WireRequest s = OnlyRequest();
    EXPECT_EQ(s.method, "POST") << c.what;
    EXPECT_EQ(s.target, kHook) << c.what;
    EXPECT_THAT(s.OwnHeaders(), ElementsAreArray(std::vector<Pair>{{"Content-Type", "application/json"}}))
        << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
  }
}

// The contract case (testing/destination_contract.h): what the service's answers mean, the
// settings that can never work, and the secrets no error may carry.

const testing_support::ContractRegistrar kMattermostContract("mattermost", [] {
  auto c = HTTPContract(
      "mattermost delivery",
      [](const testing_support::FakeReceiver& r) {
        return ContractSettings{{"MATTERMOST_WEBHOOK_URL", r.URL(kHook)}};
      },
      Reply(200, "ok"));
  // Only 200 counts as posted.
  c.answers = HTTPStatuses(
      c.label, {200},
      {{200, "ok"},
       {201, "ok"},
       {204},
       {400,
        R"({"id":"web.incoming_webhook.text.app_error","message":"No text specified","status_code":400})"},
       {401},
       {401, kKey},
       {403, R"({"id":"web.incoming_webhook.disabled.app_error","status_code":403})"},
       {404, R"({"id":"web.incoming_webhook.invalid.app_error","status_code":404})"},
       {413},
       {429, R"({"id":"api.context.rate_limit.app_error","status_code":429})"},
       {500, R"({"id":"web.incoming_webhook.channel.app_error","status_code":500})"},
       {503}},
      1);
  const std::string scheme = "mattermost webhook URL must be http or https";
  c.unusable = {
      {"no URL", {{"MATTERMOST_WEBHOOK_URL", ""}}, scheme},
      {"no scheme", {{"MATTERMOST_WEBHOOK_URL", "mattermost.example.com/hooks/x"}}, scheme},
      {"ftp", {{"MATTERMOST_WEBHOOK_URL", "ftp://127.0.0.1/hooks/x"}}, scheme},
      // A secret is taken as given: the space makes it no URL.
      {"a space before", {{"MATTERMOST_WEBHOOK_URL", " http://{authority}" + kHook}}, scheme},
      {"a space inside", {{"MATTERMOST_WEBHOOK_URL", "http://{authority}/hooks/a key"}}, scheme},
  };
  // A server under a path prefix keeps it; a URL of another shape keeps only its host.
  c.faults = {
      {"a path prefix",
       {{"MATTERMOST_WEBHOOK_URL", "http://{closed}/chat" + kHook}},
       "mattermost delivery: POST \"http://{closed}/chat/hooks/[redacted]\": "},
      {"another shape",
       {{"MATTERMOST_WEBHOOK_URL", "http://{closed}/" + std::string(kKey) + "?x=1"}},
       "mattermost delivery: POST \"http://{closed}/[redacted]\": "},
  };
  c.secrets = {kKey};
  c.unanswered = "POST \"{origin}/hooks/[redacted]\": ";
  c.user = testing_support::UserInURL::kDropped;
  return c;
});

}  // namespace
}  // namespace notifier
