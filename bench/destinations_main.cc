// What one delivery costs the poll loop's thread through each HTTP destination, against the
// signed webhook's: the request built, sent over a kept-alive connection and its answer judged,
// timed in this thread's CPU time (the receiver is another process, nginx, started by
// bench/destinations.sh). The destinations are the provider table's rows that deliver over HTTP,
// each opened through its row as configuration opens it. They take turns: each round runs COUNT
// deliveries per destination, in an order that rotates from round to round, and every
// destination's CPU per delivery is divided by the webhook's of the same round; the medians of
// those ratios over the rounds are reported, as the machine's load moves single figures far more
// than a ratio.
//
//   bench-destinations <base-url> [--rounds=R] [--count=N]      defaults 15, 2000
//
// <base-url> must answer every POST and PUT below it with 200 and a JSON body that carries
// "status":1 (Pushover's acceptance), except a Signal send (.../v2/send) and Talk's bot messages
// below ocs/v2.php/ with 201 and a workflow's paths/invoke with 202, each service's success.
// Loopback only: the base must be a loopback address, every URL setting lies below it, and the
// services with a fixed public endpoint get it as their API base, so nothing can leave the
// machine.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feed_page.h"
#include "notifier/providers.h"
#include "platform/http.h"
#include "platform/url.h"

namespace {

constexpr int64_t kFirstMS = 1760000000000;

// Every setting of the destinations measured, as a user would write it, against `base`. The
// destinations are opened through the provider table, as configuration opens them.
std::map<std::string, std::string> Settings(const std::string& base) {
  return {
      {"WEBHOOK_URL", base + "/notify"},
      {"WEBHOOK_SECRET", std::string(bench::kSecret)},
      {"TELEGRAM_BOT_TOKEN", "123456789:AbCdEfGhIjKlMnOpQrStUvWxYz0123456"},
      {"TELEGRAM_CHAT_ID", "-1001234567890"},
      {"RESEND_API_KEY", "re_AbCdEfGh_IjKlMnOpQrStUvWxYz0123456"},
      {"EMAIL_FROM", "Cameras <cameras@example.net>"},
      {"EMAIL_TO", "you@example.net"},
      {"NTFY_URL", base + "/front-door-7f3a9c"},
      {"NTFY_TOKEN", "tk_benchbenchbenchbenchbenchbe"},
      {"NTFY_PRIORITY", "high"},
      {"PUSHOVER_TOKEN", "azGDORePK8gMaC0QOYAMyEEuzJnyUi"},
      {"PUSHOVER_USER", "uQiRzpo4DXghDmr9QzzfQu27cmVRsG"},
      {"DISCORD_WEBHOOK_URL", base + "/api/webhooks/1234567890/AbCdEfGhIjKlMnOpQrStUvWxYz"},
      {"SLACK_WEBHOOK_URL", base + "/services/T0123/B0456/AbCdEfGhIjKlMnOpQrStUvWx"},
      {"GOTIFY_URL", base},
      {"GOTIFY_TOKEN", "AbCdEfGhIjKlMnO"},
      {"GOTIFY_PRIORITY", "8"},
      {"MATRIX_HOMESERVER_URL", base},
      {"MATRIX_ACCESS_TOKEN", "syt_Y2FtZXJhLWJvdA_AbCdEfGhIjKlMnOpQrSt_0a1b2c"},
      {"MATRIX_ROOM_ID", "!AbCdEfGhIjKlMnOp:example.org"},
      {"SIGNAL_URL", base + "/signal"},
      {"SIGNAL_NUMBER", "+431212131491291"},
      {"SIGNAL_RECIPIENTS", "+4354546464654,group.c2lnbmFsLWJlbmNo"},
      {"MATTERMOST_WEBHOOK_URL", base + "/hooks/ytkg9yhe3fbuzq4w8gk7rn5bnh"},
      {"APPRISE_URL", base + "/apprise"},
      {"APPRISE_KEY", "cams-7Fq2_xK9"},
      {"APPRISE_TAGS", "devops"},
      {"NEXTCLOUD_URL", base},
      {"NEXTCLOUD_ROOM_TOKEN", "a1b2c3d4e5"},
      {"NEXTCLOUD_BOT_SECRET", "0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"TEAMS_WEBHOOK_URL",
       base + "/workflows/0a1b2c3d4e5f/triggers/manual/paths/invoke?api-version=1"
              "&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbC"},
      {"GOOGLECHAT_WEBHOOK_URL", base +
                                     "/v1/spaces/AAAAb4c/messages?key=AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI"
                                     "&token=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbC%3D"},
      {"HOMEASSISTANT_URL", base},
      {"HOMEASSISTANT_TOKEN", "eyJhbGciOiJIUzI1NiJ9.bench.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
      {"HOMEASSISTANT_SERVICE", "mobile_app_pixel_7"},
  };
}

// A value for a variable the settings above do not name (an optional one, or one of a
// destination added since): a URL below the base named after the provider, a made-up secret,
// else nothing, as a user leaves an option unset. Should the destination refuse that, its
// warm-up delivery says so.
std::string Fallback(const notifier::Provider& row, const notifier::Setting& setting, const std::string& base) {
  if (setting.variable.ends_with("_URL")) return base + "/" + std::string(row.name);
  return setting.secret ? "bench-secret-" + std::string(row.name) : "";
}

// `row`'s destination, its API base and every URL setting on `base`; null (with the reason
// printed) when a setting would lead anywhere else.
notifier::DestinationPtr Make(const notifier::Provider& row, const std::string& base,
                              const std::map<std::string, std::string>& settings) {
  notifier::Opening o;
  for (const notifier::Setting& s : row.settings) {
    auto it = settings.find(std::string(s.variable));
    std::string value = it == settings.end() ? Fallback(row, s, base) : it->second;
    if (value.find("://") != std::string::npos && !value.starts_with(base + "/") && value != base) {
      std::fprintf(stderr, "%s: %s does not lie below %s\n", std::string(row.name).c_str(),
                   std::string(s.variable).c_str(), base.c_str());
      return nullptr;
    }
    o.values.push_back(std::move(value));
  }
  // A service with a fixed public endpoint is given the base instead.
  o.base = base;
  // Each destination has a client of its own, as a process has: one kept connection each.
  o.client = std::make_shared<platform::http::Client>(std::chrono::seconds(20));
  o.cameraID = "cam-bench";
  return row.open(o);
}

// Only an http:// base on a loopback address: the benchmark sends thousands of requests.
bool IsLoopback(const std::string& base) {
  auto u = platform::url::Parse(base);
  return u.ok() && u->scheme == "http" &&
         (u->host == "127.0.0.1" || u->host == "::1" || u->host == "localhost");
}

int64_t ThreadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Usage() {
  std::fprintf(stderr, "usage: bench-destinations <base-url> [--rounds=R] [--count=N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string base = argv[1];
  int rounds = 15;
  int count = 2000;
  for (int i = 2; i < argc; i++) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--count=", 8) == 0) {
      count = std::atoi(argv[i] + 8);
    } else {
      return Usage();
    }
  }
  if (rounds < 1 || count < 1) return Usage();

  while (base.ends_with('/')) base.pop_back();
  if (!IsLoopback(base)) {
    std::fprintf(stderr, "bench-destinations: %s is no http:// URL on a loopback address\n", base.c_str());
    return 2;
  }

  platform::http::GlobalInit();
  // Every row that delivers over HTTP; the webhook is the one the others are divided by.
  const std::string reference = "webhook";
  std::vector<std::string> kinds;
  const std::map<std::string, std::string> settings = Settings(base);
  std::map<std::string, notifier::DestinationPtr> dests;
  for (const notifier::Provider& row : notifier::Providers()) {
    if (!row.http) continue;
    const std::string k(row.name);
    kinds.push_back(k);
    dests[k] = Make(row, base, settings);
    if (dests[k] == nullptr) return 1;
  }
  if (!dests.contains(reference)) {
    std::fprintf(stderr, "bench-destinations: no %s row to compare with\n", reference.c_str());
    return 1;
  }
  // Distinct detections, so that nothing the destinations derive from a message can be kept.
  std::vector<notifier::Message> messages;
  messages.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    messages.push_back(bench::MessageFor(bench::MakeDetection(static_cast<size_t>(i), kFirstMS, true)));
  }
  const platform::Context ctx;
  // One warm-up delivery each: connections made, first-use costs paid.
  for (const std::string& k : kinds) {
    if (platform::Status st = dests[k]->Send(ctx, messages[0]); !st.ok()) {
      std::fprintf(stderr, "%s: %s\n", k.c_str(), st.error().text().c_str());
      return 1;
    }
  }

  std::map<std::string, std::vector<double>> us, ratio;
  for (int r = 0; r < rounds; r++) {
    std::map<std::string, double> cpu;
    for (size_t j = 0; j < kinds.size(); j++) {
      const std::string& k = kinds[(j + static_cast<size_t>(r)) % kinds.size()];
      const notifier::Destination& d = *dests[k];
      int64_t t0 = ThreadCPUNanos();
      for (const notifier::Message& m : messages) {
        if (platform::Status st = d.Send(ctx, m); !st.ok()) {
          std::fprintf(stderr, "%s: %s\n", k.c_str(), st.error().text().c_str());
          return 1;
        }
      }
      cpu[k] = static_cast<double>(ThreadCPUNanos() - t0) / 1000.0 / count;
    }
    for (const std::string& k : kinds) {
      us[k].push_back(cpu[k]);
      ratio[k].push_back(cpu[k] / cpu[reference]);
    }
  }

  std::printf("CPU per delivery, this thread only: %d rounds x %d deliveries per destination\n", rounds, count);
  std::printf("%-13s %14s %22s %10s %10s\n", "", "median us", "median ratio to webhook", "min ratio", "max ratio");
  for (const std::string& k : kinds) {
    auto [lo, hi] = std::minmax_element(ratio[k].begin(), ratio[k].end());
    std::printf("%-13s %14.1f %22.3f %10.3f %10.3f\n", k.c_str(), Median(us[k]), Median(ratio[k]), *lo, *hi);
  }
  return 0;
}
