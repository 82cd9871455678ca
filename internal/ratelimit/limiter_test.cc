#include "internal/ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/testutil/testutil.h"

namespace korvane::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Limiter, UnlimitedRateMakesNoBucket) {
  platform::sync::ManualTimeSource clock;
  Limiter l(0, &clock);
  for (double rate : {0.0, -1.0}) {
    for (int i = 0; i < 100; i++) EXPECT_TRUE(l.Allow("k", Limit{rate, 1}).ok);
  }
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_TRUE(l.Blocked("k").ok);
}

TEST(Limiter, BurstThenRate) {
  platform::sync::ManualTimeSource clock;
  Limiter l(0, &clock);
  const Limit lim{5, 10};
  for (int i = 0; i < 10; i++) ASSERT_TRUE(l.Allow("k", lim).ok) << i;
  Decision d = l.Allow("k", lim);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.wait, milliseconds(200));
  EXPECT_EQ(l.Blocked("k").wait, milliseconds(200));
  clock.Advance(milliseconds(199));
  EXPECT_FALSE(l.Allow("k", lim).ok);
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(l.Allow("k", lim).ok);
  EXPECT_FALSE(l.Allow("k", lim).ok);
  // Other keys have their own full buckets.
  EXPECT_TRUE(l.Allow("other", lim).ok);
  EXPECT_TRUE(l.Blocked("other").ok);
  EXPECT_EQ(l.Len(), 2u);
}

TEST(Limiter, WaitIsNeverBelowOneMillisecond) {
  platform::sync::ManualTimeSource clock;
  Limiter l(0, &clock);
  const Limit lim{1e6, 1};  // a token every microsecond
  ASSERT_TRUE(l.Allow("k", lim).ok);
  Decision d = l.Allow("k", lim);
  ASSERT_FALSE(d.ok);
  EXPECT_EQ(d.wait, milliseconds(1));
  // A nonsensical limit still answers with a bounded wait.
  d = l.Allow("nan", Limit{1, std::nan("")});
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.wait, milliseconds(1));
}

TEST(Limiter, CapSendsNewKeysToTheOverflowBucketUntilASweep) {
  platform::sync::ManualTimeSource clock;
  Limiter l(2, &clock);
  const Limit lim{1, 2};
  ASSERT_TRUE(l.Allow("a", lim).ok);
  ASSERT_TRUE(l.Allow("b", lim).ok);
  // "c" and "d" share the overflow bucket: two tokens between them.
  EXPECT_TRUE(l.Allow("c", lim).ok);
  EXPECT_TRUE(l.Allow("d", lim).ok);
  EXPECT_FALSE(l.Allow("c", lim).ok);
  EXPECT_EQ(l.Len(), 3u);
  // Charged only through the overflow bucket: not blocked under its own key.
  EXPECT_TRUE(l.Blocked("c").ok);
  // Once a and b are full again the next new key sweeps them away and gets its own bucket.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(l.Allow("e", lim).ok);
  EXPECT_TRUE(l.Allow("e", lim).ok);
  EXPECT_FALSE(l.Allow("e", lim).ok);
  EXPECT_TRUE(l.Allow("f", lim).ok);  // the cap holds e and f; the overflow bucket was full too
  EXPECT_EQ(l.Len(), 2u);
}

TEST(Limiter, PeriodicSweepDropsFullBuckets) {
  platform::sync::ManualTimeSource clock;
  Limiter l(0, &clock);
  ASSERT_TRUE(l.Allow("idle", Limit{1, 5}).ok);
  ASSERT_TRUE(l.Allow("busy", Limit{0.001, 5}).ok);
  clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(l.Allow("new", Limit{1, 5}).ok);
  // idle refilled and went; busy regained only 0.061 tokens and stays; new is made after.
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_TRUE(l.Blocked("busy").ok);
}

TEST(Limiter, PerSecond) {
  struct Case {
    uint32_t n;
    double rate, burst;
  } cases[] = {{0, 0, 1}, {1, 1, 2}, {20, 20, 40}, {100000, 100000, 200000}};
  for (const Case& c : cases) {
    Limit l = PerSecond(c.n);
    EXPECT_EQ(l.rate, c.rate) << c.n;
    EXPECT_EQ(l.burst, c.burst) << c.n;
  }
}

TEST(Limiter, ConcurrentCallersNeverOverspend) {
  platform::sync::ManualTimeSource clock;
  Limiter l(50, &clock);
  constexpr int kThreads = 8, kCalls = 2000;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        if (l.Allow("shared", Limit{1, 100}).ok) allowed.fetch_add(1);
        (void)l.Allow("k" + std::to_string((t * kCalls + i) % 200), Limit{1, 3});
        (void)l.Blocked("shared");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
  EXPECT_LE(l.Len(), 51u);
}

}  // namespace
}  // namespace korvane::ratelimit
