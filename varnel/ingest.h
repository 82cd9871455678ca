// The steps of an ingestion that run before and beside the store's locks: loading and checking
// the tables to ingest, putting them in key order, linking them into the store, stamping their
// sequence numbers, and choosing the level each one may enter.
//
// Ingested tables are never rewritten. A table enters the store under a fresh table number and
// one sequence number that every one of its keys takes (its smallest and largest sequence
// numbers are equal), so the files must hold sequence number 0 throughout; loading checks the
// first and last keys of each kind for it.
//
// Thread-safety: the free functions share no state; several ingestions may load at once. The
// overlap checker reads table files and must run without the DB mutex, over a version its
// caller keeps current.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/db.h"
#include "varnel/file_cache.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/internal/overlap/checker.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/options.h"
#include "varnel/scan_internal.h"
#include "varnel/table_key_compare.h"

namespace varnel {

using platform::Error;
using platform::Result;

// One local file to ingest: its metadata (no sequence numbers until stamped) and its path.
struct IngestLocalMeta {
  manifest::TablePtr table;
  std::string path;
};

// One shared table to ingest: its virtual table and its description.
struct IngestSharedMeta {
  manifest::TablePtr table;
  SharedSSTMeta shared;
};

// One external file to ingest: its virtual table (no backing until attached) and its
// description.
struct IngestExternalMeta {
  manifest::TablePtr table;
  ExternalFile external;
  // The table took a backing the store already held, protected while the ingestion runs.
  bool used_existing_backing = false;
};

// Shared tables may only enter these levels and below.
inline constexpr int kSharedLevelsStart = 5;

struct IngestLoadResult {
  // In input order until IngestSortAndVerify sorts them; tables without keys are left out.
  std::vector<IngestLocalMeta> local_tables;
  // By level, shallowest first.
  std::vector<IngestSharedMeta> shared_tables;
  std::vector<IngestExternalMeta> external_tables;
  // The external files name their levels.
  bool external_levels_set = false;
  size_t FileCount() const {
    return local_tables.size() + shared_tables.size() + external_tables.size();
  }
  // Every table: local ones, then shared, then external.
  std::vector<manifest::TablePtr> Tables() const;
};

// Checks one boundary key of a table to ingest: a valid kind, sequence number 0, and the
// comparer's own key check. Corruption errors.
[[nodiscard]] Error IngestValidateKey(const Options& opts, const base::InternalKey& key);

// Checks that a range key ending in a suffix continues, unchanged, at the start of the next
// table, so that the spans join again once ingested. Without a comparer it accepts everything.
struct RangeKeyIngestValidator {
  keyspan::Span last_range_key;  // a deep copy; invalid when the previous table had none
  const base::Comparer* comparer = nullptr;

  // next: the next table's first range-key span, or null.
  [[nodiscard]] Error Validate(const keyspan::Span* next) const;
};

struct IngestLoad1Result {
  manifest::TablePtr table;  // null for a table without keys
  keyspan::Span last_range_key;
};

// Opens and checks one table; readable is owned (and closed) by the call. The metadata has a
// physical backing numbered table_num and no sequence numbers.
[[nodiscard]] Result<IngestLoad1Result> IngestLoad1(base::Context* ctx, const Options& opts,
                                                    uint64_t format_major_version,
                                                    std::unique_ptr<objstorage::Readable> readable,
                                                    cache::Handle* cache_handle,
                                                    base::TableNum table_num,
                                                    const RangeKeyIngestValidator& validator);

// The virtual table of an external file, numbered table_num, without a backing; its bounds
// carry sequence number 0 until stamped.
[[nodiscard]] Result<manifest::TablePtr> IngestLoad1External(const Options& opts,
                                                             base::TableNum table_num,
                                                             const ExternalFile& e);

// The virtual table of a shared table, numbered table_num, with a backing of that number that
// its object will be attached under; its bounds carry sequence number 0 until stamped.
[[nodiscard]] Result<manifest::TablePtr> IngestSynthesizeShared(const Options& opts,
                                                                const SharedSSTMeta& sm,
                                                                base::TableNum table_num);

// Loads the local files in order with one pending number each (table_nums[i] for paths[i]),
// then the shared tables (sorted by level) and the external files with the numbers that
// follow.
[[nodiscard]] Result<IngestLoadResult> IngestLoad(base::Context* ctx, const Options& opts,
                                                  uint64_t format_major_version,
                                                  const std::vector<std::string>& paths,
                                                  const std::vector<SharedSSTMeta>& shared,
                                                  const std::vector<ExternalFile>& external,
                                                  cache::Handle* cache_handle,
                                                  const std::vector<base::TableNum>& table_nums);

// Sorts the local tables, the external ones and the shared ones of each level by smallest user
// key and refuses neighbours that overlap; shared tables, and external tables that name their
// levels, must lie inside the excise span; shared and external tables do not mix.
[[nodiscard]] Error IngestSortAndVerify(const base::Compare& cmp, IngestLoadResult& lr,
                                        const base::KeyRange& excise_span);

// Links (or copies) each local table into the store under its number, announcing each through
// the listener. When one fails, those linked before it are removed again and the failure is
// returned.
[[nodiscard]] Error IngestLinkLocal(base::Context* ctx, JobID job_id, const Options& opts,
                                    objstorage::Provider* provider,
                                    const std::vector<IngestLocalMeta>& tables);

// Removes the linked copies of the given tables; every one is tried; the first error.
[[nodiscard]] Error IngestCleanup(objstorage::Provider* provider,
                                  const std::vector<IngestLocalMeta>& tables);

// Gives a table the sequence number seq: its smallest bounds and its largest point key (unless
// an exclusive sentinel) take it, as do its smallest and largest sequence numbers.
[[nodiscard]] Error SetSeqNumInMetadata(manifest::TableMetadata* t, base::SeqNum seq,
                                        const base::Compare& cmp,
                                        const base::FormatKey& format_key);
// One number per table from seq upwards: the shared tables deepest first, then the external
// ones, then the local ones, so that tables from deeper levels stay below those above them.
[[nodiscard]] Error IngestUpdateSeqNum(const base::Compare& cmp, const base::FormatKey& format_key,
                                       base::SeqNum seq, IngestLoadResult& lr);

// How a key range meets each level of a version, by reading the existing tables.
// REQUIRES: the version stays referenced and current while the checker is used.
class OverlapChecker final : public overlap::IteratorFactory {
 public:
  OverlapChecker(const base::Comparer* comparer, TableNewIters new_iters, base::Logger* logger,
                 const manifest::Version* v)
      : comparer_(comparer), new_iters_(std::move(new_iters)), logger_(logger), v_(v) {}

  [[nodiscard]] Result<overlap::WithLSM> DetermineLSMOverlap(base::Context* ctx,
                                                             const base::UserKeyBounds& bounds);

  Result<std::unique_ptr<base::InternalIterator>> Points(
      const base::Context* ctx, const manifest::TableMetadata* table) override;
  Result<keyspan::FragmentIteratorPtr> RangeDels(const base::Context* ctx,
                                                 const manifest::TableMetadata* table) override;
  Result<keyspan::FragmentIteratorPtr> RangeKeys(const base::Context* ctx,
                                                 const manifest::TableMetadata* table) override;

 private:
  Result<IterSet> Open(const base::Context* ctx, const manifest::TableMetadata* table,
                       uint8_t kinds);

  const base::Comparer* comparer_;
  TableNewIters new_iters_;
  base::Logger* logger_;
  const manifest::Version* v_;
};

// A running table compaction as the level choice sees it.
struct RunningCompactionBounds {
  int output_level = -1;  // -1: none
  base::UserKeyBounds bounds;
};

struct TargetLevel {
  int level = 0;
  const manifest::TableMetadata* split_file = nullptr;
};

// The deepest level the table may enter: at or above the first level with data overlap, not a
// level a running compaction writes over its range, and between the base level and L6 (else 0).
// REQUIRES: the DB mutex is held (the running compactions are read).
[[nodiscard]] Result<TargetLevel> IngestTargetLevel(
    const base::Compare& cmp, const overlap::WithLSM& overlap, int base_level,
    const std::vector<RunningCompactionBounds>& compactions, const manifest::TableMetadata& t,
    bool suggest_split);

}  // namespace varnel
