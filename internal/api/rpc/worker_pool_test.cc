#include "internal/api/rpc/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::rpc {
namespace {

// Waits until `done` holds, for at most 60 s, so that a fault fails the test with what never
// happened instead of hanging it.
testing::AssertionResult Eventually(const std::function<bool()>& done,
                                    std::string_view never = "the condition never held") {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return testing::AssertionFailure() << never;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return testing::AssertionSuccess();
}

TEST(WorkerPoolTest, ACallPastTheCapWaitsForAWorker) {
  WorkerPool pool(1, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  pool.Spawn([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ran++;
  });
  pool.Spawn([&] { ran++; });
  EXPECT_EQ(pool.Workers(), 1u);
  EXPECT_EQ(pool.Queued(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  pool.Close();
  EXPECT_EQ(ran.load(), 2);
}

// Calls handed one after another to a pool with an idle worker all run on that one worker; once
// it retires, the next call starts a new one.
TEST(WorkerPoolTest, AnIdleWorkerIsReusedUntilItRetires) {
  WorkerPool pool(4, std::chrono::milliseconds(2000));
  std::set<std::thread::id> threads;
  std::mutex mu;
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(Eventually([&] { return i == 0 || pool.Idle() == 1; }));
    std::atomic<bool> done{false};
    pool.Spawn([&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
  }
  EXPECT_EQ(pool.Started(), 1u);
  EXPECT_EQ(threads.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
  std::atomic<bool> ran{false};
  pool.Spawn([&] { ran = true; });
  pool.Close();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool.Started(), 2u);
}

// Spawners on many threads, workers spawning more, and workers retiring at once while calls are
// handed to them: every function runs exactly once, the cap holds, and Close waits for all.
TEST(WorkerPoolTest, ConcurrentSpawnsRunEachFunctionOnceWithinTheCap) {
  for (const auto idle : {std::chrono::milliseconds(1), std::chrono::milliseconds(10000)}) {
    SCOPED_TRACE(idle.count());
    constexpr size_t kCap = 6;
    constexpr int kSpawners = 8, kPerSpawner = 2000;
    WorkerPool pool(kCap, idle);
    std::atomic<int> running{0}, most{0}, ran{0};
    auto task = [&] {
      const int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      ran++;
      running--;
    };
    std::vector<std::thread> spawners;
    for (int t = 0; t < kSpawners; t++) {
      spawners.emplace_back([&, t] {
        for (int i = 0; i < kPerSpawner; i++) {
          if (i % 4 == 0) {
            pool.Spawn([&] {
              task();
              pool.Spawn(task);
            });
          } else {
            pool.Spawn(task);
          }
          // Pauses about as long as the short idle time, so workers retire while calls come.
          if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900 + 50 * t));
        }
      });
    }
    for (auto& s : spawners) s.join();
    pool.Close();
    EXPECT_EQ(ran.load(), kSpawners * kPerSpawner * 5 / 4);
    EXPECT_LE(static_cast<size_t>(most.load()), kCap);
    EXPECT_EQ(pool.Workers(), 0u);
  }
}

}  // namespace
}  // namespace korvane::rpc
