/*
 * Merges a point iterator and a span iterator into one ordered stream, in which a span shows up as
 * a marker at its start key and, on request, at its end key. Positioning calls load both inputs,
 * the Compute functions or NextPos and PrevPos choose pos_, and Yield turns that into a result,
 * passing over masked points and keyless spans. Spans are cut to bounds and prefix in
 * truncated_span_, while span_ stays the span iterator's own. The first error is kept in err_ and
 * exhausts the iterator until a call such as First or SeekGE clears it.
 */
#include "varnel/internal/keyspan/interleaving_iter.h"

#include "platform/text/text.h"

namespace varnel::keyspan {

using base::InternalKV;
using platform::Panicf;

void InterleavingIter::Init(const base::Comparer* comparer, base::InternalIterator* point_iter,
                            FragmentIteratorPtr keyspan_iter, InterleavingIterOpts opts) {
  cmp_ = comparer->Compare;
  comparer_ = comparer;
  point_iter_ = point_iter;
  keyspan_iter_ = std::move(keyspan_iter);
  opts_ = opts;
  key_buf_.clear();
  next_prefix_buf_.clear();
  point_kv_ = nullptr;
  err_ = platform::Error();
  prefix_.reset();
  span_ = nullptr;
  span_marker_ = InternalKV();
  truncated_span_ = keyspan::Span();
  truncated_ = false;
  pos_ = kNone;
  within_span_ = false;
  span_marker_truncated_ = false;
  mask_span_changed_called_ = false;
  dir_ = 0;
}

// Tells the mask that no span is active, and resets the flag so that the next UpdateMask reports
// again even if the span is the same.
void InterleavingIter::ClearMask() {
  if (opts_.mask != nullptr) {
    mask_span_changed_called_ = false;
    opts_.mask->SpanChanged(nullptr);
  }
}

void InterleavingIter::LeavePrefixMode() {
  if (prefix_) {
    prefix_.reset();
    span_ = nullptr;  // its cut may be the prefix's
  }
}

void InterleavingIter::SavePoint(InternalKV* kv) {
  point_kv_ = kv;
  if (kv == nullptr && !err_) err_ = point_iter_->Error();
}

void InterleavingIter::SaveSpan(const SpanResult& r) {
  span_ = nullptr;
  if (!r) {
    if (!err_) err_ = r.error();
  } else {
    span_ = *r;
  }
  truncated_ = false;
  truncated_span_.Reset();
  span_marker_truncated_ = false;
  mask_span_changed_called_ = false;
}

// Copies the span on the first cut and leaves later calls without effect, so cuts add up: a-z with
// bounds c and m first becomes c-z, then c-m. The span iterator's own span is not altered.
void InterleavingIter::Cut() {
  if (!truncated_) {
    truncated_span_.start = span_->start;
    truncated_span_.end = span_->end;
    truncated_span_.keys.assign(span_->keys.begin(), span_->keys.end());
    truncated_span_.keys_order = span_->keys_order;
    truncated_ = true;
  }
}

// A cut that leaves nothing (or, with a prefix lying before the span, an inverted range)
// forgets the span.
bool InterleavingIter::ForgetIfEmptyCut() {
  if (truncated_ && cmp_(*truncated_span_.start, *truncated_span_.end) >= 0) {
    span_ = nullptr;
    truncated_ = false;
    return true;
  }
  return false;
}

void InterleavingIter::SaveSpanForward(const SpanResult& r) {
  SaveSpan(r);
  if (span_ == nullptr) return;
  if (opts_.upper_bound && cmp_(*span_->start, *opts_.upper_bound) >= 0) {
    span_ = nullptr;
    return;
  }
  if (opts_.lower_bound && cmp_(*span_->start, *opts_.lower_bound) < 0) {
    Cut();
    truncated_span_.start = *opts_.lower_bound;
  }
  if (opts_.upper_bound && cmp_(*opts_.upper_bound, *span_->end) < 0) {
    Cut();
    truncated_span_.end = *opts_.upper_bound;
  }
  // With prefix b, a span a-z shrinks to the range from b up to b's immediate successor. The
  // successor is kept in a member because truncated_span_.end is set to a view of it.
  if (prefix_) {
    Cut();
    if (cmp_(*prefix_, *truncated_span_.start) > 0) truncated_span_.start = *prefix_;
    next_prefix_buf_.clear();
    comparer_->ImmediateSuccessor(&next_prefix_buf_, *prefix_);
    if (cmp_(next_prefix_buf_, *truncated_span_.end) < 0) {
      truncated_span_.end = std::string_view(next_prefix_buf_);
    }
  }
  ForgetIfEmptyCut();
}

void InterleavingIter::SaveSpanBackward(const SpanResult& r) {
  SaveSpan(r);
  if (span_ == nullptr) return;
  if (opts_.lower_bound && cmp_(*span_->end, *opts_.lower_bound) <= 0) {
    span_ = nullptr;
    return;
  }
  if (opts_.lower_bound && cmp_(*span_->start, *opts_.lower_bound) < 0) {
    Cut();
    truncated_span_.start = *opts_.lower_bound;
  }
  if (opts_.upper_bound && cmp_(*opts_.upper_bound, *span_->end) < 0) {
    Cut();
    truncated_span_.end = *opts_.upper_bound;
  }
  ForgetIfEmptyCut();
}

void InterleavingIter::SeekSpanBackward(std::string_view key) {
  SaveSpanBackward(keyspan_iter_->SeekLT(key));
  // Raising the start to the lower bound can push it to the seek key: SeekLT of c with lower bound
  // c finds a-e, which is cut to c-e and holds nothing before c.
  if (span_ != nullptr && truncated_ && cmp_(*truncated_span_.start, key) >= 0) span_ = nullptr;
}

// After a backward walk ran off the front the point is null. With a lower bound the point iterator
// re-enters by seeking to it; otherwise a single step is used.
void InterleavingIter::SwitchPointForward() {
  if (point_kv_ == nullptr && opts_.lower_bound) {
    SavePoint(point_iter_->SeekGE(*opts_.lower_bound, base::kSeekGEFlagsNone));
  } else {
    SavePoint(point_iter_->Next());
  }
}

void InterleavingIter::SwitchPointBackward() {
  if (point_kv_ == nullptr && opts_.upper_bound) {
    SavePoint(point_iter_->SeekLT(*opts_.upper_bound, base::kSeekLTFlagsNone));
  } else {
    SavePoint(point_iter_->Prev());
  }
}

void InterleavingIter::ComputeSmallestPos() {
  if (err_) {
    pos_ = kExhausted;
    return;
  }
  // On a tie the span start goes first: with a point at b and a span b-d, the marker at b precedes
  // the point it covers.
  if (span_ != nullptr &&
      (point_kv_ == nullptr || cmp_(EffectiveStart(), point_kv_->k.user_key) <= 0)) {
    pos_ = kSpanStart;
    within_span_ = true;
    return;
  }
  within_span_ = false;
  pos_ = point_kv_ != nullptr ? kPoint : kExhausted;
}

void InterleavingIter::ComputeLargestPos() {
  if (err_) {
    pos_ = kExhausted;
    return;
  }
  // The end is exclusive. With a span b-d, a point at d is larger than everything in the span and
  // comes first when going backward, while a point at c lies inside and waits for the end
  // position.
  if (span_ != nullptr && (point_kv_ == nullptr || cmp_(*span_->end, point_kv_->k.user_key) > 0)) {
    pos_ = kSpanEnd;
    within_span_ = true;
    return;
  }
  within_span_ = false;
  pos_ = point_kv_ != nullptr ? kPoint : kExhausted;
}

void InterleavingIter::NextPos() {
  if (err_) {
    pos_ = kExhausted;
    return;
  }
  switch (pos_) {
    case kExhausted:
      SwitchPointForward();
      SaveSpanForward(keyspan_iter_->Next());
      ComputeSmallestPos();
      return;
    case kPoint:
      SavePoint(point_iter_->Next());
      if (err_) {
        pos_ = kExhausted;
      } else if (within_span_) {
        if (span_ == nullptr) Panicf("i.withinSpan=true and i.span=nil");
        // The next point is held in point_kv_ even when it lies beyond the span: with b-d and a
        // next point e, the end position comes first and e is weighed against the following span
        // later.
        pos_ = point_kv_ != nullptr && cmp_(*span_->end, point_kv_->k.user_key) > 0 ? kPoint
                                                                                    : kSpanEnd;
      } else {
        ComputeSmallestPos();
      }
      return;
    case kSpanStart:
      pos_ =
          point_kv_ != nullptr && cmp_(point_kv_->k.user_key, *span_->end) < 0 ? kPoint : kSpanEnd;
      return;
    case kSpanEnd:
      SaveSpanForward(keyspan_iter_->Next());
      ComputeSmallestPos();
      return;
    default:
      Panicf("unexpected pos=%d", int(pos_));
  }
}

void InterleavingIter::PrevPos() {
  if (err_) {
    pos_ = kExhausted;
    return;
  }
  switch (pos_) {
    case kExhausted:
      SwitchPointBackward();
      SaveSpanBackward(keyspan_iter_->Prev());
      ComputeLargestPos();
      return;
    case kPoint:
      SavePoint(point_iter_->Prev());
      if (err_) {
        pos_ = kExhausted;
      } else if (within_span_) {
        if (span_ == nullptr) Panicf("withinSpan=true, but i.span == nil");
        pos_ = point_kv_ == nullptr || cmp_(*span_->start, point_kv_->k.user_key) > 0 ? kSpanStart
                                                                                      : kPoint;
      } else {
        ComputeLargestPos();
      }
      return;
    case kSpanStart:
      SaveSpanBackward(keyspan_iter_->Prev());
      ComputeLargestPos();
      return;
    case kSpanEnd:
      pos_ = point_kv_ != nullptr && cmp_(point_kv_->k.user_key, *span_->start) >= 0 ? kPoint
                                                                                     : kSpanStart;
      return;
    default:
      Panicf("unexpected pos=%d", int(pos_));
  }
}

// Needs a span with at least one key, since it takes the kind of the first; Yield passes keyless
// spans before calling it. The maximum sequence number sorts the marker ahead of older keys with
// the same user key.
base::InternalKeyTrailer InterleavingIter::MarkerTrailer() const {
  return base::MakeTrailer(base::kSeqNumMax, span_->keys.front().Kind());
}

InternalKV* InterleavingIter::YieldNone() {
  within_span_ = false;
  ClearMask();
  return nullptr;
}

// Loops because a position may have nothing to show, and ends with a point, a marker or YieldNone.
// The lower_limit is the smallest key a start marker may have; it plays no part for points and
// span ends.
InternalKV* InterleavingIter::Yield(std::optional<std::string_view> lower_limit, int dir) {
  while (true) {
    switch (pos_) {
      case kExhausted:
        return YieldNone();
      case kPoint:
        if (point_kv_ == nullptr) Panicf("i.pointKV is nil");
        if (opts_.mask != nullptr) {
          UpdateMask();
          if (within_span_ && opts_.mask->SkipPoint(point_kv_->k.user_key)) {
            // Every later key of the prefix is masked too, and the point iterator must not
            // move past the prefix.
            if (prefix_) return YieldNone();
            Advance(dir);
            continue;
          }
        }
        return point_kv_;
      case kSpanStart: {
        if (span_->keys.empty()) {
          Advance(dir);
          continue;
        }
        std::string_view key = EffectiveStart();
        if (lower_limit && cmp_(*lower_limit, key) > 0) {
          // With upper bound m, SeekGE of m inside a span a-z would move the marker to m, which
          // the exclusive bound rules out, so nothing is left.
          if (opts_.upper_bound && comparer_->Equal(*lower_limit, *opts_.upper_bound)) {
            return YieldNone();
          }
          // SeekGE of d inside a span b-f shows the marker at d instead of b. The key is copied so
          // that the marker has bytes of its own, and the flag tells Prev that the part from b to
          // d is still unvisited.
          key_buf_.assign(*lower_limit);
          key = key_buf_;
          span_marker_truncated_ = true;
        }
        span_marker_ = InternalKV{base::InternalKey{key, MarkerTrailer()}, base::InternalValue()};
        UpdateMask();
        return &span_marker_;
      }
      case kSpanEnd: {
        if (!opts_.interleave_end_keys || span_->keys.empty()) {
          Advance(dir);
          continue;
        }
        std::string_view key = truncated_ ? *truncated_span_.end : *span_->end;
        span_marker_ = InternalKV{base::InternalKey{key, MarkerTrailer()}, base::InternalValue()};
        return &span_marker_;
      }
      default:
        Panicf("unexpected interleavePos=%d", int(pos_));
    }
  }
}

// Reports a span once: the flag holds back repeats until SaveSpan or ClearMask resets it.
void InterleavingIter::UpdateMask() {
  if (opts_.mask == nullptr || mask_span_changed_called_) return;
  if (within_span_ && !IsEmpty(span_)) {
    opts_.mask->SpanChanged(truncated_ ? &truncated_span_ : span_);
    mask_span_changed_called_ = true;
  } else {
    mask_span_changed_called_ = false;
    opts_.mask->SpanChanged(nullptr);
  }
}

// The caller has already positioned the point iterator and passes its result in, so the span side
// alone is sought here.
InternalKV* InterleavingIter::InitSeekGE(std::optional<std::string_view> prefix,
                                         std::string_view key, InternalKV* point_kv) {
  dir_ = +1;
  ClearMask();
  prefix_ = prefix;
  SavePoint(point_kv);
  SeekSpanForward(key);
  ComputeSmallestPos();
  return Yield(key, +1);
}

InternalKV* InterleavingIter::InitSeekLT(std::string_view key, InternalKV* point_kv) {
  dir_ = -1;
  ClearMask();
  SavePoint(point_kv);
  SeekSpanBackward(key);
  ComputeLargestPos();
  return Yield(opts_.lower_bound, -1);
}

InternalKV* InterleavingIter::SeekGE(std::string_view key, base::SeekGEFlags flags) {
  err_ = platform::Error();
  ClearMask();
  LeavePrefixMode();
  SavePoint(point_iter_->SeekGE(key, flags));
  // The span iterator already stands on the span holding key: reuse it.
  if (span_ != nullptr && cmp_(key, *span_->start) >= 0 && cmp_(key, *span_->end) < 0) {
    SaveSpanForward(span_);
  } else {
    SeekSpanForward(key);
  }
  dir_ = +1;
  ComputeSmallestPos();
  return Yield(key, +1);
}

InternalKV* InterleavingIter::SeekPrefixGE(std::string_view prefix, std::string_view key,
                                           base::SeekGEFlags flags) {
  err_ = platform::Error();
  ClearMask();
  prefix_ = prefix;
  SavePoint(point_iter_->SeekPrefixGE(prefix, key, flags));
  // The span is reused if it covers the whole prefix. With an end such as b@5 and prefix b it
  // covers b in part, so key may lie past it and a seek is needed.
  if (span_ != nullptr && cmp_(prefix, *span_->start) >= 0 &&
      cmp_(prefix, comparer_->Split.Prefix(*span_->end)) < 0) {
    SaveSpanForward(span_);
  } else {
    SeekSpanForward(key);
  }
  dir_ = +1;
  ComputeSmallestPos();
  return Yield(key, +1);
}

InternalKV* InterleavingIter::SeekLT(std::string_view key, base::SeekLTFlags flags) {
  err_ = platform::Error();
  ClearMask();
  LeavePrefixMode();
  SavePoint(point_iter_->SeekLT(key, flags));
  // A key equal to the start is excluded, because the answer then lies in the span before.
  if (span_ != nullptr && cmp_(key, *span_->start) > 0 && cmp_(key, *span_->end) < 0) {
    SaveSpanBackward(span_);
    if (span_ != nullptr && truncated_ && cmp_(*truncated_span_.start, key) >= 0) {
      span_ = nullptr;
    }
  } else {
    SeekSpanBackward(key);
  }
  dir_ = -1;
  ComputeLargestPos();
  return Yield(opts_.lower_bound, -1);
}

InternalKV* InterleavingIter::First() {
  err_ = platform::Error();
  ClearMask();
  LeavePrefixMode();
  SavePoint(point_iter_->First());
  SaveSpanForward(keyspan_iter_->First());
  dir_ = +1;
  ComputeSmallestPos();
  return Yield(opts_.lower_bound, +1);
}

InternalKV* InterleavingIter::Last() {
  err_ = platform::Error();
  ClearMask();
  LeavePrefixMode();
  SavePoint(point_iter_->Last());
  SaveSpanBackward(keyspan_iter_->Last());
  dir_ = -1;
  ComputeLargestPos();
  return Yield(opts_.lower_bound, -1);
}

InternalKV* InterleavingIter::Next() {
  if (dir_ == -1) {
    dir_ = +1;
    ClearMask();
    switch (pos_) {
      case kPoint:
        // The span iterator stood before the point.
        if (!within_span_) SaveSpanForward(keyspan_iter_->Next());
        break;
      case kSpanStart:
        within_span_ = true;
        // Going backward, the point iterator already stands before the span's start. One step
        // returns it to the first point at or after the start, which NextPos then compares with
        // the end.
        SwitchPointForward();
        break;
      case kSpanEnd:
        SwitchPointForward();
        break;
      default:
        break;
    }
  }
  NextPos();
  return Yield(opts_.lower_bound, +1);
}

InternalKV* InterleavingIter::Prev() {
  if (dir_ == +1) {
    dir_ = -1;
    ClearMask();
    switch (pos_) {
      case kPoint:
        // Going forward outside a span, the span iterator waits on the span ahead: at point b it
        // may hold d-f, and Prev needs the one before b.
        if (!within_span_) SaveSpanBackward(keyspan_iter_->Prev());
        break;
      case kSpanStart:
        SwitchPointBackward();
        // The marker was moved to the seek key: the points between the span's real start and
        // the seek key come next, then the real start marker.
        if (span_marker_truncated_) pos_ = kSpanEnd;
        break;
      case kSpanEnd:
        SwitchPointBackward();
        break;
      default:
        break;
    }
    span_marker_truncated_ = false;
  }
  PrevPos();
  return Yield(opts_.lower_bound, -1);
}

// Moves on from a point as NextPos does, but lets the point iterator skip to the next prefix. It
// may be called going forward from a point or once exhausted; on a span marker or after backward
// movement it panics.
InternalKV* InterleavingIter::NextPrefix(std::string_view succ_key) {
  if (dir_ == -1) Panicf("varnel: cannot switch directions with NextPrefix");
  switch (pos_) {
    case kExhausted:
      return nullptr;
    case kPoint:
      SavePoint(point_iter_->NextPrefix(succ_key));
      if (err_) {
        pos_ = kExhausted;
      } else if (within_span_) {
        pos_ = point_kv_ != nullptr && cmp_(*span_->end, point_kv_->k.user_key) > 0 ? kPoint
                                                                                    : kSpanEnd;
      } else {
        ComputeSmallestPos();
      }
      break;
    case kSpanStart:
    case kSpanEnd:
      Panicf("%s", platform::errors::AssertionFailedf(
                       "NextPrefix called while positioned on a span boundary")
                       .Message()
                       .c_str());
    default:
      Panicf("unexpected pos=%d", int(pos_));
  }
  return Yield(opts_.lower_bound, +1);
}

const Span* InterleavingIter::Span() const {
  // Outside a span, and for a span without keys, there is nothing to report. Otherwise the cut
  // form takes precedence, so callers see the range within bounds and prefix.
  if (!within_span_ || IsEmpty(span_)) return nullptr;
  return truncated_ ? &truncated_span_ : span_;
}

void InterleavingIter::SetBounds(std::optional<std::string_view> lower,
                                 std::optional<std::string_view> upper) {
  opts_.lower_bound = lower;
  opts_.upper_bound = upper;
  point_iter_->SetBounds(lower, upper);
  Invalidate();
}

void InterleavingIter::SetContext(const base::Context* ctx) {
  point_iter_->SetContext(ctx);
  keyspan_iter_->SetContext(ctx);
}

// A second Close finds both pointers null and does nothing. The result is the point iterator's
// error, as the span iterator's Close returns none.
platform::Error InterleavingIter::Close() {
  platform::Error err;
  if (point_iter_ != nullptr) err = point_iter_->Close();
  point_iter_ = nullptr;
  if (keyspan_iter_) keyspan_iter_->Close();
  keyspan_iter_.reset();
  return err;
}

std::string InterleavingIter::String() {
  return "keyspan-interleaving(" +
         platform::text::Quote(point_iter_ != nullptr ? point_iter_->String() : "") + ")";
}

void InterleavingIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n = tp.Child(base::DebugNodeText("keyspan::InterleavingIter", this));
  if (point_iter_ != nullptr) point_iter_->DebugTree(n);
  if (keyspan_iter_) keyspan_iter_->DebugTree(n);
}

}  // namespace varnel::keyspan
