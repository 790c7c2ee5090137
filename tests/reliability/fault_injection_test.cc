// Fault injection end to end: the real binary, polling every 5 seconds, against a feed host and
// a webhook receiver on loopback that fail in the ways real ones do. Through every fault the
// process must keep running, log one "poll" line per failed cycle, report not ready in its
// heartbeat, and once the fault clears deliver every matching detection in feed order under its
// original delivery identifier, none skipped. Each test prints its ledger (delivered, repeated,
// lost) as a "RELIABILITY" line; the scenarios are separate tests so that ctest can run them
// side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "notifier/notifier.h"
#include "scenario.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Reply;
using testing_support::WireRequest;
using testing_support::WireServer;

// Feed answers that hold no page of detections: a proxy's error page, a time given as a
// string, and a well-formed array whose end lies past the page limit (the reader must stop at
// the limit).
constexpr char kNotJSON[] = "<html><body>502 Bad Gateway</body></html>";
constexpr char kWrongTypes[] = R"([{"id":"w1","time_ms":"1700000000000","label":"person","confidence":1}])";
const std::string& OversizedPage() {
  static const std::string page = [] {
    const std::string element = R"({"id":"pad","time_ms":1,"label":"padding","confidence":0,"source":""},)";
    std::string s = "[";
    while (s.size() < notifier::kMaxPageBytes + 64 * 1024) s += element;
    s += R"({"id":"pad","time_ms":1}])";
    return s;
  }();
  return page;
}
// A redirect to `location`.
Reply RedirectTo(std::string location) { return Reply(302).WithHeader("Location", std::move(location)); }

// One fault: the detections added while it lasts must wait, the process must log it on
// `cycles` cycles with `needle` in the error, and (when the host can hear it) say not ready.
void Fault(Scenario& s, const std::function<void()>& inject, std::string_view needle, bool heartbeat = true,
           size_t cycles = 2) {
  SCOPED_TRACE(std::string("fault showing as: ") + std::string(needle));
  const size_t polls = s.PollErrors().size();
  const size_t beats = s.host.Heartbeats().size();
  inject();
  s.Add(3);
  ASSERT_TRUE(s.WaitPolls(polls, cycles, needle)) << "no \"poll\" lines with it; seen:\n"
                                                  << testing::PrintToString(s.PollErrors());
  if (heartbeat) {
    EXPECT_TRUE(s.WaitNotReady(beats));
  }
  EXPECT_TRUE(s.Running());
}

void Recover(Scenario& s, const std::function<void()>& clear) {
  clear();
  s.Add(2);
  ASSERT_TRUE(s.WaitAllDelivered()) << Count(s.Expected(), s.AcceptedIDs()).Describe();
}

TEST(FaultInjectionTest, ReceiverAnswers500ThenResetsConnections) {
  Scenario s("receiver-500-then-reset");
  s.Add(3);
  s.Start();
  ASSERT_TRUE(s.WaitAllDelivered());
  Fault(
      s, [&] { s.receiver.Answer(500); }, "post webhook: HTTP 500");
  Fault(
      s, [&] { s.receiver.Answer(Reply::Reset()); }, "post webhook: POST");
  Recover(s, [&] { s.receiver.Answer(200); });
  Tally t = s.Finish();
  EXPECT_EQ(t.repeated, 0u);
}

// The one case that costs the full 20-second limit. The receiver gets to the held delivery only
// after the client gave up on it and delivered it again: the documented way a notification can
// arrive twice.
TEST(FaultInjectionTest, ReceiverStallsPastTheTimeLimit) {
  Scenario s("receiver-stall");
  s.Add(3);
  s.Start();
  ASSERT_TRUE(s.WaitAllDelivered());
  Fault(
      s, [&] { s.receiver.Script({Reply(200).Delayed(seconds(25))}); }, "post webhook: POST", true, 1);
  Recover(s, [] {});
  ASSERT_TRUE(testing_support::Eventually([&] { return s.receiver.Holding() == 0; }, seconds(60)));
  Tally t = s.Finish();
  EXPECT_LE(t.repeated, 1u);
}

TEST(FaultInjectionTest, ReceiverRedirectsInALoopOrToAnotherScheme) {
  Scenario s("receiver-redirects");
  s.Add(3);
  s.Start();
  ASSERT_TRUE(s.WaitAllDelivered());
  Fault(
      s, [&] { s.receiver.Answer(RedirectTo("/hook")); }, "post webhook: POST");
  Fault(
      s, [&] { s.receiver.Answer(RedirectTo("ftp://127.0.0.1:1/hook")); }, "post webhook: POST");
  Recover(s, [&] { s.receiver.Answer(200); });
  Tally t = s.Finish();
  EXPECT_EQ(t.repeated, 0u);
}

// A host that is down hears no heartbeat either; a slow one (an answer takes longer than the
// poll period) is no failure at all, only slower cycles.
TEST(FaultInjectionTest, HostDownThenSlow) {
  Scenario s("host-down-then-slow");
  s.Add(3);
  s.Start();
  ASSERT_TRUE(s.WaitAllDelivered());
  Fault(
      s, [&] { s.host.Down(); }, "fetch detections: GET", false);
  s.host.Up();
  ASSERT_TRUE(s.WaitAllDelivered());

  const size_t polls = s.PollErrors().size();
  s.host.ServeFeed(milliseconds(7000));
  s.Add(3);
  ASSERT_TRUE(s.WaitAllDelivered());
  EXPECT_EQ(s.PollErrors().size(), polls) << "a slow host was treated as a failure";
  Recover(s, [&] { s.host.ServeFeed(); });
  Tally t = s.Finish({.cycles_match = false});
  EXPECT_EQ(t.repeated, 0u);
}

TEST(FaultInjectionTest, HostAnswers401ThenInvalidJSON) {
  Scenario s("host-401-then-invalid-json");
  s.Add(3);
  s.Start();
  ASSERT_TRUE(s.WaitAllDelivered());
  Fault(
      s,
      [&] {
        s.host.FailFeed({401, R"({"error":"unauthorized"})"});
      },
      "fetch detections: HTTP 401");
  Fault(
      s,
      [&] {
        s.host.FailFeed({200, kNotJSON});
      },
      "decode detections: ");
  Recover(s, [&] { s.host.ServeFeed(); });
  Tally t = s.Finish();
  EXPECT_EQ(t.repeated, 0u);
}

TEST(FaultInjectionTest, HostSendsWrongTypesThenAPageOver4MiB) {
  Scenario s("host-wrong-types-then-oversized");
  s.Add(3);
  s.Start();
  ASSERT_TRUE(s.WaitAllDelivered());
  Fault(
      s,
      [&] {
        s.host.FailFeed({200, kWrongTypes});
      },
      "decode detections: ");
  Fault(
      s,
      [&] {
        s.host.FailFeed({200, OversizedPage()});
      },
      "decode detections: ");
  Recover(s, [&] { s.host.ServeFeed(); });
  Tally t = s.Finish();
  EXPECT_EQ(t.repeated, 0u);
}

// Tests run as root, for whom permission bits stop no write: the state directory is replaced by
// a regular file instead. Every cycle then delivers its detections again and fails to store the
// cursor; once the directory is back, the cursor moves and the repeats stop.
TEST(FaultInjectionTest, StateDirectoryReplacedByAFile) {
  Scenario s("state-directory-unwritable");
  s.Add(3);
  s.Start();
  ASSERT_TRUE(s.WaitAllDelivered());
  const std::string state = s.StateDir();
  const std::string away = s.dir.Join("state.away");
  Fault(
      s,
      [&] {
        std::filesystem::rename(state, away);
        std::ofstream(state) << "not a directory\n";
      },
      "create cursor directory: ");
  Recover(s, [&] {
    std::filesystem::remove(state);
    std::filesystem::rename(away, state);
  });
  Tally t = s.Finish();
  EXPECT_GE(t.repeated, 1u) << "detections of the failed cycles were not delivered again";

  platform::Result<notifier::Cursor> cursor = notifier::LoadCursor(state + "/cursor.json", "cam-1", "", 0);
  ASSERT_TRUE(cursor.ok()) << cursor.error().text();
  EXPECT_EQ("cam-1:notification:" + cursor->AfterID, s.Expected().back());
}

// Identifiers from the host or the configuration that would smuggle a header line into a
// delivery are refused before anything is sent: the receiver never sees the request, the
// cycle fails, and the detection holds the feed (it can never be delivered as it is).
TEST(FaultInjectionTest, HeaderInjectionThroughIdentifiersIsRefused) {
  Scenario by_detection("header-injection-detection-id");
  by_detection.Add(2);
  by_detection.AddWithID("d9\r\nX-Injected: yes");
  by_detection.Add(2);
  Scenario by_camera("header-injection-camera-id", "cam\r\nX-Injected: yes");
  by_camera.Add(2);
  by_detection.Start();
  by_camera.Start();

  ASSERT_TRUE(by_detection.WaitPolls(0, 2, "post webhook: "));
  ASSERT_TRUE(by_camera.WaitPolls(0, 2, "post webhook: "));
  EXPECT_TRUE(by_detection.WaitNotReady(0));
  EXPECT_TRUE(by_camera.WaitNotReady(0));

  for (Scenario* s : {&by_detection, &by_camera}) {
    for (const WireRequest& attempt : s->receiver.Requests()) {
      EXPECT_EQ(attempt.HeaderValue("X-Ostra-Delivery-Id").find_first_of("\r\n"), std::string::npos);
      for (const auto& [name, value] : attempt.headers) EXPECT_NE(name, "X-Injected");
    }
  }
  // The detections before the bad one went out, the ones after it wait; nothing of the bad
  // camera went out at all.
  const std::vector<std::string>& expected = by_detection.Expected();
  EXPECT_EQ(by_detection.AcceptedIDs(), (std::vector<std::string>{expected[0], expected[1]}));
  EXPECT_TRUE(by_camera.receiver.Requests().empty());
  // The camera identifier still reached the host as one escaped path segment.
  for (const WireRequest& feed : by_camera.host.FeedRequests()) {
    const std::string& target = feed.target;
    EXPECT_NE(target.find("/api/plugin/detections/cam%0D%0AX-Injected:%20yes?"), std::string::npos) << target;
  }

  by_detection.Finish({.all_delivered = false});
  by_camera.Finish({.all_delivered = false});
}

// Telegram and Resend go to their public endpoints, which tests must never reach: an HTTPS
// proxy on loopback takes the requests and refuses every tunnel. The failures must name the
// destination without its token or key, and nothing may have gone anywhere but the proxy.
TEST(FaultInjectionTest, TelegramAndResendFailuresCarryNoSecrets) {
  std::mutex mu;
  std::set<std::string> tunnels;
  WireServer proxy([&](const WireRequest& req) {
    std::lock_guard lock(mu);
    tunnels.insert(req.method + " " + req.target);
    return Reply(502).WithHeader("Connection", "close");
  });
  const std::string proxy_url = "http://proxyuser:" + std::string(kProxyPassword) + "@" + proxy.Authority();

  Scenario telegram("telegram-secrets");
  Scenario resend("resend-secrets");
  auto env = telegram.Env();
  env["PROVIDER"] = "telegram";
  env["TELEGRAM_CHAT_ID"] = "-100200300";
  env["HTTPS_PROXY"] = proxy_url;
  env["NO_PROXY"] = "127.0.0.1";
  telegram.Add(2);
  telegram.Start(env);
  env = resend.Env();
  env["PROVIDER"] = "resend";
  env["EMAIL_FROM"] = "cam@example.test";
  env["EMAIL_TO"] = "owner@example.test";
  env["HTTPS_PROXY"] = proxy_url;
  env["NO_PROXY"] = "127.0.0.1";
  resend.Add(2);
  resend.Start(env);

  ASSERT_TRUE(telegram.WaitPolls(0, 2, "telegram delivery: "));
  ASSERT_TRUE(resend.WaitPolls(0, 2, "resend delivery: "));
  EXPECT_TRUE(telegram.WaitNotReady(0));
  EXPECT_TRUE(resend.WaitNotReady(0));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(tunnels, (std::set<std::string>{"CONNECT api.telegram.org:443", "CONNECT api.resend.com:443"}));
  }
  // Finish checks every secret literally; the deliveries themselves cannot succeed here.
  telegram.Finish({.all_delivered = false});
  resend.Finish({.all_delivered = false});
}

}  // namespace
}  // namespace reliability
