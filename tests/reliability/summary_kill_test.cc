// Summaries and catch-ups under SIGKILL: a child process runs the service with one Gotify
// destination that groups bursts (GOTIFY_GROUP_SECONDS=1) and catches up on old detections
// (GOTIFY_MAX_AGE_SECONDS=3600), against a receiver that refuses every third request, and is
// killed at a random moment, over and over, while a backlog of old detections waits and bursts
// keep coming. After every kill the cursor file must load; at the end a run without kills must
// leave every detection delivered, either alone or in an accepted summary or catch-up, and:
// none sent alone that a summary carried, none in two different summaries, first deliveries in
// feed order.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "notifier/notifier.h"
#include "platform/http.h"
#include "platform/json.h"
#include "testing/fake_host.h"
#include "testing/fake_receiver.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace reliability {
namespace {

using testing_support::FakeHost;
using testing_support::ExitStatus;
using testing_support::FakeReceiver;
using testing_support::Process;
using testing_support::Reply;
using testing_support::WireRequest;

constexpr char kCamera[] = "cam-1";
constexpr int kRounds = 40;
constexpr int kBacklog = 300;

// Runs the service in a process of its own with a 20 ms period (a fresh start reaching back past the backlog).
std::unique_ptr<Process> StartChild(const std::map<std::string, std::string>& env) {
  auto p = Process::Start({FAST_SERVICE_BIN, {"20", "14400000"}, env});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
  return p.ok() ? std::move(p).value() : nullptr;
}

// The delivery id in a Gotify body's extras.
std::string DeliveryID(const WireRequest& r) {
  const size_t at = r.body.find(R"("ostra::delivery":{"id":")");
  if (at == std::string::npos) return "";
  const size_t start = at + 25;
  return r.body.substr(start, r.body.find('"', start) - start);
}

// The detection numbers a delivery id carries: one for a detection alone, a range for a summary
// or catch-up ("cam-1:summary:d4:d9"), all detections of which passed the (empty) filter.
std::pair<int, int> Carried(const std::string& id, bool& alone) {
  auto number = [](const std::string& s) { return std::stoi(s.substr(1)); };
  const std::string prefix = std::string(kCamera) + ":";
  const std::string rest = id.substr(prefix.size());
  const size_t colon = rest.find(':');
  const std::string kind = rest.substr(0, colon);
  alone = kind == "notification";
  if (alone) return {number(rest.substr(colon + 1)), number(rest.substr(colon + 1))};
  const std::string range = rest.substr(colon + 1);
  const size_t middle = range.find(':');
  return {number(range.substr(0, middle)), number(range.substr(middle + 1))};
}

TEST(SummaryKillTest, KilledAtRandomNothingLostNothingSentTwiceInAnotherForm) {
  platform::http::GlobalInit();
  testing_support::TempDir dir;
  FakeHost host(kCamera);
  FakeReceiver gotify;
  std::atomic<int> requests{0};
  gotify.Answer([&requests](const WireRequest&) { return ++requests % 3 == 0 ? Reply(500) : Reply(200); });
  const std::map<std::string, std::string> env = {
      {"OSTRA_BASE_URL", host.URL()},      {"CAMERA_ID", kCamera},
      {"OSTRA_PLUGIN_STATE_DIR", dir.Join("state")},
      {"PROVIDER", "gotify"},               {"GOTIFY_URL", gotify.URL()},
      {"GOTIFY_TOKEN", "tok"},              {"GOTIFY_GROUP_SECONDS", "1"},
      {"GOTIFY_MAX_AGE_SECONDS", "3600"},
  };

  // A backlog three hours old (always too old to go alone), then bursts of three within a
  // fifth of a second, two seconds apart, from two minutes ago on (never too old): each burst's
  // first opens a group, the next burst's first ends it.
  const int64_t now = testing_support::NowMS();
  int next = 0;
  auto add = [&](int64_t ms) {
    std::string id = "d";  // by append: g++ 12 at -O3 misreads "d" + string as overlapping
    id.append(std::to_string(next++));
    host.Add({id, ms, next % 2 ? "person" : "car", 0.9, ""});
  };
  for (int i = 0; i < kBacklog; ++i) add(now - 3 * 3600 * 1000 + i);

  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> pause_ms(0, 120);
  const int64_t base = now - 120'000;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 3; ++i) add(base + round * 2000 + i * 100);
    auto child = StartChild(env);
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    ASSERT_TRUE(child->Signal(SIGKILL).ok());
    ASSERT_TRUE(child->Wait());
    auto c = notifier::LoadCursor(dir.Join("state/cursor.json"), kCamera, "", 0);
    ASSERT_TRUE(c.ok()) << "round " << round << ": " << c.error().text();
  }
  const int total = next;

  // A last run, not killed, until every detection has gone out in some form; it is stopped
  // only after its first heartbeat, when it watches for the terminate signal.
  auto covered = [&] {
    std::set<int> seen;
    for (const WireRequest& r : gotify.Accepted()) {
      bool alone = false;
      auto [from, to] = Carried(DeliveryID(r), alone);
      for (int i = from; i <= to; ++i) seen.insert(i);
    }
    return static_cast<int>(seen.size()) >= total;
  };
  const size_t beats = host.Heartbeats().size();
  auto child = StartChild(env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing_support::Eventually([&] { return host.Heartbeats().size() > beats; }));
  const bool done = testing_support::Eventually(covered, std::chrono::seconds(60));
  ASSERT_TRUE(child->Signal(SIGTERM).ok());
  const auto status = child->Wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(status, ExitStatus::Code(0)) << (status ? status->Describe() : "still running");

  // Each detection in exactly one form: alone (perhaps more than once), or in one summary or
  // catch-up (perhaps more than once, always under the same id).
  std::map<int, std::string> carrier;  // detection -> the delivery id that carried it
  int last_first = -1;                 // the first deliveries keep feed order
  std::set<std::string> firsts;
  for (const WireRequest& r : gotify.Accepted()) {
    const std::string id = DeliveryID(r);
    bool alone = false;
    auto [from, to] = Carried(id, alone);
    if (firsts.insert(id).second) {
      EXPECT_GT(from, last_first) << id;
      last_first = to;
    }
    if (!alone) {
      EXPECT_LT(to, total) << id;
    }
    for (int i = from; i <= to; ++i) {
      auto [it, fresh] = carrier.emplace(i, id);
      if (!fresh) {
        EXPECT_EQ(it->second, id) << "detection d" << i << " went out as " << it->second << " and " << id;
      }
    }
  }
  EXPECT_EQ(static_cast<int>(carrier.size()), total);
  // And it was summaries and catch-ups that were under test: the backlog went out as catch-ups,
  // the bursts mostly as one detection and one summary.
  int groups = 0, catch_ups = 0;
  for (const std::string& id : firsts) {
    groups += id.find(":summary:") != std::string::npos;
    catch_ups += id.find(":catch-up:") != std::string::npos;
  }
  EXPECT_GE(catch_ups, 1);
  EXPECT_GE(groups, kRounds / 2);
}

}  // namespace
}  // namespace reliability
