// How long the plug-in takes to catch up with a backlog: a loopback host holds 10,000 pending
// detections and pages them as the real host does ("from", "after_id", at most "limit"), and
// the real binary runs against it with MAX_PAGES_PER_TICK set to each value asked for. The
// drain ends with the heartbeat of the cycle that read the last detection, its cursor saved.
// One feed request reads at most 100 detections, so with the setting unset the drain takes one
// tick per 100 detections; that figure is computed, not waited for. Self-contained on purpose:
// one file, one loopback server for host and webhook receiver, nothing outside the machine.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr int kPageLimit = 100;      // what the plug-in asks for
constexpr double kPeriodS = 5;       // its ticker
constexpr char kCamera[] = "drain";  // one path segment as it is

struct Detection {
  std::string id;
  int64_t time_ms;
  std::string json;  // the feed element, written once
};

// The host's plug-in API and the webhook receiver on one loopback server. It serves the
// backlog after the requested position and notes when each feed request and heartbeat came.
class Host {
 public:
  // `age_ms`: how long before now the backlog starts; within a fresh cursor's 60 s look-back by
  // default.
  Host(size_t pending, int match_percent, int64_t age_ms = 50000) {
    const int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          age_ms;
    start_ms_ = start;
    for (size_t i = 0; i < pending; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "det-%06zu", i + 1);
      const bool match = (i * match_percent) / 100 != ((i + 1) * match_percent) / 100;
      const int64_t t = start + static_cast<int64_t>(i);  // 1 ms apart: 10,000 span 10 s
      std::string json = std::string(R"({"id":")") + id + R"(","time_ms":)" + std::to_string(t) +
                         R"(,"label":")" + (match ? "person" : "car") +
                         R"(","confidence":0.9,"source":"cam"})";
      backlog_.push_back({id, t, json});
    }
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1u << 30);
    server_.set_keep_alive_timeout(3600);
    server_.Get(std::string("/api/plugin/detections/") + kCamera,
                [this](const httplib::Request& req, httplib::Response& res) { Feed(req, res); });
    server_.Post("/api/plugin/heartbeat", [this](const httplib::Request&, httplib::Response& res) {
      auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        heartbeats_.push_back(now);
        // The heartbeat follows the cursor save of the cycle that read the last detection.
        if (last_served_ && !drained_) drained_ = heartbeats_.size();
      }
      cv_.notify_all();
      res.status = 200;
    });
    server_.Post("/hook", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++deliveries_;
      res.status = 200;
    });
    // An ntfy topic, for the text destinations' catch-up message.
    server_.Post("/topic", [this](const httplib::Request& req, httplib::Response& res) {
      auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        ++deliveries_;
        if (!pushed_) pushed_ = now;
        first_push_ = req.body;
      }
      cv_.notify_all();
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Host() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const Detection& last() const { return backlog_.back(); }
  int64_t start_ms() const { return start_ms_; }

  // Waits for the first message to the ntfy topic; its arrival and text, or nothing in time.
  std::optional<std::pair<Clock::time_point, std::string>> AwaitPush(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return pushed_.has_value(); })) return std::nullopt;
    return std::make_pair(*pushed_, first_push_);
  }
  Clock::time_point first_feed() {
    std::lock_guard lock(mu_);
    return feeds_.empty() ? Clock::now() : feeds_.front();
  }

  struct Result {
    std::vector<Clock::time_point> feeds, heartbeats;  // up to and including the drain
    size_t deliveries = 0;
  };
  // Waits for the drain; nothing when it does not come within `timeout`.
  std::optional<Result> AwaitDrain(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return drained_ > 0; })) return std::nullopt;
    Result r;
    r.heartbeats.assign(heartbeats_.begin(), heartbeats_.begin() + drained_);
    r.feeds.assign(feeds_.begin(), feeds_.begin() + std::min(feeds_.size(), drained_));
    r.deliveries = deliveries_;
    return r;
  }

 private:
  void Feed(const httplib::Request& req, httplib::Response& res) {
    auto now = Clock::now();
    const int64_t from = std::stoll(req.get_param_value("from"));
    const std::string after_id = req.get_param_value("after_id");
    const size_t limit = std::stoul(req.get_param_value("limit"));
    auto first = std::partition_point(backlog_.begin(), backlog_.end(), [&](const Detection& d) {
      return after_id.empty() ? d.time_ms < from : std::tie(d.time_ms, d.id) <= std::tie(from, after_id);
    });
    auto end = first + std::min<size_t>(limit, backlog_.end() - first);
    std::string page = "[";
    for (auto it = first; it != end; ++it) {
      if (it != first) page += ',';
      page += it->json;
    }
    page += ']';
    {
      std::lock_guard lock(mu_);
      feeds_.push_back(now);
      if (end == backlog_.end() && first != end) last_served_ = true;
    }
    res.set_content(page, "application/json; charset=utf-8");  // the charset keeps it uncompressed
  }

  std::vector<Detection> backlog_;  // oldest first
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> feeds_, heartbeats_;
  size_t deliveries_ = 0;
  std::optional<Clock::time_point> pushed_;
  std::string first_push_;
  int64_t start_ms_ = 0;
  bool last_served_ = false;
  size_t drained_ = 0;  // the number of the heartbeat that ended the drain
};

pid_t Spawn(const std::string& bin, const std::map<std::string, std::string>& env, const std::string& err) {
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string arg0 = bin;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "bench-drain: cannot start %s: %s\n", bin.c_str(), std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

// SIGTERM, then the exit status as text; SIGKILL after 10 s.
std::string Stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return "killed";
}

double Seconds(Clock::time_point a, Clock::time_point b) { return duration<double>(b - a).count(); }

// The most resident memory the process has had, in KiB (VmHWM), or 0.
long PeakKiB(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// A backlog two hours old, read from a stored cursor just before it, two ways by one ntfy
// destination: every detection left out by LABELS (what reading it costs), and every one kept
// but too old to go alone (NTFY_MAX_AGE_SECONDS=3600), so that the whole backlog becomes one
// catch-up message, sent once the feed is read to its end.
int CatchUp(const std::string& bin, const std::vector<size_t>& sizes, int pages) {
  std::printf(
      "A backlog two hours old, read with MAX_PAGES_PER_TICK=%d; the cursor file is flushed to disk in %s\n"
      "every cycle. Reading: every detection left out by LABELS. Catch-up: every one kept, too old to go\n"
      "alone: one message.\n",
      pages, std::filesystem::temp_directory_path().c_str());
  std::printf("%-10s | %-22s | %-24s | %-14s | %s\n", "backlog", "reading (last heartbeat)",
              "catch-up (its message)", "peak RSS", "message");
  for (size_t pending : sizes) {
    double took[2] = {0, 0};
    long peak[2] = {0, 0};
    std::string text;
    for (int mode = 0; mode < 2; ++mode) {
      Host host(pending, 100, 2 * 3600 * 1000);
      const std::string dir =
          std::filesystem::temp_directory_path() / ("bench-drain-" + std::to_string(getpid()));
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir + "/state");
      // Stored just before the backlog, which a fresh start (a minute back) would not reach.
      FILE* f = std::fopen((dir + "/state/cursor.json").c_str(), "w");
      std::fprintf(f,
                   "{\"binding\":{\"version\":1,\"resource\":\"detections\",\"camera_id\":\"%s\","
                   "\"mode\":\"ingest\"},\"from_ms\":%lld}\n",
                   kCamera, static_cast<long long>(host.start_ms() - 1));
      std::fclose(f);
      std::map<std::string, std::string> env = {{"OSTRA_BASE_URL", host.url()},
                                                {"CAMERA_ID", kCamera},
                                                {"OSTRA_PLUGIN_STATE_DIR", dir + "/state"},
                                                {"PROVIDER", "ntfy"},
                                                {"NTFY_URL", host.url() + "/topic"},
                                                {"MAX_PAGES_PER_TICK", std::to_string(pages)}};
      if (mode == 0) {
        env["LABELS"] = "giraffe";
      } else {
        env["NTFY_MAX_AGE_SECONDS"] = "3600";
      }
      pid_t pid = Spawn(bin, env, dir + "/stderr");
      const auto limit = std::chrono::seconds(static_cast<long>((pending / 100 / pages + 2) * kPeriodS) + 120);
      if (mode == 0) {
        auto r = host.AwaitDrain(limit);
        if (r) took[0] = Seconds(r->feeds.front(), r->heartbeats.back());
      } else if (auto pushed = host.AwaitPush(limit)) {
        took[1] = Seconds(host.first_feed(), pushed->first);
        text = pushed->second;
      }
      peak[mode] = PeakKiB(pid);
      Stop(pid);
      std::filesystem::remove_all(dir);
    }
    std::printf("%-10zu | %20.2f s | %22.2f s | %5ld / %5ld KiB | %s\n", pending, took[0], took[1], peak[0],
                peak[1], text.c_str());
  }
  return 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench-drain [--pending=N] [--pages=N,N,...] [--match=PERCENT] [--bin=PATH] [--catch-up]\n"
               "  --pending  detections waiting at the host (default 10000)\n"
               "  --pages    MAX_PAGES_PER_TICK values to measure (default 10,50,100); 1 is computed\n"
               "  --match    percentage of them that pass the label filter and are delivered (default 10)\n"
               "  --bin      the plug-in binary (default the one built beside this benchmark)\n"
               "  --catch-up instead: a backlog too old to notify alone, read to one catch-up message, against\n"
               "             reading it, at each --pending size (default 1000,10000,100000; --pages default 1000)\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  size_t pending = 10000;
  std::vector<int> settings = {10, 50, 100};
  int match = 10;
  std::string bin = NOTIFICATIONS_BIN;
  bool catch_up = false;
  std::vector<size_t> sizes;
  bool pages_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string prefix = std::string(name) + "=";
      if (a.rfind(prefix, 0) != 0) return std::nullopt;
      return a.substr(prefix.size());
    };
    if (a == "--catch-up") {
      catch_up = true;
    } else if (auto v = value("--pending")) {
      sizes.clear();
      for (size_t pos = 0; pos <= v->size();) {
        size_t comma = std::min(v->find(',', pos), v->size());
        sizes.push_back(std::stoul(v->substr(pos, comma - pos)));
        pos = comma + 1;
      }
      pending = sizes.front();
    } else if (auto v = value("--pages")) {
      pages_given = true;
      settings.clear();
      for (size_t pos = 0; pos <= v->size();) {
        size_t comma = std::min(v->find(',', pos), v->size());
        settings.push_back(std::stoi(v->substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else if (auto v = value("--match")) {
      match = std::stoi(*v);
    } else if (auto v = value("--bin")) {
      bin = *v;
    } else {
      Usage();
    }
  }
  if (pending == 0 || match < 0 || match > 100) Usage();
  signal(SIGPIPE, SIG_IGN);
  if (catch_up) {
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    return CatchUp(bin, sizes, pages_given ? settings.front() : 1000);
  }

  const size_t pages = (pending + kPageLimit - 1) / kPageLimit;
  std::printf(
      "Draining %zu pending detections (%d%% delivered) from a host that honours \"limit\" (%d);\n"
      "the cursor file is flushed to disk in %s every cycle.\n",
      pending, match, kPageLimit, std::filesystem::temp_directory_path().c_str());
  std::printf("%-20s | %-10s | %-13s | %-10s | %-10s | %-34s | %s\n", "MAX_PAGES_PER_TICK", "drain",
              "feed requests", "heartbeats", "deliveries", "host requests/s in the first run", "exit");
  double cycle_s = 0;  // one cycle's duration, from the measured runs, for the computed row
  for (int n : settings) {
    if (n <= 1) continue;
    Host host(pending, match);
    const std::string dir =
        std::filesystem::temp_directory_path() / ("bench-drain-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    pid_t pid = Spawn(bin,
                      {{"OSTRA_BASE_URL", host.url()},
                       {"CAMERA_ID", kCamera},
                       {"OSTRA_PLUGIN_STATE_DIR", dir + "/state"},
                       {"LABELS", "person"},
                       {"PROVIDER", "webhook"},
                       {"WEBHOOK_URL", host.url() + "/hook"},
                       {"MAX_PAGES_PER_TICK", std::to_string(n)}},
                      dir + "/stderr");
    const auto ticks = (pages + n - 1) / n;
    auto r = host.AwaitDrain(std::chrono::seconds(static_cast<long>(ticks * kPeriodS) + 60));
    std::string exit = Stop(pid);
    std::filesystem::remove_all(dir);
    if (!r) {
      std::printf("%-20d | did not drain\n", n);
      continue;
    }
    const double drain = Seconds(r->feeds.front(), r->heartbeats.back());
    // The first run: its cycles back to back, from its first feed request to its last heartbeat.
    const size_t run = std::min<size_t>(n, r->heartbeats.size());
    const double run_s = Seconds(r->feeds.front(), r->heartbeats[run - 1]);
    if (run == pages || cycle_s == 0) cycle_s = run_s / run;
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.0f (%zu cycles in %.3f s)", 2 * run / run_s, run, run_s);
    std::printf("%-20d | %8.2f s | %13zu | %10zu | %10zu | %-34s | %s\n", n, drain, r->feeds.size(),
                r->heartbeats.size(), r->deliveries, rate, exit.c_str());
  }
  // Unset (or 1): one page per tick, so the last page is read (pages - 1) ticks after the first.
  std::printf("%-20s | %8.0f s | %13zu | %10zu | %10s | %-34s | computed: (%zu - 1) x %.0f s + one cycle\n",
              "unset / 1", (pages - 1) * kPeriodS + cycle_s, pages, pages, "", "2 every 5 s", pages,
              kPeriodS);
  return 0;
}
