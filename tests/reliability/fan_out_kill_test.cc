// Several destinations under SIGKILL: a child process runs the service with three destinations
// (webhook, Gotify, Matrix, each on a loopback receiver of its own, one of them failing every
// third request) and is killed at a random moment, over and over, while detections keep coming.
// After every kill each cursor file must load (old or new, never partial); at the end a last
// run without kills must leave every destination with every detection, first deliveries in
// feed order: nothing lost, for any destination.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "notifier/notifier.h"
#include "platform/digest.h"
#include "platform/http.h"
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

// Runs the service in a process of its own with a 20 ms period.
std::unique_ptr<Process> StartChild(const std::map<std::string, std::string>& env) {
  auto p = Process::Start({FAST_SERVICE_BIN, {"20", "60000"}, env});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
  return p.ok() ? std::move(p).value() : nullptr;
}

// The delivery id each kind of receiver names: the webhook's header, Gotify's extras, Matrix's
// transaction id (a digest, looked up among the ids expected).
std::vector<std::string> FirstDeliveries(const std::vector<WireRequest>& accepted,
                                         const std::map<std::string, std::string>& by_txn) {
  std::vector<std::string> firsts;
  for (const WireRequest& r : accepted) {
    std::string id = r.HeaderValue("X-Ostra-Delivery-Id");
    if (id.empty()) {
      const size_t at = r.body.find(R"("ostra::delivery":{"id":")");
      if (at != std::string::npos) {
        const size_t start = at + 25;
        id = r.body.substr(start, r.body.find('"', start) - start);
      }
    }
    if (id.empty()) {
      auto it = by_txn.find(r.target.substr(r.target.rfind('/') + 1));
      if (it != by_txn.end()) id = it->second;
    }
    if (std::find(firsts.begin(), firsts.end(), id) == firsts.end()) firsts.push_back(id);
  }
  return firsts;
}

TEST(FanOutKillTest, KilledAtRandomNothingLostOrPartialForAnyDestination) {
  platform::http::GlobalInit();
  testing_support::TempDir dir;
  FakeHost host(kCamera);
  FakeReceiver hook, gotify, matrix;
  std::atomic<int> n{0};
  gotify.Answer([&n](const WireRequest&) { return ++n % 3 == 0 ? Reply(500) : Reply(200); });
  const std::map<std::string, std::string> env = {
      {"OSTRA_BASE_URL", host.URL()},
      {"CAMERA_ID", kCamera},
      {"OSTRA_PLUGIN_STATE_DIR", dir.Join("state")},
      {"PROVIDER", "webhook,gotify,matrix"},
      {"WEBHOOK_URL", hook.URL("/hook")},
      {"GOTIFY_URL", gotify.URL()},
      {"GOTIFY_TOKEN", "tok"},
      {"MATRIX_HOMESERVER_URL", matrix.URL()},
      {"MATRIX_ACCESS_TOKEN", "tok"},
      {"MATRIX_ROOM_ID", "!room:example.org"},
  };

  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> pause_ms(0, 120);
  const int64_t base = testing_support::NowMS() - 30'000;
  std::vector<std::string> expected;
  std::map<std::string, std::string> by_txn;
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 3; ++i, ++next) {
      std::string id = "d";  // by append: g++ 12 at -O3 misreads "d" + string as overlapping
      id.append(std::to_string(next));
      host.Add({id, base + next, "person", 0.9, "cam"});
      expected.push_back(std::string(kCamera) + ":notification:" + id);
      by_txn[platform::digest::SHA256Hex(expected.back())] = expected.back();
    }
    auto child = StartChild(env);
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    ASSERT_TRUE(child->Signal(SIGKILL).ok());
    ASSERT_TRUE(child->Wait());
    for (const char* name : {"cursor.json", "cursor-webhook.json", "cursor-gotify.json", "cursor-matrix.json"}) {
      auto c = notifier::LoadCursor(dir.Join(std::string("state/") + name), kCamera, "", 0);
      ASSERT_TRUE(c.ok()) << "round " << round << " " << name << ": " << c.error().text();
    }
  }

  // A last run, not killed, until every destination has everything; it is stopped only after
  // its first heartbeat, when it watches for the terminate signal.
  const size_t beats = host.Heartbeats().size();
  auto child = StartChild(env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing_support::Eventually([&] { return host.Heartbeats().size() > beats; }));
  auto complete = [&](const FakeReceiver& r) { return FirstDeliveries(r.Accepted(), by_txn).size() >= expected.size(); };
  const bool done = testing_support::Eventually(
      [&] { return complete(hook) && complete(gotify) && complete(matrix); }, std::chrono::seconds(60));
  ASSERT_TRUE(child->Signal(SIGTERM).ok());
  const auto status = child->Wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(status, ExitStatus::Code(0)) << (status ? status->Describe() : "still running");
  for (const FakeReceiver* r : {&hook, &gotify, &matrix}) {
    EXPECT_EQ(FirstDeliveries(r->Accepted(), by_txn), expected);
  }
}

}  // namespace
}  // namespace reliability
