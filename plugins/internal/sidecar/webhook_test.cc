// A webhook receiver verifies the signature over the raw body it got, recognises repeats by the
// delivery identifier and knows the sender by the plug-in header; these tests read the request
// off a loopback socket and check those bytes, the validation order and every failure text.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/http.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"
#include "testing/fake_receiver.h"

namespace sidecar {
namespace {

using platform::Context;
using platform::Status;
using testing_support::FakeReceiver;
using testing_support::Reply;
using testing_support::WireRequest;

[[maybe_unused]] const bool kHTTPReady = (platform::http::GlobalInit(), true);

struct Note {
  std::string Text;
  double Score = 0;
};
void WriteJSON(platform::json::Writer& w, const Note& n) {
  w.BeginObject();
  w.Key("text");
  w.String(n.Text);
  w.Key("score");
  w.Double(n.Score);
  w.EndObject();
}

// What a receiver would compute, straight from OpenSSL rather than through the library.
std::string ReceiverSignature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string out = "sha256=";
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", mac[i]);
    out += hex;
  }
  return out;
}

// The Standard Webhooks signature a receiver computes: "v1," and the base64 HMAC-SHA256 of
// "<id>.<timestamp>.<body>", again straight from OpenSSL (and its own base64).
std::string ReceiverStandardSignature(std::string_view key, std::string_view id, std::string_view timestamp,
                                      std::string_view body) {
  const std::string content = std::string(id) + "." + std::string(timestamp) + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(content.data()), content.size(), mac, &len);
  unsigned char b64[4 * EVP_MAX_MD_SIZE];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  return "v1," + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

TEST(IsHTTPURLTest, SchemeAndHost) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1/hook", true},
      {"https://example.test", true},
      {"HTTP://example.test/x", true},
      {"HtTpS://example.test:8443/x?y=1", true},
      {" \t http://example.test/hook \n", true},
      {"ftp://example.test/x", false},
      {"mailto:a@example.test", false},
      {"example.test/hook", false},
      {"//example.test/hook", false},
      {"http:///hook", false},
      {"http:example.test/hook", false},
      {"http://user@/hook", false},
      {"", false},
      {"http://exa mple.test/", false},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(isHTTPURL(raw), want) << raw;
}

TEST(WebhookTest, RequestOnTheWire) {
  FakeReceiver server(200, {.keep_value_spaces = true});
  platform::http::Client client(std::chrono::seconds(20));
  Webhook hook{
      .Client = &client, .URL = server.URL("/hook?x=1"), .Secret = "s3cret", .PluginID = " plug in "};
  Context ctx;

  Status err = hook.PostJSON(ctx, " cam-1:notification:42 ", Note{"<a&b> \u2028", 0.5});

  ASSERT_TRUE(err.ok()) << err.error().text();
  ASSERT_EQ(server.Requests().size(), 1u);
  const WireRequest req = server.Requests()[0];
  const std::string body = R"({"text":"\u003ca\u0026b\u003e \u2028","score":0.5})";
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/hook?x=1");
  EXPECT_EQ(req.body, body);
  ASSERT_NE(req.Header("Content-Length"), nullptr);
  EXPECT_EQ(*req.Header("Content-Length"), std::to_string(body.size()));

  std::vector<std::pair<std::string, std::string>> own;
  for (const auto& h : req.headers) {
    if (h.first == "Content-Type" || h.first.rfind("X-", 0) == 0) own.push_back(h);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"},
      {"X-Ostra-Plugin", " plug in "},
      {"X-Ostra-Delivery-Id", " cam-1:notification:42 "},
      {"X-Ostra-Signature", ReceiverSignature("s3cret", req.body)},
  };
  EXPECT_EQ(own, want);
  EXPECT_EQ(want[3].second.size(), 71u);
}

TEST(WebhookTest, SignatureOnlyWithSecret) {
  struct Case {
    std::string secret;
    bool signed_;
  };
  const Case cases[] = {{"", false}, {" ", true}, {"k\0y", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret.size());
    FakeReceiver server;
    Context ctx;
    Webhook hook{.URL = server.URL("/"), .Secret = c.secret, .PluginID = "p"};
    Status err = hook.PostJSON(ctx, "d", nullptr);
    ASSERT_TRUE(err.ok()) << err.error().text();
    ASSERT_EQ(server.Requests().size(), 1u);
    const WireRequest req = server.Requests()[0];
    EXPECT_EQ(req.body, "null");
    if (c.signed_) {
      ASSERT_NE(req.Header("X-OSTRA-Signature"), nullptr);
      EXPECT_EQ(*req.Header("X-OSTRA-Signature"), ReceiverSignature(c.secret, "null"));
    } else {
      EXPECT_EQ(req.Header("X-OSTRA-Signature"), nullptr);
    }
  }
}

TEST(StandardWebhooksTest, TheReferenceLibrariesVector) {
  // The vector the Standard Webhooks reference libraries test their signing with.
  const std::optional<std::string> key = StandardWebhookKey("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 24u);
  EXPECT_EQ(
      StandardWebhookSignature(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
      "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

TEST(StandardWebhooksTest, OnlyWhsecSecretsHoldAKey) {
  const std::string_view refused[] = {
      "",
      "whsec_",                                   // no key
      "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",         // no prefix
      "WHSEC_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",   // the prefix in capitals
      "whsec_ MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",  // white space
      "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw\n",
      "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaS",   // not a whole base64 group
      "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLa-w",  // the URL-safe alphabet
      "change-me",
  };
  for (std::string_view secret : refused) EXPECT_FALSE(StandardWebhookKey(secret).has_value()) << secret;
  EXPECT_EQ(StandardWebhookKey("whsec_AQ=="), std::string("\x01"));
}

TEST(StandardWebhooksTest, HeadersOfEachChoiceOnTheWire) {
  const std::string secret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
  const std::string key = StandardWebhookKey(secret).value();
  struct Case {
    WebhookSignatures signatures;
    bool ostra;     // X-OSTRA-Signature, under the secret exactly as given
    bool standard;  // webhook-id, webhook-timestamp, webhook-signature
  };
  const Case cases[] = {
      {WebhookSignatures::kOSTRA, true, false},
      {WebhookSignatures::kStandard, false, true},
      {WebhookSignatures::kBoth, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.signatures));
    FakeReceiver server;
    Context ctx;
    Webhook hook{.URL = server.URL("/"),
                 .Secret = secret,
                 .PluginID = "p",
                 .Signatures = c.signatures,
                 .StandardKey = key,
                 .Clock = [] { return int64_t{1700000000}; }};
    Status err = hook.PostJSON(ctx, "cam-1:notification:42", Note{"<a&b>", 0.5});
    ASSERT_TRUE(err.ok()) << err.error().text();
    ASSERT_EQ(server.Requests().size(), 1u);
    const WireRequest req = server.Requests()[0];
    std::vector<std::pair<std::string, std::string>> want = {
        {"Content-Type", "application/json"},
        {"X-Ostra-Plugin", "p"},
        {"X-Ostra-Delivery-Id", "cam-1:notification:42"},
    };
    if (c.ostra) want.emplace_back("X-Ostra-Signature", ReceiverSignature(secret, req.body));
    if (c.standard) {
      want.emplace_back("Webhook-Id", "cam-1:notification:42");
      want.emplace_back("Webhook-Timestamp", "1700000000");
      want.emplace_back("Webhook-Signature",
                        ReceiverStandardSignature(key, "cam-1:notification:42", "1700000000", req.body));
    }
    EXPECT_EQ(req.OwnHeaders(), want);
  }

  // Without a key there is nothing to sign with, and nothing is sent.
  FakeReceiver server;
  Context ctx;
  Status err = Webhook{.URL = server.URL("/"),
                       .Secret = secret,
                       .PluginID = "p",
                       .Signatures = WebhookSignatures::kStandard}
                   .PostJSON(ctx, "d", nullptr);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text(), "webhook signing key is required for Standard Webhooks signatures");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(WebhookTest, ValidationComesFirstAndInOrder) {
  FakeReceiver server;
  const std::string good = server.URL("/hook");
  struct Case {
    std::string url;
    std::string plugin;
    std::string delivery;
    std::string_view want;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/hook", "p", "d", "webhook URL must be http or https"},
      {"127.0.0.1/hook", "p", "d", "webhook URL must be http or https"},
      {"http:///hook", "p", "d", "webhook URL must be http or https"},
      {"", "", "", "webhook URL must be http or https"},
      {good, "   ", "d", "plugin ID is required"},
      {good, "", " ", "plugin ID is required"},
      {good, "p", "\u3000\t", "delivery ID is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + "|" + c.plugin + "|" + c.delivery);
    Context ctx;
    Status err =
        Webhook{.URL = c.url, .Secret = "s", .PluginID = c.plugin}.PostJSON(ctx, c.delivery, nullptr);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text(), c.want);
    EXPECT_EQ(err.error().cause(), nullptr);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(WebhookTest, SchemeInCapitalsIsPostedTo) {
  FakeReceiver server;
  std::string url = server.URL("/hook");
  url.replace(0, 4, "HTTP");
  Context ctx;
  Status err = Webhook{.URL = url, .PluginID = "p"}.PostJSON(ctx, "d", nullptr);
  EXPECT_TRUE(err.ok()) << err.error().text();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(WebhookTest, EncodeAndBuildFailuresSendNothing) {
  FakeReceiver server;
  Context ctx;
  Status err = Webhook{.URL = server.URL("/"), .Secret = "s3cret", .PluginID = "p"}.PostJSON(
      ctx, "d", Note{"x", std::nan("")});
  ASSERT_FALSE(err.ok());
  ASSERT_NE(err.error().cause(), nullptr);
  EXPECT_EQ(err.error().text(), "encode webhook payload: " + err.error().cause()->text());

  // Validation trims, the request builder sees the text as configured.
  // Appended rather than " " + url: g++ 12 at -O3 warns, wrongly, of an overlap in the insert.
  std::string padded = " ";
  padded += server.URL("/");
  padded += " ";
  err = Webhook{.URL = padded, .PluginID = "p"}.PostJSON(ctx, "d", nullptr);
  ASSERT_FALSE(err.ok());
  ASSERT_NE(err.error().cause(), nullptr);
  EXPECT_EQ(err.error().text(), "build webhook request: " + err.error().cause()->text());

  EXPECT_TRUE(server.Requests().empty());
}

TEST(WebhookTest, StatusDecides) {
  for (int status : {200, 204, 299, 300, 404, 500}) {
    SCOPED_TRACE(status);
    FakeReceiver server({status, "answer body"});
    Context ctx;
    Status err =
        Webhook{.URL = server.URL("/"), .Secret = "s3cret", .PluginID = "p"}.PostJSON(ctx, "d", nullptr);
    if (status < 300) {
      EXPECT_TRUE(err.ok()) << err.error().text();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.error().text(), "post webhook: HTTP " + std::to_string(status));
    }
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(WebhookTest, NoAnswer) {
  Context cancelled;
  cancelled.Cancel();
  {
    FakeReceiver server;
    Status err = Webhook{.URL = server.URL("/"), .Secret = "s3cret", .PluginID = "p"}.PostJSON(cancelled, "d",
                                                                                               nullptr);
    ASSERT_FALSE(err.ok());
    ASSERT_NE(err.error().cause(), nullptr);
    EXPECT_EQ(err.error().text(), "post webhook: " + err.error().cause()->text());
    EXPECT_TRUE(err.error().IsCanceled());
    EXPECT_TRUE(server.Requests().empty());
  }
  {
    FakeReceiver server(Reply::Hang());
    Context ctx;
    std::thread canceller([&] {
      server.WaitForRequests(1);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Status err =
        Webhook{.URL = server.URL("/"), .Secret = "s3cret", .PluginID = "p"}.PostJSON(ctx, "d", nullptr);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text().rfind("post webhook: ", 0), 0u) << err.error().text();
    EXPECT_TRUE(err.error().IsCanceled()) << err.error().text();
    EXPECT_EQ(err.error().text().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace sidecar
