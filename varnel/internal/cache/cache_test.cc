#include "varnel/internal/cache/cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "varnel/internal/cache/clockpro.h"
#include "varnel/internal/manual/manual.h"

namespace varnel::cache {
namespace {

using base::DiskFileNum;

constexpr int64_t kMiB = int64_t{1} << 20;

Value* MakeValue(size_t n, char fill = 'x') {
  Value* v = Value::Alloc(n);
  std::memset(v->RawBuffer().data(), fill, n);
  return v;
}

// Sets a fresh n-byte block and gives back the caller's reference.
void Put(Handle& h, uint64_t file, uint64_t offset, size_t n) {
  Value* v = MakeValue(n);
  h.Set(DiskFileNum{file}, offset, v);
  v->Release();
}

uint64_t DataBytes() {
  return manual::GetMetrics().in_use_bytes[static_cast<size_t>(manual::Purpose::kBlockCacheData)];
}
uint64_t MapBytes() {
  return manual::GetMetrics().in_use_bytes[static_cast<size_t>(manual::Purpose::kBlockCacheMap)];
}

TEST(Cache, ShardCounts) {
  struct Case {
    int64_t size;
    int procs;
    int want;
  } cases[] = {
      {1 << 30, 1, 4},            // one processor
      {64 * kMiB, 8, 4},          // 32 shards would hold 2 MiB each
      {int64_t{1} << 30, 8, 32},  // 32 MiB each
      {128 * kMiB, 8, 32},        // exactly 4 MiB each
      {128 * kMiB - 1, 8, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShardCountFor(c.size, c.procs), c.want) << c.size << " " << c.procs;
  }
  // The remainder of a size that does not divide is unused.
  Cache* c = Cache::NewWithShards(10, 3);
  EXPECT_EQ(c->NumShards(), 3);
  EXPECT_EQ(c->MaxSize(), 10);
  for (int i = 0; i < 3; i++) EXPECT_EQ(c->ShardAt(i).GetState().max_size, 3);
  c->Unref();
}

TEST(Cache, ValueLifecycle) {
  const uint64_t before = DataBytes();
  EXPECT_EQ(Value::Alloc(0), nullptr);
  Release(nullptr);
  Value::Free(nullptr);
  EXPECT_TRUE(RawBuffer(nullptr).empty());

  Value* v = Value::Alloc(100);
  EXPECT_EQ(v->Refs(), 1);
  EXPECT_EQ(RawBuffer(v).size(), 100u);
  EXPECT_EQ(DataBytes(), before + 100);
  v->Truncate(40);
  EXPECT_EQ(v->RawBuffer().size(), 40u);
  EXPECT_THROW(v->Truncate(101), platform::Panic);
  v->Acquire();
  EXPECT_THROW(Value::Free(v), platform::Panic);  // as if the cache held it
  v->Release();
  Value::Free(v);
  EXPECT_EQ(DataBytes(), before);  // the capacity, not the truncated length, is given back
}

TEST(Cache, HandlesKeepStoresApart) {
  Cache* c = Cache::NewWithShards(1 * kMiB, 4);
  Handle h1 = c->NewHandle();
  Handle h2 = c->NewHandle();
  EXPECT_EQ(h1.ID(), 1u);
  EXPECT_EQ(h2.ID(), 2u);
  c->Unref();  // the handles keep the cache alive

  Value* v1 = MakeValue(10, 'a');
  Value* v2 = MakeValue(20, 'b');
  h1.Set(DiskFileNum{7}, 0, v1);
  h2.Set(DiskFileNum{7}, 0, v2);
  v1->Release();
  v2->Release();
  Value* g1 = h1.Get(DiskFileNum{7}, 0);
  Value* g2 = h2.Get(DiskFileNum{7}, 0);
  ASSERT_NE(g1, nullptr);
  ASSERT_NE(g2, nullptr);
  EXPECT_EQ(g1->RawBuffer()[0], 'a');
  EXPECT_EQ(g2->RawBuffer()[0], 'b');
  EXPECT_EQ(c->Metrics().count, 2);
  EXPECT_EQ(c->Metrics().size, 30);

  // Replacing a block swaps the value; the old one lives on for its holder.
  Put(h1, 7, 0, 15);
  EXPECT_EQ(g1->RawBuffer()[0], 'a');
  g1->Release();
  g2->Release();
  EXPECT_EQ(c->Size(), 35);

  h1.Delete(DiskFileNum{7}, 0);
  h1.Delete(DiskFileNum{7}, 0);  // absent: nothing
  EXPECT_EQ(h1.Get(DiskFileNum{7}, 0), nullptr);
  Value* still = h2.Get(DiskFileNum{7}, 0);
  ASSERT_NE(still, nullptr);
  still->Release();
  const Metrics m = c->Metrics();
  EXPECT_EQ(m.hits, 3);
  EXPECT_EQ(m.misses, 1);

  // Setting a value that is already cached is misuse.
  Value* dup = h2.Get(DiskFileNum{7}, 0);
  EXPECT_THROW(h2.Set(DiskFileNum{8}, 0, dup), platform::Panic);
  dup->Release();

  h1.Close();
  EXPECT_THROW((void)h1.Get(DiskFileNum{7}, 0), platform::Panic);
  h1.Close();  // idempotent
  h2.Close();
}

TEST(Cache, CountersReturnToZero) {
  const uint64_t data = DataBytes(), map = MapBytes();
  Cache* c = Cache::NewWithShards(4 * kMiB, 4);
  EXPECT_GT(MapBytes(), map);
  Handle h = c->NewHandle();
  for (uint64_t i = 0; i < 2000; i++) Put(h, i % 7, i * 4096, 4096);
  Value* held = h.Get(DiskFileNum{1999 % 7}, 1999 * 4096);
  ASSERT_NE(held, nullptr);
  c->Unref();
  h.Close();  // frees every shard; the held value lives on
  EXPECT_EQ(DataBytes(), data + 4096);
  EXPECT_EQ(MapBytes(), map);
  held->Release();
  EXPECT_EQ(DataBytes(), data);
}

// A reservation outlives every other holder of its cache (a memtable freed by a leaked
// iterator after its store closed): giving it back still reaches a live cache.
TEST(Cache, ReservationKeepsTheCacheAlive) {
  Cache* c = Cache::NewWithShards(4 * 1000, 4);
  auto release = c->Reserve(400);
  Handle h = c->NewHandle();
  h.Close();
  c->Unref();
  EXPECT_EQ(c->ShardAt(0).GetState().reserved_size, 100);
  release();  // the last reference: frees the cache, clean under ASan
}

TEST(Cache, Reserve) {
  Cache* c = Cache::NewWithShards(4 * 1000, 4);
  Handle h = c->NewHandle();
  c->Unref();
  for (uint64_t i = 0; i < 8; i++) Put(h, 1, i * 100, 100);
  EXPECT_GT(c->Size(), 0);

  // More than a shard's capacity: every shard's target is 1 byte, so nothing stays.
  auto release = c->Reserve(5000);
  EXPECT_EQ(c->Size(), 0);
  for (int i = 0; i < 4; i++) {
    const Shard::State s = c->ShardAt(i).GetState();
    EXPECT_EQ(s.reserved_size, 1250);
    EXPECT_LE(s.cold_target, 1);
  }
  Put(h, 2, 100, 100);
  EXPECT_EQ(c->Size(), 0);
  EXPECT_EQ(h.Get(DiskFileNum{2}, 100), nullptr);

  release();
  EXPECT_THROW(release(), platform::Panic);
  Put(h, 2, 100, 100);
  Value* v = h.Get(DiskFileNum{2}, 100);
  ASSERT_NE(v, nullptr);
  v->Release();
  // A block larger than its shard is not cached, and the caller's reference is untouched.
  Value* big = MakeValue(1001);
  h.Set(DiskFileNum{3}, 0, big);
  EXPECT_EQ(big->Refs(), 1);
  EXPECT_EQ(h.Get(DiskFileNum{3}, 0), nullptr);
  big->Release();
}

// A one-shard cache, for following the CLOCK-Pro state exactly.
class ClockProTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = Cache::NewWithShards(1000, 1);
    h_ = cache_->NewHandle();
    cache_->Unref();
  }
  void TearDown() override { h_.Close(); }

  Shard& shard() { return cache_->ShardAt(0); }
  Key K(uint64_t file, uint64_t off) { return Key{h_.ID(), file, off}; }
  EntryType TypeOf(uint64_t file, uint64_t off) {
    EntryType t;
    EXPECT_TRUE(shard().EntryTypeOf(K(file, off), &t));
    return t;
  }
  // Fills file 1 with 100-byte blocks until one falls to a test entry; its offset.
  uint64_t FillUntilTest() {
    for (uint64_t i = 0; i < 100; i++) {
      Put(h_, 1, i, 100);
      for (uint64_t j = 0; j <= i; j++) {
        EntryType t;
        if (shard().EntryTypeOf(K(1, j), &t) && t == EntryType::kTest) return j;
      }
    }
    ADD_FAILURE() << "no test entry";
    return 0;
  }
  // A test entry with nothing resident beside it, so that setting it evicts nothing.
  uint64_t LoneTestEntry() {
    const uint64_t off = FillUntilTest();
    for (uint64_t j = 0; j < 100; j++) {
      EntryType t;
      if (shard().EntryTypeOf(K(1, j), &t) && t != EntryType::kTest) h_.Delete(DiskFileNum{1}, j);
    }
    const Shard::State s = shard().GetState();
    EXPECT_EQ(s.size_hot + s.size_cold, 0);
    EXPECT_GE(s.count_test, 1);
    return off;
  }

  Cache* cache_ = nullptr;
  Handle h_;
};

TEST_F(ClockProTest, TestEntryComesBackHot) {
  const uint64_t off = LoneTestEntry();
  // A lookup of a test entry is a miss, and joins a read when asked.
  const int64_t misses = shard().Misses();
  ReadEntry* re = nullptr;
  EXPECT_EQ(shard().GetWithMaybeReadEntry(K(1, off), &re), nullptr);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(shard().Misses(), misses + 1);
  re->UnrefAndTryRemoveFromMap();

  // Lend 600 bytes and take them back: the cold target falls to 400 and stays there.
  cache_->Reserve(600)();
  ASSERT_EQ(shard().GetState().cold_target, 400);
  Put(h_, 1, off, 150);
  const Shard::State after = shard().GetState();
  EXPECT_EQ(TypeOf(1, off), EntryType::kHot);
  EXPECT_EQ(after.cold_target, 550);
  EXPECT_EQ(after.count_test, 0);
  EXPECT_EQ(after.size_test, 0);
  EXPECT_EQ(after.size_hot, 150);

  // A third set while resident only replaces the value.
  Put(h_, 1, off, 120);
  EXPECT_EQ(TypeOf(1, off), EntryType::kHot);
  const Shard::State third = shard().GetState();
  EXPECT_EQ(third.cold_target, 550);
  EXPECT_EQ(third.size_hot, 120);
}

TEST_F(ClockProTest, ColdTargetRaiseIsCapped) {
  const uint64_t off = LoneTestEntry();
  auto release = cache_->Reserve(600);  // target 400, cold target 400
  Put(h_, 1, off, 150);
  EXPECT_EQ(TypeOf(1, off), EntryType::kHot);
  EXPECT_EQ(shard().GetState().cold_target, 400);
  release();
}

TEST_F(ClockProTest, DeleteRemovesTestEntry) {
  const uint64_t off = FillUntilTest();
  ASSERT_EQ(shard().GetState().size_test, 100);
  h_.Delete(DiskFileNum{1}, off);
  EntryType t;
  EXPECT_FALSE(shard().EntryTypeOf(K(1, off), &t));
  EXPECT_EQ(shard().GetState().size_test, 0);
  EXPECT_EQ(shard().GetState().count_test, 0);
}

TEST_F(ClockProTest, LongerReplacementEvicts) {
  for (uint64_t i = 0; i < 9; i++) Put(h_, 1, i, 100);
  EXPECT_EQ(shard().GetState().size_cold, 900);
  Put(h_, 1, 0, 300);  // 1100 bytes resident: the cold hand runs at once
  const Shard::State s = shard().GetState();
  EXPECT_LT(s.size_hot + s.size_cold, 1000);
  EXPECT_GT(s.count_test, 0);
}

TEST_F(ClockProTest, EvictFileInRuns) {
  for (uint64_t i = 0; i < 12; i++) Put(h_, 5, i, 10);
  for (uint64_t i = 0; i < 10; i++) Put(h_, 6, i, 10);
  Put(h_, 7, 0, 10);
  ASSERT_EQ(shard().GetState().blocks, 23u);
  // 12 blocks: runs of 5, 5 and 2.
  EXPECT_TRUE(shard().EvictFileRun(h_.ID(), 5));
  EXPECT_EQ(shard().GetState().blocks, 18u);
  EXPECT_TRUE(shard().EvictFileRun(h_.ID(), 5));
  EXPECT_FALSE(shard().EvictFileRun(h_.ID(), 5));
  EXPECT_EQ(shard().GetState().blocks, 11u);
  // Exactly 10: the second run empties the ring on its fifth entry.
  EXPECT_TRUE(shard().EvictFileRun(h_.ID(), 6));
  EXPECT_FALSE(shard().EvictFileRun(h_.ID(), 6));
  EXPECT_FALSE(shard().EvictFileRun(h_.ID(), 6));  // nothing left
  EXPECT_EQ(shard().GetState().blocks, 1u);
  EXPECT_EQ(shard().GetState().files, 1u);
  // Through the handle, over every shard; other files stay.
  Put(h_, 5, 3, 10);
  h_.EvictFile(DiskFileNum{5});
  EXPECT_EQ(h_.Get(DiskFileNum{5}, 3), nullptr);
  Value* v = h_.Get(DiskFileNum{7}, 0);
  ASSERT_NE(v, nullptr);
  v->Release();
}

TEST(Cache, KeyString) { EXPECT_EQ(String(Key{1, 22, 333}), "1/22/333"); }

}  // namespace
}  // namespace varnel::cache
