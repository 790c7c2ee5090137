// The demo host served over real loopback HTTP: what a receiver must get right (signature over
// the raw body, repeats by delivery id), what the feed answers, and which heartbeats it shows.
#include "demo_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace demo {
namespace {

using testing::HasSubstr;

// Starts a DemoHost on a free loopback port with its own server thread, a clock set by hand and a
// list that collects the printed lines. The webhook, feed and heartbeat tests send it real
// requests and compare statuses, lines and the counters from Snapshot; the signature test calls
// Sign and VerifySignature directly. Requests in a test run one after another against one host, so
// later expectations can build on what earlier requests left behind. The destructor stops the
// server before joining its thread, since the thread runs until then.
class Served {
 public:
  explicit Served(HostSettings s, uint64_t max = 0)
      : host_(
            std::move(s), Feed(FeedSettings{1000, 100, max, "demo", "r"}),
            [this](const std::string& line) {
              std::lock_guard lock(mu_);
              lines_.push_back(line);
            },
            [this] { return now_.load(); }) {
    host_.Install(server_);
    // Keeps small responses from being held back by the TCP stack's batching of sends.
    server_.set_tcp_nodelay(true);
    // Binding before the thread starts makes port_ known by the time Client is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Served() {
    server_.stop();
    thread_.join();
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(true);
    return c;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string LastLine() {
    std::lock_guard lock(mu_);
    return lines_.empty() ? "" : lines_.back();
  }
  DemoHost& host() { return host_; }
  void SetNow(int64_t ms) { now_ = ms; }

 private:
  // The order of the fields matters: the callbacks given to host_ use mu_, lines_ and now_, so
  // these come first. server_ comes after host_ and is destroyed before it, as its handlers point
  // to the host.
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Atomic because the test thread sets it while server threads read it. The start lies one second
  // after the time_ms of 999000 in Notification, a lag of +1.0s.
  std::atomic<int64_t> now_{1'000'000};
  DemoHost host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

HostSettings With(std::string secret, std::string token = "", uint64_t fail_every = 0) {
  HostSettings h;
  h.secret = std::move(secret);
  h.token = std::move(token);
  h.fail_every = fail_every;
  return h;
}

// The host does not read the delivery_id in this body; the one in the header decides about
// repeats.
std::string Notification(const std::string& id) {
  return R"({"delivery_id":"front-door:notification:)" + id +
         R"(","plugin_id":"com.quilvane.notifications","camera_id":"front-door","camera_name":"","detection":{"id":")" +
         id + R"(","time_ms":999000,"label":"person","confidence":0.875,"source":"demo"}})";
}

// A null signature or an empty delivery id leaves its header out. Returns -1 when no response
// arrived, which no expected status equals. Header names are matched without regard to letter
// case.
int PostWebhook(httplib::Client& c, const std::string& body, const std::string& delivery_id,
                const std::string* signature) {
  httplib::Headers h;
  if (!delivery_id.empty()) h.emplace("X-Ostra-Delivery-Id", delivery_id);
  if (signature) h.emplace("X-Ostra-Signature", *signature);
  auto res = c.Post("/webhook", h, body, "application/json");
  return res ? res->status : -1;
}

TEST(SignatureTest, MatchesRFC4231AndComparesTheDigest) {
  // RFC 4231 test case 2.
  const std::string sig = Sign("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(sig, "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(VerifySignature("Jefe", "what do ya want for nothing?", sig));
  std::string upper = "sha256=5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843";
  EXPECT_TRUE(VerifySignature("Jefe", "what do ya want for nothing?", upper));
  // In order: no prefix, 65 digits, the last digit changed from 3 to 4, 64 characters that are not
  // hex, another prefix, and an empty header.
  for (const std::string& bad :
       {sig.substr(7), sig + "0", sig.substr(0, 70) + "4", std::string("sha256=") + std::string(64, 'z'),
        std::string("sha1=") + sig.substr(7), std::string()}) {
    EXPECT_FALSE(VerifySignature("Jefe", "what do ya want for nothing?", bad)) << bad;
  }
  EXPECT_FALSE(VerifySignature("Jefe ", "what do ya want for nothing?", sig)) << "the key is used untrimmed";
}

TEST(DemoHostTest, WebhookChecksSignatureOverRawBodyAndDropsRepeats) {
  Served s(With("s3cret"));
  httplib::Client c = s.Client();
  const std::string body = Notification("a");
  const std::string good = Sign("s3cret", body);
  const std::string other_key = Sign("other", body);
  // Same JSON with one extra space: a receiver that re-encodes before checking would accept it.
  const std::string respaced = " " + body;

  struct Case {
    const char* name;
    std::string body, delivery_id;
    const std::string* signature;
    int status;
    const char* line;
  } cases[] = {
      {"signed", body, "front-door:notification:a", &good, 204, "signature ok  new"},
      {"again", body, "front-door:notification:a", &good, 204, "signature ok  REPEAT (dropped)"},
      {"wrong key", body, "front-door:notification:b", &other_key, 401, "signature BAD"},
      {"body changed after signing", respaced, "front-door:notification:c", &good, 401, "signature BAD"},
      {"unsigned", body, "front-door:notification:d", nullptr, 401, "signature missing"},
      {"no delivery id", body, "", &good, 400, "no delivery id"},
  };
  // The order matters: "again" is a repeat because "signed" came first. The wrong-key, changed and
  // unsigned cases use fresh delivery ids, so what refuses them is the signature check alone.
  for (const Case& k : cases) {
    EXPECT_EQ(PostWebhook(c, k.body, k.delivery_id, k.signature), k.status) << k.name;
    EXPECT_THAT(s.LastLine(), HasSubstr(k.line)) << k.name;
  }
  EXPECT_THAT(s.Lines()[0], HasSubstr("front-door  person    88%  seen "));
  Stats st = s.host().Snapshot();
  EXPECT_EQ(st.notifications, 1u);
  EXPECT_EQ(st.repeats, 1u);
  EXPECT_EQ(st.rejected, 4u);
}

TEST(DemoHostTest, WithoutSecretAcceptsUnsignedAndRejectsNonNotifications) {
  Served s(HostSettings{});
  httplib::Client c = s.Client();
  EXPECT_EQ(PostWebhook(c, Notification("a"), "d1", nullptr), 204);
  EXPECT_THAT(s.LastLine(), HasSubstr("signature unsigned  new"));
  // Cut-off JSON with a delivery id present, so the refusal comes from the body.
  EXPECT_EQ(PostWebhook(c, "{\"detection\":", "d2", nullptr), 400);
  EXPECT_THAT(s.LastLine(), HasSubstr("not a notification"));
}

TEST(DemoHostTest, FailEveryAnswers503AndTakesTheRetryAsRepeat) {
  Served s(With("k", "", 2));
  httplib::Client c = s.Client();
  std::vector<int> got;
  // With fail_every 2 the second new id makes the count 2 and gets 503; its retry leaves the count
  // at 2 but is a repeat, so it gets 204, and "3" makes the count 3.
  for (const char* id : {"1", "2", "2", "3"}) {
    std::string body = Notification(id);
    std::string sig = Sign("k", body);
    got.push_back(PostWebhook(c, body, std::string("front-door:notification:") + id, &sig));
  }
  EXPECT_THAT(got, testing::ElementsAre(204, 503, 204, 204));
  Stats st = s.host().Snapshot();
  EXPECT_EQ(st.notifications, 3u);
  EXPECT_EQ(st.repeats, 1u);
  EXPECT_EQ(st.failed_on_purpose, 1u);
  // "2" is listed once: it was recorded before the 503, and the retry added nothing.
  EXPECT_THAT(st.delivered, testing::ElementsAre("1", "2", "3"));
}

TEST(DemoHostTest, FeedFollowsTheQueryAndTheToken) {
  HostSettings h = With("", "tok");
  // The slash checks that an id sent as cam%2F1 is decoded and matched whole by the route.
  h.camera = "cam/1";
  Served s(h);
  s.SetNow(1250);
  httplib::Client c = s.Client();
  const httplib::Headers auth{{"Authorization", "Bearer tok"}};
  struct Case {
    const char* name;
    std::string target;
    httplib::Headers headers;
    int status;
    std::string body;  // substring
  } cases[] = {
      {"first page", "/api/plugin/detections/cam%2F1?cursor=ingest&from=0&limit=2&order=asc", auth, 200,
       R"([{"id":"det-r-1","time_ms":1000,)"},
      {"after id",
       "/api/plugin/detections/cam%2F1?after_id=det-r-3&cursor=ingest&from=1200&limit=100&order=asc", auth,
       200, R"([{"id":"det-r-4","time_ms":1200,)"},
      {"empty page", "/api/plugin/detections/cam%2F1?after_id=det-r-4&from=1200", auth, 200, "[]"},
      {"other source", "/api/plugin/detections/cam%2F1?from=0&source=lpr", auth, 200, "[]"},
      {"no token", "/api/plugin/detections/cam%2F1?from=0", {}, 401, "token"},
      {"wrong token",
       "/api/plugin/detections/cam%2F1?from=0",
       {{"Authorization", "Bearer tok2"}},
       401,
       "token"},
      {"other camera", "/api/plugin/detections/cam1?from=0", auth, 404, "unknown camera"},
      {"from missing", "/api/plugin/detections/cam%2F1", auth, 400, "from"},
      {"from a fraction", "/api/plugin/detections/cam%2F1?from=1.5", auth, 400, "from"},
      {"newest first", "/api/plugin/detections/cam%2F1?from=0&order=desc", auth, 400, "asc"},
      {"limit zero", "/api/plugin/detections/cam%2F1?from=0&limit=0", auth, 400, "limit"},
  };
  // "Bearer tok2" begins with the right value and is refused for its length. The two cases at
  // from=1200 show what after_id does: after det-r-3 the page starts with det-r-4, after det-r-4
  // it is empty.
  for (const Case& k : cases) {
    auto res = c.Get(k.target.c_str(), k.headers);
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, k.status) << k.name;
    EXPECT_THAT(res->body, HasSubstr(k.body)) << k.name;
  }
  // The request sets no limit, so the default of 100 applies and it is the clock at 1250, not the
  // page size, that keeps det-r-5 out.
  EXPECT_EQ(c.Get("/api/plugin/detections/cam%2F1?from=0", auth)->body.find("det-r-5"), std::string::npos)
      << "detections whose time has not come are not served";
}

TEST(DemoHostTest, HeartbeatIsShownWhenItChanges) {
  Served s(HostSettings{});
  httplib::Client c = s.Client();
  const char* beats[] = {
      R"({"ready":true,"health":"notification delivery active"})",
      R"({"ready":true,"health":"notification delivery active"})",
      R"({"ready":false,"health":"notification delivery failed; check support logs"})",
      R"({"ready":true,"health":"notification delivery active"})",
  };
  for (const char* b : beats) {
    auto res = c.Post("/api/plugin/heartbeat", b, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  // ready is text here, not a boolean, so the beat is refused and not counted, and the last state
  // stays.
  EXPECT_EQ(c.Post("/api/plugin/heartbeat", "{\"ready\":\"yes\"}", "application/json")->status, 400);
  std::vector<std::string> lines = s.Lines();
  // Five posts give four lines: the second beat equals the first and prints nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("heartbeat: ready  \"notification delivery active\""));
  EXPECT_THAT(lines[1],
              HasSubstr("heartbeat: NOT READY  \"notification delivery failed; check support logs\""));
  EXPECT_THAT(lines[2], HasSubstr("heartbeat: ready"));
  EXPECT_THAT(lines[3], HasSubstr("not understood"));
  Stats st = s.host().Snapshot();
  EXPECT_EQ(st.heartbeats, 4u);
  EXPECT_EQ(st.ready_heartbeats, 3u);
  EXPECT_TRUE(st.ready);
}

}  // namespace
}  // namespace demo
