// The record of a running flush or compaction, from its construction under the DB mutex to
// the moment its edit is installed or abandoned.
//
// Compaction is what the scheduler, the compaction task and the store's bookkeeping see of any
// running job; TableCompaction is the record of flushes and of compactions that read and write
// tables (the blob-file rewrite has a record of its own). A record is built by NewFlush,
// NewCompaction or NewDeleteOnlyCompaction, registered by AddInProgressLocked, executed by its
// task and finally taken off the running set by the store.
//
// Thread-safety: everything but Cancel and the byte counter requires the DB mutex or the job's
// own task (which owns the record while the mutex is released for the data phase).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varnel/compaction_inputs.h"
#include "varnel/compaction_kind.h"
#include "varnel/errors.h"
#include "varnel/event.h"
#include "varnel/file_cache.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/compact/runner.h"
#include "varnel/internal/compact/tombstone_elision.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/internal/problemspans/problemspans.h"
#include "varnel/metrics.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/options.h"
#include "varnel/picked_compaction.h"
#include "varnel/sstable/format.h"
#include "varnel/table_stats.h"

namespace varnel {

// The event record of one table.
TableInfo TableInfoOf(const manifest::TableMetadata& t);

class DBImpl;
class TableCompaction;

// The value-separation policy of one job's outputs.
using ValueSeparationGetter = std::function<std::unique_ptr<compact::ValueSeparation>(
    JobID, TableCompaction*, sstable::TableFormat)>;

// Any running job.
class Compaction {
 public:
  virtual ~Compaction() = default;

  // Enters the store's running set and marks the inputs compacting. REQUIRES: the DB mutex.
  virtual void AddInProgressLocked(DBImpl* d) = 0;
  virtual std::chrono::system_clock::time_point BeganAt() const = 0;
  virtual const base::UserKeyBounds& Bounds() const = 0;
  // From any task: the job discards its result at its next check.
  virtual void Cancel() = 0;
  virtual bool Cancelled() const = 0;
  // Runs the job on its task. REQUIRES: the DB mutex (released while data is written).
  [[nodiscard]] virtual Error Execute(JobID job_id, DBImpl* d) = 0;
  virtual base::CompactionGrantHandle* GrantHandle() = 0;
  virtual InProgressCompaction Info() const = 0;
  virtual bool IsDownload() const = 0;
  virtual bool IsFlush() const = 0;
  // Profiling labels of the job's task, in order; categories may be null.
  virtual std::vector<std::pair<std::string, std::string>> PprofLabels(
      const UserKeyCategories* categories) const = 0;
  // Leaves the key ranges of a failed job for the picker to avoid for a while.
  virtual void RecordError(problemspans::ByLevel* spans, const Error& err) = 0;
  // Every input table with its level, level by level, until fn returns false.
  virtual void Tables(const std::function<bool(int, manifest::TableMetadata*)>& fn) const = 0;
  virtual bool VersionEditApplied() const = 0;
};

class TableCompaction final : public Compaction {
 public:
  TableCompaction() = default;
  TableCompaction(const TableCompaction&) = delete;
  TableCompaction& operator=(const TableCompaction&) = delete;
  // Drops the version reference if Execute (or the flush) did not. REQUIRES: then the DB
  // mutex is not held.
  ~TableCompaction() override;
  // Drops the version reference. REQUIRES: the DB mutex.
  void ReleaseVersionLocked();

  // --- Compaction ---
  void AddInProgressLocked(DBImpl* d) override;
  std::chrono::system_clock::time_point BeganAt() const override { return metrics.began_at; }
  const base::UserKeyBounds& Bounds() const override { return bounds_; }
  void Cancel() override { cancel.store(true); }
  bool Cancelled() const override { return cancel.load(); }
  Error Execute(JobID job_id, DBImpl* d) override;
  base::CompactionGrantHandle* GrantHandle() override { return grant_handle; }
  InProgressCompaction Info() const override;
  bool IsDownload() const override { return is_download; }
  bool IsFlush() const override { return !flush.flushables.empty(); }
  std::vector<std::pair<std::string, std::string>> PprofLabels(
      const UserKeyCategories* categories) const override;
  void RecordError(problemspans::ByLevel* spans, const Error& err) override;
  void Tables(const std::function<bool(int, manifest::TableMetadata*)>& fn) const override;
  bool VersionEditApplied() const override { return version_edit_applied; }

  // --- The record ---
  CompactionLevel& StartLevel() { return inputs.front(); }
  const CompactionLevel& StartLevel() const { return inputs.front(); }
  CompactionLevel& OutputLevel() { return inputs.back(); }
  const CompactionLevel& OutputLevel() const { return inputs.back(); }
  bool HasStartAndOutputLevel() const { return !inputs.empty() && !delete_only_record; }
  // The level written; -1 for a delete-only compaction.
  int OutputLevelNum() const { return HasStartAndOutputLevel() ? inputs.back().level : -1; }
  // The intermediate input of a multi-level compaction, or null.
  const CompactionLevel* ExtraLevel() const { return inputs.size() > 2 ? &inputs[1] : nullptr; }
  // An intermediate level with tables.
  bool HasExtraLevelData() const;
  // The largest sequence number any input table ever held; 0 without inputs.
  base::SeqNum InputLargestSeqNumAbsolute() const;
  // The start event's record: inputs by level, scores and ratios from the picker.
  CompactionInfo MakeInfo(JobID job_id) const;
  // "flush\n", or one line per input level: "%d:" then " %s:%s-%s" per table.
  std::string String() const;
  // The merged input iterators of the data phase: memtables for a flush, level iterators over
  // the input tables otherwise.
  Result<std::unique_ptr<CompactionInputs>> NewInputIters(
      const TableNewIters& new_iters, const InternalIterOpts& internal_opts) const;
  // Replaces the bounds; the record keeps its own copy of the keys.
  void SetBounds(const base::UserKeyBounds& b);

  std::atomic<bool> cancel{false};
  CompactionKind kind = CompactionKind::kDefault;
  bool is_download = false;
  const base::Comparer* comparer = nullptr;
  base::Logger* logger = nullptr;
  // The version the inputs come from, with a reference held by the record (also for flushes,
  // whose grandparents view it).
  manifest::Version* version = nullptr;
  bool version_edit_applied = false;
  ValueSeparationGetter get_value_separation;
  // Start level first, output level last, at most one intermediate level between them. A
  // delete-only compaction lists the levels it reclaims tables from.
  std::vector<CompactionLevel> inputs;
  // Set for delete-only compactions, which have no start or output level.
  bool delete_only_record = false;
  uint64_t max_output_file_size = 0;
  uint64_t max_overlap_bytes = 0;
  manifest::LevelSlice grandparents;
  compact::TombstoneElision del_elision;
  compact::TombstoneElision range_key_elision;
  struct {
    std::vector<DeleteCompactionHint> hints;
    bool excise_enabled = false;
  } delete_only;
  struct {
    std::vector<std::shared_ptr<FlushableEntry>> flushables;
    std::vector<std::string> l0_limits;  // L0 flush split keys
    uint64_t flushing_bytes = 0;
  } flush;
  struct {
    std::chrono::system_clock::time_point began_at{};
    // Bytes written through the outputs of a compaction (flush outputs are not counted).
    std::atomic<uint64_t> bytes_written{0};
    PickedCompactionMetrics picker;
    // What the job adds to each level's counters once its edit is installed.
    LevelMetricsDelta per_level{};
  } metrics;
  base::CompactionGrantHandle* grant_handle = nullptr;
  sstable::TableFormat table_format = sstable::TableFormat::kVarnelV7;
  objstorage::CreateOptions obj_create_opts;
  // Notes for the end event.
  std::vector<std::string> annotations;
  // Every blob object the job created, finished or not: a failed job gives them all up.
  std::vector<objstorage::ObjectMetadata> new_blob_objects;

 private:
  base::UserKeyBounds bounds_;
  std::string bounds_start_, bounds_end_;
};

// The write category of a job's new objects.
std::string_view CompactionWriteCategory(CompactionKind kind);

// Whether new tables of output_level go to shared storage. Panics "unexpected
// CreateOnSharedStrategy value" on an unknown strategy.
bool PreferSharedStorage(const Options& opts, sstable::TableFormat format, int output_level);

// The running compaction of a plan the picker chose; takes a version reference. A plan of one
// table with nothing to merge may become a move or a copy. provider may be null.
std::unique_ptr<TableCompaction> NewCompaction(const PickedTableCompaction& pc, const Options& opts,
                                               std::chrono::system_clock::time_point began_at,
                                               objstorage::Provider* provider,
                                               base::CompactionGrantHandle* grant_handle,
                                               sstable::TableFormat format,
                                               ValueSeparationGetter get_value_separation);

// A compaction that drops the tables of inputs that the resolved hints cover, and with
// excise_enabled cuts the covered parts out of partly covered ones; takes a version reference.
std::unique_ptr<TableCompaction> NewDeleteOnlyCompaction(
    const Options& opts, manifest::Version* v, std::vector<CompactionLevel> inputs,
    std::chrono::system_clock::time_point began_at, std::vector<DeleteCompactionHint> hints,
    bool excise_enabled);

// The flush of entries (oldest first) into L0 of version v, whose base level is base_level.
// Takes a version reference for the grandparents. Fails when a span iterator of an entry fails
// while the bounds are read; nothing is registered then.
Result<std::unique_ptr<TableCompaction>> NewFlush(
    const Options& opts, manifest::Version* v, const manifest::L0Organizer& l0, int base_level,
    std::span<const std::shared_ptr<FlushableEntry>> entries, sstable::TableFormat format,
    ValueSeparationGetter get_value_separation, std::chrono::system_clock::time_point began_at);

}  // namespace varnel
