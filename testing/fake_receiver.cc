// The scripted receiver: one lock around its records and answers; the answer itself is given
// outside it, so a held or delayed request never blocks the next one.
#include "testing/fake_receiver.h"

namespace testing_support {

FakeReceiver::FakeReceiver(Reply answer, WireOptions options)
    : server_([this](const WireRequest& req) { return OnRequest(req); }, options) {
  Answer(std::move(answer));
}

void FakeReceiver::Answer(Reply answer) {
  Answer([answer = std::move(answer)](const WireRequest&) { return answer; });
}

void FakeReceiver::Answer(Decide decide) {
  std::lock_guard lock(mu_);
  decide_ = std::move(decide);
}

void FakeReceiver::Script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

std::vector<WireRequest> FakeReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<WireRequest> FakeReceiver::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int FakeReceiver::Holding() const {
  std::lock_guard lock(mu_);
  return holding_;
}

void FakeReceiver::Forget() {
  std::lock_guard lock(mu_);
  requests_.clear();
  accepted_.clear();
}

void FakeReceiver::WaitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  arrived_.wait(lock, [&] { return requests_.size() >= n; });
}

Reply FakeReceiver::OnRequest(const WireRequest& req) {
  Decide decide;
  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (script_.empty()) {
      decide = decide_;
    } else {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  arrived_.notify_all();
  if (decide) reply = decide(req);

  const bool delayed = reply.delay.count() > 0;
  const bool accepts = reply.kind == Reply::Kind::kRespond && reply.status >= 200 && reply.status < 300;
  if (delayed) {
    std::lock_guard lock(mu_);
    ++holding_;
  }
  reply.on_act = [this, delayed, accepts, kept = accepts ? req : WireRequest{},
                  then = std::move(reply.on_act)] {
    {
      std::lock_guard lock(mu_);
      if (delayed) --holding_;
      if (accepts) accepted_.push_back(kept);
    }
    if (then) then();
  };
  return reply;
}

}  // namespace testing_support
