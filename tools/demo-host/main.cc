// demo-host: a stand-in host system and webhook receiver on 127.0.0.1, for trying the
// notifications plug-in without a camera server or an outside webhook service. It serves one
// camera's synthetic detection feed, shows the plug-in's heartbeats, and prints one line per
// signed notification it receives. Stops cleanly on SIGINT or SIGTERM.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "demo_host.h"
#include "feed.h"

namespace {

// The defaults named here are set elsewhere, for instance port and rate in main and the source
// name in FeedSettings, so a change has to be made in both places.
constexpr const char* kUsage = R"(usage: demo-host [options]

Plays the host system (detection feed + heartbeat) and a webhook receiver on 127.0.0.1.

  --port N           port to listen on (default 8787; 0 picks a free one)
  --camera ID        the one camera served (default front-door)
  --source NAME      detection source name (default demo)
  --rate R           frames per second, e.g. 0.5 or 5 (default 1); every third
                     frame holds two objects at the same millisecond
  --max N            stop producing after N detections (default: never)
  --secret S         webhook secret to verify X-OSTRA-Signature with
                     (default: $WEBHOOK_SECRET; empty: signatures not checked)
  --token T          API token the plug-in must send (default: $OSTRA_API_TOKEN; empty: none)
  --webhook-path P   path that receives webhooks (default /webhook)
  --fail-every K     answer every K-th new notification with 503, to watch retries
  --exit-after N     exit by itself after N new notifications
  --verbose          also print one line per feed request
  --help             this text

Exit status: 0 after SIGINT, SIGTERM or --exit-after; 2 on bad options or a busy port.
)";

// Held across all three stdio calls in PrintLine, so that lines from different threads cannot mix.
std::mutex out_mu;

void PrintLine(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);  // stdout is often a pipe (scripts, tests): never sit on a line
}

// Wall clock time. It sets the feed's start and is also handed to DemoHost as its clock; both must
// count from the same epoch, because Page compares frame times with the "now" it is given.
int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "demo-host: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

// The type chosen by the caller sets the range: a number too large for Int is refused, and so is
// "-1" for uint64_t. Usage does not return, so v is only returned after a full parse.
template <class Int>
Int IntFlag(const std::string& name, const std::string& text) {
  Int v{};
  if (!demo::ParseInt(text, &v)) Usage(name + " wants a whole number, not \"" + text + "\"");
  return v;
}

// Must list the same names as the chain of branches in main. A name missing here would still work
// as "--name=value" but be refused as "--name value".
bool IsValued(std::string_view flag) {
  for (std::string_view f : {"--port", "--camera", "--source", "--rate", "--max", "--secret", "--token",
                             "--webhook-path", "--fail-every", "--exit-after"}) {
    if (flag == f) return true;
  }
  return false;
}

// Turns the null that getenv gives for an unset variable into an empty string, since a std::string
// must not be built from null.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  demo::HostSettings host;
  demo::FeedSettings feed;
  int port = 8787;
  double rate = 1;
  uint64_t exit_after = 0;
  // These tell an option given as empty from one not given: "--secret=" leaves the secret empty
  // even when WEBHOOK_SECRET is set.
  bool secret_set = false, token_set = false;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--verbose") {
      host.verbose = true;
      continue;
    }
    // Splits at the first '=' only, so "--secret=a=b" gives the value "a=b". Names are not checked
    // on this path; an unknown one falls through to the last branch below.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (!IsValued(arg)) {
      Usage("unknown option " + arg);
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even if it begins with "--", and i moves past it
      // so that it is not read as an option.
      value = argv[++i];
    } else {
      Usage(arg + " needs a value");
    }
    if (arg == "--port") {
      port = IntFlag<int>(arg, value);
      if (port < 0 || port > 65535) Usage("--port must lie from 0 to 65535");
    } else if (arg == "--camera") {
      host.camera = value;
    } else if (arg == "--source") {
      feed.source = value;
    } else if (arg == "--rate") {
      char* end = nullptr;
      rate = std::strtod(value.c_str(), &end);
      // Written as !(rate > 0) so that NaN is refused too. The upper limit of 1000 matches the
      // shortest period the feed can have, 1 ms.
      if (value.empty() || *end != '\0' || !(rate > 0) || rate > 1000)
        Usage("--rate wants a number above 0, at most 1000");
    } else if (arg == "--max") {
      feed.max = IntFlag<uint64_t>(arg, value);
    } else if (arg == "--secret") {
      host.secret = value;
      secret_set = true;
    } else if (arg == "--token") {
      host.token = value;
      token_set = true;
    } else if (arg == "--webhook-path") {
      if (value.empty() || value[0] != '/') Usage("--webhook-path must start with /");
      host.webhook_path = value;
    } else if (arg == "--fail-every") {
      host.fail_every = IntFlag<uint64_t>(arg, value);
    } else if (arg == "--exit-after") {
      exit_after = IntFlag<uint64_t>(arg, value);
    } else {
      // Reached by unknown names written with '=', and by "--verbose=1", because the switches
      // without a value are compared before the split.
      Usage("unknown option " + arg);
    }
  }
  if (host.camera.empty()) Usage("--camera must not be empty");
  if (!secret_set) host.secret = Env("WEBHOOK_SECRET");
  if (!token_set) host.token = Env("OSTRA_API_TOKEN");

  // Signals are taken by sigwait on this thread alone: block them before any other thread
  // exists, so every thread inherits the mask. The defaults are restored first because a
  // shell starts background jobs with SIGINT ignored.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A write to a closed connection or pipe then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);  // sent to ourselves: --exit-after reached, or the server died
  // A blocked signal stays pending, so one that arrives before sigwait is reached below, for
  // example from a listener that ends at once, is not lost.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int64_t start = NowMS();
  feed.start_ms = start;
  feed.period_ms = demo::Feed::PeriodForRate(rate);
  // Seconds modulo 100000: a start of 1700012345678 ms gives "12345". The value comes round again
  // after 100000 seconds, a little under 28 hours.
  feed.run = std::to_string(start / 1000 % 100000);  // short, and unlikely to repeat between runs

  demo::DemoHost demo_host(host, demo::Feed(feed), PrintLine, NowMS);
  if (exit_after != 0) {
    // The callback only raises the signal and leaves the shutdown to the main thread. It is set
    // before the server listens, so no notification can come ahead of it. With >=, a count already
    // past the limit still triggers the stop.
    demo_host.OnNotification([exit_after](uint64_t n) {
      if (n >= exit_after) kill(getpid(), SIGUSR1);
    });
  }

  httplib::Server server;
  server.set_tcp_nodelay(true);
  // Lets a client that polls the feed keep one connection for a long time instead of reconnecting
  // after a few requests.
  server.set_keep_alive_max_count(100000);
  demo_host.Install(server);
  // Binding is kept apart from listening so that a busy port is reported here, before the listener
  // thread exists, and so that the port picked for 0 is known for the lines printed below.
  int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr,
                 "demo-host: cannot listen on 127.0.0.1:%d (%s); is another demo-host running? try --port\n",
                 port, std::strerror(errno));
    return 2;
  }

  // Tells a requested stop from a server that ended by itself. In the second case the listener
  // signals the process, since main would otherwise wait in sigwait forever.
  std::atomic<bool> stopping{false};
  std::thread listener([&] {
    server.listen_after_bind();
    if (!stopping) kill(getpid(), SIGUSR1);
  });

  std::string base = "http://127.0.0.1:" + std::to_string(bound);
  char rate_text[32];
  // Worked out from the rounded period, so it shows the real rate: --rate 3 gives 333 ms and
  // prints 3.003.
  std::snprintf(rate_text, sizeof rate_text, "%g", 1000.0 / static_cast<double>(feed.period_ms));
  PrintLine("demo-host: listening on " + base);
  PrintLine("demo-host: camera " + host.camera + ", " + rate_text + " frame(s)/s" +
            (feed.max ? ", " + std::to_string(feed.max) + " detection(s) in all" : "") + ", webhooks on " +
            base + host.webhook_path + ", signatures " +
            (host.secret.empty() ? "NOT checked (no secret)" : "checked"));

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Set before stop(), or the listener could return, still see false and send a needless SIGUSR1.
  // The join must come before main returns, because the thread uses server and stopping by
  // reference.
  stopping = true;
  server.stop();
  listener.join();

  // Read after the join, so the totals are taken once the server has finished listening.
  demo::Stats s = demo_host.Snapshot();
  PrintLine(std::string("demo-host: stopped (") +
            (sig == SIGUSR1  ? "done"
             : sig == SIGINT ? "SIGINT"
                             : "SIGTERM") +
            "): " + std::to_string(s.notifications) + " notification(s), " + std::to_string(s.repeats) +
            " repeat(s) dropped, " + std::to_string(s.rejected) + " rejected, " +
            std::to_string(s.heartbeats) + " heartbeat(s)");
  return 0;
}
