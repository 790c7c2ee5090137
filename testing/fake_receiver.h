// A stand-in for any service the system delivers to (a webhook endpoint, a messaging or mail
// API): it records every request in full (method, raw target, headers as sent, body) and
// answers as the test scripts it, so a test can check the exact bytes a service would get and
// how the system takes each kind of answer. It listens on 127.0.0.1 only.
//
//   FakeReceiver receiver;              // answers 200 until told otherwise
//   receiver.Script({200, 500});        // the next two requests, in turn
//   receiver.Answer(Reply::Reset());    // every request after them
//   ... receiver.URL("/hook") ... receiver.Requests() ...
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/wire_server.h"

namespace testing_support {

class FakeReceiver {
 public:
  using Decide = std::function<Reply(const WireRequest&)>;

  // Answers every request with `answer` until the test says otherwise.
  explicit FakeReceiver(Reply answer = {}, WireOptions options = {});
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  // "http://127.0.0.1:<port>" followed by `rest`.
  std::string URL(std::string_view rest = "") const { return server_.URL(rest); }
  std::string Authority() const { return server_.Authority(); }

  // The answer to every request that the script does not take.
  void Answer(Reply answer);
  void Answer(int status, std::string body) { Answer(Reply(status, std::move(body))); }
  // Decides each such answer from the request itself.
  void Answer(Decide decide);
  // Answers for the next requests, one each in turn, before Answer's applies again.
  void Script(std::vector<Reply> replies);

  // Every request so far, in the order they arrived.
  std::vector<WireRequest> Requests() const;
  // The requests answered with a 2xx status, in the order the answers went out (a delayed
  // answer counts once its delay has passed).
  std::vector<WireRequest> Accepted() const;
  // Requests whose answer still waits out its delay.
  int Holding() const;
  // Forgets the requests so far.
  void Forget();
  // Blocks until at least `n` requests have arrived in full.
  void WaitForRequests(size_t n) const;

 private:
  Reply OnRequest(const WireRequest& req);

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Decide decide_;
  std::deque<Reply> script_;
  std::vector<WireRequest> requests_;
  std::vector<WireRequest> accepted_;
  int holding_ = 0;
  WireServer server_;  // last: its threads call back into the members above
};

}  // namespace testing_support
