// The tables of one level (a copy-on-write B-tree with running size totals), contiguous runs of
// them (LevelSlice) and cursors over a run (LevelIterator), which stay inside the run, can skip
// tables without point or range keys, and seek by user key.
//
// Slices and iterators hold no references on tables: the version that holds the tables keeps
// them alive. Tables returned as pointers are valid as long as that version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varnel/internal/manifest/btree.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel::manifest {

inline constexpr int kNumLevels = 7;

using TableIter = BTreeIterator<TablePtr>;

class LevelFile;

class LevelIterator {
 public:
  LevelIterator() = default;
  LevelIterator(TableIter iter, std::shared_ptr<const TableIter> start,
                std::shared_ptr<const TableIter> end)
      : iter_(std::move(iter)), start_(std::move(start)), end_(std::move(end)) {}

  TableMetadata* First();
  TableMetadata* Last();
  TableMetadata* Next();
  TableMetadata* Prev();
  // The first table that may hold a key at or after key.
  TableMetadata* SeekGE(const base::Compare& cmp, std::string_view key);
  // The last table whose smallest key lies before key.
  TableMetadata* SeekLT(const base::Compare& cmp, std::string_view key);
  // The current table with a one-table slice. Panics off the slice.
  LevelFile Take() const;
  LevelIterator Clone() const { return *this; }
  // A copy that visits only tables holding keys of the type.
  LevelIterator Filter(KeyType type) const {
    LevelIterator it = *this;
    it.filter_ = type;
    return it;
  }
  std::string String() const;

  const TableIter& tree_iter() const { return iter_; }
  TableIter& tree_iter() { return iter_; }

 private:
  friend class LevelSlice;
  bool Empty() const;
  TableMetadata* Current() const { return iter_.Valid() ? iter_.Cur().get() : nullptr; }
  TableMetadata* SkipFilteredForward(TableMetadata* t);
  TableMetadata* SkipFilteredBackward(TableMetadata* t);
  TableMetadata* ConstrainToIteratorBounds();

  TableIter iter_;
  std::shared_ptr<const TableIter> start_, end_;  // inclusive; both or neither
  KeyType filter_ = KeyType::kAny;
};

// A contiguous run of one tree's tables. Immutable; shared freely between threads.
class LevelSlice {
 public:
  LevelSlice() = default;

  LevelIterator Iter() const { return LevelIterator(iter_, start_, end_); }
  template <class Fn>
  void All(const Fn& fn) const {
    LevelIterator it = Iter();
    for (TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      if (!fn(t)) return;
    }
  }
  int64_t Len() const { return length_; }
  bool Empty() const;
  // The root of the slice's tree when the slice is the whole tree, else null. A reader that
  // descends it in place takes no reference on the root, as an iterator (Iter) does.
  const BTreeNode<TablePtr>* WholeTreeRoot() const { return start_ ? nullptr : iter_.root(); }
  uint64_t AggregateSizeSum() const;
  uint64_t TableSizeSum() const;
  uint64_t NumVirtual() const;
  uint64_t VirtualTableSizeSum() const;
  // The run between two iterators that fn moved (from the slice's first and last tables).
  template <class Fn>
  LevelSlice Reslice(const Fn& fn) const {
    if (!iter_.HasRoot()) return *this;
    LevelIterator a, b;
    if (start_) {
      a.iter_ = *start_;
    } else {
      a.iter_ = iter_;
      a.iter_.First();
    }
    if (end_) {
      b.iter_ = *end_;
    } else {
      b.iter_ = iter_;
      b.iter_.Last();
    }
    fn(a, b);
    return Bounded(a.iter_, std::make_shared<TableIter>(a.iter_),
                   std::make_shared<TableIter>(b.iter_));
  }
  // The run of tables whose user-key ranges overlap bounds.
  LevelSlice Overlaps(const base::Compare& cmp, const base::UserKeyBounds& bounds) const;
  std::string String() const;

  static LevelSlice Unbounded(TableIter iter);
  static LevelSlice Bounded(TableIter iter, std::shared_ptr<const TableIter> start,
                            std::shared_ptr<const TableIter> end);

 private:
  TableIter iter_;
  int64_t length_ = 0;
  std::shared_ptr<const TableIter> start_, end_;
};

// A table together with its one-table slice.
class LevelFile {
 public:
  LevelFile() = default;
  LevelFile(TableMetadata* t, LevelSlice s) : table_(t), slice_(std::move(s)) {}
  TableMetadata* operator->() const { return table_; }
  TableMetadata* get() const { return table_; }
  explicit operator bool() const { return table_ != nullptr; }
  const LevelSlice& Slice() const { return slice_; }

 private:
  TableMetadata* table_ = nullptr;
  LevelSlice slice_;
};

// An unbounded slice over a tree of exactly these tables; table references end as they began.
LevelSlice MakeLevelSlice(BTreeCmp<TablePtr> cmp, const std::vector<TablePtr>& tables);
// By smallest key (L0 sub-levels, ingested tables).
LevelSlice NewLevelSliceKeySorted(const base::Compare& cmp, const std::vector<TablePtr>& tables);
// In L0 order.
LevelSlice NewLevelSliceSeqSorted(const std::vector<TablePtr>& tables);

// The tables of one level and their size totals. A plain value: copying copies the totals and
// the tree handle without a reference.
class LevelMetadata {
 public:
  LevelMetadata() = default;
  // Takes one reference on each table; a collision is a broken invariant.
  static LevelMetadata Make(const base::Compare& cmp, int level,
                            const std::vector<TablePtr>& tables);

  // While a new version is built. The reference on t is taken even when Insert fails.
  Error Insert(const TablePtr& t);
  void Remove(const TablePtr& t);
  // Drops the tree's reference on its root and contents into obsolete.
  void Release(ObsoleteFilesSet& obsolete) { tree_.Release(obsolete); }
  // Another level value sharing this one's nodes (one more root reference).
  LevelMetadata Clone() const {
    LevelMetadata m = *this;
    m.tree_ = tree_.Clone();
    return m;
  }

  bool Empty() const { return tree_.Count() == 0; }
  int64_t Len() const { return tree_.Count(); }
  uint64_t AggregateSize() const { return total_table_size_ + total_ref_size_; }
  uint64_t TableSize() const { return total_table_size_; }
  uint64_t EstimatedReferenceSize() const { return total_ref_size_; }
  uint64_t num_virtual() const { return num_virtual_; }
  uint64_t virtual_table_size() const { return virtual_table_size_; }
  int level() const { return level_; }
  LevelIterator Iter() const { return LevelIterator(tree_.Iter(), nullptr, nullptr); }
  template <class Fn>
  void All(const Fn& fn) const {
    tree_.All([&](const TablePtr& t) { return fn(t.get()); });
  }
  LevelSlice Slice() const { return LevelSlice::Unbounded(tree_.Iter()); }
  // The one-table slice of t, or the empty slice when the level does not hold it.
  LevelSlice Find(const TablePtr& t) const;
  const BTree<TablePtr>& tree() const { return tree_; }

 private:
  int level_ = 0;
  uint64_t total_table_size_ = 0;
  uint64_t total_ref_size_ = 0;
  uint64_t num_virtual_ = 0;
  uint64_t virtual_table_size_ = 0;
  BTree<TablePtr> tree_;
};

}  // namespace varnel::manifest
