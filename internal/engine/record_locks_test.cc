#include "internal/engine/record_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace korvane::engine {
namespace {

std::vector<std::string> KeysInShard(RecordLocks& l, int shard, size_t n) {
  std::vector<std::string> out;
  for (int i = 0; out.size() < n; i++) {
    std::string k = "key" + std::to_string(i);
    if (l.ShardOf(k) == shard) out.push_back(k);
  }
  return out;
}

TEST(RecordLocksTest, SerialisesOneKey) {
  RecordLocks locks(7);
  int counter = 0;  // unsynchronised on purpose: the record lock is the only guard
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        RecordLocks::Guard g = locks.LockOne("hot");
        counter++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(RecordLocksTest, LockAllOrdersAndDeduplicates) {
  RecordLocks locks(7);
  {
    RecordLocks::Guard g = locks.LockAll({"b", "a", "b"});
    // Held once: a second task can take neither key.
    std::atomic<bool> got{false};
    std::thread t([&] {
      RecordLocks::Guard g2 = locks.LockOne("b");
      got = true;
    });
    g.Release();
    t.join();
    EXPECT_TRUE(got);
  }
  // Opposite orders of the same keys never deadlock.
  std::thread a([&] {
    for (int i = 0; i < 2000; i++) RecordLocks::Guard g = locks.LockAll({"A", "B"});
  });
  std::thread b([&] {
    for (int i = 0; i < 2000; i++) RecordLocks::Guard g = locks.LockAll({"B", "A"});
  });
  a.join();
  b.join();
}

TEST(RecordLocksTest, LockObjectsAreReused) {
  RecordLocks locks(11);
  std::vector<std::string> k = KeysInShard(locks, 5, 70);
  EXPECT_EQ(locks.FreeCount(5), 0u);
  { RecordLocks::Guard g = locks.LockOne(k[0]); }
  EXPECT_EQ(locks.FreeCount(5), 1u);
  {
    RecordLocks::Guard g = locks.LockOne(k[1]);  // takes the idle object
    EXPECT_EQ(locks.FreeCount(5), 0u);
  }
  // 70 keys held at once go idle together: 64 objects are kept, the rest dropped.
  { RecordLocks::Guard g = locks.LockAll(k); }
  EXPECT_EQ(locks.FreeCount(5), RecordLocks::kMaxFree);
}

// A write handed on leaves the lock to the next chained taker at once, with itself as the one
// to wait for; an ordinary taker instead waits until it finished. The lock object stays with
// the key while the write is in flight, and a write abandoned unfinished fails its followers.
TEST(RecordLocksTest, HandedOnWritesChainAndOrdinaryTakersWaitForThem) {
  RecordLocks locks(3);
  const int shard = locks.ShardOf("hot");
  auto first = std::make_shared<InFlight>(nullptr);
  std::optional<RecordLocks::Chained> a;
  a.emplace(locks, "hot");
  EXPECT_EQ(a->Prev(), nullptr);
  a->HandOn(first);
  {
    RecordLocks::Chained b = locks.LockChained("hot");
    EXPECT_EQ(b.Prev(), first);
  }
  EXPECT_EQ(locks.FreeCount(shard), 0u) << "recycled while a write is in flight";
  std::atomic<bool> got{false};
  std::thread t([&] {
    RecordLocks::Guard g = locks.LockOne("hot");
    got = true;
  });
  // Nothing but the finish can let the ordinary taker in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  first->Finish(platform::Error());
  t.join();
  a.reset();
  EXPECT_EQ(locks.FreeCount(shard), 1u);

  auto abandoned = std::make_shared<InFlight>(nullptr);
  {
    RecordLocks::Chained c = locks.LockChained("hot");
    EXPECT_EQ(c.Prev(), nullptr) << "a finished write is no one's predecessor";
    c.HandOn(abandoned);
  }
  EXPECT_TRUE(abandoned->Finished());
  EXPECT_TRUE(abandoned->Wait());
}

}  // namespace
}  // namespace korvane::engine
