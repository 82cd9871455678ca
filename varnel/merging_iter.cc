/*
 * Merges sorted level iterators into one stream of visible, undeleted entries, forward or
 * backward. Each level keeps its current entry and a cached range deletion span, and a heap of the
 * levels that still have an entry yields the next one. Positioning calls place the levels, build
 * the heap for their direction and refresh the cached spans; FindNextEntry or FindPrevEntry then
 * discards boundaries, deleted entries and invisible ones. Lower level indexes hold newer data,
 * which the range deletion logic relies on. An error stays in err_ and stops Next and Prev until a
 * new positioning call replaces it.
 */
#include "varnel/merging_iter.h"

#include <utility>

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/iter.h"

namespace varnel {

using platform::Error;
using platform::Result;
using platform::Unexpected;

namespace {

// A level or its range deletions answered a seek on the wrong side of the key: its table's
// index, blocks or spans disagree though their checksums hold. Going on could loop for ever,
// since a re-seek past a deletion would not move.
Error Misplaced(const MergingIterLevel& l, const char* op, std::string_view key,
                std::string_view got) {
  return base::CorruptionErrorf("varnel: corrupt level %d (%s): %s(%s) answered %s", l.index,
                                l.iter->String().c_str(), op, platform::text::Quote(key).c_str(),
                                platform::text::Quote(got).c_str());
}

}  // namespace

// The cached tombstone came from the old iterator, so it is dropped before that iterator is
// closed.
void MergingIterLevel::SetRangeDelIter(keyspan::FragmentIteratorPtr it) {
  tombstone = nullptr;
  if (range_del_iter) range_del_iter->Close();
  range_del_iter = std::move(it);
  // NextEntry and PrevEntry compare this counter before and after a step to learn that the step
  // replaced the level's range deletions.
  range_del_iter_generation++;
}

void MergingIter::Init(const IterOptions* opts, base::InternalIteratorStats* stats,
                       base::Compare cmp, base::Split split, std::span<MergingIterLevel> levels) {
  err_ = platform::Error();
  logger_ = base::DefaultLogger();
  if (opts != nullptr) {
    lower_ = opts->lower_bound;
    upper_ = opts->upper_bound;
  } else {
    lower_ = upper_ = std::nullopt;
  }
  snapshot_ = base::kSeqNumMax;
  batch_snapshot_ = base::kSeqNumMax;
  // Only a view is kept, so the array behind it must outlive the use of this iterator.
  levels_ = levels;
  cmp_ = std::move(cmp);
  split_ = std::move(split);
  // With the dummy in place, the counting code needs no null check.
  stats_ = stats != nullptr ? stats : &dummy_stats_;
  heap_.clear();
  heap_.reserve(levels.size());
  prefix_.reset();
  // Zero is neither direction, so a first Next or Prev goes through SwitchToMinHeap or
  // SwitchToMaxHeap, whose empty-heap branch does the initial positioning.
  dir_ = 0;
  // The index is the level's age rank and also its slot in levels_ and levels_positioned_.
  for (size_t i = 0; i < levels.size(); i++) levels_[i].index = int(i);
}

// Heap order: user key, then the newer entry first going forward and the older first going
// backward. The level index never breaks ties.
bool MergingIter::Less(size_t i, size_t j) const {
  const base::InternalKey& a = heap_[i].level->iter_kv->k;
  const base::InternalKey& b = heap_[j].level->iter_kv->k;
  if (int c = cmp_(a.user_key, b.user_key); c != 0) return reverse_ ? c > 0 : c < 0;
  // For k#9 and k#5, going forward yields 9 first and going backward yields 5 first, so one order
  // is the exact reverse of the other.
  return reverse_ ? a.trailer < b.trailer : a.trailer > b.trailer;
}

// Each slot caches which of its two children wins, so re-sifting after only the root moved
// costs one comparison per level of the heap.
void MergingIter::Down(size_t i, size_t n) {
  for (;;) {
    size_t j = 2 * i + 1;
    if (j >= n) break;
    if (size_t j2 = j + 1; j2 < n) {
      // Zero means not yet known, 1 the left child and 2 the right.
      if (heap_[i].winner_child == 0) heap_[i].winner_child = Less(j2, j) ? 2 : 1;
      if (heap_[i].winner_child == 2) j = j2;
    }
    if (!Less(j, i)) break;
    std::swap(heap_[i].level, heap_[j].level);
    // Slot j has just received another level, so the winner below slot i is open again. The
    // children of slot j have not moved, so its own cache still holds.
    heap_[i].winner_child = 0;
    i = j;
  }
}

void MergingIter::HeapInit() {
  size_t n = heap_.size();
  // Starts at the last slot that has a child and works up to the root; with five items it sifts
  // slots 1 and 0. The test comes before the decrement, so the unsigned index stops at zero.
  for (size_t i = n / 2; i-- > 0;) Down(i, n);
}

void MergingIter::InitHeap() {
  heap_.clear();
  for (MergingIterLevel& l : levels_) {
    // Exhausted levels stay out, since Less reads the entry of every level it compares.
    if (l.iter_kv != nullptr) heap_.push_back(HeapItem{&l, 0});
  }
  HeapInit();
}

// Call it after the root level's entry has changed to another non-null entry. With a single item
// there is nothing to compare.
void MergingIter::FixTop() {
  if (heap_.size() > 1) Down(0, heap_.size());
}

// Needs a non-empty heap. The root's entry may already be null here: the swap puts it in slot n,
// outside the bound given to Down, so Less does not read it.
void MergingIter::Pop() {
  size_t n = heap_.size() - 1;
  std::swap(heap_[0].level, heap_[n].level);
  // The smaller bound also keeps a cached choice of slot n as right child from being used.
  Down(0, n);
  heap_.pop_back();
}

// Call only while prefix_ is set. Without a split function the whole key counts as its prefix.
bool MergingIter::HasPrefix(std::string_view user_key) const {
  size_t n = split_ ? split_(user_key) : user_key.size();
  return n == prefix_->size() && user_key.substr(0, n) == *prefix_;
}

// When this is false, each level is sought at the key as given, and only the InitMin and InitMax
// helpers refresh the cached tombstones, up to the root's level.
bool MergingIter::RangeDelsMoveSeekKeys() const {
  return combined_iter_state_ == nullptr || combined_iter_state_->initialized;
}

Error MergingIter::InitMinHeap() {
  dir_ = 1;
  // Must be set before InitHeap, because Less reads it.
  reverse_ = false;
  InitHeap();
  // With -1, every level from 0 to the root's is refreshed.
  return InitMinRangeDelIters(-1);
}

Error MergingIter::InitMaxHeap() {
  dir_ = -1;
  reverse_ = true;
  InitHeap();
  return InitMaxRangeDelIters(-1);
}

// Levels newer than the old top level up to the new root re-cache the tombstone at the root's
// key: their entries lie after it, so their cached tombstones may lie too far ahead or behind.
Error MergingIter::InitMinRangeDelIters(int old_top) {
  if (heap_.empty()) return platform::Error();
  MergingIterLevel* root = Top();
  // After the root moves from level 1 to level 3, levels 2 and 3 are sought again, while 0 and 1
  // keep their spans for IsNextEntryDeleted to advance when needed. If the new root's index is not
  // above old_top, nothing is done. Levels beyond the root are left alone, since their deletions
  // are older than its entry.
  for (int i = old_top + 1; i <= root->index; i++) {
    MergingIterLevel& l = levels_[i];
    if (!l.range_del_iter) continue;
    auto r = l.range_del_iter->SeekGE(root->iter_kv->k.user_key);
    if (!r) return r.error();
    l.tombstone = *r;
  }
  return platform::Error();
}

Error MergingIter::InitMaxRangeDelIters(int old_top) {
  if (heap_.empty()) return platform::Error();
  MergingIterLevel* root = Top();
  for (int i = old_top + 1; i <= root->index; i++) {
    MergingIterLevel& l = levels_[i];
    if (!l.range_del_iter) continue;
    // SeekLE gives the span starting at or before the root's key, which may end before reaching
    // it; IsPrevEntryDeleted checks the end.
    auto r = keyspan::SeekLE(cmp_, l.range_del_iter.get(), root->iter_kv->k.user_key);
    if (!r) return r.error();
    l.tombstone = *r;
  }
  return platform::Error();
}

Error MergingIter::SwitchToMinHeap() {
  // With no current entry there is nothing to step away from, so this positions from the bound or
  // the first entry. The caller then runs FindNextEntry again, which finds the same entry still at
  // the root.
  if (heap_.empty()) {
    if (lower_) {
      SeekGE(*lower_, base::kSeekGEFlagsNone);
    } else {
      First();
    }
    return err_;
  }
  MergingIterLevel* cur = Top();
  // The key is copied, so the comparisons below do not depend on an iterator's buffer while the
  // levels move.
  switch_key_buf_.assign(cur->iter_kv->k.user_key);
  base::InternalKey key{switch_key_buf_, cur->iter_kv->k.trailer};
  for (MergingIterLevel& l : levels_) {
    if (&l == cur) continue;
    // Going backward, the other levels stand before the current entry, so each moves forward until
    // it is past it. With b, e in one level and a, d in another, and b just returned, the second
    // goes from a to d and the first then from b to e, leaving d on top.
    base::InternalKV* kv = l.iter->Next();
    while (kv != nullptr && base::InternalCompare(cmp_, kv->k, key) <= 0) kv = l.iter->Next();
    l.iter_kv = kv;
    if (kv == nullptr) {
      if (platform::Error err = l.iter->Error(); err) return err;
    }
  }
  // The current entry has already been returned, so its own level takes exactly one step.
  cur->iter_kv = cur->iter->Next();
  if (cur->iter_kv == nullptr) {
    if (platform::Error err = cur->iter->Error(); err) return err;
  }
  return InitMinHeap();
}

Error MergingIter::SwitchToMaxHeap() {
  if (heap_.empty()) {
    if (upper_) {
      // The upper bound is exclusive, so the last candidate is the entry just before it.
      SeekLT(*upper_, base::kSeekLTFlagsNone);
    } else {
      Last();
    }
    return err_;
  }
  MergingIterLevel* cur = Top();
  switch_key_buf_.assign(cur->iter_kv->k.user_key);
  base::InternalKey key{switch_key_buf_, cur->iter_kv->k.trailer};
  // The mirror image: the other levels stand after the current entry and step back until they are
  // before it.
  for (MergingIterLevel& l : levels_) {
    if (&l == cur) continue;
    base::InternalKV* kv = l.iter->Prev();
    while (kv != nullptr && base::InternalCompare(cmp_, kv->k, key) >= 0) kv = l.iter->Prev();
    l.iter_kv = kv;
    if (kv == nullptr) {
      if (platform::Error err = l.iter->Error(); err) return err;
    }
  }
  cur->iter_kv = cur->iter->Prev();
  if (cur->iter_kv == nullptr) {
    if (platform::Error err = cur->iter->Error(); err) return err;
  }
  return InitMaxHeap();
}

// Positions levels from start upward and leaves earlier ones where they are. The key can grow on
// the way, since a deletion found in one level lets all older levels start further on. It ends by
// rebuilding the heap over all the levels.
Error MergingIter::SeekGEInternal(std::string_view key, size_t start, base::SeekGEFlags flags) {
  for (size_t i = start; i < levels_.size(); i++) {
    MergingIterLevel& l = levels_[i];
    base::InternalKV* kv;
    if (prefix_) {
      kv = l.iter->SeekPrefixGE(*prefix_, key, flags);
    } else {
      kv = l.iter->SeekGE(key, flags);
    }
    // Boundaries of range deletions may sit on either side; they are stepped over, not sought.
    if (kv != nullptr && !kv->k.IsExclusiveSentinel() && cmp_(kv->k.user_key, key) < 0) {
      l.iter_kv = nullptr;
      return Misplaced(l, "SeekGE", key, kv->k.user_key);
    }
    // An entry outside the prefix counts as exhaustion, so the level stays out of the heap.
    if (kv != nullptr && prefix_ && !HasPrefix(kv->k.user_key)) kv = nullptr;
    l.iter_kv = kv;
    if (kv == nullptr) {
      if (platform::Error err = l.iter->Error(); err) return err;
    }
    if (l.range_del_iter && RangeDelsMoveSeekKeys()) {
      auto r = l.range_del_iter->SeekGE(key);
      if (!r) return r.error();
      l.tombstone = *r;
      // Span ends are exclusive, so a span ending at or before the key cannot be the answer to
      // this seek.
      if (l.tombstone != nullptr && cmp_(*l.tombstone->end, key) <= 0) {
        return Misplaced(l, "range deletion SeekGE", key, *l.tombstone->end);
      }
      // A visible deletion containing the key deletes everything older below its end.
      if (l.tombstone != nullptr && l.tombstone->VisibleAt(snapshot_) &&
          cmp_(*l.tombstone->start, key) <= 0) {
        // For a seek to c where level 0 has a visible deletion b-f, level 1 and older are sought
        // at f. Level 0 itself was sought at c, because its own entries may be newer than its
        // deletion.
        key = *l.tombstone->end;
      }
    }
  }
  return InitMinHeap();
}

Error MergingIter::SeekLTInternal(std::string_view key, size_t start, base::SeekLTFlags flags) {
  // Prefix iteration only runs forward.
  prefix_.reset();
  for (size_t i = start; i < levels_.size(); i++) {
    MergingIterLevel& l = levels_[i];
    base::InternalKV* kv = l.iter->SeekLT(key, flags);
    if (kv != nullptr && !kv->k.IsExclusiveSentinel() && cmp_(kv->k.user_key, key) >= 0) {
      l.iter_kv = nullptr;
      return Misplaced(l, "SeekLT", key, kv->k.user_key);
    }
    l.iter_kv = kv;
    if (kv == nullptr) {
      if (platform::Error err = l.iter->Error(); err) return err;
    }
    if (l.range_del_iter && RangeDelsMoveSeekKeys()) {
      auto r = keyspan::SeekLE(cmp_, l.range_del_iter.get(), key);
      if (!r) return r.error();
      l.tombstone = *r;
      if (l.tombstone != nullptr && cmp_(*l.tombstone->start, key) > 0) {
        return Misplaced(l, "range deletion SeekLE", key, *l.tombstone->start);
      }
      // Both the key and the end are exclusive: a deletion ending at the key still deletes
      // everything before it.
      if (l.tombstone != nullptr && l.tombstone->VisibleAt(snapshot_) &&
          cmp_(key, *l.tombstone->end) <= 0) {
        // For a seek before f with a visible deletion b-f in level 0, the older levels are sought
        // before b.
        key = *l.tombstone->start;
      }
    }
  }
  return InitMaxHeap();
}

// Called before the deletion and visibility checks, so entries that are then skipped are counted
// too.
void MergingIter::AddItemStats(const MergingIterLevel* l) {
  stats_->point_count++;
  stats_->key_bytes += l->iter_kv->k.user_key.size();
  stats_->value_bytes += l->iter_kv->v.InternalLen();
}

Error MergingIter::NextEntry(MergingIterLevel* l, std::optional<std::string_view> succ) {
  // The level must be the heap's root, as FixTop and Pop act on slot 0. Starting from its own
  // index refreshes only older levels; lowering old_top by one after a table change brings the
  // level itself into the refresh.
  int old_top = l->index;
  int gen = l->range_del_iter_generation;
  base::InternalKV* kv = succ ? l->iter->NextPrefix(*succ) : l->iter->Next();
  l->iter_kv = kv;
  if (kv != nullptr) {
    if (prefix_ && !HasPrefix(kv->k.user_key)) {
      l->iter_kv = nullptr;
      Pop();
    } else {
      FixTop();
    }
    // The level moved to another table: its own cached tombstone is stale too.
    if (l->range_del_iter_generation != gen) old_top--;
  } else {
    // This return leaves a null entry at the root, so callers store the error in err_ and stop
    // before the heap is compared again.
    if (platform::Error err = l->iter->Error(); err) return err;
    Pop();
  }
  return InitMinRangeDelIters(old_top);
}

Error MergingIter::PrevEntry(MergingIterLevel* l) {
  // As in NextEntry, the level must be the root. No prefix check is needed, since backward
  // movement never has a prefix set.
  int old_top = l->index;
  int gen = l->range_del_iter_generation;
  base::InternalKV* kv = l->iter->Prev();
  l->iter_kv = kv;
  if (kv != nullptr) {
    FixTop();
    if (l->range_del_iter_generation != gen && l->range_del_iter) old_top--;
  } else {
    if (platform::Error err = l->iter->Error(); err) return err;
    Pop();
  }
  return InitMaxRangeDelIters(old_top);
}

// True means the item was deleted and the heap has already moved past it, so the caller must read
// Top again and not step. False leaves the item in place.
Result<bool> MergingIter::IsNextEntryDeleted(MergingIterLevel* item) {
  std::string_view uk = item->iter_kv->k.user_key;
  // Older levels cannot delete the item, so the search stops at its own level.
  for (int level = 0; level <= item->index; level++) {
    MergingIterLevel& l = levels_[level];
    if (!l.range_del_iter || l.tombstone == nullptr) continue;
    // The cached span lies wholly before the key, so it is moved forward. A span starting after
    // the key stays cached for later entries.
    if (cmp_(*l.tombstone->end, uk) <= 0) {
      auto r = l.range_del_iter->SeekGE(uk);
      if (!r) return Unexpected(r.error());
      l.tombstone = *r;
      if (l.tombstone == nullptr) continue;
      if (cmp_(*l.tombstone->end, uk) <= 0) {
        return Unexpected(Misplaced(l, "range deletion SeekGE", uk, *l.tombstone->end));
      }
    }
    if (!l.tombstone->VisibleAt(snapshot_) || cmp_(*l.tombstone->start, uk) > 0) continue;
    if (level < item->index) {
      // A newer level's deletion: seek the item's level and every older one past it. The
      // levels in between already lie after the item.
      seek_key_buf_.assign(*l.tombstone->end);
      if (prefix_ && !HasPrefix(seek_key_buf_)) {
        // No visible key of the prefix is left in those levels.
        for (size_t j = size_t(item->index); j < levels_.size(); j++) levels_[j].iter_kv = nullptr;
        if (platform::Error err = InitMinHeap(); err) return Unexpected(err);
        return true;
      }
      // The target lies beyond the item, which is why the seek is flagged as relative. The item's
      // own level is included, because the whole level is older than this deletion.
      if (platform::Error err = SeekGEInternal(seek_key_buf_, size_t(item->index),
                                               base::kSeekGEFlagsNone.EnableRelativeSeek());
          err) {
        return Unexpected(err);
      }
      return true;
    }
    // Within one level sequence numbers decide: under a deletion b-f#10, c#12 survives and c#7
    // does not. Entries newer than the deletion may still follow, so this takes one step instead
    // of seeking to the end.
    if (l.tombstone->CoversAt(snapshot_, item->iter_kv->SeqNum())) {
      if (platform::Error err = NextEntry(item, std::nullopt); err) return Unexpected(err);
      return true;
    }
  }
  return false;
}

// Has the same contract as IsNextEntryDeleted. Here the cached span is stale once it starts after
// the key, and a newer level's deletion sends the older levels to before its start.
Result<bool> MergingIter::IsPrevEntryDeleted(MergingIterLevel* item) {
  std::string_view uk = item->iter_kv->k.user_key;
  for (int level = 0; level <= item->index; level++) {
    MergingIterLevel& l = levels_[level];
    if (!l.range_del_iter || l.tombstone == nullptr) continue;
    if (cmp_(uk, *l.tombstone->start) < 0) {
      auto r = keyspan::SeekLE(cmp_, l.range_del_iter.get(), uk);
      if (!r) return Unexpected(r.error());
      l.tombstone = *r;
      if (l.tombstone == nullptr) continue;
      if (cmp_(uk, *l.tombstone->start) < 0) {
        return Unexpected(Misplaced(l, "range deletion SeekLE", uk, *l.tombstone->start));
      }
    }
    // The end is exclusive, so a span ending exactly at the key does not contain it.
    if (!l.tombstone->VisibleAt(snapshot_) || cmp_(*l.tombstone->end, uk) <= 0) continue;
    if (level < item->index) {
      seek_key_buf_.assign(*l.tombstone->start);
      if (platform::Error err = SeekLTInternal(seek_key_buf_, size_t(item->index),
                                               base::kSeekLTFlagsNone.EnableRelativeSeek());
          err) {
        return Unexpected(err);
      }
      return true;
    }
    if (l.tombstone->CoversAt(snapshot_, item->iter_kv->SeqNum())) {
      if (platform::Error err = PrevEntry(item); err) return Unexpected(err);
      return true;
    }
  }
  return false;
}

// Returns the entry without stepping past it: it stays at the root, and the following Next starts
// from there.
base::InternalKV* MergingIter::FindNextEntry() {
  while (!heap_.empty() && !err_) {
    MergingIterLevel* item = Top();
    // A range-deletion boundary that keeps a table open: step over it, or stop at the bound.
    if (item->iter_kv->IsExclusiveSentinel()) {
      // Stopping leaves the boundary at the root and err_ empty, so reaching the bound does not
      // read as an error.
      if (upper_ && cmp_(item->iter_kv->k.user_key, *upper_) >= 0) return nullptr;
      err_ = NextEntry(item, std::nullopt);
      continue;
    }
    AddItemStats(item);
    auto deleted = IsNextEntryDeleted(item);
    if (!deleted) {
      err_ = deleted.error();
      return nullptr;
    }
    if (*deleted) {
      stats_->points_covered_by_range_tombstones++;
      // No step here, as IsNextEntryDeleted has already moved the levels.
      continue;
    }
    if (item->iter_kv->Visible(snapshot_, batch_snapshot_)) return item->iter_kv;
    err_ = NextEntry(item, std::nullopt);
  }
  return nullptr;
}

base::InternalKV* MergingIter::FindPrevEntry() {
  while (!heap_.empty() && !err_) {
    MergingIterLevel* item = Top();
    if (item->iter_kv->IsExclusiveSentinel()) {
      // The lower bound is inclusive, but all that remains behind a boundary at that key sorts no
      // later than the bound.
      if (lower_ && cmp_(item->iter_kv->k.user_key, *lower_) <= 0) return nullptr;
      err_ = PrevEntry(item);
      continue;
    }
    AddItemStats(item);
    auto deleted = IsPrevEntryDeleted(item);
    if (!deleted) {
      err_ = deleted.error();
      return nullptr;
    }
    if (*deleted) {
      stats_->points_covered_by_range_tombstones++;
      continue;
    }
    if (item->iter_kv->Visible(snapshot_, batch_snapshot_)) return item->iter_kv;
    err_ = PrevEntry(item);
  }
  return nullptr;
}

base::InternalKV* MergingIter::SeekGE(std::string_view key, base::SeekGEFlags flags) {
  prefix_.reset();
  // Assigning the result also clears an error left by an earlier call.
  err_ = SeekGEInternal(key, 0, flags);
  if (err_) return nullptr;
  return FindNextEntry();
}

base::InternalKV* MergingIter::SeekPrefixGE(std::string_view prefix, std::string_view key,
                                            base::SeekGEFlags flags) {
  // Later steps still check the prefix, so it is kept in the iterator's own buffer rather than as
  // a view of the caller's.
  prefix_buf_.assign(prefix);
  prefix_ = prefix_buf_;
  err_ = SeekGEInternal(key, 0, flags);
  if (err_) return nullptr;
  return FindNextEntry();
}

base::InternalKV* MergingIter::SeekLT(std::string_view key, base::SeekLTFlags flags) {
  prefix_.reset();
  err_ = SeekLTInternal(key, 0, flags);
  if (err_) return nullptr;
  return FindPrevEntry();
}

// Starts from each level's own first entry without consulting lower_; SwitchToMinHeap uses SeekGE
// instead when a lower bound is set.
base::InternalKV* MergingIter::First() {
  err_ = platform::Error();
  prefix_.reset();
  heap_.clear();
  for (MergingIterLevel& l : levels_) {
    l.iter_kv = l.iter->First();
    if (l.iter_kv == nullptr) {
      if (platform::Error err = l.iter->Error(); err) {
        err_ = err;
        return nullptr;
      }
    }
  }
  // The assignment is intended: the condition holds when initialization returned an error.
  if ((err_ = InitMinHeap())) return nullptr;
  return FindNextEntry();
}

base::InternalKV* MergingIter::Last() {
  err_ = platform::Error();
  prefix_.reset();
  heap_.clear();
  for (MergingIterLevel& l : levels_) {
    l.iter_kv = l.iter->Last();
    if (l.iter_kv == nullptr) {
      if (platform::Error err = l.iter->Error(); err) {
        err_ = err;
        return nullptr;
      }
    }
  }
  if ((err_ = InitMaxHeap())) return nullptr;
  return FindPrevEntry();
}

base::InternalKV* MergingIter::Next() {
  if (err_) return nullptr;
  if (dir_ != 1) {
    // The switch has already moved every level past the current entry, so no NextEntry follows.
    if ((err_ = SwitchToMinHeap())) return nullptr;
    return FindNextEntry();
  }
  if (heap_.empty()) return nullptr;
  if ((err_ = NextEntry(Top(), std::nullopt))) return nullptr;
  return FindNextEntry();
}

base::InternalKV* MergingIter::Prev() {
  if (err_) return nullptr;
  if (dir_ != -1) {
    if (prefix_) {
      // Stored in err_, so a following Next also returns null until the iterator is positioned
      // again.
      err_ = platform::errors::Newf("varnel: unsupported reverse prefix iteration");
      return nullptr;
    }
    if ((err_ = SwitchToMaxHeap())) return nullptr;
    return FindPrevEntry();
  }
  if (heap_.empty()) return nullptr;
  if ((err_ = PrevEntry(Top()))) return nullptr;
  return FindPrevEntry();
}

// Moves to the first entry at or after succ. The iterator must already be going forward, which is
// checked even before a pending error.
base::InternalKV* MergingIter::NextPrefix(std::string_view succ) {
  if (dir_ != 1) platform::ThrowPanic("varnel: cannot switch directions with NextPrefix");
  if (err_ || heap_.empty()) return nullptr;
  // Marks the levels already moved to succ in this call. With levels at a1, a2 and c and succ b,
  // the first two step in turn, and c at the root ends the loop.
  levels_positioned_.assign(levels_.size(), false);
  // A level that lands on a range-deletion boundary stays unmarked, so it may step again.
  auto step = [&](MergingIterLevel* l) -> bool {
    if ((err_ = NextEntry(l, succ))) return false;
    if (l->iter_kv == nullptr || !l->iter_kv->IsExclusiveSentinel()) {
      levels_positioned_[l->index] = true;
    }
    return true;
  };
  if (!step(Top())) return nullptr;
  while (!heap_.empty()) {
    MergingIterLevel* root = Top();
    // A marked level already stands at or after succ, and all others sort after the root, so the
    // work is done.
    if (levels_positioned_[root->index]) break;
    if (root->iter_kv->IsExclusiveSentinel()) {
      // Boundaries are left with a plain step, whatever their key, so that the comparison below
      // sees a real entry.
      if ((err_ = NextEntry(root, std::nullopt))) return nullptr;
      continue;
    }
    if (cmp_(root->iter_kv->k.user_key, succ) >= 0) break;
    if (!step(root)) return nullptr;
  }
  return FindNextEntry();
}

Error MergingIter::Error() {
  if (err_ || heap_.empty()) return err_;
  // Without a stored error, only the iterator at the root is asked.
  return Top()->iter->Error();
}

Error MergingIter::Close() {
  for (MergingIterLevel& l : levels_) {
    if (l.iter != nullptr) {
      // Every level is closed even after a failure, and the first error is the one returned.
      if (platform::Error err = l.iter->Close(); err && !err_) err_ = err;
      // The plain pointer is cleared before the owning one destroys the iterator. Levels without
      // an owner only lose the pointer.
      l.iter = nullptr;
      l.owned_iter.reset();
    }
    l.SetRangeDelIter(nullptr);
    l.iter_kv = nullptr;
  }
  levels_ = {};
  heap_.clear();
  return err_;
}

void MergingIter::SetBounds(std::optional<std::string_view> lower,
                            std::optional<std::string_view> upper) {
  prefix_.reset();
  lower_ = lower;
  upper_ = upper;
  for (MergingIterLevel& l : levels_) l.iter->SetBounds(lower, upper);
  // The old entries may lie outside the new bounds. With the heap empty, a step in the same
  // direction returns null until the iterator is positioned again.
  heap_.clear();
}

void MergingIter::SetContext(const base::Context* ctx) {
  for (MergingIterLevel& l : levels_) l.iter->SetContext(ctx);
}

void MergingIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n = tp.Child(base::DebugNodeText("varnel::MergingIter", this));
  for (MergingIterLevel& l : levels_) {
    if (l.iter != nullptr) l.iter->DebugTree(n);
  }
}

// Lists the pending entries in merge order by emptying the heap. Pop leaves the levels' own
// entries untouched, so the heap can be rebuilt from them without moving an iterator.
std::string MergingIter::DebugString() {
  std::string out;
  while (!heap_.empty()) {
    if (!out.empty()) out += " ";
    out += Top()->iter_kv->k.String();
    Pop();
  }
  platform::Error err = dir_ == 1 ? InitMinHeap() : InitMaxHeap();
  if (err) out += "err=<" + err.Message() + ">";
  return out;
}

void MergingIter::ForEachLevelIter(const std::function<bool(LevelIter*)>& fn) {
  for (MergingIterLevel& l : levels_) {
    // A true result from fn ends the walk; levels without a level iterator are passed over.
    if (l.level_iter != nullptr && fn(l.level_iter)) return;
  }
}

std::unique_ptr<MergingIter> NewMergingIter(
    base::Logger* logger, base::InternalIteratorStats* stats, base::Compare cmp, base::Split split,
    std::vector<std::unique_ptr<base::InternalIterator>> iters) {
  auto m = std::make_unique<MergingIter>();
  // All levels are added before Init takes its view of the vector, since later growth could move
  // them and leave that view dangling.
  m->owned_levels_.reserve(iters.size());
  for (auto& it : iters) m->owned_levels_.emplace_back(std::move(it));
  m->Init(nullptr, stats, std::move(cmp), std::move(split), m->owned_levels_);
  // Must follow Init, which sets the default logger.
  if (logger != nullptr) m->logger_ = logger;
  return m;
}

}  // namespace varnel
