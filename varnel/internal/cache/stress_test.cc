#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "platform/sync/sync.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/internal/cache/clockpro.h"
#include "varnel/internal/manual/manual.h"

namespace varnel::cache {
namespace {

using base::DiskFileNum;

uint64_t Counter(manual::Purpose p) {
  return manual::GetMetrics().in_use_bytes[static_cast<size_t>(p)];
}

// A block's bytes are a function of its key, so a reader can tell a wrong or torn block.
uint8_t FillByte(uint64_t file, uint64_t offset, size_t len) {
  return static_cast<uint8_t>(file * 31 + offset * 7 + len);
}

// Eight threads run random operations on a four-shard cache. Every shard checks its
// consistency after each change; readers check the bytes of what they get; resident bytes
// stay within each shard's target plus one block; and the data and map counters return to
// where they were once the last reference is gone.
TEST(CacheStress, RandomOperations) {
  const uint64_t data_before = Counter(manual::Purpose::kBlockCacheData);
  const uint64_t map_before = Counter(manual::Purpose::kBlockCacheMap);
  constexpr int kThreads = 8;
  constexpr int kShards = 4;
  constexpr int64_t kCapacity = 4 << 20;
  constexpr size_t kMaxBlock = 64 << 10;
  constexpr int kOps = 20000;
  Cache* c = Cache::NewWithShards(kCapacity, kShards);
  std::vector<Handle> handles;
  handles.push_back(c->NewHandle());
  handles.push_back(c->NewHandle());
  c->Unref();

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      auto fill = [](Value* v, uint64_t file, uint64_t offset) {
        std::memset(v->RawBuffer().data(), FillByte(file, offset, v->Len()), v->Len());
      };
      auto check = [&](Value* v, uint64_t file, uint64_t offset) {
        auto b = v->RawBuffer();
        const uint8_t want = FillByte(file, offset, b.size());
        if (b.empty() || b.front() != want || b.back() != want) failed = true;
      };
      for (int i = 0; i < kOps && !failed; i++) {
        Handle& h = handles[rng() % handles.size()];
        const uint64_t file = rng() % 16;
        const uint64_t offset = (rng() % 64) * kMaxBlock;
        const DiskFileNum fn{file};
        const int op = static_cast<int>(rng() % 100);
        if (op < 45) {
          if (Value* v = h.Get(fn, offset)) {
            check(v, file, offset);
            v->Release();
          }
        } else if (op < 70) {
          platform::sync::Context ctx =
              platform::sync::Context::WithCancel(platform::sync::Context::Background());
          const bool cancel = rng() % 8 == 0;
          if (cancel) ctx.Cancel();
          ReadResult r = h.GetWithReadHandle(&ctx, fn, offset);
          if (r.value != nullptr) {
            check(r.value, file, offset);
            r.value->Release();
          } else if (r.read_handle.Valid()) {
            if (rng() % 10 == 0) {
              // The reader keeps its error; the handle keeps nothing of it.
              const platform::Error err = platform::errors::New("injected");
              r.read_handle.SetReadError(err);
              EXPECT_TRUE(err);
            } else {
              Value* v = Value::Alloc(1 + rng() % kMaxBlock);
              fill(v, file, offset);
              r.read_handle.SetReadValue(v);
              v->Release();
            }
          } else if (!cancel) {
            failed = true;  // only a cancelled wait ends without value or turn
          }
        } else if (op < 88) {
          Value* v = Value::Alloc(1 + rng() % kMaxBlock);
          fill(v, file, offset);
          h.Set(fn, offset, v);
          v->Release();
        } else if (op < 96) {
          h.Delete(fn, offset);
        } else if (op < 98) {
          h.EvictFile(fn);
        } else {
          auto release = c->Reserve(static_cast<int64_t>(rng() % (2 * kCapacity)));
          std::this_thread::yield();
          release();
        }
        if (i % 64 == 0) {
          for (int s = 0; s < kShards; s++) {
            const Shard::State st = c->ShardAt(s).GetState();
            const int64_t target = std::max<int64_t>(st.max_size - st.reserved_size, 1);
            if (st.size_hot + st.size_cold > target + static_cast<int64_t>(kMaxBlock)) {
              failed = true;
            }
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  const Metrics m = c->Metrics();
  EXPECT_GT(m.hits, 0);
  EXPECT_GT(m.misses, 0);
  EXPECT_LE(m.size, kCapacity + kShards * static_cast<int64_t>(kMaxBlock));
  for (int s = 0; s < kShards; s++) EXPECT_EQ(c->ShardAt(s).read_shard.Len(), 0u);
  handles.clear();  // the last handle frees the cache
  EXPECT_EQ(Counter(manual::Purpose::kBlockCacheData), data_before);
  EXPECT_EQ(Counter(manual::Purpose::kBlockCacheMap), map_before);
}

// Lookups run without a lock beside writers that replace, evict and delete the blocks they look
// up in one small shard, so that nearly every write drops a value and moves slots: a lookup
// must never hand out a block of another key, nor one already freed (the sanitizers' builds
// see the latter), and every block's bytes are released once the cache is gone.
TEST(CacheStress, LockFreeLookupsBesideDroppingWriters) {
  const uint64_t data_before = Counter(manual::Purpose::kBlockCacheData);
  constexpr int kReaders = ReaderSlots::kSlots + 4;  // some share a slot
  constexpr int kWriters = 3;
  // Writers go on past kWrites until the readers have looked up kLookups blocks between them:
  // a loaded machine may start the readers only after a fixed number of writes is long done.
  constexpr int kWrites = 1000;
  constexpr int kMaxWrites = 200 * kWrites;
  constexpr int64_t kLookups = 20000;
  constexpr size_t kBlock = 1024;
  Cache* c = Cache::NewWithShards(8 * kBlock, 1);
  Handle h = c->NewHandle();
  c->Unref();
  std::atomic<int> writers_left{kWriters};
  std::atomic<int64_t> wrong{0}, hits{0}, lookups{0};
  std::latch start(kWriters + kReaders);
  std::vector<std::thread> ts;
  for (int t = 0; t < kWriters; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      start.arrive_and_wait();
      for (int i = 0; i < kMaxWrites && (i < kWrites || lookups.load() < kLookups); i++) {
        const uint64_t file = rng() % 2, offset = rng() % 32;
        const int op = static_cast<int>(rng() % 20);
        if (op == 0) {
          h.EvictFile(DiskFileNum{file});
        } else if (op < 4) {
          h.Delete(DiskFileNum{file}, offset);
        } else {
          Value* v = Value::Alloc(kBlock - rng() % 64);
          std::memset(v->RawBuffer().data(), FillByte(file, offset, v->Len()), v->Len());
          h.Set(DiskFileNum{file}, offset, v);
          v->Release();
        }
      }
      writers_left--;
    });
  }
  for (int t = 0; t < kReaders; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      start.arrive_and_wait();
      while (writers_left.load() > 0) {
        lookups++;
        const uint64_t file = rng() % 2, offset = rng() % 32;
        if (Value* v = h.Get(DiskFileNum{file}, offset)) {
          auto b = v->RawBuffer();
          const uint8_t want = FillByte(file, offset, b.size());
          if (b.front() != want || b.back() != want) wrong++;
          hits++;
          v->Release();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  h.Close();
  EXPECT_EQ(Counter(manual::Purpose::kBlockCacheData), data_before);
}

}  // namespace
}  // namespace varnel::cache
