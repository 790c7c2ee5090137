// The end-to-end benchmark: runs the real `notifications` binary against loopback servers of
// its own, runs the same workload through a plain libcurl client (bench-baseline), and prints
// one table row per performance target: the figure, the same run's baseline, the ratio, and
// whether the target is met. bench/run.sh builds everything in Release and runs this.
//
//   bench-e2e [--quick] [--no-long] [--callgrind] [--no-pin] [--trust=bundle|ca]
//             [--only=decode,throughput,reconnect,stop,startup,long,callgrind] [--page=N] [--reps=N]
//             [--cycles=N] [--wrap=CMD]
//
// The benchmark's own threads (receiver, host) run on CPU 0, the client under test on CPU 1,
// as a deployment with one plug-in per camera would keep them apart. Timings of deliveries
// are the receiver's timestamps of the first and the last POST of a page.
#include <rapidjson/reader.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_proc.h"
#include "e2e_servers.h"
#include "e2e_tls.h"
#include "feed_page.h"
#include "notifier/notifier.h"
#include "platform/json.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr int64_t kFirstMS = 1760000000000;
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct Settings {
  std::string notifications = NOTIFICATIONS_BIN;
  std::string baseline = BASELINE_BIN;
  int reps = 3;         // repetitions of each throughput run (medians are reported)
  int trials = 15;      // repetitions of the stop and start-up timings
  size_t page = 10000;  // deliveries per throughput page
  size_t reconnects = 200;
  bool long_run = true;  // memory and idle: about two minutes of real polling
  bool callgrind = false;
  bool pin = true;
  bool bundle = true;        // trust store: system bundle plus the test CA (else the test CA alone)
  std::string only;          // comma-separated parts to run; empty: all
  size_t https_cycles = 10;  // of the long run, before its 4 MiB page
  std::string wrap;          // a command (and its arguments) to run the plug-in under
};

struct Row {
  std::string target;
  std::string unit;
  std::optional<double> figure;
  std::optional<double> baseline;
  std::string baseline_what;
  std::string goal;
  std::optional<bool> pass;  // nullopt: informational
  std::string note;
  std::optional<double> ratio{};  // when set, instead of figure / baseline
};

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Fmt(double v) {
  char buf[64];
  if (std::isnan(v)) return "n/a";
  double a = std::fabs(v);
  std::snprintf(buf, sizeof buf, a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", v);
  return buf;
}

class Bench {
 public:
  Bench(Settings s, std::string dir) : s_(std::move(s)), dir_(std::move(dir)), host_(std::string(kCamera)) {
    pki_ = MakeTestPKI(dir_);
    trust_ = pki_.ca_cert;
    if (s_.bundle) {
      // A realistic trust store: the system's bundle with the test CA appended, as a user
      // would add a private CA. Loading it is what makes a careless client slow.
      trust_ = dir_ + "/trust-bundle.pem";
      std::ofstream(trust_) << ReadFile(kSystemBundle) << ReadFile(pki_.ca_cert);
    }
    cpu_ = s_.pin && std::thread::hardware_concurrency() >= 2 ? 1 : -1;
  }

  std::vector<Row> Run() {
    if (Wanted("decode")) Decode();
    if (Wanted("throughput")) Throughput();
    if (Wanted("reconnect")) Reconnect();
    if (Wanted("stop")) Stop();
    if (Wanted("startup")) StartUp();
    if (s_.long_run && Wanted("long")) LongRun();
    if (s_.callgrind && Wanted("callgrind")) Callgrind();
    return rows_;
  }

  bool Wanted(const std::string& part) const {
    return s_.only.empty() || ("," + s_.only + ",").find("," + part + ",") != std::string::npos;
  }

  void PrintLogsOnFailure(const std::string& log) {
    std::string text = ReadFile(log);
    if (!text.empty()) std::fprintf(stderr, "--- %s\n%s\n", log.c_str(), text.c_str());
  }

 private:
  std::map<std::string, std::string> PluginEnv(const std::string& hook, const std::string& labels = "") {
    std::string state = dir_ + "/state-" + std::to_string(++runs_);
    std::map<std::string, std::string> env = {
        {"OSTRA_BASE_URL", host_.url()},
        {"OSTRA_API_TOKEN", "bench-host-token"},
        {"CAMERA_ID", std::string(kCamera)},
        {"CAMERA_NAME", std::string(kCameraName)},
        {"OSTRA_PLUGIN_STATE_DIR", state},
        {"PROVIDER", "webhook"},
        {"WEBHOOK_URL", hook},
        {"WEBHOOK_SECRET", std::string(kSecret)},
    };
    if (!labels.empty()) env["LABELS"] = labels;
    if (hook.rfind("https:", 0) == 0) env["SSL_CERT_FILE"] = trust_;
    return env;
  }

  // The plug-in's command line: the binary, behind the --wrap command when one is given
  // (strace -c, perf record ...), which then sees the very same runs.
  std::vector<std::string> PluginCommand() const {
    std::vector<std::string> argv;
    std::istringstream words(s_.wrap);
    for (std::string w; words >> w;) argv.push_back(w);
    argv.push_back(s_.notifications);
    return argv;
  }

  std::string LogPath(const std::string& what) {
    return dir_ + "/" + what + "-" + std::to_string(runs_) + ".log";
  }

  // Ends a plug-in run the orderly way and checks that it went.
  // Returns the CPU time the process used in all.
  double Terminate(pid_t pid, const std::string& log) {
    kill(pid, SIGTERM);
    double cpu = NAN;
    auto st = WaitExit(pid, 10s, &cpu);
    if (!st) {
      std::fprintf(stderr, "bench-e2e: notifications did not stop within 10 s\n");
      KillHard(pid);
      PrintLogsOnFailure(log);
    } else if (DescribeStatus(*st) != "exit 0") {
      std::fprintf(stderr, "bench-e2e: notifications ended with %s\n", DescribeStatus(*st).c_str());
      PrintLogsOnFailure(log);
    }
    return cpu;
  }

  struct Delivery {
    Receiver::Stats stats;
    bool ok = false;
    double cpu = NAN;  // seconds of CPU the client process used, start to end
  };

  // One page of `count` matching detections through the plug-in.
  Delivery PluginPage(Receiver& r, size_t count) {
    std::string page = PageOf(count, kFirstMS, true);
    if (page.size() > kMaxPageBytes) {
      std::fprintf(stderr, "bench-e2e: a page of %zu detections exceeds the feed limit of 4 MiB\n", count);
      std::exit(2);
    }
    host_.Serve({std::move(page)});
    r.Reset(count);
    auto env = PluginEnv(r.url());
    std::string log = LogPath("notifications");
    Spawned c = Spawn(PluginCommand(), env, log, cpu_);
    bool got = r.WaitCount(count, 300s) && host_.WaitHeartbeat(1, 60s).has_value();
    double cpu = Terminate(c.pid, log);
    Delivery d{r.Snapshot(), got, cpu};
    d.ok = got && d.stats.count == count;
    if (!d.ok) {
      std::fprintf(stderr, "bench-e2e: plug-in delivered %zu of %zu\n", d.stats.count, count);
      PrintLogsOnFailure(log);
    }
    return d;
  }

  // The same requests through the plain libcurl loop.
  Delivery BaselinePage(Receiver& r, size_t count) {
    r.Reset(count);
    std::vector<std::string> argv = {s_.baseline, "post", r.url(), std::to_string(count),
                                     std::to_string(kFirstMS)};
    if (r.url().rfind("https:", 0) == 0) argv.push_back(trust_);
    std::string log = LogPath("baseline");
    Spawned c = Spawn(argv, {}, log, cpu_);
    double cpu = NAN;
    auto st = WaitExit(c.pid, 300s, &cpu);
    if (!st) KillHard(c.pid);
    Delivery d{r.Snapshot(), st && DescribeStatus(*st) == "exit 0", cpu};
    d.ok = d.ok && d.stats.count == count;
    if (!d.ok) PrintLogsOnFailure(log);
    return d;
  }

  void Throughput() {
    Receiver http({});
    Receiver https({pki_.server_cert, pki_.server_key});
    std::vector<double> plugin_http, base_http, plugin_https, base_https;
    // CPU per delivery of each client process (its start-up and, for the plug-in, the page's
    // decoding included): a cross-check of the rates that the machine's load hardly moves.
    std::vector<double> cpu_plugin_http, cpu_base_http, cpu_plugin_https, cpu_base_https;
    std::vector<double> ratio_http, ratio_https;
    size_t handshakes = 0;
    const double per = 1e6 / static_cast<double>(s_.page);
    for (int i = 0; i < s_.reps; i++) {
      auto p = PluginPage(http, s_.page);
      auto b = BaselinePage(http, s_.page);
      if (p.ok) {
        plugin_http.push_back(p.stats.Rate());
        cpu_plugin_http.push_back(p.cpu * per);
      }
      if (b.ok) {
        base_http.push_back(b.stats.Rate());
        cpu_base_http.push_back(b.cpu * per);
      }
      auto ps = PluginPage(https, s_.page);
      auto bs = BaselinePage(https, s_.page);
      if (ps.ok) {
        plugin_https.push_back(ps.stats.Rate());
        cpu_plugin_https.push_back(ps.cpu * per);
      }
      if (bs.ok) {
        base_https.push_back(bs.stats.Rate());
        cpu_base_https.push_back(bs.cpu * per);
      }
      if (p.ok && b.ok) ratio_http.push_back(p.stats.Rate() / b.stats.Rate());
      if (ps.ok && bs.ok) ratio_https.push_back(ps.stats.Rate() / bs.stats.Rate());
      handshakes = std::max(handshakes, ps.stats.connections);
    }
    std::string n = std::to_string(s_.page);
    auto cpu_note = [](const std::vector<double>& plugin, const std::vector<double>& base) {
      return "client CPU per delivery " + Fmt(Median(plugin)) + " us vs " + Fmt(Median(base)) + " us";
    };
    Add({"1. HTTP delivery rate, page of " + n, "deliveries/s", Median(plugin_http), Median(base_http),
         "curl keep-alive loop", ">= 0.90 x baseline", std::nullopt,
         cpu_note(cpu_plugin_http, cpu_base_http)},
        ratio_http, 0.90);
    Add({"2. HTTPS delivery rate, page of " + n, "deliveries/s", Median(plugin_https), Median(base_https),
         "curl reused-TLS loop", ">= 0.80 x baseline", std::nullopt,
         cpu_note(cpu_plugin_https, cpu_base_https)},
        ratio_https, 0.80);
    rows_.push_back({"2. TLS handshakes per HTTPS page", "connections", static_cast<double>(handshakes), 1.0,
                     "one connection", "1", handshakes == 1, ""});
  }

  // The receiver closes every connection after its answer, so each delivery pays for a new
  // verified connection: its cost is the time per delivery beyond that over a kept connection,
  // measured side by side with the same number of deliveries.
  void Reconnect() {
    Receiver closing({pki_.server_cert, pki_.server_key, 1});
    Receiver keeping({pki_.server_cert, pki_.server_key});
    std::vector<double> plugin_new, base_new;
    auto per = [](const Delivery& d) { return 1000.0 / d.stats.Rate(); };
    for (int i = 0; i < s_.reps; i++) {
      auto pc = PluginPage(closing, s_.reconnects);
      auto pk = PluginPage(keeping, s_.reconnects);
      auto bc = BaselinePage(closing, s_.reconnects);
      auto bk = BaselinePage(keeping, s_.reconnects);
      if (pc.ok && pk.ok) plugin_new.push_back(per(pc) - per(pk));
      if (bc.ok && bk.ok) base_new.push_back(per(bc) - per(bk));
    }
    double fig = Median(plugin_new);
    rows_.push_back({"2. New verified connection after receiver close", "ms", fig, Median(base_new),
                     "curl easy handle", "<= 3 ms", fig <= 3.0,
                     std::string("trust store: ") + (s_.bundle ? "system bundle + test CA" : "test CA")});
  }

  // A row whose goal is a ratio to its baseline.
  // The ratio is the median of the ratios of runs made back to back, which the machine's
  // changing load moves far less than the ratio of the two medians.
  void Add(Row r, const std::vector<double>& pair_ratios, double min_ratio) {
    r.ratio = Median(pair_ratios);
    r.pass = !std::isnan(*r.ratio) && *r.ratio >= min_ratio;
    rows_.push_back(std::move(r));
  }

  // SIGTERM while a delivery waits for an answer that never comes.
  void Stop() {
    Receiver r({});
    std::vector<double> plugin, base;
    for (int i = 0; i < s_.trials; i++) {
      host_.Serve({PageOf(1, kFirstMS, true)});
      r.Reset();
      r.SetHang(true);
      auto env = PluginEnv(r.url());
      std::string log = LogPath("stop");
      Spawned c = Spawn(PluginCommand(), env, log, cpu_);
      if (r.WaitCount(1, 30s)) {
        std::this_thread::sleep_for(20ms);  // well inside the wait for the answer
        auto t0 = SteadyClock::now();
        kill(c.pid, SIGTERM);
        auto st = WaitExit(c.pid, 10s);
        auto t1 = SteadyClock::now();
        if (st && DescribeStatus(*st) == "exit 0") {
          plugin.push_back(Ms(t1 - t0));
        } else {
          std::fprintf(stderr, "bench-e2e: stop trial: %s\n", st ? DescribeStatus(*st).c_str() : "no exit");
          PrintLogsOnFailure(log);
        }
        if (!st) KillHard(c.pid);
      } else {
        KillHard(c.pid);
        PrintLogsOnFailure(log);
      }
      r.SetHang(false);

      // The floor: a client that SIGTERM simply kills.
      r.Reset();
      r.SetHang(true);
      Spawned b = Spawn({s_.baseline, "post", r.url(), "1", std::to_string(kFirstMS)}, {},
                        LogPath("stop-base"), cpu_);
      if (r.WaitCount(1, 30s)) {
        std::this_thread::sleep_for(20ms);
        auto t0 = SteadyClock::now();
        kill(b.pid, SIGTERM);
        auto st = WaitExit(b.pid, 10s);
        if (st) base.push_back(Ms(SteadyClock::now() - t0));
      }
      KillHard(b.pid);
      r.SetHang(false);
    }
    double fig = Median(plugin);
    rows_.push_back({"3. SIGTERM during a hung delivery to exit (median)", "ms", fig, Median(base),
                     "curl client killed by SIGTERM", "<= 20 ms", fig <= 20.0,
                     std::to_string(plugin.size()) + " trials, exit status 0"});
  }

  // CPU time of this thread: the decode's own cost, whatever else the machine runs.
  static double ThreadSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // Feed decoding in this process (thread CPU time), against RapidJSON's bare parse of the
  // same bytes with the same flags, which no decoder built on it can beat.
  void Decode() {
    size_t count = 0;
    const std::string page = PageUpTo(kMaxPageBytes, kFirstMS, true, &count);
    std::vector<double> ours, floor;
    for (int i = 0; i < 15; i++) {
      std::deque<notifier::Detection> out;
      ChunkedSource src(page, 16384);
      double t0 = ThreadSeconds();
      platform::Status st = platform::json::DecodeFirst(src, kMaxPageBytes, platform::json::TargetOf(out));
      double t1 = ThreadSeconds();
      if (!st.ok() || out.size() != count) {
        std::fprintf(stderr, "bench-e2e: decode failed: %s\n",
                     st.ok() ? "wrong count" : st.error().text().c_str());
        return;
      }
      ours.push_back(static_cast<double>(page.size()) / 1e6 / (t1 - t0));

      rapidjson::Reader reader;
      rapidjson::BaseReaderHandler<> nothing;
      rapidjson::StringStream ss(page.c_str());
      t0 = ThreadSeconds();
      reader.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseFullPrecisionFlag |
                   rapidjson::kParseValidateEncodingFlag>(ss, nothing);
      t1 = ThreadSeconds();
      floor.push_back(static_cast<double>(page.size()) / 1e6 / (t1 - t0));
    }
    double fig = Median(ours);
    rows_.push_back({"5. Feed decode, 4 MiB page into detections", "MB/s", fig, Median(floor),
                     "RapidJSON SAX, no handler", ">= 300 MB/s", fig >= 300,
                     std::to_string(count) + " detections; CPU time; MB = 10^6 bytes"});
  }

  // From the spawn to the host's receipt of the first feed request.
  void StartUp() {
    Receiver r({});
    std::vector<double> plugin, base;
    for (int i = 0; i < s_.trials; i++) {
      host_.Serve({});
      auto env = PluginEnv(r.url());
      std::string log = LogPath("startup");
      Spawned c = Spawn(PluginCommand(), env, log, cpu_);
      if (auto t = host_.WaitFeed(1, 10s)) plugin.push_back(Ms(*t - c.started));
      host_.WaitHeartbeat(1, 10s);
      Terminate(c.pid, log);

      host_.Serve({});
      std::string feed = host_.url() + "/api/plugin/detections/" + std::string(kCamera) +
                         "?cursor=ingest&from=0&limit=100&order=asc";
      Spawned b = Spawn({s_.baseline, "get", feed}, {}, LogPath("startup-base"), cpu_);
      if (auto t = host_.WaitFeed(1, 10s)) base.push_back(Ms(*t - b.started));
      if (!WaitExit(b.pid, 10s)) KillHard(b.pid);
    }
    double fig = Median(plugin);
    rows_.push_back({"7. Start-up to first feed request, no TLS (median)", "ms", fig, Median(base),
                     "curl client's first GET", "<= 10 ms", fig <= 10.0,
                     std::to_string(plugin.size()) + " trials"});
  }

  static double MiB(std::optional<long> kb) { return kb ? static_cast<double>(*kb) / 1024.0 : NAN; }

  static long Voluntary(const std::map<pid_t, long>& m) {
    long n = 0;
    for (const auto& [tid, v] : m) n += v;
    return n;
  }

  // Ten HTTPS cycles, one full 4 MiB page, then a minute of empty polling: the footprint and
  // the idle behaviour of one long-lived process.
  void LongRun() {
    Receiver r({pki_.server_cert, pki_.server_key});

    // Baseline: a libcurl process after one verified HTTPS request.
    double base_anon = NAN, base_hwm = NAN;
    {
      r.Reset();
      Spawned b = Spawn({s_.baseline, "post", r.url(), "1", std::to_string(kFirstMS), trust_, "--hold"}, {},
                        LogPath("memory-base"), cpu_);
      if (r.WaitCount(1, 30s)) {
        std::this_thread::sleep_for(300ms);
        base_anon = MiB(ProcKB(b.pid, "smaps_rollup", "Anonymous"));
        base_hwm = MiB(ProcKB(b.pid, "status", "VmHWM"));
      }
      KillHard(b.pid);
    }

    std::vector<std::string> pages;
    constexpr size_t kPerCycle = 10;
    const size_t cycles = s_.https_cycles;
    for (size_t k = 0; k < cycles; k++) {
      pages.push_back(PageRange(k * kPerCycle, (k + 1) * kPerCycle, kFirstMS, true));
    }
    size_t big_count = 0;
    // Labelled so that nothing of it matches: the cycle is all reading and decoding.
    pages.push_back(PageUpTo(kMaxPageBytes, kFirstMS + 1000000, false, &big_count));
    host_.Serve(pages);
    r.Reset();
    auto env = PluginEnv(r.url(), "person");
    std::string log = LogPath("long");
    std::fprintf(stderr, "bench-e2e: long run (about two minutes): %zu HTTPS cycles, a 4 MiB page, idle\n",
                 cycles);
    Spawned c = Spawn(PluginCommand(), env, log, cpu_);
    pid_t pid = c.pid;

    double anon_https = NAN, anon_page = NAN, peak_page = NAN, anon_idle = NAN, rss_before = NAN,
           file_before = NAN;
    std::optional<long> between, minute;
    std::map<pid_t, long> first_sample, last_sample;
    bool complete = false;
    if (host_.WaitHeartbeat(cycles, 90s)) {
      std::this_thread::sleep_for(300ms);
      anon_https = MiB(ProcKB(pid, "smaps_rollup", "Anonymous"));
      rss_before = MiB(ProcKB(pid, "status", "VmRSS"));
      file_before = MiB(ProcKB(pid, "status", "RssFile"));
      ResetPeakRSS(pid);
      if (host_.WaitHeartbeat(cycles + 1, 15s)) {
        std::this_thread::sleep_for(300ms);
        peak_page = MiB(ProcKB(pid, "status", "VmHWM"));
        anon_page = MiB(ProcKB(pid, "smaps_rollup", "Anonymous"));
        // Idle: twelve empty cycles. Between two cycles (0.5 s to 4.5 s after a heartbeat)
        // the process should not wake at all; over the minute only the ticks may wake it.
        long quiet = 0;
        complete = true;
        const size_t idle_first = cycles + 2, idle_last = idle_first + 12;
        for (size_t k = idle_first; k <= idle_last; k++) {
          auto hb = host_.WaitHeartbeat(k, 15s);
          if (!hb) {
            complete = false;
            break;
          }
          std::this_thread::sleep_until(*hb + 500ms);
          auto a = Switches(pid);
          if (k == idle_first) first_sample = a;
          if (k == idle_last) {
            last_sample = a;
            break;
          }
          std::this_thread::sleep_until(*hb + 4500ms);
          quiet += Voluntary(Switches(pid)) - Voluntary(a);
        }
        if (complete) {
          between = quiet;
          minute = Voluntary(last_sample) - Voluntary(first_sample);
        }
        anon_idle = MiB(ProcKB(pid, "smaps_rollup", "Anonymous"));
      }
    }
    auto delivered = r.Snapshot();
    Terminate(pid, log);
    if (!complete || delivered.count != cycles * kPerCycle) {
      std::fprintf(stderr, "bench-e2e: long run incomplete: %zu of %zu deliveries\n", delivered.count,
                   cycles * kPerCycle);
      PrintLogsOnFailure(log);
    }

    rows_.push_back({"4. Private anonymous memory after " + std::to_string(cycles) + " HTTPS cycles", "MiB",
                     anon_https, base_anon, "curl after one HTTPS request", "<= 3 MiB", anon_https <= 3.0,
                     "smaps_rollup Anonymous; " + std::to_string(delivered.count) + " deliveries"});
    rows_.push_back(
        {"4. Private anonymous memory after a 4 MiB page", "MiB", anon_page, base_anon,
         "curl after one HTTPS request", "<= 3 MiB", anon_page <= 3.0,
         std::to_string(big_count) + " detections; " + Fmt(anon_idle) + " MiB after the idle minute"});
    rows_.push_back({"4. Peak resident memory during the 4 MiB page", "MiB", peak_page, base_hwm,
                     "curl VmHWM", "<= 20 MiB", peak_page <= 20.0,
                     "VmHWM, reset before the page, when VmRSS was " + Fmt(rss_before) + " MiB (" +
                         Fmt(file_before) + " MiB file-backed)"});
    if (between && minute) {
      std::string threads;
      for (const auto& [tid, t] : last_sample) {
        long before = first_sample.count(tid) ? first_sample.at(tid) : 0;
        threads += (threads.empty() ? "" : ", ") + std::string(tid == pid ? "main" : "thread ") +
                   (tid == pid ? "" : std::to_string(tid)) + " " + std::to_string(t - before);
      }
      rows_.push_back({"6. Idle: wake-ups between ticks over a minute", "switches",
                       static_cast<double>(*between), 0.0, "none", "0", *between == 0,
                       "voluntary context switches, all threads"});
      rows_.push_back({"6. Idle: voluntary switches per empty cycle", "switches",
                       static_cast<double>(*minute) / 12.0, std::nullopt, "", "info", std::nullopt,
                       "per thread over 12 cycles: " + threads});
    } else {
      rows_.push_back({"6. Idle wake-ups", "", std::nullopt, std::nullopt, "", "0", false, "run incomplete"});
    }
  }

  // A line of callgrind_annotate's inclusive listing that names a function below the cycle
  // itself (the frames above it are 100% by construction; bare addresses say nothing).
  static bool IsContributor(const std::string& line) {
    if (line.find("%)") == std::string::npos || line.find("???:0x") != std::string::npos) return false;
    for (const char* frame :
         {"(below main)", "libc-start", ":main ", "service::Run(", "PollLoop::Cycle(", "ld-linux"}) {
      if (line.find(frame) != std::string::npos) return false;
    }
    return true;
  }

  // Drops the "???:" and "[/path/to/object]" decoration and long argument lists.
  static std::string Shorten(std::string line) {
    if (size_t at = line.find("???:"); at != std::string::npos) line.erase(at, 4);
    if (size_t at = line.rfind(" ["); at != std::string::npos) {
      size_t slash = line.rfind('/');
      std::string object = slash != std::string::npos && slash > at ? line.substr(slash + 1) : "";
      if (!object.empty() && object.back() == ']') object.pop_back();
      line = line.substr(0, at) + (object.empty() ? "" : "  [" + object + "]");
    }
    if (line.size() > 160) line = line.substr(0, 157) + "...";
    return line;
  }

  // Instructions of idle cycles under callgrind, with the biggest contributors.
  void Callgrind() {
    host_.Serve({});
    Receiver r({});
    auto env = PluginEnv(r.url());
    std::string out = dir_ + "/callgrind.out";
    std::string log = LogPath("callgrind");
    std::fprintf(stderr, "bench-e2e: callgrind: five empty cycles under valgrind\n");
    Spawned c = Spawn({"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                       "--collect-atstart=no", "--toggle-collect=*PollLoop::Cycle*", s_.notifications},
                      env, log, cpu_);
    constexpr int kCycles = 3;
    // Cycles 1 and 2 open the host connection; 3 to 5 are the steady idle cycles.
    bool ok = host_.WaitHeartbeat(2, 120s).has_value();
    if (ok) {
      std::string zero = "callgrind_control -z " + std::to_string(c.pid) + " >/dev/null 2>&1";
      ok = std::system(zero.c_str()) == 0 && host_.WaitHeartbeat(2 + kCycles, 60s).has_value();
    }
    kill(c.pid, SIGTERM);
    if (!WaitExit(c.pid, 60s)) KillHard(c.pid);
    if (!ok) {
      rows_.push_back({"6. Idle cycle, callgrind instructions", "Ir", std::nullopt, std::nullopt, "", "info",
                       std::nullopt, "callgrind run failed"});
      PrintLogsOnFailure(log);
      return;
    }
    // The dump at exit holds what was collected since the zeroing.
    std::string cmd = "callgrind_annotate --inclusive=yes " + out + " 2>/dev/null";
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
      pclose(p);
    }
    double total = NAN;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> top;
    while (std::getline(in, line)) {
      if (line.find("PROGRAM TOTALS") != std::string::npos) {
        // "1,234,567 (100.0%)  PROGRAM TOTALS": the first field, without its commas.
        std::string digits;
        for (char ch : line.substr(0, line.find_first_of(" (", line.find_first_not_of(' ')))) {
          if (ch >= '0' && ch <= '9') digits += ch;
        }
        if (!digits.empty()) total = std::stod(digits);
      } else if (!std::isnan(total) && top.size() < 20 && IsContributor(line)) {
        top.push_back(Shorten(line));
      }
    }
    callgrind_top_ = top;
    rows_.push_back({"6. Idle cycle, callgrind instructions", "Ir", total / kCycles, std::nullopt, "", "info",
                     std::nullopt, "empty page + heartbeat; contributors below the table"});
  }

 public:
  const std::vector<std::string>& callgrind_top() const { return callgrind_top_; }

 private:
  Settings s_;
  std::string dir_;
  Host host_;
  TestPKI pki_;
  std::string trust_;
  int cpu_ = -1;
  int runs_ = 0;
  std::vector<Row> rows_;
  std::vector<std::string> callgrind_top_;
};

void PrintTable(const std::vector<Row>& rows) {
  std::printf("| target | figure | same-run baseline | ratio | goal | result |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::string fig = r.figure ? Fmt(*r.figure) + " " + r.unit : "n/a";
    std::string base = r.baseline ? Fmt(*r.baseline) + " " + r.unit : "-";
    if (!r.baseline_what.empty() && r.baseline) base += " (" + r.baseline_what + ")";
    std::string ratio = r.ratio                                      ? Fmt(*r.ratio)
                        : r.figure && r.baseline && *r.baseline != 0 ? Fmt(*r.figure / *r.baseline)
                                                                     : "-";
    std::string result = !r.pass ? "info" : *r.pass ? "pass" : "short";
    std::string target = r.target + (r.note.empty() ? "" : " [" + r.note + "]");
    std::printf("| %s | %s | %s | %s | %s | %s |\n", target.c_str(), fig.c_str(), base.c_str(), ratio.c_str(),
                r.goal.c_str(), result.c_str());
  }
}

int Main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quick") {
      s.reps = 1;
      s.trials = 5;
      s.long_run = false;
    } else if (a == "--no-long") {
      s.long_run = false;
    } else if (a == "--callgrind") {
      s.callgrind = true;
    } else if (a == "--no-pin") {
      s.pin = false;
    } else if (a == "--trust=ca") {
      s.bundle = false;
    } else if (a == "--trust=bundle") {
      s.bundle = true;
    } else if (a.rfind("--only=", 0) == 0) {
      s.only = a.substr(7);
    } else if (a.rfind("--page=", 0) == 0) {
      s.page = std::stoul(a.substr(7));
    } else if (a.rfind("--wrap=", 0) == 0) {
      s.wrap = a.substr(7);
    } else if (a.rfind("--cycles=", 0) == 0) {
      s.https_cycles = std::stoul(a.substr(9));
    } else if (a.rfind("--reps=", 0) == 0) {
      s.reps = std::stoi(a.substr(7));
    } else {
      std::fprintf(a == "--help" ? stdout : stderr,
                   "usage: bench-e2e [--quick] [--no-long] [--callgrind] [--no-pin] [--trust=bundle|ca]\n"
                   "                 [--only=decode,throughput,reconnect,stop,startup,long,callgrind] "
                   "[--page=N] [--reps=N] [--cycles=N] [--wrap=CMD]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  // A receiver writing to a connection the client already dropped must not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  // Everything of ours (server threads included, which inherit it) stays off the client's CPU.
  if (s.pin && std::thread::hardware_concurrency() >= 2) PinThread(0);

  char tmpl[] = "/tmp/notify-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  std::vector<Row> rows;
  std::vector<std::string> top;
  {
    Bench b(s, dir);
    rows = b.Run();
    top = b.callgrind_top();
  }
  PrintTable(rows);
  if (!top.empty()) {
    std::printf("\nMain contributors to one idle cycle (callgrind, inclusive Ir over %d cycles):\n\n```\n",
                3);
    for (const auto& l : top) std::printf("%s\n", l.c_str());
    std::printf("```\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  bool all = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return !r.pass || *r.pass; });
  return all ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
