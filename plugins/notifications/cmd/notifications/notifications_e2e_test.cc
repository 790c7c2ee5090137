// The real binary against a loopback host and webhook receiver: start-up failures with their
// one log line and exit status 2, a healthy run that is silent and delivers signed
// notifications, retries under the same delivery identifier, restarts from the stored cursor,
// and the orderly stop on SIGTERM and SIGINT with status 0; and a Matrix room whose homeserver
// fails and recovers. The binary polls every 5 seconds, so only the retry cases wait for more
// than one cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/feed.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/temp_dir.h"

namespace {

using Seen = testing_support::WireRequest;
using ::testing::HasSubstr;
using testing_support::Eventually;
using testing_support::ExitStatus;
using testing_support::FakeHost;
using testing_support::FakeReceiver;
using testing_support::Process;
using testing_support::Reply;

constexpr char kCamera[] = "cam-1";
constexpr char kHealthy[] = R"({"ready":true,"health":"notification delivery active"})";
constexpr char kUnhealthy[] =
    R"({"ready":false,"health":"notification delivery failed; check support logs"})";
// Exits are expected within this; the faults they guard against take 20 s or forever.
constexpr std::chrono::seconds kPrompt{5};

bool Matches(const std::string& line, const std::string& re) {
  return std::regex_match(line, std::regex(re));
}

std::string HMACHex(const std::string& key, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

class NotificationsE2E : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"OSTRA_BASE_URL", host_.URL()},
            {"CAMERA_ID", kCamera},
            {"OSTRA_PLUGIN_STATE_DIR", StateDir()},
            {"PROVIDER", "webhook"},
            {"WEBHOOK_URL", receiver_.URL("/hook")}};
  }
  std::string StateDir() const { return dir_.Join("state"); }
  std::string CursorPath() const { return dir_.Join("state/cursor.json"); }

  std::unique_ptr<Process> Start(std::map<std::string, std::string> env) {
    auto p = Process::Start({NOTIFICATIONS_BIN, {}, std::move(env)});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Waits for `condition`, giving up early when the child has ended.
  static bool WaitFor(Process& p, const std::function<bool()>& condition) {
    return Eventually([&] { return condition() || !p.Running(); }) && condition();
  }

  testing_support::TempDir dir_;
  FakeHost host_{kCamera};
  FakeReceiver receiver_;
};

TEST_F(NotificationsE2E, HealthyRunDeliversSignedAndRestartContinues) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d0", t - 1, "car", 0.99, "cam"});  // filtered out by label
  host_.Add({"d1", t, "Person", 0.75, "cam"});
  std::map<std::string, std::string> env = Env();
  env["LABELS"] = "person, dog";
  env["MINIMUM_CONFIDENCE"] = "0.5";
  env["CAMERA_NAME"] = "Front door";
  env["WEBHOOK_SECRET"] = " s3cret ";  // taken as it is, spaces included

  auto p = Start(env);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return !host_.Heartbeats().empty(); })) << p->Stderr();
  EXPECT_EQ(host_.Heartbeats()[0].body, kHealthy);

  std::vector<Seen> d = receiver_.Requests();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Plugin"), "com.quilvane.notifications");
  EXPECT_EQ(d[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Signature"), "sha256=" + HMACHex(" s3cret ", d[0].body));
  EXPECT_EQ(d[0].body, R"({"delivery_id":"cam-1:notification:d1","plugin_id":"com.quilvane.notifications",)"
                       R"("camera_id":"cam-1","camera_name":"Front door","detection":{"id":"d1","time_ms":)" +
                           std::to_string(t) + R"(,"label":"Person","confidence":0.75,"source":"cam"}})");
  // The cursor is stored before the heartbeat that follows the delivery.
  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t) + R"(,"after_id":"d1"})"));

  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_EQ(p->Stderr(), "");

  // A restart reads on from the stored position and delivers nothing again.
  size_t feed_before = host_.FeedRequests().size();
  size_t beats_before = host_.Heartbeats().size();
  auto again = Start(env);
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitFor(*again, [&] { return host_.Heartbeats().size() > beats_before; })) << again->Stderr();
  Seen first = host_.FeedRequests().at(feed_before);
  EXPECT_EQ(first.Param("from"), std::to_string(t));
  EXPECT_EQ(first.Param("after_id"), "d1");
  EXPECT_EQ(host_.Heartbeats().back().body, kHealthy);
  EXPECT_EQ(receiver_.Requests().size(), 1u);

  ASSERT_TRUE(again->Signal(SIGINT).ok());
  EXPECT_EQ(again->Wait(kPrompt), ExitStatus::Code(0));
  EXPECT_EQ(again->Stdout(), "");
  EXPECT_EQ(again->Stderr(), "");
}

TEST_F(NotificationsE2E, StartupFailuresLogOneLineAndExit2) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string line;  // regular expression for the one stderr line
  };
  std::map<std::string, std::string> no_camera = Env();
  no_camera.erase("CAMERA_ID");
  const std::vector<Case> cases = {
      {"no camera", no_camera,
       R"re(time=\S+ level=ERROR msg=config err="OSTRA base URL, camera, state directory, and supported provider are required")re"},
      // The parse error wins although nothing else is configured either.
      {"confidence abc",
       {{"MINIMUM_CONFIDENCE", "abc"}},
       R"re(time=\S+ level=ERROR msg=config err="[a-z_]+: parsing \\"abc\\": invalid syntax")re"},
      // A template found broken at start-up, not at the first delivery.
      {"template",
       {{"MESSAGE_TEMPLATE", "{{camera}} saw {{label}}"}},
       R"re(time=\S+ level=ERROR msg=config err="MESSAGE_TEMPLATE: names \\"camera\\", which is no variable; the variables are camera_id, .*")re"},
      {"quiet hours",
       {{"QUIET_HOURS", "Mon-Fri 22:00-7"}},
       R"re(time=\S+ level=ERROR msg=config err="QUIET_HOURS: window \\"Mon-Fri 22:00-7\\": .*")re"},
  };
  for (const Case& c : cases) {
    auto p = Start(c.env);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(), ExitStatus::Code(2)) << c.what;
    std::vector<std::string> lines = p->StderrLines();
    ASSERT_EQ(lines.size(), 1u) << c.what << ": " << p->Stderr();
    EXPECT_TRUE(Matches(lines[0], c.line)) << lines[0];
    EXPECT_EQ(p->Stdout(), "");
  }
  EXPECT_TRUE(host_.FeedRequests().empty());
  EXPECT_TRUE(host_.Heartbeats().empty());
  EXPECT_FALSE(std::filesystem::exists(StateDir()));
}

// The user's wording and quiet hours, as the process reads them from its environment: the
// detection seen in the quiet minute is passed over, the other goes out in the template's words
// on the process's clock (TZ).
TEST_F(NotificationsE2E, WordingAndQuietHoursFromTheEnvironment) {
  // Two minutes apart; the later one ahead of the clock, as a host's clock may be.
  const int64_t quiet_at = testing_support::NowMS() - 10000;
  const int64_t loud_at = quiet_at + 120000;
  auto clock = [](int64_t ms, int add_minutes) {
    const int minute = static_cast<int>((ms / 60000) % 1440) + add_minutes;
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
    return std::string(text);
  };
  host_.Add({"quiet", quiet_at, "person", 0.875, "yolo"});
  host_.Add({"loud", loud_at, "person", 0.875, "yolo"});
  std::map<std::string, std::string> env = Env();
  env["PROVIDER"] = "ntfy";
  env["NTFY_URL"] = receiver_.URL("/porch");
  env["CAMERA_NAME"] = "Haustür";
  env["TZ"] = "UTC";
  env["NTFY_MESSAGE_TEMPLATE"] = "{{label_name}} an {{camera_name}} um {{time}}{{#source}} ({{source}}){{/source}}";
  env["NTFY_TITLE_TEMPLATE"] = "{{label_name}}!";
  env["LABEL_NAMES"] = "person=Mensch";
  env["QUIET_HOURS"] = clock(quiet_at, 0) + "-" + clock(quiet_at, 1);

  auto p = Start(env);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return !host_.Heartbeats().empty(); })) << p->Stderr();
  EXPECT_EQ(host_.Heartbeats()[0].body, kHealthy);
  std::vector<Seen> d = receiver_.Requests();
  ASSERT_EQ(d.size(), 1u);
  const std::time_t loud_s = loud_at / 1000;
  std::tm tm{};
  gmtime_r(&loud_s, &tm);
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
  EXPECT_EQ(d[0].body, "Mensch an Haustür um " + std::string(hms) + " (yolo)");
  EXPECT_EQ(d[0].HeaderValue("Title"), "Mensch!");
  // Both detections are behind the cursor: the quiet one is not kept for later.
  EXPECT_THAT(testing_support::ReadFile(CursorPath()), HasSubstr(R"("after_id":"loud")"));

  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(NotificationsE2E, UndecodableCursorFileStopsStartup) {
  std::filesystem::create_directories(StateDir());
  std::ofstream(CursorPath()) << "not json\n";
  auto p = Start(Env());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), ExitStatus::Code(2));
  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_TRUE(Matches(lines[0], R"(time=\S+ level=ERROR msg=cursor err="decode cursor: .*")")) << lines[0];
  EXPECT_EQ(testing_support::ReadFile(CursorPath()), "not json\n");
  EXPECT_TRUE(host_.FeedRequests().empty());
  EXPECT_TRUE(host_.Heartbeats().empty());
}

TEST_F(NotificationsE2E, FailedDeliveryIsLoggedAndRetriedNextCycle) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d1", t, "person", 0.9, ""});
  receiver_.Script({500});

  auto p = Start(Env());
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return host_.Heartbeats().size() >= 2; })) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));

  auto hb = host_.Heartbeats();
  EXPECT_EQ(hb[0].body, kUnhealthy);
  EXPECT_EQ(hb[1].body, kHealthy);
  std::vector<Seen> d = receiver_.Requests();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[1].HeaderValue("X-OSTRA-Delivery-ID"), "cam-1:notification:d1");
  EXPECT_EQ(d[1].body, d[0].body);

  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_TRUE(Matches(lines[0], R"(time=\S+ level=WARN msg=poll err="post webhook: HTTP 500")")) << lines[0];
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(NotificationsE2E, TerminateDuringDeliveryStoresProgressAndExits) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d1", t, "person", 0.9, ""});
  host_.Add({"d2", t + 1, "person", 0.9, ""});
  receiver_.Script({200, Reply::Hang()});

  auto p = Start(Env());
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return receiver_.Requests().size() >= 2; })) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));

  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t) + R"(,"after_id":"d1"})"));
  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_TRUE(Matches(lines[0], R"(time=\S+ level=WARN msg=poll err="post webhook: .*")")) << lines[0];
  EXPECT_EQ(p->Stdout(), "");
}

// A homeserver as the Matrix client-server API describes it, for one room: a PUT to the room's
// send endpoint with the right token posts the event and answers {"event_id": ...}, and a
// transaction id it has seen before gets the same answer without a second event. Faults are
// taken in turn, one per request: a 429 M_LIMIT_EXCEEDED that posts nothing, or a 502 from a
// proxy in front after the homeserver did post (the answer that says so is lost).
class FakeHomeserver {
 public:
  enum class Fault { kNone, kRateLimited, kAnswerLost };
  static constexpr char kToken[] = "syt_e2e_secret";
  static constexpr char kRoomPath[] = "/_matrix/client/v3/rooms/%21room:example.org/send/m.room.message/";

  FakeHomeserver() {
    server_.Answer([this](const Seen& req) { return OnRequest(req); });
  }
  std::string URL() const { return server_.URL(); }
  void Faults(std::deque<Fault> faults) {
    std::lock_guard lock(mu_);
    faults_ = std::move(faults);
  }
  // The room's timeline: the body of every event posted, in order.
  std::vector<std::string> Timeline() const {
    std::lock_guard lock(mu_);
    return timeline_;
  }
  std::vector<Seen> Requests() const { return server_.Requests(); }

 private:
  Reply OnRequest(const Seen& req) {
    std::lock_guard lock(mu_);
    if (req.HeaderValue("Authorization") != std::string("Bearer ") + kToken) {
      return Reply(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})");
    }
    if (req.method != "PUT" || !req.target.starts_with(kRoomPath)) {
      return Reply(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
    }
    Fault fault = Fault::kNone;
    if (!faults_.empty()) {
      fault = faults_.front();
      faults_.pop_front();
    }
    if (fault == Fault::kRateLimited) {
      return Reply(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests","retry_after_ms":2000})");
    }
    const std::string txn = req.target.substr(std::string(kRoomPath).size());
    if (seen_.insert(txn).second) timeline_.push_back(req.body);
    if (fault == Fault::kAnswerLost) return Reply(502, "<html>Bad Gateway</html>");
    return Reply(200, R"({"event_id":"$)" + txn + R"("})");
  }

  mutable std::mutex mu_;
  std::deque<Fault> faults_;
  std::set<std::string> seen_;
  std::vector<std::string> timeline_;
  FakeReceiver server_;  // last: its threads call back into the members above
};

TEST_F(NotificationsE2E, MatrixRoomGetsEveryDetectionOnceThroughFailures) {
  const int64_t t = testing_support::NowMS() - 10000;
  host_.Add({"d1", t, "person", 0.9, ""});
  host_.Add({"d2", t + 1, "car", 0.8, ""});
  host_.Add({"d3", t + 2, "dog", 0.7, ""});
  FakeHomeserver homeserver;
  using Fault = FakeHomeserver::Fault;
  // First cycle: d1 is posted, d2 is posted but the answer is lost. Second: d2 again (a
  // repeat the homeserver recognises), d3 refused with 429. Third: d3.
  homeserver.Faults({Fault::kNone, Fault::kAnswerLost, Fault::kNone, Fault::kRateLimited});

  std::map<std::string, std::string> env = Env();
  env.erase("WEBHOOK_URL");
  env["PROVIDER"] = "matrix";
  env["CAMERA_NAME"] = "Yard";
  env["MATRIX_HOMESERVER_URL"] = homeserver.URL();
  env["MATRIX_ACCESS_TOKEN"] = FakeHomeserver::kToken;
  env["MATRIX_ROOM_ID"] = " !room:example.org ";
  auto p = Start(env);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return host_.Heartbeats().size() >= 3; })) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));

  // Nothing lost, nothing shown twice, in feed order.
  auto body = [](const std::string& text) {
    return R"({"body":")" + text + R"(","m.mentions":{},"msgtype":"m.text"})";
  };
  EXPECT_THAT(homeserver.Timeline(),
              ::testing::ElementsAre(body("OSTRA: Yard detected person (90%)"), body("OSTRA: Yard detected car (80%)"),
                                     body("OSTRA: Yard detected dog (70%)")));
  // Only what was not accepted went again, under the same transaction id.
  const std::string d1 = "a0600e3063a4c38f681d426654a61dccb4b69f3cb4519e3b29ecdaed5149693f";
  std::vector<std::string> txns;
  for (const Seen& r : homeserver.Requests()) txns.push_back(r.target.substr(r.target.rfind('/') + 1));
  ASSERT_EQ(txns.size(), 5u);
  EXPECT_EQ(txns[0], d1);
  EXPECT_EQ(txns[1], txns[2]);
  EXPECT_EQ(txns[3], txns[4]);
  EXPECT_EQ(std::set<std::string>(txns.begin(), txns.end()).size(), 3u);

  auto hb = host_.Heartbeats();
  EXPECT_EQ(hb[0].body, kUnhealthy);
  EXPECT_EQ(hb[1].body, kUnhealthy);
  EXPECT_EQ(hb[2].body, kHealthy);
  EXPECT_THAT(testing_support::ReadFile(CursorPath()),
              HasSubstr(R"("from_ms":)" + std::to_string(t + 2) + R"(,"after_id":"d3"})"));
  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 2u) << p->Stderr();
  EXPECT_TRUE(Matches(lines[0], R"(time=\S+ level=WARN msg=poll err="matrix delivery: HTTP 502")")) << lines[0];
  EXPECT_TRUE(Matches(lines[1], R"(time=\S+ level=WARN msg=poll err="matrix delivery: HTTP 429")")) << lines[1];
  EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr(FakeHomeserver::kToken)));
  EXPECT_EQ(p->Stdout(), "");
}

// E-mail through a real mail server (STARTTLS and a login), with the process as it runs: the
// first attempt is refused after the data, the next cycle delivers the same message (same
// Message-ID), one "poll" line in between, and the password never reaches the log.
TEST_F(NotificationsE2E, MailServerGetsTheDetectionAfterARefusal) {
  constexpr char kPassword[] = "smtp-pw Xq83";
  auto server = testing_support::SMTPServer::Start({.users = {{"cams@example.com", kPassword}}});
  ASSERT_TRUE(server.ok()) << server.error().text();
  testing_support::SMTPServer& mail = **server;
  mail.SetDataReply("451 4.3.0 try again later");
  host_.Add({"d1", testing_support::NowMS() - 10000, "person", 0.9, ""});

  std::map<std::string, std::string> env = Env();
  env.erase("WEBHOOK_URL");
  env["PROVIDER"] = "smtp";
  env["CAMERA_NAME"] = "Yard";
  env["SMTP_URL"] = mail.url();
  env["SMTP_USERNAME"] = "cams@example.com";
  env["SMTP_PASSWORD"] = kPassword;
  env["SMTP_FROM"] = "cams@example.com";
  env["SMTP_TO"] = "ops@example.com";
  env["SSL_CERT_FILE"] = mail.ca_file();
  auto p = Start(env);
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitFor(*p, [&] { return !mail.Messages().empty(); })) << p->Stderr();
  mail.SetDataReply("");
  ASSERT_TRUE(WaitFor(*p, [&] {
    auto got = mail.Messages();
    return got.size() >= 2 && got.back().answer == "250 OK";
  })) << p->Stderr();
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  EXPECT_EQ(p->Wait(kPrompt), ExitStatus::Code(0));

  const auto got = mail.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].subject, "OSTRA detection: person");
  EXPECT_EQ(got[1].body, "OSTRA: Yard detected person (90%)");
  EXPECT_TRUE(got[1].tls);
  EXPECT_EQ(got[1].login, "cams@example.com");
  auto messageID = [](const std::string& data) {
    const size_t at = data.find("Message-ID: ");
    return at == std::string::npos ? std::string() : data.substr(at, data.find('\r', at) - at);
  };
  EXPECT_FALSE(messageID(got[0].data).empty());
  EXPECT_EQ(messageID(got[0].data), messageID(got[1].data));
  std::vector<std::string> lines = p->StderrLines();
  ASSERT_EQ(lines.size(), 1u) << p->Stderr();
  EXPECT_THAT(lines[0], HasSubstr("the server refused the message (451 4.3.0 try again later)"));
  EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr(kPassword)));
  EXPECT_THAT(testing_support::ReadFile(CursorPath()), HasSubstr(R"("after_id":"d1")"));
}

}  // namespace
