// Test support for compaction picking: versions written in a small text form, with the
// picker's environment around them.
//
//   L0
//     1: a-c size=1M seq=10
//   L6
//     10: a-z size=10G compacting range-del-est=5M
//
// A level line ("L<n>") starts a level; each table line is "<num>: <smallest>-<largest>"
// followed by attributes: size=<bytes> (suffixes K, M, G), seq=<s> or seq=<smallest>-<largest>,
// compacting, marked, and statistics (which make them valid): entries=, dels=,
// point-del-est=, range-del-est=, tombstone-dense=<ratio>. Keys are point keys of kind SET; a
// largest key written "d)" is an exclusive range-deletion sentinel at d.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/compaction_picker.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/manifest/version.h"

namespace varnel {
// The least the cached seed search may spend on a question before it gives up and the walk
// answers, in tables visited (default 64; otherwise a quarter of the walk's tables). Tests raise
// it so that small levels are answered from the cache too. Defined beside the search.
void SetSeedSearchMinBudgetForTesting(int64_t tables);
}  // namespace varnel

namespace varnel::testutil {

class PickerFixture {
 public:
  // Panics on text it cannot read.
  explicit PickerFixture(std::string_view text);
  ~PickerFixture();
  PickerFixture(const PickerFixture&) = delete;
  PickerFixture& operator=(const PickerFixture&) = delete;

  manifest::Version* version() { return version_.get(); }
  manifest::L0Organizer* l0() { return l0_.get(); }
  manifest::TableMetadata* operator[](int num) const;
  manifest::TablePtr Ptr(int num) const;
  int LevelOf(int num) const { return level_of_.at(num); }
  // Marks tables compacting and refreshes the L0 compacting state.
  void SetCompacting(std::initializer_list<int> nums, bool compacting = true);

  PickerOptions opts;
  CompactionEnv env;

  CompactionPickerByScore Picker() const;
  // A running compaction over the given tables (by number) from start level to output level.
  InProgressCompaction Running(std::initializer_list<int> start_tables, int output_level,
                               std::initializer_list<int> output_tables = {}) const;

 private:
  std::vector<manifest::TablePtr> tables_;
  std::map<int, int> level_of_;
  std::unique_ptr<manifest::Version> version_;
  std::unique_ptr<manifest::L0Organizer> l0_;
};

// "base=3 L3=67108864 L4=... L6=..." (levels without target left out).
std::string LevelTargets(const CompactionPickerByScore& p);
// Scores above 0, in candidate order: "L4:2.50 L0:1.00"; "none" when no level needs work.
std::string Scores(const CompactionPickerByScore& p,
                   const std::vector<InProgressCompaction>& running);
// "none", or the plan's kind and levels: "default L4 000012 -> L5 000020 000021".
std::string Plan(const PickedCompaction* pc);

}  // namespace varnel::testutil
