// The Apprise destination against a loopback receiver that plays an Apprise API server as its
// documentation describes it: the exact request (method, target, headers, body bytes) for a
// plain, a hostile, an over-long and a cut detection, with and without tags; that only 200
// counts as sent (not 204 for an empty configuration, nor 424 for a failed service); the texts
// for missing or unusable settings; and that the key reaches no error.
#include "notifier/apprise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/destination_support.h"
#include "testing/loopback.h"

namespace notifier {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Chain;
using testing_support::Repeat;
using testing_support::Reply;
using Pair = std::pair<std::string, std::string>;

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

TEST_F(AppriseTest, SentOnlyOn200) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, ""},
      {201, ""},
      {202, ""},
      {204, ""},  // no configuration under the key
      {400, R"({"error":"Bad FORMAT"})"},
      {404, ""},
      {405, ""},
      {424, R"({"error":"One or more notification could not be sent"})"},  // a service failed
      {429, ""},
      {431, ""},
      {500, ""},
  };
  for (const Case& c : cases) {
    server.Forget();
    Reply reply(c.status, c.body);
    if (c.status == 429) reply = std::move(reply).WithHeader("Retry-After", "5");
    server.Answer(std::move(reply));
    platform::Status sent = Apprise("devops")->Send(ctx, Plain());
    if (c.status == 200) {
      EXPECT_TRUE(sent.ok()) << sent.error().text();
    } else {
      ASSERT_FALSE(sent.ok()) << c.status;
      EXPECT_EQ(sent.error().text(), "apprise delivery: HTTP " + std::to_string(c.status) +
                                         (c.status == 429 ? ", retry after 5 s" : ""));
    }
    EXPECT_EQ(server.Requests().size(), 1u) << c.status;
  }
}

TEST_F(AppriseTest, UnusableSettingsSendNothing) {
  auto apprise = [this](std::string url, std::string key) {
    return AppriseDestination::Open(nullptr, {url == "loopback" ? server.URL() : url, std::move(key), ""});
  };
  const std::string url = "apprise server URL must be http or https";
  const std::string grammar = "apprise key must be 1 to 128 letters, digits, \"-\" or \"_\"";
  const std::pair<DestinationPtr, std::string> cases[] = {
      {apprise("", kKey), url},
      {apprise("apprise:8000", kKey), url},
      {apprise("ftp://127.0.0.1/", kKey), url},
      {apprise("loopback", ""), "apprise key is required"},
      // A secret is taken as given: a space or a line break makes it no key.
      {apprise("loopback", std::string(" ") + kKey), grammar},
      {apprise("loopback", std::string(kKey) + "\n"), grammar},
      {apprise("loopback", "a/b"), grammar},
      {apprise("loopback", "cl\xC3\xA9"), grammar},
      {apprise("loopback", Repeat("k", 129)), grammar},
  };
  for (const auto& [dest, want] : cases) {
    platform::Status sent = dest->Send(ctx, Plain());
    ASSERT_FALSE(sent.ok()) << want;
    EXPECT_EQ(sent.error().text(), want);
    EXPECT_EQ(sent.error().cause(), nullptr);
  }
  EXPECT_THAT(server.Requests(), IsEmpty());

  // The longest key there is still goes.
  const std::string longest = Repeat("k", 128);
  ASSERT_TRUE(AppriseDestination::Open(nullptr, {server.URL(), longest, ""})->Send(ctx, Plain()).ok());
  EXPECT_EQ(OnlyRequest().target, "/notify/" + longest);
}

TEST_F(AppriseTest, TheKeyStaysOutOfErrors) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  auto apprise = [](std::string url) {
    return AppriseDestination::Open(nullptr, {std::move(url), kKey, "devops"});
  };
  struct Case {
    DestinationPtr dest;
    Reply reply;
    std::string text;  // the error text starts so
  };
  const Case cases[] = {
      {apprise("http://" + closed + "/"), Reply(200),
       "apprise delivery: POST \"http://" + closed + "/notify/[redacted]\": "},
      {apprise("http://u:pw@" + closed), Reply(200),
       "apprise delivery: POST \"http://u:xxxxx@" + closed + "/notify/[redacted]\": "},
      // The answer lost: the connection dropped after the request.
      {apprise(server.URL()), Reply::Reset(),
       "apprise delivery: POST \"" + server.URL("/notify/[redacted]\": ")},
      {apprise(server.URL()), Reply(424, kKey), "apprise delivery: HTTP 424"},
  };
  for (const Case& c : cases) {
    server.Answer(c.reply);
    platform::Status sent = c.dest->Send(ctx, Plain());
    ASSERT_FALSE(sent.ok()) << c.text;
    EXPECT_THAT(sent.error().text(), StartsWith(c.text));
    const std::string chain = Chain(sent.error());
    EXPECT_THAT(chain, Not(HasSubstr(kKey))) << chain;
    EXPECT_THAT(chain, Not(HasSubstr("pw@"))) << chain;
  }
}

}  // namespace
}  // namespace notifier
