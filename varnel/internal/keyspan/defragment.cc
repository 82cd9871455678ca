/*
 * Joins runs of touching fragments into one span, copied into buffers the owner lends. A
 * positioning call moves the wrapped iterator, then DefragmentForward or DefragmentBackward copies
 * the fragment with SaveCurrent and extends it until a neighbour does not fit, which leaves the
 * wrapped iterator one fragment beyond the result. iter_pos_ records that side, so a further step
 * the same way starts from the fragment already read, while a reversal first crosses the current
 * span again. Init must come before any positioning call.
 */
#include "varnel/internal/keyspan/defragment.h"

namespace varnel::keyspan {

namespace {

constexpr size_t kMaxRetainedBytes = 10240;
constexpr size_t kMaxRetainedKeys = 100;

// The returned view points into buf and dangles if a later append reallocates, so the caller must
// reserve enough room beforehand.
std::string_view AppendCopy(std::string* buf, std::string_view b) {
  if (b.empty()) return {};
  size_t off = buf->size();
  buf->append(b);
  return std::string_view(buf->data() + off, b.size());
}

}  // namespace

// Compares the key lists position by position, which is meaningful only when both are in the same
// order, hence the panic on any other order.
DefragmentMethod& DefragmentIdenticalKeys() {
  static DefragmentMethodFunc m([](const SuffixCmp& suffix_cmp, const Span& a, const Span& b) {
    if (a.keys_order != KeysOrder::kTrailerOrder || b.keys_order != KeysOrder::kTrailerOrder) {
      platform::Panicf("varnel: span keys unexpectedly not in trailer descending order");
    }
    if (a.keys.size() != b.keys.size()) return false;
    for (size_t i = 0; i < a.keys.size(); i++) {
      if (!a.keys[i].Equal(suffix_cmp, b.keys[i])) return false;
    }
    return true;
  });
  return m;
}

// Nothing to do: SaveCurrent has already copied the first fragment's keys into the current span.
const DefragmentReducer& KeepCurrentKeysReducer() {
  static const DefragmentReducer r = [](std::vector<Key>*, const std::vector<Key>&) {};
  return r;
}

// Tests capacity, not size, because clear keeps the allocation; swapping with an empty temporary
// gives it up. Capacities of exactly 10240 bytes or 100 keys are kept.
void DefragmentingBuffers::PrepareForReuse() {
  if (curr_buf.capacity() > kMaxRetainedBytes) std::string().swap(curr_buf);
  if (key_buf.capacity() > kMaxRetainedBytes) std::string().swap(key_buf);
  if (keys_buf.capacity() > kMaxRetainedKeys) std::vector<Key>().swap(keys_buf);
}

DefragmentingIter::~DefragmentingIter() { ReleaseBuffers(); }

void DefragmentingIter::ReleaseBuffers() {
  // The key list lives in curr_ while in use; hand it back to the owner's buffers.
  if (bufs_ != nullptr) {
    curr_.keys.clear();
    bufs_->keys_buf.swap(curr_.keys);
    // Makes a second call do nothing, as when the destructor runs after Close.
    bufs_ = nullptr;
  }
}

void DefragmentingIter::Init(const base::Comparer* comparer, FragmentIteratorPtr iter,
                             DefragmentMethod* method, DefragmentReducer reduce,
                             DefragmentingBuffers* bufs) {
  // Hands back a key list still borrowed from an earlier Init, before bufs_ is overwritten.
  ReleaseBuffers();
  comparer_ = comparer;
  iter_ = std::move(iter);
  method_ = method;
  reduce_ = std::move(reduce);
  bufs_ = bufs;
  curr_ = Span();
  // Borrows the owner's vector for its capacity; ReleaseBuffers swaps it back.
  curr_.keys.swap(bufs_->keys_buf);
  curr_.keys.clear();
  iter_span_ = nullptr;
  err_ = platform::Error();
  iter_pos_ = 0;
}

void DefragmentingIter::Close() {
  if (iter_) iter_->Close();
  ReleaseBuffers();
}

void DefragmentingIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n = tp.Child(base::DebugNodeText("keyspan::DefragmentingIter", this));
  if (iter_) iter_->DebugTree(n);
}

// A null span counts as success: it means the wrapped iterator is exhausted, not that it failed.
bool DefragmentingIter::Move(SpanResult r) {
  if (!r) {
    err_ = r.error();
    iter_span_ = nullptr;
    return false;
  }
  err_ = platform::Error();
  iter_span_ = *r;
  return true;
}

// Copies the fragment, because the joining loops move the wrapped iterator, after which the
// fragment's memory may be gone.
void DefragmentingIter::SaveCurrent() {
  std::string& buf = bufs_->curr_buf;
  bufs_->key_buf.clear();
  curr_.keys.clear();
  buf.clear();
  const Span& s = *iter_span_;
  // The exact number of bytes copied below: a-b with one key of suffix t and value v needs 1 + 1 +
  // 1 + 1 = 4.
  size_t n = (s.start ? s.start->size() : 0) + (s.end ? s.end->size() : 0);
  for (const Key& k : s.keys) n += k.suffix.size() + k.value.size();
  buf.reserve(n);  // no reallocation below, so the views stay put
  curr_.start = s.start ? std::optional(AppendCopy(&buf, *s.start)) : std::nullopt;
  curr_.end = s.end ? std::optional(AppendCopy(&buf, *s.end)) : std::nullopt;
  curr_.keys_order = s.keys_order;
  for (const Key& k : s.keys) {
    curr_.keys.push_back(Key(k.trailer, AppendCopy(&buf, k.suffix), AppendCopy(&buf, k.value)));
  }
}

bool DefragmentingIter::MayJoin() const {
  // Keyless spans are ruled out first, so the method never sees one.
  return !iter_span_->keys.empty() && !curr_.keys.empty() &&
         method_->ShouldDefragment(comparer_->CompareRangeSuffixes, *iter_span_, curr_);
}

SpanResult DefragmentingIter::DefragmentForward() {
  // The end of the data or a keyless fragment is returned as it is, with the wrapped iterator left
  // on it.
  if (iter_span_ == nullptr || iter_span_->keys.empty()) {
    iter_pos_ = 0;
    return iter_span_;
  }
  SaveCurrent();
  iter_pos_ = +1;
  bool ok = Move(iter_->Next());
  // With equal keys in a-b, b-c and d-e, the end goes from b to c, and the loop stops because c
  // differs from d.
  while (ok && iter_span_ != nullptr && comparer_->Equal(*curr_.end, *iter_span_->start) &&
         MayJoin()) {
    // The moving end has its own buffer, since appending it to curr_buf could reallocate and break
    // the other views in curr_.
    bufs_->key_buf.assign(*iter_span_->end);
    curr_.end = std::string_view(bufs_->key_buf);
    reduce_(&curr_.keys, iter_span_->keys);
    ok = Move(iter_->Next());
  }
  if (!ok) return platform::Unexpected(err_);
  return &curr_;
}

SpanResult DefragmentingIter::DefragmentBackward() {
  if (iter_span_ == nullptr || iter_span_->keys.empty()) {
    iter_pos_ = 0;
    return iter_span_;
  }
  SaveCurrent();
  iter_pos_ = -1;
  bool ok = Move(iter_->Prev());
  while (ok && iter_span_ != nullptr && comparer_->Equal(*curr_.start, *iter_span_->end) &&
         MayJoin()) {
    bufs_->key_buf.assign(*iter_span_->start);
    curr_.start = std::string_view(bufs_->key_buf);
    // Going backward, the reducer starts from the rightmost fragment's keys; going forward, from
    // the leftmost. One that depends on order gives different keys in each direction.
    reduce_(&curr_.keys, iter_span_->keys);
    ok = Move(iter_->Prev());
  }
  if (!ok) return platform::Unexpected(err_);
  return &curr_;
}

SpanResult DefragmentingIter::SeekGE(std::string_view key) {
  if (!Move(iter_->SeekGE(key))) return platform::Unexpected(err_);
  if (iter_span_ == nullptr || iter_span_->keys.empty()) {
    iter_pos_ = 0;
    return iter_span_;
  }
  // If the fragment starts after key, the one before it ends at or before key, so the two cannot
  // touch and there is no need to look back.
  if (comparer_->Compare(*iter_span_->start, key) <= 0) {
    // Fragments before this one may belong to the same joined span.
    SpanResult r = DefragmentBackward();
    if (!r) return r;
    // Returns to the first fragment of the run. For a-b and b-c, SeekGE(b) lands on b-c, goes back
    // past a-b, steps onto a-b again and builds a-c forward.
    if (iter_pos_ == -1 && !Move(iter_->Next())) return platform::Unexpected(err_);
  }
  return DefragmentForward();
}

SpanResult DefragmentingIter::SeekLT(std::string_view key) {
  if (!Move(iter_->SeekLT(key))) return platform::Unexpected(err_);
  if (iter_span_ == nullptr || iter_span_->keys.empty()) {
    iter_pos_ = 0;
    return iter_span_;
  }
  // The mirror case: if the fragment ends before key, the next one starts at or after key and
  // cannot touch it.
  if (comparer_->Compare(*iter_span_->end, key) >= 0) {
    SpanResult r = DefragmentForward();
    if (!r) return r;
    if (iter_pos_ == +1 && !Move(iter_->Prev())) return platform::Unexpected(err_);
  }
  return DefragmentBackward();
}

SpanResult DefragmentingIter::First() {
  if (!Move(iter_->First())) return platform::Unexpected(err_);
  if (iter_span_ == nullptr) {
    iter_pos_ = 0;
    return nullptr;
  }
  return DefragmentForward();
}

SpanResult DefragmentingIter::Last() {
  if (!Move(iter_->Last())) return platform::Unexpected(err_);
  if (iter_span_ == nullptr) {
    iter_pos_ = 0;
    return nullptr;
  }
  return DefragmentBackward();
}

SpanResult DefragmentingIter::Next() {
  switch (iter_pos_) {
    case -1: {
      if (!Move(iter_->Next())) return platform::Unexpected(err_);
      if (iter_span_ == nullptr) {
        platform::Panicf("varnel: invariant violation: no next span while switching directions");
      }
      // Pass over the current joined span once more.
      SpanResult r = DefragmentForward();
      if (!r) return r;
      // The wrapped iterator is now on the first fragment after the current span, or exhausted,
      // which is what the next case expects.
      [[fallthrough]];
    }
    case +1:
      // The look-ahead already ran off the end. With iter_pos_ 0, a following Prev steps the
      // wrapped iterator back onto the last fragment.
      if (iter_span_ == nullptr) {
        iter_pos_ = 0;
        return nullptr;
      }
      return DefragmentForward();
    case 0:
      if (!Move(iter_->Next())) return platform::Unexpected(err_);
      if (iter_span_ == nullptr) return nullptr;
      return DefragmentForward();
    default:
      platform::Panicf("unreachable");
  }
}

SpanResult DefragmentingIter::Prev() {
  switch (iter_pos_) {
    case +1: {
      if (!Move(iter_->Prev())) return platform::Unexpected(err_);
      if (iter_span_ == nullptr) {
        platform::Panicf(
            "varnel: invariant violation: no previous span while switching directions");
      }
      // Crosses the current span from its last fragment back, so that the build below begins with
      // the span before it.
      SpanResult r = DefragmentBackward();
      if (!r) return r;
      [[fallthrough]];
    }
    case -1:
      if (iter_span_ == nullptr) {
        iter_pos_ = 0;
        return nullptr;
      }
      return DefragmentBackward();
    case 0:
      if (!Move(iter_->Prev())) return platform::Unexpected(err_);
      if (iter_span_ == nullptr) return nullptr;
      return DefragmentBackward();
    default:
      platform::Panicf("unreachable");
  }
}

}  // namespace varnel::keyspan
