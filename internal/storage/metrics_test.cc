/*
 * Checks the views of the metrics twice: on hand-built metrics, where each figure can be worked
 * out, and on a store over an in-memory file system. WithSyncs builds the histograms for the first
 * kind and keeps their count in step with their buckets, while the sum is given separately. The
 * store test depends on its order of writing, compacting, reading and closing, since each step
 * produces the figures checked after it.
 */
#include "varnel/metrics.h"

#include <gtest/gtest.h>

#include "internal/storage/db.h"
#include "internal/storage/metrics.h"
#include "platform/testutil/testutil.h"
#include "varnel/errors.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::storage {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

varnel::Metrics WithSyncs(std::vector<std::pair<size_t, uint64_t>> buckets, uint64_t sum) {
  varnel::Metrics m;
  // The extra slot past the last bound takes the syncs that are slower than every bound.
  m.log_writer.fsync_latency.assign(varnel::WALSyncLatencyBuckets().size() + 1, 0);
  for (auto [i, n] : buckets) {
    m.log_writer.fsync_latency[i] += n;
    m.log_writer.fsync_latency_count += n;
  }
  m.log_writer.fsync_latency_sum = sum;
  return m;
}

TEST(StorageMetrics, SyncHistogramAsStatsAndText) {
  // Bounds 100 µs and 300 µs: 3 syncs and 1.
  varnel::Metrics m = WithSyncs({{1, 3}, {3, 1}}, 600000);
  // A negative size must come out as 0, not wrapped to a huge unsigned number.
  m.block_cache.size = -5;
  m.block_cache.hits = 7;
  m.compact.estimated_debt = 123;
  Stats s = StatsOf(m);
  EXPECT_EQ(s.cache_bytes, 0u);
  EXPECT_EQ(s.cache_hits, 7u);
  EXPECT_EQ(s.compaction_debt_bytes, 123u);
  EXPECT_EQ(s.wal_syncs,
            (std::vector<latency::Bucket>{{microseconds(100), 3}, {microseconds(300), 1}}));
  EXPECT_EQ(s.wal_sync_total, nanoseconds(600000));

  const std::string text = MetricsTextOf(m);
  // Only the part up to the empty line is compared. 600000 ns over 4 syncs is 150 µs; the median
  // needs 2 syncs and finds 3 at 100 µs, while p90 needs 3.6 and so the fourth. The 200 µs bucket
  // is empty but prints its carried count, and the lines end at 300 µs, where all 4 are reached.
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
            "wal fsyncs: 4, mean 150µs, p50 <= 100µs, p90 <= 300µs, p99 <= 300µs, p99.9 <= 300µs\n"
            "  fsync <= 100µs: 3\n"
            "  fsync <= 200µs: 3\n"
            "  fsync <= 300µs: 4\n"
            "wal pending buffer: {sampleSum:0 count:0}, sync queue: {sampleSum:0 count:0}, write "
            "throughput: {Bytes:0 WorkDuration:0s IdleDuration:0s}\n\n");
  EXPECT_TRUE(text.ends_with(m.String()));
}

TEST(StorageMetrics, SyncsAboveTheLastBoundAndEmptyHistograms) {
  // Two syncs beyond the last bound: counted under the longest duration, and the bucket lines
  // run to the last bound without reaching the count.
  varnel::Metrics m = WithSyncs({{0, 1}, {varnel::WALSyncLatencyBuckets().size(), 2}}, 30000000000);
  Stats s = StatsOf(m);
  EXPECT_EQ(s.wal_syncs,
            (std::vector<latency::Bucket>{{nanoseconds(0), 1}, {nanoseconds::max(), 2}}));
  const std::string text = MetricsTextOf(m);
  EXPECT_TRUE(text.starts_with("wal fsyncs: 3, mean 10s, p50 <= 0s,")) << text;
  // The last bound is 10 s, and its line shows 1 rather than 3: the two slower syncs have no line
  // of their own.
  EXPECT_NE(text.find("  fsync <= 10s: 1\nwal pending buffer"), std::string::npos) << text;

  // Buckets without a single sync still print the count, but no mean, which would divide by zero.
  // Metrics without buckets leave out the whole line.
  varnel::Metrics zero = WithSyncs({}, 0);
  EXPECT_TRUE(MetricsTextOf(zero).starts_with("wal fsyncs: 0\nwal pending buffer:"));
  EXPECT_TRUE(StatsOf(zero).wal_syncs.empty());

  varnel::Metrics none;  // no histogram at all
  EXPECT_TRUE(MetricsTextOf(none).starts_with("wal pending buffer:"));
  EXPECT_TRUE(StatsOf(none).wal_syncs.empty());
}

TEST(StorageMetrics, FiguresOfAStoreThatFlushedAndCompacted) {
  Options o;
  o.fs = varnel::vfs::vfstest::MemFS::New();
  Result<std::unique_ptr<DB>> db = DB::Open("db", o);
  ASSERT_OK(db);
  const std::string value(1000, 'v');
  for (int i = 0; i < 50; i++) {
    Batch b = (*db)->NewBatch();
    b.Set("k" + std::to_string(i), value);
    ASSERT_OK(b.Commit());
  }
  EXPECT_EQ((*db)->TableBytes(), 0u);  // all still in the memtable
  // Moves the commits from the memtable into tables, so that there are table bytes to measure.
  ASSERT_OK((*db)->CompactAll());
  const uint64_t table_bytes = (*db)->TableBytes();
  EXPECT_GT(table_bytes, 0u);
  EXPECT_LT(table_bytes, 50u * 1000);  // compressed
  auto [log_bytes, written] = (*db)->WrittenBytes();
  EXPECT_GT(log_bytes, 50u * 1000);
  // Bytes written by flushes and by compactions both count, so data rewritten on its way down
  // counts more than once.
  EXPECT_GE(written, table_bytes);
  // This read goes through the block cache; the sum of hits and misses below relies on it.
  ASSERT_OK((*db)->Get("k7"));

  Stats s = (*db)->Stats();
  uint64_t syncs = 0;
  for (const latency::Bucket& b : s.wal_syncs) syncs += b.count;
  EXPECT_GE(syncs, 51u);  // the format marker and every commit
  EXPECT_GT(s.cache_hits + s.cache_misses, 0u);
  // The bucket counts of Stats add up to the total that the text prints.
  EXPECT_TRUE((*db)->MetricsText().starts_with("wal fsyncs: " + std::to_string(syncs) + ", mean "));

  ASSERT_OK((*db)->Close());
  // The object stays usable after Close, and each method gives its own answer for a closed store.
  Stats closed = (*db)->Stats();
  EXPECT_EQ(closed.cache_hits, 0u);
  EXPECT_TRUE(closed.wal_syncs.empty());
  EXPECT_EQ(closed.wal_sync_total, nanoseconds(0));
  EXPECT_EQ((*db)->MetricsText(), "closed\n");
  EXPECT_EQ((*db)->TableBytes(), 0u);
  EXPECT_EQ((*db)->WrittenBytes(), (std::pair<uint64_t, uint64_t>(0, 0)));
  EXPECT_EQ((*db)->CompactAll(), ErrClosed());
}

}  // namespace
}  // namespace korvane::storage
