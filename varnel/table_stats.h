// Table statistics and deletion estimates: how many physical bytes compacting a table's
// deletions would free (point deletions estimated from properties and the averages of the
// data at and beneath the table; range deletions measured against the tables they cover), the
// delete-only compaction hints that range deletions leave, statistics taken from a new table's
// properties alone, and the pacing of the background loading of statistics after failures.
//
// The estimates read other tables' statistics only after testing StatsValid. Everything that
// needs a table's reader goes through TableStatsReader, so the arithmetic is tested on crafted
// tables without a store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/internal/manifest/version_edit.h"
#include "varnel/job_backoff.h"
#include "varnel/sstable/properties.h"

namespace varnel {

using platform::Error;
using platform::Result;

enum class DeleteCompactionHintType : uint8_t {
  kUnknown = 0,
  kPointKeyOnly = 1,
  kRangeKeyOnly = 2,
  kPointAndRangeKey = 3,
};
// "unknown", "point-key-only", "range-key-only", "point-and-range-key"; panics "unknown hint
// type: %d" on any other value.
std::string String(DeleteCompactionHintType t);

// A deleted span, the table holding its tombstones and the oldest data beneath that it can
// delete or excise, for delete-only compactions.
struct DeleteCompactionHint {
  DeleteCompactionHintType hint_type = DeleteCompactionHintType::kPointKeyOnly;
  std::string start, end;  // end exclusive
  int tombstone_level = 0;
  const manifest::TableMetadata* tombstone_file = nullptr;
  base::SeqNum tombstone_largest_seq_num = 0;
  base::SeqNum tombstone_smallest_seq_num = 0;
  base::SeqNum file_smallest_seq_num = 0;

  // "L1.000012 a-c seqnums(tombstone=5-9, file-smallest=2, type=point-key-only)".
  std::string String() const;
};

// One fragment of a table's range deletions and range-key deletions, abutting fragments
// joined: its keys' trailers in descending order.
struct DeletionSpan {
  std::string start, end;
  std::vector<base::InternalKeyTrailer> keys;
};

// The hint type of a span's keys: bit 1 for a range deletion, bit 2 for a range-key deletion.
// Panics "unsupported key kind: %s" for any other kind.
DeleteCompactionHintType CompactionHintFromKeys(const std::vector<base::InternalKeyTrailer>& keys);

// What loading statistics reads of tables (through the file cache in the store).
class TableStatsReader {
 public:
  virtual ~TableStatsReader() = default;
  // The common properties, scaled to a virtual table's share of its backing.
  virtual Result<sstable::CommonProperties> Properties(const manifest::TableMetadata& t) = 0;
  // Estimated bytes of the table's data between start and end, from its index.
  virtual Result<uint64_t> EstimateDiskUsage(const manifest::TableMetadata& t,
                                             std::string_view start, std::string_view end) = 0;
  // The table's combined deletion spans in key order.
  virtual Result<std::vector<DeletionSpan>> DeletionSpans(const manifest::TableMetadata& t) = 0;
  // Whether the table holds range deletions or range-key deletions.
  virtual Result<bool> HasDeletionSpans(const manifest::TableMetadata& t) = 0;
};

// Bytes freed by compacting the point deletions the properties count.
uint64_t PointDeletionsBytesEstimate(const sstable::CommonProperties& props,
                                     double avg_value_logical_size, double compression_ratio);

struct SizesBeneath {
  double avg_value_logical_size = 0;
  double compression_ratio = 0;
};
// Averages over the table and the tables beneath it that overlap it.
Result<SizesBeneath> EstimateSizesBeneath(const manifest::Version& v, int level,
                                          const manifest::TableMetadata& t,
                                          const sstable::CommonProperties& props,
                                          TableStatsReader& reader);

struct ReclaimedBeneath {
  uint64_t estimate = 0;
  // UINT64_MAX when no table beneath qualifies.
  base::SeqNum hint_seq_num = UINT64_MAX;
};
// Bytes beneath level that the span [start, end) would reclaim. Panics "varnel: unknown hint
// type %s".
Result<ReclaimedBeneath> EstimateReclaimedSizeBeneath(const manifest::Version& v, int level,
                                                      std::string_view start, std::string_view end,
                                                      DeleteCompactionHintType hint_type,
                                                      TableStatsReader& reader,
                                                      uint64_t format_major_version);

struct LoadedTableStats {
  manifest::TableStats stats;
  std::vector<DeleteCompactionHint> hints;
};
// The statistics of one table of v at level, as the background task loads them.
Result<LoadedTableStats> LoadTableStats(const manifest::Version& v, int level,
                                        const manifest::TableMetadata& t, TableStatsReader& reader,
                                        uint64_t format_major_version);

// Sets a new physical table's statistics from its properties when they alone decide them (no
// range deletions, few unsized point deletions); false otherwise.
bool MaybeSetStatsFromProperties(manifest::TableMetadata* t, const sstable::CommonProperties& props,
                                 base::Logger* logger);

// Logs estimates above 2^50 at most once per 30 s across the process.
void SanityCheckStats(const manifest::TableMetadata& t, base::Logger* logger,
                      std::string_view caller);
// Monotonic nanoseconds for the sanity check's rate limit (tests replace it).
void SetSanityCheckClockForTesting(std::function<int64_t()> now);

// One table's statistics loaded by a pass, stored later under the DB mutex.
struct CollectedStats {
  manifest::TableMetadata* table = nullptr;
  manifest::TableStats stats;
};

struct StatsPassResult {
  std::vector<CollectedStats> collected;
  std::vector<DeleteCompactionHint> hints;
  // Tables that failed to load, and the first error.
  int failures = 0;
  Error first_err;
  // The scan stopped at its buffer limit or a table failed: another scan is due.
  bool more_remain = false;
};

// Pending mode: the handed-in tables that still lack statistics and are still in v at their
// level. A table that fails is reported through report and dropped.
StatsPassResult LoadNewFileStats(const manifest::Version& v,
                                 const std::vector<manifest::NewTableEntry>& pending,
                                 TableStatsReader& reader, uint64_t format_major_version,
                                 const std::function<void(const Error&)>& report);

// Scan mode: up to max_tables tables of v without statistics, L0 to L6 in level order. The
// buffer counts as full only when one more table without statistics is met.
StatsPassResult ScanTableStats(const manifest::Version& v, size_t max_tables,
                               TableStatsReader& reader, uint64_t format_major_version,
                               const std::function<void(const Error&)>& report);

// Stores collected statistics and marks them valid. REQUIRES: the DB mutex. Whether any has a
// deletion estimate above 0 (a compaction pick is then due).
bool ApplyCollectedStats(const std::vector<CollectedStats>& collected, base::Logger* logger);

// The hints whose tombstone table is still in v at the hint's level.
std::vector<DeleteCompactionHint> LiveHints(const manifest::Version& v,
                                            std::vector<DeleteCompactionHint> hints);

// The table-statistics task's state, guarded by the DB mutex. New tables handed in by flushes,
// compactions and ingestions wait in pending; until a scan of a version finds no table
// without statistics (loaded_initial), scans walk the version. A scan that fails (a table that
// cannot be opened is retried by the next scan) waits before the next one, doubling the wait
// with each consecutive failure and logging at a bounded rate, instead of retrying at once for
// ever; a scan without failure ends the streak.
struct TableStatsState {
  using Clock = JobBackoff::Clock;

  bool loading = false;
  bool loaded_initial = false;
  std::vector<manifest::NewTableEntry> pending;
  JobBackoff scan_backoff;

  TableStatsState() = default;
  explicit TableStatsState(JobBackoff::Settings s) : scan_backoff(s) {}

  // Whether a pass may start at now: none runs, the store is open, statistics are enabled and
  // there is work; a scan (nothing pending) also waits out the back-off.
  bool ShouldStart(bool closed, bool disabled, Clock::time_point now) const;
  // The new tables of an installed edit join pending unless all of them have statistics.
  // Whether a pass should be started.
  bool AddNewTables(const std::vector<manifest::NewTableEntry>& tables);
  // After a scan pass: failures counts the tables that failed to load (first_err the first
  // error). Logs through logger when due. The next scan waits until ScanNotBefore().
  void ScanFinished(int failures, const Error& first_err, Clock::time_point now,
                    base::Logger* logger);
  Clock::time_point ScanNotBefore() const { return scan_backoff.next_attempt(); }
};

}  // namespace varnel
