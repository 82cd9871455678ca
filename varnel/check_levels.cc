/*
 * Verifies the order a log-structured tree rests on: of two records for one key, the newer lies in
 * the same level or a newer one. CheckLevels lays the sources out newest first, so that a smaller
 * slot index means newer data: memtables from the back of the list, L0 sublevels from the highest
 * down, then L1 and below. SimpleMergingIter walks the points of these slots through one heap,
 * keeps their range tombstones positioned at the current key, and runs the merge operands. If that
 * succeeds, CheckRangeTombstones reads the tombstones again through its own iterators and compares
 * them with each other.
 */
#include "varnel/check_levels.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varnel/error_iter.h"
#include "varnel/level_iter.h"

namespace varnel {

using base::InternalKeyKind;
using platform::Error;

namespace {

// One slot of the merge. A LevelIter gets the slot as its setter through InitRangeDel and replaces
// the range deletion iterator here while it is being stepped, so the slot must not move in memory.
struct Level final : public RangeDelIterSetter {
  void SetRangeDelIter(keyspan::FragmentIteratorPtr it) override {
    // The old span came from the iterator closed next, so the pointer goes first;
    // PositionRangeDels sets it again.
    tombstone = nullptr;
    if (range_del_iter) range_del_iter->Close();
    range_del_iter = std::move(it);
  }
  std::string Name() const { return level_iter != nullptr ? level_iter->String() : "memtable"; }

  std::unique_ptr<base::InternalIterator> iter;  // nullptr once exhausted and closed
  LevelIter* level_iter = nullptr;               // iter, when it reads tables
  keyspan::FragmentIteratorPtr range_del_iter;
  // Where the last SeekGE landed. The span may begin after the key sought, so users test Contains
  // as well.
  const keyspan::Span* tombstone = nullptr;
};

// A heap entry with its own copy of the user key, which stays readable after the iterator has
// moved on. The key in kv views key_buf, so an Item must stay at its address; the heap therefore
// holds pointers and swaps those.
struct Item {
  size_t index;
  std::string key_buf;
  base::InternalKV kv;
  void Take(const base::InternalKV* from) {
    key_buf.assign(from->k.user_key);
    kv = *from;
    kv.k.user_key = key_buf;
  }
};

class SimpleMergingIter {
 public:
  SimpleMergingIter(const CheckLevelsSources& src, std::vector<Level>& levels)
      : src_(src), cmp_(src.comparer->Compare), levels_(levels) {
    merger_fn_ = src.merger != nullptr ? src.merger : base::DefaultMerger();
    for (size_t i = 0; i < levels_.size(); i++) {
      const base::InternalKV* kv = levels_[i].iter->First();
      if (kv == nullptr) continue;  // a failure comes back when the level is closed
      auto item = std::make_unique<Item>();
      item->index = i;
      item->Take(kv);
      heap_.push_back(std::move(item));
    }
    // Builds the heap bottom up, from the last entry that has a child to the root.
    for (size_t i = heap_.size() / 2; i-- > 0;) Down(i);
    if (!heap_.empty()) PositionRangeDels();
  }

  bool Step();
  Error Err() const { return err_; }
  int64_t PointCount() const { return point_count_; }

 private:
  // User keys ascend, and within one user key the larger trailer, thus the newer record, comes
  // first: a#9, a#5, b#7.
  bool Less(size_t a, size_t b) const {
    const base::InternalKey& x = heap_[a]->kv.k;
    const base::InternalKey& y = heap_[b]->kv.k;
    if (int c = cmp_(x.user_key, y.user_key); c != 0) return c < 0;
    return x.trailer > y.trailer;
  }
  void Down(size_t i) {
    for (;;) {
      size_t j = 2 * i + 1;
      if (j >= heap_.size()) return;
      if (j + 1 < heap_.size() && Less(j + 1, j)) j++;
      if (!Less(j, i)) return;
      std::swap(heap_[i], heap_[j]);
      i = j;
    }
  }
  void Pop() {
    std::swap(heap_.front(), heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) Down(0);
  }
  // Seeks the tombstones of every slot to the heap's top key. It must run again whenever the top
  // changes, before that key is checked, and needs a heap that isn't empty. A failed seek is kept
  // in err_, which stops the next Step.
  void PositionRangeDels() {
    std::string_view uk = heap_[0]->kv.k.user_key;
    for (Level& l : levels_) {
      if (!l.range_del_iter) continue;
      auto r = l.range_del_iter->SeekGE(uk);
      if (!r) {
        if (!err_) err_ = r.error();
        continue;
      }
      l.tombstone = *r;
    }
  }
  std::string Pretty(const base::InternalKey& k) const {
    return k.Pretty(src_.comparer->FormatKey);
  }
  // Drops the merged value, since what counts here is whether merging fails. The merger is reset
  // even on failure, so no later operand reaches a finished one.
  Error FinishMerge() {
    Error err;
    if (auto r = merger_->Finish(true); !r) err = r.error();
    merger_.reset();
    return err;
  }
  bool HandleVisiblePoint(Item& item, Level& l);

  const CheckLevelsSources& src_;
  base::Compare cmp_;
  const base::Merger* merger_fn_;
  std::vector<Level>& levels_;
  std::vector<std::unique_ptr<Item>> heap_;
  // Backs prev_key_, whose source Item is overwritten or freed by the next step.
  std::string prev_key_buf_;
  base::InternalKey prev_key_;
  // Slot index of the last visible point, -1 before the first.
  int prev_level_ = -1;
  std::string prev_iter_text_;
  // Set while a run of merge operands for prev_key_ is still open.
  std::unique_ptr<base::ValueMerger> merger_;
  Error err_;
  int64_t point_count_ = 0;
};

// Checks one point visible at the sequence number and feeds it to the open merge. Example for the
// level rule: a#9 from slot 3 sets prev_level_ to 3; if a#5 then comes from slot 2, the older
// record lies in the newer level and the check fails. Equal slots pass.
bool SimpleMergingIter::HandleVisiblePoint(Item& item, Level& l) {
  point_count_++;
  const int level = int(item.index);
  bool same_key = prev_level_ >= 0 && src_.comparer->Equal(item.kv.k.user_key, prev_key_.user_key);
  if (same_key) {
    // Versions of one key arrive newest first: their levels must not get newer.
    if (level < prev_level_) {
      err_ = platform::errors::Newf("found InternalKey %s in %s and InternalKey %s in %s",
                                    Pretty(item.kv.k).c_str(), l.Name().c_str(),
                                    Pretty(prev_key_).c_str(), prev_iter_text_.c_str());
      return false;
    }
    prev_level_ = level;
  } else {
    prev_key_buf_.assign(item.kv.k.user_key);
    prev_key_ = base::InternalKey{prev_key_buf_, item.kv.k.trailer};
    prev_level_ = level;
    // A new user key ends the merge of the key before it. A failure is picked up by the err_ check
    // further down, and until then no new merge is opened.
    if (merger_) err_ = FinishMerge();
  }
  std::string buf;
  // The value is fetched for every visible point, even if no merge needs it, so that an unreadable
  // value fails the check.
  auto v = item.kv.Value(&buf);
  if (!v) {
    err_ = v.error();
    return false;
  }
  // Operands arrive newest first. A deletion ends the run without adding a value, a set is added
  // as its oldest value and ends it, and another merge extends it. So a#9 MERGE followed by a#5
  // SET opens the run below and closes it in the set case.
  if (merger_) {
    switch (item.kv.Kind()) {
      case InternalKeyKind::kDelete:
      case InternalKeyKind::kSingleDelete:
      case InternalKeyKind::kDeleteSized:
        err_ = FinishMerge();
        break;
      case InternalKeyKind::kSet:
      case InternalKeyKind::kSetWithDelete:
        err_ = merger_->MergeOlder(v->value);
        if (!err_) err_ = FinishMerge();
        break;
      case InternalKeyKind::kMerge:
        err_ = merger_->MergeOlder(v->value);
        break;
      default:
        err_ = platform::errors::Newf("varnel: invalid internal key kind %s in %s",
                                      Pretty(item.kv.k).c_str(), l.Name().c_str());
        return false;
    }
  } else if (item.kv.Kind() == InternalKeyKind::kMerge && !err_) {
    auto m = merger_fn_->Merge(item.kv.k.user_key, v->value);
    if (m) {
      merger_ = std::move(*m);
    } else {
      err_ = m.error();
    }
  }
  if (err_) {
    err_ = platform::errors::Wrapf(err_, "merge processing error on key %s in %s",
                                   Pretty(item.kv.k).c_str(), l.Name().c_str());
    return false;
  }
  // No deletion of an older level may delete a point of a newer one.
  for (size_t i = item.index + 1; i < levels_.size(); i++) {
    // The point's own slot is left out, as a newer tombstone may well delete an older point there.
    // For b#5 in slot 1, a tombstone [a, c)#8 in slot 3 is an error, while [a, c)#4 doesn't cover
    // the point and passes.
    const keyspan::Span* t = levels_[i].tombstone;
    if (!levels_[i].range_del_iter || t == nullptr || t->Empty()) continue;
    if (t->Contains(cmp_, item.kv.k.user_key) && t->CoversAt(src_.seq_num, item.kv.SeqNum())) {
      err_ = platform::errors::Newf(
          "tombstone %s in %s deletes key %s in %s", t->Pretty(src_.comparer->FormatKey).c_str(),
          levels_[i].Name().c_str(), Pretty(item.kv.k).c_str(), l.Name().c_str());
      return false;
    }
  }
  return true;
}

// Checks the top item, then advances its level. Returns false at the end of all levels and on
// failure alike; Err tells them apart.
bool SimpleMergingIter::Step() {
  if (heap_.empty() || err_) return false;
  Item& item = *heap_[0];
  Level& l = levels_[item.index];
  // Sentinels and points not visible at the sequence number skip the checks but still advance, and
  // still take part in the key order check below.
  if (!item.kv.IsExclusiveSentinel() && item.kv.Visible(src_.seq_num, base::kSeqNumMax)) {
    if (!HandleVisiblePoint(item, l)) return false;
  }
  // Taken before Next, which may move the level on to another table.
  prev_iter_text_ = l.Name();
  const std::string item_key = Pretty(item.kv.k);  // the item goes when its level ends
  const base::InternalKV* kv = l.iter->Next();
  if (kv == nullptr) {
    Error err = l.iter->Error();
    Error cerr = l.iter->Close();
    l.iter.reset();
    // It pointed into the iterator just destroyed, and Name would follow it.
    l.level_iter = nullptr;
    if (!err) {
      err = cerr;
    } else if (cerr) {
      err = platform::errors::WithSecondary(err, cerr);
    }
    if (err) err_ = err;
    Pop();
  } else {
    // Keys within a level must strictly ascend: after a#5, a#3 is fine, but a second a#5 or an a#9
    // fails. The comparison has to precede Take, which overwrites the old key.
    if (!kv->IsExclusiveSentinel() && base::InternalCompare(cmp_, item.kv.k, kv->k) >= 0) {
      err_ = platform::errors::Newf("out of order keys %s >= %s in %s", item_key.c_str(),
                                    Pretty(kv->k).c_str(), l.Name().c_str());
      return false;
    }
    item.Take(kv);
    // Only the root changed, and its key grew or is a sentinel, so sifting down is enough.
    if (heap_.size() > 1) Down(0);
  }
  if (err_) return false;
  if (!heap_.empty()) {
    PositionRangeDels();
    return true;
  }
  // The last key has no successor whose arrival would close its merge.
  if (merger_) {
    if (Error err = FinishMerge(); err) {
      err_ = platform::errors::Wrapf(err, "merge processing error on key %s in %s",
                                     item_key.c_str(), prev_iter_text_.c_str());
    }
  }
  return false;
}

// A tombstone with its origin. The level field is a rank, smaller for newer data, and is what gets
// compared; it need not equal the slot index in CheckLevels. The other two fields serve messages.
struct TombstoneWithLevel {
  keyspan::Span span;
  int level;
  int lsm_level;  // -1 for a memtable
  base::TableNum table_num{0};
};

std::string LevelOrMemtable(int lsm_level, base::TableNum num) {
  if (lsm_level == -1) return "memtable";
  return "L" + std::to_string(lsm_level) + ": fileNum=" + base::String(num);
}

// Appends the tombstones visible at seq_num to *out, cloned because they outlive the iterator,
// which the caller closes. Spans of one iterator must be sorted and disjoint: [a, c) then [c, d)
// passes, [a, c) then [b, d) fails.
Error AddTombstonesFromIter(keyspan::FragmentIterator* it, int level, int lsm_level,
                            base::TableNum num, base::SeqNum seq_num, const base::Compare& cmp,
                            const base::FormatKey& fk, std::vector<TombstoneWithLevel>* out) {
  std::optional<keyspan::Span> prev;
  auto r = it->First();
  for (; r && *r != nullptr; r = it->Next()) {
    keyspan::Span s = (*r)->Visible(seq_num);
    if (s.Empty()) continue;
    s = s.Clone();
    if (prev && cmp(*prev->end, *s.start) > 0) {
      return platform::errors::Newf(
          "unordered or unfragmented range delete tombstones %s, %s in %s",
          prev->Pretty(fk).c_str(), s.Pretty(fk).c_str(), LevelOrMemtable(lsm_level, num).c_str());
    }
    prev = s;
    out->push_back({std::move(s), level, lsm_level, num});
  }
  if (!r) return r.error();
  return Error();
}

// Cuts all tombstones at each other's bounds, so that pieces with the same start cover the same
// range and can be compared by sequence number and level. Example: [a, e)#9 at level 2 and [c,
// g)#5 at level 1 both yield a piece [c, e). Sorted, #9 comes before #5, the level drops from 2 to
// 1, and the check fails. All visible tombstones are held in memory at once.
Error CheckRangeTombstones(const CheckLevelsSources& src, CheckLevelsStats* stats) {
  const base::Compare& cmp = src.comparer->Compare;
  const base::FormatKey& fk = src.comparer->FormatKey;
  std::vector<TombstoneWithLevel> all;
  int level = 0;
  for (auto it = src.mem.rbegin(); it != src.mem.rend(); ++it) {
    keyspan::FragmentIteratorPtr dels = (*it)->flushable->NewRangeDelIter(nullptr);
    if (!dels) continue;
    Error err =
        AddTombstonesFromIter(dels.get(), level, -1, base::TableNum{0}, src.seq_num, cmp, fk, &all);
    dels->Close();
    if (err) return err;
    level++;
  }
  // Tables of one layer share a level number; the caller raises it after the layer.
  auto add_layer = [&](manifest::LevelIterator files, int lsm_level) -> Error {
    for (manifest::TableMetadata* t = files.First(); t != nullptr; t = files.Next()) {
      auto set = src.new_iters(nullptr, *t, nullptr, InternalIterOpts{}, kIterRangeDeletions);
      if (!set) return set.error();
      Error err = AddTombstonesFromIter(set->RangeDeletion(), level, lsm_level, t->table_num,
                                        src.seq_num, cmp, fk, &all);
      (void)set->CloseAll();
      if (err) return err;
    }
    return Error();
  };
  if (src.version != nullptr) {
    const auto& l0 = src.version->l0_sublevel_files;
    for (auto it = l0.rbegin(); it != l0.rend(); ++it) {
      if (it->Empty()) continue;
      if (Error err = add_layer(it->Iter(), 0); err) return err;
      level++;
    }
    for (int i = 1; i < manifest::kNumLevels; i++) {
      if (Error err = add_layer(src.version->levels[i].Iter(), i); err) return err;
      level++;
    }
  }
  // Counts the visible tombstones as read, before they are cut.
  if (stats != nullptr) stats->num_tombstones = int64_t(all.size());

  std::vector<std::string> keys;
  for (const TombstoneWithLevel& t : all) {
    keys.emplace_back(*t.span.start);
    keys.emplace_back(*t.span.end);
  }
  std::sort(keys.begin(), keys.end(),
            [&](const std::string& a, const std::string& b) { return cmp(a, b) < 0; });
  keys.erase(
      std::unique(keys.begin(), keys.end(),
                  [&](const std::string& a, const std::string& b) { return cmp(a, b) == 0; }),
      keys.end());
  // Cut every span at each boundary strictly inside it.
  std::vector<TombstoneWithLevel> pieces;
  for (const TombstoneWithLevel& t : all) {
    // The search skips the span's own start and the loop stops short of its end, so the last piece
    // is added after it. With bounds a, c, e, g, the span [a, g) gives [a, c), [c, e) and [e, g);
    // an uncut span gives itself.
    auto i =
        std::upper_bound(keys.begin(), keys.end(), std::string(*t.span.start),
                         [&](const std::string& a, const std::string& b) { return cmp(a, b) < 0; });
    std::string_view start = *t.span.start;
    for (; i != keys.end() && cmp(*i, *t.span.end) < 0; ++i) {
      keyspan::Span p(start, *i, t.span.keys);
      pieces.push_back({p.Clone(), t.level, t.lsm_level, t.table_num});
      start = pieces.back().span.end.value();
    }
    keyspan::Span p(start, *t.span.end, t.span.keys);
    pieces.push_back({p.Clone(), t.level, t.lsm_level, t.table_num});
  }
  std::sort(pieces.begin(), pieces.end(),
            [&](const TombstoneWithLevel& a, const TombstoneWithLevel& b) {
              if (int c = cmp(*a.span.start, *b.span.start); c != 0) return c < 0;
              return a.span.LargestSeqNum() > b.span.LargestSeqNum();
            });
  // Neighbours suffice: if the level drops anywhere among pieces of one start, it drops between
  // two adjacent ones.
  for (size_t i = 1; i < pieces.size(); i++) {
    const TombstoneWithLevel& prev = pieces[i - 1];
    const TombstoneWithLevel& t = pieces[i];
    if (cmp(*t.span.start, *prev.span.start) == 0 && t.level < prev.level) {
      return platform::errors::Newf(
          "encountered tombstone %s in %s that has a lower seqnum than the same tombstone in %s",
          t.span.Pretty(fk).c_str(), LevelOrMemtable(t.lsm_level, t.table_num).c_str(),
          LevelOrMemtable(prev.lsm_level, prev.table_num).c_str());
    }
  }
  return Error();
}

}  // namespace

Error CheckLevels(const CheckLevelsSources& src, CheckLevelsStats* stats) {
  // Every slot exists before a level iterator keeps a pointer to it.
  std::vector<const manifest::LevelSlice*> l0;
  // The count must match the slots filled below, since the merge calls First on each one's
  // iterator without a null test. Memtables always take a slot, sublevels and levels only when
  // they hold tables.
  size_t n = src.mem.size();
  if (src.version != nullptr) {
    for (auto it = src.version->l0_sublevel_files.rbegin();
         it != src.version->l0_sublevel_files.rend(); ++it) {
      if (!it->Empty()) n++;
    }
    for (int i = 1; i < manifest::kNumLevels; i++) n += src.version->levels[i].Empty() ? 0 : 1;
  }
  std::vector<Level> levels(n);
  size_t j = 0;
  for (auto it = src.mem.rbegin(); it != src.mem.rend(); ++it, ++j) {
    levels[j].iter = (*it)->flushable->NewIter(nullptr);
    levels[j].range_del_iter = (*it)->flushable->NewRangeDelIter(nullptr);
  }
  std::vector<manifest::LevelSlice> slices;
  InternalIterOpts internal;
  internal.blob_value_fetcher = src.blob_value_fetcher;
  auto add_layer = [&](manifest::LevelIterator files, manifest::Layer layer) {
    auto li = std::make_unique<LevelIter>();
    li->Init(nullptr, IterOptions{}, src.comparer, src.new_iters, std::move(files), layer,
             internal);
    // Registered before the merge calls First, so that the slot receives the range deletions from
    // the first table on.
    li->InitRangeDel(&levels[j]);
    levels[j].level_iter = li.get();
    levels[j].iter = std::move(li);
    j++;
  };
  if (src.version != nullptr) {
    const auto& sub = src.version->l0_sublevel_files;
    for (size_t i = sub.size(); i-- > 0;) {
      if (!sub[i].Empty()) add_layer(sub[i].Iter(), manifest::L0Sublevel(int(i)));
    }
    for (int i = 1; i < manifest::kNumLevels; i++) {
      if (!src.version->levels[i].Empty()) {
        add_layer(src.version->levels[i].Iter(), manifest::Level(i));
      }
    }
  }
  Error result;
  {
    SimpleMergingIter m(src, levels);
    while (m.Step()) {
    }
    result = m.Err();
    if (!result && stats != nullptr) stats->num_points = m.PointCount();
  }
  if (!result) result = CheckRangeTombstones(src, stats);
  // Closes what the walk left open: levels that gave no first key and, after an early stop, those
  // not yet exhausted. A failure of First surfaces here, unless an earlier error takes precedence.
  for (Level& l : levels) {
    if (l.iter) {
      if (Error err = l.iter->Close(); err && !result) result = err;
      l.iter.reset();
    }
    // Comes after the level iterator's Close, as that iterator holds a pointer to this slot.
    l.SetRangeDelIter(nullptr);
  }
  return result;
}

}  // namespace varnel
