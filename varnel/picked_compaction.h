// Compaction plans: what a picker chose and what has not started yet (the levels and tables a
// compaction reads, the level it writes, the user keys it covers, its size limits and why it
// was chosen), with the records every pick shares (the environment a pick sees, the summary of
// a running compaction) and the steps that complete a plan from its seed tables: finding the
// overlapping output tables and growing the start level within the size limits.
//
// A plan holds level slices and table pointers of the version it was picked on and takes no
// reference: it is used only while that version is current. Bounds view the tables' key bytes.
//
// Thread-safety: none. REQUIRES: the DB mutex for everything here; the compacting marks that
// the checks read change only under it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnel/compaction_kind.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/picker_options.h"

namespace varnel::problemspans {
class ByLevel;
}

namespace varnel {

// The input tables of one L0 sub-level, ordered by smallest key.
struct SublevelInfo {
  manifest::LevelSlice slice;
  manifest::Layer sublevel;
  // "Sublevel %s; Levels %s"
  std::string String() const;
};

// One input level of a compaction.
struct CompactionLevel {
  int level = 0;
  manifest::LevelSlice files;
  // The start level's tables by sub-level; only for a start level 0.
  std::vector<SublevelInfo> l0_sublevel_info;
  // "Level %d, Files %s"
  std::string String() const;
  // level and files only.
  CompactionLevel Clone() const { return CompactionLevel{level, files, {}}; }
};

// The summary of one running compaction, listed under the DB mutex.
struct InProgressCompaction {
  // Its result is already installed in the version.
  bool version_edit_applied = false;
  CompactionKind kind = CompactionKind::kDefault;
  std::vector<CompactionLevel> inputs;
  // -1 when it writes no level.
  int output_level = -1;
  base::UserKeyBounds bounds;
  // "L4 000012 000015 -> L5 000020"
  std::string String() const;
};

// A request to compact a table that reads touch often.
struct ReadCompaction {
  int level = 0;
  // The table's smallest and largest point user keys.
  std::string start, end;
  base::TableNum table_num{0};
};

// Up to five requests with pairwise disjoint key ranges (both ends included), oldest first.
class ReadCompactionQueue {
 public:
  static constexpr int kCapacity = 5;
  // Queues rc, dropping every queued request whose range overlaps it and, when full, the
  // oldest.
  void Add(ReadCompaction rc, const base::Compare& cmp);
  // Adds the newer queue's requests, oldest first.
  void Combine(const ReadCompactionQueue& newer, const base::Compare& cmp);
  // The oldest request, or none.
  std::optional<ReadCompaction> Remove();
  int Size() const { return size_; }
  const ReadCompaction& At(int i) const { return *queue_[size_t(i)]; }

 private:
  void ShiftLeft();
  std::array<std::optional<ReadCompaction>, kCapacity> queue_;
  int size_ = 0;
};

struct ReadCompactionEnv {
  // The store's flag: set when no read-triggered compaction was picked, so that the next
  // iterator handing over requests starts a pick itself. May be null.
  bool* reschedule_read_compaction = nullptr;
  ReadCompactionQueue* read_compactions = nullptr;  // may be null
  // A flush runs, or one is due.
  bool flushing = false;
};

// What a pick sees of the store.
struct CompactionEnv {
  uint64_t disk_avail_bytes = 0;
  base::SeqNum earliest_unflushed_seq_num = 0;
  // The largest value when no snapshot is open.
  base::SeqNum earliest_snapshot_seq_num = UINT64_MAX;
  std::vector<InProgressCompaction> in_progress_compactions;
  ReadCompactionEnv read_compaction_env;
  // Spans automatic compactions avoid; null when there are none.
  problemspans::ByLevel* problem_spans = nullptr;
};

struct PickedCompactionMetrics {
  std::vector<double> scores;
  double single_level_overlapping_ratio = 0;
  double multi_level_overlapping_ratio = 0;
};

// A plan handed to the scheduler: of a table compaction or of a blob-file rewrite.
class PickedCompaction {
 public:
  virtual ~PickedCompaction() = default;
  // The manual compaction the plan serves; 0 for every other plan.
  virtual uint64_t ManualID() const = 0;
  virtual varnel::WaitingCompaction WaitingCompaction() const = 0;
  virtual CompactionKind Kind() const = 0;
};

class PickedTableCompaction final : public PickedCompaction {
 public:
  // A plan with two input levels and no tables yet; its size limits come from the output level.
  // Panics "base level cannot be 0" for an output level above 0 with base level 0, and
  // "invalid compaction: start level %d should not be empty (base level %d)" for a start level
  // strictly between 0 and the base level.
  PickedTableCompaction(const PickerOptions& opts, const manifest::Version* version,
                        const manifest::L0Organizer* l0_organizer, int start_level,
                        int output_level, int base_level);

  double score = 0;
  CompactionKind kind = CompactionKind::kDefault;
  uint64_t manual_id = 0;
  // Start level first, output level last, a middle level only after a multi-level extension.
  std::vector<CompactionLevel> inputs;
  int base_level = 0;
  // The L0 candidate of a plan from the L0 picker.
  std::optional<manifest::L0CompactionFiles> lcf;
  uint64_t max_output_file_size = 0;
  uint64_t max_overlap_bytes = 0;
  uint64_t max_read_compaction_bytes = 0;
  base::UserKeyBounds bounds;
  const manifest::Version* version = nullptr;
  const manifest::L0Organizer* l0_organizer = nullptr;
  PickedCompactionMetrics picker_metrics;

  CompactionLevel& StartLevel() { return inputs.front(); }
  const CompactionLevel& StartLevel() const { return inputs.front(); }
  CompactionLevel& OutputLevel() { return inputs.back(); }
  const CompactionLevel& OutputLevel() const { return inputs.back(); }

  // Completes the plan from the tables of inputs[start_index] (the first input, or the middle
  // one during a multi-level extension). False when a table is already compacting or, with
  // problem spans given, lies in one: the plan cannot run now.
  bool SetupInputs(const PickerOptions& opts, uint64_t disk_avail_bytes, size_t start_index,
                   problemspans::ByLevel* problem_spans);
  // The plan to run after offering this one to the multi-level heuristic.
  static std::unique_ptr<PickedTableCompaction> MaybeAddLevel(
      std::unique_ptr<PickedTableCompaction> pc, const PickerOptions& opts,
      uint64_t disk_avail_bytes);
  // Turns a cloned two-level plan into a three-level plan; false when the added level's inputs
  // cannot be set up.
  bool SetupMultiLevelCandidate(const PickerOptions& opts, uint64_t disk_avail_bytes);
  double PredictedWriteAmp() const;
  double OverlappingRatio() const;
  // An independent copy for trying an extension; carries no manual id.
  std::unique_ptr<PickedTableCompaction> Clone() const;

  uint64_t ManualID() const override { return manual_id; }
  CompactionKind Kind() const override { return kind; }
  double Score() const { return score; }
  // Panics (assertion) "unexpected compactionKind %s" for a kind that never waits.
  varnel::WaitingCompaction WaitingCompaction() const override;
  std::string String() const;

 private:
  bool Grow(const base::Compare& cmp, const base::UserKeyBounds& bounds,
            uint64_t max_expanded_bytes, size_t start_index, problemspans::ByLevel* problem_spans);
  bool GrowL0ForBase(const base::Compare& cmp, uint64_t max_expanded_bytes);

  // Owns the key bytes of bounds after Clone.
  std::string bounds_storage_;
};

// True when no table of the slice is compacting and, with problem spans given, none overlaps a
// problem span of level.
bool CanCompactTables(const manifest::LevelSlice& tables, int level,
                      problemspans::ByLevel* problem_spans);

// The tables grouped by sub-level, sub-levels ascending, each group ordered by smallest key.
std::vector<SublevelInfo> GenerateSublevelInfo(const base::Compare& cmp,
                                               const manifest::LevelSlice& tables);

// The compacting state and running compactions say the plan must not run now.
bool InputRangeAlreadyCompacting(const base::Compare& cmp, const CompactionEnv& env,
                                 const PickedTableCompaction& pc);

// One queued manual compaction request: the part that picking reads and writes.
struct ManualCompaction {
  uint64_t id = 0;  // non-zero
  int level = 0;
  int output_level = 0;
  std::string start, end;  // both included
  int retries = 0;         // picks that deferred the request
  bool split = false;      // one piece of a range split by the key ranges in use
};

bool ConflictsWithInProgress(const ManualCompaction& manual, int output_level,
                             const std::vector<InProgressCompaction>& in_progress,
                             const base::Compare& cmp);

struct ManualPick {
  std::unique_ptr<PickedTableCompaction> pc;
  // No plan now; the request is retried at a later pass. Without a plan and without this flag
  // the request has nothing to do and completes.
  bool retry_later = false;
};
ManualPick NewPickedManualCompaction(const manifest::Version* version,
                                     const manifest::L0Organizer* l0_organizer,
                                     const PickerOptions& opts, const CompactionEnv& env,
                                     int base_level, ManualCompaction* manual);

// A compaction of exactly one table into its own level; kind is copy or rewrite.
std::unique_ptr<PickedTableCompaction> PickDownloadCompaction(
    const manifest::Version* version, const manifest::L0Organizer* l0_organizer,
    const PickerOptions& opts, const CompactionEnv& env, int base_level, CompactionKind kind,
    int level, const manifest::TablePtr& table);

// The L0 plan: into the base level when possible, else within L0.
std::unique_ptr<PickedTableCompaction> PickL0(const CompactionEnv& env, const PickerOptions& opts,
                                              const manifest::Version* version,
                                              const manifest::L0Organizer* l0_organizer,
                                              int base_level);

}  // namespace varnel
