/*
 * Walks a span's keys from newest to oldest and keeps what each snapshot stripe still needs, then
 * cuts the surviving span where an output table ends. Both compactors fill a caller-owned span
 * that borrows the input's bounds. Each holds an elider whose position carries over from one span
 * to the next.
 */
#include "varnel/internal/compact/snapshots.h"

#include <algorithm>

#include "varnel/internal/rangekey/rangekey.h"
#include "varnel/sstable/options.h"

namespace varnel::compact {

using base::InternalKeyKind;
using base::SeqNum;
using keyspan::Key;
using keyspan::Span;

// upper_bound, unlike lower_bound, skips a snapshot equal to seq: with snapshots 10 and 20, seq 10
// gives (1, 20) and seq 5 gives (0, 10).
std::pair<size_t, SeqNum> Snapshots::IndexAndSeqNum(SeqNum seq) const {
  auto it = std::upper_bound(seqs_.begin(), seqs_.end(), seq);
  if (it == seqs_.end()) return {seqs_.size(), base::kSeqNumMax};
  return {size_t(it - seqs_.begin()), *it};
}

RangeDelSpanCompactor::RangeDelSpanCompactor(const base::Compare& cmp, const Snapshots* snapshots,
                                             const TombstoneElision* elision)
    : snapshots_(snapshots) {
  elider_.Init(cmp, *elision);
}

void RangeDelSpanCompactor::Compact(const Span& in, Span* out) {
  out->Reset();
  std::optional<size_t> prev_stripe;
  for (const Key& k : in.keys) {
    const size_t stripe = snapshots_->IndexAndSeqNum(k.SeqNum()).first;
    // The newest deletion of a stripe deletes everything the older ones of it do.
    if (prev_stripe == stripe) continue;
    prev_stripe = stripe;
    // Only stripe 0 may elide, as no snapshot lies below it. Both ways out of this stripe leave
    // the loop, because the remaining keys are older and share it.
    if (stripe == 0 && elider_.ShouldElide(*in.start, *in.end)) break;
    out->keys.push_back(k);
    if (stripe == 0) break;
  }
  if (!out->keys.empty()) {
    out->start = in.start;
    out->end = in.end;
    out->keys_order = in.keys_order;
  }
}

RangeKeySpanCompactor::RangeKeySpanCompactor(const base::Compare& cmp,
                                             const base::Compare& suffix_cmp,
                                             const Snapshots* snapshots,
                                             const TombstoneElision* elision)
    : suffix_cmp_(suffix_cmp), snapshots_(snapshots) {
  elider_.Init(cmp, *elision);
}

void RangeKeySpanCompactor::ElideInLastStripe(std::string_view start, std::string_view end,
                                              std::vector<Key>* keys) {
  size_t w = 0;
  for (size_t r = 0; r < keys->size(); r++) {
    const InternalKeyKind kind = (*keys)[r].Kind();
    // Sets are kept wherever they lie. Since w never passes r, the filter can work in place
    // without overwriting an unread key.
    if ((kind == InternalKeyKind::kRangeKeyUnset || kind == InternalKeyKind::kRangeKeyDelete) &&
        elider_.ShouldElide(start, end)) {
      continue;
    }
    (*keys)[w++] = (*keys)[r];
  }
  keys->resize(w);
}

void RangeKeySpanCompactor::Compact(const Span& in, Span* out) {
  out->Reset();
  const std::vector<Key>& keys = in.keys;
  size_t used = 0;
  // Handles keys [used, end) as one stripe. The coalesced result is appended, so out keeps the
  // input's stripe order, newest first.
  auto emit = [&](size_t end, bool last) {
    part_.assign(keys.begin() + used, keys.begin() + end);
    rangekey::Coalesce(suffix_cmp_, part_, &coalesced_);
    if (last) ElideInLastStripe(*in.start, *in.end, &coalesced_);
    out->keys.insert(out->keys.end(), coalesced_.begin(), coalesced_.end());
    used = end;
  };
  for (size_t x = snapshots_->size(); x-- > 0 && used < keys.size();) {
    const SeqNum snap = (*snapshots_)[x];
    size_t end = used;
    // Collects the keys too new for snap. A key at kSeqNumMax stops the scan as a visible one does
    // and falls to a later group.
    while (end < keys.size() &&
           !(keys[end].VisibleAt(snap) || keys[end].SeqNum() == base::kSeqNumMax)) {
      end++;
    }
    // When the group reaches the end of the span, no older key is left beneath it, so elision
    // applies even above stripe 0.
    if (end > used) emit(end, end == keys.size());
  }
  if (used < keys.size()) emit(keys.size(), true);
  if (!out->keys.empty()) {
    out->start = in.start;
    out->end = in.end;
    out->keys_order = in.keys_order;
  }
}

platform::Error SplitAndEncodeSpan(const base::Compare& cmp, Span* span,
                                   std::optional<std::string_view> split_key, sstable::RawWriter* w,
                                   std::string* start_buf) {
  if (span == nullptr || span->Empty()) return {};
  // The end is exclusive, so a span ending exactly at split_key goes out whole. It is emptied even
  // if the writer fails.
  if (!split_key || cmp(*span->end, *split_key) <= 0) {
    platform::Error err = w->EncodeSpan(*span);
    span->Reset();
    return err;
  }
  if (cmp(*span->start, *split_key) >= 0) return {};
  // Written before start_buf changes, because the span's start may view that buffer from an
  // earlier cut. On failure the span keeps its old start.
  Span head(*span->start, *split_key, span->keys);
  head.keys_order = span->keys_order;
  if (platform::Error err = w->EncodeSpan(head); err) return err;
  // split_key may view the writer's or the splitter's memory; the span's keys stay as they are.
  start_buf->assign(*split_key);
  span->start = std::string_view(*start_buf);
  return {};
}

}  // namespace varnel::compact
