/*
 * Turns the key ranges still held by lower levels into yes-or-no answers on dropping tombstones.
 * SetupTombstoneElision computes the ranges, and the eliders walk them with a cursor that only
 * moves forward, so an ascending pass scans them once. Position settles the cases that need no
 * range start; each ShouldElide then compares with the current range's start.
 */
#include "varnel/internal/compact/tombstone_elision.h"

#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/manifest/version.h"

namespace varnel::compact {

std::string TombstoneElision::String() const {
  if (ElidesNothing()) return "elide nothing";
  if (ElidesEverything()) return "elide everything";
  std::string s;
  for (const base::UserKeyBounds& b : in_use_ranges_) {
    if (!s.empty()) s += ' ';
    s += b.String();
  }
  return s;
}

std::pair<TombstoneElision, TombstoneElision> SetupTombstoneElision(
    const base::Compare& cmp, const manifest::Version& v, const manifest::L0Organizer& l0,
    int output_level, const base::UserKeyBounds& bounds) {
  // Other L0 tables may lie beneath an L0 output, so level 0 itself counts then.
  const int first = output_level > 0 ? output_level + 1 : 0;
  if (first >= manifest::kNumLevels) {
    return {TombstoneElision::ElideEverything(), TombstoneElision::ElideEverything()};
  }
  std::vector<base::UserKeyBounds> ranges = manifest::CalculateInuseKeyRanges(
      v.levels, l0, first, manifest::kNumLevels - 1, bounds.start.value_or(std::string_view()),
      bounds.end.key.value_or(std::string_view()), cmp);
  // A single range covering all of bounds leaves no gap, so the no-elision value spares the
  // comparisons per key.
  if (ranges.size() == 1 && ranges[0].ContainsBounds(cmp, bounds)) {
    return {TombstoneElision::NoElision(), TombstoneElision::NoElision()};
  }
  TombstoneElision e = TombstoneElision::InUseRanges(std::move(ranges));
  return {e, e};
}

namespace internal {

int ElisionCursor::Position(std::string_view p) {
  if (elision_ == nullptr || elision_->ElidesNothing()) return 0;
  const auto& ranges = elision_->in_use_ranges();
  while (idx_ < ranges.size() && !ranges[idx_].end.IsUpperBoundFor(cmp_, p)) idx_++;
  return idx_ >= ranges.size() ? 1 : -1;
}

}  // namespace internal

bool PointTombstoneElider::ShouldElide(std::string_view user_key) {
  if (int r = Position(user_key); r >= 0) return r == 1;
  // With ranges c to f and m to p, key h moves the cursor to the second range; m is above h, so h
  // lies in the gap.
  return cmp_(Current().start.value_or(std::string_view()), user_key) > 0;
}

bool RangeTombstoneElider::ShouldElide(std::string_view start, std::string_view end) {
  if (int r = Position(start); r >= 0) return r == 1;
  // Equality counts because end is exclusive: the span [h, m) shares no key with a range starting
  // at m.
  return cmp_(Current().start.value_or(std::string_view()), end) >= 0;
}

}  // namespace varnel::compact
