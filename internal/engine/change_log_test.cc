#include "internal/engine/change_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testutil/testutil.h"

namespace korvane::engine {
namespace {

TEST(ChangeLogTest, DurableWaitsForEarlierNumbers) {
  ChangeLog log;
  log.Init(4, 0, 0);
  uint64_t five = log.Reserve(1);
  uint64_t six = log.Reserve(1);
  ASSERT_EQ(five, 5u);
  ASSERT_EQ(six, 6u);
  log.Settle(six);
  EXPECT_EQ(log.Durable(), 4u);
  log.Settle(five);
  EXPECT_EQ(log.Durable(), 6u);
  // A group reserves consecutive numbers under one first number.
  EXPECT_EQ(log.Reserve(3), 7u);
  EXPECT_EQ(log.Reserve(1), 10u);
}

TEST(ChangeLogTest, StartsAboveTheRestoreGap) {
  ChangeLog log;
  log.Init(100, 100, 100 + (uint64_t{1} << 40));
  EXPECT_EQ(log.Durable(), 100 + (uint64_t{1} << 40));
  EXPECT_EQ(log.Reserve(1), 101 + (uint64_t{1} << 40));
}

TEST(ChangeLogTest, Wait) {
  ChangeLog log;
  log.Init(0, 0, 0);
  auto bg = platform::sync::Context::Background();
  std::thread writer([&] { log.Settle(log.Reserve(1)); });
  EXPECT_OK(log.Wait(bg, 0));
  writer.join();
  EXPECT_OK(log.Wait(bg, 0));  // already above

  auto ctx = platform::sync::Context::WithCancel(bg);
  std::thread canceller([&] { ctx.Cancel(); });
  platform::Error err = log.Wait(ctx, 1);
  canceller.join();
  EXPECT_TRUE(platform::errors::Is(err, platform::errors::Canceled())) << err.Message();

  err = log.Wait(platform::sync::Context::WithTimeout(bg, std::chrono::milliseconds(20)), 1);
  EXPECT_TRUE(platform::errors::Is(err, platform::errors::DeadlineExceeded())) << err.Message();
}

TEST(ChangeLogTest, OneRiseWakesEveryWaiter) {
  ChangeLog log;
  log.Init(0, 0, 0);
  auto bg = platform::sync::Context::Background();
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; i++) {
    ts.emplace_back([&] {
      if (log.Wait(bg, 0).ok()) woken++;
    });
  }
  log.Settle(log.Reserve(1));
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 16);
}

}  // namespace
}  // namespace korvane::engine
