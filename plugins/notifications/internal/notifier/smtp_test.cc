// The SMTP destination: the exact bytes of the e-mail it writes for plain and hostile
// detections, and deliveries through a real mail server (aiosmtpd on a loopback port) from the
// poll loop's side: what arrives, and that every kind of failure leaves the detection for the
// next poll, which then sends the very same message. The server's acceptance and refusals, the
// settings that can never work and the password's absence from every error are its contract
// case (testing/destination_contract.h), at the end.
#include "notifier/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "notifier/notifier.h"  // Feed, Notifier, PollOnce
#include "platform/text.h"
#include "testing/destination_contract.h"
#include "testing/fake_host.h"
#include "testing/loopback.h"
#include "testing/smtp_server.h"

namespace notifier {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;
using testing_support::ScopedEnv;
using testing_support::SMTPServer;

constexpr char kUser[] = "camera-alerts";
constexpr char kPassword[] = "s3cret \"pass\" word";
constexpr int64_t kTime = 1700000000000;  // Tue, 14 Nov 2023 22:13:20 UTC
// The first 32 hex digits of the SHA-256 of "cam-1:notification:d1".
constexpr char kMessageID[] = "<a0600e3063a4c38f681d426654a61dcc@example.com>";

SMTPDestination::Settings TestSettings() {
  return {"smtp://mail.example.com",
          kUser,
          kPassword,
          "alerts@example.com",
          "ops@example.com, oncall@example.org",
          seconds(20)};
}

Message TestMessage(std::string camera, std::string label, std::string id = "d1", int64_t t = kTime) {
  return Message{"cam-1:notification:" + id, std::string(kPluginID), "cam-1", std::move(camera),
                 Detection{std::move(id), t, std::move(label), 0.93, ""}};
}

// The header lines before and after the subject, which only the table's first row spells out.
std::string Head() {
  return "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
         "From: alerts@example.com\r\n"
         "To: ops@example.com, oncall@example.org\r\n";
}
std::string Tail() {
  return std::string("Message-ID: ") + kMessageID +
         "\r\n"
         "Auto-Submitted: auto-generated\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n";
}

// Standard base64, written here again so that the expected bytes do not come from the code
// under test.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Settings

// Settings that can never work, each one variable changed from a working configuration. The
// contract case at the end checks that every Send fails with the text and sends nothing;
// SMTPMessage refuses them alike.
struct UnusableSetting {
  std::string name;
  std::string variable;
  std::string value;
  std::string want;
};
const std::vector<UnusableSetting>& UnusableSettings() {
  const std::string required = "smtp URL, from and to are required";
  const std::string url = "smtp URL must be smtp://host[:port] or smtps://host[:port]";
  static const std::vector<UnusableSetting> cases = {
      {"no URL", "SMTP_URL", "", required},
      {"no from", "SMTP_FROM", "", required},
      {"no to", "SMTP_TO", "", required},
      {"to names nobody", "SMTP_TO", " , ,", required},
      {"http URL", "SMTP_URL", "https://mail.example.com", url},
      {"URL with a path", "SMTP_URL", "smtp://mail.example.com/x", url},
      {"URL with credentials", "SMTP_URL", "smtp://u:s3cret@mail.example.com",
       "smtp URL must not carry a user or password"},
      {"from with a display name", "SMTP_FROM", "OSTRA <alerts@example.com>",
       "smtp from \"OSTRA <alerts@example.com>\" is not a plain address (local@domain)"},
      {"from with a line break", "SMTP_FROM", "alerts@example.com\r\nBcc: x@example.net",
       "smtp from \"alerts@example.com\\r\\nBcc: x@example.net\" is not a plain address (local@domain)"},
      {"from without a domain", "SMTP_FROM", "alerts",
       "smtp from \"alerts\" is not a plain address (local@domain)"},
      {"to with a bad second address", "SMTP_TO", "ops@example.com, oncall@exa mple.org",
       "smtp to \"oncall@exa mple.org\" is not a plain address (local@domain)"},
      {"to with a line break", "SMTP_TO", "ops@example.com\nx@example.net",
       "smtp to \"ops@example.com\\nx@example.net\" is not a plain address (local@domain)"},
      {"to with non-ASCII", "SMTP_TO", "j\u00fcrgen@example.com",
       "smtp to \"j\u00fcrgen@example.com\" is not a plain address (local@domain)"},
      {"password without a user", "SMTP_USERNAME", "", "smtp password is set but the username is empty"},
  };
  return cases;
}

TEST(SMTPDestination, SMTPMessageRefusesWhatOpenRefuses) {
  for (const UnusableSetting& u : UnusableSettings()) {
    SCOPED_TRACE(u.name);
    SMTPDestination::Settings s = TestSettings();
    const std::map<std::string, std::string*> fields = {
        {"SMTP_URL", &s.URL}, {"SMTP_USERNAME", &s.Username}, {"SMTP_FROM", &s.From}, {"SMTP_TO", &s.To}};
    *fields.at(u.variable) = u.value;
    auto built = SMTPMessage(s, TestMessage("Front door", "person"));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().text(), u.want);
  }

  // No variable sets the time limit: the one refusal the contract cannot reach.
  SMTPDestination::Settings s = TestSettings();
  s.Timeout = seconds(0);
  auto built = SMTPMessage(s, TestMessage("Front door", "person"));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().text(), "smtp time limit must be positive");
  DestinationPtr d = SMTPDestination::Open(s);
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::Status st = d->Send(platform::Context(), TestMessage("Front door", "person"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "smtp time limit must be positive");
  }
}

TEST(SMTPDestination, EmptyItemsInTheRecipientListAreSkippedAndNoLoginNeedsNoPassword) {
  SMTPDestination::Settings s = TestSettings();
  s.To = " ops@example.com ,, oncall@example.org,";
  s.Username = "";
  s.Password = "";
  auto built = SMTPMessage(s, TestMessage("Front door", "person"));
  ASSERT_TRUE(built.ok()) << built.error().text();
  EXPECT_THAT(*built, HasSubstr("\r\nTo: ops@example.com, oncall@example.org\r\n"));
}

// ---------------------------------------------------------------------------------------------
// The message

TEST(SMTPDate, RFC5322DatesInUTC) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {999, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {-1, "Wed, 31 Dec 1969 23:59:59 +0000"},
      {kTime, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {951782400000, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {4107542399000, "Sun, 28 Feb 2100 23:59:59 +0000"},
      {4107542400000, "Mon, 01 Mar 2100 00:00:00 +0000"},
      {-2208988800000, "Mon, 01 Jan 1900 00:00:00 +0000"},
      {std::numeric_limits<int64_t>::min(), "Mon, 01 Jan 1900 00:00:00 +0000"},
      {253402300799999, "Fri, 31 Dec 9999 23:59:59 +0000"},
      {std::numeric_limits<int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 +0000"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(SMTPDate(ms), want) << ms;
}

TEST(SMTPMessageID, StableForADeliveryAndDifferentBetweenThem) {
  EXPECT_EQ(SMTPMessageID("cam-1:notification:d1", "example.com"), kMessageID);
  EXPECT_EQ(SMTPMessageID("cam-1:notification:d1", "example.com"),
            SMTPMessageID("cam-1:notification:d1", "example.com"));
  EXPECT_NE(SMTPMessageID("cam-1:notification:d1", "example.com"),
            SMTPMessageID("cam-1:notification:d2", "example.com"));
  EXPECT_NE(SMTPMessageID("cam-1:notification:d1", "example.com"),
            SMTPMessageID("cam-2:notification:d1", "example.com"));
}

struct MessageCase {
  std::string name;
  std::string camera;
  std::string label;
  std::string subject;  // the Subject field, every line with its CRLF
  std::string body;     // every line with its CRLF
};

// Plain and hostile detections, and the exact bytes of their subject and body; the rest of
// the message is the same for all of them.
std::vector<MessageCase> MessageCases() {
  std::vector<MessageCase> cases = {
      {"plain", "Front door", "person", "Subject: OSTRA detection: person\r\n",
       "OSTRA: Front door detected person (93%)\r\n"},
      {"quotes and markup", "\"Hof\" <b>", "<script>alert(\"x\")</script> & 'dog'",
       "Subject: OSTRA detection: <script>alert(\"x\")</script> & 'dog'\r\n",
       "OSTRA: \"Hof\" <b> detected <script>alert(\"x\")</script> & 'dog' (93%)\r\n"},
      {"emoji", "Garten \U0001F333", "\U0001F415 dog",
       "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiDwn5CVIGRvZw==?=\r\n",
       "OSTRA: Garten =F0=9F=8C=B3 detected =F0=9F=90=95 dog (93%)\r\n"},
      {"NUL", "Front door", std::string("car\0van", 7),
       "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiBjYXIAdmFu?=\r\n",
       "OSTRA: Front door detected car=00van (93%)\r\n"},
      // Neither a header of its own nor a line break in the body: CR and LF are characters of
      // the encoded subject and escapes of the body.
      {"CR LF", "Front\r\nBcc: victim@example.net", "person\r\nX-Injected: yes",
       "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiBwZXJzb24NClgtSW5qZWN0ZWQ6IHll?=\r\n"
       " =?UTF-8?B?cw==?=\r\n",
       "OSTRA: Front=0D=0ABcc: victim@example.net detected person=0D=0AX-Injected: =\r\n"
       "yes (93%)\r\n"},
      {"invalid UTF-8", "Front door", "caf\xff", "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiBjYWbvv70=?=\r\n",
       "OSTRA: Front door detected caf=EF=BF=BD (93%)\r\n"},
      // "OSTRA detection: " ends in a space that a reader would trim from a plain header.
      {"empty label", "Front door", "", "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiA=?=\r\n",
       "OSTRA: Front door detected  (93%)\r\n"},
      {"encoded-word lookalike", "Front door",
       "=?UTF-8?B?QQ==?=", "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiA9P1VURi04P0I/UVE9PT89?=\r\n",
       "OSTRA: Front door detected =3D?UTF-8?B?QQ=3D=3D?=3D (93%)\r\n"},
      {"trailing space", "Front door", "dog ", "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiBkb2cg?=\r\n",
       "OSTRA: Front door detected dog  (93%)\r\n"},
      {"tab", "Front door", "dog\t", "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiBkb2cJ?=\r\n",
       "OSTRA: Front door detected dog=09 (93%)\r\n"},
      // Plain ASCII, but a plain line would pass 78 characters.
      {"long plain label", "Front door", "a rather long label that a custom detector model might produce",
       "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiBhIHJhdGhlciBsb25nIGxhYmVsIHRo?=\r\n"
       " =?UTF-8?B?YXQgYSBjdXN0b20gZGV0ZWN0b3IgbW9kZWwgbWlnaHQgcHJvZHVjZQ==?=\r\n",
       "OSTRA: Front door detected a rather long label that a custom detector model=\r\n"
       " might produce (93%)\r\n"},
      // The soft line break puts a dot first on a line: SMTP's dot-stuffing is the transport's.
      {"dot at a line start", "Front door", std::string(48, 'x') + ".hidden",
       "Subject: =?UTF-8?B?T1NUUkEgZGV0ZWN0aW9uOiB4eHh4eHh4eHh4eHh4eHh4eHh4eHh4?=\r\n"
       " =?UTF-8?B?eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHguaGlkZGVu?=\r\n",
       "OSTRA: Front door detected xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=\r\n"
       ".hidden (93%)\r\n"},
  };

  // 3000 characters of label: the subject in words of 39 bytes of text on the "Subject:" line
  // and 45 on each line after it, the body in lines of 75 characters and a soft break. Pure
  // ASCII, so both can be written out here.
  MessageCase long_label{"3000-character label", "Front door", std::string(3000, 'x'), "Subject: ", ""};
  const std::string subject = "OSTRA detection: " + long_label.label;
  long_label.subject += "=?UTF-8?B?" + Base64(subject.substr(0, 39)) + "?=";
  for (size_t i = 39; i < subject.size(); i += 45) {
    long_label.subject += "\r\n =?UTF-8?B?" + Base64(subject.substr(i, 45)) + "?=";
  }
  long_label.subject += "\r\n";
  const std::string text = "OSTRA: Front door detected " + long_label.label + " (93%)";
  for (size_t i = 0; i < text.size(); i += 75) {
    long_label.body += text.substr(i, 75) + (i + 75 < text.size() ? "=\r\n" : "\r\n");
  }
  cases.push_back(long_label);
  return cases;
}

TEST(SMTPMessage, ExactBytesForPlainAndHostileDetections) {
  for (const MessageCase& c : MessageCases()) {
    SCOPED_TRACE(c.name);
    auto built = SMTPMessage(TestSettings(), TestMessage(c.camera, c.label));
    ASSERT_TRUE(built.ok()) << built.error().text();
    EXPECT_EQ(*built, Head() + c.subject + Tail() + c.body);
    // Whatever the detection held: 7-bit ASCII in CRLF lines of at most 78 characters.
    size_t line = 0;
    for (size_t i = 0; i < built->size(); ++i) {
      const char ch = (*built)[i];
      ASSERT_TRUE((ch >= 0x20 && ch <= 0x7E) || ch == '\r' || ch == '\n') << i;
      if (ch == '\r') {
        ASSERT_EQ((*built)[i + 1], '\n') << i;
      }
      if (ch == '\n') {
        ASSERT_EQ((*built)[i - 1], '\r') << i;
      }
      line = ch == '\n' ? 0 : line + 1;
      ASSERT_LE(line, 79u) << i;  // 78 and the CR
    }
  }
}

TEST(SMTPMessage, RecipientsFoldAfterACommaBeforeALineGrowsTooLong) {
  SMTPDestination::Settings s = TestSettings();
  s.To = "first.recipient@example.com, second.recipient@example.com, third@example.com";
  auto built = SMTPMessage(s, TestMessage("Front door", "person"));
  ASSERT_TRUE(built.ok());
  EXPECT_THAT(*built, HasSubstr("\r\nTo: first.recipient@example.com, second.recipient@example.com,\r\n"
                                " third@example.com\r\n"));
}

// ---------------------------------------------------------------------------------------------
// Through a real mail server

class SMTPDelivery : public testing::Test {
 protected:
  void SetUp() override {
    auto s = SMTPServer::Start({SMTPServer::Mode::kStartTLS, {{kUser, kPassword}}});
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(s).value();
    trust_.emplace("SSL_CERT_FILE", server_->ca_file());
  }

  SMTPDestination::Settings Settings() const {
    SMTPDestination::Settings s = TestSettings();
    s.URL = server_->url();
    return s;
  }

  // The messages the server took and acknowledged with 250.
  std::vector<testing_support::ReceivedMail> Accepted() const {
    std::vector<testing_support::ReceivedMail> out;
    for (auto& m : server_->Messages()) {
      if (m.answer == "250 OK") out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<SMTPServer> server_;
  std::optional<ScopedEnv> trust_;
};

TEST_F(SMTPDelivery, EveryDetectionArrivesAsWrittenAndAsAMailReaderDecodesIt) {
  DestinationPtr d = SMTPDestination::Open(Settings());
  const std::vector<MessageCase> cases = MessageCases();
  platform::Context ctx;
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Status st = d->Send(ctx, TestMessage(c.camera, c.label));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  auto got = server_->Messages();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const MessageCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const Message m = TestMessage(c.camera, c.label);
    EXPECT_EQ(got[i].mail_from, "alerts@example.com");
    EXPECT_THAT(got[i].rcpt_tos, testing::ElementsAre("ops@example.com", "oncall@example.org"));
    EXPECT_TRUE(got[i].tls);
    EXPECT_EQ(got[i].login, kUser);
    EXPECT_EQ(got[i].data, Head() + c.subject + Tail() + c.body);
    // Python's e-mail parser, reading what arrived, sees the subject and text we meant.
    EXPECT_EQ(got[i].subject, platform::text::ToValidUTF8("OSTRA detection: " + c.label));
    EXPECT_EQ(got[i].body, platform::text::ToValidUTF8(m.Text()));
  }
}

// One detection (and one after it) through the poll loop while the mail side fails in each way
// it can: every failed poll leaves the cursor where it was and says why without the password;
// once the fault is gone the next poll delivers both, in order, and the message a server took
// before (and refused) is the same message, Message-ID and all.
TEST_F(SMTPDelivery, FailedDeliveriesAreRetriedOnTheNextPollAndNothingIsLost) {
  auto plain = SMTPServer::Start({SMTPServer::Mode::kPlain, {{kUser, kPassword}}});
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  struct Case {
    std::string name;
    std::function<SMTPDestination::Settings(SMTPDestination::Settings)> settings;  // while broken
    std::function<void(SMTPServer&)> fault;                                        // while broken
    std::string want;
    bool timeout = false;
    bool seen_by_server = false;  // the server took the data (and then refused or stalled)
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [](auto s) {
         s.Password = "wrong password";
         return s;
       },
       [](SMTPServer&) {}, "the server refused the login (535 5.7.8 Authentication credentials invalid)",
       false, false},
      {"server without STARTTLS",
       [&](auto s) {
         s.URL = (*plain)->url();
         return s;
       },
       [](SMTPServer&) {}, "the server does not offer STARTTLS, and nothing is sent without TLS", false,
       false},
      {"stall after the data",
       [](auto s) {
         s.Timeout = seconds(1);
         return s;
       },
       [](SMTPServer& srv) { srv.SetStall("data"); }, "time limit of 1s exceeded (waiting after DATA)", true,
       true},
      {"4xx after the data", [](auto s) { return s; },
       [](SMTPServer& srv) { srv.SetDataReply("451 4.3.0 try again later"); },
       "the server refused the message (451 4.3.0 try again later)", false, true},
      {"5xx after the data", [](auto s) { return s; },
       [](SMTPServer& srv) { srv.SetDataReply("554 5.7.1 rejected"); },
       "the server refused the message (554 5.7.1 rejected)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh server for each case
    testing_support::FakeHost host("cam-1");
    host.Add({"d1", kTime, "person", 0.93, ""});
    host.Add({"d2", kTime + 1000, "car", 0.81, ""});
    Feed feed;
    feed.OstraBaseURL = host.URL();
    feed.CameraID = "cam-1";
    feed.CameraName = "Front door";
    Notifier n;
    const Cursor start = NewCursor("cam-1", "", kTime - 60000);
    platform::Context ctx;

    c.fault(*server_);
    n.Destination = SMTPDestination::Open(c.settings(Settings()));
    for (int poll = 0; poll < 2; ++poll) {
      PollResult r = n.PollOnce(ctx, feed, start);
      ASSERT_FALSE(r.Status.ok());
      const std::string text = r.Status.error().text();
      EXPECT_THAT(text, testing::StartsWith("smtp delivery: "));
      EXPECT_THAT(text, HasSubstr(c.want));
      EXPECT_EQ(r.Status.error().IsTimeout(), c.timeout);
      EXPECT_THAT(text, Not(HasSubstr(kPassword)));
      EXPECT_THAT(text, Not(HasSubstr("wrong password")));
      EXPECT_EQ(r.Cursor, start);
    }
    EXPECT_TRUE(Accepted().empty());
    const auto seen = server_->Messages();
    EXPECT_EQ(seen.size(), c.seen_by_server ? 2u : 0u);

    server_->SetStall("");
    server_->SetDataReply("");
    n.Destination = SMTPDestination::Open(Settings());
    PollResult r = n.PollOnce(ctx, feed, start);
    ASSERT_TRUE(r.Status.ok()) << r.Status.error().text();
    EXPECT_EQ(r.Cursor.AfterID, "d2");
    const auto accepted = Accepted();
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].body, "OSTRA: Front door detected person (93%)");
    EXPECT_EQ(accepted[1].body, "OSTRA: Front door detected car (81%)");
    EXPECT_THAT(accepted[0].data, HasSubstr("\r\nMessage-ID: " + std::string(kMessageID) + "\r\n"));
    for (const auto& earlier : seen) EXPECT_EQ(earlier.data, accepted[0].data);
    EXPECT_NE(accepted[0].data, accepted[1].data);
    // The password crossed the wire only inside TLS.
    EXPECT_THAT(server_->Cleartext(), Not(HasSubstr("AUTH")));
    EXPECT_THAT((*plain)->Cleartext(), Not(HasSubstr("AUTH")));
  }
}

// The mail server as the contract tests see it: STARTTLS and a login required, its answer to
// the end of the data set as the answer to give, the CA it uses trusted while it runs.
class MailReceiver : public testing_support::ContractReceiver {
 public:
  static std::unique_ptr<testing_support::ContractReceiver> Start() {
    auto s = SMTPServer::Start({SMTPServer::Mode::kStartTLS, {{kUser, kPassword}}});
    if (!s.ok()) {
      ADD_FAILURE() << s.error().text();
      return nullptr;
    }
    return std::unique_ptr<MailReceiver>(new MailReceiver(std::move(s).value()));
  }

  testing_support::ContractSettings Settings() const override {
    return {{"SMTP_URL", server_->url()},
            {"SMTP_USERNAME", kUser},
            {"SMTP_PASSWORD", kPassword},
            {"SMTP_FROM", "alerts@example.com"},
            {"SMTP_TO", "ops@example.com, oncall@example.org"}};
  }
  std::string Authority() const override { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string Scheme() const override { return "smtp"; }
  void Accept() override { server_->SetDataReply(""); }
  void Answer(const std::string& reply) { server_->SetDataReply(reply); }
  size_t Attempts() const override { return server_->Messages().size() - messages_; }
  bool Contacted() const override { return Attempts() > 0 || server_->Cleartext().size() > cleartext_; }
  std::vector<std::string> Wire() const override {
    std::vector<std::string> out;
    const auto taken = server_->Messages();
    for (size_t i = messages_; i < taken.size(); ++i) out.push_back(taken[i].data);
    return out;
  }
  void Forget() override {
    messages_ = server_->Messages().size();
    cleartext_ = server_->Cleartext().size();
  }

 private:
  explicit MailReceiver(std::unique_ptr<SMTPServer> server)
      : server_(std::move(server)), trust_("SSL_CERT_FILE", server_->ca_file()) {}

  std::unique_ptr<SMTPServer> server_;
  ScopedEnv trust_;
  size_t messages_ = 0, cleartext_ = 0;
};

testing_support::ContractAnswer DataReply(std::string reply) {
  std::string what = reply.empty() ? "250 OK" : reply;
  std::string error =
      reply.empty() ? ""
                    : "smtp delivery: send to \"{origin}\": the server refused the message (" + reply + ")";
  return {what,
          [reply](testing_support::ContractReceiver& r) { dynamic_cast<MailReceiver&>(r).Answer(reply); },
          error};
}

const testing_support::ContractRegistrar kSMTPContract("smtp", [] {
  testing_support::ContractCase c;
  c.label = "smtp delivery";
  c.start = MailReceiver::Start;
  c.answers = {DataReply(""), DataReply("451 4.3.0 try again later"), DataReply("554 5.7.1 rejected")};
  for (const UnusableSetting& u : UnusableSettings())
    c.unusable.push_back({u.name, {{u.variable, u.value}}, u.want});
  c.secrets = {kPassword, "s3cret"};
  c.unanswered = "send to \"{origin}\": ";
  c.user = testing_support::UserInURL::kRefused;
  c.title = true;
  return c;
});

}  // namespace
}  // namespace notifier
