// Micro benchmarks of the work the poll loop does per page and per notification: decoding a
// full feed page into detections, encoding a message as the webhook body, signing it,
// formatting a log line, and each destination's body and headers. (A whole delivery through
// each destination is bench-destinations, against nginx.) Run them through bench/run.sh
// (Release build) for figures that mean something; they are never part of the test suite.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "feed_page.h"
#include "notifier/discord.h"
#include "notifier/matrix.h"
#include "notifier/notifier.h"
#include "notifier/ntfy.h"
#include "notifier/slack.h"
#include "notifier/wording.h"
#include "platform/digest.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/url.h"
#include "sidecar/sidecar.h"

namespace {

constexpr int64_t kFirstMS = 1760000000000;

// A full 4 MiB page (about 24,000 detections) decoded from a stream, as fetch() does.
void BM_DecodeFullPage(benchmark::State& state) {
  size_t count = 0;
  const std::string page = bench::PageUpTo(bench::kMaxPageBytes, kFirstMS, true, &count);
  for (auto _ : state) {
    std::deque<notifier::Detection> detections;
    bench::ChunkedSource source(page, static_cast<size_t>(state.range(0)));
    platform::Status st =
        platform::json::DecodeFirst(source, bench::kMaxPageBytes, platform::json::TargetOf(detections));
    if (!st.ok() || detections.size() != count) {
      state.SkipWithError(st.ok() ? "wrong number of detections" : st.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(detections.front());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.counters["detections"] = static_cast<double>(count);
}
BENCHMARK(BM_DecodeFullPage)->Arg(16 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// The same page from one contiguous text (the state-file path), for comparison.
void BM_DecodeFullPageDocument(benchmark::State& state) {
  const std::string page = bench::PageUpTo(bench::kMaxPageBytes, kFirstMS, true);
  for (auto _ : state) {
    std::deque<notifier::Detection> detections;
    platform::Status st = platform::json::Unmarshal(page, detections);
    if (!st.ok()) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(detections.front());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_DecodeFullPageDocument)->Unit(benchmark::kMillisecond);

// The webhook body: the whole message in the system's JSON text form.
void BM_EncodeMessage(benchmark::State& state) {
  const notifier::Message m = bench::MessageFor(bench::MakeDetection(42, kFirstMS, true));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = platform::json::Marshal(m);
    bytes = body->size();
    benchmark::DoNotOptimize(body->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeMessage);

// The one-line text the Telegram and e-mail destinations send.
void BM_MessageText(benchmark::State& state) {
  const notifier::Message m = bench::MessageFor(bench::MakeDetection(42, kFirstMS, true));
  for (auto _ : state) {
    std::string text = m.Text();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_MessageText);

// What a message template adds to a notification: the variables gathered (the local time among
// them) and a text and a title rendered, against the built-in texts above.
void BM_WordingApply(benchmark::State& state) {
  const notifier::Message m = bench::MessageFor(bench::MakeDetection(42, kFirstMS, true));
  notifier::Wording w;
  w.Text = *notifier::Template::Parse(
      "{{label_name}} an {{camera_name}} erkannt ({{confidence}} %) um {{time}}{{#source}} via {{source}}{{/source}}");
  w.Title = *notifier::Template::Parse("{{label_name}}: {{camera_name}}");
  w.Names = *notifier::LabelNames::Parse("person=Person,car=Auto,dog=Hund");
  for (auto _ : state) {
    notifier::Message worded = m;
    (void)w.Apply(worded);
    benchmark::DoNotOptimize(worded.CustomText->data());
  }
}
BENCHMARK(BM_WordingApply);

// HMAC-SHA256 over one webhook body, written as hexadecimal (the signature header's value).
void BM_SignBody(benchmark::State& state) {
  const std::string body =
      *platform::json::Marshal(bench::MessageFor(bench::MakeDetection(42, kFirstMS, true)));
  for (auto _ : state) {
    std::string sig = platform::digest::HMACSHA256Hex(bench::kSecret, body);
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SignBody);

// The same MAC with the algorithm fetched once per process but a new context keyed on every
// call: against the signer above, which keeps one keyed context per thread, the measure of
// what setting up a context per notification would cost.
void BM_SignBodyFetchedOnce(benchmark::State& state) {
  const std::string body =
      *platform::json::Marshal(bench::MessageFor(bench::MakeDetection(42, kFirstMS, true)));
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(bench::kSecret.data()), bench::kSecret.size(),
                 params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    EVP_MAC_final(ctx, out, &len, sizeof out);
    EVP_MAC_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string sig(2 * len, '0');
    for (size_t i = 0; i < len; i++) {
      sig[2 * i] = kHex[out[i] >> 4];
      sig[2 * i + 1] = kHex[out[i] & 0x0f];
    }
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SignBodyFetchedOnce);

// One parse of a webhook URL; a delivery parses its target twice (the webhook's check and the
// request builder, whose parse the client reuses).
void BM_ParseURL(benchmark::State& state) {
  const std::string url = "https://hooks.example.com:8443/notify/front-door?team=ops";
  for (auto _ : state) {
    auto u = platform::url::Parse(url);
    benchmark::DoNotOptimize(u.ok());
  }
}
BENCHMARK(BM_ParseURL);

// A "poll" warning line as a failed delivery writes it: local time, quoted error text.
void BM_FormatLogLine(benchmark::State& state) {
  const std::string err =
      "post webhook: POST \"https://hooks.example.com/notify\": Failed to connect to hooks.example.com "
      "port 443 after 3 ms: Couldn't connect to server";
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string line = platform::log::FormatLine(now, platform::log::Level::kWarn, "poll", err);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatLogLine);

// What each destination does before the request leaves: its body (and headers) from a message.
void BM_DiscordBody(benchmark::State& state) {
  const notifier::Message m = bench::MessageFor(bench::MakeDetection(42, kFirstMS, true));
  for (auto _ : state) {
    std::string body = notifier::DiscordBody(m.Text());
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_DiscordBody);

void BM_NtfyHeaders(benchmark::State& state) {
  const notifier::Message m = bench::MessageFor(bench::MakeDetection(42, kFirstMS, true));
  for (auto _ : state) {
    std::string title = notifier::NtfyHeaderText("OSTRA detection: " + m.Detection.Label);
    std::string seq = notifier::NtfySequenceID(m.DeliveryID);
    benchmark::DoNotOptimize(title.data());
    benchmark::DoNotOptimize(seq.data());
  }
}
BENCHMARK(BM_NtfyHeaders);

void BM_SlackBody(benchmark::State& state) {
  const notifier::Message m = bench::MessageFor(bench::MakeDetection(42, kFirstMS, true));
  for (auto _ : state) {
    std::string body = notifier::SlackBody(m);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_SlackBody);

void BM_MatrixBodyAndTxnID(benchmark::State& state) {
  const notifier::Message m = bench::MessageFor(bench::MakeDetection(42, kFirstMS, true));
  for (auto _ : state) {
    std::string body = notifier::MatrixBody(m);
    std::string txn = notifier::MatrixTxnID(m.DeliveryID);
    benchmark::DoNotOptimize(body.data());
    benchmark::DoNotOptimize(txn.data());
  }
}
BENCHMARK(BM_MatrixBodyAndTxnID);

}  // namespace
