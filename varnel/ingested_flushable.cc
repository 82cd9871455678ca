/*
 * Presents a set of ingested sstables, plus an optional excised key range, as one flushable that
 * can be read before the tables join a level. The constructor fixes the table list, its level
 * slice and the excise; the iterator methods then build iterators over that slice and open tables
 * through the shared new_iters_ callback. The excise never appears among the point keys: it
 * reaches readers as one extra span in the range deletion iterator and one in the range key
 * iterator. Overlap checks consult both the tables and the excise.
 */
#include "varnel/ingested_flushable.h"

#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"
#include "varnel/internal/keyspan/keyspanimpl/merging_iter.h"
#include "varnel/level_iter.h"

namespace varnel {

namespace {

// The tables' spans (or none) merged with the one span of the excise. Owns the span's bytes and
// the merge's buffers, so it may outlive the flushable that made it.
class WithExciseSpan final : public keyspan::FragmentIterator {
 public:
  WithExciseSpan(const base::Comparer* comparer, std::string_view start, std::string_view end,
                 base::InternalKeyTrailer trailer, keyspan::FragmentIteratorPtr tables)
      : start_(start), end_(end) {
    span_.push_back(keyspan::Span(start_, end_, {keyspan::Key(trailer)}));
    std::vector<keyspan::FragmentIteratorPtr> iters;
    iters.push_back(keyspan::NewIter(comparer->Compare, span_));
    // A null tables iterator means there are no table spans, and the merge then runs over the
    // excise span alone.
    if (tables) iters.push_back(std::move(tables));
    merged_.Init(comparer, &keyspan::PassThroughTransform(), &bufs_, std::move(iters));
  }

  void Close() override { merged_.Close(); }
  void DebugTree(treeprinter::Node tp) override { merged_.DebugTree(tp); }
  keyspan::SpanResult First() override { return merged_.First(); }
  keyspan::SpanResult Last() override { return merged_.Last(); }
  keyspan::SpanResult Next() override { return merged_.Next(); }
  keyspan::SpanResult Prev() override { return merged_.Prev(); }
  keyspan::SpanResult SeekGE(std::string_view key) override { return merged_.SeekGE(key); }
  keyspan::SpanResult SeekLT(std::string_view key) override { return merged_.SeekLT(key); }
  void SetContext(const base::Context* ctx) override { merged_.SetContext(ctx); }
  void WrapChildren(const keyspan::WrapFn& wrap) override { merged_.WrapChildren(wrap); }

 private:
  // Members are destroyed in reverse order, so merged_ goes first, ahead of the buffers, span and
  // strings it was built from. Keep it declared last.
  std::string start_, end_;
  std::vector<keyspan::Span> span_;
  keyspanimpl::MergingBuffers bufs_;
  keyspanimpl::MergingIter merged_;
};

}  // namespace

IngestedFlushable::IngestedFlushable(std::vector<manifest::TablePtr> tables,
                                     const base::Comparer* comparer, TableNewIters new_iters,
                                     const base::KeyRange& excise, base::SeqNum excise_seq)
    : files_(std::move(tables)),
      comparer_(comparer),
      new_iters_(std::move(new_iters)),
      excise_seq_(excise_seq) {
  if (excise.Valid()) excise_.emplace(std::string(*excise.start), std::string(*excise.end));
  for (const manifest::TablePtr& t : files_) {
    if (t->is_virtual) {
      platform::ThrowPanic("varnel: table metadata does not belong to a physical sstable");
    }
    // Remembered so that NewRangeKeyIter can skip the tables entirely when none has range keys.
    if (t->HasRangeKeys()) has_range_keys_ = true;
  }
  // The tables must already be in key order; the early exit in AnyFileOverlaps relies on it too.
  slice_ = manifest::NewLevelSliceKeySorted(comparer_->Compare, files_);
}

base::KeyRange IngestedFlushable::ExciseSpan() const {
  if (!excise_) return {};
  return base::KeyRange{excise_->first, excise_->second};
}

// With tables [a, c] and [f, h] and bounds [d, e], the first table ends before d and is skipped,
// and the second starts after e, which stops the scan. The loop breaks rather than returning false
// because the excise may still overlap where no table does.
bool IngestedFlushable::AnyFileOverlaps(const base::UserKeyBounds& bounds) const {
  const base::Compare& cmp = comparer_->Compare;
  for (const manifest::TablePtr& t : files_) {
    const base::UserKeyBounds tb = t->UserKeyBounds();
    if (!tb.end.IsUpperBoundFor(cmp, *bounds.start)) continue;
    // Later tables start even further right.
    if (!bounds.end.IsUpperBoundFor(cmp, *tb.start)) break;
    return true;
  }
  return excise_ && ExciseSpan().UserKeyBounds().Overlaps(cmp, bounds);
}

// Passes fn the index of each overlapping bounds, at most once per index, and stops as soon as fn
// returns false.
void IngestedFlushable::ComputePossibleOverlaps(const std::function<bool(size_t)>& fn,
                                                std::span<const base::UserKeyBounds> bounds) {
  for (size_t i = 0; i < bounds.size(); i++) {
    if (AnyFileOverlaps(bounds[i]) && !fn(i)) return;
  }
}

uint64_t IngestedFlushable::InuseBytes() { platform::ThrowPanic("varnel: not implemented"); }

std::unique_ptr<base::InternalIterator> IngestedFlushable::NewFlushIter(const IterOptions*) {
  platform::ThrowPanic("varnel: not implemented");
}

// Yields the tables' point keys only. A reader has to combine it with NewRangeDelIter and
// NewRangeKeyIter to see the excise take effect.
std::unique_ptr<base::InternalIterator> IngestedFlushable::NewIter(const IterOptions* opts) {
  auto it = std::make_unique<LevelIter>();
  it->Init(nullptr, opts != nullptr ? *opts : IterOptions{}, comparer_, new_iters_, slice_.Iter(),
           manifest::FlushableIngestsLayer(), InternalIterOpts{});
  return it;
}

// The two arguments must agree: type picks the keys the level iterator works on, kind the iterator
// requested from each table. The callers pair kPoint with kIterRangeDeletions and kRange with
// kIterRangeKeys.
keyspan::FragmentIteratorPtr IngestedFlushable::NewSpanIter(manifest::KeyType type, uint8_t kind) {
  auto it = std::make_unique<keyspanimpl::LevelIter>();
  // The lambda captures this copy instead of the flushable, so it can still open tables after the
  // flushable is gone.
  TableNewIters opener = new_iters_;
  keyspanimpl::TableNewSpanIter open_spans =
      [opener, kind](const base::Context* ctx, const manifest::TableMetadata* t,
                     const keyspan::SpanIterOptions&) -> Result<keyspan::FragmentIteratorPtr> {
    Result<IterSet> s =
        opener(const_cast<base::Context*>(ctx), *t, nullptr, InternalIterOpts{}, kind);
    if (!s) return platform::Unexpected(s.error());
    keyspan::FragmentIteratorPtr& p =
        kind == kIterRangeDeletions ? s->range_deletion : s->range_key;
    // The iterator set is local and dies on return, so an iterator it owns has to be moved out.
    if (p) return std::move(p);
    return keyspan::Borrow(kind == kIterRangeDeletions ? s->RangeDeletion() : s->RangeKey());
  };
  it->Init(nullptr, {}, comparer_->Compare, std::move(open_spans), slice_.Iter(),
           manifest::FlushableIngestsLayer(), type);
  return keyspan::Own(std::move(it));
}

keyspan::FragmentIteratorPtr IngestedFlushable::NewRangeDelIter(const IterOptions*) {
  keyspan::FragmentIteratorPtr tables = NewSpanIter(manifest::KeyType::kPoint, kIterRangeDeletions);
  if (!excise_) return tables;
  return keyspan::MakeIter<WithExciseSpan>(
      comparer_, excise_->first, excise_->second,
      base::MakeTrailer(excise_seq_, base::InternalKeyKind::kRangeDelete), std::move(tables));
}

// Returns null when there are neither range keys nor an excise, so callers must check.
// NewRangeDelIter has no such case, as it always builds the table iterator.
keyspan::FragmentIteratorPtr IngestedFlushable::NewRangeKeyIter(const IterOptions*) {
  keyspan::FragmentIteratorPtr tables;
  if (has_range_keys_) tables = NewSpanIter(manifest::KeyType::kRange, kIterRangeKeys);
  if (!excise_) return tables;
  // Same bounds and sequence number as the span in NewRangeDelIter, but a different kind, since a
  // range deletion covers point keys and leaves range keys alone.
  return keyspan::MakeIter<WithExciseSpan>(
      comparer_, excise_->first, excise_->second,
      base::MakeTrailer(excise_seq_, base::InternalKeyKind::kRangeKeyDelete), std::move(tables));
}

}  // namespace varnel
