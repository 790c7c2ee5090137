// Fuzzes how a poll turns the base URL, the camera identifier, the source and the cursor into
// the feed request, by running the real poll against a loopback host and looking at the
// request line that arrived. The camera identifier must arrive as exactly one path segment
// that decodes back to itself, the query keys in ascending order, each of the poll's own
// parameters once with its value, and nothing on the request line that would break it.
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "notifier/notifier.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/url.h"

namespace {

constexpr std::string_view kFeedPath = "/api/plugin/detections/";

// A destination that is never reached: every page the host serves is empty.
struct Unused final : notifier::Destination {
  platform::Status Send(const platform::Context&, const notifier::Message&) const override {
    return platform::Status::Ok();
  }
};

// The loopback host: answers every GET with an empty page and keeps the raw request target.
class Host {
 public:
  Host() {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1 << 30);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
      }
      res.set_content("[]", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections queue until the accept loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Lives as long as the process: libFuzzer never returns from its loop.
  int port() const { return port_; }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(targets_);
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

struct World {
  World() {
    // Nothing but loopback: no proxy may take the requests elsewhere.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    platform::http::GlobalInit();
    client = std::make_shared<platform::http::Client>(std::chrono::seconds(5));
    destination = std::make_shared<Unused>();
  }
  Host host;
  std::shared_ptr<platform::http::Client> client;
  std::shared_ptr<const notifier::Destination> destination;
};

World& TheWorld() {
  static World* world = new World();  // never destroyed: the server thread outlives main
  return *world;
}

bool IsQueryByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%+=&").find(c) != std::string_view::npos;
}

void CheckTarget(const std::string& target, const std::string& camera, const std::string& source,
                 const notifier::Cursor& cursor, const platform::url::Values& base_query) {
  for (char c : target) {
    FUZZ_CHECK(c > 0x20 && c < 0x7F, "a byte on the request line that does not belong there");
  }
  const size_t q = target.find('?');
  FUZZ_CHECK(q != std::string::npos, target);
  const std::string_view path = std::string_view(target).substr(0, q);
  const std::string_view query = std::string_view(target).substr(q + 1);

  // The camera identifier: the one segment after the feed path, decoding to itself.
  const size_t slash = path.rfind('/');
  FUZZ_CHECK(slash != std::string_view::npos, target);
  FUZZ_CHECK(path.substr(0, slash + 1).ends_with(kFeedPath), target);
  std::string decoded;
  FUZZ_CHECK(fuzz::PercentDecode(path.substr(slash + 1), false, decoded), target);
  FUZZ_CHECK(decoded == camera, target);

  // The query: well-formed pairs, decoded keys in ascending byte order.
  std::map<std::string, std::vector<std::string>> params;
  std::string last_key;
  bool first = true;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    for (char c : pair) FUZZ_CHECK(IsQueryByte(c) && c != '&', target);
    const size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos, target);
    std::string key, value;
    FUZZ_CHECK(fuzz::PercentDecode(pair.substr(0, eq), true, key), target);
    FUZZ_CHECK(fuzz::PercentDecode(pair.substr(eq + 1), true, value), target);
    FUZZ_CHECK(first || last_key <= key, target);
    first = false;
    last_key = key;
    params[key].push_back(value);
  }

  auto expect = [&](const std::string& key, const std::string& value, bool present) {
    auto it = params.find(key);
    if (!present) {
      // The poll leaves the key out, so whatever the base URL's own query held stays as it was.
      auto base = base_query.find(key);
      if (base == base_query.end()) {
        FUZZ_CHECK(it == params.end(), target);
      } else {
        FUZZ_CHECK(it != params.end() && it->second == base->second, target);
      }
      return;
    }
    FUZZ_CHECK(it != params.end() && it->second == std::vector<std::string>{value}, target);
  };
  expect("after_id", cursor.AfterID, !cursor.AfterID.empty());
  expect("cursor", "ingest", true);
  expect("from", std::to_string(cursor.FromMS), true);
  expect("limit", "100", true);
  expect("order", "asc", true);
  expect("source", source, !source.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  fuzz::Bytes in(data, size);
  std::string suffix = in.Text();
  notifier::Feed feed;
  notifier::Notifier n;
  feed.CameraID = in.Text();
  feed.Source = in.Text();
  notifier::Cursor cursor;
  cursor.AfterID = in.Text();
  cursor.FromMS = in.I64();

  // The base URL is ours up to the port, so the host can only ever be the loopback one; what
  // follows (a path, a query, both, or nothing) is the fuzzer's.
  // (A new string rather than insert(0, ...), on which g++ 12 at -O3 warns of an overlap.)
  if (!suffix.empty() && suffix[0] != '/' && suffix[0] != '?') suffix = "/" + suffix;
  const std::string authority = "127.0.0.1:" + std::to_string(world.host.port());
  feed.OstraBaseURL = "http://" + authority + suffix;
  std::string_view trimmed = feed.OstraBaseURL;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  platform::Result<platform::url::URL> parsed = platform::url::Parse(trimmed);
  if (parsed.ok() && parsed->Authority() != authority) return 0;  // never let a request leave

  feed.Client = world.client;
  n.Destination = world.destination;
  platform::Context ctx;
  notifier::PollResult result = n.PollOnce(ctx, feed, cursor);
  std::vector<std::string> seen = world.host.Take();

  FUZZ_CHECK(seen.size() <= 1, "more than one feed request in one poll");
  FUZZ_CHECK(result.Cursor == cursor, "an empty page moved the cursor");
  if (platform::text::TrimSpace(feed.CameraID).empty()) {
    FUZZ_CHECK(seen.empty() && !result.Status.ok() && result.Status.error().text() == "camera_id is required",
               "a blank camera identifier was not refused before any request");
    return 0;
  }
  if (!parsed.ok()) {
    FUZZ_CHECK(seen.empty() && !result.Status.ok(), "a base URL that does not parse still made a request");
    return 0;
  }
  if (result.Status.ok()) FUZZ_CHECK(seen.size() == 1, "a successful poll without a feed request");
  if (seen.size() == 1) {
    CheckTarget(seen[0], feed.CameraID, feed.Source, cursor, platform::url::ParseQuery(parsed->raw_query));
  }
  return 0;
}
