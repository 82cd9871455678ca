// Where a compaction may drop tombstones: outside the key ranges that the levels beneath its
// output still hold. A tombstone there has nothing left to hide.
//
// TombstoneElision is a read-only value shared by a compaction's iterators. The eliders answer
// questions in ascending key order with one forward pass; each belongs to one task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/key_bounds.h"

namespace varnel::manifest {
class Version;
class L0Organizer;
}  // namespace varnel::manifest

namespace varnel::compact {

enum class TombstoneElisionMode : uint8_t {
  kElideNone = 0,
  // Tombstones outside in_use_ranges may be dropped; with no ranges, all of them.
  kElideOutsideInUse = 1,
};

class TombstoneElision {
 public:
  TombstoneElision() = default;
  static TombstoneElision NoElision() { return TombstoneElision(); }
  static TombstoneElision ElideEverything() {
    return TombstoneElision(TombstoneElisionMode::kElideOutsideInUse, {});
  }
  // ranges: sorted and disjoint; their bytes must outlive the value.
  static TombstoneElision InUseRanges(std::vector<base::UserKeyBounds> ranges) {
    return TombstoneElision(TombstoneElisionMode::kElideOutsideInUse, std::move(ranges));
  }

  TombstoneElisionMode mode() const { return mode_; }
  const std::vector<base::UserKeyBounds>& in_use_ranges() const { return in_use_ranges_; }
  bool ElidesNothing() const { return mode_ == TombstoneElisionMode::kElideNone; }
  bool ElidesEverything() const {
    return mode_ == TombstoneElisionMode::kElideOutsideInUse && in_use_ranges_.empty();
  }
  // "elide nothing", "elide everything", or the in-use ranges separated by spaces.
  std::string String() const;

 private:
  TombstoneElision(TombstoneElisionMode mode, std::vector<base::UserKeyBounds> ranges)
      : mode_(mode), in_use_ranges_(std::move(ranges)) {}

  TombstoneElisionMode mode_ = TombstoneElisionMode::kElideNone;
  std::vector<base::UserKeyBounds> in_use_ranges_;
};

// The elision settings of a compaction writing to output_level over bounds: the first for point
// tombstones and range deletions, the second for range-key tombstones. The in-use ranges view
// the version's tables, so the version must outlive them.
std::pair<TombstoneElision, TombstoneElision> SetupTombstoneElision(
    const base::Compare& cmp, const manifest::Version& v, const manifest::L0Organizer& l0,
    int output_level, const base::UserKeyBounds& bounds);

namespace internal {
class ElisionCursor {
 public:
  void Init(const base::Compare& cmp, const TombstoneElision& e) {
    cmp_ = cmp;
    elision_ = &e;
    idx_ = 0;
  }

 protected:
  // Advances past the ranges that end before p. Returns 1 when p lies beyond every range (or
  // everything may be elided), 0 when nothing may be elided, and -1 when the current range
  // decides.
  int Position(std::string_view p);
  const base::UserKeyBounds& Current() const { return elision_->in_use_ranges()[idx_]; }
  base::Compare cmp_;

 private:
  const TombstoneElision* elision_ = nullptr;
  size_t idx_ = 0;
};
}  // namespace internal

// Keys must be asked in ascending order; a smaller key after a larger one gets the larger
// one's answer.
class PointTombstoneElider : public internal::ElisionCursor {
 public:
  // Whether a point tombstone at user_key may be dropped.
  bool ShouldElide(std::string_view user_key);
};

class RangeTombstoneElider : public internal::ElisionCursor {
 public:
  // Whether the span [start, end) may lose its tombstones.
  bool ShouldElide(std::string_view start, std::string_view end);
};

}  // namespace varnel::compact
