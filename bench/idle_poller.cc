// The floor for an idle camera: a bare libcurl program that makes the two requests of an idle
// cycle (the feed request answered with an empty page, then the heartbeat) on one reused easy
// handle, on a fixed 5-second grid, and nothing else. bench/idle.sh and bench/fleet.sh run it
// beside the plug-in and compare CPU per cycle, memory and heartbeat timing.
//
//   bench-poller <base-url> <camera-id> [<token>]
//
// The requests carry what the plug-in's carry: the same feed path and query parameters, the
// same heartbeat body, "Authorization: Bearer <token>" when a token is given, the same user
// agent and accepted encodings. The first cycle runs at once, like the plug-in's; SIGTERM
// simply ends the process. Links exactly what the plug-in links, so that memory compares.
#include <curl/curl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

size_t Collect(char* data, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * n);
  return size * n;
}

int Usage() {
  std::fprintf(stderr, "usage: bench-poller <base-url> <camera-id> [<token>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Usage();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string base = argv[1];
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string feed = base + "/api/plugin/detections/" + argv[2] +
                           "?cursor=ingest&from=" + std::to_string(now_ms - 60000) +
                           "&limit=100&order=asc";
  const std::string heartbeat = base + "/api/plugin/heartbeat";
  const std::string body = R"({"ready":true,"health":"notification delivery active"})";

  curl_slist* get_headers = nullptr;
  curl_slist* post_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  post_headers = curl_slist_append(post_headers, "Expect:");
  if (argc == 4) {
    const std::string auth = std::string("Authorization: Bearer ") + argv[3];
    get_headers = curl_slist_append(get_headers, auth.c_str());
    post_headers = curl_slist_append(post_headers, auth.c_str());
  }

  CURL* e = curl_easy_init();
  std::string page;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "notify-plugin/0.1 libcurl");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &page);

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    page.clear();
    curl_easy_setopt(e, CURLOPT_URL, feed.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, get_headers);
    bool ready = curl_easy_perform(e) == CURLE_OK;

    curl_easy_setopt(e, CURLOPT_URL, heartbeat.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, post_headers);
    ready = curl_easy_perform(e) == CURLE_OK && ready;
    (void)ready;

    next.tv_sec += 5;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
  }
}
