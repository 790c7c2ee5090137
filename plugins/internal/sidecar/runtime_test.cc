// The heartbeat must reach the host's heartbeat endpoint under any base-URL prefix, carry the
// token only when there is one, and report non-2xx answers and transport failures in its own
// words. Checked against a real loopback receiver that records the request bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/http.h"
#include "sidecar/sidecar.h"
#include "testing/fake_receiver.h"
#include "testing/loopback.h"

namespace sidecar {
namespace {

using platform::Context;
using platform::Status;
using testing_support::FakeReceiver;
using testing_support::Reply;
using testing_support::WireRequest;

[[maybe_unused]] const bool kHTTPReady = (platform::http::GlobalInit(), true);

// Our own headers among those the client adds, in the order they were written.
std::vector<std::string> OwnHeaderNames(const WireRequest& req) {
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers) {
    if (name == "Content-Type" || name == "Authorization") names.push_back(name);
  }
  return names;
}

TEST(HeartbeatTest, TargetFollowsBaseURLPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/api/plugin/heartbeat"},
      {"/", "/api/plugin/heartbeat"},
      {"///", "/api/plugin/heartbeat"},
      {"/x", "/x/api/plugin/heartbeat"},
      {"/x//", "/x/api/plugin/heartbeat"},
      {"/x/?b=2&a=1", "/x/api/plugin/heartbeat?b=2&a=1"},
      {"/a%20b/c", "/a%20b/c/api/plugin/heartbeat"},
  };
  for (const auto& [suffix, target] : cases) {
    SCOPED_TRACE(suffix);
    FakeReceiver server;
    Context ctx;
    Runtime rt{.BaseURL = server.URL(suffix)};
    Status err = rt.Heartbeat(ctx, true, "ok");
    ASSERT_TRUE(err.ok()) << err.error().text();
    ASSERT_EQ(server.Requests().size(), 1u);
    const WireRequest req = server.Requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, target);
    EXPECT_EQ(req.body, R"({"ready":true,"health":"ok"})");
  }
}

TEST(HeartbeatTest, TokenAndHealthOnTheWire) {
  struct Case {
    std::string_view token;
    bool ready;
    std::string_view health;
    const char* authorization;  // nullptr: no header
    std::string_view body;
  };
  const Case cases[] = {
      {"", true, "notification delivery active", nullptr,
       R"({"ready":true,"health":"notification delivery active"})"},
      {" \t\u00a0", false, "", nullptr, R"({"ready":false,"health":""})"},
      {"  tok-1 \n", false, " \n<b> & co\n ", "Bearer tok-1",
       R"({"ready":false,"health":"\u003cb\u003e \u0026 co"})"},
      {"tok 2", true, "a\"b\\c\td", "Bearer tok 2", R"({"ready":true,"health":"a\"b\\c\td"})"},
  };
  platform::http::Client client(std::chrono::seconds(20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    FakeReceiver server(204);
    Context ctx;
    Runtime rt{.Client = &client, .BaseURL = server.URL(), .Token = std::string(c.token)};
    Status err = rt.Heartbeat(ctx, c.ready, c.health);
    ASSERT_TRUE(err.ok()) << err.error().text();
    ASSERT_EQ(server.Requests().size(), 1u);
    const WireRequest req = server.Requests()[0];
    EXPECT_EQ(req.body, c.body);
    ASSERT_NE(req.Header("Content-Length"), nullptr);
    EXPECT_EQ(*req.Header("Content-Length"), std::to_string(c.body.size()));
    ASSERT_NE(req.Header("Content-Type"), nullptr);
    EXPECT_EQ(*req.Header("Content-Type"), "application/json");
    if (c.authorization == nullptr) {
      EXPECT_EQ(req.Header("Authorization"), nullptr);
      EXPECT_EQ(OwnHeaderNames(req), std::vector<std::string>{"Content-Type"});
    } else {
      ASSERT_NE(req.Header("Authorization"), nullptr);
      EXPECT_EQ(*req.Header("Authorization"), c.authorization);
      EXPECT_EQ(OwnHeaderNames(req), (std::vector<std::string>{"Content-Type", "Authorization"}));
    }
  }
}

TEST(HeartbeatTest, StatusDecides) {
  for (int status : {200, 204, 299, 300, 404, 500}) {
    SCOPED_TRACE(status);
    FakeReceiver server({status, "not read"});
    Context ctx;
    Status err = Runtime{.BaseURL = server.URL()}.Heartbeat(ctx, true, "ok");
    if (status < 300) {
      EXPECT_TRUE(err.ok()) << err.error().text();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.error().text(), "post heartbeat: HTTP " + std::to_string(status));
    }
  }
}

TEST(HeartbeatTest, LongAnswerIsNotRead) {
  FakeReceiver server({200, std::string(32 << 20, 'x')});
  Context ctx;
  Status err = Runtime{.BaseURL = server.URL()}.Heartbeat(ctx, true, "ok");
  EXPECT_TRUE(err.ok()) << err.error().text();
}

TEST(HeartbeatTest, Failures) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());

  struct Case {
    std::string base_url;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"http://127.0.0.1:port/", "parse ostra_base_url: "},
      {"http://127.0.0.1/\x01", "parse ostra_base_url: "},
      {"ftp://127.0.0.1/", "build heartbeat request: "},
      {closed, "post heartbeat: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    Context ctx;
    Status err = Runtime{.BaseURL = c.base_url, .Token = "secret-token"}.Heartbeat(ctx, true, "ok");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text().rfind(c.prefix, 0), 0u) << err.error().text();
    ASSERT_NE(err.error().cause(), nullptr);
    EXPECT_EQ(err.error().text(), std::string(c.prefix) + err.error().cause()->text());
    EXPECT_EQ(err.error().text().find("secret-token"), std::string::npos);
  }
}

TEST(HeartbeatTest, CancelledContext) {
  FakeReceiver server;
  Context ctx;
  ctx.Cancel();
  Status err = Runtime{.BaseURL = server.URL()}.Heartbeat(ctx, true, "ok");
  ASSERT_FALSE(err.ok());
  ASSERT_NE(err.error().cause(), nullptr);
  EXPECT_EQ(err.error().text(), "post heartbeat: " + err.error().cause()->text());
  EXPECT_TRUE(err.error().IsCanceled());
}

TEST(HeartbeatTest, CancellationAbortsRequestInFlight) {
  FakeReceiver server(Reply::Hang());
  Context ctx;
  std::thread canceller([&] {
    server.WaitForRequests(1);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status err = Runtime{.BaseURL = server.URL()}.Heartbeat(ctx, true, "ok");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text().rfind("post heartbeat: ", 0), 0u) << err.error().text();
  EXPECT_TRUE(err.error().IsCanceled()) << err.error().text();
}

TEST(RuntimeDoTest, SetsOrLeavesAuthorization) {
  struct Case {
    std::string_view token;
    std::string_view want;
  };
  const Case cases[] = {{" t1 ", "Bearer t1"}, {"", "Basic preset"}, {"\n", "Basic preset"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    FakeReceiver server(418);
    Context ctx;
    auto req = platform::http::NewRequest(ctx, "GET", server.URL("/api/x"));
    ASSERT_TRUE(req.ok()) << req.error().text();
    req->header.Set("Authorization", "Basic preset");
    auto resp = Runtime{.BaseURL = "unused", .Token = std::string(c.token)}.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ((*resp)->status(), 418);  // returned as the client gave it, not judged
    (*resp)->Close();
    ASSERT_EQ(server.Requests().size(), 1u);
    ASSERT_NE(server.Requests()[0].Header("Authorization"), nullptr);
    EXPECT_EQ(*server.Requests()[0].Header("Authorization"), c.want);
  }
}

TEST(RuntimeDoTest, ClientFallsBackToDefault) {
  platform::http::Client own;
  EXPECT_EQ(&Runtime{}.client(), &platform::http::Client::Default());
  EXPECT_EQ(&Runtime{.Client = &own}.client(), &own);
}

}  // namespace
}  // namespace sidecar
