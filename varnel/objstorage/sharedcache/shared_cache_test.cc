/*
 * Checks the cache against objects in an in-memory store, with the cache files in an in-memory
 * file system. Reads are compared with the object's own bytes, and the metrics tell whether they
 * came from the cache, how many blocks are held and what was evicted. Because misses are stored by
 * background workers, tests that depend on the cache's contents call WaitForWritesForTesting
 * before they look at the counters or read again.
 */
#include "varnel/objstorage/sharedcache/shared_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/objstorage/remote/mem_storage.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::objstorage::sharedcache {
namespace {

using vfs::vfstest::MemFS;

// An object of the in-memory store with its reader.
struct Object {
  std::string data;
  std::unique_ptr<remote::ObjectReader> reader;
};

// A fixed seed makes the bytes reproducible; random content lets a block served from the wrong
// place show up as a mismatch.
Object MakeObject(size_t size, uint32_t seed) {
  std::shared_ptr<remote::Storage> s = remote::NewInMem();
  Object o;
  std::mt19937 rng(seed);
  o.data.resize(size);
  for (char& c : o.data) c = char(rng());
  auto w = s->CreateObject("obj");
  EXPECT_OK((*w)->Write(o.data));
  EXPECT_OK((*w)->Close());
  o.reader = std::move(s->ReadObject(nullptr, "obj")->reader);
  return o;
}

// With the defaults one sharding block holds 4 cache blocks. Returns null after recording the
// failure.
std::unique_ptr<Cache> MustOpen(std::shared_ptr<MemFS> fs, int64_t size, int shards,
                                int64_t block = 4096, int64_t sharding = 16384) {
  Result<std::unique_ptr<Cache>> c = Cache::Open(fs, nullptr, "", block, sharding, size, shards);
  EXPECT_OK(c);
  return c ? std::move(*c) : nullptr;
}

TEST(SharedCache, RefusesBadBlockSizes) {
  auto fs = MemFS::New();
  // 512 divides its sharding block and is refused for being under 1024; 6144 is one and a half
  // blocks of 4096.
  struct Case {
    int64_t block, sharding;
    std::string err;
  } cases[] = {
      {1000, 1 << 20, "blockSize 1000 is not a power of 2"},
      {512, 1 << 20, "invalid block size 512 (must divide 1048576)"},
      {4096, 6144, "invalid block size 4096 (must divide 6144)"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Cache>> r =
        Cache::Open(fs, nullptr, "", c.block, c.sharding, 1 << 20, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(SharedCache, ReadsReturnTheRemoteBytesColdAndWarm) {
  auto fs = MemFS::New();
  // A size below sharding block size x shards is raised to it.
  std::unique_ptr<Cache> c = MustOpen(fs, 1, 3);
  Object o = MakeObject(200000, 1);
  const int64_t size = int64_t(o.data.size());
  std::mt19937 rng(7);
  // The first round starts with an empty cache, the second after the first one's writes have
  // finished. The 12 blocks hold 49152 of the 200000 bytes, so blocks must also be evicted.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 300; i++) {
      const int64_t off = int64_t(rng() % uint32_t(size));
      const size_t len = std::min<size_t>(1 + rng() % 40000, size_t(size - off));
      std::string got(len, '\0');
      ASSERT_OK(c->ReadAt(nullptr, DiskFileNum{5}, got, off, size, o.reader.get(), false));
      ASSERT_EQ(got, o.data.substr(size_t(off), len)) << off << "+" << len;
    }
    c->WaitForWritesForTesting();
  }
  // A read that ends exactly at the end, one past it, and one at it.
  std::string tail(100, '\0');
  ASSERT_OK(c->ReadAt(nullptr, DiskFileNum{5}, tail, size - 100, size, o.reader.get(), false));
  EXPECT_EQ(tail, o.data.substr(size_t(size) - 100));
  EXPECT_TRUE(c->ReadAt(nullptr, DiskFileNum{5}, tail, size - 99, size, o.reader.get(), false));
  // Taken after the refused read at size - 99, so the difference shows the read at size alone: it
  // raises total_reads but not the misses.
  const Metrics before = c->GetMetrics();
  EXPECT_TRUE(c->ReadAt(nullptr, DiskFileNum{5}, tail, size, size, o.reader.get(), false));
  Metrics m = c->GetMetrics();
  EXPECT_EQ(m.total_reads, before.total_reads + 1);
  EXPECT_EQ(m.reads_with_no_hit, before.reads_with_no_hit);
  EXPECT_GT(m.reads_with_full_hit, 0);
  EXPECT_GT(m.multi_shard_reads, 0);
  EXPECT_GT(m.multi_block_reads, 0);
  EXPECT_EQ(m.size, m.count * 4096);
  EXPECT_LE(m.count, 3 * 4);  // 16 KiB per shard
  EXPECT_GT(m.evictions, 0);
  // Every read that reached the lookup is timed; the two refused at the end were not.
  EXPECT_EQ(m.get_latency.count, uint64_t(m.total_reads) - 2);
  EXPECT_GT(m.disk_read_latency.count, 0u);
  EXPECT_GT(m.put_latency.count, 0u);
  EXPECT_GT(m.disk_write_latency.count, 0u);
  // Each miss here is a non-compaction read and queues one write.
  EXPECT_EQ(m.queue_put_latency.count, uint64_t(m.reads_with_no_hit + m.reads_with_partial_hit));
  ASSERT_OK(c->Close());
}

TEST(SharedCache, LatencyHistogramBuckets) {
  base::ExponentialHistogram h(1e6, 1e10, 50);
  // With 50 bounds from 1e6 to 1e10 the factor is about 1.207. 1 and 1e6 fall in the first bucket,
  // 1e6 + 1 in the second, 9e9 and 1e10 in the last bounded one, which starts near 8.29e9, and
  // 2e10 lies beyond it.
  for (double v : {1.0, 1e6, 1e6 + 1, 9e9, 1e10, 2e10}) h.Observe(v);
  base::HistogramSnapshot s = h.Snapshot();
  ASSERT_EQ(s.upper_bounds.size(), 50u);
  ASSERT_EQ(s.counts.size(), 51u);
  EXPECT_EQ(s.upper_bounds.front(), 1e6);
  EXPECT_EQ(s.upper_bounds.back(), 1e10);
  const double factor = s.upper_bounds[1] / s.upper_bounds[0];
  EXPECT_NEAR(s.upper_bounds[40] / s.upper_bounds[39], factor, 1e-9);
  EXPECT_NEAR(std::pow(factor, 49), 1e4, 1e-6);
  EXPECT_EQ(s.counts[0], 2u);  // bounds are inclusive
  EXPECT_EQ(s.counts[1], 1u);
  EXPECT_EQ(s.counts[49], 2u);
  EXPECT_EQ(s.counts[50], 1u);  // above the last bound
  EXPECT_EQ(s.count, 6u);
}

TEST(SharedCache, MissFillsWholeBlocksAndLRUEvictsTheOldest) {
  auto fs = MemFS::New();
  // One shard of 4 blocks.
  std::unique_ptr<Cache> c = MustOpen(fs, 16384, 1, 4096, 16384);
  Object o = MakeObject(64 << 10, 2);
  const int64_t size = int64_t(o.data.size());
  auto read = [&](int64_t off, size_t len) {
    std::string got(len, '\0');
    EXPECT_OK(c->ReadAt(nullptr, DiskFileNum{1}, got, off, size, o.reader.get(), false));
    EXPECT_EQ(got, o.data.substr(size_t(off), len));
    // Waiting here settles the cache before the next read, which makes the LRU order and the
    // counters predictable.
    c->WaitForWritesForTesting();
  };
  read(4096 + 40, 100);  // fills block 1 only
  EXPECT_EQ(c->GetMetrics().count, 1);
  for (int64_t b : {2, 3, 4}) read(b * 4096, 10);
  EXPECT_EQ(c->GetMetrics().count, 4);
  read(4096, 10);  // block 1 is now the most recent; block 2 the oldest
  const Metrics hit = c->GetMetrics();
  EXPECT_EQ(hit.reads_with_full_hit, 1);
  read(5 * 4096, 10);  // evicts block 2
  EXPECT_EQ(c->GetMetrics().evictions, 1);
  // From newest to oldest the shard now holds 5, 1, 4, 3, so the reads of 1 and 3 both hit.
  read(4096, 10);
  read(3 * 4096, 10);
  EXPECT_EQ(c->GetMetrics().reads_with_full_hit, 3);
  // A miss, since 2 was evicted; storing it again pushes out 4, the oldest after the last two
  // hits.
  read(2 * 4096, 10);
  EXPECT_EQ(c->GetMetrics().reads_with_full_hit, 3);
  // Compaction reads never fill the cache.
  std::string got(10, '\0');
  ASSERT_OK(c->ReadAt(nullptr, DiskFileNum{1}, got, 9 * 4096, size, o.reader.get(), true));
  c->WaitForWritesForTesting();
  // Misses so far: blocks 1, 2, 3, 4 and 5, then 2 again, and the compaction read.
  EXPECT_EQ(c->GetMetrics().reads_with_no_hit, 7);
  // Block 9 misses once more, which shows that the compaction read stored nothing.
  ASSERT_OK(c->ReadAt(nullptr, DiskFileNum{1}, got, 9 * 4096, size, o.reader.get(), false));
  EXPECT_EQ(c->GetMetrics().reads_with_no_hit, 8);
  ASSERT_OK(c->Close());
}

TEST(SharedCache, FailedWriteBackLeavesNoValidBlock) {
  auto fs = MemFS::New();
  std::unique_ptr<Cache> c = MustOpen(fs, 16384, 1, 4096, 16384);
  Object o = MakeObject(64 << 10, 3);
  const int64_t size = int64_t(o.data.size());
  fs->Inject({.op = vfs::vfstest::Op::kWrite, .effect = vfs::vfstest::Effect::kShortWrite});
  std::string got(10, '\0');
  // Succeeds although the write fails: the bytes come from the object, and the write happens on a
  // worker.
  ASSERT_OK(c->ReadAt(nullptr, DiskFileNum{1}, got, 0, size, o.reader.get(), false));
  c->WaitForWritesForTesting();
  Metrics m = c->GetMetrics();
  EXPECT_EQ(m.write_back_failures, 1);
  // Taking the free block raised count to 1 and the failed write lowered it again.
  EXPECT_EQ(m.count, 0);
  // The next read misses again, returns the right bytes and fills the block.
  ASSERT_OK(c->ReadAt(nullptr, DiskFileNum{1}, got, 0, size, o.reader.get(), false));
  EXPECT_EQ(got, o.data.substr(0, 10));
  c->WaitForWritesForTesting();
  EXPECT_EQ(c->GetMetrics().count, 1);
  EXPECT_EQ(c->GetMetrics().reads_with_no_hit, 2);
  ASSERT_OK(c->Close());
}

TEST(SharedCache, ConcurrentReadersAndWriteBacks) {
  auto fs = MemFS::New();
  // 64 blocks for two file numbers of 256 blocks each, so evictions run alongside reads and
  // writes.
  std::unique_ptr<Cache> c = MustOpen(fs, 256 << 10, 4, 4096, 16384);
  Object o = MakeObject(1 << 20, 4);
  const int64_t size = int64_t(o.data.size());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; i++) {
        const int64_t off = int64_t(rng() % uint32_t(size));
        const size_t len = std::min<size_t>(1 + rng() % 20000, size_t(size - off));
        std::string got(len, '\0');
        // Four threads share each file number and so compete for the same blocks.
        if (c->ReadAt(nullptr, DiskFileNum{uint64_t(t % 2)}, got, off, size, o.reader.get(),
                      false) ||
            got != o.data.substr(size_t(off), len)) {
          bad++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_OK(c->Close());
}

}  // namespace
}  // namespace varnel::objstorage::sharedcache
