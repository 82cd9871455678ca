/*
 * Runs the cache through a fixture whose create and release callbacks count their calls and mark
 * each item live or dead. Touch takes a value through Get and gives it back at once, while tests
 * that need an item pinned keep the ValueRef themselves. Creation runs on the calling thread, but
 * dropped values are usually released on a shard's own thread, so release totals are compared only
 * after Close has joined those threads.
 */
#include "varnel/internal/genericcache/genericcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "platform/testutil/testutil.h"

namespace varnel::genericcache {
namespace {

using namespace std::chrono_literals;

struct TestKey {
  uint64_t n;
  // The remainder stays in [0, shards), as the cache requires, and lets a test pick a shard
  // through the key: with 4 shards, 0, 4 and 8 all share shard 0.
  int Shard(int shards) const { return static_cast<int>(n % shards); }
  friend bool operator==(const TestKey&, const TestKey&) = default;
};
struct TestKeyHash {
  size_t operator()(const TestKey& k) const { return std::hash<uint64_t>()(k.n); }
};

struct Item {
  uint64_t key = 0;
  // Set by the create callback and cleared by the release callback, often on different threads.
  // The atomic also makes Item non-copyable, so it has to be filled in place.
  std::atomic<bool> live{false};
};

using TestCache = Cache<TestKey, Item, TestKeyHash>;

// Counts creations and releases; a release of a value twice, or of one never made, fails.
class GenericCacheTest : public ::testing::Test {
 protected:
  void Init(int64_t size, int shards) {
    cache_.Init(
        size, shards,
        [this](base::Context*, const TestKey& k, TestCache::ValueRef ref) -> platform::Error {
          creates_++;
          // Returns before live is set, so passing a failed item to the release callback would set
          // bad_release_.
          if (fail_.load()) return platform::errors::New("create failed");
          if (slow_.load()) std::this_thread::sleep_for(20ms);  // a slow creation
          ref.Value()->key = k.n;
          ref.Value()->live = true;
          return platform::Error();
        },
        [this](Item* it) {
          // The exchange clears the flag and reads its old value in one step, so a second release
          // of the same item finds false.
          if (!it->live.exchange(false)) bad_release_ = true;
          releases_++;
        });
  }
  Item* Get(uint64_t n, TestCache::ValueRef* ref) {
    auto r = cache_.FindOrCreate(nullptr, TestKey{n});
    EXPECT_OK(r);
    *ref = std::move(*r);
    return ref->Value();
  }
  void Touch(uint64_t n) {
    TestCache::ValueRef ref;
    EXPECT_EQ(Get(n, &ref)->key, n);
    ref.Unref();
  }

  TestCache cache_;
  std::atomic<int> creates_{0}, releases_{0};
  std::atomic<bool> fail_{false}, slow_{false}, bad_release_{false};
};

TEST_F(GenericCacheTest, CapacityIsTheQuotientRoundedUp) {
  Init(10, 4);                                    // 3 per shard
  for (uint64_t i = 0; i < 6; i++) Touch(i * 4);  // all in shard 0
  EXPECT_EQ(cache_.Metrics().count, 3);
  cache_.Close();  // joins the release tasks once they have released everything
  // Three values were dropped to make room and Close released the other three.
  EXPECT_EQ(releases_.load(), 6);
  EXPECT_EQ(creates_.load(), 6);
  EXPECT_FALSE(bad_release_.load());
}

TEST_F(GenericCacheTest, OneCreationForManyCallers) {
  Init(100, 2);
  slow_ = true;
  std::vector<std::thread> ts;
  std::vector<Item*> got(20);
  std::vector<TestCache::ValueRef> refs(20);
  for (int i = 0; i < 20; i++) {
    ts.emplace_back([&, i] {
      auto r = cache_.FindOrCreate(nullptr, TestKey{7});
      ASSERT_OK(r);
      // Each thread writes only its own slot, and the references stay held until after the joins,
      // so the value cannot be released while the pointers are compared.
      refs[i] = std::move(*r);
      got[i] = refs[i].Value();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(creates_.load(), 1);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(got[i], got[0]);
    EXPECT_TRUE(got[i]->live.load());  // nobody saw it before it was made
    refs[i].Unref();
  }
  const Metrics m = cache_.Metrics();
  EXPECT_EQ(m.misses, 1);
  // A caller that finds the value still being created counts as a hit, then waits for it.
  EXPECT_EQ(m.hits, 19);
}

TEST_F(GenericCacheTest, FailedCreationReachesEveryWaiterAndIsRetried) {
  Init(100, 2);
  fail_ = true;
  slow_ = true;
  std::vector<std::thread> ts;
  std::atomic<int> errors{0};
  for (int i = 0; i < 20; i++) {
    ts.emplace_back([&] {
      auto r = cache_.FindOrCreate(nullptr, TestKey{7});
      if (!r.has_value() && r.error().Message() == "create failed") errors++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors.load(), 20);
  EXPECT_LE(creates_.load(), 20);  // a caller arriving after the failure creates again
  // The failing creator unlinks its node before waking the waiters, so neither an entry nor a test
  // node remains.
  EXPECT_EQ(cache_.Metrics().count, 0);
  NodeStatus st;
  EXPECT_FALSE(cache_.StatusOf(TestKey{7}, &st));

  fail_ = false;
  const int before = creates_.load();
  Touch(7);
  EXPECT_EQ(creates_.load(), before + 1);
  cache_.Close();
  EXPECT_EQ(releases_.load(), 1);  // a failed value is never released
  EXPECT_FALSE(bad_release_.load());
}

TEST_F(GenericCacheTest, TestNodeComesBackHotWithANewValue) {
  Init(4, 1);
  uint64_t test_key = 0;
  bool found = false;
  // With capacity 4, adding key 4 turns key 1 into a test node, but the same pass deletes it and
  // lowers the cold target from 4 to 3. Adding key 5 then drops key 4, which stays as the test
  // node found here.
  for (uint64_t i = 0; i < 20 && !found; i++) {
    Touch(i);
    for (uint64_t j = 0; j <= i; j++) {
      NodeStatus st;
      if (cache_.StatusOf(TestKey{j}, &st) && st == NodeStatus::kTest) {
        test_key = j;
        found = true;
        break;
      }
    }
  }
  ASSERT_TRUE(found);
  // Only the test node stays, so that asking for it again evicts nothing.
  for (uint64_t j = 0; j < 20; j++) {
    NodeStatus st;
    if (cache_.StatusOf(TestKey{j}, &st) && st != NodeStatus::kTest) cache_.Evict(TestKey{j});
  }
  const int64_t cold_target = cache_.ColdTarget(TestKey{test_key});
  const int before = creates_.load();
  TestCache::ValueRef ref;
  Item* it = Get(test_key, &ref);
  EXPECT_EQ(creates_.load(), before + 1);
  EXPECT_TRUE(it->live.load());
  NodeStatus st;
  ASSERT_TRUE(cache_.StatusOf(TestKey{test_key}, &st));
  EXPECT_EQ(st, NodeStatus::kHot);
  // The returning test node raises the target by one, capped at the capacity: here 3 becomes 4.
  EXPECT_EQ(cache_.ColdTarget(TestKey{test_key}), std::min<int64_t>(cold_target + 1, 4));
  ref.Unref();
}

TEST_F(GenericCacheTest, EvictMetricsAndClose) {
  Init(10, 1);
  for (uint64_t i = 0; i < 14; i++) Touch(i);
  int64_t resident = 0, test = 0;
  for (uint64_t i = 0; i < 14; i++) {
    NodeStatus st;
    if (!cache_.StatusOf(TestKey{i}, &st)) continue;
    (st == NodeStatus::kTest ? test : resident)++;
  }
  const Metrics m = cache_.Metrics();
  EXPECT_EQ(m.count, resident);
  EXPECT_EQ(m.size, test * 88 + resident * 216);

  cache_.Evict(TestKey{1000});  // absent: nothing
  // A resident key goes at once, released on this thread.
  uint64_t victim = 0;
  // Ends with the highest resident key, since later matches overwrite earlier ones.
  for (uint64_t i = 0; i < 14; i++) {
    NodeStatus st;
    if (cache_.StatusOf(TestKey{i}, &st) && st != NodeStatus::kTest) victim = i;
  }
  TestCache::ValueRef held;
  Get(victim, &held);
  // Evict unlinks the node and gives up the cache's own reference before it panics, which leaves
  // the held reference as the last one.
  EXPECT_THROW(cache_.Evict(TestKey{victim}), platform::Panic);
  held.Unref();  // the last reference: the release task releases it
  // The key is absent after that eviction, so this creates a second value for it.
  Touch(victim);

  // The predicate sees test nodes too, so their keys are also removed and returned, though they
  // have no value to release.
  std::vector<TestKey> gone = cache_.EvictAll([](const TestKey& k) { return k.n % 2 == 0; });
  for (const TestKey& k : gone) EXPECT_EQ(k.n % 2, 0u);
  for (uint64_t i = 0; i < 14; i += 2) {
    NodeStatus st;
    EXPECT_FALSE(cache_.StatusOf(TestKey{i}, &st));
  }
  cache_.Close();
  EXPECT_EQ(releases_.load(), creates_.load());
  EXPECT_FALSE(bad_release_.load());
}

TEST_F(GenericCacheTest, ConcurrentUse) {
  // The 64 keys fall 16 to a shard that has room for 4, so entries are replaced constantly while
  // other threads hold them.
  Init(16, 4);
  std::vector<std::thread> ts;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 20000; i++) {
        const uint64_t k = rng() % 64;
        auto r = cache_.FindOrCreate(nullptr, TestKey{k});
        if (!r.has_value()) {
          bad = true;
          continue;
        }
        // Replacement drops only the node's reference, so a held item must keep its key and stay
        // live until Unref.
        if (r->Value()->key != k || !r->Value()->live.load()) bad = true;
        r->Unref();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_LE(cache_.Metrics().count, 16);
  cache_.Close();
  EXPECT_EQ(releases_.load(), creates_.load());
  EXPECT_FALSE(bad_release_.load());
}

}  // namespace
}  // namespace varnel::genericcache
