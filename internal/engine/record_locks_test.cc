#include "internal/engine/record_locks.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace korvane::engine
