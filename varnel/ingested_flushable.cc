#include "varnel/ingested_flushable.h"

#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"
#include "varnel/level_iter.h"

namespace varnel {

IngestedFlushable::IngestedFlushable(std::vector<manifest::TablePtr> tables,
                                     const base::Comparer* comparer, TableNewIters new_iters)
    : files_(std::move(tables)), comparer_(comparer), new_iters_(std::move(new_iters)) {
  for (const manifest::TablePtr& t : files_) {
    if (t->is_virtual) {
      platform::ThrowPanic("varnel: table metadata does not belong to a physical sstable");
    }
    if (t->HasRangeKeys()) has_range_keys_ = true;
  }
  slice_ = manifest::NewLevelSliceKeySorted(comparer_->Compare, files_);
}

bool IngestedFlushable::AnyFileOverlaps(const base::UserKeyBounds& bounds) const {
  const base::Compare& cmp = comparer_->Compare;
  for (const manifest::TablePtr& t : files_) {
    const base::UserKeyBounds tb = t->UserKeyBounds();
    if (!tb.end.IsUpperBoundFor(cmp, *bounds.start)) continue;
    // Later tables start even further right.
    if (!bounds.end.IsUpperBoundFor(cmp, *tb.start)) break;
    return true;
  }
  return false;
}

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

std::unique_ptr<base::InternalIterator> IngestedFlushable::NewIter(const IterOptions* opts) {
  auto it = std::make_unique<LevelIter>();
  it->Init(nullptr, opts != nullptr ? *opts : IterOptions{}, comparer_, new_iters_, slice_.Iter(),
           manifest::FlushableIngestsLayer(), InternalIterOpts{});
  return it;
}

keyspan::FragmentIteratorPtr IngestedFlushable::NewSpanIter(manifest::KeyType type, uint8_t kind) {
  auto it = std::make_unique<keyspanimpl::LevelIter>();
  TableNewIters opener = new_iters_;
  keyspanimpl::TableNewSpanIter open_spans =
      [opener, kind](const base::Context* ctx, const manifest::TableMetadata* t,
                     const keyspan::SpanIterOptions&) -> Result<keyspan::FragmentIteratorPtr> {
    Result<IterSet> s =
        opener(const_cast<base::Context*>(ctx), *t, nullptr, InternalIterOpts{}, kind);
    if (!s) return platform::Unexpected(s.error());
    keyspan::FragmentIteratorPtr& p =
        kind == kIterRangeDeletions ? s->range_deletion : s->range_key;
    if (p) return std::move(p);
    return keyspan::Borrow(kind == kIterRangeDeletions ? s->RangeDeletion() : s->RangeKey());
  };
  it->Init(nullptr, {}, comparer_->Compare, std::move(open_spans), slice_.Iter(),
           manifest::FlushableIngestsLayer(), type);
  return keyspan::Own(std::move(it));
}

keyspan::FragmentIteratorPtr IngestedFlushable::NewRangeDelIter(const IterOptions*) {
  return NewSpanIter(manifest::KeyType::kPoint, kIterRangeDeletions);
}

keyspan::FragmentIteratorPtr IngestedFlushable::NewRangeKeyIter(const IterOptions*) {
  if (!has_range_keys_) return nullptr;
  return NewSpanIter(manifest::KeyType::kRange, kIterRangeKeys);
}

}  // namespace varnel
