// The poll ticker on a fake clock: ticks on a fixed grid from the start, at most one held, an
// overrunning cycle followed at once by the next with the missed ticks dropped, and the
// cancellation taking precedence.
#include "notifications/ticker.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace service {
namespace {

using std::chrono::seconds;

// Time moves only when the test moves it or when someone waits: a wait jumps to its deadline.
class FakeClock final : public Clock {
 public:
  time_point Now() override { return now_; }
  bool WaitUntil(const platform::Context& ctx, time_point deadline) override {
    ++waits_;
    if (on_wait_) on_wait_();
    if (ctx.Canceled()) return true;
    if (deadline > now_) now_ = deadline;
    return false;
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  time_point start() const { return start_; }
  int waits() const { return waits_; }
  void OnWait(std::function<void()> fn) { on_wait_ = std::move(fn); }

 private:
  time_point start_ = time_point(seconds(1000));
  time_point now_ = start_;
  int waits_ = 0;
  std::function<void()> on_wait_;
};

TEST(TickerTest, TicksOnTheGrid) {
  FakeClock clock;
  platform::Context ctx;
  Ticker ticker(clock, seconds(5));
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(ticker.Wait(ctx));
    EXPECT_EQ(clock.Now(), clock.start() + k * seconds(5));
  }
}

TEST(TickerTest, ShortCyclesKeepTheGrid) {
  FakeClock clock;
  platform::Context ctx;
  Ticker ticker(clock, seconds(5));
  clock.Advance(seconds(2));  // the first cycle takes 2 s
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(clock.Now(), clock.start() + seconds(5));
  clock.Advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(clock.Now(), clock.start() + seconds(10));
}

TEST(TickerTest, OverrunIsFollowedAtOnceAndMissedTicksAreDropped) {
  FakeClock clock;
  platform::Context ctx;
  Ticker ticker(clock, seconds(5));
  clock.Advance(seconds(12));  // a 12-second cycle: the ticks at 5 and 10 both passed
  int waits = clock.waits();
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(clock.waits(), waits) << "one held tick is taken without waiting";
  EXPECT_EQ(clock.Now(), clock.start() + seconds(12));
  // The tick at 10 is not made up; the next one is at 15, on the original grid.
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(clock.Now(), clock.start() + seconds(15));
}

TEST(TickerTest, TickExactlyAtGridPointIsPending) {
  FakeClock clock;
  platform::Context ctx;
  Ticker ticker(clock, seconds(5));
  clock.Advance(seconds(10));
  ASSERT_TRUE(ticker.TakeAt(clock.Now()));
  EXPECT_EQ(ticker.next(), clock.start() + seconds(15));
  EXPECT_FALSE(ticker.TakeAt(clock.Now()));
}

TEST(TickerTest, CancellationWins) {
  {
    // Already cancelled with a tick pending: the cancellation is taken.
    FakeClock clock;
    platform::Context ctx;
    Ticker ticker(clock, seconds(5));
    clock.Advance(seconds(7));
    ctx.Cancel();
    EXPECT_FALSE(ticker.Wait(ctx));
  }
  {
    // Cancelled during the wait.
    FakeClock clock;
    platform::Context ctx;
    Ticker ticker(clock, seconds(5));
    clock.OnWait([&] { ctx.Cancel(); });
    EXPECT_FALSE(ticker.Wait(ctx));
  }
  {
    // A stopped ticker marks no more ticks.
    FakeClock clock;
    platform::Context ctx;
    Ticker ticker(clock, seconds(5));
    clock.Advance(seconds(7));
    ticker.Stop();
    EXPECT_FALSE(ticker.Wait(ctx));
  }
}

TEST(TickerTest, RealClockWaitEndsOnCancellation) {
  platform::Context ctx;
  Ticker ticker(SteadyClock::Instance(), std::chrono::hours(1));
  std::thread canceler([&] { ctx.Cancel(); });
  EXPECT_FALSE(ticker.Wait(ctx));
  canceler.join();
}

}  // namespace
}  // namespace service
