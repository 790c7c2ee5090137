// The straightforward client the end-to-end benchmark compares the plug-in with: one libcurl
// easy handle in a plain loop, so one keep-alive connection (and one TLS session) for all its
// requests. It sends the very requests the plug-in would: the same message bodies, signature
// and header set, prepared before the first request so that the loop measures only the wire.
//
//   bench-baseline post <url> <count> <first_ms> [<ca-file>] [--hold]
//   bench-baseline get <url>
//
// --hold keeps the process alive after the last answer (until a signal ends it) so that its
// memory can be read. Links exactly what the plug-in links, so start-up costs compare fairly.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feed_page.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

int Usage() {
  std::fprintf(stderr,
               "usage: bench-baseline post <url> <count> <first_ms> [<ca-file>] [--hold]\n"
               "       bench-baseline get <url>\n");
  return 2;
}

// The headers the plug-in's client sends besides those curl adds itself.
void CommonOptions(CURL* e) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "notify-plugin/0.1 libcurl");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
}

int Get(const char* url) {
  CURL* e = curl_easy_init();
  CommonOptions(e);
  curl_easy_setopt(e, CURLOPT_URL, url);
  CURLcode rc = curl_easy_perform(e);
  curl_easy_cleanup(e);
  return rc == CURLE_OK ? 0 : 1;
}

int Post(const char* url, size_t count, int64_t first_ms, const char* ca_file, bool hold) {
  struct Prepared {
    std::string body;
    curl_slist* headers = nullptr;
  };
  std::vector<Prepared> requests(count);
  for (size_t i = 0; i < count; i++) {
    notifier::Message m = bench::MessageFor(bench::MakeDetection(i, first_ms, true));
    Prepared& p = requests[i];
    p.body = *platform::json::Marshal(m);
    std::string sig = "X-Ostra-Signature: sha256=" + sidecar::hmacSHA256Hex(bench::kSecret, p.body);
    std::string plugin = "X-Ostra-Plugin: " + std::string(notifier::kPluginID);
    std::string delivery = "X-Ostra-Delivery-Id: " + m.DeliveryID;
    for (const std::string& h :
         {std::string("Content-Type: application/json"), plugin, delivery, sig, std::string("Expect:")}) {
      p.headers = curl_slist_append(p.headers, h.c_str());
    }
  }

  CURL* e = curl_easy_init();
  CommonOptions(e);
  curl_easy_setopt(e, CURLOPT_URL, url);
  if (ca_file != nullptr) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
  int failures = 0;
  for (Prepared& p : requests) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, p.body.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, p.headers);
    bool ok = curl_easy_perform(e) == CURLE_OK;
    if (ok) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      ok = status >= 200 && status <= 299;
    }
    if (!ok) failures++;
  }
  if (hold) pause();  // until the benchmark's signal ends the process
  curl_easy_cleanup(e);
  for (Prepared& p : requests) curl_slist_free_all(p.headers);
  if (failures > 0) std::fprintf(stderr, "bench-baseline: %d requests failed\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc == 3 && std::strcmp(argv[1], "get") == 0) return Get(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "post") == 0) {
    const char* ca_file = nullptr;
    bool hold = false;
    for (int i = 5; i < argc; i++) {
      if (std::strcmp(argv[i], "--hold") == 0) {
        hold = true;
      } else {
        ca_file = argv[i];
      }
    }
    return Post(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoll(argv[4], nullptr, 10), ca_file,
                hold);
  }
  return Usage();
}
