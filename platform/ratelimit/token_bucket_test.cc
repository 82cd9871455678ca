#include "platform/ratelimit/token_bucket.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/testutil/testutil.h"

namespace platform::ratelimit {
namespace {

using std::chrono::milliseconds;
using sync::Clock;

TEST(TokenBucket, GrantsTheBurstThenTheRate) {
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  TokenBucket b(1000, 100, t0);  // 1 token per ms
  EXPECT_FALSE(b.TryTake(60, t0));
  EXPECT_FALSE(b.TryTake(40, t0));
  // Empty: 10 tokens take 10 ms, and a refused request takes nothing.
  EXPECT_EQ(b.TryTake(10, t0), milliseconds(10));
  EXPECT_EQ(b.TryTake(10, t0 + milliseconds(4)), milliseconds(6));
  EXPECT_FALSE(b.TryTake(10, t0 + milliseconds(10)));
  // Idle time refills only up to the burst.
  const Clock::time_point t1 = t0 + std::chrono::seconds(10);
  EXPECT_FALSE(b.TryTake(100, t1));
  EXPECT_EQ(b.TryTake(1, t1), milliseconds(1));
}

TEST(TokenBucket, ARequestAboveTheBurstLeavesADebt) {
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  TokenBucket b(1000, 100, t0);
  EXPECT_EQ(b.TryTake(300, t0 + milliseconds(1)), std::nullopt);  // full: granted
  // 200 tokens owed, and then 50 more wanted: 250 ms.
  EXPECT_EQ(b.TryTake(50, t0 + milliseconds(1)), milliseconds(250));
  EXPECT_EQ(b.TryTake(50, t0 + milliseconds(251)), std::nullopt);
}

TEST(TokenBucket, WaitEndsWithTheContext) {
  TokenBucket b(1, 10, Clock::now());
  sync::Context bg = sync::Context::Background();
  EXPECT_OK(b.Wait(bg, 10));
  sync::Context ctx = sync::Context::WithCancel(bg);
  ctx.Cancel();
  Error err = b.Wait(ctx, 5);  // would take 5 s
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << err.Message();
}

}  // namespace
}  // namespace platform::ratelimit
