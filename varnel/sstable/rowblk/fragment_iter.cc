/*
 * Reads a block of range deletions or range keys as spans, one for each start key. Positioning
 * calls move the block iterator and pass the entry found to Gather, which collects the
 * neighbouring entries with the same start key, applies the transforms and sorts the keys. Gather
 * must read one entry too far to see where a span ends, so the block iterator rests beyond the
 * current span in the direction of dir_, and Next and Prev correct for that when they turn round.
 * The returned pointer refers to span_, which the next positioning call overwrites.
 */
#include "varnel/sstable/rowblk/fragment_iter.h"

#include <string>

#include "varnel/internal/base/error.h"
#include "varnel/internal/rangedel/rangedel.h"
#include "varnel/internal/rangekey/rangekey.h"
#include "varnel/sstable/rowblk/iter.h"

namespace varnel::sstable::rowblk {

namespace {

using base::InternalKeyKind;
using keyspan::SpanResult;

class FragmentIter final : public keyspan::FragmentIterator {
 public:
  FragmentIter() { span_.keys.reserve(2); }
  // Not copyable, because span_ holds views into this object's own key buffers.
  FragmentIter(const FragmentIter&) = delete;
  FragmentIter& operator=(const FragmentIter&) = delete;
  ~FragmentIter() override { Close(); }

  platform::Error Init(base::DiskFileNum file_num, const base::Comparer* cmp, block::BufferHandle h,
                       const block::FragmentIterTransforms& transforms) {
    cmp_ = cmp;
    file_num_ = file_num;
    // Stored before the step that can fail, so Close can release the block after a failed Init.
    h_ = h;
    ps_ = transforms.synthetic_prefix_and_suffix;
    if (ps_.HasPrefix()) end_key_buf_.assign(ps_.Prefix());
    // Suffixes are replaced in the spans' keys, not by the block iterator.
    block::IterTransforms it;
    it.synthetic_seq_num = transforms.synthetic_seq_num;
    // The block iterator puts the prefix on start keys only. End keys lie in the values, so
    // ApplySpanTransforms adds it there.
    it.synthetic_prefix_and_suffix = ps_.RemoveSuffix();
    return block_iter_.Init(cmp, h_.BlockData(), it);
  }

  SpanResult First() override {
    dir_ = 1;
    return GatherForward(block_iter_.First());
  }
  SpanResult Last() override {
    dir_ = -1;
    return GatherBackward(block_iter_.Last());
  }
  SpanResult SeekLT(std::string_view key) override {
    dir_ = -1;
    return GatherBackward(block_iter_.SeekLT(key));
  }
  // Finds the first span that ends after key. With spans [a,c) and [e,g), SeekGE(b) gets [a,c)
  // from SeekLT and keeps it, since b is before c. SeekGE(c) gets the same span, but its end is
  // exclusive, so Next moves on to [e,g).
  SpanResult SeekGE(std::string_view key) override {
    SpanResult s = SeekLT(key);
    if (!s) return s;
    if (*s != nullptr && cmp_->Compare(key, *(*s)->end) < 0) return s;
    return Next();
  }
  SpanResult Next() override {
    // After a backward step the block iterator is on the last entry of the preceding span, or off
    // the start. Gathering the current span again, forward, brings it to the following span, which
    // the final call then returns.
    if (dir_ == -1) {
      if (!span_.Valid()) {
        // Ran off the start: the first span is next.
        block_iter_.First();
        if (platform::Error err = block_iter_.Error(); err) return Fail(err);
      } else {
        // The block iterator stands before the current span: walk over it again.
        SpanResult s = GatherForward(block_iter_.Next());
        if (!s) return s;
      }
      dir_ = 1;
    }
    return GatherForward(block_iter_.KV());
  }
  SpanResult Prev() override {
    if (dir_ == 1) {
      if (!span_.Valid()) {
        block_iter_.Last();
        if (platform::Error err = block_iter_.Error(); err) return Fail(err);
      } else {
        SpanResult s = GatherBackward(block_iter_.Prev());
        if (!s) return s;
      }
      dir_ = -1;
    }
    return GatherBackward(block_iter_.KV());
  }

  void Close() override {
    (void)block_iter_.Close();
    // Released only after the block iterator is closed, as that iterator reads the block's memory.
    h_.Release();
    span_ = keyspan::Span();
    dir_ = 0;
    file_num_ = base::DiskFileNum{0};
    ps_ = {};
    start_key_buf_.clear();
    end_key_buf_.clear();
  }
  void SetContext(const base::Context*) override {}
  void WrapChildren(const keyspan::WrapFn&) override {}
  void DebugTree(treeprinter::Node tp) override {
    tp.Childf("rowblk::FragmentIter(%p) fileNum=%s", static_cast<void*>(this),
              base::String(file_num_).c_str());
  }

 private:
  SpanResult Fail(const platform::Error& err) {
    span_ = keyspan::Span();
    return platform::Unexpected(err);
  }

  // Starts the span from kv. The start key is copied: the block iterator's key buffer (used
  // with a synthetic prefix, and for cached entries when stepping back) is overwritten by the
  // next step.
  platform::Error InitSpan(const base::InternalKV* kv) {
    std::vector<keyspan::Key> keys = std::move(span_.keys);
    if (kv->Kind() == InternalKeyKind::kRangeDelete) {
      span_ = rangedel::Decode(kv->k, kv->InPlaceValue(), std::move(keys));
    } else {
      auto s = rangekey::Decode(kv->k, kv->InPlaceValue(), std::move(keys));
      if (!s) return s.error();
      span_ = std::move(*s);
    }
    start_key_buf_.assign(*span_.start);
    span_.start = start_key_buf_;
    return {};
  }

  platform::Error AddToSpan(const base::InternalKV* kv) {
    if (kv->Kind() == InternalKeyKind::kRangeDelete) {
      return rangedel::DecodeIntoSpan(cmp_->Compare, kv->k, kv->InPlaceValue(), &span_);
    }
    return rangekey::DecodeIntoSpan(cmp_->Compare, kv->k, kv->InPlaceValue(), &span_);
  }

  platform::Error ApplySpanTransforms() {
    if (ps_.HasPrefix()) {
      // Cuts the buffer back to the prefix, dropping the previous end key. With prefix "p/", an
      // earlier "p/k5" shrinks to "p/", and end key "m" then gives "p/m".
      end_key_buf_.resize(ps_.PrefixLen());
      end_key_buf_.append(*span_.end);
      span_.end = end_key_buf_;
    }
    if (ps_.HasSuffix()) {
      for (keyspan::Key& k : span_.keys) {
        switch (k.Kind()) {
          case InternalKeyKind::kRangeKeyDelete:
            break;
          case InternalKeyKind::kRangeKeySet:
            // A set without a suffix stays without one.
            if (!k.suffix.empty()) k.suffix = ps_.Suffix();
            break;
          // Range deletions also end here, so a synthetic suffix on their block is an error.
          default:
            return platform::errors::AssertionFailedf(
                "synthetic suffix not supported with key kind %s",
                base::KindString(k.Kind()).c_str());
        }
      }
    }
    return {};
  }

  SpanResult GatherForward(const base::InternalKV* kv) { return Gather(kv, true); }
  SpanResult GatherBackward(const base::InternalKV* kv) { return Gather(kv, false); }

  // Collects the entries sharing kv's start key, stepping in the given direction; the block
  // iterator is left on the first entry of the neighbouring span. The transforms leave
  // trailers alone, so sorting after them gives the same span in both directions.
  SpanResult Gather(const base::InternalKV* kv, bool forward) {
    span_.start.reset();
    span_.end.reset();
    span_.keys.clear();
    if (kv == nullptr || !block_iter_.Valid()) {
      // A null entry can mean the end of the block or a failed read; only the error tells them
      // apart.
      if (platform::Error err = block_iter_.Error(); err) return Fail(err);
      return nullptr;
    }
    if (platform::Error err = InitSpan(kv); err) return Fail(err);
    while ((kv = forward ? block_iter_.Next() : block_iter_.Prev()) != nullptr &&
           cmp_->Compare(kv->k.user_key, *span_.start) == 0) {
      if (platform::Error err = AddToSpan(kv); err) return Fail(err);
    }
    // A read error also ends the loop, and without this check a span lacking some of its keys
    // would be returned.
    if (platform::Error err = block_iter_.Error(); err) return Fail(err);
    if (platform::Error err = ApplySpanTransforms(); err) return Fail(err);
    keyspan::SortKeysByTrailer(span_.keys);
    return &span_;
  }

  const base::Comparer* cmp_ = nullptr;
  Iter block_iter_;
  block::BufferHandle h_;
  keyspan::Span span_;
  // 1 after forward moves, -1 after backward ones, 0 before the first positioning and after Close.
  int8_t dir_ = 0;
  base::DiskFileNum file_num_{0};
  block::SyntheticPrefixAndSuffix ps_;
  std::string start_key_buf_;
  std::string end_key_buf_;
};

}  // namespace

platform::Result<keyspan::FragmentIteratorPtr> NewFragmentIter(
    base::DiskFileNum file_num, const base::Comparer* cmp, block::BufferHandle h,
    const block::FragmentIterTransforms& transforms) {
  auto it = std::make_unique<FragmentIter>();
  if (platform::Error err = it->Init(file_num, cmp, h, transforms); err) {
    it->Close();
    return platform::Unexpected(err);
  }
  return keyspan::Own(std::move(it));
}

}  // namespace varnel::sstable::rowblk
