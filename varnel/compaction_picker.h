// The score-based compaction picker of one version: how far each level is over its target,
// how many compactions may run at once, the compaction debt, and the picks themselves (by
// score, without a score, read-triggered).
//
// A picker is built for exactly one version when the version set installs it and fixes at
// construction the base level (the level L0 compacts into), the target size of every level and
// the size of the store. Scores are recomputed on every call from the running compactions;
// level sizes are running totals of the version and deletion estimates come from annotations
// cached in the version's B-trees, so a score pass does not walk the tables.
//
// The picker refers to its version, L0 organizer and virtual backings without owning them.
// Thread-safety: none. REQUIRES: the DB mutex for construction and every call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "varnel/internal/manifest/blob_file_set.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/internal/manifest/virtual_backings.h"
#include "varnel/picked_compaction.h"
#include "varnel/picker_options.h"

namespace varnel {

// What the picker sees of the version set's latest state besides the version.
struct LatestVersionState {
  const manifest::L0Organizer* l0_organizer = nullptr;
  const manifest::VirtualBackings* virtual_backings = nullptr;  // may be null: no virtual tables
  manifest::CurrentBlobFileSet* blob_files = nullptr;           // may be null: no blob files
};

struct CandidateLevelInfo {
  double fill_factor = 0;
  double score = 0;
  double compensated_fill_factor = 0;
  int level = 0;
  int output_level = 0;
  manifest::LevelFile file;
  bool ShouldCompact() const { return score > 0; }
};

// Bytes running compactions will add to and remove from one level. actual() and compensated()
// wrap, and are only ever added to a size that already holds the removed bytes.
struct LevelSizeAdjust {
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  uint64_t out_compensated_bytes = 0;
  uint64_t actual() const { return in_bytes - out_bytes; }
  uint64_t compensated() const { return in_bytes - out_compensated_bytes; }
};

struct CompactionPickerMetrics {
  struct Level {
    double score = 0;
    double fill_factor = 0;
    double compensated_fill_factor = 0;
  };
  std::array<Level, manifest::kNumLevels> levels;
};

// A table's Size, its blob references' estimated sizes and both deletion estimates (0 until
// its statistics load).
uint64_t TableCompensatedSize(const manifest::TableMetadata& t);
uint64_t TotalCompensatedSize(const manifest::LevelSlice& s);

// The garbage of a virtual table's backing shared evenly by the tables over it; 0 for a
// physical table. Panics "%s has zero useCount".
uint64_t ResponsibleForGarbageBytes(const manifest::VirtualBackings* vb,
                                    const manifest::TableMetadata& t);

// The seed of a compaction of level into output_level: the table whose overlap with the next
// level is smallest relative to its compensated size, the first in key order among equals.
// Tables being compacted, in problem spans, or over output tables that are, are passed over.
// Answered from ratios cached in the level's B-tree nodes (see seed_file_search.cc), so that a
// version costs the rating of the key ranges its edit changed, not of both levels.
manifest::LevelFile PickCompactionSeedFile(const manifest::Version* vers,
                                           const manifest::VirtualBackings* vb,
                                           const PickerOptions& opts, int level, int output_level,
                                           base::SeqNum earliest_snapshot_seq_num,
                                           problemspans::ByLevel* problem_spans);
// The same answer from one walk over both levels: the reference that tests and benchmarks hold
// the cached search to.
manifest::LevelFile PickCompactionSeedFileLinear(const manifest::Version* vers,
                                                 const manifest::VirtualBackings* vb,
                                                 const PickerOptions& opts, int level,
                                                 int output_level,
                                                 base::SeqNum earliest_snapshot_seq_num,
                                                 problemspans::ByLevel* problem_spans);

class CompactionPickerByScore {
 public:
  CompactionPickerByScore(const PickerOptions& opts, const manifest::Version* vers,
                          LatestVersionState latest,
                          const std::vector<InProgressCompaction>& in_progress);

  int GetBaseLevel() const { return base_level_; }
  void ForceBaseLevel1() { base_level_ = 1; }
  // INT64_MAX for a level without target.
  const std::array<int64_t, manifest::kNumLevels>& LevelMaxBytes() const {
    return level_max_bytes_;
  }
  uint64_t DBSizeBytes() const { return db_size_bytes_; }

  // Sorted: higher score first, then lower level.
  std::array<CandidateLevelInfo, manifest::kNumLevels> CalculateLevelScores(
      const std::vector<InProgressCompaction>& in_progress) const;
  std::array<LevelSizeAdjust, manifest::kNumLevels> CalculateSizeAdjust(
      const std::vector<InProgressCompaction>& in_progress) const;
  int GetCompactionConcurrency() const;
  uint64_t EstimatedCompactionDebt() const;
  CompactionPickerMetrics GetMetrics(const std::vector<InProgressCompaction>& in_progress) const;

  std::unique_ptr<PickedCompaction> PickAutoScore(const CompactionEnv& env) const;
  std::unique_ptr<PickedCompaction> PickAutoNonScore(const CompactionEnv& env) const;

  std::unique_ptr<PickedTableCompaction> PickTombstoneDensityCompaction(
      const CompactionEnv& env) const;
  std::unique_ptr<PickedTableCompaction> PickElisionOnlyCompaction(const CompactionEnv& env) const;
  std::unique_ptr<PickedTableCompaction> PickReadTriggeredCompaction(
      const CompactionEnv& env) const;
  std::unique_ptr<PickedTableCompaction> PickReadTriggeredCompactionHelper(
      const ReadCompaction& rc, const CompactionEnv& env) const;
  std::unique_ptr<PickedTableCompaction> PickRewriteCompaction(const CompactionEnv& env) const;
  std::unique_ptr<PickedCompaction> PickBlobFileRewriteCompaction(const CompactionEnv& env) const;

  // A plan of one chosen table (for start level 0, with the L0 tables overlapping it).
  std::unique_ptr<PickedTableCompaction> PickedCompactionFromCandidateFile(
      const manifest::TableMetadata* t, const CompactionEnv& env, int start_level, int output_level,
      CompactionKind kind) const;

  const PickerOptions& opts() const { return opts_; }
  const manifest::Version* version() const { return vers_; }

 private:
  void InitLevelMaxBytes(const std::vector<InProgressCompaction>& in_progress);
  std::unique_ptr<PickedTableCompaction> PickAutoLPositive(const CompactionEnv& env,
                                                           const CandidateLevelInfo& cand) const;
  void AddScoresToPickedCompactionMetrics(
      PickedTableCompaction* pc,
      const std::array<CandidateLevelInfo, manifest::kNumLevels>& cands) const;
  uint64_t LevelSize(int level) const;
  uint64_t LevelDeletionEstimate(int level) const;

  PickerOptions opts_;
  const manifest::Version* vers_;
  LatestVersionState latest_;
  int base_level_ = 1;
  std::array<int64_t, manifest::kNumLevels> level_max_bytes_{};
  uint64_t db_size_bytes_ = 0;
};

// The L0 fill factor: the larger of twice the L0 depth over the compaction threshold and the
// L0 table count (less the running compactions' L0 inputs) over the file threshold.
double CalculateL0FillFactor(const manifest::Version* vers, const manifest::L0Organizer* l0,
                             const PickerOptions& opts,
                             const std::vector<InProgressCompaction>& in_progress);

// A plan of one blob file to rewrite.
class PickedBlobFileCompaction final : public PickedCompaction {
 public:
  const manifest::Version* vers = nullptr;
  manifest::BlobFileMetadata file;
  std::vector<const manifest::TableMetadata*> referencing_tables;

  uint64_t ManualID() const override { return 0; }
  CompactionKind Kind() const override { return CompactionKind::kBlobFileRewrite; }
  varnel::WaitingCompaction WaitingCompaction() const override { return {true, 40, 0}; }
};

}  // namespace varnel
