// The HTTP client against real loopback servers: what goes on the wire, connection reuse,
// the time limit, cancellation, refused headers, redirects, proxies, body reading and TLS.
#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::LoopbackProxy;
using testing_support::LoopbackServer;
using testing_support::ScopedEnv;
using Clock = std::chrono::steady_clock;

std::string ReadAll(Response& res) {
  std::string out;
  char buf[10000];
  for (;;) {
    auto n = res.Read(buf, sizeof buf);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().text();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Whatever a handler saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    GlobalInit();
    // The machine's own proxy settings must not take part.
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  // A handler that records the request and answers `status` with `body`.
  httplib::Server::Handler Record(int status = 200, std::string body = "ok") {
    return [this, status, body](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.headers});
      res.status = status;
      res.set_content(body, "text/plain");
    };
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A handler that answers `status` with `first` as the start of a body whose rest it holds
  // back until the server stops: a body that never ends.
  httplib::Server::Handler Endless(std::string first, int status = 200) {
    return [this, first, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, first](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write(first.data(), first.size());
                                         srv_.Hold();
                                         return false;
                                       });
    };
  }

  Request MustRequest(std::string method, std::string url, std::string body = {}) {
    auto req = NewRequest(ctx_, std::move(method), std::move(url), std::move(body));
    EXPECT_TRUE(req.ok()) << req.error().text();
    return req.ok() ? std::move(req).value() : Request{};
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Context ctx_;
  LoopbackServer srv_;
};

TEST(HeaderTest, CanonicalNamesAndOrder) {
  const std::pair<std::string, std::string> names[] = {
      {"x-ostra-plugin", "X-Ostra-Plugin"},
      {"CONTENT-TYPE", "Content-Type"},
      {"X-OSTRA-Delivery-ID", "X-Ostra-Delivery-Id"},
      {"idempotency-key", "Idempotency-Key"},
      {"a", "A"},
      {"bad name", "bad name"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(Header::CanonicalName(in), want) << in;

  Header h;
  h.Set("content-type", "text/plain");
  h.Set("X-OSTRA-Plugin", "p");
  h.Set("Content-Type", "application/json");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(h.fields()[1].first, "X-Ostra-Plugin");
  ASSERT_NE(h.Get("x-ostra-plugin"), nullptr);
  EXPECT_EQ(*h.Get("x-ostra-plugin"), "p");
  h.Del("CONTENT-type");
  EXPECT_EQ(h.Get("Content-Type"), nullptr);
}

TEST(NewRequestTest, RefusesWhatCannotBeSent) {
  Context ctx;
  const struct {
    std::string method, url, error;
  } cases[] = {
      {"GET", "ftp://h/file", "unsupported protocol scheme \"ftp\""},
      {"GET", "http:example.com", "parse \"http:example.com\": "},
      {"POST", " http://h/hook", "parse \" http://h/hook\": "},
      {"POST", "http://u:pw@h:port/", "parse \"http://u:xxxxx@h:port/\": "},
      {"GE T", "http://h/", "invalid method \"GE T\""},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(ctx, c.method, c.url);
    ASSERT_FALSE(req.ok()) << c.url;
    EXPECT_THAT(req.error().text(), StartsWith(c.error));
  }
  auto ok = NewRequest(ctx, "POST", "HTTPS://h/x", "b");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->ctx, &ctx);
}

TEST_F(ClientTest, SendsRequestAsGiven) {
  srv_.server().Post("/hook", Record(201, "created"));
  srv_.server().Get("/feed", Record(200, "[]"));
  srv_.Start();
  // The proxy shows the request head byte for byte, which a server library would normalise.
  LoopbackProxy proxy(srv_.port());
  ScopedEnv env("HTTP_PROXY", proxy.url());
  Client client;

  // Large enough that curl would otherwise ask "Expect: 100-continue"; with a NUL inside.
  std::string body = std::string("{\"a\":1}\0", 8) + std::string(2 * 1024 * 1024, 'x');
  Request req = MustRequest("POST", "http://receiver.invalid/hook", body);
  req.header.Set("content-type", "application/json");
  req.header.Set("x-ostra-delivery-id", "cam:notification:1");
  req.header.Set("X-Empty", "");
  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ((*res)->status(), 201);
  EXPECT_EQ(ReadAll(**res), "created");
  (*res)->Close();

  Request get = MustRequest("GET", "http://receiver.invalid/feed?b=2&a=1");
  auto res2 = client.Do(get);
  ASSERT_TRUE(res2.ok()) << res2.error().text();
  EXPECT_EQ(ReadAll(**res2), "[]");

  // An empty POST declares its length, and curl adds no form content type of its own.
  Request empty = MustRequest("POST", "http://receiver.invalid/hook");
  auto res3 = client.Do(empty);
  ASSERT_TRUE(res3.ok()) << res3.error().text();

  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].body, body);
  EXPECT_EQ(s[1].method, "GET");
  EXPECT_EQ(s[1].path, "/feed");

  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_THAT(heads[0], StartsWith("POST http://receiver.invalid/hook HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nX-Ostra-Delivery-Id: cam:notification:1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nX-Empty:\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nUser-Agent: "));
  EXPECT_THAT(heads[0], Not(HasSubstr("Expect")));
  // A GET without a body carries no content type or length of curl's invention.
  EXPECT_THAT(heads[1], StartsWith("GET http://receiver.invalid/feed?b=2&a=1 HTTP/1.1\r\n"));
  EXPECT_THAT(heads[1], Not(HasSubstr("Content-")));
  EXPECT_THAT(heads[2], HasSubstr("\r\nContent-Length: 0\r\n"));
  EXPECT_THAT(heads[2], Not(HasSubstr("Content-Type")));
}

TEST_F(ClientTest, ReusesOneConnection) {
  srv_.server().Get("/x", Record(200, std::string(3000, 'x')));
  srv_.server().Post("/y", Record(500, "no"));
  srv_.Start();
  Client client(std::chrono::seconds(20));
  for (int i = 0; i < 20; i++) {
    Request req = i % 2 ? MustRequest("GET", srv_.URL("/x")) : MustRequest("POST", srv_.URL("/y"), "body");
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ((*res)->status(), i % 2 ? 200 : 500);
    // Bodies are left unread, as callers that only want the status do.
  }
  EXPECT_EQ(srv_.connections(), 1);
  EXPECT_EQ(seen().size(), 20u);
}

// One handle serves request after request: no method, body or header of one may leak into
// the next (a HEAD's "no body", a POST's body, a custom method).
TEST_F(ClientTest, NothingCarriesOverToTheNextRequest) {
  srv_.server().Get("/m", Record(200, "got"));
  srv_.server().Post("/m", Record(200, "posted"));
  srv_.server().Put("/m", Record(200, "put"));
  srv_.server().Delete("/m", Record(200, "deleted"));
  srv_.Start();
  Client client;
  struct Case {
    std::string method, body, answer;
  };
  const std::vector<Case> cases = {
      {"HEAD", "", ""},      {"POST", "one", "posted"},   {"GET", "", "got"},
      {"PUT", "two", "put"}, {"POST", "three", "posted"}, {"DELETE", "", "deleted"},
      {"HEAD", "", ""},      {"PUT", "four", "put"},      {"GET", "", "got"},
  };
  for (const Case& c : cases) {
    Request req = MustRequest(c.method, srv_.URL("/m"), c.body);
    if (c.method == "POST") req.header.Set("X-Only-Posts", "1");
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().text();
    EXPECT_EQ((*res)->status(), 200) << c.method;
    EXPECT_EQ(ReadAll(**res), c.answer) << c.method;
  }
  auto s = seen();
  ASSERT_EQ(s.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].method + " #" + std::to_string(i));
    EXPECT_EQ(s[i].method, cases[i].method);
    EXPECT_EQ(s[i].body, cases[i].body);
    EXPECT_EQ(s[i].headers.count("X-Only-Posts"), cases[i].method == "POST" ? 1u : 0u);
  }
  EXPECT_EQ(srv_.connections(), 1);
}

TEST_F(ClientTest, ErrorNamesMethodAndMaskedURL) {
  int port;
  {
    LoopbackServer closed;
    closed.Start();
    port = closed.port();
  }
  Client client;
  std::string url = "http://user:s3cretpw@127.0.0.1:" + std::to_string(port) + "/hook?x=1";
  Request req = MustRequest("post", url, "{}");
  auto res = client.Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().text(),
              StartsWith("POST \"http://user:xxxxx@127.0.0.1:" + std::to_string(port) + "/hook?x=1\": "));
  EXPECT_THAT(res.error().text(), Not(HasSubstr("s3cretpw")));
  EXPECT_FALSE(res.error().IsCanceled());
  EXPECT_FALSE(res.error().IsTimeout());
}

TEST_F(ClientTest, TimeLimitCoversAnswerAndBody) {
  srv_.server().Get("/stall", [this](const httplib::Request&, httplib::Response&) { srv_.Hold(); });
  srv_.server().Get("/trickle", Endless("partial"));
  srv_.Start();
  Client client(std::chrono::seconds(1));

  Request req = MustRequest("GET", srv_.URL("/stall"));
  auto res = client.Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().IsTimeout()) << res.error().text();
  EXPECT_THAT(res.error().text(),
              StartsWith("GET \"" + srv_.URL("/stall") + "\": time limit of 1s exceeded"));

  Request trickle = MustRequest("GET", srv_.URL("/trickle"));
  auto res2 = client.Do(trickle);
  ASSERT_TRUE(res2.ok()) << res2.error().text();
  char buf[100];
  auto n = (*res2)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "partial");
  n = (*res2)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().IsTimeout()) << n.error().text();
  // The failure stays.
  EXPECT_FALSE((*res2)->Read(buf, sizeof buf).ok());
}

TEST_F(ClientTest, CancellationAbortsRequestInFlight) {
  srv_.server().Post("/never", [this](const httplib::Request&, httplib::Response&) { srv_.Hold(); });
  srv_.Start();
  Client client;  // no time limit: only the cancellation ends the wait
  Request req = MustRequest("POST", srv_.URL("/never"), "{}");
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx_.Cancel();
  });
  auto start = Clock::now();
  auto res = client.Do(req);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().IsCanceled());
  EXPECT_EQ(res.error().text(), "POST \"" + srv_.URL("/never") + "\": context canceled");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(ClientTest, CancellationAbortsBodyRead) {
  srv_.server().Get("/trickle", Endless("["));
  srv_.Start();
  Client client;
  Request req = MustRequest("GET", srv_.URL("/trickle"));
  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  char buf[16];
  auto first = (*res)->Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx_.Cancel();
  });
  auto n = (*res)->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().IsCanceled()) << n.error().text();
}

TEST_F(ClientTest, RefusesBeforeSending) {
  srv_.server().Post("/hook", Record());
  srv_.Start();
  Client client;
  const std::string url = srv_.URL("/hook");

  struct Case {
    std::string name, value, error;
  };
  const Case cases[] = {
      {"X-OSTRA-Delivery-ID", "cam\r\nX-Injected: 1",
       "invalid header field value for \"X-Ostra-Delivery-Id\""},
      {"X-OSTRA-Delivery-ID", "secret\nvalue", "invalid header field value for \"X-Ostra-Delivery-Id\""},
      {"Authorization", std::string("Bearer tok\0en", 13),
       "invalid header field value for \"Authorization\""},
      {"Bad Name", "v", "invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    Request req = MustRequest("POST", url, "{}");
    req.header.Set("Content-Type", "application/json");
    req.header.Set(c.name, c.value);
    auto res = client.Do(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), "POST \"" + url + "\": " + c.error);
  }

  // A request's fields may be changed after NewRequest checked them: Do checks them again.
  struct Changed {
    std::string method, url, error;
  };
  const Changed changed[] = {
      {"POST", "ftp://127.0.0.1/hook", "unsupported protocol scheme \"ftp\""},
      {"POST", "http://", "parse \"http://\": no host part in the URL"},
      {"PO ST", url, "invalid method \"PO ST\""},
  };
  for (const auto& c : changed) {
    Request req = MustRequest("POST", url, "{}");
    req.method = c.method;
    req.url = c.url;
    auto res = client.Do(req);
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_THAT(res.error().text(), ::testing::EndsWith(c.error));
  }

  Context canceled;
  canceled.Cancel();
  auto req = NewRequest(canceled, "POST", url, "{}");
  ASSERT_TRUE(req.ok());
  auto res = client.Do(*req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().IsCanceled());
  EXPECT_EQ(res.error().text(), "POST \"" + url + "\": context canceled");

  EXPECT_EQ(srv_.connections(), 0);
}

TEST_F(ClientTest, FollowsRedirectsByTheUsualRules) {
  std::atomic<int> loops{0};
  for (int code : {301, 302, 303, 307, 308}) {
    srv_.server().Post("/r" + std::to_string(code), [code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", "/target");
      res.set_content("moved", "text/plain");
    });
  }
  srv_.server().Get("/target", Record(200, "get"));
  srv_.server().Post("/target", Record(200, "post"));
  srv_.server().Post("/to-missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/missing");
  });
  srv_.server().Get("/missing", Record(404, "gone"));
  srv_.server().Get("/loop", [&loops](const httplib::Request&, httplib::Response& res) {
    loops++;
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  srv_.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "ftp://127.0.0.1:1/file");
  });
  srv_.Start();
  Client client;

  const struct {
    int code;
    std::string method, body;
  } cases[] = {{301, "GET", ""},
               {302, "GET", ""},
               {303, "GET", ""},
               {307, "POST", "payload"},
               {308, "POST", "payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Request req = MustRequest("POST", srv_.URL("/r" + std::to_string(c.code)), "payload");
    req.header.Set("Content-Type", "application/json");
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ((*res)->status(), 200);
    EXPECT_EQ(ReadAll(**res), c.method == "GET" ? "get" : "post");  // no redirect body mixed in
    auto s = seen();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().method, c.method);
    EXPECT_EQ(s.back().body, c.body);
  }

  Request missing = MustRequest("POST", srv_.URL("/to-missing"), "x");
  auto res = client.Do(missing);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ((*res)->status(), 404);  // the last answer decides
  (*res)->Close();

  Request loop = MustRequest("GET", srv_.URL("/loop"));
  auto looped = client.Do(loop);
  ASSERT_FALSE(looped.ok());
  EXPECT_THAT(looped.error().text(), StartsWith("GET \"" + srv_.URL("/loop") + "\": "));
  EXPECT_THAT(looped.error().text(), HasSubstr("redirects"));
  EXPECT_EQ(loops.load(), 11);  // the first request and ten redirects

  Request ftp = MustRequest("GET", srv_.URL("/to-ftp"));
  auto refused = client.Do(ftp);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), HasSubstr("ftp"));
}

TEST_F(ClientTest, AuthorizationStaysWithItsHost) {
  LoopbackServer other;
  other.server().Get("/landing", Record(200, "there"));
  other.Start();
  srv_.server().Get("/here", Record(200, "here"));
  srv_.server().Get("/same-host", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/here");
  });
  srv_.server().Get("/other-host", [&other](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.LocalhostURL("/landing"));
  });
  srv_.Start();
  {
    Client client;
    for (const char* path : {"/same-host", "/other-host"}) {
      Request req = MustRequest("GET", srv_.URL(path));
      req.header.Set("Authorization", "Bearer host-token");
      req.header.Set("X-Trace", "t1");
      auto res = client.Do(req);
      ASSERT_TRUE(res.ok()) << res.error().text();
      EXPECT_EQ((*res)->status(), 200);
    }
  }
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, "/here");
  EXPECT_EQ(s[0].headers.count("Authorization"), 1u);
  EXPECT_EQ(s[1].path, "/landing");
  EXPECT_EQ(s[1].headers.count("Authorization"), 0u);
  EXPECT_EQ(s[1].headers.count("X-Trace"), 1u);
}

TEST_F(ClientTest, TakesHTTPProxyFromEnvironment) {
  srv_.server().Get("/feed", Record(200, "via proxy"));
  srv_.Start();
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    LoopbackProxy proxy(srv_.port());
    ScopedEnv env(var, proxy.url());
    Client client;
    // The name resolves nowhere: only the proxy can deliver this.
    Request req = MustRequest("GET", "http://camera-host.invalid/feed?limit=100");
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(ReadAll(**res), "via proxy");
    EXPECT_THAT(proxy.requests(),
                ::testing::ElementsAre("GET http://camera-host.invalid/feed?limit=100 HTTP/1.1"));

    // Loopback addresses are never proxied.
    Request direct = MustRequest("GET", srv_.URL("/feed"));
    auto res2 = client.Do(direct);
    ASSERT_TRUE(res2.ok()) << res2.error().text();
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
  auto s = seen();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].headers.find("Host")->second, "camera-host.invalid");
}

TEST_F(ClientTest, ReadsLargeBodyInPiecesAndClosesEarly) {
  std::string big(5 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  srv_.server().Get("/big", Record(200, big));
  srv_.server().Get("/small", Record(200, "small"));
  srv_.Start();
  Client client;

  Request req = MustRequest("GET", srv_.URL("/big"));
  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_TRUE(ReadAll(**res) == big);
  (*res)->Close();

  // Stop after 4 MiB, as the feed reader does; the rest is cut off and the client goes on.
  Request again = MustRequest("GET", srv_.URL("/big"));
  auto partial = client.Do(again);
  ASSERT_TRUE(partial.ok()) << partial.error().text();
  size_t total = 0;
  char buf[65536];
  while (total < 4 * 1024 * 1024) {
    auto n = (*partial)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    ASSERT_GT(*n, 0u);
    ASSERT_EQ(buf[0], big[total]);
    total += *n;
  }
  (*partial)->Close();
  EXPECT_FALSE((*partial)->Read(buf, sizeof buf).ok());

  Request small = MustRequest("GET", srv_.URL("/small"));
  auto res3 = client.Do(small);
  ASSERT_TRUE(res3.ok()) << res3.error().text();
  EXPECT_EQ(ReadAll(**res3), "small");
}

TEST_F(ClientTest, KeepsConcurrentAnswersApart) {
  std::string big(1024 * 1024, 'b');
  srv_.server().Get("/big", Record(200, big));
  srv_.server().Get("/small", Record(200, "small"));
  srv_.Start();
  Client& client = Client::Default();
  Request first = MustRequest("GET", srv_.URL("/big"));
  auto open = client.Do(first);
  ASSERT_TRUE(open.ok()) << open.error().text();
  // A second request while the first answer is still unread takes a connection of its own.
  Request second = MustRequest("GET", srv_.URL("/small"));
  auto res = client.Do(second);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(ReadAll(**res), "small");
  EXPECT_TRUE(ReadAll(**open) == big);
  (*open)->Close();
  (*res)->Close();
  EXPECT_EQ(srv_.connections(), 2);
}

// The one judgement of an answer: the status class decides, failures read "<label>: ...",
// and only the open variant hands the body on.
TEST_F(ClientTest, Require2xxJudgesTheFinalStatus) {
  srv_.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204) res.set_content("answer body", "text/plain");  // a 204 has no body
  });
  srv_.Start();
  Client client;
  for (int status : {200, 204, 299, 300, 404, 500}) {
    SCOPED_TRACE(status);
    const std::string url = srv_.URL("/status/" + std::to_string(status));
    Request req = MustRequest("GET", url);
    Status st = Require2xx(client.Do(req), "post thing");
    Request again = MustRequest("GET", url);
    Answer open = Require2xxOpen(client.Do(again), "fetch thing");
    if (status < 300) {
      EXPECT_TRUE(st.ok()) << st.error().text();
      ASSERT_TRUE(open.ok()) << open.error().text();
      EXPECT_EQ((*open)->status(), status);
      if (status != 204) {
        EXPECT_EQ(ReadAll(**open), "answer body");
      }
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "post thing: HTTP " + std::to_string(status));
      EXPECT_EQ(st.error().cause(), nullptr);
      ASSERT_FALSE(open.ok());
      EXPECT_EQ(open.error().text(), "fetch thing: HTTP " + std::to_string(status));
    }
  }

  // No answer at all: the client's reason, kept as the cause.
  Request refused = MustRequest("GET", "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort()));
  Status st = Require2xx(client.Do(refused), "post thing");
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().text(), "post thing: " + st.error().cause()->text());
  Answer open = Require2xxOpen(client.Do(refused), "fetch thing");
  ASSERT_FALSE(open.ok());
  ASSERT_NE(open.error().cause(), nullptr);
  EXPECT_EQ(open.error().text(), "fetch thing: " + open.error().cause()->text());
}

// A service with one documented success status: every other status fails, another 2xx too,
// in the same words; the open variant still holds the body of the accepted answer.
TEST_F(ClientTest, RequireStatusAcceptsOnlyTheOneStatus) {
  srv_.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204) res.set_content("answer body", "text/plain");
  });
  srv_.Start();
  Client client;
  for (int status : {200, 201, 204, 299, 429, 500}) {
    SCOPED_TRACE(status);
    const std::string url = srv_.URL("/status/" + std::to_string(status));
    Request req = MustRequest("GET", url);
    Status st = RequireStatus(client.Do(req), 200, "ntfy delivery");
    Request again = MustRequest("GET", url);
    Answer open = RequireStatusOpen(client.Do(again), 200, "pushover delivery");
    if (status == 200) {
      EXPECT_TRUE(st.ok()) << st.error().text();
      ASSERT_TRUE(open.ok()) << open.error().text();
      EXPECT_EQ(ReadAll(**open), "answer body");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "ntfy delivery: HTTP " + std::to_string(status));
      ASSERT_FALSE(open.ok());
      EXPECT_EQ(open.error().text(), "pushover delivery: HTTP " + std::to_string(status));
    }
  }
  Request refused = MustRequest("GET", "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort()));
  Status st = RequireStatus(client.Do(refused), 200, "ntfy delivery");
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().text(), "ntfy delivery: " + st.error().cause()->text());
}

// A refusal that names a wait comes back as RateLimited with that wait (rounded up, capped);
// any other refusal, or a wait that is not a wait, reads exactly as before.
TEST_F(ClientTest, SendReadsTheWaitARefusalNames) {
  srv_.server().Post("/answer", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_header_value("X-Status"));
    const std::string after = req.get_header_value("X-Retry-After");
    if (!after.empty()) res.set_header("Retry-After", after);
    res.set_content(req.body, "application/json");
  });
  srv_.Start();
  Client client;
  auto inBody = [](Response& answer) {
    std::string body = ReadAll(answer);
    return body.empty() ? 0.0 : std::stod(body);
  };
  char future[64];
  const std::time_t later = std::time(nullptr) + 120;
  std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
  struct Case {
    int status;
    std::string retry_after;  // the header; empty: none
    std::string body;         // read by the body reader when it is used
    bool body_reader;
    int want_wait;  // 0: a plain refusal
  };
  const Case cases[] = {
      {429, "30", "", false, 30},
      {503, " 7 ", "", false, 7},
      {429, future, "", false, 120},  // an HTTP date, a second either way
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", "", false, 0},  // in the past
      {429, "86400", "", false, kMaxNamedWaitSeconds},
      {429, "soon", "", false, 0},
      {429, "-5", "", false, 0},
      {429, "0", "", false, 0},
      {429, "", "", false, 0},
      {500, "30", "", false, 0},  // only 429 and 503 name waits
      {200 + 2, "30", "", false, 0},
      {429, "", "1.25", true, 2},
      {429, "9", "0", true, 9},  // no wait in the body: the header still counts
      {429, "", "1e9", true, kMaxNamedWaitSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after + " " + c.body);
    Acceptance accept;
    accept.label = "ntfy delivery";
    accept.status = 200;
    if (c.body_reader) accept.wait = inBody;
    Result<Request> req = NewRequest(ctx_, "POST", srv_.URL("/answer"), c.body,
                                     {{"X-Status", std::to_string(c.status)}, {"X-Retry-After", c.retry_after}});
    Status st = Send(&client, std::move(req), accept);
    ASSERT_FALSE(st.ok());
    const std::string plain = "ntfy delivery: HTTP " + std::to_string(c.status);
    if (c.want_wait == 0) {
      EXPECT_EQ(st.error().text(), plain);
      EXPECT_EQ(st.error().RetryAfterSeconds(), 0);
    } else if (c.retry_after == future) {
      EXPECT_NEAR(st.error().RetryAfterSeconds(), 120, 2);
    } else {
      EXPECT_EQ(st.error().RetryAfterSeconds(), c.want_wait);
      EXPECT_EQ(st.error().text(), plain + ", retry after " + std::to_string(c.want_wait) + " s");
    }
  }
}

// One delivery judged by the service's Acceptance: its one status (the body check on top), and
// a repeat status that counts only when the answer says it is one. The repeat rule changes
// nothing for an Acceptance without it.
TEST_F(ClientTest, SendJudgesByTheAcceptance) {
  // Answers with the status in the path and the request's own body.
  srv_.server().Post(R"(/answer/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content(req.body, "application/json");
  });
  srv_.Start();
  Client client;
  auto taken = [](Response& answer) -> Status {
    return ReadAll(answer) == "taken" ? Status::Ok() : Status(Error::New("chat delivery: not taken"));
  };
  auto alreadyThere = [](Response& answer) { return ReadAll(answer).find("ALREADY_EXISTS") != std::string::npos; };
  Acceptance plain;
  plain.label = "chat delivery";
  plain.status = 200;
  plain.check = taken;
  Acceptance repeats = plain;
  repeats.repeat = 409;
  repeats.repeated = alreadyThere;
  const std::string exists = R"({"error":{"code":409,"status":"ALREADY_EXISTS"}})";
  const std::string aborted = R"({"error":{"code":409,"status":"ABORTED"}})";
  struct Case {
    const Acceptance* accept;
    int status;
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {&plain, 200, "taken", ""},
      {&plain, 200, "refused", "chat delivery: not taken"},
      {&plain, 201, "taken", "chat delivery: HTTP 201"},
      {&plain, 409, exists, "chat delivery: HTTP 409"},
      {&plain, 500, "taken", "chat delivery: HTTP 500"},
      {&repeats, 200, "taken", ""},
      {&repeats, 200, exists, "chat delivery: not taken"},
      // The body check is the accepted status's; the repeat is judged by its own rule alone.
      {&repeats, 409, exists, ""},
      {&repeats, 409, aborted, "chat delivery: HTTP 409"},
      {&repeats, 409, "", "chat delivery: HTTP 409"},
      {&repeats, 429, exists, "chat delivery: HTTP 429"},
      {&repeats, 500, "taken", "chat delivery: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Status st = Send(&client, NewRequest(ctx_, "POST", srv_.URL("/answer/" + std::to_string(c.status)), c.body),
                     *c.accept, Redaction{{{"/answer/", "/[redacted]/"}}});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // Without an answer neither rule applies: the client's reason, through the redaction.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  Status st = Send(&client, NewRequest(ctx_, "POST", closed + "/answer/409", exists), repeats,
                   Redaction{{{"/answer/", "/[redacted]/"}}});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), StartsWith("chat delivery: POST \"" + closed + "/[redacted]/409\": "));
}

// A caller that wants only the status must not wait for the body: against a body that never
// ends, a reader would run into the client's time limit.
TEST_F(ClientTest, Require2xxLeavesTheBodyUnread) {
  srv_.server().Get("/endless/200", Endless("["));
  srv_.server().Get("/endless/500", Endless("[", 500));
  srv_.Start();
  Client client(std::chrono::seconds(20));
  auto start = Clock::now();

  Request ok = MustRequest("GET", srv_.URL("/endless/200"));
  Status st = Require2xx(client.Do(ok), "post thing");
  EXPECT_TRUE(st.ok()) << st.error().text();
  Request failed = MustRequest("GET", srv_.URL("/endless/500"));
  Answer refused = Require2xxOpen(client.Do(failed), "fetch thing");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "fetch thing: HTTP 500");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // The open answer still holds its body for the caller.
  Request open = MustRequest("GET", srv_.URL("/endless/200"));
  Answer answer = Require2xxOpen(client.Do(open), "fetch thing");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  char buf[8];
  auto n = (*answer)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "[");
}

class TlsTest : public ClientTest {
 protected:
  void SetUp() override {
    auto files = testing_support::WriteSelfSignedCert(dir_.path(), {"camera-host.invalid"});
    ASSERT_TRUE(files.has_value());
    files_ = *files;
  }

  testing_support::TempDir dir_;
  testing_support::TlsFiles files_;
};

TEST_F(TlsTest, VerifiesAgainstTrustFromEnvironment) {
  LoopbackServer tls(files_);
  tls.server().Post("/hook", Record(201, "secure"));
  tls.Start();
  {
    ScopedEnv trust("SSL_CERT_FILE", files_.cert_file);
    Client client;
    for (int i = 0; i < 3; i++) {
      Request req = MustRequest("POST", tls.URL("/hook"), "{}");
      auto res = client.Do(req);
      ASSERT_TRUE(res.ok()) << res.error().text();
      EXPECT_EQ(ReadAll(**res), "secure");
    }
    EXPECT_EQ(tls.connections(), 1);

    // HTTPS through a proxy: a CONNECT tunnel to a name that resolves nowhere.
    LoopbackProxy proxy(tls.port());
    ScopedEnv via("HTTPS_PROXY", proxy.url());
    Request req = MustRequest("POST", "https://camera-host.invalid/hook", "{}");
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ((*res)->status(), 201);  // the server's answer, not the proxy's to CONNECT
    EXPECT_EQ(ReadAll(**res), "secure");
    EXPECT_THAT(proxy.requests(), ::testing::ElementsAre("CONNECT camera-host.invalid:443 HTTP/1.1"));
  }
  {
    ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
    Client client;
    Request req = MustRequest("POST", tls.URL("/hook"), "{}");
    auto res = client.Do(req);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().text(), StartsWith("POST \"" + tls.URL("/hook") + "\": "));
  }
  EXPECT_EQ(seen().size(), 4u);
}

}  // namespace
}  // namespace platform::http
