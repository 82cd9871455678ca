/*
 * Merges levels of spans, which may overlap from one level to another, into a single sequence of
 * fragments that do not. Each level exposes one bound at a time, the start or end of its current
 * span, and a heap sweeps these bounds in key order. Neighbouring distinct bounds delimit a
 * fragment, and the levels whose span covers it supply its keys. Forward sweeps use a min-heap and
 * backward ones a max-heap; a change of direction steps every level and rebuilds the heap. Larger
 * storage is borrowed from the caller's MergingBuffers from Init until Close.
 */
#include "varnel/internal/keyspan/keyspanimpl/merging_iter.h"

#include "platform/text/text.h"

namespace varnel::keyspanimpl {

using keyspan::Span;
using keyspan::SpanResult;
using platform::Error;

namespace {
constexpr size_t kMaxRetainedBufBytes = 10240;
}  // namespace

std::string String(BoundKind k) {
  switch (k) {
    case BoundKind::kInvalid:
      return "invalid";
    case BoundKind::kFragmentStart:
      return "fragment-start";
    case BoundKind::kFragmentEnd:
      // Padded to the 14 characters of "fragment-start" so that the keys line up in debug output.
      return "fragment-end  ";
  }
  return "unknown-kind(" + std::to_string(int(k)) + ")";
}

std::string BoundKey::String() const {
  return keyspanimpl::String(kind) + " " + std::string(key) + " [" +
         (span == nullptr ? "<nil>" : span->String()) + "]";
}

void MergingBuffers::PrepareForReuse() {
  // clear() would keep the capacity, so an oversized buffer is swapped for an empty string: 20000
  // bytes are given up, 10240 are kept.
  if (buf.capacity() > kMaxRetainedBufBytes) std::string().swap(buf);
}

MergingIter::~MergingIter() { ReleaseBuffers(); }

// Hands the key storage back, emptied but with its capacity, for the next Init to take over. bufs_
// becomes null, so a second call, such as the destructor's after Close, does nothing.
void MergingIter::ReleaseBuffers() {
  if (bufs_ != nullptr) {
    in_.keys.clear();
    bufs_->keys.swap(in_.keys);
    bufs_ = nullptr;
  }
}

// Makes room for n levels and keeps the existing num_levels_ ones, inline while they fit and in
// bufs_ beyond that. Levels may move, and heap items point into them, so the iterator must be
// positioned again after a level is added.
void MergingIter::ReserveLevels(size_t n) {
  if (n <= kInlineLevels) {
    levels_ = inline_levels_.data();
    items_ = inline_items_.data();
    return;
  }
  if (bufs_->levels.capacity() < n) {
    std::vector<MergingIterLevel> fresh;
    fresh.reserve(n);
    // Moved into a separate vector first, because levels_ may already point into bufs_->levels,
    // which is replaced below.
    for (size_t i = 0; i < num_levels_; i++) fresh.push_back(std::move(levels_[i]));
    bufs_->levels = std::move(fresh);
    bufs_->heap_items = std::vector<MergingIterItem>(n);
  } else if (levels_ == inline_levels_.data()) {
    bufs_->levels.clear();
    for (size_t i = 0; i < num_levels_; i++) bufs_->levels.push_back(std::move(levels_[i]));
  }
  if (bufs_->heap_items.size() < n) bufs_->heap_items.resize(n);
  bufs_->levels.resize(n);
  levels_ = bufs_->levels.data();
  items_ = bufs_->heap_items.data();
}

void MergingIter::Init(const base::Comparer* comparer, keyspan::Transformer* transformer,
                       MergingBuffers* bufs, std::vector<keyspan::FragmentIteratorPtr> iters) {
  // Has to run before bufs_ is replaced, so that the key storage returns to the buffers it came
  // from, possibly the very ones passed in.
  ReleaseBuffers();
  for (size_t i = 0; i < num_levels_; i++) levels_[i] = MergingIterLevel();
  num_levels_ = 0;
  levels_ = inline_levels_.data();
  items_ = inline_items_.data();
  comparer_ = comparer;
  transformer_ = transformer;
  bufs_ = bufs;
  in_ = Span();
  in_.keys.swap(bufs_->keys);
  in_.keys.clear();
  span_ = Span();
  start_.reset();
  end_.reset();
  dir_ = 0;
  heap_len_ = 0;
  reverse_ = false;
  ReserveLevels(iters.size());
  num_levels_ = iters.size();
  for (size_t i = 0; i < iters.size(); i++) {
    levels_[i].heap_key = BoundKey();
    levels_[i].iter = bufs_->wrap_fn ? bufs_->wrap_fn(std::move(iters[i])) : std::move(iters[i]);
  }
}

void MergingIter::AddLevel(keyspan::FragmentIteratorPtr iter) {
  ReserveLevels(num_levels_ + 1);
  MergingIterLevel& l = levels_[num_levels_++];
  l.heap_key = BoundKey();
  l.iter = bufs_->wrap_fn ? bufs_->wrap_fn(std::move(iter)) : std::move(iter);
}

// Steps a level to its next bound. Spans a-c and e-g yield a start, c end, e start, g end. Going
// from a start to its end stays on the same span; otherwise the child moves. An invalid bound also
// moves the child, which brings a level exhausted backward in again at its first span.
Error MergingIter::LevelNext(MergingIterLevel* l) {
  if (l->heap_key.kind == BoundKind::kFragmentStart) {
    l->heap_key = BoundKey{BoundKind::kFragmentEnd, *l->heap_key.span->end, l->heap_key.span};
    return Error();
  }
  SpanResult r = l->iter->Next();
  if (!r) return r.error();
  l->heap_key = *r == nullptr ? BoundKey() : BoundKey{BoundKind::kFragmentStart, *(*r)->start, *r};
  return Error();
}

Error MergingIter::LevelPrev(MergingIterLevel* l) {
  if (l->heap_key.kind == BoundKind::kFragmentEnd) {
    l->heap_key = BoundKey{BoundKind::kFragmentStart, *l->heap_key.span->start, l->heap_key.span};
    return Error();
  }
  SpanResult r = l->iter->Prev();
  if (!r) return r.error();
  l->heap_key = *r == nullptr ? BoundKey() : BoundKey{BoundKind::kFragmentEnd, *(*r)->end, *r};
  return Error();
}

// Equal keys are not ordered by kind or level. The sweep does not depend on it: it consumes every
// bound equal to a fragment's near edge before collecting keys, and sorts the keys afterwards.
bool MergingIter::Less(size_t i, size_t j) const {
  int c = comparer_->Compare(items_[i].bound_key->key, items_[j].bound_key->key);
  return reverse_ ? c > 0 : c < 0;
}

// Returns whether the item moved; if it did not, Fix tries the other direction, as the item may
// belong higher.
bool MergingIter::Down(size_t i0, size_t n) {
  size_t i = i0;
  while (true) {
    size_t j = 2 * i + 1;
    if (j >= n) break;
    if (j + 1 < n && Less(j + 1, j)) j++;
    if (!Less(j, i)) break;
    std::swap(items_[i], items_[j]);
    i = j;
  }
  return i > i0;
}

void MergingIter::Up(size_t j) {
  while (j > 0) {
    size_t i = (j - 1) / 2;
    if (!Less(j, i)) break;
    std::swap(items_[i], items_[j]);
    j = i;
  }
}

void MergingIter::Fix(size_t i) {
  if (!Down(i, heap_len_)) Up(i);
}

void MergingIter::Pop() {
  size_t n = heap_len_ - 1;
  std::swap(items_[0], items_[n]);
  Down(0, n);
  heap_len_ = n;
}

void MergingIter::InitHeap(bool reverse) {
  reverse_ = reverse;
  heap_len_ = 0;
  for (size_t i = 0; i < num_levels_; i++) {
    if (levels_[i].heap_key.kind != BoundKind::kInvalid) {
      // Items point at the levels' own heap_key, so stepping a level changes its bound in place
      // and only the heap order needs repair.
      items_[heap_len_++] = MergingIterItem{&levels_[i].heap_key, int(i)};
    }
  }
  for (ptrdiff_t i = ptrdiff_t(heap_len_) / 2 - 1; i >= 0; i--) Down(i, heap_len_);
}

Error MergingIter::NextEntry() {
  MergingIterLevel* l = &levels_[items_[0].index];
  if (Error err = LevelNext(l); err) return err;
  if (l->heap_key.kind != BoundKind::kInvalid) {
    if (heap_len_ > 1) Fix(0);
  } else {
    Pop();
  }
  return Error();
}

Error MergingIter::PrevEntry() {
  MergingIterLevel* l = &levels_[items_[0].index];
  if (Error err = LevelPrev(l); err) return err;
  if (l->heap_key.kind != BoundKind::kInvalid) {
    if (heap_len_ > 1) Fix(0);
  } else {
    Pop();
  }
  return Error();
}

// Collects the keys for [start_, end_). Sweeping forward, a level whose next bound is an end is
// inside its span; sweeping backward, one whose next bound is a start. The result is false for a
// hole between spans, which callers skip. Coverage decides, not the key count, so a fragment
// emptied by the transformer is still returned.
platform::Result<bool> MergingIter::SynthesizeKeys(int dir) {
  in_.keys.clear();
  bool covered = false;
  BoundKind covering = dir > 0 ? BoundKind::kFragmentEnd : BoundKind::kFragmentStart;
  for (size_t i = 0; i < num_levels_; i++) {
    const BoundKey& hk = levels_[i].heap_key;
    if (hk.kind != covering) continue;
    in_.keys.insert(in_.keys.end(), hk.span->keys.begin(), hk.span->keys.end());
    covered = true;  // a covering span without keys counts too
  }
  keyspan::SortKeysByTrailer(in_.keys);
  in_.start = start_;
  in_.end = end_;
  in_.keys_order = keyspan::KeysOrder::kTrailerOrder;
  span_.start = start_;
  span_.end = end_;
  span_.keys_order = keyspan::KeysOrder::kTrailerOrder;
  if (Error err = transformer_->Transform(comparer_->CompareRangeSuffixes, in_, &span_); err) {
    return platform::Unexpected(err);
  }
  return covered;
}

SpanResult MergingIter::Exhausted() {
  in_.keys.clear();
  span_.keys.clear();
  return nullptr;
}

// Bounds are views into a child's span, valid only until that child moves, so an edge about to be
// left is copied. One buffer is enough: the far edge belongs to a level that stays put until the
// next call.
void MergingIter::CopyToBuf(std::optional<std::string_view>* k) {
  bufs_->buf.assign(**k);
  *k = std::string_view(bufs_->buf);
}

// With a-c in one level and b-d in another, this returns a-b with the first level's keys, b-c with
// both and c-d with the second's. Each round starts at the top bound, passes all bounds equal to
// it and ends at the new top; holes are looped over.
SpanResult MergingIter::FindNextFragmentSet() {
  while (true) {
    if (heap_len_ == 0) return Exhausted();
    const BoundKey* top = items_[0].bound_key;
    start_ = top->key;
    // That level is about to leave the span holding the key.
    if (top->kind == BoundKind::kFragmentEnd) CopyToBuf(&start_);
    if (Error err = NextEntry(); err) return platform::Unexpected(err);
    while (heap_len_ > 0 && comparer_->Equal(items_[0].bound_key->key, *start_)) {
      if (Error err = NextEntry(); err) return platform::Unexpected(err);
    }
    if (heap_len_ == 0) return Exhausted();
    end_ = items_[0].bound_key->key;
    auto covered = SynthesizeKeys(+1);
    if (!covered) return platform::Unexpected(covered.error());
    if (*covered) return &span_;
  }
}

SpanResult MergingIter::FindPrevFragmentSet() {
  while (true) {
    if (heap_len_ == 0) return Exhausted();
    const BoundKey* top = items_[0].bound_key;
    end_ = top->key;
    // Going backward, leaving a start is what moves the child, so here that is the kind of bound
    // to copy.
    if (top->kind == BoundKind::kFragmentStart) CopyToBuf(&end_);
    if (Error err = PrevEntry(); err) return platform::Unexpected(err);
    while (heap_len_ > 0 && comparer_->Equal(items_[0].bound_key->key, *end_)) {
      if (Error err = PrevEntry(); err) return platform::Unexpected(err);
    }
    if (heap_len_ == 0) return Exhausted();
    start_ = items_[0].bound_key->key;
    auto covered = SynthesizeKeys(-1);
    if (!covered) return platform::Unexpected(covered.error());
    if (*covered) return &span_;
  }
}

// Each level's bound lies at or below the current fragment's start; one step takes it to its first
// bound at or beyond the end. On b-c, made from a-c and b-d, the starts a and b become the ends c
// and d, and the top c is where the next fragment begins.
Error MergingIter::SwitchToMinHeap() {
  for (size_t i = 0; i < num_levels_; i++) {
    if (Error err = LevelNext(&levels_[i]); err) return err;
  }
  dir_ = +1;
  InitHeap(false);
  return Error();
}

Error MergingIter::SwitchToMaxHeap() {
  for (size_t i = 0; i < num_levels_; i++) {
    if (Error err = LevelPrev(&levels_[i]); err) return err;
  }
  dir_ = -1;
  InitHeap(true);
  return Error();
}

SpanResult MergingIter::First() {
  for (size_t i = 0; i < num_levels_; i++) {
    SpanResult r = levels_[i].iter->First();
    if (!r) return r;
    levels_[i].heap_key =
        *r == nullptr ? BoundKey() : BoundKey{BoundKind::kFragmentStart, *(*r)->start, *r};
  }
  dir_ = +1;
  InitHeap(false);
  return FindNextFragmentSet();
}

SpanResult MergingIter::Last() {
  for (size_t i = 0; i < num_levels_; i++) {
    SpanResult r = levels_[i].iter->Last();
    if (!r) return r;
    levels_[i].heap_key =
        *r == nullptr ? BoundKey() : BoundKey{BoundKind::kFragmentEnd, *(*r)->end, *r};
  }
  dir_ = -1;
  InitHeap(true);
  return FindPrevFragmentSet();
}

// A child's SeekLT finds its last span starting before key. If that span reaches past key, its
// start is the level's closest bound below; otherwise its end is. The largest of these is start_,
// and the smallest bound after the switch is end_. For a-c and b-d with key bb, the starts a and b
// give b, then the ends c and d give c, so b-c is returned.
SpanResult MergingIter::SeekGE(std::string_view key) {
  // Position every level at or before the key (the reverse orientation), then switch.
  for (size_t i = 0; i < num_levels_; i++) {
    SpanResult r = levels_[i].iter->SeekLT(key);
    if (!r) return r;
    const Span* s = *r;
    if (s == nullptr) {
      levels_[i].heap_key = BoundKey();
    } else if (comparer_->Compare(*s->end, key) > 0) {
      levels_[i].heap_key = BoundKey{BoundKind::kFragmentStart, *s->start, s};
    } else {
      levels_[i].heap_key = BoundKey{BoundKind::kFragmentEnd, *s->end, s};
    }
  }
  dir_ = -1;
  InitHeap(true);
  // No level has a span starting before key, so the answer is the very first fragment.
  if (heap_len_ == 0) {
    if (Error err = SwitchToMinHeap(); err) return platform::Unexpected(err);
    return FindNextFragmentSet();
  }
  const BoundKey* top = items_[0].bound_key;
  start_ = top->key;
  if (top->kind == BoundKind::kFragmentEnd) CopyToBuf(&start_);
  if (Error err = SwitchToMinHeap(); err) return platform::Unexpected(err);
  if (heap_len_ == 0) return Exhausted();
  top = items_[0].bound_key;
  // [start, key) ends at the key and does not contain it.
  if (top->kind == BoundKind::kFragmentStart && comparer_->Equal(top->key, key)) {
    return FindNextFragmentSet();
  }
  end_ = top->key;
  auto covered = SynthesizeKeys(+1);
  if (!covered) return platform::Unexpected(covered.error());
  if (*covered) return &span_;
  return FindNextFragmentSet();
}

// Mirror of SeekGE: the children's bounds at or after key give end_, and the switch gives start_.
// If the top is then an end equal to key, the fragment holds nothing below key and the search goes
// on downward.
SpanResult MergingIter::SeekLT(std::string_view key) {
  for (size_t i = 0; i < num_levels_; i++) {
    SpanResult r = levels_[i].iter->SeekGE(key);
    if (!r) return r;
    const Span* s = *r;
    if (s == nullptr) {
      levels_[i].heap_key = BoundKey();
    } else if (comparer_->Compare(*s->start, key) < 0) {
      levels_[i].heap_key = BoundKey{BoundKind::kFragmentEnd, *s->end, s};
    } else {
      levels_[i].heap_key = BoundKey{BoundKind::kFragmentStart, *s->start, s};
    }
  }
  dir_ = +1;
  InitHeap(false);
  if (heap_len_ == 0) {
    if (Error err = SwitchToMaxHeap(); err) return platform::Unexpected(err);
    return FindPrevFragmentSet();
  }
  const BoundKey* top = items_[0].bound_key;
  end_ = top->key;
  if (top->kind == BoundKind::kFragmentStart) CopyToBuf(&end_);
  if (Error err = SwitchToMaxHeap(); err) return platform::Unexpected(err);
  if (heap_len_ == 0) return Exhausted();
  top = items_[0].bound_key;
  if (top->kind == BoundKind::kFragmentEnd && comparer_->Equal(top->key, key)) {
    return FindPrevFragmentSet();
  }
  start_ = top->key;
  auto covered = SynthesizeKeys(-1);
  if (!covered) return platform::Unexpected(covered.error());
  if (*covered) return &span_;
  return FindPrevFragmentSet();
}

SpanResult MergingIter::Next() {
  // An edge still unset since Init means no fragment has been found, so there is nothing further
  // this way. A fresh iterator has dir_ 0 and goes through the switch instead.
  if (dir_ == +1 && (!start_ || !end_)) return nullptr;
  if (dir_ != +1) {
    if (Error err = SwitchToMinHeap(); err) return platform::Unexpected(err);
  }
  return FindNextFragmentSet();
}

SpanResult MergingIter::Prev() {
  if (dir_ == -1 && (!start_ || !end_)) return nullptr;
  if (dir_ != -1) {
    if (Error err = SwitchToMaxHeap(); err) return platform::Unexpected(err);
  }
  return FindPrevFragmentSet();
}

void MergingIter::SetContext(const base::Context* ctx) {
  for (size_t i = 0; i < num_levels_; i++) levels_[i].iter->SetContext(ctx);
}

void MergingIter::Close() {
  for (size_t i = 0; i < num_levels_; i++) {
    if (levels_[i].iter) levels_[i].iter->Close();
    levels_[i] = MergingIterLevel();
  }
  num_levels_ = 0;
  heap_len_ = 0;
  // Pointed back at the inline arrays before the buffer's level storage is freed below.
  levels_ = inline_levels_.data();
  items_ = inline_items_.data();
  if (bufs_ != nullptr) {
    std::vector<MergingIterLevel>().swap(bufs_->levels);
  }
  ReleaseBuffers();
}

void MergingIter::WrapChildren(const keyspan::WrapFn& wrap) {
  for (size_t i = 0; i < num_levels_; i++) levels_[i].iter = wrap(std::move(levels_[i].iter));
  // Kept in the buffers so that AddLevel wraps later levels as well.
  if (bufs_ != nullptr) bufs_->wrap_fn = wrap;
}

void MergingIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n = tp.Child(base::DebugNodeText("keyspanimpl::MergingIter", this));
  for (size_t i = 0; i < num_levels_; i++) levels_[i].iter->DebugTree(n);
}

std::string MergingIter::DebugString() const {
  std::string out = "Current bounds: [" + platform::text::Quote(start_.value_or("")) + ", " +
                    platform::text::Quote(end_.value_or("")) + ")\n";
  for (size_t i = 0; i < num_levels_; i++) {
    out += std::to_string(i) + ": heap key " + levels_[i].heap_key.String() + "\n";
  }
  return out;
}

}  // namespace varnel::keyspanimpl
