// The settings that compaction picking reads, taken from the store's options when a picker is
// built, so that picking stays a pure function of a version, these settings and the picking
// environment (and is tested without a store).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/logger.h"

namespace varnel {

class PickedTableCompaction;
struct PickerOptions;

// Decides whether a two-level plan becomes a plan over three levels. Immutable; shared by all
// picks of a store.
class MultiLevelHeuristic {
 public:
  virtual ~MultiLevelHeuristic() = default;
  // The text written into the OPTIONS file.
  virtual std::string String() const = 0;
  // Whether a plan out of L0 may be extended.
  virtual bool AllowL0() const = 0;
  // The plan to run: pc itself or a multi-level plan derived from it.
  virtual std::unique_ptr<PickedTableCompaction> Pick(std::unique_ptr<PickedTableCompaction> pc,
                                                      const PickerOptions& opts,
                                                      uint64_t disk_avail_bytes) const = 0;
};

// Never extends a plan. "none".
class NoMultiLevel final : public MultiLevelHeuristic {
 public:
  std::string String() const override { return "none"; }
  bool AllowL0() const override { return false; }
  std::unique_ptr<PickedTableCompaction> Pick(std::unique_ptr<PickedTableCompaction> pc,
                                              const PickerOptions&, uint64_t) const override {
    return pc;
  }
};

// Extends a plan when the three-level plan's predicted write amplification is at most the
// two-level plan's plus add_propensity. "wamp(%.2f, %t)".
class WriteAmpHeuristic final : public MultiLevelHeuristic {
 public:
  WriteAmpHeuristic(double add_propensity, bool allow_l0)
      : add_propensity_(add_propensity), allow_l0_(allow_l0) {}
  std::string String() const override;
  bool AllowL0() const override { return allow_l0_; }
  std::unique_ptr<PickedTableCompaction> Pick(std::unique_ptr<PickedTableCompaction> pc,
                                              const PickerOptions& opts,
                                              uint64_t disk_avail_bytes) const override;

 private:
  double add_propensity_;
  bool allow_l0_;
};

// The heuristic a store without a setting uses: wamp(0.00, false).
const MultiLevelHeuristic* DefaultMultiLevelHeuristic();

struct PickerOptions {
  const base::Comparer* comparer = base::DefaultComparer();
  base::Logger* logger = base::DefaultLogger();
  // Growth factor between level targets; 10.
  int64_t level_multiplier = 10;
  // Target size of the base level; 64 MiB.
  int64_t lbase_max_bytes = int64_t{64} << 20;
  // L0 fills (fill factor 1) at half this depth of sub-levels; 4.
  int64_t l0_compaction_threshold = 4;
  // L0 table count that fills L0; 500.
  int64_t l0_compaction_file_threshold = 500;
  // L0 depth per extra concurrent compaction; 10 (0 or less: not used).
  int64_t l0_compaction_concurrency = 10;
  // Compaction debt per extra concurrent compaction; 1 GiB (0: not used).
  uint64_t compaction_debt_concurrency = uint64_t{1} << 30;
  // Share of garbage (deletion estimates / store size) that allows the most compactions; 0.4.
  double compaction_garbage_fraction_for_max_concurrency = 0.4;
  // Compactions that may run at once: from lower up to upper as the backlog grows; 1 and 1.
  int concurrency_lower = 1;
  int concurrency_upper = 1;
  // Share of tombstone-dense blocks that makes a table a tombstone-density seed; 0.1 (0 or
  // less: off).
  double tombstone_dense_compaction_threshold = 0.1;
  // Target output table size by output level relative to the base level: [0] for L0,
  // [output - base + 1] otherwise. 2 MiB doubling per level.
  std::array<int64_t, 7> target_file_sizes = {2 << 20,  4 << 20,  8 << 20,  16 << 20,
                                              32 << 20, 64 << 20, 128 << 20};
  const MultiLevelHeuristic* multi_level_heuristic = DefaultMultiLevelHeuristic();
  bool disable_elision_only_compactions = false;
  // Value separation: blob files are rewritten once their garbage exceeds this ratio (1.0 or
  // more: never).
  double blob_target_garbage_ratio = 1.0;

  const base::Compare& Cmp() const { return comparer->Compare; }
  // Panics "invalid base level %d (output level %d)" for an output level above 0 below the
  // base level.
  uint64_t TargetFileSize(int output_level, int base_level) const;
};

// The most bytes one compaction may grow to: min(25 × target file size, (free disk bytes / 2)
// / the concurrency range's upper bound).
uint64_t ExpandedCompactionByteSizeLimit(const PickerOptions& opts, uint64_t target_file_size,
                                         uint64_t disk_avail_bytes);

}  // namespace varnel
