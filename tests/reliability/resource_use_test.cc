// Memory and descriptors stay flat: the service's own loop runs in this process with a 10 ms
// period for well over a thousand cycles, against a host whose feed keeps growing and a
// receiver, both failing now and then (error statuses, reset connections). The heap in use and
// the number of open descriptors after the run must match those after a warm-up, and the
// receiver's ledger must show every matching detection, in order, none lost. A second run
// does the same with the MQTT destination against a real broker, through many reconnects.
// RELIABILITY_CYCLES sets the number of measured cycles (scripts/memcheck.sh runs fewer under
// valgrind).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "notifications/service.h"
#include "notifier/mqtt.h"
#include "notifier/notifier.h"
#include "platform/json.h"
#include "testing/feed.h"
#include "testing/mosquitto_broker.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wire_server.h"

#if defined(__SANITIZE_ADDRESS__)
#define RELIABILITY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELIABILITY_ASAN 1
#endif
#endif
#ifdef RELIABILITY_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace reliability {
namespace {

using testing_support::Reply;
using testing_support::WireRequest;
using testing_support::WireServer;

constexpr char kCamera[] = "cam-1";
constexpr char kPrefix[] = "cam-1:notification:";

// glibc's mallinfo2 counts only the main arena, and counts the chunks that threads keep in
// their caches (tcache) as in use: every thread goes on the main arena, and the caches are
// turned off, which glibc allows only at start-up. So without that setting the test runs itself
// again with it (the sanitizer's allocator needs neither).
constexpr char kTunable[] = "glibc.malloc.tcache_count=0";

bool CountsExactly() {
#ifdef RELIABILITY_ASAN
  return true;
#else
  const char* t = std::getenv("GLIBC_TUNABLES");
  if (t == nullptr || std::string_view(t).find(kTunable) == std::string_view::npos) return false;
  mallopt(M_ARENA_MAX, 1);
  return true;
#endif
}

void RunAgainCountingExactly() {
  testing_support::Process::Options o;
  o.path = "/proc/self/exe";
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  o.args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) o.env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  o.env["GLIBC_TUNABLES"] = kTunable;
  auto child = testing_support::Process::Start(o);
  ASSERT_TRUE(child.ok()) << child.error().text();
  auto status = (*child)->Wait(std::chrono::seconds(600));
  const std::string out = (*child)->Stdout();
  for (size_t at = out.find("RELIABILITY"); at != std::string::npos; at = out.find("RELIABILITY", at + 1)) {
    std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
  }
  ASSERT_TRUE(status.has_value()) << "the run did not end";
  EXPECT_EQ(*status, testing_support::ExitStatus::Code(0)) << out << (*child)->Stderr();
}

size_t HeapInUse() {
#ifdef RELIABILITY_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

struct Sample {
  size_t heap;
  size_t fds;
};

// The loop is idle most of the time; the smallest of many readings is the idle level.
Sample Measure() {
  Sample s{SIZE_MAX, SIZE_MAX};
  for (int i = 0; i < 100; ++i) {
    s.heap = std::min(s.heap, HeapInUse());
    s.fds = std::min(s.fds, OpenDescriptors());
    std::this_thread::sleep_for(std::chrono::microseconds(700));
  }
  return s;
}

// Detection k: time base+k, identifier g<k>; every fourth is a cat, which the filter drops.
bool Matches(int64_t k) { return k % 4 != 3; }
std::string ID(int64_t k) {
  char id[32];
  std::snprintf(id, sizeof id, "g%08lld", static_cast<long long>(k));
  return id;
}

// Keeps its ledger in a few counters, so that the test's own memory stays flat as well.
struct Ledger {
  std::mutex mu;
  int64_t next = 0;  // the next matching detection due
  size_t delivered = 0, repeated = 0, lost = 0, out_of_order = 0;

  void Accept(const std::string& delivery_id) {
    std::lock_guard lock(mu);
    const int64_t k = std::stoll(delivery_id.substr(std::string_view(kPrefix).size() + 1));
    if (k < next) {
      ++repeated;
      return;
    }
    if (k > next) {
      ++out_of_order;
      for (int64_t j = next; j < k; ++j) lost += Matches(j);
    }
    ++delivered;
    next = k + 1;
    while (!Matches(next)) ++next;
  }
};

// A host whose feed grows by two detections per request and fails now and then (error
// statuses, reset connections); it counts the heartbeats, one per cycle.
struct GrowingHost {
  explicit GrowingHost(int64_t base) : base(base) {}
  const int64_t base;
  std::atomic<int64_t> produced{0};
  std::atomic<int> feed_requests{0}, heartbeats{0};

  Reply Serve(const WireRequest& req) {
    if (req.method == "POST") {
      ++heartbeats;
      return Reply(200);
    }
    const int n = ++feed_requests;
    if (n % 7 == 0) return Reply(500);
    if (n % 11 == 0) return Reply::Reset();
    // The page after the requested position, of what the feed holds so far (it grows by two
    // detections per request).
    const int64_t have = produced.fetch_add(2) + 2;
    platform::url::Values q = req.Query();
    int64_t first = std::stoll(q["from"].front()) - base;
    if (!q["after_id"].empty()) first = std::stoll(q["after_id"].front().substr(1)) + 1;
    first = std::max<int64_t>(first, 0);
    platform::json::Writer w;
    w.BeginArray();
    for (int64_t k = first; k < have && k < first + 100; ++k) {
      w.BeginObject();
      w.Key("id");
      w.String(ID(k));
      w.Key("time_ms");
      w.Int(base + k);
      w.Key("label");
      w.String(Matches(k) ? "person" : "cat");
      w.Key("confidence");
      w.Double(0.9);
      w.EndObject();
    }
    w.EndArray();
    return Reply(200, w.Take());
  }
};

// The service as these tests run it: a 10 ms period, its environment from `env`, its log into
// `log_fd`, stopped through `ctx`.
service::Options Fast(const std::map<std::string, std::string>& env, int log_fd, platform::Context& ctx) {
  service::Options o;
  o.period = std::chrono::milliseconds(10);
  o.host_timeout = std::chrono::seconds(5);
  o.getenv = [&env](const char* name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  };
  o.log_fd = log_fd;
  o.ctx = &ctx;
  return o;
}

TEST(ResourceUseTest, HeapAndDescriptorsStayFlatOverManyCycles) {
  if (!CountsExactly()) {
    RunAgainCountingExactly();
    return;
  }
  const char* env_cycles = std::getenv("RELIABILITY_CYCLES");
  const int cycles = env_cycles != nullptr ? std::atoi(env_cycles) : 1500;
  const int warmup = std::max(50, cycles / 10);
  const int64_t base = testing_support::NowMS() - 30'000;

  std::atomic<int> posts{0};
  GrowingHost feed(base);
  WireServer host([&](const WireRequest& req) { return feed.Serve(req); });
  std::atomic<int>& heartbeats = feed.heartbeats;
  Ledger ledger;
  WireServer receiver([&](const WireRequest& req) {
    const int n = ++posts;
    if (n % 5 == 0) return Reply(500);
    if (n % 13 == 0) return Reply::Reset();
    const std::string* id = req.Header("X-Ostra-Delivery-Id");
    if (id != nullptr) ledger.Accept(*id);
    return Reply(200);
  });

  testing_support::TempDir dir;
  const std::map<std::string, std::string> env = {
      {"OSTRA_BASE_URL", "http://" + host.Authority()},
      {"OSTRA_API_TOKEN", "token"},
      {"CAMERA_ID", kCamera},
      {"LABELS", "person"},
      {"OSTRA_PLUGIN_STATE_DIR", dir.Join("state")},
      {"PROVIDER", "webhook"},
      {"WEBHOOK_URL", "http://" + receiver.Authority() + "/hook"},
      {"WEBHOOK_SECRET", "secret"},
  };
  const int log_fd = ::open(dir.Join("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  platform::Context ctx;
  service::Options o = Fast(env, log_fd, ctx);
  int code = -1;
  std::thread loop([&] { code = service::Run(o); });

  const auto generous = std::chrono::seconds(600);
  ASSERT_TRUE(testing_support::Eventually([&] { return heartbeats >= warmup; }, generous));
  const Sample before = Measure();
  ASSERT_TRUE(testing_support::Eventually([&] { return heartbeats >= warmup + cycles / 2; }, generous));
  const Sample middle = Measure();
  ASSERT_TRUE(testing_support::Eventually([&] { return heartbeats >= warmup + cycles; }, generous));
  const Sample after = Measure();

  ctx.Cancel();
  loop.join();
  ::close(log_fd);
  EXPECT_EQ(code, 0);

  std::lock_guard lock(ledger.mu);
  std::printf(
      "RELIABILITY resource-use: cycles=%d feed_requests=%d posts=%d delivered=%zu repeated=%zu lost=%zu "
      "fds %zu->%zu->%zu heap_bytes %zu->%zu->%zu\n",
      heartbeats.load(), feed.feed_requests.load(), posts.load(), ledger.delivered, ledger.repeated,
      ledger.lost, before.fds, middle.fds, after.fds, before.heap, middle.heap, after.heap);
  // Keep-alive connections come and go with the resets, so a couple either way is no trend; a
  // descriptor lost per failure would be hundreds.
  EXPECT_LE(after.fds, before.fds + 3) << "descriptors grew";
  // A leak of one small allocation per cycle would add tens of kilobytes.
  EXPECT_LE(after.heap, before.heap + 8 * 1024) << "heap grew";
  EXPECT_LE(after.heap, middle.heap + 4 * 1024) << "heap grew";
  EXPECT_GT(ledger.delivered, static_cast<size_t>(cycles / 2)) << "too few deliveries to mean anything";
  EXPECT_EQ(ledger.lost, 0u);
  EXPECT_EQ(ledger.out_of_order, 0u);
  EXPECT_EQ(ledger.repeated, 0u);
}

// The same over MQTT, against a real broker: the connection is kept across cycles, and every
// so often a second client takes the destination's client id over, so the broker ends our
// session (sometimes while a publish waits for its PUBACK) and the next delivery connects again.
// Duplicates are allowed here (QoS 1: a message acknowledged to the broker just before the
// take-over may be published again); losses and reordering are not.
TEST(ResourceUseTest, MQTTHeapAndDescriptorsStayFlatThroughReconnects) {
  if (!CountsExactly()) {
    RunAgainCountingExactly();
    return;
  }
  const char* env_cycles = std::getenv("RELIABILITY_CYCLES");
  const int cycles = env_cycles != nullptr ? std::atoi(env_cycles) : 1500;
  const int warmup = std::max(50, cycles / 10);
  const int kick_every = std::max(10, cycles / 30);
  const int64_t base = testing_support::NowMS() - 30'000;

  auto broker = testing_support::MosquittoBroker::Start({});
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  Ledger ledger;
  testing_support::MQTTSubscriber sub((*broker)->port(), "", "", "#",
                                      [&](const testing_support::MQTTReceived& r) {
                                        if (r.delivery_id) ledger.Accept(*r.delivery_id);
                                      });
  ASSERT_TRUE(sub.WaitSubscribed());
  GrowingHost feed(base);
  WireServer host([&](const WireRequest& req) { return feed.Serve(req); });

  testing_support::TempDir dir;
  const std::map<std::string, std::string> env = {
      {"OSTRA_BASE_URL", "http://" + host.Authority()},
      {"CAMERA_ID", kCamera},
      {"LABELS", "person"},
      {"OSTRA_PLUGIN_STATE_DIR", dir.Join("state")},
      {"PROVIDER", "mqtt"},
      {"MQTT_URL", (*broker)->url()},
  };
  const int log_fd = ::open(dir.Join("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  platform::Context ctx;
  service::Options o = Fast(env, log_fd, ctx);
  int code = -1;
  std::thread loop([&] { code = service::Run(o); });

  const std::string client_id = notifier::DefaultMQTTClientID(kCamera);
  int takeovers = 0;
  int next_kick = kick_every;
  // Runs until `target` cycles, taking the session over every `kick_every` cycles.
  auto run_until = [&](int target) {
    return testing_support::Eventually(
        [&] {
          if (feed.heartbeats >= next_kick) {
            takeovers += testing_support::TakeOver((*broker)->port(), client_id, "", "").ok();
            next_kick += kick_every;
          }
          return feed.heartbeats >= target;
        },
        std::chrono::seconds(600));
  };
  ASSERT_TRUE(run_until(warmup));
  const Sample before = Measure();
  ASSERT_TRUE(run_until(warmup + cycles / 2));
  const Sample middle = Measure();
  ASSERT_TRUE(run_until(warmup + cycles));
  const Sample after = Measure();

  ctx.Cancel();
  loop.join();
  ::close(log_fd);
  EXPECT_EQ(code, 0);

  // The broker logs the take-over clients' connections under the same id.
  const size_t connects = (*broker)->CountLog(" as " + client_id + " ") - static_cast<size_t>(takeovers);
  std::lock_guard lock(ledger.mu);
  std::printf(
      "RELIABILITY resource-use mqtt: cycles=%d feed_requests=%d takeovers=%d connects=%zu delivered=%zu "
      "repeated=%zu lost=%zu fds %zu->%zu->%zu heap_bytes %zu->%zu->%zu\n",
      feed.heartbeats.load(), feed.feed_requests.load(), takeovers, connects, ledger.delivered,
      ledger.repeated, ledger.lost, before.fds, middle.fds, after.fds, before.heap, middle.heap, after.heap);
  EXPECT_LE(after.fds, before.fds + 3) << "descriptors grew";
  EXPECT_LE(after.heap, before.heap + 8 * 1024) << "heap grew";
  EXPECT_LE(after.heap, middle.heap + 4 * 1024) << "heap grew";
  EXPECT_GT(takeovers, 10) << "too few reconnects to mean anything";
  EXPECT_GT(connects, static_cast<size_t>(takeovers / 2)) << "the take-overs did not end our sessions";
  EXPECT_GT(ledger.delivered, static_cast<size_t>(cycles / 2)) << "too few deliveries to mean anything";
  EXPECT_EQ(ledger.lost, 0u);
  EXPECT_EQ(ledger.out_of_order, 0u);
}

}  // namespace
}  // namespace reliability
