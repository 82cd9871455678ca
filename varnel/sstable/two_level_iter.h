// The point iterator of a table with a partitioned index: a top-level index over second-level
// index blocks, each walked by an embedded single-level iterator. Every operation is tried on
// the second level first; when it runs out of its index block the top-level index moves on.
// One thread at a time; the reader must outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "varnel/internal/base/recycled.h"
#include "varnel/sstable/single_level_iter.h"

namespace varnel::sstable {

// Walks a table in key order, with top_ choosing an index partition and s_ walking that partition
// and its data blocks. A seek positions top_, loads the partition and searches s_; when s_ yields
// nothing, SkipForward or SkipBackward moves top_ until it meets a key, a bound, an error or the
// end of the table. Both levels share the error and bounds state kept in s_, where
// exhausted_bounds_ is +1 past the upper bound, -1 past the lower and 0 otherwise. Objects must
// come from New, which does the setup the other methods rely on.
template <typename I, typename D>
class TwoLevelIterator final : public Iterator, public base::Recycled<TwoLevelIterator<I, D>> {
 public:
  using Second = SingleLevelIterator<I, D>;

  static platform::Result<std::unique_ptr<Iterator>> New(base::Context* ctx, Reader* r,
                                                         const IterOptions& opts) {
    if (auto f = r->GetTableFormat(); !f) return platform::Unexpected(f.error());
    Second::CheckForm(r);
    auto it = std::make_unique<TwoLevelIterator>();
    Second& s = it->s_;
    s.Init(ctx, r, opts);
    // The filter check moves up to this level, where SeekPrefixGEUnchecked does it once per seek
    // before touching top_. Turning it off in s_ keeps the embedded iterator from doing it too.
    it->use_filter_block_ = s.use_filter_block_;
    s.use_filter_block_ = false;
    s.SetupValueHandling(opts);
    auto h = r->ReadTopLevelIndexBlock(ctx, s.read_env_.block, s.index_filter_rh_);
    if (!h) {
      (void)it->Close();
      return platform::Unexpected(h.error());
    }
    if (platform::Error err = it->top_.InitHandle(r->Comparer(), *h, s.transforms_); err) {
      (void)it->Close();
      return platform::Unexpected(err);
    }
    return std::unique_ptr<Iterator>(std::move(it));
  }

  platform::Error Close() override {
    // Both levels are closed even when the first close fails, and the error from s_ takes
    // precedence.
    platform::Error err = s_.CloseInternal();
    platform::Error terr = top_.Close();
    use_filter_block_ = false;
    last_bloom_filter_matched_ = false;
    return err ? err : terr;
  }
  void DebugTree(treeprinter::Node tp) override {
    tp.Childf("%s fileNum=%s", base::DebugNodeText("sstable::twoLevelIterator", this).c_str(),
              s_.String().c_str());
  }
  platform::Error Error() override {
    // The data block iterator keeps its own error, so it is asked first. Top-level failures are
    // found in err_, where TopFailed copies them.
    if (platform::Error e = s_.data_.Error(); e) return e;
    return s_.err_;
  }

  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override {
    return s_.CheckSeekGE(key, SeekGEUnchecked(key, flags));
  }
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override {
    return s_.CheckSeekGE(key, SeekPrefixGEUnchecked(prefix, key, flags));
  }
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override {
    return s_.CheckSeekLT(key, SeekLTUnchecked(key, flags));
  }

  base::InternalKV* SeekGEUnchecked(std::string_view key, base::SeekGEFlags flags) {
    // In a virtual table a smaller key is raised to lower_, or the seek could land on keys that
    // are in the file but outside the table.
    if (Virtual() && s_.cmp(key, *s_.lower_) < 0) key = *s_.lower_;
    // The old error is cleared but remembered: the position after a failure cannot be reused, so
    // prev_err rules out the shortcut below and forces a top-level seek.
    const platform::Error prev_err = std::exchange(s_.err_, {});
    // TrySeekUsingNext promises a forward move. An iterator already past the upper bound, or off
    // the end with both blocks invalidated, therefore has nothing left to return.
    if (flags.TrySeekUsingNext() && !prev_err &&
        (s_.exhausted_bounds_ == +1 || BothInvalidated())) {
      return nullptr;
    }
    bool skip = false;
    if (NeedsTopSeek(key, prev_err, flags)) {
      if (!TopSeek(key, &skip)) return nullptr;
      // top_ was sought afresh and another partition may be loaded, so there is no old position to
      // step from.
      flags = flags.DisableTrySeekUsingNext();
    } else {
      FastPathCheck(flags);
    }
    if (!skip) {
      if (base::InternalKV* kv = s_.SeekGEUnchecked(key, flags); kv != nullptr) return kv;
    }
    // A separator may be greater than the last key of its partition. If a partition ends in key c
    // under separator e, a seek to d finds nothing in it and the answer is in a later one.
    return SkipForward();
  }

  base::InternalKV* SeekPrefixGEUnchecked(std::string_view prefix, std::string_view key,
                                          base::SeekGEFlags flags) {
    if (Virtual() && s_.cmp(key, *s_.lower_) < 0) key = *s_.lower_;
    const platform::Error prev_err = std::exchange(s_.err_, {});
    // After a filter miss the iterator was not moved for that prefix, so its exhausted state
    // belongs to an older seek and cannot justify returning early.
    const bool filter_negative = use_filter_block_ && !last_bloom_filter_matched_;
    if (!filter_negative && flags.TrySeekUsingNext() && !prev_err &&
        (s_.exhausted_bounds_ == +1 || BothInvalidated())) {
      return nullptr;
    }
    if (use_filter_block_) {
      if (!last_bloom_filter_matched_) flags = flags.DisableTrySeekUsingNext();
      // Cleared before the check so that a miss or a failed check is remembered, and set again
      // only after a match.
      last_bloom_filter_matched_ = false;
      auto may = s_.BloomFilterMayContain(prefix);
      if (!may || !*may) {
        if (!may) s_.err_ = may.error();
        s_.data_.Invalidate();
        return nullptr;
      }
      last_bloom_filter_matched_ = true;
    }
    bool skip = false;
    if (NeedsTopSeek(key, prev_err, flags)) {
      if (!TopSeek(key, &skip)) return nullptr;
      flags = flags.DisableTrySeekUsingNext();
    } else {
      FastPathCheck(flags);
    }
    if (!skip) {
      if (base::InternalKV* kv = s_.SeekPrefixGEInternal(prefix, key, flags); kv != nullptr) {
        return kv;
      }
    }
    return SkipForward();
  }

  base::InternalKV* SeekLTUnchecked(std::string_view key, base::SeekLTFlags flags) {
    // A key equal to upper_ needs no special case, since SeekLT leaves out the key itself. A
    // larger one could reach keys beyond the virtual table.
    if (Virtual() && s_.cmp(key, *s_.upper_) > 0) return VirtualLast();
    s_.exhausted_bounds_ = 0;
    s_.err_ = {};
    s_.bounds_cmp_ = 0;
    LoadBlockResult r;
    // The partition under the first separator at or after key is the last one that can hold
    // smaller keys. With no such separator the whole table lies below key, and the search starts
    // from its last entry.
    if (top_.SeekGE(key)) {
      r = LoadSecondLevelIndexBlock(-1);
      if (r == LoadBlockResult::kFailed) return nullptr;
      if (r == LoadBlockResult::kLoaded) {
        if (base::InternalKV* kv = s_.SeekLTUnchecked(key, flags); kv != nullptr) return kv;
      }
    } else {
      if (!top_.Last()) {
        InvalidateSecond();
        return TopFailed();
      }
      r = LoadSecondLevelIndexBlock(-1);
      if (r == LoadBlockResult::kFailed) return nullptr;
      if (r == LoadBlockResult::kLoaded) {
        if (base::InternalKV* kv = s_.LastInternal(); kv != nullptr) return kv;
      }
    }
    // A filtered-out partition was never searched, so s_ could not notice the lower bound. The
    // separator is checked instead, which lets SkipBackward stop at once.
    if (r == LoadBlockResult::kIrrelevant) TopSeparatorLowerCheck();
    return SkipBackward();
  }

  base::InternalKV* First() override {
    if (s_.lower_) return SeekGE(*s_.lower_, base::kSeekGEFlagsNone);
    s_.exhausted_bounds_ = 0;
    s_.err_ = {};
    s_.bounds_cmp_ = 0;
    if (!top_.First()) return TopFailed();
    switch (LoadSecondLevelIndexBlock(+1)) {
      case LoadBlockResult::kFailed:
        return nullptr;
      case LoadBlockResult::kLoaded:
        if (base::InternalKV* kv = s_.FirstInternal(); kv != nullptr) return kv;
        break;
      case LoadBlockResult::kIrrelevant:
        TopSeparatorUpperCheck();
        break;
    }
    return SkipForward();
  }

  base::InternalKV* Last() override {
    // SeekLT cannot return upper_ itself, so a virtual table whose end key is inclusive takes the
    // VirtualLast path.
    if (Virtual()) {
      if (s_.end_key_inclusive_) return VirtualLast();
      return SeekLT(*s_.upper_, base::kSeekLTFlagsNone);
    }
    // The code below goes to the end of the table without seeking to upper_, so a bounded caller
    // must use SeekLT.
    if (s_.upper_) platform::Panicf("twoLevelIterator.Last() used despite upper bound");
    s_.exhausted_bounds_ = 0;
    s_.err_ = {};
    s_.bounds_cmp_ = 0;
    if (!top_.Last()) return TopFailed();
    switch (LoadSecondLevelIndexBlock(-1)) {
      case LoadBlockResult::kFailed:
        return nullptr;
      case LoadBlockResult::kLoaded:
        if (base::InternalKV* kv = s_.LastInternal(); kv != nullptr) return kv;
        break;
      case LoadBlockResult::kIrrelevant:
        TopSeparatorLowerCheck();
        break;
    }
    return SkipBackward();
  }

  base::InternalKV* Next() override {
    // A positive bounds_cmp_ lets the next seek reuse the current position. Stepping changes that
    // position, so the shortcut is withdrawn.
    s_.bounds_cmp_ = 0;
    if (s_.err_) return nullptr;
    if (base::InternalKV* kv = s_.Next(); kv != nullptr) return kv;
    return SkipForward();
  }
  base::InternalKV* Prev() override {
    s_.bounds_cmp_ = 0;
    if (s_.err_) return nullptr;
    if (base::InternalKV* kv = s_.Prev(); kv != nullptr) return kv;
    return SkipBackward();
  }
  base::InternalKV* NextPrefix(std::string_view succ) override {
    if (s_.exhausted_bounds_ == +1) {
      platform::Panicf("Next called even though exhausted upper bound");
    }
    s_.bounds_cmp_ = 0;
    if (s_.err_) return nullptr;
    if (base::InternalKV* kv = s_.NextPrefix(succ); kv != nullptr) return kv;
    if (s_.err_) return nullptr;
    // The current partition has no key at or after succ. The top level is sought, not stepped,
    // because succ may lie several partitions ahead.
    if (!top_.SeekGE(succ)) {
      InvalidateSecond();
      return TopFailed();
    }
    switch (LoadSecondLevelIndexBlock(+1)) {
      case LoadBlockResult::kFailed:
        return nullptr;
      case LoadBlockResult::kIrrelevant:
        TopSeparatorUpperCheck();
        break;
      case LoadBlockResult::kLoaded:
        if (base::InternalKV* kv = s_.SeekGEUnchecked(succ, base::kSeekGEFlagsNone);
            kv != nullptr) {
          return kv;
        }
        break;
    }
    return SkipForward();
  }

  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    s_.SetBounds(lower, upper);
  }
  void SetContext(const base::Context* ctx) override { s_.SetContext(ctx); }
  std::string String() override { return s_.String(); }
  void SetCloseHook(std::function<void()> fn) override { s_.SetCloseHook(std::move(fn)); }
  void SetupForCompaction() override { s_.SetupForCompaction(); }

 private:
  bool Virtual() const { return s_.read_env_.virtual_params != nullptr; }
  // SkipForward and SkipBackward leave this state after running off the table, and so does a seek
  // that finds no top-level entry.
  bool BothInvalidated() const {
    return s_.data_.IsDataInvalidated() && s_.index_.IsDataInvalidated();
  }
  void InvalidateSecond() {
    s_.data_.Invalidate();
    s_.index_.Invalidate();
  }
  // A false result from top_ can mean the end or a failure; copying the error into err_ is what
  // lets Error report it. The null result lets callers return this call directly.
  base::InternalKV* TopFailed() {
    if (platform::Error e = top_.Error(); e) s_.err_ = e;
    return nullptr;
  }
  // Later partitions hold no key below this separator. With separator m and upper bound m, an
  // exclusive bound ends the scan, while an inclusive one goes on because the next partition may
  // start with m.
  void TopSeparatorUpperCheck() {
    if (s_.upper_ && top_.SeparatorGT(*s_.upper_, !s_.end_key_inclusive_)) {
      s_.exhausted_bounds_ = +1;
    }
  }
  // A separator below lower_ puts this partition and all earlier ones out of range. Equality is
  // not enough, since the partition may hold lower_ itself.
  void TopSeparatorLowerCheck() {
    if (s_.lower_ && top_.SeparatorLT(*s_.lower_)) s_.exhausted_bounds_ = -1;
  }

  // True when a needed block is not in place, the last operation failed, neither shortcut applies,
  // or key is past the current separator. When it is false, bounds_cmp_ is positive or
  // TrySeekUsingNext is set, which FastPathCheck builds on.
  bool NeedsTopSeek(std::string_view key, const platform::Error& prev_err,
                    base::SeekGEFlags flags) {
    return top_.IsDataInvalidated() || !top_.Valid() || s_.index_.IsDataInvalidated() || prev_err ||
           (s_.bounds_cmp_ <= 0 && !flags.TrySeekUsingNext()) || top_.SeparatorLT(key);
  }
  // The slow path: false when the seek ends here with nothing.
  bool TopSeek(std::string_view key, bool* skip) {
    s_.exhausted_bounds_ = 0;
    if (!top_.SeekGE(key)) {
      InvalidateSecond();
      TopFailed();
      return false;
    }
    switch (LoadSecondLevelIndexBlock(+1)) {
      case LoadBlockResult::kFailed:
        s_.bounds_cmp_ = 0;
        return false;
      case LoadBlockResult::kIrrelevant:
        // s_ holds no partition now, so skip sends the caller straight to SkipForward, which
        // returns null if this check set the upper bound as exhausted.
        TopSeparatorUpperCheck();
        s_.bounds_cmp_ = 0;
        *skip = true;
        return true;
      case LoadBlockResult::kLoaded:
        return true;
    }
    return true;
  }
  // Exactly one shortcut may be in force, and both at once is a panic. Moved bounds make the old
  // exhausted state meaningless, so it is reset; with TrySeekUsingNext the bounds are the same and
  // it is kept.
  void FastPathCheck(base::SeekGEFlags flags) {
    const bool case1 = s_.bounds_cmp_ > 0;
    const bool case2 = flags.TrySeekUsingNext();
    if (case1 == case2) {
      platform::Panicf("inconsistency in optimization case 1 %s and case 2 %s",
                       case1 ? "true" : "false", case2 ? "true" : "false");
    }
    if (!case2) s_.exhausted_bounds_ = 0;
  }

  // Loads the partition under the current top_ entry; the caller still has to position s_ in it.
  // The old partition is invalidated first, so after kFailed or kIrrelevant NeedsTopSeek sends the
  // next forward seek through the top level. dir is the scan direction and matters only to a
  // bound-limited filter.
  LoadBlockResult LoadSecondLevelIndexBlock(int dir) {
    InvalidateSecond();
    if (!top_.Valid()) return LoadBlockResult::kFailed;
    auto bhp = top_.BlockHandleWithProperties();
    if (!bhp) {
      s_.err_ = base::CorruptionErrorf("varnel/table: corrupt top level index entry (%s)",
                                       bhp.error().Message().c_str());
      return LoadBlockResult::kFailed;
    }
    if (s_.bpfs_ != nullptr) {
      auto r = s_.bpfs_->Intersects(bhp->props);
      if (!r) {
        s_.err_ = base::CorruptionErrorf("varnel/table: corrupt index entry: %s",
                                         r.error().Message().c_str());
        return LoadBlockResult::kFailed;
      }
      IntersectsResult res = *r;
      if (res == IntersectsResult::kMaybeExcluded) res = ResolveMaybeExcluded(dir);
      if (res == IntersectsResult::kExcluded) return LoadBlockResult::kIrrelevant;
    }
    auto h =
        s_.reader_->ReadIndexBlock(s_.ctx_, s_.read_env_.block, s_.index_filter_rh_, bhp->handle);
    if (!h) {
      s_.err_ = h.error();
      return LoadBlockResult::kFailed;
    }
    if (platform::Error err = s_.index_.InitHandle(s_.reader_->Comparer(), *h, s_.transforms_);
        err) {
      s_.index_.Invalidate();
      s_.err_ = err;
      return LoadBlockResult::kFailed;
    }
    return LoadBlockResult::kLoaded;
  }
  // A bound-limited filter may exclude a partition only if its keys lie within the filter's
  // bounds. Going forward, the partition's own separator settles the upper bound. Going backward,
  // the previous separator settles the lower one: with separators c and g and a filter starting at
  // d, the partition under g may begin at c, so it is kept.
  IntersectsResult ResolveMaybeExcluded(int dir) {
    if (dir > 0) {
      return s_.bpfs_->BoundLimitedFilter()->KeyIsWithinUpperBound(top_.Separator())
                 ? IntersectsResult::kExcluded
                 : IntersectsResult::kIntersects;
    }
    // top_ steps back only to peek and must return with Next, because the scan goes on from the
    // entry being loaded. Without a previous entry no lower limit is known, so the partition is
    // kept.
    if (top_.Prev()) {
      const bool within = s_.bpfs_->BoundLimitedFilter()->KeyIsWithinLowerBound(top_.Separator());
      top_.Next();
      return within ? IntersectsResult::kExcluded : IntersectsResult::kIntersects;
    }
    top_.Next();
    return IntersectsResult::kIntersects;
  }

  base::InternalKV* VirtualLast() {
    if (!Virtual()) platform::Panicf("varnel: invalid call to virtualLast");
    if (s_.end_key_inclusive_) return VirtualLastSeekLE();
    return SeekLT(*s_.upper_, base::kSeekLTFlagsNone);
  }
  base::InternalKV* VirtualLastSeekLE() {
    if (!s_.end_key_inclusive_) {
      platform::Panicf("unexpected virtualLastSeekLE with exclusive upper bounds");
    }
    s_.exhausted_bounds_ = 0;
    s_.bounds_cmp_ = 0;
    // Entries equal to upper_ are stepped over because one user key can span partitions. With
    // separators c, f, f, m and upper_ f, the search moves on to m, whose partition may still
    // begin with f. If the entries run out, SkipBackward starts from the last one.
    bool ok = top_.SeekGE(*s_.upper_);
    while (ok && top_.Separator() == *s_.upper_) ok = top_.Next();
    if (!ok) return SkipBackward();
    switch (LoadSecondLevelIndexBlock(-1)) {
      case LoadBlockResult::kFailed:
        s_.bounds_cmp_ = 0;
        return nullptr;
      case LoadBlockResult::kIrrelevant:
        return SkipBackward();
      case LoadBlockResult::kLoaded:
        break;
    }
    if (base::InternalKV* kv = s_.VirtualLastSeekLE(); kv != nullptr) return kv;
    // All keys in this partition may lie above upper_, in which case the answer is in an earlier
    // one.
    return SkipBackward();
  }

  base::InternalKV* SkipForward() {
    for (;;) {
      if (s_.err_ || s_.exhausted_bounds_ > 0) return nullptr;
      // A backward scan can leave top_ before the first entry or on a partition below the virtual
      // lower bound. The next partition may straddle that bound: with separators c and g and lower
      // bound e, the one under g may hold d. It is entered with a seek to lower_ for that reason,
      // not from its first key.
      const bool seek_lower =
          Virtual() &&
          (!top_.Valid() || top_.SeparatorLT(s_.read_env_.virtual_params->lower.user_key));
      s_.exhausted_bounds_ = 0;
      if (!top_.Next()) {
        TopFailed();
        break;
      }
      switch (LoadSecondLevelIndexBlock(+1)) {
        case LoadBlockResult::kFailed:
          return nullptr;
        case LoadBlockResult::kIrrelevant:
          TopSeparatorUpperCheck();
          continue;
        case LoadBlockResult::kLoaded:
          break;
      }
      base::InternalKV* kv =
          seek_lower ? s_.SeekGEUnchecked(*s_.lower_, base::kSeekGEFlagsNone) : s_.FirstInternal();
      if (kv != nullptr) return kv;
    }
    // Reached only when top_ has no further entry. Invalidating both levels records the exhaustion
    // that BothInvalidated tests for.
    InvalidateSecond();
    return nullptr;
  }
  base::InternalKV* SkipBackward() {
    for (;;) {
      if (s_.err_ || s_.exhausted_bounds_ < 0) return nullptr;
      s_.exhausted_bounds_ = 0;
      if (!top_.Prev()) {
        TopFailed();
        break;
      }
      switch (LoadSecondLevelIndexBlock(-1)) {
        case LoadBlockResult::kFailed:
          return nullptr;
        case LoadBlockResult::kIrrelevant:
          TopSeparatorLowerCheck();
          continue;
        case LoadBlockResult::kLoaded:
          break;
      }
      // A null here can mean that nothing in the partition was visible, that the lower bound was
      // reached or that a read failed. The test at the head of the loop stops for the last two.
      if (base::InternalKV* kv = s_.LastInternal(); kv != nullptr) return kv;
    }
    InvalidateSecond();
    return nullptr;
  }

  Second s_;
  I top_;
  bool use_filter_block_ = false;
  // False means the last prefix seek did not get past the filter, so the iterator's position does
  // not belong to it.
  bool last_bloom_filter_matched_ = false;
};

}  // namespace varnel::sstable
