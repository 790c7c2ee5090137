#include "platform/error.h"

#include <gtest/gtest.h>

#include "platform/context.h"

namespace platform {
namespace {

TEST(Error, WrapKeepsCauseInspectable) {
  Error e = Error::Wrap("read cursor", SystemError("open", "/x/cursor.json", ENOENT));
  EXPECT_EQ(e.text(), "read cursor: open /x/cursor.json: No such file or directory");
  EXPECT_TRUE(e.IsNotExist());
  EXPECT_FALSE(e.IsCanceled());
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->code(), ENOENT);

  Error c = Error::Wrap("post webhook", Error::Wrap("Post \"x\"", Context::CanceledError()));
  EXPECT_TRUE(c.IsCanceled());
  EXPECT_FALSE(c.IsNotExist());
  EXPECT_EQ(c.text(), "post webhook: Post \"x\": context canceled");
}

TEST(Error, RedactedReplacesEveryLevel) {
  Error e = Error::Wrap("telegram delivery", Error::New("Post \"http://h/botS3CR3T/sendMessage\": S3CR3T"));
  Error r = e.Redacted("S3CR3T", "[redacted]");
  EXPECT_EQ(r.text(), "telegram delivery: Post \"http://h/bot[redacted]/sendMessage\": [redacted]");
  EXPECT_EQ(r.cause()->text(), "Post \"http://h/bot[redacted]/sendMessage\": [redacted]");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error::New("no");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no");
}

TEST(Context, CancelWakesWaitersAndSubscribers) {
  Context ctx;
  int called = 0;
  auto id = ctx.Subscribe([&] { ++called; });
  EXPECT_FALSE(ctx.WaitUntil(std::chrono::steady_clock::now()));
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  ctx.Unsubscribe(id);
  int late = 0;
  ctx.Subscribe([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace platform
