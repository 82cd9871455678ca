/*
 * Walks and slices one level's B-tree of tables. An iterator holds a tree cursor plus optional
 * start and end cursors. Seeks search the whole tree, then pull the cursor back inside those
 * bounds and past tables that the key-type filter rejects. A slice stores the same cursors with a
 * precomputed length, and hands them to a fresh iterator for each walk. The level value owns the
 * tree and adjusts its size totals on each insert and removal, so the totals need no walk.
 */
#include "varnel/internal/manifest/level_metadata.h"

namespace varnel::manifest {

namespace {
bool EmptyWithBounds(const TableIter& iter, const std::shared_ptr<const TableIter>& start,
                     const std::shared_ptr<const TableIter>& end) {
  // An end cursor before the start cursor is how a run with no tables is represented; Overlaps
  // produces it when nothing matches.
  if (!iter.HasRoot()) return true;
  if (!start || !end) return false;
  return CmpIter(*end, *start) < 0;
}

bool HasKeys(const TableMetadata* t, KeyType filter) {
  switch (filter) {
    case KeyType::kPoint:
      return t->has_point_keys;
    case KeyType::kRange:
      return t->has_range_keys;
    default:
      // kAny lands here too, so callers test for it before asking.
      platform::ThrowPanic("unrecognized key type");
  }
}
}  // namespace

bool LevelIterator::Empty() const { return EmptyWithBounds(iter_, start_, end_); }

// The bound is tested only on a table that passes the filter, so the cursor may come to rest
// several tables beyond end_. A later Prev walks back from there.
TableMetadata* LevelIterator::SkipFilteredForward(TableMetadata* t) {
  while (t != nullptr) {
    if (filter_ != KeyType::kAny && !HasKeys(t, filter_)) {
      iter_.Next();
      t = Current();
      continue;
    }
    if (end_ && CmpIter(iter_, *end_) > 0) return nullptr;
    return t;
  }
  return nullptr;
}

TableMetadata* LevelIterator::SkipFilteredBackward(TableMetadata* t) {
  while (t != nullptr) {
    if (filter_ != KeyType::kAny && !HasKeys(t, filter_)) {
      iter_.Prev();
      t = Current();
      continue;
    }
    if (start_ && CmpIter(iter_, *start_) < 0) return nullptr;
    return t;
  }
  return nullptr;
}

TableMetadata* LevelIterator::First() {
  if (Empty()) return nullptr;
  if (start_) {
    iter_ = *start_;
  } else {
    iter_.First();
  }
  if (!iter_.Valid()) return nullptr;
  return SkipFilteredForward(Current());
}

TableMetadata* LevelIterator::Last() {
  if (Empty()) return nullptr;
  if (end_) {
    iter_ = *end_;
  } else {
    iter_.Last();
  }
  if (!iter_.Valid()) return nullptr;
  return SkipFilteredBackward(Current());
}

TableMetadata* LevelIterator::Next() {
  if (!iter_.HasRoot()) return nullptr;
  iter_.Next();
  if (!iter_.Valid()) return nullptr;
  return SkipFilteredForward(Current());
}

TableMetadata* LevelIterator::Prev() {
  if (!iter_.HasRoot()) return nullptr;
  iter_.Prev();
  if (!iter_.Valid()) return nullptr;
  return SkipFilteredBackward(Current());
}

// Past the end, the cursor is parked one step after end_ rather than on it, so that the Prev in
// SeekLT returns end_ itself. Before the start it moves onto start_, and a Prev from there leaves
// the slice and yields null.
TableMetadata* LevelIterator::ConstrainToIteratorBounds() {
  if (end_ && CmpIter(iter_, *end_) > 0) {
    iter_ = *end_;
    iter_.Next();
    return nullptr;
  }
  if (start_ && CmpIter(iter_, *start_) < 0) iter_ = *start_;
  return Current();
}

TableMetadata* LevelIterator::SeekGE(const base::Compare& cmp, std::string_view key) {
  if (!iter_.HasRoot()) return nullptr;
  iter_.SeekWith([&](const TablePtr& t) {
    base::InternalKey l = t->Largest();
    int c = cmp(key, l.user_key);
    // An exclusive sentinel means the table does not contain its largest user key: with tables [g,
    // h) and [h, i], seeking h passes the first and lands on the second.
    return c > 0 || (c == 0 && base::TrailerIsExclusiveSentinel(l.trailer));
  });
  if (filter_ == KeyType::kAny && !start_ && !end_) return Current();
  TableMetadata* t = ConstrainToIteratorBounds();
  if (filter_ != KeyType::kAny && t != nullptr) {
    // The search used the table's overall largest key, which may belong to the other key type.
    // With points up to c and range keys up to m, a point seek to f stops here, sees c < f and
    // moves on.
    auto [b, ok] = t->LargestBound(filter_);
    if (!ok) return Next();
    int c = cmp(key, b.user_key);
    if (c > 0 || (c == 0 && b.IsExclusiveSentinel())) return Next();
  }
  // Needed even without a filter: in an empty run, moving to start_ puts the cursor beyond end_,
  // and this check turns that into null.
  return SkipFilteredForward(t);
}

TableMetadata* LevelIterator::SeekLT(const base::Compare& cmp, std::string_view key) {
  if (!iter_.HasRoot()) return nullptr;
  // Finds the first table starting at or after key; the table wanted is the one before it.
  iter_.SeekWith([&](const TablePtr& t) { return cmp(t->Smallest().user_key, key) < 0; });
  (void)ConstrainToIteratorBounds();
  TableMetadata* t = Prev();
  if (filter_ != KeyType::kAny && t != nullptr) {
    auto [b, ok] = t->SmallestBound(filter_);
    // Prev has already skipped tables lacking this key type, so the bound must exist.
    if (!ok) platform::ThrowPanic("unreachable");
    // The table may start before key only through its other key type. If range keys start at a and
    // points at k, a point seek below f must step back once more.
    if (cmp(b.user_key, key) >= 0) return Prev();
  }
  return t;
}

LevelFile LevelIterator::Take() const {
  if (!iter_.Valid() || (end_ && CmpIter(iter_, *end_) > 0) ||
      (start_ && CmpIter(iter_, *start_) < 0)) {
    platform::ThrowPanic("Take called on invalid LevelIterator");
  }
  auto p = std::make_shared<TableIter>(iter_);
  // One cursor serves as both inclusive bounds, which gives a length of 1.
  return LevelFile(iter_.Cur().get(), LevelSlice::Bounded(iter_, p, p));
}

// Prints the whole tree, not just the slice, marking the bounds with brackets and the cursor with
// parentheses and a star.
std::string LevelIterator::String() const {
  std::string s;
  if (!iter_.HasRoot()) return s;
  TableIter w = iter_;
  w.First();
  w.Prev();
  if (iter_.pos() == -1) s += "(<start>)*";
  for (w.Next(); w.Valid(); w.Next()) {
    if (!s.empty()) s += "   ";
    if (start_ && CmpIter(w, *start_) == 0) s += " [ ";
    bool here = iter_.Valid() && CmpIter(w, iter_) == 0;
    if (here) s += " ( ";
    s += w.Cur()->String();
    if (here) s += " )*";
    if (end_ && CmpIter(w, *end_) == 0) s += " ]";
  }
  if (iter_.node() != nullptr && iter_.pos() >= iter_.node()->count) {
    if (!s.empty()) s += "   ";
    s += "(<end>)*";
  }
  return s;
}

LevelSlice LevelSlice::Unbounded(TableIter iter) {
  LevelSlice s;
  // Read the count before the iterator is moved from.
  s.length_ = iter.root() ? iter.root()->subtree_count : 0;
  s.iter_ = std::move(iter);
  return s;
}

LevelSlice LevelSlice::Bounded(TableIter iter, std::shared_ptr<const TableIter> start,
                               std::shared_ptr<const TableIter> end) {
  LevelSlice s;
  s.iter_ = std::move(iter);
  s.start_ = std::move(start);
  s.end_ = std::move(end);
  if (s.iter_.Valid()) {
    // Both bounds must be non-null when iter is valid. With start at index 1 and end at index 3,
    // the length is 3 - 1 + 1 = 3; an end cursor past the last table adds no extra one.
    s.length_ = s.end_->CountLeft() - s.start_->CountLeft();
    if (s.end_->Valid()) s.length_++;
    if (s.length_ < 0) s.length_ = 0;
  }
  return s;
}

bool LevelSlice::Empty() const { return EmptyWithBounds(iter_, start_, end_); }

uint64_t LevelSlice::AggregateSizeSum() const {
  uint64_t n = 0;
  All([&](TableMetadata* t) {
    n += t->size + t->EstimatedReferenceSize();
    return true;
  });
  return n;
}

uint64_t LevelSlice::TableSizeSum() const {
  uint64_t n = 0;
  All([&](TableMetadata* t) {
    n += t->size;
    return true;
  });
  return n;
}

uint64_t LevelSlice::NumVirtual() const {
  uint64_t n = 0;
  All([&](TableMetadata* t) {
    n += t->is_virtual;
    return true;
  });
  return n;
}

uint64_t LevelSlice::VirtualTableSizeSum() const {
  uint64_t n = 0;
  All([&](TableMetadata* t) {
    if (t->is_virtual) n += t->size;
    return true;
  });
  return n;
}

LevelSlice LevelSlice::Overlaps(const base::Compare& cmp, const base::UserKeyBounds& bounds) const {
  LevelIterator a = Iter();
  (void)a.SeekGE(cmp, bounds.start.value_or(std::string_view()));
  LevelIterator b = Iter();
  std::string_view end_key = bounds.end.key.value_or(std::string_view());
  TableMetadata* t = b.SeekGE(cmp, end_key);
  // Null means no table reaches the end key, so the run closes at the slice's last table.
  // Otherwise the table found is kept only if it starts within bounds. For tables [a, b] and [e,
  // f] with bounds [c, d], the start is index 1 and the end steps back to index 0, giving length
  // 0.
  if (t == nullptr) {
    (void)b.Prev();
  } else if (!bounds.end.IsUpperBoundFor(cmp, t->Smallest().user_key)) {
    (void)b.Prev();
  }
  return Bounded(a.iter_, std::make_shared<TableIter>(a.iter_),
                 std::make_shared<TableIter>(b.iter_));
}

std::string LevelSlice::String() const {
  std::string s = std::to_string(length_) + " files: ";
  All([&](TableMetadata* t) {
    s += " " + t->String();
    return true;
  });
  return s;
}

LevelSlice MakeLevelSlice(BTreeCmp<TablePtr> cmp, const std::vector<TablePtr>& tables) {
  BTree<TablePtr> t = MakeBTree(std::move(cmp), tables);
  // The slice must take its iterator before the tree is released, since that iterator's hold on
  // the root keeps the nodes alive.
  LevelSlice s = LevelSlice::Unbounded(t.Iter());
  t.Release(IgnoreObsoleteFiles());
  return s;
}

LevelSlice NewLevelSliceKeySorted(const base::Compare& cmp, const std::vector<TablePtr>& tables) {
  return MakeLevelSlice(BTreeCmpSmallestKey(cmp), tables);
}

LevelSlice NewLevelSliceSeqSorted(const std::vector<TablePtr>& tables) {
  return MakeLevelSlice(BTreeCmpSeqNum(), tables);
}

LevelMetadata LevelMetadata::Make(const base::Compare& cmp, int level,
                                  const std::vector<TablePtr>& tables) {
  LevelMetadata m;
  m.level_ = level;
  m.tree_ = BTree<TablePtr>(level > 0 ? BTreeCmpSmallestKey(cmp) : BTreeCmpSeqNum());
  for (const TablePtr& t : tables) {
    if (Error err = m.Insert(t); err) platform::ThrowPanic(err.Message());
  }
  return m;
}

Error LevelMetadata::Insert(const TablePtr& t) {
  // A failed insert returns before the totals change.
  if (Error err = tree_.Insert(t); err) return err;
  total_table_size_ += t->size;
  total_ref_size_ += t->EstimatedReferenceSize();
  if (t->is_virtual) {
    num_virtual_++;
    virtual_table_size_ += t->size;
  }
  return {};
}

// The table must be in the level, with the same sizes as when it was inserted: the totals are
// unsigned and are reduced before the tree is touched.
void LevelMetadata::Remove(const TablePtr& t) {
  total_table_size_ -= t->size;
  total_ref_size_ -= t->EstimatedReferenceSize();
  if (t->is_virtual) {
    num_virtual_--;
    virtual_table_size_ -= t->size;
  }
  tree_.Delete(t, AssertNoObsoleteFiles());
}

LevelSlice LevelMetadata::Find(const TablePtr& t) const {
  LevelIterator it = Iter();
  if (!it.tree_iter().Find(t)) return LevelSlice();
  return it.Take().Slice();
}

}  // namespace varnel::manifest

namespace varnel::manifest {

// Returns the value before the increment, so stamps start at 1.
uint64_t NextBTreeStamp() {
  // Only uniqueness and growth along one counter's order matter: relaxed suffices.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace varnel::manifest
