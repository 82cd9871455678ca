/*
 * Checks the metrics record in two ways: as hand-filled values run through its sums and its text
 * table, and as pictures taken from stores on an in-memory file system. The table tests print a
 * zero record and the one from Busy() and compare the text with golden files and fixed line
 * widths. The store tests open through OpenQuiet, write or flush, read the record the store
 * returns, and close the store themselves, since they hold only a bare pointer.
 */
#include "varnel/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/testutil/source_dir.h"
#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/options.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

// A file that cannot be opened yields an empty string and no error, so a missing golden file shows
// up in ExpectGolden as a text mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Compares text with the golden file; KORVANE_REWRITE_GOLDEN rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = platform::testutil::SourceDir() + "/varnel/testdata/metrics/" + name;
  // The temporary stream is closed at the end of this statement, so the read below sees the whole
  // new text.
  if (std::getenv("KORVANE_REWRITE_GOLDEN") != nullptr) std::ofstream(path) << text;
  EXPECT_EQ(text, ReadFile(path)) << path;
}

// getline drops the newlines, so line sizes are those of the bare text, and a final newline adds
// no empty last line.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A record with a value in most fields, one multi-level compaction among them.
Metrics Busy() {
  Metrics m;
  for (int i = 0; i < int(m.levels.size()); i++) {
    LevelMetrics& l = m.levels[i];
    l.sublevels = i == 0 ? 3 : (i >= 4 ? 1 : 0);
    l.tables_count = 10 * i + 1;
    // Each level is four times the one before, from 1.5 KiB in L0 to 6 MiB in L6, so the sizes
    // span more than one unit.
    l.tables_size = int64_t(1536) << (2 * i);
    l.virtual_tables_count = uint64_t(i % 2);
    l.virtual_tables_size = uint64_t(i % 2) * 1024;
    l.estimated_references_size = uint64_t(i) * 100;
    l.score = i == 3 ? 0 : 0.25 * i + 0.5;
    l.fill_factor = 12.345 * i;
    l.compensated_fill_factor = 99.99 * i;
    // L2 has zero table_bytes_in but 246,913,578 compacted bytes, the case of a write
    // amplification with that input at zero.
    l.table_bytes_in = i == 2 ? 0 : uint64_t(1000) * (i + 1);
    l.table_bytes_ingested = uint64_t(200) * i;
    l.tables_ingested = uint64_t(i);
    l.table_bytes_moved = uint64_t(10240) * i;
    l.tables_moved = uint64_t(i);
    l.table_bytes_compacted = uint64_t(123456789) * i;
    l.table_bytes_flushed = i == 0 ? 5000 : 0;
    l.tables_compacted = uint64_t(1500) * i;
    l.tables_flushed = i == 0 ? 2 : 0;
    l.table_bytes_read = uint64_t(4096) * i;
    l.multi_level.table_bytes_in_top = uint64_t(i) * 10;
    l.multi_level.table_bytes_in = uint64_t(i) * 20;
    l.multi_level.table_bytes_read = uint64_t(i) * 30;
    l.additional.value_blocks_size = uint64_t(i) * 2048;
  }
  // The kinds add up to the count: 5 default, 2 moves and one each of delete-only, elision-only,
  // copy, read and tombstone-density make 12. The multi-level compaction is not added, as it
  // already counts in its own kind. Designated initializers must follow the order of the struct's
  // fields; those left out keep their defaults.
  m.compact = {.count = 12,
               .default_count = 5,
               .delete_only_count = 1,
               .elision_only_count = 1,
               .copy_count = 1,
               .move_count = 2,
               .read_count = 1,
               .tombstone_density_count = 1,
               .rewrite_count = 0,
               .multi_level_count = 1,
               .blob_file_rewrite_count = 0,
               .estimated_debt = 1 << 30,
               .in_progress_bytes = 4096,
               .num_in_progress = 1,
               .cancelled_count = 2,
               .cancelled_bytes = 3072,
               .failed_count = 1,
               .num_problem_spans = 2};
  m.flush.count = 7;
  m.flush.as_ingest_count = 1;
  m.flush.as_ingest_table_count = 3;
  m.flush.as_ingest_bytes = 300 << 10;
  m.ingest.count = 4;
  m.mem_table = {.size = 64 << 20, .count = 2, .zombie_size = 4 << 20, .zombie_count = 1};
  m.table.zombie_count = 1;
  m.table.zombie_size = 1 << 20;
  m.table.local.zombie_size = 1 << 20;
  m.table.backing_table_count = 2;
  m.table.backing_table_size = 8 << 20;
  m.table.local.live_size = 1 << 30;
  m.table.compressed_count_snappy = 3;
  m.table.compressed_count_unknown = 1;
  m.table.garbage.point_deletions_bytes_estimate = 5 << 10;
  m.table.initial_stats_collection_complete = true;
  m.table.pending_stats_collection_count = 1500;
  m.block_cache = {.size = 8 << 20, .count = 1200, .hits = 3, .misses = 1};
  m.file_cache = {.size = 999, .table_count = 2, .blob_file_count = 1, .hits = 9, .misses = 1};
  m.secondary_cache_metrics.size = 1 << 20;
  m.secondary_cache_metrics.count = 10;
  m.secondary_cache_metrics.reads_with_full_hit = 1;
  m.secondary_cache_metrics.reads_with_no_hit = 3;
  m.keys = {.range_key_sets_count = 1500, .tombstone_count = 9, .missized_tombstones_count = 1};
  m.snapshots.count = 2;
  m.snapshots.earliest_seq_num = 1234;
  m.table_iters = 5;
  m.filter = {.hits = 1, .misses = 3};
  m.wal.files = 2;
  m.wal.size = 2 << 20;
  m.wal.bytes_in = 1000;
  m.wal.bytes_written = 900;  // a negative overhead
  m.wal.failover.dir_switch_count = 1;
  m.wal.failover.primary_write_duration = std::chrono::milliseconds(1500);
  m.wal.failover.secondary_write_duration = std::chrono::microseconds(1500);
  m.manual_memory = {1, 2 << 10, 3 << 10, 4 << 20, 5 << 20};
  return m;
}

// Each record is printed through String and through SafeFormat, and each form has its own golden
// file, so a change to the table touches four files.
TEST(MetricsTable, GoldenTextsPlainAndRedactable) {
  struct Case {
    const char* name;
    Metrics m;
  } cases[] = {{"zero", Metrics{}}, {"busy", Busy()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redact::Printer p;
    c.m.SafeFormat(p);
    // Every value is safe: the two forms are one text.
    EXPECT_EQ(p.RedactableText().find(redact::kStartMarker), std::string::npos);
    ExpectGolden(std::string(c.name) + ".txt", c.m.String());
    ExpectGolden(std::string(c.name) + ".redactable.txt", p.RedactableText());
  }
}

TEST(MetricsTable, TheShapeOfTheTable) {
  std::vector<std::string> zero = Lines(Metrics{}.String());
  ASSERT_GE(zero.size(), 12u);
  EXPECT_EQ(zero[0].size(), 137u);
  EXPECT_EQ(zero[1].size(), 140u);
  EXPECT_EQ(zero[2].size(), 140u);
  // After three heading lines come eight rows, one more than the seven levels, and then a rule as
  // wide as the rows.
  for (int i = 3; i <= 10; i++) EXPECT_EQ(zero[i].size(), 140u) << zero[i];
  EXPECT_EQ(zero[11], std::string(140, '-'));
  EXPECT_EQ(zero[12], "WAL: 0 files (0B)  in: 0B  written: 0B (0% overhead)");

  // A multi-level compaction widens every line of the table.
  std::vector<std::string> busy = Lines(Busy().String());
  EXPECT_EQ(busy[0].size(), 157u);
  EXPECT_EQ(busy[1].size(), 159u);
  EXPECT_EQ(busy[2].size(), 160u);
  EXPECT_EQ(busy[11], std::string(160, '-'));

  Metrics m;
  // StringForTests must print fixed sizes whatever the record holds: 12345 bytes of file cache
  // come out as 656B and the nonzero memory purposes as 0B, while the table and blob file counts
  // stay real.
  m.file_cache = {.size = 12345, .table_count = 2, .blob_file_count = 1};
  m.manual_memory = {1, 2, 3, 4, 5};
  const std::string t = m.StringForTests();
  EXPECT_NE(t.find("File cache: 2 tables, 1 blobfiles (656B)"), std::string::npos) << t;
  EXPECT_NE(t.find("Cgo memory usage: 0B "), std::string::npos) << t;
}

// With four characters allowed, the decimals shrink as the whole part grows: 1.50, 12.3, 123. A
// minus sign takes one of the four. 99.99 gets the single decimal of a two-digit number and then
// rounds up to 100.0, which is five characters long.
TEST(MetricsTable, HumanizeFloat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{NAN, "-"},     {0, "0"},       {1.5, "1.50"},    {12.345, "12.3"},
               {123.4, "123"}, {0.25, "0.25"}, {99.99, "100.0"}, {-1.5, "-1.5"}};
  for (const Case& c : cases) EXPECT_EQ(HumanizeFloat(c.v, 4), c.want) << c.v;
}

TEST(Metrics, SumsOfTheRecord) {
  Metrics m;
  m.levels[0].table_bytes_in = 300;
  m.levels[3].table_bytes_in = 200;
  m.levels[2].table_bytes_ingested = 200;
  m.levels[1].table_bytes_flushed = 10;
  m.levels[1].sublevels = 2;
  m.levels[4].tables_deleted = 5;
  m.wal.bytes_written = 1000;
  // Total's input is what entered the store, not what went between levels: 1000 log bytes plus 200
  // ingested make 1200, and the 300 and 200 of L0 and L3 drop out. The same 1200 joins the 10
  // flushed bytes for 1210. Add skips sublevels, so the 2 has to come from Total itself.
  LevelMetrics t = m.Total();
  EXPECT_EQ(t.table_bytes_in, 1200u);
  EXPECT_EQ(t.table_bytes_flushed, 1210u);
  EXPECT_EQ(t.sublevels, 2);
  EXPECT_EQ(t.tables_deleted, 0u);  // Add leaves it
  EXPECT_EQ(t.score, 0);

  LevelMetrics l;
  l.table_bytes_compacted = 100;
  EXPECT_EQ(l.WriteAmp(), 0);
  l.table_bytes_in = 50;
  EXPECT_EQ(l.WriteAmp(), 2);

  m.levels[0].tables_count = 3;
  m.levels[0].tables_size = 300;
  m.table.local.live_count = 3;
  m.table.local.live_size = 300;
  // All 3 tables and 300 bytes are also counted as local, so nothing is left over as remote.
  EXPECT_EQ(m.RemoteTablesTotal(), (std::pair<uint64_t, uint64_t>{0, 0}));
  // Read amplification counts sub-levels, 2 in L1; the 3 tables now in L0 do not raise it.
  EXPECT_EQ(m.ReadAmp(), 2);
}

// A store on fs that logs nothing.
Result<DB*> OpenQuiet(std::shared_ptr<vfs::FS> fs) {
  Options o;
  o.fs = std::move(fs);
  // Static because the options carry only its address, and the store outlives this function.
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  return Open("db", &o);
}

TEST(Metrics, OfAStore) {
  auto fs = vfs::vfstest::MemFS::New();
  Result<DB*> db = OpenQuiet(fs);
  ASSERT_OK(db);
  Metrics m = (*db)->Metrics();
  EXPECT_EQ(m.compact.count, 0);
  EXPECT_EQ(m.flush.count, 0);
  EXPECT_EQ(m.ingest.count, 0u);
  for (const LevelMetrics& l : m.levels) EXPECT_EQ(l.tables_count, 0);
  // bytes_written also counts bytes flushed into L0; before the first flush there are none, so it
  // equals the log's size.
  EXPECT_EQ(m.wal.bytes_written, m.wal.size);
  EXPECT_EQ(m.snapshots.count, 0);
  EXPECT_GT(m.options_file_size, 0u);
  EXPECT_GT(m.manifest_file_size, 0u);
  EXPECT_EQ(m.mem_table.count, 1);
  EXPECT_EQ(m.wal.files, 1);

  ASSERT_OK((*db)->Set("a", std::string(1000, 'x'), nullptr));
  Metrics after = (*db)->Metrics();
  EXPECT_GT(after.wal.bytes_in, m.wal.bytes_in);
  EXPECT_GT(after.wal.size, m.wal.size);
  EXPECT_GT(after.mem_table.size, 0u);
  EXPECT_EQ(after.mem_table.zombie_count, 0);
  EXPECT_FALSE(after.String().empty());
  ASSERT_OK((*db)->Close());
}

// The WAL sync histogram counts every synced commit, with the count and sum beside its buckets.
TEST(Metrics, WALSyncLatencyCountAndSum) {
  Result<DB*> db = OpenQuiet(vfs::vfstest::MemFS::New());
  ASSERT_OK(db);
  // Each Set returns before the next begins, so the five synced commits cannot share one sync.
  for (int i = 0; i < 5; i++) ASSERT_OK((*db)->Set("k" + std::to_string(i), "v", nullptr));
  const Metrics m = (*db)->Metrics();
  // The extra bucket takes syncs slower than the last bound. A sync of 250 µs falls in the bucket
  // bounded by 300 µs and in no other, so the buckets must add up to the count.
  ASSERT_EQ(m.log_writer.fsync_latency.size(), WALSyncLatencyBuckets().size() + 1);
  uint64_t in_buckets = 0;
  for (uint64_t c : m.log_writer.fsync_latency) in_buckets += c;
  EXPECT_GE(m.log_writer.fsync_latency_count, 5u);
  EXPECT_EQ(m.log_writer.fsync_latency_count, in_buckets);
  ASSERT_OK((*db)->Close());
}

// The level scores of metrics taken while a flush writes its table.
TEST(Metrics, WhileAFlushRuns) {
  auto fs = vfs::vfstest::MemFS::New();
  Result<DB*> db = OpenQuiet(fs);
  ASSERT_OK(db);
  ASSERT_OK((*db)->Set("a", std::string(1000, 'x'), nullptr));
  // The stall has to be in place before the flush starts, or the table could be finished before
  // the metrics are taken.
  const vfs::vfstest::RuleID stall = fs->Inject(
      {.op = vfs::vfstest::Op::kWrite, .effect = vfs::vfstest::Effect::kStall, .path = "*.sst"});
  ASSERT_OK(static_cast<DBImpl*>(*db)->AsyncFlush());
  // From here the flush is known to be in the middle of its table. The stall is cleared only after
  // Metrics returns, so a Metrics that waited for the flush would hang the test.
  fs->WaitStalled(stall);
  const Metrics m = (*db)->Metrics();
  for (const LevelMetrics& l : m.levels) {
    EXPECT_TRUE(std::isfinite(l.fill_factor));
    EXPECT_GE(l.score, 0);
  }
  // The write is released before Close so that the flush can finish.
  fs->Clear(stall);
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace varnel
