#include "varnel/internal/manifest/table_metadata.h"

#include <algorithm>

namespace varnel::manifest {

std::string Layer::String() const {
  switch (kind) {
    case kLevel:
      return "L" + std::to_string(value);
    case kL0Sublevel:
      return "L0." + std::to_string(value);
    case kFlushableIngests:
      return "flushable-ingests";
    default:
      return "unknown";
  }
}

void TableMetadata::Extend(const base::Compare& cmp, std::optional<KeyBounds>* b,
                           const base::InternalKey& smallest, const base::InternalKey& largest) {
  if (!b->has_value()) {
    b->emplace(smallest, largest);
    return;
  }
  base::InternalKey s = (*b)->Smallest(), l = (*b)->Largest();
  if (base::InternalCompare(cmp, smallest, s) < 0) s = smallest;
  if (base::InternalCompare(cmp, largest, l) > 0) l = largest;
  b->emplace(KeyBounds(s, l));
}

void TableMetadata::ExtendPointKeyBounds(const base::Compare& cmp,
                                         const base::InternalKey& smallest,
                                         const base::InternalKey& largest) {
  bool first = !HasPointKeys() && !HasRangeKeys();
  Extend(cmp, &point_key_bounds_, smallest, largest);
  std::optional<KeyBounds> all;
  if (!first) all = bounds_;
  Extend(cmp, &all, smallest, largest);
  bounds_ = *all;
}

void TableMetadata::ExtendRangeKeyBounds(const base::Compare& cmp,
                                         const base::InternalKey& smallest,
                                         const base::InternalKey& largest) {
  bool first = !HasPointKeys() && !HasRangeKeys();
  Extend(cmp, &range_key_bounds_, smallest, largest);
  std::optional<KeyBounds> all;
  if (!first) all = bounds_;
  Extend(cmp, &all, smallest, largest);
  bounds_ = *all;
}

base::UserKeyBounds TableMetadata::UserKeyBoundsByType(KeyType type) const {
  const KeyBounds* b = BoundsOf(type);
  return b == nullptr ? base::UserKeyBounds() : b->UserKeyBounds();
}

const KeyBounds* TableMetadata::BoundsOf(std::optional<KeyType> type) const {
  if (!type) return HasPointKeys() || HasRangeKeys() ? &bounds_ : nullptr;
  if (*type == KeyType::kPoint) return point_key_bounds_ ? &*point_key_bounds_ : nullptr;
  return range_key_bounds_ ? &*range_key_bounds_ : nullptr;
}

bool LevelIterator::Passes(ptrdiff_t i) const {
  return !filter_ || tables_[i]->BoundsOf(filter_) != nullptr;
}

const TableMetadata* LevelIterator::Forward(ptrdiff_t i) {
  while (i < ptrdiff_t(tables_.size()) && !Passes(i)) i++;
  return At(i);
}

const TableMetadata* LevelIterator::Backward(ptrdiff_t i) {
  while (i >= 0 && !Passes(i)) i--;
  return At(i);
}

const TableMetadata* LevelIterator::First() { return Forward(0); }
const TableMetadata* LevelIterator::Last() { return Backward(ptrdiff_t(tables_.size()) - 1); }

const TableMetadata* LevelIterator::Next() {
  return Forward(std::min<ptrdiff_t>(index_ + 1, tables_.size()));
}

const TableMetadata* LevelIterator::Prev() { return Backward(std::max<ptrdiff_t>(index_ - 1, -1)); }

const TableMetadata* LevelIterator::SeekGE(const base::Compare& cmp, std::string_view key) {
  // The overall largest bounds ascend; a table's filtered bound lies within its overall one,
  // and every later table's keys lie after it, so a short forward walk finishes the search.
  auto it = std::partition_point(tables_.begin(), tables_.end(), [&](const TableMetadata* t) {
    return !t->Bounds().Largest().IsUpperBoundFor(cmp, key);
  });
  ptrdiff_t i = it - tables_.begin();
  for (; i < ptrdiff_t(tables_.size()); i++) {
    const KeyBounds* b = tables_[i]->BoundsOf(filter_);
    if (b != nullptr && b->Largest().IsUpperBoundFor(cmp, key)) break;
  }
  return At(i);
}

const TableMetadata* LevelIterator::SeekLT(const base::Compare& cmp, std::string_view key) {
  auto it = std::partition_point(tables_.begin(), tables_.end(), [&](const TableMetadata* t) {
    return cmp(t->Bounds().SmallestUserKey(), key) < 0;
  });
  ptrdiff_t i = (it - tables_.begin()) - 1;
  for (; i >= 0; i--) {
    const KeyBounds* b = tables_[i]->BoundsOf(filter_);
    if (b != nullptr && cmp(b->SmallestUserKey(), key) < 0) break;
  }
  return At(i);
}

}  // namespace varnel::manifest
