// The merging iterator: several internal iterators, newest level first, as one stream in
// internal-key order (user key ascending, newer first), hiding what is not visible at its
// snapshot and what a range deletion of the same or a newer level deletes.
//
// A level's range deletions reach it as a span iterator (set directly for batches and
// memtables, handed over by the level iterator of a table layer as it moves between tables).
// A visible range deletion deletes every key of older levels in its span, and keys of its own
// level only when it is newer than them.
//
// One thread at a time; it takes no lock. What the levels read (batch, memtables, tables) is
// kept alive by the creator's read state or version.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/inline_vec.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/iterator_stats.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/iter_options.h"
#include "varnel/range_del_setter.h"

namespace varnel {

class LevelIter;

// One level of a merging iterator. Its address must stay put while the iterator is in use,
// since a level iterator keeps it as its range-deletion receiver.
struct MergingIterLevel final : public RangeDelIterSetter {
  MergingIterLevel() = default;
  explicit MergingIterLevel(base::InternalIterator* it) : iter(it) {}
  MergingIterLevel(std::unique_ptr<base::InternalIterator> it,
                   keyspan::FragmentIteratorPtr range_dels = nullptr)
      : iter(it.get()), owned_iter(std::move(it)), range_del_iter(std::move(range_dels)) {}

  // Clears the tombstone and closes the previous span iterator.
  void SetRangeDelIter(keyspan::FragmentIteratorPtr it) override;

  int index = 0;
  base::InternalIterator* iter = nullptr;
  std::unique_ptr<base::InternalIterator> owned_iter;  // when the level owns iter
  keyspan::FragmentIteratorPtr range_del_iter;         // spans in trailer-descending key order
  int range_del_iter_generation = 0;
  base::InternalKV* iter_kv = nullptr;  // nullptr: exhausted, or out of the heap
  LevelIter* level_iter = nullptr;      // the level iterator feeding iter, if any
  const keyspan::Span* tombstone = nullptr;
};

class MergingIter final : public base::TopLevelIterator {
 public:
  MergingIter() = default;
  MergingIter(const MergingIter&) = delete;
  MergingIter& operator=(const MergingIter&) = delete;
  ~MergingIter() override = default;

  // Levels newest first; they belong to the caller and must outlive the iterator. opts may be
  // null (no bounds); stats may be null. Both snapshots start at the maximum.
  void Init(const IterOptions* opts, base::InternalIteratorStats* stats, base::Compare cmp,
            base::Split split, std::span<MergingIterLevel> levels);

  // Committed keys at or above the snapshot are hidden; batch-local ones at or above the
  // batch snapshot.
  void SetSnapshot(base::SeqNum s) { snapshot_ = s; }
  void SetBatchSnapshot(base::SeqNum s) { batch_snapshot_ = s; }
  // While the state is present and not initialized, range deletions do not move seek keys.
  void SetCombinedIterState(const CombinedIterState* s) { combined_iter_state_ = s; }

  platform::Error Close() override;
  void DebugTree(treeprinter::Node tp) override;
  platform::Error Error() override;
  base::InternalKV* First() override;
  base::InternalKV* Last() override;
  base::InternalKV* Next() override;
  base::InternalKV* NextPrefix(std::string_view succ_key) override;
  base::InternalKV* Prev() override;
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override;
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override;
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override;
  base::InternalKV* SeekPrefixGEStrict(std::string_view prefix, std::string_view key,
                                       base::SeekGEFlags flags) override {
    return SeekPrefixGE(prefix, key, flags);
  }
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override;
  void SetContext(const base::Context* ctx) override;
  std::string String() override { return "merging"; }

  // The heap's entries in order, for diagnostics.
  std::string DebugString();
  // The index of the level the current entry comes from; -1 when there is none.
  int TopLevelIndex() const { return heap_.empty() ? -1 : int(heap_[0].level - levels_.data()); }
  // Calls fn for every level iterator in level order until it returns true.
  void ForEachLevelIter(const std::function<bool(LevelIter*)>& fn);

 private:
  struct HeapItem {
    MergingIterLevel* level = nullptr;
    uint8_t winner_child = 0;  // 0 unknown, 1 left, 2 right
  };

  // The heap.
  bool Less(size_t i, size_t j) const;
  void Down(size_t i, size_t n);
  void HeapInit();
  void InitHeap();
  void FixTop();
  void Pop();
  MergingIterLevel* Top() const { return heap_[0].level; }

  platform::Error InitMinHeap();
  platform::Error InitMaxHeap();
  platform::Error InitMinRangeDelIters(int old_top);
  platform::Error InitMaxRangeDelIters(int old_top);
  platform::Error SwitchToMinHeap();
  platform::Error SwitchToMaxHeap();
  platform::Error SeekGEInternal(std::string_view key, size_t start, base::SeekGEFlags flags);
  platform::Error SeekLTInternal(std::string_view key, size_t start, base::SeekLTFlags flags);
  base::InternalKV* FindNextEntry();
  base::InternalKV* FindPrevEntry();
  // Whether the root's entry is deleted by a range deletion (the heap has moved on then).
  platform::Result<bool> IsNextEntryDeleted(MergingIterLevel* item);
  platform::Result<bool> IsPrevEntryDeleted(MergingIterLevel* item);
  platform::Error NextEntry(MergingIterLevel* l, std::optional<std::string_view> succ);
  platform::Error PrevEntry(MergingIterLevel* l);
  bool HasPrefix(std::string_view user_key) const;
  bool RangeDelsMoveSeekKeys() const;
  void AddItemStats(const MergingIterLevel* l);

  base::Logger* logger_ = nullptr;
  base::Compare cmp_;
  base::Split split_;
  int dir_ = 0;
  base::SeqNum snapshot_ = base::kSeqNumMax;
  base::SeqNum batch_snapshot_ = base::kSeqNumMax;
  std::span<MergingIterLevel> levels_;
  // Room for a usual stack's levels without allocating per iterator.
  base::InlineVec<HeapItem, 8> heap_;
  bool reverse_ = false;
  platform::Error err_;
  std::optional<std::string_view> prefix_;
  std::string prefix_buf_;
  std::optional<std::string_view> lower_, upper_;
  base::InternalIteratorStats* stats_ = nullptr;
  base::InternalIteratorStats dummy_stats_;
  std::string seek_key_buf_;
  std::string switch_key_buf_;
  std::vector<bool> levels_positioned_;
  const CombinedIterState* combined_iter_state_ = nullptr;
  std::vector<MergingIterLevel> owned_levels_;  // NewMergingIter's

  friend std::unique_ptr<MergingIter> NewMergingIter(
      base::Logger* logger, base::InternalIteratorStats* stats, base::Compare cmp,
      base::Split split, std::vector<std::unique_ptr<base::InternalIterator>> iters);
};

// A merging iterator over plain point iterators (compaction inputs), owning them.
std::unique_ptr<MergingIter> NewMergingIter(
    base::Logger* logger, base::InternalIteratorStats* stats, base::Compare cmp, base::Split split,
    std::vector<std::unique_ptr<base::InternalIterator>> iters);

}  // namespace varnel
