/*
 * Checks the numbering of the change log and the wake-ups of its waiters. The first tests run on
 * one thread and pin down which numbers Reserve gives and how far Durable rises as they settle.
 * The others block threads in Wait and release them by a settled number, a cancel or a timeout.
 * The last repeats a rise over many rounds, to catch a waiter left asleep or woken before the
 * shared work is done.
 */
#include "internal/engine/change_log.h"

#include <gtest/gtest.h>

#include <chrono>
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
  // With 5 still pending, the durable number can reach only 5 - 1 = 4; settling 5 then releases
  // both at once.
  log.Settle(six);
  EXPECT_EQ(log.Durable(), 4u);
  log.Settle(five);
  EXPECT_EQ(log.Durable(), 6u);
  // A group reserves consecutive numbers under one first number.
  EXPECT_EQ(log.Reserve(3), 7u);
  // The group took 7, 8 and 9.
  EXPECT_EQ(log.Reserve(1), 10u);
}

TEST(ChangeLogTest, StartsAboveTheRestoreGap) {
  ChangeLog log;
  // The end of the gap wins over the last stored number, and the next number is one above it.
  log.Init(100, 100, 100 + (uint64_t{1} << 40));
  EXPECT_EQ(log.Durable(), 100 + (uint64_t{1} << 40));
  EXPECT_EQ(log.Reserve(1), 101 + (uint64_t{1} << 40));
}

TEST(ChangeLogTest, Wait) {
  ChangeLog log;
  log.Init(0, 0, 0);
  auto bg = platform::sync::Context::Background();
  // The settle may come before or after Wait begins to sleep; both must return without error.
  std::thread writer([&] { log.Settle(log.Reserve(1)); });
  EXPECT_OK(log.Wait(bg, 0));
  writer.join();
  EXPECT_OK(log.Wait(bg, 0));  // already above

  auto ctx = platform::sync::Context::WithCancel(bg);
  std::thread canceller([&] { ctx.Cancel(); });
  // Durable is 1 and nothing settles any more, so only the context can end this wait and the next.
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
  // Threads that have not reached Wait yet return at once; those asleep need the wake-up passed
  // on.
  log.Settle(log.Reserve(1));
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 16);
}

TEST(ChangeLogTest, TheFirstWokenRunsItsWorkBeforeTheOthersWake) {
  ChangeLog log;
  log.Init(0, 0, 0);
  auto bg = platform::sync::Context::Background();
  // One number settles per round, so Durable is round - 1 at its start.
  for (uint64_t round = 1; round <= 20; round++) {
    std::atomic<uint64_t> warmed{0};
    std::atomic<int> firsts{0}, early{0}, woken{0};
    auto first = [&](uint64_t, uint64_t durable) {
      firsts++;
      // Gives a waiter woken too soon the chance to run before warmed is set, and so be counted as
      // early.
      std::this_thread::yield();
      warmed.store(durable);
    };
    // Waiters ahead of the log sleep first, so that the one woken is often one that stays: it
    // has to pass the wake-up on.
    auto ahead_ctx = platform::sync::Context::WithCancel(bg);
    std::vector<std::thread> ahead, ts;
    for (int i = 0; i < 4; i++) {
      ahead.emplace_back([&] { (void)log.Wait(ahead_ctx, round + 100, first); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int i = 0; i < 8; i++) {
      ts.emplace_back([&] {
        // A lost wake-up would leave it asleep until its deadline.
        auto ctx = platform::sync::Context::WithTimeout(bg, std::chrono::seconds(10));
        if (!log.Wait(ctx, round - 1, first).ok() || ctx.Err()) return;
        woken++;
        if (warmed.load() < round) early++;
      });
    }
    // Each counted waiter leaves only through the wake-up's path, never the early return.
    for (int i = 0; i < 100000 && log.Waiting() < 12; i++) std::this_thread::yield();
    ASSERT_EQ(log.Waiting(), 12u);
    log.Settle(log.Reserve(1));
    // Joined before the cancel below, whose own wake-up of all sleepers would hide a lost one.
    for (auto& t : ts) t.join();
    ahead_ctx.Cancel();
    for (auto& t : ahead) t.join();
    EXPECT_EQ(woken.load(), 8) << round;
    EXPECT_EQ(early.load(), 0) << round;
    EXPECT_GE(firsts.load(), 1) << round;
  }
}

}  // namespace
}  // namespace korvane::engine
