/*
 * Limits a wrapped iterator to bounds and, in prefix mode, to the owner's prefix, by turning a
 * span past the limit into null. Results pass through the prefix checks that apply and then a
 * bound check, which records the span in iter_span_ and resets pos_. Next and Prev look at
 * iter_span_ first: if it already reaches the limit, they return null without moving the wrapped
 * iterator and note the side in pos_.
 */
#include "varnel/internal/keyspan/bounded_iter.h"

namespace varnel::keyspan {

void BoundedIter::Init(Compare cmp, base::Split split, FragmentIteratorPtr iter,
                       std::optional<std::string_view> lower, std::optional<std::string_view> upper,
                       const bool* has_prefix, const std::string_view* prefix) {
  cmp_ = std::move(cmp);
  split_ = std::move(split);
  iter_ = std::move(iter);
  // Only views are kept, so the bytes of the bounds must stay valid while this iterator uses them.
  lower_ = lower;
  upper_ = upper;
  has_prefix_ = has_prefix;
  prefix_ = prefix;
  iter_span_ = nullptr;
  pos_ = 0;
}

SpanResult BoundedIter::CheckPrefixStart(SpanResult r) const {
  if (r && *r != nullptr && InPrefixMode() && cmp_(PrefixOf(*(*r)->start), *prefix_) > 0) {
    return nullptr;
  }
  return r;
}

SpanResult BoundedIter::CheckPrefixEnd(SpanResult r) const {
  // The end is exclusive, so a span ending exactly at the prefix holds only smaller keys.
  if (r && *r != nullptr && InPrefixMode() && cmp_(*(*r)->end, *prefix_) <= 0) return nullptr;
  return r;
}

SpanResult BoundedIter::CheckForwardBound(SpanResult r) {
  // With upper d, a span d-f is dropped, while c-f is returned whole.
  if (r && *r != nullptr && upper_ && cmp_(*(*r)->start, *upper_) >= 0) r = nullptr;
  // A rejected span leaves iter_span_ null with pos_ 0, so the opposite step really moves the
  // wrapped iterator back.
  iter_span_ = r ? *r : nullptr;
  pos_ = 0;
  return r;
}

SpanResult BoundedIter::CheckBackwardBound(SpanResult r) {
  if (r && *r != nullptr && lower_ && cmp_(*(*r)->end, *lower_) <= 0) r = nullptr;
  iter_span_ = r ? *r : nullptr;
  pos_ = 0;
  return r;
}

SpanResult BoundedIter::SeekGE(std::string_view key) {
  return CheckForwardBound(CheckPrefixEnd(CheckPrefixStart(iter_->SeekGE(key))));
}

SpanResult BoundedIter::SeekLT(std::string_view key) {
  return CheckBackwardBound(CheckPrefixEnd(CheckPrefixStart(iter_->SeekLT(key))));
}

SpanResult BoundedIter::First() { return CheckForwardBound(CheckPrefixStart(iter_->First())); }

SpanResult BoundedIter::Last() { return CheckBackwardBound(CheckPrefixEnd(iter_->Last())); }

SpanResult BoundedIter::Next() {
  switch (pos_) {
    // The wrapped iterator never left iter_span_, so handing it out again is the whole move.
    case -1:
      pos_ = 0;
      return iter_span_;
    case +1:
      return nullptr;
    case 0:
      // Spans are ordered and do not overlap, so after an end at or past upper the next span would
      // be rejected anyway.
      if (iter_span_ != nullptr && upper_ && cmp_(*iter_span_->end, *upper_) >= 0) {
        pos_ = +1;
        return nullptr;
      }
      // Strictly greater, because an end that still carries the prefix leaves room for another
      // span within it.
      if (iter_span_ != nullptr && InPrefixMode() &&
          cmp_(PrefixOf(*iter_span_->end), *prefix_) > 0) {
        pos_ = +1;
        return nullptr;
      }
      return CheckForwardBound(CheckPrefixStart(iter_->Next()));
    default:
      platform::Panicf("unreachable");
  }
}

SpanResult BoundedIter::Prev() {
  switch (pos_) {
    case +1:
      pos_ = 0;
      return iter_span_;
    case -1:
      return nullptr;
    case 0:
      if (iter_span_ != nullptr && lower_ && cmp_(*iter_span_->start, *lower_) <= 0) {
        pos_ = -1;
        return nullptr;
      }
      if (iter_span_ != nullptr && InPrefixMode() &&
          cmp_(PrefixOf(*iter_span_->start), *prefix_) < 0) {
        pos_ = -1;
        return nullptr;
      }
      return CheckBackwardBound(CheckPrefixEnd(iter_->Prev()));
    default:
      platform::Panicf("unreachable");
  }
}

void BoundedIter::Close() {
  if (iter_) iter_->Close();
}

void BoundedIter::SetContext(const base::Context* ctx) { iter_->SetContext(ctx); }

void BoundedIter::WrapChildren(const WrapFn& wrap) { iter_ = wrap(std::move(iter_)); }

void BoundedIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n = tp.Child(base::DebugNodeText("keyspan::BoundedIter", this));
  if (iter_) iter_->DebugTree(n);
}

}  // namespace varnel::keyspan
