// The Teams destination against a loopback receiver that plays a Workflows webhook as its
// documentation describes it: the exact request for plain and hostile detections (the texts in
// TextRuns, which show Markdown as typed), a body that stays within Teams' 28 KB whatever the
// text. 202 as the only success, the texts for unusable settings, and that no part of the URL
// after its host reaches an error (a real workflow URL's included) are its contract case
// (testing/destination_contract.h), at the end.
#include "notifier/teams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "testing/destination_contract.h"
#include "testing/destination_support.h"

namespace notifier {
namespace {

using testing_support::Repeat;
using testing_support::Reply;
using Seen = testing_support::WireRequest;
using Pair = std::pair<std::string, std::string>;
using testing_support::ContractSettings;
using testing_support::HTTPContract;
using testing_support::HTTPStatuses;

constexpr char kSig[] = "Sig_0123456789abcdefGHIJ-klmn";
constexpr char kFlowPath[] =
    "/workflows/4f1c2d9e/triggers/manual/paths/invoke?api-version=1&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig="
    "Sig_0123456789abcdefGHIJ-klmn";
using testing_support::kEmoji;
using testing_support::kEAcute;

Message Plain() { return testing_support::PlainMessage(); }
// Quotes, HTML, Markdown, a link, mentions, an emoji, a NUL, CR and LF.
const std::string kHostileLabel = "\"q\" <b>&c **bold** _it_ [x](http://evil.example) <at>all</at> @all " +
                                  kEmoji + std::string("\0z\r\nline", 8);
Message Hostile() {
  Message m = Plain();
  m.CameraName = "Gate \"B\" <x>&y";
  m.Detection.Label = kHostileLabel;
  return m;
}
Message Long(size_t n) {
  Message m = Plain();
  m.Detection.Label = Repeat(kEAcute, n);
  return m;
}

// The envelope around a card whose title and text are given as the JSON writer writes them.
std::string CardBody(const std::string& title, const std::string& text) {
  return R"({"attachments":[{"content":{"body":[{"inlines":[{"size":"Medium","text":")" + title +
         R"(","type":"TextRun","weight":"Bolder"}],"type":"RichTextBlock"},{"inlines":[{"text":")" + text +
         R"(","type":"TextRun"}],"type":"RichTextBlock"}],"type":"AdaptiveCard","version":"1.4"},)"
         R"("contentType":"application/vnd.microsoft.card.adaptive"}],"type":"message"})";
}

// The card as a Workflows flow reads it.
struct Run {
  std::string type;
  std::string text;
};
void DescribeJSON(platform::json::Fields& f, Run& r) {
  f.String("type", r.type);
  f.String("text", r.text);
}
struct Block {
  std::string type;
  std::vector<Run> inlines;
};
void DescribeJSON(platform::json::Fields& f, Block& b) {
  f.String("type", b.type);
  f.Array("inlines", b.inlines);
}
struct Card {
  std::string type;
  std::vector<Block> body;
};
void DescribeJSON(platform::json::Fields& f, Card& c) {
  f.String("type", c.type);
  f.Array("body", c.body);
}
struct Attachment {
  std::string contentType;
  Card content;
};
void DescribeJSON(platform::json::Fields& f, Attachment& a) {
  f.String("contentType", a.contentType);
  f.Object("content", a.content);
}
struct Posted {
  std::string type;
  std::vector<Attachment> attachments;
};
void DescribeJSON(platform::json::Fields& f, Posted& e) {
  f.String("type", e.type);
  f.Array("attachments", e.attachments);
}

class TeamsTest : public testing_support::DestinationFixture {
 protected:
  TeamsTest() { server.Answer(202, ""); }
  DestinationPtr Teams() const { return TeamsDestination::Open(nullptr, {server.URL(kFlowPath)}); }
};

TEST_F(TeamsTest, RequestsOnTheWire) {
  // The writer's \u escapes of "<", ">" and "&", the NUL as U+FFFD; everything else as typed.
  const std::string hostile_label = R"(\"q\" \u003cb\u003e\u0026c **bold** _it_ [x](http://evil.example) )"
                                    R"(\u003cat\u003eall\u003c/at\u003e @all )" +
                                    kEmoji + "\xEF\xBF\xBD" + R"(z\r\nline)";
  struct Case {
    std::string what;
    Message message;
    std::string body;
  };
  const Case cases[] = {
      {"plain", Plain(), CardBody("OSTRA detection: person", "OSTRA: Front door detected person (88%)")},
      {"hostile", Hostile(),
       CardBody("OSTRA detection: " + hostile_label,
                R"(OSTRA: Gate \"B\" \u003cx\u003e\u0026y detected )" + hostile_label + " (88%)")},
      // The title is cut to 250 characters, 17 of them "OSTRA detection: ".
      {"3000", Long(3000),
       CardBody("OSTRA detection: " + Repeat(kEAcute, 233),
                "OSTRA: Front door detected " + Repeat(kEAcute, 3000) + " (88%)")},
      // The text to chatText's 4000, 27 of them before the label.
      {"cut", Long(3980),
       CardBody("OSTRA detection: " + Repeat(kEAcute, 233),
                "OSTRA: Front door detected " + Repeat(kEAcute, 3973))},
  };
  for (const Case& c : cases) {
    server.Forget();
    platform::Status sent = Teams()->Send(ctx, c.message);
    ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().text();
    const Seen s = OnlyRequest();
    EXPECT_EQ(s.method, "POST") << c.what;
    EXPECT_EQ(s.target, kFlowPath) << c.what;
    EXPECT_EQ(s.OwnHeaders(), (std::vector<Pair>{{"Content-Type", "application/json"}})) << c.what;
    EXPECT_EQ(s.body, c.body) << c.what;
  }

  // As a flow reads it: one Adaptive Card whose two blocks each hold one TextRun, the text of
  // which is the line as typed (a TextRun reads no Markdown).
  server.Forget();
  ASSERT_TRUE(Teams()->Send(ctx, Hostile()).ok());
  Posted e;
  ASSERT_TRUE(platform::json::Unmarshal(OnlyRequest().body, e).ok());
  EXPECT_EQ(e.type, "message");
  ASSERT_EQ(e.attachments.size(), 1u);
  EXPECT_EQ(e.attachments[0].contentType, "application/vnd.microsoft.card.adaptive");
  const Card& card = e.attachments[0].content;
  EXPECT_EQ(card.type, "AdaptiveCard");
  ASSERT_EQ(card.body.size(), 2u);
  for (const Block& b : card.body) {
    EXPECT_EQ(b.type, "RichTextBlock");
    ASSERT_EQ(b.inlines.size(), 1u);
    EXPECT_EQ(b.inlines[0].type, "TextRun");
  }
  std::string shown = kHostileLabel;
  shown.replace(shown.find('\0'), 1, "\xEF\xBF\xBD");
  EXPECT_EQ(card.body[0].inlines[0].text, "OSTRA detection: " + shown);
  EXPECT_EQ(card.body[1].inlines[0].text, "OSTRA: Gate \"B\" <x>&y detected " + shown + " (88%)");
}

TEST_F(TeamsTest, BodyStaysWithinTeamsLimit) {
  // Camera names and labels far past every cut, of the characters the JSON form writes
  // longest: "<" and a control as six-byte \u escapes, a four-byte emoji, an invalid byte.
  for (const std::string& c : {std::string("<"), std::string("\x01"), kEmoji, std::string("\xFF")}) {
    Message m = Plain();
    m.CameraName = Repeat(c, 5000);
    m.Detection.Label = Repeat(c, 5000);
    const std::string body = TeamsBody(TeamsCardFor(m));
    EXPECT_LE(body.size(), kTeamsMaxMessageBytes)
        << "0x" << std::hex << int(static_cast<unsigned char>(c[0]));
    Posted posted;
    EXPECT_TRUE(platform::json::Unmarshal(body, posted).ok());
  }
}

// The contract case (testing/destination_contract.h): what the service's answers mean, the
// settings that can never work, and the secrets no error may carry.

const testing_support::ContractRegistrar kTeamsContract("teams", [] {
  auto c = HTTPContract(
      "teams delivery",
      [](const testing_support::FakeReceiver& r) {
        return ContractSettings{{"TEAMS_WEBHOOK_URL", r.URL(kFlowPath)}};
      },
      Reply(202, ""));
  // Only 202, as a workflow's trigger answers.
  const std::string refused =
      R"({"error":{"code":"WorkflowTriggerIsNotEnabled","message":"The workflow is not enabled."}})";
  std::vector<testing_support::HTTPStatus> statuses;
  for (int status : {200, 201, 202, 204, 301, 400, 401, 403, 404, 408, 413, 429, 500, 502}) {
    statuses.push_back({status, status == 202 ? "" : refused});
  }
  c.answers = HTTPStatuses(c.label, {202}, std::move(statuses), 60);
  const std::string scheme = "teams webhook URL must be http or https";
  const std::string sig = "teams webhook URL must carry its signature (sig=)";
  const std::string flow = "http://{authority}/workflows/4f1c2d9e/triggers/manual/paths/invoke";
  c.unusable = {
      {"no URL", {{"TEAMS_WEBHOOK_URL", ""}}, scheme},
      {"no scheme",
       {{"TEAMS_WEBHOOK_URL", "prod-00.westus.logic.azure.com/workflows/1/invoke?sig=abc"}},
       scheme},
      {"ftp", {{"TEAMS_WEBHOOK_URL", "ftp://127.0.0.1/workflows/1/invoke?sig=abc"}}, scheme},
      // An untrimmed secret keeps its spaces, which no URL has.
      {"a space before", {{"TEAMS_WEBHOOK_URL", " http://{authority}" + std::string(kFlowPath)}}, scheme},
      // Cut at the first "&", as an unquoted shell paste cuts it.
      {"cut before the signature", {{"TEAMS_WEBHOOK_URL", flow + "?api-version=1"}}, sig},
      {"an empty signature", {{"TEAMS_WEBHOOK_URL", flow + "?api-version=1&sig="}}, sig},
      {"no query", {{"TEAMS_WEBHOOK_URL", flow}}, sig},
  };
  // No part of the URL after its host: the answer lost after the request arrived (the workflow
  // may well have posted the card) shows the host alone, too.
  c.secrets = {kSig, "4f1c2d9e", "invoke", "0a1b2c3d4e5f", "aBcDeFgHiJkLmNoPqRsTuVwXyZ0"};
  c.unanswered = "POST \"{origin}/[redacted]\": ";
  // A real workflow URL shows as its host only.
  c.addresses = {
      {"a real workflow",
       {{"TEAMS_WEBHOOK_URL",
         "https://prod-123.westeurope.logic.azure.com:443/workflows/0a1b2c3d4e5f/triggers/manual/paths/"
         "invoke?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig="
         "aBcDeFgHiJkLmNoPqRsTuVwXyZ0"}},
       "teams delivery: POST \"https://prod-123.westeurope.logic.azure.com:443/[redacted]\": context "
       "canceled"}};
  c.user = testing_support::UserInURL::kDropped;
  c.title = true;
  return c;
});

}  // namespace
}  // namespace notifier
