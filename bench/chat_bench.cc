// What one delivery costs the poll loop's thread through the Slack, Gotify and Matrix
// destinations, against the signed webhook: each iteration builds the request, sends it over a
// kept-alive loopback connection and takes the answer. The CPU column is the benchmark thread's
// own (the receiver runs on threads of its own), so a destination's CPU over the webhook's is
// what its own work adds to a delivery; the bodies alone are measured beside it. Run through
// bench/run.sh or directly from a Release build; never part of the test suite.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "feed_page.h"
#include "notifier/notifier.h"
#include "platform/http.h"

namespace {

constexpr int64_t kFirstMS = 1760000000000;

// Answers every POST and PUT with 200 and a body like the services' (Slack's "ok", an event id).
class Receiver {
 public:
  Receiver() {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1u << 30);
    auto answer = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"event_id":"$bench"})", "application/json");
    };
    server_.Post(".*", answer);
    server_.Put(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::shared_ptr<notifier::Destination> Make(const std::string& kind, const Receiver& r,
                                            const std::shared_ptr<platform::http::Client>& client) {
  if (kind == "slack") {
    auto d = std::make_shared<notifier::SlackDestination>();
    d->Client = client;
    d->URL = r.URL("/services/T0123/B0456/AbCdEfGhIjKlMnOpQrStUvWx");
    return d;
  }
  if (kind == "gotify") {
    auto d = std::make_shared<notifier::GotifyDestination>();
    d->Client = client;
    d->BaseURL = r.URL("");
    d->Token = "AbCdEfGhIjKlMnO";
    d->Priority = std::string(1, '8');  // not from a literal: g++ 12 at -O3 misreads that copy as overlapping
    return d;
  }
  if (kind == "matrix") {
    auto d = std::make_shared<notifier::MatrixDestination>();
    d->Client = client;
    d->HomeserverURL = r.URL("");
    d->AccessToken = "syt_Y2FtZXJhLWJvdA_AbCdEfGhIjKlMnOpQrSt_0a1b2c";
    d->RoomID = "!AbCdEfGhIjKlMnOp:example.org";
    return d;
  }
  auto d = std::make_shared<notifier::WebhookDestination>();
  d->Client = client;
  d->URL = r.URL("/notify");
  d->Secret = std::string(bench::kSecret);
  return d;
}

void BM_ChatDeliver(benchmark::State& state, const std::string& kind) {
  platform::http::GlobalInit();
  Receiver receiver;
  auto client = std::make_shared<platform::http::Client>(std::chrono::seconds(20));
  const auto dest = Make(kind, receiver, client);
  const notifier::Message m = bench::MessageFor(bench::MakeDetection(42, kFirstMS, true));
  const platform::Context ctx;
  for (auto _ : state) {
    platform::Status st = dest->Send(ctx, m);
    if (!st.ok()) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_ChatDeliver, webhook, std::string("webhook"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ChatDeliver, slack, std::string("slack"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ChatDeliver, gotify, std::string("gotify"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ChatDeliver, matrix, std::string("matrix"))->Unit(benchmark::kMicrosecond);

// The bodies alone, and the transaction id, from a message.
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
