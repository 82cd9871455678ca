#include "varnel/sstable/block/reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/compressor.h"

namespace varnel::sstable::block {
namespace {

// A file in memory that counts its reads; each read takes a while, so that concurrent readers
// of one block overlap.
class MemReadable : public objstorage::Readable {
 public:
  explicit MemReadable(std::string data) : data_(std::move(data)) {}
  platform::Error Close() override {
    closes++;
    return {};
  }
  platform::Error ReadAt(base::Context*, std::span<char> p, int64_t offset) override {
    reads++;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (offset < 0 || offset + p.size() > data_.size()) return platform::errors::New("short read");
    std::memcpy(p.data(), data_.data() + offset, p.size());
    return {};
  }
  int64_t Size() const override { return data_.size(); }
  std::unique_ptr<objstorage::ReadHandle> NewReadHandle(objstorage::ReadBeforeSize) override {
    return nullptr;
  }
  std::atomic<int> reads{0};
  int closes = 0;
  int delay_ms = 0;

 private:
  std::string data_;
};

// Two blocks: one stored as is, one compressed.
struct File {
  std::string bytes;
  Handle plain, compressed;
  std::string plain_data, compressed_data;
};

File MakeFile() {
  File f;
  Compressor c = MakeCompressor(*CompressionProfileByName("Snappy"));
  Checksummer cs(ChecksumType::kCRC32c);
  std::string dst;
  f.plain_data = "a plain block";
  PhysicalBlock pb = CopyAndChecksum(&dst, f.plain_data, blockkind::kSSTableData, &c, &cs);
  f.plain = Handle{0, pb.Data().size()};
  f.bytes += std::string(pb.Data()) + std::string(pb.GetTrailer().data(), kTrailerLen);
  for (int i = 0; i < 200; i++) f.compressed_data += "compressible ";
  pb = CompressAndChecksum(&dst, f.compressed_data, blockkind::kSSTableData, &c, &cs);
  EXPECT_NE(pb.GetTrailer()[0], 0);
  f.compressed = Handle{f.bytes.size(), pb.Data().size()};
  f.bytes += std::string(pb.Data()) + std::string(pb.GetTrailer().data(), kTrailerLen);
  return f;
}

// The block, or an empty handle after a failure, which the test reports with its error.
BufferHandle MustRead(Reader& r, ReadEnv& env, Handle h, blockkind::Kind k,
                      const InitMetadataFn& init) {
  auto got = r.Read(nullptr, env, nullptr, h, k, init);
  EXPECT_OK(got);
  return got ? std::move(*got) : BufferHandle();
}

TEST(Reader, ReadsThroughTheCacheOnce) {
  File f = MakeFile();
  // The second reader must reach the cache while the first one's read is in flight. A slow
  // machine can start it too late, when the block is already a plain hit, so the pair is
  // repeated on a fresh cache until the two overlapped.
  bool overlapped = false;
  for (int attempt = 0; attempt < 10 && !overlapped; attempt++) {
    MemReadable file(f.bytes);
    file.delay_ms = 30 << std::min(attempt, 3);
    cache::Cache* c = cache::Cache::New(1 << 20);
    cache::Handle ch = c->NewHandle();
    Reader r;
    r.Init(&file, ReaderOptions{&ch, base::DiskFileNum{7}}, ChecksumType::kCRC32c);
    std::atomic<int> decodes{0};
    InitMetadataFn init = [&](std::span<uint8_t> md, std::string_view data) {
      decodes++;
      md[0] = static_cast<uint8_t>(data.size());
      return platform::Error();
    };
    base::InternalIteratorStats s1, s2;
    BufferHandle h1, h2;
    std::thread t1([&] {
      ReadEnv env;
      env.stats = &s1;
      h1 = MustRead(r, env, f.compressed, blockkind::kSSTableData, init);
    });
    std::thread t2([&] {
      ReadEnv env;
      env.stats = &s2;
      h2 = MustRead(r, env, f.compressed, blockkind::kSSTableData, init);
    });
    t1.join();
    t2.join();
    EXPECT_EQ(file.reads.load(), 1);
    EXPECT_EQ(decodes.load(), 1);
    EXPECT_EQ(h1.CacheValue(), h2.CacheValue());
    EXPECT_EQ(h1.BlockData(), f.compressed_data);
    EXPECT_EQ(h1.CacheValue()->Len(), kMetadataSize + f.compressed_data.size());
    // Neither concurrent reader counts as a cache hit; one that came late is a plain hit.
    const uint64_t hit_bytes = s1.block_bytes_in_cache + s2.block_bytes_in_cache;
    EXPECT_TRUE(hit_bytes == 0 || hit_bytes == f.compressed.length) << hit_bytes;
    overlapped = hit_bytes == 0;
    base::InternalIteratorStats s3;
    ReadEnv env;
    env.stats = &s3;
    BufferHandle h3 = MustRead(r, env, f.compressed, blockkind::kSSTableData, init);
    EXPECT_EQ(s3.block_bytes_in_cache, f.compressed.length);
    EXPECT_EQ(file.reads.load(), 1);
    h1.Release();
    h2.Release();
    h3.Release();
    EXPECT_OK(r.Close());
    EXPECT_OK(r.Close());
    EXPECT_EQ(file.closes, 1);
    ch.Close();
    c->Unref();
  }
  EXPECT_TRUE(overlapped) << "the two readers never overlapped";
}

TEST(Reader, ChecksumMismatchNamesTheFile) {
  File f = MakeFile();
  f.bytes[3] ^= 0x01;
  MemReadable file(f.bytes);
  Reader r;
  r.Init(&file, ReaderOptions{nullptr, base::DiskFileNum{42}}, ChecksumType::kCRC32c);
  ReadEnv env;
  auto res = r.Read(nullptr, env, nullptr, f.plain, blockkind::kSSTableData, nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::IsCorruptionError(res.error()));
  EXPECT_TRUE(res.error().Message().starts_with(
      "varnel: file 000042: block 0/13: crc32c checksum mismatch"))
      << res.error().Message();
  // A reporter replaces corruption errors, and only those.
  int reported = 0;
  env.report_corruption = [&](const platform::Error& e) {
    reported++;
    return platform::errors::Wrap(e, "reported");
  };
  res = r.Read(nullptr, env, nullptr, f.plain, blockkind::kSSTableData, nullptr);
  EXPECT_TRUE(res.error().Message().starts_with("reported: varnel: file 000042"));
  res = r.Read(nullptr, env, nullptr, Handle{1000, 10}, blockkind::kSSTableData, nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(reported, 2);  // a handle beyond the file is corruption too
  MemReadable small(std::string(40, 'x'));
  char footer[48];
  EXPECT_EQ(ReadRaw(nullptr, &small, nullptr, base::DiskFileNum{5}, footer, 0).Message(),
            "varnel: invalid file 000005 (file size is too small)");
}

TEST(Reader, BufferPool) {
  File f = MakeFile();
  MemReadable file(f.bytes);
  Reader r;
  r.Init(&file, ReaderOptions{nullptr, base::DiskFileNum{1}}, ChecksumType::kCRC32c);
  BufferPool pool;
  pool.Init(2);
  ReadEnv env;
  env.buffer_pool = &pool;
  BufferHandle h = MustRead(r, env, f.plain, blockkind::kSSTableData, nullptr);
  EXPECT_EQ(h.BlockData(), f.plain_data);
  h.Release();
  h = MustRead(r, env, f.compressed, blockkind::kSSTableData, nullptr);
  EXPECT_EQ(h.BlockData(), f.compressed_data);
  h.Release();
  EXPECT_LE(pool.NumSlotsForTesting(), 2u);

  BufferPool p;
  p.Init(2);
  Buf a = p.Alloc(10), b = p.Alloc(10);
  a.Release();
  b.Release();
  Buf big = p.Alloc(100);  // both free and too small: the last one's memory is replaced
  EXPECT_EQ(big.i, 1);
  EXPECT_EQ(p.SlotCapacityForTesting(1), 100u);
  Buf small = p.Alloc(5);
  EXPECT_EQ(small.i, 0);
  Buf third = p.Alloc(5);  // both in use: a slot is appended
  EXPECT_EQ(third.i, 2);
  EXPECT_THROW(p.Release(), platform::Panic);
  big.Release();
  small.Release();
  third.Release();
  p.Release();
  EXPECT_EQ(p.NumSlotsForTesting(), 0u);
  pool.Release();
}

// A block read without a metadata initialiser keeps no metadata area, through the cache and
// through a pool whose slot held a block with one before (and the other way round).
TEST(Reader, ABlockWithoutADecoderTakesOnlyItsBytes) {
  File f = MakeFile();
  MemReadable file(f.bytes);
  cache::Cache* c = cache::Cache::New(1 << 20);
  cache::Handle ch = c->NewHandle();
  Reader cached;
  cached.Init(&file, ReaderOptions{&ch, base::DiskFileNum{9}}, ChecksumType::kCRC32c);
  InitMetadataFn init = [](std::span<uint8_t> md, std::string_view data) {
    md[0] = static_cast<uint8_t>(data.size());
    return platform::Error();
  };
  ReadEnv env;
  for (Handle h : {f.plain, f.compressed}) {
    BufferHandle b = MustRead(cached, env, h, blockkind::kFilter, nullptr);
    const std::string& want = h.offset == f.plain.offset ? f.plain_data : f.compressed_data;
    EXPECT_EQ(b.BlockData(), want);
    EXPECT_EQ(b.CacheValue()->Len(), want.size());
    EXPECT_THROW(b.BlockMetadata(), platform::Panic);
    b.Release();
    // The cached copy is found again with its layout.
    b = MustRead(cached, env, h, blockkind::kFilter, nullptr);
    EXPECT_EQ(b.BlockData(), want);
    b.Release();
  }
  Reader pooled;
  pooled.Init(&file, ReaderOptions{nullptr, base::DiskFileNum{10}}, ChecksumType::kCRC32c);
  BufferPool pool;
  pool.Init(1);
  env.buffer_pool = &pool;
  for (int round = 0; round < 2; round++) {
    const bool decoded = round == 0;
    BufferHandle b =
        MustRead(pooled, env, f.plain, blockkind::kSSTableData, decoded ? init : nullptr);
    EXPECT_EQ(b.BlockData(), f.plain_data);
    if (decoded) {
      EXPECT_EQ(b.BlockMetadata()[0], f.plain_data.size());
    }
    b.Release();
    b = MustRead(pooled, env, f.plain, blockkind::kSSTableData, decoded ? nullptr : init);
    EXPECT_EQ(b.BlockData(), f.plain_data);
    if (!decoded) {
      EXPECT_EQ(b.BlockMetadata()[0], f.plain_data.size());
    }
    b.Release();
  }
  EXPECT_EQ(pool.NumSlotsForTesting(), 1u);
  pool.Release();
  ch.Close();
  c->Unref();
}

TEST(Reader, LoadSemaphoreAndCategoryStats) {
  File f = MakeFile();
  MemReadable file(f.bytes);
  platform::sync::FifoSemaphore sema(1);
  Reader r;
  r.Init(&file, ReaderOptions{nullptr, base::DiskFileNum{3}, &sema}, ChecksumType::kCRC32c);
  CategoryStatsCollector collector;
  EXPECT_GE(collector.NumShards(), 16u);
  EXPECT_EQ(collector.NumShards() & (collector.NumShards() - 1), 0u);
  ReadEnv env;
  env.iter_stats = collector.Accumulator(reinterpret_cast<uintptr_t>(&env), CategoryGet());
  auto h = r.Read(nullptr, env, nullptr, f.plain, blockkind::kSSTableData, nullptr);
  ASSERT_OK(h);
  h->Release();
  EXPECT_EQ(sema.Available(), 1);  // given back after the load

  // With every unit taken, a cancelled read waits no longer and reads nothing.
  ASSERT_OK(sema.Acquire(nullptr));
  platform::sync::Context ctx =
      platform::sync::Context::WithCancel(platform::sync::Context::Background());
  ctx.Cancel();
  const int reads = file.reads.load();
  auto cancelled = r.Read(&ctx, env, nullptr, f.plain, blockkind::kSSTableData, nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(platform::errors::Is(cancelled.error(), platform::errors::Canceled()));
  EXPECT_EQ(file.reads.load(), reads);
  sema.Release();

  // Categories are listed by number, only once they have had an accumulator.
  collector.Accumulator(1, CategoryCompaction())->Accumulate(10, 4, 7);
  collector.Accumulator(2, CategoryCompaction())->Accumulate(5, 0, 1);
  auto stats = collector.GetStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].category, CategoryCompaction());
  EXPECT_EQ(stats[0].stats.block_bytes, 15u);
  EXPECT_EQ(stats[0].stats.block_bytes_in_cache, 4u);
  EXPECT_EQ(stats[0].stats.block_read_duration_ns, 8);
  EXPECT_EQ(stats[1].category, CategoryGet());
  EXPECT_EQ(stats[1].stats.block_bytes, f.plain.length);
  EXPECT_EQ(String(CategoryCompaction()), "varnel-compaction");
  EXPECT_EQ(GetQoSLevel(CategoryCompaction()), QoSLevel::kNonLatencySensitive);
  EXPECT_EQ(String(CategoryIngest()), "varnel-ingest");
  EXPECT_EQ(static_cast<int>(CategoryGet()), static_cast<int>(CategoryCompaction()) + 2);
  EXPECT_EQ(String(Category{0}), "unknown");
  EXPECT_EQ(String(Category{kMaxCategories}), "");
  EXPECT_EQ(String(QoSLevel{7}), "<unknown-qos>");
  // The registry lives for the process: fill what an earlier run of this test left free.
  for (int n = 0; n < kMaxCategories; n++) {
    if (String(Category{static_cast<uint8_t>(n)}).empty()) {
      const Category c = RegisterCategory("c" + std::to_string(n), QoSLevel::kLatencySensitive);
      EXPECT_EQ(static_cast<int>(c), n);
    }
  }
  EXPECT_THROW(RegisterCategory("one too many", QoSLevel::kLatencySensitive), platform::Panic);
}

// Readers on many threads share a shard when there are more of them than shards: no addition
// is lost.
TEST(Reader, CategoryStatsCountEveryConcurrentAddition) {
  CategoryStatsShard shard;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; i++) shard.Accumulate(3, i % 2, 1);
    });
  }
  for (auto& t : ts) t.join();
  const CategoryStats s = shard.Load();
  EXPECT_EQ(s.block_bytes, 120000u);
  EXPECT_EQ(s.block_bytes_in_cache, 20000u);
  EXPECT_EQ(s.block_read_duration_ns, 40000);
}

}  // namespace
}  // namespace varnel::sstable::block
