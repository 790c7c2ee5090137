// The straightforward client the end-to-end benchmark compares the plug-in with: one libcurl
// easy handle in a plain loop, so one keep-alive connection (and one TLS session) for all its
// requests. It sends the very requests the plug-in would: the same message bodies, signature
// and header set, prepared before the first request so that the loop measures only the wire.
//
//   bench-baseline post <url> <count> <first_ms> [<ca-file>] [--hold] [--in-loop]
//   bench-baseline get <url>
//   bench-baseline page <count> <first_ms>     the feed page of <count> matching detections
//   bench-baseline wrk-script <first_ms>       a wrk Lua script posting detection 0's request
//
// --hold keeps the process alive after the last answer (until a signal ends it) so that its
// memory can be read. --in-loop encodes, signs and builds the headers of each request inside
// the loop, right before sending it, as the plug-in must: the fair floor for a delivery rate.
// Links exactly what the plug-in links, so start-up costs compare fairly.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "feed_page.h"
#include "platform/digest.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

int Usage() {
  std::fprintf(stderr,
               "usage: bench-baseline post <url> <count> <first_ms> [<ca-file>] [--hold] [--in-loop]\n"
               "       bench-baseline get <url>\n"
               "       bench-baseline page <count> <first_ms>\n"
               "       bench-baseline wrk-script <first_ms>\n");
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

struct Prepared {
  std::string body;
  curl_slist* headers = nullptr;
};

// The body and header list of the webhook request for detection `d`.
Prepared Prepare(const notifier::Detection& d) {
  notifier::Message m = bench::MessageFor(d);
  Prepared p;
  p.body = *platform::json::Marshal(m);
  std::string sig = "X-Ostra-Signature: sha256=";
  sig += platform::digest::HMACSHA256Hex(bench::kSecret, p.body);
  std::string plugin = "X-Ostra-Plugin: ";
  plugin += notifier::kPluginID;
  std::string delivery = "X-Ostra-Delivery-Id: ";
  delivery += m.DeliveryID;
  for (const std::string& h :
       {std::string("Content-Type: application/json"), plugin, delivery, sig, std::string("Expect:")}) {
    p.headers = curl_slist_append(p.headers, h.c_str());
  }
  return p;
}

bool Send(CURL* e, const Prepared& p) {
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, p.body.data());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, p.headers);
  if (curl_easy_perform(e) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

int Post(const char* url, size_t count, int64_t first_ms, const char* ca_file, bool hold, bool in_loop) {
  // The detections exist before the loop either way: the plug-in has decoded its page by then.
  std::vector<notifier::Detection> detections;
  detections.reserve(count);
  for (size_t i = 0; i < count; i++) detections.push_back(bench::MakeDetection(i, first_ms, true));
  std::vector<Prepared> requests;
  if (!in_loop) {
    requests.reserve(count);
    for (const notifier::Detection& d : detections) requests.push_back(Prepare(d));
  }

  CURL* e = curl_easy_init();
  CommonOptions(e);
  curl_easy_setopt(e, CURLOPT_URL, url);
  if (ca_file != nullptr) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
  int failures = 0;
  for (size_t i = 0; i < count; i++) {
    if (in_loop) {
      Prepared p = Prepare(detections[i]);
      if (!Send(e, p)) failures++;
      curl_slist_free_all(p.headers);
    } else if (!Send(e, requests[i])) {
      failures++;
    }
  }
  if (hold) pause();  // until the benchmark's signal ends the process
  curl_easy_cleanup(e);
  for (Prepared& p : requests) curl_slist_free_all(p.headers);
  if (failures > 0) std::fprintf(stderr, "bench-baseline: %d requests failed\n", failures);
  return failures == 0 ? 0 : 1;
}

// Lua for `wrk -s`: every request is detection 0's webhook request, byte for byte: the body
// and headers Prepare makes, and those curl adds itself.
void WrkScript(int64_t first_ms) {
  auto lua = [](std::string_view s) {  // a quoted Lua string
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  Prepared p = Prepare(bench::MakeDetection(0, first_ms, true));
  std::printf("wrk.method = \"POST\"\n");
  std::printf("wrk.body = %s\n", lua(p.body).c_str());
  for (const curl_slist* h = p.headers; h != nullptr; h = h->next) {
    std::string_view line = h->data;
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;  // "Expect:" only keeps curl from adding one
    std::printf("wrk.headers[%s] = %s\n", lua(line.substr(0, colon)).c_str(), lua(line.substr(colon + 2)).c_str());
  }
  curl_slist_free_all(p.headers);
  std::printf("wrk.headers[\"User-Agent\"] = \"notify-plugin/0.1 libcurl\"\n");
  std::printf("wrk.headers[\"Accept\"] = \"*/*\"\n");
  std::printf("wrk.headers[\"Accept-Encoding\"] = \"deflate, gzip, br, zstd\"\n");
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc == 3 && std::strcmp(argv[1], "get") == 0) return Get(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "page") == 0) {
    std::string page = bench::PageOf(std::strtoul(argv[2], nullptr, 10), std::strtoll(argv[3], nullptr, 10), true);
    std::fwrite(page.data(), 1, page.size(), stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "wrk-script") == 0) {
    WrkScript(std::strtoll(argv[2], nullptr, 10));
    return 0;
  }
  if (argc >= 5 && std::strcmp(argv[1], "post") == 0) {
    const char* ca_file = nullptr;
    bool hold = false;
    bool in_loop = false;
    for (int i = 5; i < argc; i++) {
      if (std::strcmp(argv[i], "--hold") == 0) {
        hold = true;
      } else if (std::strcmp(argv[i], "--in-loop") == 0) {
        in_loop = true;
      } else {
        ca_file = argv[i];
      }
    }
    return Post(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoll(argv[4], nullptr, 10), ca_file,
                hold, in_loop);
  }
  return Usage();
}
