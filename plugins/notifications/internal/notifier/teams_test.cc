// The Teams destination against a loopback receiver that plays a Workflows webhook as its
// documentation describes it: the exact request for plain and hostile detections (the texts in
// TextRuns, which show Markdown as typed), a body that stays within Teams' 28 KB whatever the
// text, 202 as the only success, the texts for unusable settings, and that no part of the
// URL after its host reaches an error.
#include "notifier/teams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "testing/destination_support.h"
#include "testing/loopback.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Chain;
using testing_support::Repeat;
using testing_support::Reply;
using Seen = testing_support::WireRequest;
using Pair = std::pair<std::string, std::string>;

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

TEST_F(TeamsTest, AcceptedOnlyWith202) {
  const std::string refused =
      R"({"error":{"code":"WorkflowTriggerIsNotEnabled","message":"The workflow is not enabled."}})";
  auto teams = Teams();
  for (int status : {200, 201, 202, 204, 301, 400, 401, 403, 404, 408, 413, 429, 500, 502}) {
    server.Forget();
    Reply reply(status, status == 202 ? "" : refused);
    if (status == 429) reply = std::move(reply).WithHeader("Retry-After", "60");
    server.Answer(std::move(reply));
    platform::Status sent = teams->Send(ctx, Plain());
    if (status == 202) {
      EXPECT_TRUE(sent.ok()) << sent.error().text();
    } else {
      ASSERT_FALSE(sent.ok()) << status;
      EXPECT_EQ(sent.error().text(), "teams delivery: HTTP " + std::to_string(status) +
                                         (status == 429 ? ", retry after 60 s" : ""));
    }
    // One request per delivery: no retry, no waiting out a Retry-After.
    EXPECT_EQ(server.Requests().size(), 1u) << status;
  }
}

TEST_F(TeamsTest, UnusableSettingsSendNothing) {
  auto teams = [](std::string url) { return TeamsDestination::Open(nullptr, {std::move(url)}); };
  const std::string scheme = "teams webhook URL must be http or https";
  const std::string sig = "teams webhook URL must carry its signature (sig=)";
  const std::pair<DestinationPtr, std::string> cases[] = {
      {teams(""), scheme},
      {teams("prod-00.westus.logic.azure.com/workflows/1/invoke?sig=abc"), scheme},
      {teams("ftp://127.0.0.1/workflows/1/invoke?sig=abc"), scheme},
      // An untrimmed secret keeps its spaces, which no URL has.
      {teams(" " + server.URL(kFlowPath)), scheme},
      // Cut at the first "&", as an unquoted shell paste cuts it.
      {teams(server.URL("/workflows/4f1c2d9e/triggers/manual/paths/invoke?api-version=1")), sig},
      {teams(server.URL("/workflows/4f1c2d9e/triggers/manual/paths/invoke?api-version=1&sig=")), sig},
      {teams(server.URL("/workflows/4f1c2d9e/triggers/manual/paths/invoke")), sig},
  };
  for (const auto& [dest, want] : cases) {
    platform::Status sent = dest->Send(ctx, Plain());
    ASSERT_FALSE(sent.ok()) << want;
    EXPECT_EQ(sent.error().text(), want);
    EXPECT_EQ(sent.error().cause(), nullptr);
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(TeamsTest, NoSecretInAnyErrorText) {
  const std::string closed_port = std::to_string(testing_support::ClosedPort());
  const std::string closed = "http://127.0.0.1:" + closed_port;
  auto teams = [](std::string url) { return TeamsDestination::Open(nullptr, {std::move(url)}); };
  struct Case {
    std::string what;
    DestinationPtr dest;
    Reply reply;
    std::string text;  // the start of the error text
  };
  const Case cases[] = {
      {"refused", Teams(), Reply(401, "{}"), "teams delivery: HTTP 401"},
      // The answer lost after the request arrived: the workflow may well have posted the card.
      {"reset", Teams(), Reply::Reset(), "teams delivery: POST \"" + server.URL() + "/[redacted]\": "},
      {"closed port", teams(closed + kFlowPath), Reply(),
       "teams delivery: POST \"" + closed + "/[redacted]\": "},
      {"password", teams("http://flow:hunter2@127.0.0.1:" + closed_port + kFlowPath), Reply(),
       "teams delivery: POST \"http://127.0.0.1:" + closed_port + "/[redacted]\": "},
  };
  for (const Case& c : cases) {
    server.Answer(c.reply);
    platform::Status sent = c.dest->Send(ctx, Plain());
    ASSERT_FALSE(sent.ok()) << c.what;
    EXPECT_THAT(sent.error().text(), StartsWith(c.text)) << c.what;
    const std::string chain = Chain(sent.error());
    for (const char* secret : {kSig, "4f1c2d9e", "invoke", "hunter2"}) {
      EXPECT_THAT(chain, Not(HasSubstr(secret))) << chain;
    }
  }
}

TEST_F(TeamsTest, ShowsAWorkflowURLAsItsHostOnly) {
  // A cancelled context is refused before anything is sent, and the refusal names the
  // address: what an error makes of a real workflow URL, without traffic leaving this
  // machine. Should that refusal ever break, every proxy variable leads to a loopback proxy
  // that only reaches a closed port, and which must have seen nothing.
  testing_support::PublicAddressTrap trap;
  platform::Context canceled;
  canceled.Cancel();
  auto d = TeamsDestination::Open(
      nullptr,
      {"https://prod-123.westeurope.logic.azure.com:443/workflows/0a1b2c3d4e5f/triggers/manual/paths/"
       "invoke?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=aBcDeFgHiJkLmNoPqRsTuVwXyZ0"});
  platform::Status sent = d->Send(canceled, Plain());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(),
            "teams delivery: POST \"https://prod-123.westeurope.logic.azure.com:443/[redacted]\": context "
            "canceled");
  EXPECT_TRUE(sent.error().IsCanceled());
  EXPECT_THAT(trap.requests(), IsEmpty());
}

}  // namespace
}  // namespace notifier
