// The SMTP transport against a real mail server (aiosmtpd, started per test on a loopback port
// with a throw-away CA): what arrives, and every way a send can fail without anything reaching
// the wire that should not.
#include "platform/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/loopback.h"
#include "testing/smtp_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace platform::smtp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;
using testing_support::ClosedPort;
using testing_support::Eventually;
using testing_support::ScopedEnv;
using testing_support::SMTPServer;

constexpr char kUser[] = "camera-alerts";
constexpr char kPassword[] = "pass word \"with\" quotes";

const std::string kData =
    "From: alerts@example.com\r\n"
    "To: ops@example.com\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "first line\r\n";

Mail TestMail(std::string data = kData) {
  return Mail{"alerts@example.com", {"ops@example.com"}, std::move(data)};
}

std::unique_ptr<SMTPServer> StartServer(SMTPServer::Mode mode = SMTPServer::Mode::kStartTLS,
                                        std::string names = "IP:127.0.0.1,DNS:localhost") {
  auto s = SMTPServer::Start({mode, {{kUser, kPassword}}, std::move(names)});
  if (!s.ok()) ADD_FAILURE() << s.error().text();
  return s.ok() ? std::move(s).value() : nullptr;
}

Relay RelayFor(const SMTPServer& server, std::string password = kPassword, milliseconds limit = seconds(20)) {
  auto endpoint = ParseEndpoint(server.url());
  EXPECT_TRUE(endpoint.ok());
  return Relay(*endpoint, kUser, std::move(password), limit);
}

// ---------------------------------------------------------------------------------------------
// The URL

TEST(ParseEndpoint, DefaultsToTheSubmissionPortsAndKeepsAnExplicitOne) {
  struct Case {
    std::string url;
    bool implicit_tls;
    std::string host;
    int port;
    std::string written;
  };
  const Case cases[] = {
      {"smtp://mail.example.com", false, "mail.example.com", 587, "smtp://mail.example.com:587"},
      {"smtps://mail.example.com", true, "mail.example.com", 465, "smtps://mail.example.com:465"},
      {"smtp://mail.example.com:25", false, "mail.example.com", 25, "smtp://mail.example.com:25"},
      {"SMTPS://mail.example.com:2465/", true, "mail.example.com", 2465, "smtps://mail.example.com:2465"},
      {"smtp://127.0.0.1:2525", false, "127.0.0.1", 2525, "smtp://127.0.0.1:2525"},
      {"smtp://[::1]:2525", false, "::1", 2525, "smtp://[::1]:2525"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = ParseEndpoint(c.url);
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(e->implicit_tls, c.implicit_tls);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->URL(), c.written);
  }
}

TEST(ParseEndpoint, RefusesEverythingButSchemeHostAndPort) {
  const std::string shape = "smtp URL must be smtp://host[:port] or smtps://host[:port]";
  const std::string userinfo = "smtp URL must not carry a user or password";
  const std::pair<std::string, std::string> cases[] = {
      {"", shape},
      {"mail.example.com", shape},
      {"https://mail.example.com", shape},
      {"submission://mail.example.com", shape},
      {"smtp://", shape},
      {"smtp://mail.example.com/client.example.org", shape},
      {"smtp://mail.example.com?auth=plain", shape},
      {"smtp://mail.example.com#x", shape},
      {"smtp://mail.example.com:0", shape},
      {"smtp://mail.example.com:70000", shape},
      {"smtp://mail.example.com:99999999999999999999", shape},
      {"smtp://user@mail.example.com", userinfo},
      {"smtps://user:secret@mail.example.com", userinfo},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto e = ParseEndpoint(url);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), want);
    EXPECT_THAT(e.error().text(), Not(HasSubstr("secret")));
  }
}

// ---------------------------------------------------------------------------------------------
// Delivery

class SMTPSendTest : public testing::Test {
 protected:
  void Trust(const SMTPServer& server) { trust_.emplace("SSL_CERT_FILE", server.ca_file()); }
  std::optional<ScopedEnv> trust_;
};

TEST_F(SMTPSendTest, ArrivesOverTLSWithTheEnvelopeAndTheExactBytes) {
  for (auto mode : {SMTPServer::Mode::kStartTLS, SMTPServer::Mode::kTLS}) {
    SCOPED_TRACE(mode == SMTPServer::Mode::kTLS ? "smtps" : "smtp + STARTTLS");
    auto server = StartServer(mode);
    ASSERT_TRUE(server);
    Trust(*server);
    Context ctx;
    Mail mail{"alerts@example.com", {"ops@example.com", "oncall@example.org"}, kData};
    Status st = RelayFor(*server).Send(ctx, mail);
    ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << server->Log();

    auto got = server->Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mail_from, "alerts@example.com");
    EXPECT_THAT(got[0].rcpt_tos, testing::ElementsAre("ops@example.com", "oncall@example.org"));
    EXPECT_TRUE(got[0].tls);
    EXPECT_EQ(got[0].login, kUser);
    EXPECT_EQ(got[0].data, kData);
    EXPECT_EQ(got[0].answer, "250 OK");
    // Nothing of the login, and nothing after the greeting, crossed the wire in the clear.
    EXPECT_THAT(server->Cleartext(), Not(HasSubstr("AUTH")));
    EXPECT_THAT(server->Cleartext(), Not(HasSubstr("MAIL FROM")));
  }
}

// libcurl doubles a dot at the start of a line (RFC 5321 4.5.2) and the server undoes it: a
// line that is a lone dot would otherwise end the data early, and a leading dot would vanish.
TEST_F(SMTPSendTest, LinesStartingWithADotArriveUnchanged) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Trust(*server);
  const std::string data = "Subject: dots\r\n\r\n.\r\n..\r\n.hidden\r\nafter\r\n.";
  Context ctx;
  Status st = RelayFor(*server).Send(ctx, TestMail(data + "\r\n"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto got = server->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, data + "\r\n");
}

TEST_F(SMTPSendTest, RefusesWhatCouldChangeTheConversationBeforeConnecting) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Trust(*server);
  struct Case {
    std::string name;
    Mail mail;
    std::string want;
  };
  const Case cases[] = {
      {"bare LF", TestMail("Subject: x\r\n\r\nhidden\n.\r\nMAIL FROM:<x@y>\r\n"), "CR or LF outside a CRLF"},
      {"bare CR", TestMail("Subject: x\r\n\r\na\rb\r\n"), "CR or LF outside a CRLF"},
      {"empty", TestMail(""), "the message is empty"},
      {"sender with a line end", Mail{"a@example.com>\r\nRSET", {"ops@example.com"}, kData}, "the sender"},
      {"recipient with a bracket", Mail{"a@example.com", {"ops@example.com> NOTIFY=NEVER"}, kData},
       "a recipient"},
      {"no recipient", Mail{"a@example.com", {}, kData}, "no recipient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    Status st = RelayFor(*server).Send(ctx, c.mail);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().text(), HasSubstr(c.want));
  }
  EXPECT_TRUE(server->Messages().empty());
  EXPECT_EQ(server->Cleartext(), "");
}

// Every failure: the text says why, never carries the password, and the server has not taken
// the message as accepted.
TEST_F(SMTPSendTest, FailuresSayWhyAndNeverCarryThePassword) {
  struct Case {
    std::string name;
    SMTPServer::Mode mode = SMTPServer::Mode::kStartTLS;
    std::string cert_names = "IP:127.0.0.1,DNS:localhost";
    std::string user = kUser;
    std::string password = kPassword;
    std::string data_reply = "";  // empty: 250 OK
    enum { kOwnCA, kOtherCA } trust = kOwnCA;
    std::vector<std::string> to = {"ops@example.com"};
    std::string want = "";
    size_t recorded = 0;  // messages the server took (and then refused)
  };
  const Case cases[] = {
      {.name = "wrong password", .password = "wrong", .want = "the server refused the login (535 5.7.8"},
      // The server's reply holds a word that is the password: it is masked, the rest stays.
      {.name = "password in a reply",
       .password = "credentials",
       .want = "the server refused the login (535 5.7.8 Authentication [redacted] invalid)"},
      // No login configured for a server that wants one: it says so at MAIL FROM.
      {.name = "no login", .user = "", .password = "", .want = "the server refused the sender (530 5.7.0"},
      {.name = "no STARTTLS",
       .mode = SMTPServer::Mode::kPlain,
       .want = "the server does not offer STARTTLS, and nothing is sent without TLS"},
      {.name = "CA not trusted", .trust = Case::kOtherCA, .want = "SSL certificate problem"},
      {.name = "certificate for another name", .cert_names = "DNS:mail.other.test", .want = "subject name"},
      {.name = "recipient refused",
       .to = {"ops@example.com", "nobody@example.com"},
       .want = "the server refused a recipient (550 5.1.1 no such user)"},
      {.name = "4xx after the data",
       .data_reply = "451 4.3.0 try again later",
       .want = "the server refused the message (451 4.3.0 try again later)",
       .recorded = 1},
      {.name = "5xx after the data",
       .data_reply = "554 5.6.0 message content rejected",
       .want = "the server refused the message (554 5.6.0 message content rejected)",
       .recorded = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.mode, c.cert_names);
    ASSERT_TRUE(server);
    testing_support::TempDir other;
    std::string ca = server->ca_file();
    if (c.trust == Case::kOtherCA) {
      auto certs = testing_support::MakeTestCA(other.path());
      ASSERT_TRUE(certs.ok());
      ca = certs->ca_file;
    }
    ScopedEnv trust("SSL_CERT_FILE", ca);
    if (!c.data_reply.empty()) server->SetDataReply(c.data_reply);

    Context ctx;
    Mail mail = TestMail();
    mail.to = c.to;
    auto endpoint = ParseEndpoint(server->url());
    ASSERT_TRUE(endpoint.ok());
    Status st = Relay(*endpoint, c.user, c.password, seconds(20)).Send(ctx, mail);
    ASSERT_FALSE(st.ok());
    const std::string text = st.error().text();
    EXPECT_THAT(text, testing::StartsWith("send to \"" + server->url() + "\": "));
    EXPECT_THAT(text, HasSubstr(c.want));
    if (!c.password.empty()) {
      EXPECT_THAT(text, Not(HasSubstr(c.password)));
    }
    EXPECT_FALSE(st.error().IsTimeout());
    EXPECT_FALSE(st.error().IsCanceled());
    auto got = server->Messages();
    ASSERT_EQ(got.size(), c.recorded);
    for (const auto& m : got) EXPECT_EQ(m.answer, c.data_reply);
    // The password never crossed the wire in the clear, nor did the mail.
    const std::string clear = server->Cleartext();
    if (!c.password.empty()) {
      EXPECT_THAT(clear, Not(HasSubstr(c.password)));
    }
    EXPECT_THAT(clear, Not(HasSubstr("AUTH")));
    EXPECT_THAT(clear, Not(HasSubstr("MAIL FROM")));
  }
}

TEST_F(SMTPSendTest, ALoginThatWorksOnlyAfterSTARTTLSIsNeverTriedWithoutIt) {
  auto server = StartServer(SMTPServer::Mode::kPlain);
  ASSERT_TRUE(server);
  Context ctx;
  Status st = RelayFor(*server).Send(ctx, TestMail());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(server->Logins().empty());
  // EHLO, and STARTTLS if anything: nothing else was said in the clear.
  for (const std::string& line :
       {std::string("AUTH"), std::string("MAIL"), std::string("RCPT"), std::string("DATA")}) {
    EXPECT_THAT(server->Cleartext(), Not(HasSubstr(line)));
  }
}

TEST_F(SMTPSendTest, NoServerIsAFailureWithTheReason) {
  Relay relay(Endpoint{false, "127.0.0.1", ClosedPort()}, kUser, kPassword, seconds(20));
  Context ctx;
  Status st = relay.Send(ctx, TestMail());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("Failed to connect to 127.0.0.1 port"));
  EXPECT_THAT(st.error().text(), Not(HasSubstr(kPassword)));
}

TEST_F(SMTPSendTest, AServerThatStallsAfterTheDataRunsIntoTheTimeLimit) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Trust(*server);
  server->SetStall("data");
  Context ctx;
  Status st = RelayFor(*server, kPassword, seconds(1)).Send(ctx, TestMail());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsTimeout()) << st.error().text();
  EXPECT_THAT(st.error().text(), HasSubstr("time limit of 1s exceeded (waiting after DATA)"));
  ASSERT_EQ(server->Messages().size(), 1u);  // taken, but never acknowledged
}

TEST_F(SMTPSendTest, CancellationEndsAStalledSendAsCanceled) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Trust(*server);
  server->SetStall("data");
  Context ctx;
  // The limit is far away: only the cancellation can end this send.
  std::thread canceller([&] {
    EXPECT_TRUE(Eventually([&] { return server->Messages().size() == 1; }));
    ctx.Cancel();
  });
  Status st = RelayFor(*server).Send(ctx, TestMail());
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsCanceled()) << st.error().text();
}

TEST_F(SMTPSendTest, ACanceledContextSendsNothing) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Trust(*server);
  Context ctx;
  ctx.Cancel();
  Status st = RelayFor(*server).Send(ctx, TestMail());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsCanceled());
  EXPECT_EQ(server->Cleartext(), "");
}

// The 250 after the data is the acceptance: a server that then never answers QUIT, or a
// cancellation while we wait for it, must not turn a delivered message into a failure that
// the next poll would deliver again.
TEST_F(SMTPSendTest, AfterTheServerSaid250NothingFailsTheSend) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Trust(*server);
  server->SetStall("quit");
  {
    Context ctx;
    Status st = RelayFor(*server, kPassword, seconds(1)).Send(ctx, TestMail());
    EXPECT_TRUE(st.ok()) << st.error().text();
  }
  {
    Context ctx;
    std::thread canceller([&] {
      // Once the server waits at QUIT, the client has had its 250.
      EXPECT_TRUE(Eventually([&] { return server->StalledQuits() == 2; }));
      ctx.Cancel();
    });
    Status st = RelayFor(*server).Send(ctx, TestMail());
    canceller.join();
    EXPECT_TRUE(st.ok()) << st.error().text();
  }
  EXPECT_EQ(server->Messages().size(), 2u);
}

}  // namespace
}  // namespace platform::smtp
