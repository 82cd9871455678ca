// The point iterator of a table whose index is one block, written once over the index-block
// and data-block iterators of either block form (block_iters.h). The two-level iterator embeds
// one as its second level and drives it over one second-level index block at a time.
//
// Bounds are enforced per block only where a block straddles them (block_lower_/block_upper_),
// blocks that the block-property filterer rules out are never read, and seeks near the current
// position step instead of searching. One thread at a time; the reader must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/recycled.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/sstable/block/blockkind/blockkind.h"
#include "varnel/sstable/block_iters.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/iterator.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/value_constructor.h"

namespace varnel::sstable {

template <typename I, typename D>
class TwoLevelIterator;

// What LoadDataBlock did with the block under index_. After kFailed, err_ holds the reason unless
// index_ was not on an entry. After kIrrelevant, data_ is invalid but index_ still stands on the
// skipped entry, so callers can test its separator against the bounds before moving on.
enum class LoadBlockResult { kLoaded, kFailed, kIrrelevant };

// Pairs index_, which walks the index entries, with data_, which walks the block of the current
// entry. Each positioning call tries data_ first where it can, and falls back to SkipForward or
// SkipBackward when a block runs out. A null result means exhaustion, a bound or an error; Error
// tells the last apart. It holds pointers to its own members, so it must stay at one address.
template <typename I, typename D>
class SingleLevelIterator final : public Iterator,
                                  public valblk::IteratorBlockReader,
                                  public base::Recycled<SingleLevelIterator<I, D>> {
 public:
  static constexpr bool kColumnar = std::is_same_v<D, ColDataIter>;

  SingleLevelIterator() = default;
  SingleLevelIterator(const SingleLevelIterator&) = delete;
  SingleLevelIterator& operator=(const SingleLevelIterator&) = delete;
  // Close already empties filter_h_; this covers an iterator destroyed without it.
  ~SingleLevelIterator() override { filter_h_.Release(); }

  static platform::Result<std::unique_ptr<Iterator>> New(base::Context* ctx, Reader* r,
                                                         const IterOptions& opts) {
    // The format has to be known before CheckForm, which dereferences the result unchecked.
    if (auto f = r->GetTableFormat(); !f) return platform::Unexpected(f.error());
    CheckForm(r);
    auto it = std::make_unique<SingleLevelIterator>();
    it->Init(ctx, r, opts);
    it->SetupValueHandling(opts);
    auto h = r->ReadTopLevelIndexBlock(ctx, it->read_env_.block, it->index_filter_rh_);
    // From Init on, the iterator holds open read handles, so failures go through Close. Its own
    // result is dropped in favour of the error that stopped the construction.
    if (!h) {
      (void)it->Close();
      return platform::Unexpected(h.error());
    }
    if (platform::Error err = it->index_.InitHandle(r->Comparer(), *h, it->transforms_); err) {
      (void)it->Close();
      return platform::Unexpected(err);
    }
    return std::unique_ptr<Iterator>(std::move(it));
  }

  // A mismatch between the template arguments and the table's format is a caller's mistake, not
  // damage, hence a panic instead of an error.
  static void CheckForm(Reader* r) {
    const TableFormat f = *r->GetTableFormat();
    if (kColumnar && !BlockColumnar(f)) {
      platform::Panicf("table format %u should not use columnar block format",
                       static_cast<unsigned>(f));
    }
    if (!kColumnar && BlockColumnar(f)) {
      platform::Panicf("table format %s uses block columnar format", sstable::String(f).data());
    }
  }

  // The operation set.
  platform::Error Close() override {
    platform::Error err = CloseInternal();
    return err;
  }
  void DebugTree(treeprinter::Node tp) override {
    tp.Childf("%s fileNum=%s", base::DebugNodeText("sstable::singleLevelIterator", this).c_str(),
              String().c_str());
  }
  platform::Error Error() override {
    // Damage in the current block is reported even before DataFailed has copied it to err_.
    if (platform::Error e = data_.Error(); e) return e;
    return err_;
  }
  base::InternalKV* First() override {
    // Forward moves test just the upper bound, so a lower bound has to be met by seeking to it.
    if (lower_) return SeekGE(*lower_, base::kSeekGEFlagsNone);
    positioned_using_latest_bounds_ = true;
    return FirstInternal();
  }
  base::InternalKV* Last() override {
    // A virtual table gets its upper bound from ConstrainBounds, so the last key has to be sought
    // there. For a physical table with an upper bound this call is illegal, and the check below
    // panics.
    if (read_env_.virtual_params != nullptr) return VirtualLast();
    if (upper_) platform::Panicf("singleLevelIterator.Last() used despite upper bound");
    positioned_using_latest_bounds_ = true;
    return LastInternal();
  }
  base::InternalKV* Next() override {
    // Only the upper side forbids Next. If LowerCheck ended a backward scan, data_ still stands on
    // the key below the bound, and one step forward re-enters the range.
    if (exhausted_bounds_ == +1) platform::Panicf("Next called even though exhausted upper bound");
    exhausted_bounds_ = 0;
    // A relative move changes the position that SetBounds compared the bounds for, so the shortcut
    // for the next seek is withdrawn.
    bounds_cmp_ = 0;
    if (err_) return nullptr;
    if (base::InternalKV* kv = data_.Next(); kv != nullptr) return UpperCheck(kv);
    // A null from data_ can mean the end of the block or damage; this must be settled before going
    // to the next block, or damage would look like missing keys.
    if (DataFailed()) return nullptr;
    return SkipForward();
  }
  // Moves to the first key at or after succ, trying the current block, then the next index entry,
  // then an index seek.
  base::InternalKV* NextPrefix(std::string_view succ) override {
    if (exhausted_bounds_ == +1) {
      platform::Panicf("NextPrefix called even though exhausted upper bound");
    }
    exhausted_bounds_ = 0;
    bounds_cmp_ = 0;
    if (err_) return nullptr;
    if (base::InternalKV* kv = data_.NextPrefix(succ); kv != nullptr) return UpperCheck(kv);
    if (DataFailed()) return nullptr;
    if (!index_.Next()) {
      data_.Invalidate();
      return nullptr;
    }
    // A separator is no smaller than the keys of its block, so one below succ rules the block out
    // unread. With succ "c" and the next separator "b", the index is searched for "c"; with
    // separator "d" the block is loaded directly.
    if (index_.SeparatorLT(succ) && !index_.SeekGE(succ)) {
      data_.Invalidate();
      return nullptr;
    }
    switch (LoadDataBlock(+1)) {
      case LoadBlockResult::kFailed:
        return nullptr;
      case LoadBlockResult::kIrrelevant:
        if (SeparatorUpperCheckStops()) return nullptr;
        return SkipForward();
      case LoadBlockResult::kLoaded:
        break;
    }
    if (base::InternalKV* kv = data_.SeekGE(succ, base::kSeekGEFlagsNone); kv != nullptr) {
      return UpperCheck(kv);
    }
    if (DataFailed()) return nullptr;
    // The separator may lie above the block's last key: with separator "d", last key "b" and succ
    // "c", the block holds no answer and the next one does.
    return SkipForward();
  }
  base::InternalKV* Prev() override {
    // The mirror of Next: Prev is allowed after the upper bound was hit, since data_ may still
    // stand on the key that UpperCheck refused.
    if (exhausted_bounds_ == -1) platform::Panicf("Prev called even though exhausted lower bound");
    exhausted_bounds_ = 0;
    bounds_cmp_ = 0;
    if (err_) return nullptr;
    if (base::InternalKV* kv = data_.Prev(); kv != nullptr) return LowerCheck(kv);
    if (DataFailed()) return nullptr;
    return SkipBackward();
  }
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override {
    // The answer is checked against the key as asked for, which is no larger than the one searched
    // for when the virtual lower bound raised it.
    return CheckSeekGE(key, SeekGEUnchecked(key, flags));
  }
  base::InternalKV* SeekGEUnchecked(std::string_view key, base::SeekGEFlags flags) {
    // Seek results pass through UpperCheck alone, so the lower bound of a virtual table is kept by
    // raising the key. This relies on lower_ being set whenever virtual_params is.
    if (read_env_.virtual_params != nullptr && cmp(key, *lower_) < 0) key = *lower_;
    if (flags.TrySeekUsingNext()) {
      // The flag is taken to mean that the key is no smaller than the last one sought, so a
      // forward scan already run out stays run out. After an error the position says nothing, and
      // the full search is made instead.
      if ((exhausted_bounds_ == +1 || data_.IsDataInvalidated()) && !err_) return nullptr;
      if (err_) flags = flags.DisableTrySeekUsingNext();
    }
    exhausted_bounds_ = 0;
    err_ = {};
    // The hint from SetBounds is good for one seek: it is read and cleared together.
    const int bc = std::exchange(bounds_cmp_, 0);
    positioned_using_latest_bounds_ = true;
    return SeekGEHelper(key, bc, flags);
  }
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override {
    const std::string_view target = key;
    if (read_env_.virtual_params != nullptr && cmp(key, *lower_) < 0) key = *lower_;
    return CheckSeekGE(target, SeekPrefixGEInternal(prefix, key, flags));
  }
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override {
    return CheckSeekLT(key, SeekLTUnchecked(key, flags));
  }
  base::InternalKV* SeekLTUnchecked(std::string_view key, base::SeekLTFlags flags) {
    // A key above the upper bound asks for the last key of the virtual table. The comparison must
    // be strict: VirtualLast calls SeekLT with upper_ itself, which then passes this test instead
    // of recursing.
    if (read_env_.virtual_params != nullptr && cmp(key, *upper_) > 0) return VirtualLast();
    exhausted_bounds_ = 0;
    err_ = {};
    const int bc = std::exchange(bounds_cmp_, 0);
    positioned_using_latest_bounds_ = true;
    // The loaded block is reused when the bounds moved to smaller keys and the block may hold one
    // below key. Stepping back then ends in one of three ways: answered, block run out
    // (SkipBackward), or too far away, which falls through to the search inside the block below.
    if (!data_.IsDataInvalidated() && data_.Valid() && index_.Valid() && bc < 0 &&
        !data_.IsLowerBound(key)) {
      InitBoundsForAlreadyLoadedBlock();
      auto [kv, done] = TrySeekLTUsingPrevWithinBlock(key);
      if (done) return kv;
      if (kv == nullptr) return SkipBackward();
    } else {
      // With no separator at or above key, the table's keys are all below it and the last block
      // holds the answer.
      if (!index_.SeekGE(key) && !index_.Last()) return nullptr;
      switch (LoadDataBlock(-1)) {
        case LoadBlockResult::kFailed:
          return nullptr;
        case LoadBlockResult::kIrrelevant:
          if (SeparatorLowerCheckStops()) return nullptr;
          return SkipBackward();
        case LoadBlockResult::kLoaded:
          break;
      }
    }
    if (base::InternalKV* kv = data_.SeekLT(key, flags); kv != nullptr) return LowerCheck(kv);
    if (DataFailed()) return nullptr;
    // The block found by the index may start at or after key, in which case the answer is the last
    // key of an earlier block.
    return SkipBackward();
  }
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    // Records how the new bounds adjoin the old ones, for the next seek. Going from [a, c) to [c,
    // e) gives +1, so a SeekGE may go on from the current block; going back gives -1 for SeekLT.
    // The bounds are kept as views, so the caller's bytes must outlive their use.
    bounds_cmp_ = 0;
    if (read_env_.virtual_params != nullptr) {
      auto c = read_env_.virtual_params->ConstrainBounds(lower, upper, false, cmp_fn());
      lower = c.first;
      upper = c.last;
      end_key_inclusive_ = c.last_key_inclusive;
    } else if (positioned_using_latest_bounds_) {
      if (upper_ && lower && cmp(*upper_, *lower) <= 0) {
        bounds_cmp_ = +1;
      } else if (lower_ && upper && cmp(*upper, *lower_) <= 0) {
        bounds_cmp_ = -1;
      }
    }
    // Until a seek, First or Last positions under the new bounds, a further SetBounds must not
    // compare with them: the position does not belong to them.
    positioned_using_latest_bounds_ = false;
    lower_ = lower;
    upper_ = upper;
    // These were worked out for the old bounds; InitBounds or its sibling sets them anew at the
    // next positioning.
    block_lower_.reset();
    block_upper_.reset();
  }
  void SetContext(const base::Context* ctx) override { ctx_ = const_cast<base::Context*>(ctx); }
  std::string String() override {
    if (read_env_.virtual_params != nullptr)
      return base::String(read_env_.virtual_params->file_num);
    return base::String(reader_->FileNum());
  }
  void SetCloseHook(std::function<void()> fn) override { close_hook_ = std::move(fn); }
  void SetupForCompaction() override {
    if (data_rh_) data_rh_->SetupForCompaction();
    if (vb_rh_) vb_rh_->SetupForCompaction();
  }

  // The value-block reader's block source.
  platform::Result<block::BufferHandle> ReadValueBlock(
      block::Handle h, base::InternalIteratorStats* stats) override {
    // A copy, so the caller's stats apply to this read alone.
    block::ReadEnv env = read_env_.block;
    env.stats = stats;
    return reader_->BlockReader().Read(ctx_, env, vb_rh_.get(), h, block::blockkind::kSSTableValue,
                                       {});
  }

 private:
  template <typename, typename>
  friend class TwoLevelIterator;

  int cmp(std::string_view a, std::string_view b) const { return (*cmp_)(a, b); }
  const base::Compare& cmp_fn() const { return *cmp_; }

  void Init(base::Context* ctx, Reader* r, const IterOptions& opts) {
    ctx_ = ctx;
    lower_ = opts.lower;
    upper_ = opts.upper;
    // Takes ownership of the raw filterer pointer; CloseInternal frees it.
    bpfs_.reset(opts.filterer);
    // A filter block longer than the limit is ignored, and prefix seeks then go straight to the
    // index.
    use_filter_block_ = r->HasFilter() && r->FilterHandle().length <= opts.filter_block_size_limit;
    reader_ = r;
    cmp_ = &r->Comparer()->Compare;
    transforms_ = opts.transforms;
    read_env_ = opts.env;
    blob_context_ = opts.blob_context;
    // Both pointers lead into this object, so blob_context_ and read_env_ must keep their
    // addresses while vconst_ is in use.
    vconst_.blob_context = &blob_context_;
    vconst_.env = &read_env_.block;
    if (read_env_.virtual_params != nullptr) {
      // Narrows the caller's bounds to the virtual table's own range, and tells whether the
      // resulting upper bound is itself part of it.
      auto c = read_env_.virtual_params->ConstrainBounds(lower_, upper_, false, cmp_fn());
      lower_ = c.first;
      upper_ = c.last;
      end_key_inclusive_ = c.last_key_inclusive;
    }
    objstorage::Readable* readable = r->BlockReader().Readable();
    // Local files read through handles inside this iterator: opening one allocates nothing.
    index_filter_rh_ = objstorage::objstorageprovider::UsePreallocatedReadHandle(
        *readable, 524288, &index_filter_rh_prealloc_, &index_filter_rh_owned_);
    data_rh_ = objstorage::objstorageprovider::UsePreallocatedReadHandle(
        *readable, objstorage::kNoReadBefore, &data_rh_prealloc_, &data_rh_owned_);
  }

  void SetupValueHandling(const IterOptions& opts) {
    // Runs after Init, whose reader_ and read_env_ it uses. The value-block reader exists only for
    // tables marked as having value blocks, and gets its own read handle, so vb_reader_ and vb_rh_
    // are both set or both null.
    const bool value_blocks = (reader_->GetAttributes().Bits() & Attributes::kValueBlocks) != 0;
    const TableFormat f = *reader_->GetTableFormat();
    if (value_blocks && (kColumnar || f >= TableFormat::kVarnelV3)) {
      vb_reader_ = std::make_unique<valblk::Reader>(
          this, opts.reader_provider, reader_->ValueBlockIndexHandle(), read_env_.block.stats);
      vb_rh_ = reader_->BlockReader().Readable()->NewReadHandle(objstorage::kNoReadBefore);
    }
    vconst_.vb_reader = vb_reader_.get();
    if constexpr (kColumnar) {
      data_.InitOnce(reader_->KeySchema(), reader_->Comparer(), &vconst_);
    } else {
      // Row blocks carry a value prefix byte from this format on. Without value blocks, vconst_
      // interprets it; with them, the value-block reader does.
      if (f >= TableFormat::kVarnelV3) {
        data_.SetGetLazyValuer(
            vb_reader_
                ? static_cast<block::GetInternalValueForPrefixAndValueHandler*>(vb_reader_.get())
                : &vconst_);
        data_.SetHasValuePrefix(true);
      }
    }
  }

  // A data-block iterator that ran out because of damage: the damage becomes the error.
  bool DataFailed() {
    if (platform::Error e = data_.Error(); e) {
      err_ = e;
      data_.Invalidate();
      return true;
    }
    return false;
  }

  base::InternalKV* UpperCheck(base::InternalKV* kv) {
    // An unset block_upper_ means the whole block is below the bound, which saves the comparison
    // per key. For upper bound "m", key "m" is refused when the bound is exclusive and kept when
    // it is inclusive. data_ is left on the refused key.
    if (block_upper_) {
      const int c = cmp(kv->k.user_key, *block_upper_);
      if ((!end_key_inclusive_ && c >= 0) || (end_key_inclusive_ && c > 0)) {
        exhausted_bounds_ = +1;
        return nullptr;
      }
    }
    return kv;
  }
  base::InternalKV* LowerCheck(base::InternalKV* kv) {
    // The lower bound is inclusive: a key equal to it passes.
    if (block_lower_ && cmp(kv->k.user_key, *block_lower_) < 0) {
      exhausted_bounds_ = -1;
      return nullptr;
    }
    return kv;
  }
  bool SeparatorUpperCheckStops() {
    // Used for blocks that were not read, where no key is at hand. With upper bound "m" exclusive,
    // a separator "m" ends the scan, as later blocks start no lower. With an inclusive bound it
    // goes on, since the next block may hold further entries for "m".
    if (upper_ && index_.SeparatorGT(*upper_, !end_key_inclusive_)) {
      exhausted_bounds_ = +1;
      return true;
    }
    return false;
  }
  bool SeparatorLowerCheckStops() {
    // A separator below the lower bound puts this whole block, and those before it, out of range.
    if (lower_ && index_.SeparatorLT(*lower_)) {
      exhausted_bounds_ = -1;
      return true;
    }
    return false;
  }

  // Keeps a bound for the loaded block only if the block may cross it. With lower bound "d" and
  // first key "f", block_lower_ is dropped and LowerCheck passes each key uncompared. Finding the
  // first key moves data_, so callers must position it afterwards.
  void InitBounds() {
    block_lower_ = lower_;
    if (block_lower_) {
      base::InternalKV* kv = data_.First();
      if (kv != nullptr && cmp(*block_lower_, kv->k.user_key) < 0) block_lower_.reset();
    }
    block_upper_ = upper_;
    if (block_upper_ && index_.SeparatorLT(*block_upper_)) block_upper_.reset();
  }
  void InitBoundsForAlreadyLoadedBlock() {
    block_lower_ = lower_;
    // Same outcome as InitBounds, but without moving data_: the callers go on stepping from where
    // it stands.
    if (block_lower_ && data_.IsLowerBound(*block_lower_)) block_lower_.reset();
    block_upper_ = upper_;
    if (block_upper_ && index_.SeparatorLT(*block_upper_)) block_upper_.reset();
  }

  LoadBlockResult LoadDataBlock(int dir) {
    // The one failure that leaves err_ as it was: there is no entry to load.
    if (!index_.Valid()) {
      data_.Invalidate();
      return LoadBlockResult::kFailed;
    }
    auto bhp = index_.BlockHandleWithProperties();
    // Seeks that land in the block already held skip the read and the filter, but the bounds may
    // have changed since it was loaded.
    if (bhp && bhp->handle == data_bh_ && data_.Valid()) {
      InitBounds();
      return LoadBlockResult::kLoaded;
    }
    data_.Invalidate();
    data_bh_ = bhp ? bhp->handle : block::Handle{};
    if (!bhp) {
      err_ = base::CorruptionErrorf("varnel/table: corrupt index entry: %s",
                                    bhp.error().Message().c_str());
      return LoadBlockResult::kFailed;
    }
    // The filter is asked before the read, so an excluded block costs no I/O. Unreadable
    // properties count as damage to the index entry.
    if (bpfs_ != nullptr) {
      auto r = bpfs_->Intersects(bhp->props);
      if (!r) {
        err_ = base::CorruptionErrorf("varnel/table: corrupt index entry: %s",
                                      r.error().Message().c_str());
        return LoadBlockResult::kFailed;
      }
      IntersectsResult res = *r;
      if (res == IntersectsResult::kMaybeExcluded) res = ResolveMaybeExcluded(dir);
      if (res == IntersectsResult::kExcluded) return LoadBlockResult::kIrrelevant;
    }
    auto h = reader_->ReadDataBlock(ctx_, read_env_.block, data_rh_, bhp->handle);
    if (!h) {
      err_ = h.error();
      return LoadBlockResult::kFailed;
    }
    if (platform::Error err = data_.InitHandle(reader_->Comparer(), *h, transforms_); err) {
      data_.Invalidate();
      err_ = err;
      return LoadBlockResult::kFailed;
    }
    InitBounds();
    return LoadBlockResult::kLoaded;
  }

  // Whether a block that only the bound-limited filter rules out lies wholly within its
  // bounds on the side the iteration comes from.
  IntersectsResult ResolveMaybeExcluded(int dir) {
    // Going forward, the block's own separator serves as its upper edge.
    if (dir > 0) {
      return bpfs_->BoundLimitedFilter()->KeyIsWithinUpperBound(index_.Separator())
                 ? IntersectsResult::kExcluded
                 : IntersectsResult::kIntersects;
    }
    // Going backward, the lower edge is the separator of the preceding entry, so index_ steps back
    // to read it. It must return to the block's own entry before LoadDataBlock or its caller goes
    // on.
    if (index_.Prev()) {
      const bool within = bpfs_->BoundLimitedFilter()->KeyIsWithinLowerBound(index_.Separator());
      index_.Next();
      return within ? IntersectsResult::kExcluded : IntersectsResult::kIntersects;
    }
    // The first block has no preceding separator, so its lower edge is unknown and it has to be
    // read.
    index_.Next();
    return IntersectsResult::kIntersects;
  }

  base::InternalKV* SeekGEHelper(std::string_view key, int bc, base::SeekGEFlags flags) {
    // The loaded block is reused when the bounds moved to larger keys and its separator is at or
    // above key, so the answer is not beyond the block that follows. If four keys are too few,
    // control falls to the search inside the block below.
    if (!data_.IsDataInvalidated() && data_.Valid() && index_.Valid() && bc > 0 &&
        index_.SeparatorGT(key, true)) {
      InitBoundsForAlreadyLoadedBlock();
      auto [kv, done] = TrySeekGEUsingNextWithinBlock(key);
      if (done) return kv;
      if (kv == nullptr) {
        if (DataFailed()) return nullptr;
        return SkipForward();
      }
    } else {
      if (flags.TrySeekUsingNext()) {
        base::InternalKV* kv = data_.KV();
        // Tries a few steps before paying for an index search. From "b" in b, c, d, e, f, g, a
        // seek to "d" takes two steps; a seek to "g" stops at "f" after four and searches. Next
        // may cross into another block, and its null is final, being a bound, the end or an error.
        for (int i = 0; i < 4 && kv != nullptr && cmp(kv->k.user_key, key) < 0; i++) {
          kv = Next();
          if (kv == nullptr) return nullptr;
        }
        if (kv != nullptr && cmp(kv->k.user_key, key) >= 0) return UpperCheck(kv);
      }
      if (!index_.SeekGE(key)) {
        data_.Invalidate();
        return nullptr;
      }
      switch (LoadDataBlock(+1)) {
        case LoadBlockResult::kFailed:
          return nullptr;
        case LoadBlockResult::kIrrelevant:
          if (SeparatorUpperCheckStops()) return nullptr;
          return SkipForward();
        case LoadBlockResult::kLoaded:
          break;
      }
    }
    // The flag is dropped because loading the block may have moved data_, so its position no
    // longer belongs to the previous seek.
    if (base::InternalKV* kv = data_.SeekGE(key, flags.DisableTrySeekUsingNext()); kv != nullptr) {
      return UpperCheck(kv);
    }
    if (DataFailed()) return nullptr;
    return SkipForward();
  }

  // A seek answered on the wrong side of its key means that the table's index and blocks
  // disagree though their checksums hold: corruption, rather than a key that misleads whoever
  // merges this table (a re-seek that does not move loops for ever). Synthetic suffixes
  // replace the stored ones, so their keys are not compared.
  base::InternalKV* CheckSeekGE(std::string_view key, base::InternalKV* kv) {
    if (kv == nullptr || transforms_.HasSyntheticSuffix() || cmp(kv->k.user_key, key) >= 0) {
      return kv;
    }
    return Misplaced("SeekGE", key, kv);
  }
  base::InternalKV* CheckSeekLT(std::string_view key, base::InternalKV* kv) {
    if (kv == nullptr || transforms_.HasSyntheticSuffix() || cmp(kv->k.user_key, key) < 0) {
      return kv;
    }
    return Misplaced("SeekLT", key, kv);
  }
  base::InternalKV* Misplaced(const char* op, std::string_view key, const base::InternalKV* kv) {
    err_ = base::CorruptionErrorf("varnel/table: %s: %s(%s) answered %s", String().c_str(), op,
                                  platform::text::Quote(key).c_str(),
                                  platform::text::Quote(kv->k.user_key).c_str());
    return nullptr;
  }

  // The pair reads as follows: with true, the search is over and the key is the answer, null if
  // past the upper bound. With false, a null key means that the block ran out, and any other key
  // that four were examined and all were too small.
  std::pair<base::InternalKV*, bool> TrySeekGEUsingNextWithinBlock(std::string_view key) {
    base::InternalKV* kv = data_.KV();
    for (int i = 0; i < 4 && kv != nullptr; i++) {
      if (cmp(kv->k.user_key, key) >= 0) return {UpperCheck(kv), true};
      kv = data_.Next();
    }
    return {kv, false};
  }
  std::pair<base::InternalKV*, bool> TrySeekLTUsingPrevWithinBlock(std::string_view key) {
    base::InternalKV* kv = data_.KV();
    for (int i = 0; i < 4 && kv != nullptr; i++) {
      // The mirror of the forward version; here a null key with false means that the start of the
      // block was passed.
      if (cmp(kv->k.user_key, key) < 0) return {LowerCheck(kv), true};
      kv = data_.Prev();
    }
    return {kv, false};
  }

  base::InternalKV* SeekPrefixGEInternal(std::string_view prefix, std::string_view key,
                                         base::SeekGEFlags flags) {
    // The old error is kept aside, because the filter read below may set a new one while the
    // decision on stepping needs the old.
    const platform::Error prev_err = std::exchange(err_, {});
    if (use_filter_block_) {
      // A filter miss invalidates data_ without any search. If the next seek kept the flag, the
      // test for invalidated data below would answer null for a key that may well exist.
      if (!last_bloom_filter_matched_) flags = flags.DisableTrySeekUsingNext();
      // Cleared before the probe, so that a miss and a failed read both count as not matched.
      last_bloom_filter_matched_ = false;
      auto may = BloomFilterMayContain(prefix);
      if (!may || !*may) {
        if (!may) err_ = may.error();
        data_.Invalidate();
        return nullptr;
      }
      last_bloom_filter_matched_ = true;
    }
    if (flags.TrySeekUsingNext()) {
      if ((exhausted_bounds_ == +1 || data_.IsDataInvalidated()) && !prev_err) return nullptr;
      if (prev_err) flags = flags.DisableTrySeekUsingNext();
    }
    exhausted_bounds_ = 0;
    const int bc = std::exchange(bounds_cmp_, 0);
    positioned_using_latest_bounds_ = true;
    return SeekGEHelper(key, bc, flags);
  }

  platform::Result<bool> BloomFilterMayContain(std::string_view prefix) {
    // The filter is probed with the prefix as stored. With synthetic prefix "t7/", "t7/ab" is
    // probed as "ab", while "t8/ab" cannot be in the table and is refused without reading the
    // filter.
    if (transforms_.HasSyntheticPrefix()) {
      if (!prefix.starts_with(transforms_.SyntheticPrefix())) return false;
      prefix.remove_prefix(transforms_.SyntheticPrefix().size());
    }
    if (filter_h_.Valid()) return reader_->FilterMayContain(filter_h_.BlockData(), prefix);
    auto h =
        reader_->ReadFilterBlock(ctx_, read_env_.block, index_filter_rh_, reader_->FilterHandle());
    if (!h) return platform::Unexpected(h.error());
    const bool may = reader_->FilterMayContain(h->BlockData(), prefix);
    // A cached filter is held for the iterator's life: every prefix seek probes it, and a
    // cache lookup costs more than the probe.
    if (h->CacheValue() != nullptr) {
      filter_h_ = *h;
    } else {
      // An uncached filter is given back at once, so the next prefix seek reads it again.
      h->Release();
    }
    return may;
  }

  base::InternalKV* VirtualLast() {
    if (read_env_.virtual_params == nullptr)
      platform::Panicf("varnel: invalid call to virtualLast");
    // SeekLT is strict and would miss keys equal to an inclusive upper bound, so that case has its
    // own search.
    if (end_key_inclusive_) return VirtualLastSeekLE();
    return SeekLT(*upper_, base::kSeekLTFlagsNone);
  }
  base::InternalKV* VirtualLastSeekLE() {
    if (!end_key_inclusive_) {
      platform::Panicf("unexpected virtualLastSeekLE with exclusive upper bounds");
    }
    exhausted_bounds_ = 0;
    err_ = {};
    bounds_cmp_ = 0;
    positioned_using_latest_bounds_ = true;
    // Finds the first block whose separator is beyond upper_. Entries with an equal separator are
    // passed over because the block after them may start with the same user key. If none is left,
    // the answer is looked for from the last block backward.
    bool ok = index_.SeekGE(*upper_);
    while (ok && index_.Separator() == *upper_) ok = index_.Next();
    if (!ok) return SkipBackward();
    switch (LoadDataBlock(-1)) {
      case LoadBlockResult::kFailed:
        return nullptr;
      case LoadBlockResult::kIrrelevant:
        return SkipBackward();
      case LoadBlockResult::kLoaded:
        break;
    }
    // Steps past the entries equal to upper_, then back one. For keys k, m, m, p and bound "m",
    // the loop stops at "p" and Prev gives the second "m". If the block starts above the bound,
    // Prev finds nothing and the preceding blocks are tried.
    base::InternalKV* kv = data_.SeekGE(*upper_, base::kSeekGEFlagsNone);
    while (kv != nullptr && kv->k.user_key == *upper_) kv = data_.Next();
    if (DataFailed()) return nullptr;
    kv = data_.Prev();
    if (kv != nullptr) return LowerCheck(kv);
    if (DataFailed()) return nullptr;
    return SkipBackward();
  }

  base::InternalKV* FirstInternal() {
    exhausted_bounds_ = 0;
    err_ = {};
    bounds_cmp_ = 0;
    if (!index_.First()) {
      data_.Invalidate();
      return nullptr;
    }
    switch (LoadDataBlock(+1)) {
      case LoadBlockResult::kFailed:
        return nullptr;
      case LoadBlockResult::kLoaded:
        if (base::InternalKV* kv = data_.First(); kv != nullptr) return UpperCheck(kv);
        if (DataFailed()) return nullptr;
        // A block without a first key is no end of the table; the scan goes on with the next
        // block.
        break;
      case LoadBlockResult::kIrrelevant:
        if (SeparatorUpperCheckStops()) return nullptr;
        break;
    }
    return SkipForward();
  }
  base::InternalKV* LastInternal() {
    exhausted_bounds_ = 0;
    // As in the other absolute moves, an earlier error is forgotten, so the iterator can be used
    // again after a failure.
    err_ = {};
    bounds_cmp_ = 0;
    if (!index_.Last()) {
      data_.Invalidate();
      return nullptr;
    }
    switch (LoadDataBlock(-1)) {
      case LoadBlockResult::kFailed:
        return nullptr;
      case LoadBlockResult::kLoaded:
        if (base::InternalKV* kv = data_.Last(); kv != nullptr) return LowerCheck(kv);
        if (DataFailed()) return nullptr;
        break;
      case LoadBlockResult::kIrrelevant:
        if (SeparatorLowerCheckStops()) return nullptr;
        break;
    }
    return SkipBackward();
  }

  // Advances over the index until a block yields a key, a bound stops it, or an error occurs.
  // Blocks excluded by the filter are stepped over in the loop.
  base::InternalKV* SkipForward() {
    for (;;) {
      if (!index_.Next()) {
        data_.Invalidate();
        return IndexFailed();
      }
      const LoadBlockResult r = LoadDataBlock(+1);
      if (r != LoadBlockResult::kLoaded) {
        if (err_) return nullptr;
        if (r == LoadBlockResult::kFailed) {
          // index_ has just moved to a valid entry, so a failed load must have set err_.
          platform::Panicf("loadDataBlock should not have failed with no error");
        }
        if (SeparatorUpperCheckStops()) return nullptr;
        continue;
      }
      // If a virtual table's block crosses the lower bound, it is entered at that bound, since
      // UpperCheck would let smaller keys through.
      base::InternalKV* kv = (read_env_.virtual_params != nullptr && block_lower_)
                                 ? data_.SeekGE(*lower_, base::kSeekGEFlagsNone)
                                 : data_.First();
      if (kv != nullptr) return UpperCheck(kv);
      if (DataFailed()) return nullptr;
    }
  }
  base::InternalKV* SkipBackward() {
    for (;;) {
      if (!index_.Prev()) {
        data_.Invalidate();
        return IndexFailed();
      }
      const LoadBlockResult r = LoadDataBlock(-1);
      if (r != LoadBlockResult::kLoaded) {
        if (err_) return nullptr;
        if (r == LoadBlockResult::kFailed) {
          platform::Panicf("loadDataBlock should not have failed with no error");
        }
        if (SeparatorLowerCheckStops()) return nullptr;
        continue;
      }
      base::InternalKV* kv = data_.Last();
      // Even an empty block can end the scan: a separator below the lower bound shows that nothing
      // further back is in range.
      if (kv == nullptr) {
        if (DataFailed()) return nullptr;
        if (SeparatorLowerCheckStops()) return nullptr;
        continue;
      }
      return LowerCheck(kv);
    }
  }
  // An index iterator that ran out because of damage: the damage becomes the error.
  base::InternalKV* IndexFailed() {
    if (platform::Error e = index_.Error(); e) err_ = e;
    return nullptr;
  }

  platform::Error CloseInternal() {
    if (close_hook_) {
      // The hook runs while the iterators and handles are still open, and is cleared so that a
      // second Close does not run it again.
      close_hook_();
      close_hook_ = nullptr;
    }
    // Every close runs; the first failure is the answer and the later ones travel with it.
    platform::Error first = data_.Close();
    const auto also = [&first](const platform::Error& e) {
      if (e) first = first ? platform::errors::WithSecondary(first, e) : e;
    };
    also(index_.Close());
    filter_h_.Release();
    filter_h_ = {};
    if (index_filter_rh_ != nullptr) also(index_filter_rh_->Close());
    index_filter_rh_ = nullptr;
    index_filter_rh_owned_.reset();
    if (data_rh_ != nullptr) also(data_rh_->Close());
    data_rh_ = nullptr;
    data_rh_owned_.reset();
    // An error met while iterating is returned by Close too, so a caller that looks only there
    // still learns of it.
    also(err_);
    bpfs_.reset();
    if (vb_reader_) vb_reader_->Close();
    if (vb_rh_) {
      also(vb_rh_->Close());
      vb_rh_.reset();
    }
    return first;
  }

  base::Context* ctx_ = nullptr;
  const base::Compare* cmp_ = nullptr;
  std::optional<std::string_view> lower_;
  std::optional<std::string_view> upper_;
  std::unique_ptr<BlockPropertiesFilterer> bpfs_;
  // Set only while the loaded block may cross the bound; unset means no comparison is needed on
  // that side.
  std::optional<std::string_view> block_lower_;
  std::optional<std::string_view> block_upper_;
  Reader* reader_ = nullptr;
  // Whether upper_ itself is in range. It is set from ConstrainBounds, so it stays false for
  // physical tables.
  bool end_key_inclusive_ = false;
  // Each points into its preallocated handle, or at its owned one for other objects.
  objstorage::ReadHandle* index_filter_rh_ = nullptr;
  objstorage::ReadHandle* data_rh_ = nullptr;
  std::unique_ptr<objstorage::ReadHandle> index_filter_rh_owned_;
  std::unique_ptr<objstorage::ReadHandle> data_rh_owned_;
  objstorage::objstorageprovider::PreallocatedReadHandle index_filter_rh_prealloc_;
  objstorage::objstorageprovider::PreallocatedReadHandle data_rh_prealloc_;
  // The block last asked for; it describes the contents of data_ only while data_ is valid.
  block::Handle data_bh_;
  block::BufferHandle filter_h_;
  TableBlobContext blob_context_;
  DefaultInternalValueConstructor vconst_;
  // Lazy values handed out point into it; it lives as long as the iterator.
  std::unique_ptr<valblk::Reader> vb_reader_;
  std::unique_ptr<objstorage::ReadHandle> vb_rh_;
  platform::Error err_;
  std::function<void()> close_hook_;
  ReadEnv read_env_;
  // +1 if the current bounds start at or after the end of the previous ones, -1 if they end at or
  // before their start, otherwise 0.
  int bounds_cmp_ = 0;
  // True once the iterator has been positioned since the last SetBounds.
  bool positioned_using_latest_bounds_ = false;
  // +1 after the upper bound stopped the iteration, -1 after the lower one, otherwise 0. Moving
  // further in the same direction panics.
  int8_t exhausted_bounds_ = 0;
  bool use_filter_block_ = false;
  bool last_bloom_filter_matched_ = false;
  block::IterTransforms transforms_;
  // Declared last and therefore destroyed first, before vconst_ and vb_reader_, which data_ may
  // point to.
  I index_;
  D data_;
};

}  // namespace varnel::sstable
