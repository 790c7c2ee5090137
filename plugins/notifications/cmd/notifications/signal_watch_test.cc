// The signal watch inside a test process: SIGINT and SIGTERM cancel the context instead of
// ending the process, an inherited "ignore" does not hide them, and after the release both are
// unblocked with their default disposition again. Signals are sent to the whole process, as
// kill(1) does, so that whichever thread may take them.
#include "notifications/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "testing/process.h"

namespace service {
namespace {

bool Blocked(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

bool DefaultDisposition(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(SignalWatchTest, SignalsCancelUntilReleased) {
  for (int first : {SIGTERM, SIGINT}) {
    platform::Context ctx;
    SignalWatch watch;
    ASSERT_TRUE(watch.Start(ctx).ok());
    EXPECT_TRUE(Blocked(SIGINT));
    EXPECT_TRUE(Blocked(SIGTERM));

    ASSERT_EQ(::kill(::getpid(), first), 0);
    EXPECT_TRUE(testing_support::Eventually([&] { return ctx.Canceled(); }));
    // Further signals are swallowed while the watch stands; the process lives on.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);

    watch.Release();
    EXPECT_FALSE(Blocked(SIGINT));
    EXPECT_FALSE(Blocked(SIGTERM));
    EXPECT_TRUE(DefaultDisposition(SIGINT));
    EXPECT_TRUE(DefaultDisposition(SIGTERM));
    watch.Release();  // a second release changes nothing
  }
}

TEST(SignalWatchTest, InheritedIgnoreDoesNotHideSignals) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, nullptr);
  platform::Context ctx;
  SignalWatch watch;
  ASSERT_TRUE(watch.Start(ctx).ok());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(testing_support::Eventually([&] { return ctx.Canceled(); }));
  watch.Release();
  EXPECT_TRUE(DefaultDisposition(SIGINT));
}

TEST(SignalWatchTest, ReleasedSignalsHaveTheirDefaultEffect) {
  EXPECT_EXIT(
      {
        platform::Context ctx;
        SignalWatch watch;
        if (!watch.Start(ctx).ok()) _exit(3);
        watch.Release();
        ::kill(::getpid(), SIGTERM);
        ::pause();
        _exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace service
