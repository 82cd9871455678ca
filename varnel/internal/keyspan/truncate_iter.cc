/*
 * Narrows another span iterator to given bounds. Each positioning call goes to the wrapped
 * iterator and its result through Step, which hands on a span inside the bounds untouched, trims
 * one that crosses a bound and moves past one outside. Trimmed spans are built in a single member,
 * so the next trim overwrites the previous result.
 */
#include "varnel/internal/keyspan/truncate_iter.h"

#include "platform/text/text.h"

namespace varnel::keyspan {

namespace {

class TruncatingIter final : public FragmentIterator {
 public:
  // Both bounds must be present, and their bytes are borrowed, so they have to outlive the
  // iterator.
  TruncatingIter(Compare cmp, FragmentIteratorPtr iter, const base::UserKeyBounds& bounds)
      : iter_(std::move(iter)),
        cmp_(std::move(cmp)),
        start_(*bounds.start),
        end_key_(*bounds.end.key),
        inclusive_(bounds.end.kind == base::BoundaryKind::kInclusive) {}

  void Close() override { iter_->Close(); }
  void DebugTree(treeprinter::Node tp) override {
    treeprinter::Node n = tp.Child(base::DebugNodeText("keyspan::truncatingIter", this));
    iter_->DebugTree(n);
  }
  SpanResult First() override { return Step(iter_->First(), +1).first; }
  SpanResult Last() override { return Step(iter_->Last(), -1).first; }
  SpanResult Next() override { return Step(iter_->Next(), +1).first; }
  SpanResult Prev() override { return Step(iter_->Prev(), -1).first; }
  SpanResult SeekGE(std::string_view key) override {
    // With bounds [b, d) and a span a-f, SeekGE(e) lands on a-f, trims it to b-d and must move on,
    // as d is not after e.
    auto [r, cut] = Step(iter_->SeekGE(key), +1);
    // The cut may have removed the part at and after key.
    if (r && *r != nullptr && cut && cmp_(*(*r)->end, key) <= 0) return Next();
    return r;
  }
  SpanResult SeekLT(std::string_view key) override {
    auto [r, cut] = Step(iter_->SeekLT(key), -1);
    // Mirror case: with bounds [c, f) and a span a-d, SeekLT(b) gets c-d, which does not start
    // before b.
    if (r && *r != nullptr && cut && cmp_(*(*r)->start, key) >= 0) return Prev();
    return r;
  }
  void SetContext(const base::Context* ctx) override { iter_->SetContext(ctx); }
  void WrapChildren(const WrapFn& wrap) override { iter_ = wrap(std::move(iter_)); }

 private:
  // The bool reports a trim; an untrimmed span already satisfies the seek and needs no second
  // check.
  std::pair<SpanResult, bool> Step(SpanResult r, int dir) {
    std::string_view end_key = end_key_;
    bool inclusive = inclusive_;
    while (r && *r != nullptr) {
      const Span* s = *r;
      // A half-open span cannot end just after a key, so an inclusive bound c is an error for span
      // a-d but fits a-c.
      if (inclusive && cmp_(*s->start, end_key) <= 0 && cmp_(end_key, *s->end) < 0) {
        return {platform::Unexpected(platform::errors::AssertionFailedf(
                    "inclusive upper bound %s inside span %s",
                    platform::text::Quote(end_key).c_str(), s->String().c_str())),
                false};
      }
      std::string_view start = *s->start;
      int c = cmp_(*s->start, start_);
      if (c < 0) start = start_;
      std::string_view end = *s->end;
      if (cmp_(*s->end, end_key) > 0) {
        end = end_key;
      } else if (c >= 0) {
        return {r, false};
      }
      // Outside the bounds the trimmed range is empty or inverted: with [c, e), span a-b becomes c
      // to b and is skipped.
      if (cmp_(start, end) < 0) {
        span_.start = start;
        span_.end = end;
        // Trimming changes the bounds alone; the keys apply to every part of the span and are kept
        // whole.
        span_.keys.assign(s->keys.begin(), s->keys.end());
        span_.keys_order = s->keys_order;
        return {&span_, true};
      }
      r = dir > 0 ? iter_->Next() : iter_->Prev();
    }
    return {std::move(r), false};
  }

  FragmentIteratorPtr iter_;
  Compare cmp_;
  std::string_view start_;
  std::string_view end_key_;
  bool inclusive_;
  Span span_;
};

}  // namespace

FragmentIteratorPtr Truncate(Compare cmp, FragmentIteratorPtr iter,
                             const base::UserKeyBounds& bounds) {
  return MakeIter<TruncatingIter>(std::move(cmp), std::move(iter), bounds);
}

}  // namespace varnel::keyspan
