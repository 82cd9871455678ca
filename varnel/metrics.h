// The engine's metrics: a point-in-time picture of one store (levels, byte flows, compactions,
// flushes, ingestions, memtables, snapshots, obsolete and zombie files, caches, the log and the
// memory the engine manages itself), and its text table.
//
// DB::Metrics builds a new record on every call; the caller owns it, and it stays valid after
// the store closes. Its histogram pointers are shared with the store and live while it is open.
// The version set keeps a running record of the same type that flushes, compactions and
// ingestions count into under the DB mutex.
//
// Thread-safety: a record is a plain value; different records may be used on different threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/metrics.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manual/manual.h"
#include "varnel/internal/redact/redact.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/record/log_writer.h"
#include "varnel/sstable/block/category_stats.h"
#include "varnel/wal/wal.h"

namespace varnel {

// The metrics of one level.
struct LevelMetrics {
  // Contribution to read amplification (for L0 the number of sub-levels).
  int32_t sublevels = 0;
  int64_t tables_count = 0;
  int64_t tables_size = 0;
  uint64_t virtual_tables_count = 0;
  uint64_t virtual_tables_size = 0;
  // Estimated bytes of blob-file values that the level's tables reference.
  uint64_t estimated_references_size = 0;
  // From the picker.
  double score = 0;
  double fill_factor = 0;
  double compensated_fill_factor = 0;
  uint64_t table_bytes_in = 0;
  uint64_t table_bytes_ingested = 0;
  uint64_t table_bytes_moved = 0;
  uint64_t table_bytes_read = 0;
  uint64_t table_bytes_compacted = 0;
  uint64_t table_bytes_flushed = 0;
  uint64_t tables_compacted = 0;
  uint64_t tables_flushed = 0;
  uint64_t tables_ingested = 0;
  uint64_t tables_moved = 0;
  uint64_t tables_deleted = 0;
  uint64_t tables_excised = 0;
  uint64_t blob_bytes_read_estimate = 0;
  uint64_t blob_bytes_compacted = 0;
  uint64_t blob_bytes_flushed = 0;
  // Of multi-level compactions.
  struct {
    uint64_t table_bytes_in_top = 0;
    uint64_t table_bytes_in = 0;
    uint64_t table_bytes_read = 0;
  } multi_level;
  struct {
    uint64_t value_blocks_size = 0;
    uint64_t bytes_written_data_blocks = 0;
    uint64_t bytes_written_value_blocks = 0;
  } additional;

  // Adds u's counters; sublevels, the scores, tables_deleted and tables_excised stay.
  void Add(const LevelMetrics& u);
  int64_t AggregateSize() const { return tables_size + int64_t(estimated_references_size); }
  // Bytes written into the level per byte that entered it; 0 when nothing entered.
  double WriteAmp() const;
};

// What one flush, compaction or ingestion adds to each level's counters; an absent entry adds
// nothing.
using LevelMetricsDelta = std::array<std::optional<LevelMetrics>, manifest::kNumLevels>;

struct Metrics {
  cache::Metrics block_cache;

  struct {
    // Compactions that ended, successful or not, then by kind (a multi-level compaction counts
    // in its kind and in multi_level_count).
    int64_t count = 0;
    int64_t default_count = 0;
    int64_t delete_only_count = 0;
    int64_t elision_only_count = 0;
    int64_t copy_count = 0;
    int64_t move_count = 0;
    int64_t read_count = 0;
    int64_t tombstone_density_count = 0;
    int64_t rewrite_count = 0;
    int64_t multi_level_count = 0;
    int64_t blob_file_rewrite_count = 0;
    int64_t counter_level_count = 0;  // not printed
    uint64_t estimated_debt = 0;
    int64_t in_progress_bytes = 0;
    int64_t num_in_progress = 0;  // compactions and downloads
    int64_t cancelled_count = 0;
    int64_t cancelled_bytes = 0;
    int64_t failed_count = 0;
    int num_problem_spans = 0;
    int marked_files = 0;
    // Including the running compactions (not flushes).
    std::chrono::nanoseconds duration{0};
  } compact;

  struct {
    uint64_t count = 0;
  } ingest;

  struct {
    // Flushes of memtables and of ingested tables that ended.
    int64_t count = 0;
    base::ThroughputMetric write_throughput;
    int64_t num_in_progress = 0;
    uint64_t as_ingest_count = 0;
    uint64_t as_ingest_table_count = 0;
    uint64_t as_ingest_bytes = 0;
  } flush;

  struct {
    int64_t hits = 0;
    int64_t misses = 0;
  } filter;

  std::array<LevelMetrics, manifest::kNumLevels> levels{};

  struct {
    uint64_t size = 0;  // the queue's memtables, the mutable one included
    int64_t count = 0;
    // Memtables gone from the queue but still referenced.
    uint64_t zombie_size = 0;
    int64_t zombie_count = 0;
  } mem_table;

  struct {
    uint64_t range_key_sets_count = 0;
    uint64_t tombstone_count = 0;
    uint64_t missized_tombstones_count = 0;
  } keys;

  struct {
    int count = 0;
    base::SeqNum earliest_seq_num = 0;  // 0 when none is open
    uint64_t pinned_keys = 0;
    uint64_t pinned_size = 0;
  } snapshots;

  struct {
    uint64_t obsolete_size = 0;
    int64_t obsolete_count = 0;
    uint64_t zombie_size = 0;
    int64_t zombie_count = 0;
    uint64_t backing_table_count = 0;
    uint64_t backing_table_size = 0;
    int64_t compressed_count_unknown = 0;
    int64_t compressed_count_snappy = 0;
    int64_t compressed_count_zstd = 0;
    int64_t compressed_count_minlz = 0;
    int64_t compressed_count_none = 0;
    struct {
      uint64_t live_size = 0;
      uint64_t live_count = 0;
      uint64_t obsolete_size = 0;
      uint64_t obsolete_count = 0;
      uint64_t zombie_size = 0;
      uint64_t zombie_count = 0;
    } local;
    struct {
      uint64_t point_deletions_bytes_estimate = 0;
      uint64_t range_deletions_bytes_estimate = 0;
    } garbage;
    bool initial_stats_collection_complete = false;
    int64_t pending_stats_collection_count = 0;
  } table;

  struct {
    uint64_t live_count = 0;
    uint64_t live_size = 0;
    uint64_t value_size = 0;
    uint64_t referenced_value_size = 0;
    uint64_t obsolete_count = 0;
    uint64_t obsolete_size = 0;
    uint64_t zombie_count = 0;
    uint64_t zombie_size = 0;
    struct {
      uint64_t live_size = 0;
      uint64_t live_count = 0;
      uint64_t obsolete_size = 0;
      uint64_t obsolete_count = 0;
      uint64_t zombie_size = 0;
      uint64_t zombie_count = 0;
    } local;
  } blob_files;

  struct {
    int64_t size = 0;
    int64_t table_count = 0;
    int64_t blob_file_count = 0;
    int64_t hits = 0;
    int64_t misses = 0;
  } file_cache;

  int64_t table_iters = 0;
  std::chrono::nanoseconds uptime{0};

  struct {
    int64_t files = 0;
    int64_t obsolete_files = 0;
    uint64_t obsolete_physical_size = 0;
    uint64_t size = 0;           // logical bytes of the live logs
    uint64_t physical_size = 0;  // bytes of the live log files
    uint64_t bytes_in = 0;       // logical bytes written by batches
    // Bytes written to the log plus bytes flushed from it into L0.
    uint64_t bytes_written = 0;
    wal::FailoverStats failover;
  } wal;

  struct {
    // The store's WAL sync latencies: the count per bucket of WALSyncLatencyBuckets() (a sync
    // counts in the first bucket whose bound is at least its latency), then one more for
    // those above the last bound; empty when unknown.
    std::vector<uint64_t> fsync_latency;
    uint64_t fsync_latency_count = 0;  // syncs observed
    uint64_t fsync_latency_sum = 0;    // their latencies added up, in nanoseconds
    record::LogWriterMetrics metrics;
  } log_writer;

  // Block reads of the file cache's tables, by category.
  std::vector<sstable::block::CategoryStatsAggregate> category_stats;
  objstorage::SharedCacheMetrics secondary_cache_metrics;

  uint64_t options_file_size = 0;
  uint64_t manifest_file_size = 0;
  // Bytes in use of memory the engine allocates itself, by purpose.
  std::array<uint64_t, manual::kNumPurposes> manual_memory{};

  // The seven levels summed, with the log folded in: table_bytes_in is the bytes written to
  // the log plus those ingested, and the same is added to table_bytes_flushed.
  LevelMetrics Total() const;
  // Bytes the store occupies on local disk.
  uint64_t DiskSpaceUsage() const;
  uint64_t NumVirtual() const;
  uint64_t VirtualSize() const;
  int ReadAmp() const;
  // Count and bytes of tables not stored locally.
  std::pair<uint64_t, uint64_t> RemoteTablesTotal() const;

  // The text table. Every value is safe: nothing in it is redacted.
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
  // String with the sizes that vary between machines fixed.
  std::string StringForTests() const;
};

// Upper bounds, in nanoseconds, of the buckets of the log-sync latency histogram: 50 linear
// steps of 100 µs from 0, then 50 geometric ones from 5 ms to 10 s.
std::span<const double> WALSyncLatencyBuckets();

// v printed in at most max_len characters where it can be: "-" for NaN, "0" for zero.
std::string HumanizeFloat(double v, int max_len);

}  // namespace varnel
