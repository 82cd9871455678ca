// L0 organised for reads and compactions: the overlapping L0 tables of one version stacked into
// sub-levels of non-overlapping tables (oldest first), and the user-key space cut into intervals
// at every L0 table boundary, so that the depth of the stack is known for every key range.
//
// L0Sublevels describes the L0 of exactly one version. Its placement never changes once built;
// only the compacting state does (InitCompactingFileInfo, UpdateStateForStartedCompaction).
// L0Organizer carries it from version to version: incrementally when tables were only added at
// L0's newest end (flushes, ingestions), by a rebuild otherwise.
//
// Tables belong to the versions; intervals and sub-level lists point at them without holding a
// reference, and interval keys view the tables' key bytes. Building writes the L0 fields of the
// tables (sub_level, l0_index, min/max_interval_index), so they always describe the newest
// structure built over a table.
//
// Thread-safety: none. REQUIRES: the DB mutex, or the version set's writer flag for
// PrepareUpdate, which nothing else reads the L0 fields under.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/version.h"

namespace varnel::problemspans {
class ByLevel;
}

namespace varnel::manifest {

// A position in the user-key space: just before key (flag clear) or just after it (flag set).
struct IntervalKey {
  std::string_view key;
  bool is_inclusive_end_bound = false;

  // The upper bound at key: inclusive when the flag is set.
  base::UserKeyBoundary ToEndBoundary() const {
    return {key, is_inclusive_end_bound ? base::BoundaryKind::kInclusive
                                        : base::BoundaryKind::kExclusive};
  }
};
int IntervalKeyCompare(const base::Compare& cmp, const IntervalKey& a, const IntervalKey& b);

// A list shared with the structure it was copied from until one side appends to it.
template <class T>
class SharedList {
 public:
  const std::vector<T>& get() const { return p_ ? *p_ : Empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const { return (*p_)[i]; }
  const T& back() const { return p_->back(); }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  std::vector<T>& Mut() {
    if (!p_) {
      p_ = std::make_shared<std::vector<T>>();
    } else if (p_.use_count() > 1) {
      p_ = std::make_shared<std::vector<T>>(*p_);
    }
    return *p_;
  }

 private:
  static const std::vector<T>& Empty() {
    static const std::vector<T> e;
    return e;
  }
  std::shared_ptr<std::vector<T>> p_;
};

// The run of user-key space from one interval key up to the next.
struct FileInterval {
  int64_t index = 0;
  IntervalKey start_key;
  // A running compaction from L0 into the base level covers this interval.
  bool is_base_compacting = false;
  // The smallest min and largest max interval index of the interval's tables (the interval's
  // own position when it holds none). Neither ever decreases from one interval to the next.
  int64_t files_min_interval_index = 0;
  int64_t files_max_interval_index = 0;
  // Within files_min..files_max of some base-compacting interval.
  bool interval_range_is_base_compacting = false;
  // Every L0 table covering the interval, oldest sub-level first.
  SharedList<TableMetadata*> files;
  int64_t compacting_file_count = 0;
  // Each table's Size divided by the number of intervals it covers, summed.
  uint64_t estimated_bytes = 0;
};

// A running compaction that reads L0.
struct L0Compaction {
  base::UserKeyBounds bounds;
  bool is_intra_l0 = false;
};

// One flag per L0 table, indexed by l0_index.
class BitSet {
 public:
  BitSet() = default;
  explicit BitSet(size_t n) : bits_(n) {}
  void MarkBit(size_t i) { bits_[i] = true; }
  void MarkBits(size_t start, size_t end) {
    for (size_t i = start; i < end; i++) bits_[i] = true;
  }
  void ClearAllBits() { bits_.assign(bits_.size(), false); }
  bool operator[](size_t i) const { return bits_[i]; }
  size_t size() const { return bits_.size(); }

 private:
  std::vector<bool> bits_;
};

// A candidate L0 compaction. It refers to the L0Sublevels it was picked from (interval positions
// and l0_index flags).
struct L0CompactionFiles {
  std::vector<TableMetadata*> files;  // in the order they were added
  BitSet files_included;
  int64_t seed_interval_stack_depth_reduction = 0;
  int64_t seed_interval_min_level = 0;
  int64_t seed_interval_max_level = 0;
  int64_t seed_interval = 0;
  uint64_t file_bytes = 0;
  int64_t min_interval_index = 0;
  int64_t max_interval_index = 0;
  bool is_intra_l0 = false;
  base::SeqNum earliest_unflushed_seq_num = 0;
  int64_t pre_extension_min_interval = 0;
  int64_t pre_extension_max_interval = 0;
  std::vector<TableMetadata*> files_added;

  void AddFile(TableMetadata* t);
  L0CompactionFiles Clone() const { return *this; }
  // "First File Address: %p", or empty without files.
  std::string String() const;
};

class L0Sublevels {
 public:
  // Builds the structure over the L0 tables of l0 (in L0 order). A table whose bounds cover no
  // interval (it ends before it starts) is a corruption error.
  static Result<std::unique_ptr<L0Sublevels>> Make(const LevelMetadata& l0, base::Compare cmp,
                                                   base::FormatKey format_key,
                                                   int64_t flush_split_bytes);

  // A corruption error for a table whose end sorts at or before its start in interval order
  // (it would cover no interval, and its share of bytes would divide by zero).
  static Error CheckCoversInterval(const base::Compare& cmp, const TableMetadata& t);

  L0Sublevels(const L0Sublevels&) = delete;
  L0Sublevels& operator=(const L0Sublevels&) = delete;

  // The largest number of tables in any interval.
  int ReadAmplification() const;
  // The largest number of tables not being compacted in any interval.
  int MaxDepthAfterOngoingCompactions() const;
  const std::vector<std::string_view>& FlushSplitKeys() const { return flush_split_user_keys_; }
  // Merged key ranges of the L0 tables around [smallest, largest], sorted and disjoint. They may
  // reach beyond the given keys and view the tables' key bytes.
  std::vector<base::UserKeyBounds> InUseKeyRanges(std::string_view smallest,
                                                  std::string_view largest) const;
  // Recomputes the compacting state from the tables' compaction flags and the running
  // compactions.
  void InitCompactingFileInfo(const std::vector<L0Compaction>& in_progress);
  // Adds a compaction that has just started. REQUIRES: its input tables are already marked
  // compacting and the slices hold at least one table.
  Error UpdateStateForStartedCompaction(const std::vector<LevelSlice>& inputs, bool is_base);
  std::string String() const { return Describe(false); }
  std::string Describe(bool verbose) const;

  // The candidate of a compaction from L0 into the base level, or none. base_files are all
  // tables of the base level. REQUIRES: L0 holds a table.
  std::optional<L0CompactionFiles> PickBaseCompaction(base::Logger* logger,
                                                      int min_compaction_depth,
                                                      const LevelSlice& base_files, int base_level,
                                                      problemspans::ByLevel* problem_spans) const;
  // The candidate of a compaction of L0 tables into L0, or none. Tables whose largest sequence
  // number is at or above earliest_unflushed_seq_num never take part.
  std::optional<L0CompactionFiles> PickIntraL0Compaction(
      base::SeqNum earliest_unflushed_seq_num, int min_compaction_depth,
      problemspans::ByLevel* problem_spans) const;
  // Widens a base candidate over more L0 tables without reaching either key (a key of kind
  // INVALID bounds nothing). Whether tables were added.
  bool ExtendL0ForBaseCompactionTo(const base::InternalKey& smallest,
                                   const base::InternalKey& largest,
                                   L0CompactionFiles* candidate) const;

  // One slice per sub-level, oldest first, each ordered by smallest key.
  const std::vector<LevelSlice>& Levels() const { return levels_; }
  const std::vector<FileInterval>& OrderedIntervals() const { return ordered_intervals_; }
  uint64_t FileBytes() const { return file_bytes_; }
  size_t NumFiles() const { return l0_tables_.size(); }
  // The table of an l0_index.
  const TablePtr& Table(int64_t l0_index) const { return l0_tables_[size_t(l0_index)]; }

  // The tables to add incrementally if the new L0 only appended the added tables at its newest
  // end; none otherwise.
  std::optional<std::vector<TablePtr>> CanUseAddL0Files(const std::vector<TablePtr>& added,
                                                        const LevelMetadata& new_l0) const;
  // A successor with the tables added (in L0 order). Afterwards this object is stale and may
  // derive no second successor. A table that covers no interval is a corruption error, found
  // before anything changes.
  Result<std::unique_ptr<L0Sublevels>> AddL0Files(const std::vector<TablePtr>& files,
                                                  int64_t flush_split_bytes,
                                                  const LevelMetadata& new_l0);

 private:
  struct IntervalKeyTemp {
    IntervalKey key;
    TableMetadata* file = nullptr;
    bool is_end_key = false;
    void SetFileIntervalIndex(int64_t p) {
      if (is_end_key) {
        file->max_interval_index = p - 1;
      } else {
        file->min_interval_index = p;
      }
    }
  };

  L0Sublevels() = default;
  static std::vector<IntervalKeyTemp> KeysOf(const std::vector<TableMetadata*>& files);
  std::vector<IntervalKey> SortAndSweep(std::vector<IntervalKeyTemp>* keys) const;
  void AddFileToSublevels(TableMetadata* t);
  void SortByMinIntervalIndex(std::vector<TableMetadata*>* files) const;
  LevelSlice SliceOf(const std::vector<TableMetadata*>& files) const;
  // The merged intervals; old_to_new maps each old position to its new one.
  std::vector<FileInterval> MergeIntervals(std::vector<IntervalKeyTemp>* keys,
                                           std::vector<int64_t>* old_to_new) const;
  void CalculateFlushSplitKeys(int64_t flush_split_bytes);
  // The first interval whose start key sorts after (or, with or_equal, at or after) k.
  size_t SearchIntervals(const IntervalKey& k, bool or_equal) const;
  // An interval's key bounds: its start key up to the next interval's start.
  base::UserKeyBounds IntervalBounds(size_t i) const;

  std::optional<L0CompactionFiles> BaseCompactionUsingSeed(TableMetadata* f, int64_t interval,
                                                           int min_compaction_depth) const;
  std::optional<L0CompactionFiles> IntraL0CompactionUsingSeed(TableMetadata* f, int64_t interval,
                                                              base::SeqNum earliest_unflushed,
                                                              int min_compaction_depth) const;
  bool ExtendFiles(int64_t sublevel, base::SeqNum earliest_unflushed, L0CompactionFiles* c) const;
  bool ExtendCandidateToRectangle(int64_t min_interval, int64_t max_interval, L0CompactionFiles* c,
                                  bool is_base) const;

  std::vector<LevelSlice> levels_;
  std::vector<SharedList<TableMetadata*>> level_files_;
  base::Compare cmp_;
  base::FormatKey format_key_;
  uint64_t file_bytes_ = 0;
  LevelMetadata level_metadata_;
  std::vector<TablePtr> l0_tables_;  // by l0_index
  std::vector<FileInterval> ordered_intervals_;
  std::vector<std::string_view> flush_split_user_keys_;
  bool add_l0_files_called_ = false;
};

// What PrepareUpdate found; valid only for the generation it was prepared at.
struct L0PreparedUpdate {
  int64_t generation = 0;
  std::optional<std::vector<TablePtr>> add_l0_files;
  // Installed when add_l0_files is none; may be the organizer's current structure.
  std::shared_ptr<L0Sublevels> new_sublevels;
};

// Keeps the L0Sublevels of the latest version and carries it to the next. Owned by the version
// set. REQUIRES: the DB mutex, except PrepareUpdate (the version set's writer flag).
class L0Organizer {
 public:
  L0Organizer(const base::Comparer& comparer, int64_t flush_split_bytes);

  // The update for a new version whose L0 is new_l0, after an edit that added added_l0 to L0
  // and deleted num_deleted_l0 tables from it. Changes nothing; a table that cannot be placed
  // is a corruption error.
  Result<L0PreparedUpdate> PrepareUpdate(const std::vector<TablePtr>& added_l0,
                                         size_t num_deleted_l0, const LevelMetadata& new_l0) const;
  // Installs the update. Panics "invalid L0 update generation" when another update was
  // performed since it was prepared.
  void PerformUpdate(L0PreparedUpdate prepared, const LevelMetadata& new_l0);
  // The same, and sets the version's L0 sub-level files.
  void PerformUpdate(L0PreparedUpdate prepared, Version* v);

  int64_t generation() const { return generation_; }
  const L0Sublevels& sublevels() const { return *l0_sublevels_; }
  L0Sublevels& sublevels() { return *l0_sublevels_; }

  int ReadAmplification() const { return l0_sublevels_->ReadAmplification(); }
  int MaxDepthAfterOngoingCompactions() const {
    return l0_sublevels_->MaxDepthAfterOngoingCompactions();
  }
  const std::vector<std::string_view>& FlushSplitKeys() const {
    return l0_sublevels_->FlushSplitKeys();
  }
  std::vector<base::UserKeyBounds> InUseKeyRanges(std::string_view smallest,
                                                  std::string_view largest) const {
    return l0_sublevels_->InUseKeyRanges(smallest, largest);
  }
  void InitCompactingFileInfo(const std::vector<L0Compaction>& in_progress) {
    l0_sublevels_->InitCompactingFileInfo(in_progress);
  }
  Error UpdateStateForStartedCompaction(const std::vector<LevelSlice>& inputs, bool is_base) {
    return l0_sublevels_->UpdateStateForStartedCompaction(inputs, is_base);
  }
  std::string String() const { return l0_sublevels_->String(); }
  std::optional<L0CompactionFiles> PickBaseCompaction(base::Logger* logger, int min_depth,
                                                      const LevelSlice& base_files, int base_level,
                                                      problemspans::ByLevel* spans) const {
    return l0_sublevels_->PickBaseCompaction(logger, min_depth, base_files, base_level, spans);
  }
  std::optional<L0CompactionFiles> PickIntraL0Compaction(base::SeqNum earliest_unflushed,
                                                         int min_depth,
                                                         problemspans::ByLevel* spans) const {
    return l0_sublevels_->PickIntraL0Compaction(earliest_unflushed, min_depth, spans);
  }
  bool ExtendL0ForBaseCompactionTo(const base::InternalKey& smallest,
                                   const base::InternalKey& largest,
                                   L0CompactionFiles* candidate) const {
    return l0_sublevels_->ExtendL0ForBaseCompactionTo(smallest, largest, candidate);
  }

 private:
  base::Compare cmp_;
  base::FormatKey format_key_;
  int64_t flush_split_bytes_ = 0;
  int64_t generation_ = 0;
  LevelMetadata level_metadata_;
  std::shared_ptr<L0Sublevels> l0_sublevels_;
};

// The sorted, disjoint key ranges that tables of levels level..max_level hold within
// [smallest, largest] (L0 through the organizer's sub-levels). Ranges view the tables' keys.
std::vector<base::UserKeyBounds> CalculateInuseKeyRanges(
    const std::array<LevelMetadata, kNumLevels>& levels, const L0Organizer& l0, int level,
    int max_level, std::string_view smallest, std::string_view largest, const base::Compare& cmp);

}  // namespace varnel::manifest
