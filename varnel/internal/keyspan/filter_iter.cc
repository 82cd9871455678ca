/*
 * Presents changed views of a span iterator by passing the result of each move through an Apply
 * function. The filtering iterator keeps moving in the direction of the call until a span has keys
 * left, while TransformerIter rewrites the one span it was given. Changed spans are returned as a
 * pointer to the wrapper's own span_, so a result holds until the next move. Errors from the
 * wrapped iterator are passed on.
 */
#include "varnel/internal/keyspan/filter_iter.h"

namespace varnel::keyspan {

namespace {

class FilteringIter final : public FragmentIterator {
 public:
  FilteringIter(FragmentIteratorPtr iter, FilterFunc filter, Compare cmp)
      : iter_(std::move(iter)), filter_(std::move(filter)), cmp_(std::move(cmp)) {}

  void Close() override { iter_->Close(); }
  void DebugTree(treeprinter::Node tp) override {
    treeprinter::Node n = tp.Child(base::DebugNodeText("keyspan::filteringIter", this));
    iter_->DebugTree(n);
  }
  SpanResult First() override { return Forward(iter_->First()); }
  SpanResult Last() override { return Backward(iter_->Last()); }
  SpanResult Next() override { return Forward(iter_->Next()); }
  SpanResult Prev() override { return Backward(iter_->Prev()); }
  SpanResult SeekGE(std::string_view key) override { return Forward(iter_->SeekGE(key)); }
  SpanResult SeekLT(std::string_view key) override { return Backward(iter_->SeekLT(key)); }
  void SetContext(const base::Context* ctx) override { iter_->SetContext(ctx); }
  void WrapChildren(const WrapFn& wrap) override { iter_ = wrap(std::move(iter_)); }

 private:
  SpanResult Forward(SpanResult r) { return Apply(std::move(r), +1); }
  SpanResult Backward(SpanResult r) { return Apply(std::move(r), -1); }

  SpanResult Apply(SpanResult r, int dir) {
    // Without a filter the wrapped iterator's own span is returned, not span_.
    if (!r || !filter_) return r;
    while (*r != nullptr) {
      const Span* s = *r;
      span_.keys.clear();
      filter_(*s, &span_.keys);
      if (!span_.keys.empty()) {
        span_.start = s->start;
        span_.end = s->end;
        span_.keys_order = s->keys_order;
        return &span_;
      }
      // The span lost all its keys, so go on in the same direction. If b-c is emptied between a-b
      // and c-d, Next from a-b yields c-d and Prev from c-d yields a-b.
      r = dir > 0 ? iter_->Next() : iter_->Prev();
      if (!r) return r;
    }
    return nullptr;
  }

  FragmentIteratorPtr iter_;
  FilterFunc filter_;
  Compare cmp_;  // kept for callers' symmetry; the filter needs no ordering
  Span span_;
};

}  // namespace

FragmentIteratorPtr Filter(FragmentIteratorPtr iter, FilterFunc filter, Compare cmp) {
  return MakeIter<FilteringIter>(std::move(iter), std::move(filter), std::move(cmp));
}

SpanResult TransformerIter::Apply(SpanResult r) {
  if (!r || *r == nullptr) return r;
  span_.Reset();
  span_.keys_order = KeysOrder::kTrailerOrder;
  // A failed transform is returned as an error, and the partly written span_ stays hidden.
  if (platform::Error err = transformer_->Transform(suffix_cmp_, **r, &span_); err) {
    return platform::Unexpected(err);
  }
  return &span_;
}

}  // namespace varnel::keyspan
