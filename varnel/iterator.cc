/*
 * Turns a sorted stream of internal entries (several versions per user key, newest first, with
 * deletes, merges and range-key markers) into the keys a user sees. A positioning call moves the
 * internal iterator iter_ and then runs FindNextEntry or FindPrevEntry, which settle key_, value_
 * and validity_. pos_ records where iter_ stands relative to the shown key, so that the next step
 * in either direction knows what to pass first. iter_ is the point stack itself, a lazy wrapper
 * around it, or an interleaving of points and range keys. New bounds drop the position, and
 * options that the stack cannot take over in place rebuild it.
 */
#include "varnel/iterator.h"

#include <utility>

#include "platform/random/random.h"
#include "varnel/error_iter.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/humanize/humanize.h"
#include "varnel/internal/redact/redact.h"

namespace varnel {

using base::InternalKeyKind;
using platform::Result;
using platform::Unexpected;

namespace {

// kSingleDelete gets no special treatment: like the other kinds here it hides every older entry of
// its user key.
bool IsDelete(InternalKeyKind k) {
  return k == InternalKeyKind::kDelete || k == InternalKeyKind::kSingleDelete ||
         k == InternalKeyKind::kDeleteSized;
}

// Kinds that carry a full value. Going forward they end a merge as its oldest operand; going
// backward they replace whatever was gathered from older entries.
bool IsSet(InternalKeyKind k) {
  return k == InternalKeyKind::kSet || k == InternalKeyKind::kSetWithDelete;
}

platform::Error InvalidKind(InternalKeyKind k) {
  return base::CorruptionErrorf("varnel: invalid internal key kind: %d", int(k));
}

}  // namespace

// In each pair, index 0 counts the caller's operations and index 1 the ones made on the internal
// iterator for them.
void IteratorStats::Merge(const IteratorStats& o) {
  for (int i = 0; i < 2; i++) {
    forward_seek_count[i] += o.forward_seek_count[i];
    reverse_seek_count[i] += o.reverse_seek_count[i];
    forward_step_count[i] += o.forward_step_count[i];
    reverse_step_count[i] += o.reverse_step_count[i];
  }
  internal_stats.Merge(o.internal_stats);
  range_key_stats.Merge(o.range_key_stats);
}

namespace {

std::string Count(int64_t n) { return humanize::CountUnits.Int64(n).String(); }

// "seeked 3 times (2 internal)" or, once a reverse operation was counted, "seeked 3 times (2
// fwd/1 rev, internal: 2 fwd/1 rev)".
std::string DirectionCounts(const char* verb, const int64_t fwd[2], const int64_t rev[2]) {
  // One internal reverse operation is enough for the long form. With fwd {2,2} and rev {0,1} the
  // text is "2 times (2 fwd/0 rev, internal: 2 fwd/1 rev)": the total adds the caller's counts
  // alone.
  if (rev[0] == 0 && rev[1] == 0) {
    return std::string(verb) + " " + Count(fwd[0]) + " times (" + Count(fwd[1]) + " internal)";
  }
  return std::string(verb) + " " + Count(fwd[0] + rev[0]) + " times (" + Count(fwd[0]) + " fwd/" +
         Count(rev[0]) + " rev, internal: " + Count(fwd[1]) + " fwd/" + Count(rev[1]) + " rev)";
}

}  // namespace

std::string RangeKeyIteratorStats::String() const {
  return "range keys: " + Count(count) + ", contained points: " + Count(contained_points) + " (" +
         Count(skipped_points) + " skipped)";
}

void RangeKeyIteratorStats::SafeFormat(redact::Printer& p) const { p.Safe(String()); }

std::string IteratorStats::String() const {
  std::string s = DirectionCounts("seeked", forward_seek_count, reverse_seek_count) + "; " +
                  DirectionCounts("stepped", forward_step_count, reverse_step_count);
  // The internal counters and the range-key counters are appended only when one of the tested
  // fields is non-zero, which keeps the text short for an iterator that counted none of them.
  const base::InternalIteratorStats& st = internal_stats;
  if (st.block_bytes != 0 || st.block_bytes_in_cache != 0 || st.block_read_duration != 0 ||
      st.key_bytes != 0 || st.value_bytes != 0 || st.point_count != 0 ||
      st.points_covered_by_range_tombstones != 0 || st.separated_point_value.count != 0 ||
      st.separated_point_value.value_bytes != 0 ||
      st.separated_point_value.value_bytes_fetched != 0) {
    s += "; " + st.String();
  }
  const RangeKeyIteratorStats& rk = range_key_stats;
  if (rk.count != 0 || rk.contained_points != 0 || rk.skipped_points != 0) {
    s += ", " + rk.String();
  }
  return s;
}

void IteratorStats::SafeFormat(redact::Printer& p) const { p.Safe(String()); }

// The range-key half of an iterator: the range-key stack over every source, the
// interleaving of its spans among the points, and the range key of the current position.
struct Iterator::RangeKeyState {
  // Builds and owns the range-key stack. It works in bufs and reads the iterator's prefix through
  // pointers, so it must not outlive the iterator.
  rangekeystack::UserIteratorConfig config;
  rangekeystack::Buffers bufs;
  keyspan::FragmentIterator* range_key_iter = nullptr;  // owned by config
  // Yields the points in key order with a kRangeKeySet marker entry where a range key begins. Once
  // combined iteration is on, iter_ points here.
  keyspan::InterleavingIter iiter;
  // Used when only range keys are read.
  ErrorIter no_points;
  bool stale = false;  // the interleaving iterator entered another span since the last save
  // What RangeKeyChanged reports: the range key differs from the one at the previous position, or
  // one was left.
  bool updated = false;
  // Taken by RangeKeyPrologue before a move, while the old position can still be asked.
  // SaveRangeKeySpan needs it to tell a new range key from the same one met again.
  bool prev_pos_had_range_key = false;
  // The position shows a range key but no visible point at key_.
  bool range_key_only = false;
  bool has_range_key = false;
  std::string_view start, end;  // copies in buf
  // The suffixes and values are views into buf, so they die together with start and end when the
  // next range key is saved.
  std::vector<RangeKeyData> keys;
  bytealloc::A buf;
};

// Hides points that a range key with a qualifying suffix covers, and lets table iterators
// skip blocks lying wholly inside such a range key.
class Iterator::Masking final : public keyspan::SpanMask,
                                public sstable::BoundLimitedBlockPropertyFilter {
 public:
  // The factory runs once per Masking. A rebuild in SetOptions makes a new Masking and so asks for
  // a filter again. A null filter is allowed and turns block skipping off.
  explicit Masking(Iterator* parent) : parent_(parent) {
    if (parent->opts_.range_key_masking.filter) filter_ = parent->opts_.range_key_masking.filter();
  }

  // Called when the interleaving iterator enters another span, or with null when it leaves one. Of
  // the span's suffixes at or above the masking suffix, the smallest becomes active, because it
  // hides the most points. If suffixes sort 3 < 7 < 9 and the masking suffix is 5, a span holding
  // all three gives 7.
  void SpanChanged(const keyspan::Span* span) override {
    if (span == nullptr && mask_span_ == nullptr) return;
    mask_span_ = nullptr;
    active_suffix_.clear();
    if (span == nullptr) return;
    // Done for every span, masking or not: SaveRangeKeySpan relies on this flag to notice that its
    // saved copy belongs to an earlier span.
    if (parent_->range_key_) parent_->range_key_->stale = true;
    const std::optional<std::string>& suffix = parent_->opts_.range_key_masking.suffix;
    if (suffix) {
      const base::Compare& suffix_cmp = parent_->comparer_->CompareRangeSuffixes;
      for (const keyspan::Key& k : span->keys) {
        if (k.suffix.empty() || suffix_cmp(k.suffix, *suffix) < 0) continue;
        if (mask_span_ == nullptr || suffix_cmp(k.suffix, active_suffix_) < 0) {
          mask_span_ = span;
          active_suffix_.assign(k.suffix);
        }
      }
    }
    // Without an active mask the filter need not be told: Intersects then answers true without
    // asking it, so an older suffix left in the filter does no harm.
    if (mask_span_ != nullptr && filter_ != nullptr) {
      if (platform::Error err = filter_->SetSuffix(active_suffix_); err) parent_->err_ = err;
    }
  }

  // Returns true to hide the point. The comparison is strict: with an active suffix of 7, a point
  // with suffix 9 is hidden, while points with 7 or 3 stay visible.
  bool SkipPoint(std::string_view user_key) override {
    RangeKeyIteratorStats& st = parent_->stats_.range_key_stats;
    st.contained_points++;
    if (mask_span_ == nullptr) return false;
    size_t n = parent_->split_(user_key);
    if (n == user_key.size()) return false;  // no suffix: never masked
    if (parent_->comparer_->CompareRangeSuffixes(active_suffix_, user_key.substr(n)) < 0) {
      st.skipped_points++;
      return true;
    }
    return false;
  }

  std::string Name() override { return filter_ != nullptr ? filter_->Name() : "range-key-mask"; }
  // True means that the block has to be read. With no active mask nothing may be skipped, whatever
  // the block's properties say.
  platform::Result<bool> Intersects(std::string_view prop) override {
    if (mask_span_ == nullptr || filter_ == nullptr) return true;
    return filter_->Intersects(prop);
  }
  platform::Result<bool> SyntheticSuffixIntersects(std::string_view prop,
                                                   std::string_view suffix) override {
    if (mask_span_ == nullptr || filter_ == nullptr) return true;
    return filter_->SyntheticSuffixIntersects(prop, suffix);
  }
  // A block may be skipped only if it lies wholly inside the masking span, since points outside it
  // are not hidden. The span is [start, end): a key equal to start is inside, one equal to end is
  // not, and with no mask both tests fail.
  bool KeyIsWithinLowerBound(std::string_view key) override {
    return mask_span_ != nullptr && parent_->cmp_(*mask_span_->start, key) <= 0;
  }
  bool KeyIsWithinUpperBound(std::string_view key) override {
    return mask_span_ != nullptr && parent_->cmp_(*mask_span_->end, key) > 0;
  }

 private:
  Iterator* parent_;
  BlockPropertyFilterMask* filter_ = nullptr;
  // Borrowed from the interleaving iterator; replaced or cleared by the next SpanChanged.
  const keyspan::Span* mask_span_ = nullptr;
  std::string active_suffix_;
};

// Point iteration alone until a level iterator of the point stack meets a table with range
// keys; then the range-key stack is built and the iterator switches to combined iteration
// at the nearest range-key bound in the direction of travel.
class Iterator::LazyCombinedIter final : public base::InternalIterator {
 public:
  LazyCombinedIter(Iterator* parent, base::InternalIterator* point, CombinedIterState* state)
      : parent_(parent), point_(point), state_(state) {}

  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override {
    if (state_->initialized) return Combined()->SeekGE(key, flags);
    // The seek key, not the point found, is where combined iteration must begin: a range key may
    // start, or already be open, between the two.
    return Maybe(+1, point_->SeekGE(key, flags), key);
  }
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override {
    if (state_->initialized) return Combined()->SeekPrefixGE(prefix, key, flags);
    return Maybe(+1, point_->SeekPrefixGE(prefix, key, flags), key);
  }
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override {
    if (state_->initialized) return Combined()->SeekLT(key, flags);
    return Maybe(-1, point_->SeekLT(key, flags), key);
  }
  base::InternalKV* First() override {
    if (state_->initialized) return Combined()->First();
    return Maybe(+1, point_->First(), std::nullopt);
  }
  base::InternalKV* Last() override {
    if (state_->initialized) return Combined()->Last();
    return Maybe(-1, point_->Last(), std::nullopt);
  }
  base::InternalKV* Next() override {
    if (state_->initialized) return Combined()->Next();
    return Maybe(+1, point_->Next(), std::nullopt);
  }
  base::InternalKV* NextPrefix(std::string_view succ) override {
    if (state_->initialized) return Combined()->NextPrefix(succ);
    return Maybe(+1, point_->NextPrefix(succ), std::nullopt);
  }
  base::InternalKV* Prev() override {
    if (state_->initialized) return Combined()->Prev();
    return Maybe(-1, point_->Prev(), std::nullopt);
  }
  // Errors, bounds, the context and Close go to the iterator in charge: the point stack before the
  // switch, the interleaving iterator, which has the point stack below it, afterwards.
  platform::Error Error() override { return Current()->Error(); }
  platform::Error Close() override { return Current()->Close(); }
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    Current()->SetBounds(lower, upper);
  }
  void SetContext(const base::Context* ctx) override { Current()->SetContext(ctx); }
  void DebugTree(treeprinter::Node tp) override {
    Current()->DebugTree(tp.Child(base::DebugNodeText("varnel::LazyCombinedIter", this)));
  }
  std::string String() override { return Current()->String(); }

 private:
  base::InternalIterator* Combined() { return &parent_->range_key_->iiter; }
  base::InternalIterator* Current() {
    return state_->initialized && parent_->range_key_ ? Combined() : point_;
  }

  // Passes the point result through until a level iterator sets triggered. Then it builds the
  // range-key stack, puts the interleaving iterator in place as the parent's iter_ and returns the
  // entry found there, so later calls bypass this wrapper. The parent keeps the wrapper in lazy_,
  // because this call is still running inside it at the switch.
  base::InternalKV* Maybe(int dir, base::InternalKV* kv, std::optional<std::string_view> seek) {
    if (!state_->triggered) return kv;
    // The switch key may view the state's key, which is forgotten below.
    switch_key_.assign(seek ? *seek : std::string_view(state_->key));
    // A step has no seek key, so it starts at the nearer of the reported range-key bound and the
    // point found. Going forward with bound "m", point "c" gives "c" and point "p" gives "m";
    // going backward the larger of the two is taken.
    if (!seek && kv != nullptr) {
      int c = parent_->cmp_(switch_key_, kv->k.user_key);
      if (dir > 0 ? c > 0 : c < 0) switch_key_.assign(kv->k.user_key);
    }
    parent_->InitRangeKeyState(point_);
    keyspan::InterleavingIter* ii = &parent_->range_key_->iiter;
    parent_->iter_ = ii;
    // From here on the methods above forward to the interleaving iterator, and triggered is
    // cleared so that the switch happens once.
    state_->initialized = true;
    state_->triggered = false;
    state_->key.clear();
    // The point already found is handed over, because the point iterator stands on it. A prefix
    // matters only going forward, as reverse prefix iteration is refused.
    if (dir > 0) {
      std::optional<std::string_view> prefix;
      if (parent_->has_prefix_) prefix = parent_->prefix_view_;
      return ii->InitSeekGE(prefix, switch_key_, kv);
    }
    return ii->InitSeekLT(switch_key_, kv);
  }

  Iterator* parent_;
  base::InternalIterator* point_;
  CombinedIterState* state_;
  std::string switch_key_;
};

namespace {

// The comparer's Equal and Split, or the defaults where it has none.
const base::Equal& EqualOf(const base::Comparer* c) {
  // A static, so that the returned reference stays valid when the comparer has no Equal of its
  // own.
  static const base::Equal bytes = [](std::string_view a, std::string_view b) { return a == b; };
  return c->Equal ? c->Equal : bytes;
}

const base::Split& SplitOf(const base::Comparer* c) {
  return c->Split ? c->Split : base::DefaultSplit();
}

}  // namespace

Iterator::Iterator(Parts&& parts)
    : stack_(std::move(parts.stack)),
      ctx_(parts.ctx),
      comparer_(parts.comparer != nullptr ? parts.comparer : base::DefaultComparer()),
      cmp_(comparer_->Compare),
      equal_(EqualOf(comparer_)),
      split_(SplitOf(comparer_)),
      merger_(parts.merger != nullptr ? parts.merger : base::DefaultMerger()),
      opts_(std::move(parts.opts)) {
  // ProcessBounds must run before InitStack: it replaces the caller's bounds in opts_ by views of
  // the iterator's own copies, and InitStack hands those views on to the stacks.
  seq_num_ = parts.seq_num;
  ProcessBounds(opts_.lower_bound, opts_.upper_bound);
  InitStack();
}

// As an iterator made from Parts holding only stack, without the options to take over and
// the bounds to copy: a point read makes one for each value it finds.
Iterator::Iterator(CloserTag, std::unique_ptr<IterStack> stack)
    : stack_(std::move(stack)),
      seq_num_(base::kSeqNumMax),
      comparer_(base::DefaultComparer()),
      cmp_(comparer_->Compare),
      equal_(EqualOf(comparer_)),
      split_(SplitOf(comparer_)),
      merger_(base::DefaultMerger()) {
  // Nothing else of InitStack is needed: there are no bounds and no range keys, and the default
  // options are in force.
  iter_ = point_iter_ = stack_->Top();
}

std::unique_ptr<Iterator> Iterator::NewCloser(std::unique_ptr<IterStack> stack) {
  return std::unique_ptr<Iterator>(new Iterator(CloserTag{}, std::move(stack)));
}

// Decides what iter_ is. For points alone it stays the top of the stack. For range keys alone it
// is an interleaving iterator over an empty point source. For both it is either a lazy wrapper or
// the full interleaving from the start.
void Iterator::InitStack() {
  iter_ = point_iter_ = stack_->Top();
  read_sampling_period_ = stack_->ReadSamplingPeriod();
  if (opts_.lower_bound || opts_.upper_bound)
    point_iter_->SetBounds(opts_.lower_bound, opts_.upper_bound);
  CombinedIterState* lazy_state = stack_->LazyCombinedState();
  // Until a lazy iterator is installed, the point stack never needs to report range keys.
  if (lazy_state != nullptr) {
    *lazy_state = CombinedIterState();
    lazy_state->initialized = true;
  }
  if (!ReadsRanges()) return;
  // Needed even without a masking suffix, since its SpanChanged marks the saved range key as
  // stale. It must exist before InitRangeKeyState, which passes it to the interleaving iterator.
  masking_ = std::make_unique<Masking>(this);
  if (opts_.range_key_masking.filter && ReadsPoints()) stack_->SetMaskFilter(masking_.get());
  // The point stack still exists in this mode but is not below iter_. That is why SetBounds,
  // SetContext, SetOptions and Close address point_iter_ separately.
  if (!ReadsPoints()) {
    InitRangeKeyState(nullptr);
    iter_ = &range_key_->iiter;
    return;
  }
  // The lazy switch is triggered by a level iterator meeting a table with range keys. Range keys
  // held in memory would not trigger it and would be missed, so they require the full interleaving
  // at once.
  if (lazy_state != nullptr && !opts_.disable_lazy_combined_iteration &&
      !stack_->RangeKeysInMemory()) {
    // Lets the level iterators report range keys again, which the default above turned off.
    lazy_state->initialized = false;
    lazy_ = std::make_unique<LazyCombinedIter>(this, point_iter_, lazy_state);
    iter_ = lazy_.get();
    return;
  }
  InitRangeKeyState(point_iter_);
  iter_ = &range_key_->iiter;
}

// The stack gets the addresses of has_prefix_ and prefix_view_ instead of their values. It
// therefore follows later changes by itself, but a seek must set both before it moves iter_. A
// null point_iter means that only range keys are read.
void Iterator::InitRangeKeyState(base::InternalIterator* point_iter) {
  range_key_ = std::make_unique<RangeKeyState>();
  RangeKeyState& rk = *range_key_;
  rk.range_key_iter =
      rk.config.Init(comparer_, seq_num_, opts_.lower_bound, opts_.upper_bound, &has_prefix_,
                     &prefix_view_, /*internal_keys=*/false, &rk.bufs);
  stack_->AddRangeKeySources(&rk.config);
  keyspan::InterleavingIterOpts io;
  io.mask = masking_.get();
  io.lower_bound = opts_.lower_bound;
  io.upper_bound = opts_.upper_bound;
  // The range-key iterator is lent, not given: config stays its owner. no_points stands in for the
  // point source, so that the interleaving code has one in each mode.
  rk.iiter.Init(comparer_, point_iter != nullptr ? point_iter : &rk.no_points,
                keyspan::Borrow(rk.range_key_iter), io);
}

// Must run before a positioning call changes validity_, since it asks whether the old position was
// valid. SaveRangeKeySpan then completes the answer for the new position.
void Iterator::RangeKeyPrologue() {
  if (!range_key_) return;
  RangeKeyState& rk = *range_key_;
  // A range key present but not shown (the last position was invalid or at a limit) counts
  // as changed when the iterator lands on it again.
  rk.prev_pos_had_range_key = rk.has_range_key && Valid();
  rk.updated = rk.has_range_key && !Valid() && ReadsRanges();
}

// Compares the span under the interleaving iterator with the saved range key and copies it if it
// is new. It must run before iter_ moves off the entry being shown, because the span follows
// iter_.
void Iterator::SaveRangeKeySpan() {
  RangeKeyState& rk = *range_key_;
  const keyspan::Span* s = rk.iiter.Span();
  if (s == nullptr) {
    rk.has_range_key = false;
    // Leaving a range key for a place without one is a change too, but only if the caller saw that
    // range key.
    rk.updated = rk.prev_pos_had_range_key;
    return;
  }
  // Still inside the saved span: updated keeps what RangeKeyPrologue set, false after a shown
  // position and true after a hidden one.
  if (!rk.stale && rk.has_range_key) return;
  if (s->keys_order != keyspan::KeysOrder::kSuffixOrder) {
    platform::ThrowPanic(
        "varnel: range key span's keys unexpectedly not in ascending suffix order");
  }
  // The same span entered again, for example by a seek that lands in it once more, is no change.
  // The bounds alone are compared, and the copies made earlier are still good.
  if (rk.prev_pos_had_range_key && equal_(*s->start, rk.start) && equal_(*s->end, rk.end)) {
    rk.stale = false;
    rk.updated = false;
    rk.has_range_key = true;
    return;
  }
  stats_.range_key_stats.count += int64_t(s->keys.size());
  rk.has_range_key = true;
  rk.updated = true;
  rk.stale = false;
  // The previous range key's copies are dead once a new one is saved: reuse their memory,
  // so that a long scan over many range keys does not hold every copy.
  rk.buf.Reset();
  rk.start = rk.buf.Copy(*s->start);
  rk.end = rk.buf.Copy(*s->end);
  rk.keys.clear();
  for (const keyspan::Key& k : s->keys) {
    rk.keys.push_back(RangeKeyData{rk.buf.Copy(k.suffix), rk.buf.Copy(k.value)});
  }
}

// Used going backward, where the limit is inclusive. With limit "f" a span [a, m) reaches past it
// and must still be shown; a span ending exactly at "f" holds nothing at or after the limit.
bool Iterator::RangeKeyWithinLimit(std::string_view limit) const {
  if (!ReadsRanges() || !range_key_) return false;
  const keyspan::Span* s = range_key_->iiter.Span();
  return s != nullptr && cmp_(*s->end, limit) > 0;
}

// True for a range-key position whose key is not the range key's start, as when a seek to "c"
// lands inside [a, m). Stepping iter_ back does not meet an entry at "c", which PrevWithLimit has
// to allow for.
bool Iterator::IsEphemeralPosition() const {
  return ReadsRanges() && range_key_ && range_key_->range_key_only &&
         !equal_(range_key_->start, key_);
}

// Called with iter_ on a range-key marker, to learn whether the same user key also has a visible
// point. True means that value_ holds it. False means that there is none or that err_ is set, so
// the caller checks err_. After a delete or a skipped point pos_ stays kCurFwd, and the next step
// passes the older entries.
bool Iterator::NextPointCurrentUserKey() {
  if (opts_.skip_point && opts_.skip_point(key_)) return false;
  pos_ = kCurFwd;
  iter_kv_ = iter_->Next();
  stats_.forward_step_count[1]++;
  if (iter_kv_ == nullptr) {
    if (platform::Error err = iter_->Error(); err) {
      err_ = err;
    } else {
      pos_ = kNextKey;
    }
    return false;
  }
  if (!equal_(key_, iter_kv_->k.user_key)) {
    pos_ = kNextKey;
    return false;
  }
  InternalKeyKind kind = iter_kv_->Kind();
  if (IsDelete(kind)) return false;
  if (IsSet(kind)) {
    value_ = iter_kv_->v;
    return true;
  }
  if (kind == InternalKeyKind::kMerge) return MergeForward(key_);
  // The marker is the first entry of its user key, so a second one under the same key can only be
  // corruption.
  err_ = kind == InternalKeyKind::kRangeKeySet
             ? base::CorruptionErrorf("varnel: unexpected range key set mid-user key")
             : InvalidKind(kind);
  return false;
}

bool Iterator::RangeKeyChanged() const {
  return validity_ == IterValidityState::kValid && range_key_ && range_key_->updated;
}

Iterator::PointAndRange Iterator::HasPointAndRange() const {
  if (!Valid()) return {};
  if (!ReadsRanges()) return {true, false};
  // The lazy switch has not happened yet, so no range key has been met and a valid position is a
  // point.
  if (!range_key_) return {true, false};
  return {!range_key_->range_key_only, range_key_->has_range_key};
}

// Absent when no range key covers the position. The view points into the saved copy and lasts
// until another range key is saved or the iterator is closed.
std::optional<std::string_view> Iterator::RangeStart() const {
  if (!ReadsRanges() || !range_key_ || !range_key_->has_range_key) return std::nullopt;
  return range_key_->start;
}

std::optional<std::string_view> Iterator::RangeEnd() const {
  if (!ReadsRanges() || !range_key_ || !range_key_->has_range_key) return std::nullopt;
  return range_key_->end;
}

std::span<const RangeKeyData> Iterator::RangeKeys() const {
  if (!ReadsRanges() || !range_key_ || !range_key_->has_range_key) return {};
  return range_key_->keys;
}

// Closes an iterator that the caller left open. The error is dropped here, so a caller who wants
// it has to call Close.
Iterator::~Iterator() {
  if (!closed_) (void)Close();
}

// --- forward ---

void Iterator::FindNextEntry(std::optional<std::string_view> limit) {
  // Examines entries from iter_kv_ on until one user key is visible, the limit is met or the
  // entries end. validity_ starts as exhausted, so the returns without a result need not set it.
  // On success iter_ is still on the shown key (kCurFwd) or already past it (kNextKey).
  validity_ = IterValidityState::kExhausted;
  pos_ = kCurFwd;
  if (range_key_ && ReadsRanges()) range_key_->range_key_only = false;
  // A merged value's bytes belong to the merger, so it is released only now that the caller has
  // moved on from that value.
  if (value_merger_) {
    if ((err_ = CloseMerger())) return;
  }
  while (iter_kv_ != nullptr) {
    std::string_view uk = iter_kv_->k.user_key;
    // The limit is exclusive here: with limit "f" a key "f" pauses the search. The entry is left
    // unexamined under iter_kv_, so a later call with a higher limit goes on from it without
    // moving iter_.
    if (limit && cmp_(*limit, uk) <= 0) {
      validity_ = IterValidityState::kAtLimit;
      pos_ = kFwdPaused;
      return;
    }
    if (SkipPoint(iter_kv_)) {
      stats_.forward_step_count[1]++;
      iter_kv_ = iter_->Next();
      continue;
    }
    InternalKeyKind kind = iter_kv_->Kind();
    // The newest entry of the key is a delete, so all its older entries are hidden. validity_ is
    // exhausted here, which makes NextUserKey take this entry's key as the one to pass.
    if (IsDelete(kind)) {
      NextUserKey();
      continue;
    }
    // Newest entries come first, so a set settles the key at once. The value is not copied: iter_
    // stays on this entry until the next positioning call.
    if (IsSet(kind)) {
      SetKey(uk);
      value_ = iter_kv_->v;
      validity_ = IterValidityState::kValid;
      SaveRangeKey();
      return;
    }
    if (kind == InternalKeyKind::kMerge) {
      // Saved before merging, because the merge moves iter_ and may carry it into another span.
      SaveRangeKey();
      if (MergeForward(uk)) {
        validity_ = IterValidityState::kValid;
        return;
      }
      // Without an error, a false result means that the merge deleted the key. If iter_ still
      // stands on one of its entries, the rest must be passed; otherwise the next key would be
      // skipped by mistake.
      validity_ = IterValidityState::kExhausted;
      if (err_) return;
      if (pos_ != kNextKey) NextUserKey();
      if ((err_ = CloseMerger())) return;
      pos_ = kCurFwd;
      continue;
    }
    if (kind == InternalKeyKind::kRangeKeySet && range_key_) {
      // A range key begins here; a prefix search ends at a range key of another prefix.
      if (has_prefix_ && PrefixOf(uk) != prefix_or_full_seek_key_) return;
      SetKey(uk);
      value_ = base::InternalValue();
      SaveRangeKey();
      bool exists = NextPointCurrentUserKey();
      if (err_) {
        validity_ = IterValidityState::kExhausted;
        return;
      }
      // A range key is shown even when its start key has no visible point; the position then
      // counts as range-key only.
      range_key_->range_key_only = !exists;
      validity_ = IterValidityState::kValid;
      return;
    }
    err_ = InvalidKind(kind);
    validity_ = IterValidityState::kExhausted;
    return;
  }
  // A null entry can mean the end or a failure, and only the internal iterator's error tells them
  // apart.
  if (platform::Error err = iter_->Error(); err) {
    err_ = err;
    validity_ = IterValidityState::kExhausted;
  }
}

// Moves iter_ past the remaining entries of one user key. At a valid position that is key_;
// otherwise it is the key under iter_kv_, which is saved into key_ first. Callers set validity_
// accordingly before the call.
void Iterator::NextUserKey() {
  if (iter_kv_ == nullptr) return;
  // A trailer holds the sequence number above an 8-bit kind: number 5 with kind 1 is 5 * 256 + 1 =
  // 1281, so a trailer below 256 means number 0.
  base::InternalKeyTrailer trailer = iter_kv_->k.trailer;
  // Sequence number 0 is the oldest a key can have: nothing of it can follow.
  bool done = trailer < 256;
  if (validity_ != IterValidityState::kValid) SetKey(iter_kv_->k.user_key);
  for (;;) {
    stats_.forward_step_count[1]++;
    iter_kv_ = iter_->Next();
    if (iter_kv_ == nullptr) {
      if (platform::Error err = iter_->Error(); err) err_ = err;
      return;
    }
    // Entries of one user key come with strictly descending trailers: a trailer that does not
    // descend proves that the next user key has begun without comparing keys.
    if (done || iter_kv_->k.trailer >= trailer) return;
    if (!equal_(key_, iter_kv_->k.user_key)) return;
    trailer = iter_kv_->k.trailer;
    done = trailer < 256;
  }
}

// Merges the entry under iter_ with the older ones of its key. True means that value_ holds the
// result. False means an error, or no error and a key that the merge deleted, so callers look at
// err_ to tell the two apart.
bool Iterator::MergeForward(std::string_view user_key) {
  auto v = iter_kv_->Value(&lazy_value_buf_);
  if (!v) {
    err_ = v.error();
    return false;
  }
  auto m = merger_->Merge(user_key, v->value);
  if (!m) {
    err_ = m.error();
    return false;
  }
  value_merger_ = std::move(*m);
  MergeNext(value_merger_.get());
  if (err_) return false;
  bool del = false;
  if ((err_ = FinishMerger(&del))) return false;
  if (!del) return true;
  err_ = CloseMerger();
  return false;
}

// Feeds older entries to the merger until the key ends. For k#9 MERGE c, k#7 MERGE b, k#5 SET a,
// k#3 SET z it adds b and then a, and stops on #5; NextUserKey later passes #3. pos_ becomes
// kNextKey only when iter_ has already left the key.
void Iterator::MergeNext(base::ValueMerger* m) {
  SetKey(iter_kv_->k.user_key);
  for (;;) {
    stats_.forward_step_count[1]++;
    iter_kv_ = iter_->Next();
    if (iter_kv_ == nullptr) {
      err_ = iter_->Error();
      if (!err_) pos_ = kNextKey;
      return;
    }
    if (!equal_(key_, iter_kv_->k.user_key)) {
      pos_ = kNextKey;
      return;
    }
    InternalKeyKind kind = iter_kv_->Kind();
    if (IsDelete(kind)) return;  // older entries are hidden
    if (IsSet(kind) || kind == InternalKeyKind::kMerge) {
      auto v = iter_kv_->Value(&lazy_value_buf_);
      if (!v) {
        err_ = v.error();
        return;
      }
      if ((err_ = m->MergeOlder(v->value))) return;
      if (IsSet(kind)) return;
      continue;
    }
    err_ = kind == InternalKeyKind::kRangeKeySet
               ? base::CorruptionErrorf("varnel: out of order range key marker")
               : InvalidKind(kind);
    return;
  }
}

platform::Error Iterator::FinishMerger(bool* del) {
  *del = false;
  // Only a merger of this type can report that its operands add up to a deletion. For the others
  // *del stays false.
  if (auto* dm = dynamic_cast<base::DeletableValueMerger*>(value_merger_.get())) {
    auto r = dm->DeletableFinish(true);
    if (!r) return r.error();
    *del = r->del;
    value_ = base::InternalValue::MakeInPlace(r->value);
    return platform::Error();
  }
  auto r = value_merger_->Finish(true);
  if (!r) return r.error();
  value_ = base::InternalValue::MakeInPlace(*r);
  return platform::Error();
}

// Drops the merger and with it the bytes that a merged value_ views, so it must wait until that
// value is no longer to be read.
platform::Error Iterator::CloseMerger() {
  value_merger_.reset();
  return platform::Error();
}

// First is asked only when there is no lower bound; otherwise a seek to the bound finds the
// starting entry. An empty result without an error means that there are no keys.
platform::Error Iterator::IterFirstWithinBounds() {
  stats_.forward_seek_count[1]++;
  iter_kv_ = opts_.lower_bound ? iter_->SeekGE(*opts_.lower_bound, base::kSeekGEFlagsNone)
                               : iter_->First();
  return iter_kv_ != nullptr ? platform::Error() : iter_->Error();
}

platform::Error Iterator::IterLastWithinBounds() {
  stats_.reverse_seek_count[1]++;
  iter_kv_ =
      opts_.upper_bound ? iter_->SeekLT(*opts_.upper_bound, base::kSeekLTFlagsNone) : iter_->Last();
  return iter_kv_ != nullptr ? platform::Error() : iter_->Error();
}

// Finds the first visible key at or after key and, with a limit, before it. Consecutive forward
// seeks are made cheap: the clamped key is remembered, so the next call can reuse the position
// instead of seeking again.
IterValidityState Iterator::SeekGEWithLimit(std::string_view key,
                                            std::optional<std::string_view> limit) {
  RangeKeyPrologue();
  LastOp last = last_positioning_op_;
  // Cleared until the seek has succeeded, so that a failed one leaves nothing for the next seek to
  // reuse.
  last_positioning_op_ = LastOp::kNone;
  requires_reposition_ = false;
  err_ = platform::Error();
  has_prefix_ = false;
  stats_.forward_seek_count[0]++;
  // A key outside the bounds is moved to the nearer one. From the upper bound, which is exclusive,
  // the seek finds nothing.
  if (opts_.lower_bound && cmp_(key, *opts_.lower_bound) < 0) {
    key = *opts_.lower_bound;
  } else if (opts_.upper_bound && cmp_(key, *opts_.upper_bound) > 0) {
    key = *opts_.upper_bound;
  }
  base::SeekGEFlags flags = base::kSeekGEFlagsNone;
  bool resume_paused = false;
  if (last == LastOp::kSeekGE) {
    // Example: SeekGE("c") found "h", so nothing visible lies between them. SeekGE("e") can return
    // "h" as it stands, while SeekGE("k") has to move. If the earlier seek found nothing, a later
    // key finds nothing either.
    int c = cmp_(prefix_or_full_seek_key_, key);
    if (c <= 0) {
      // The current position may already answer the seek.
      if (validity_ == IterValidityState::kExhausted ||
          (validity_ == IterValidityState::kValid && cmp_(key, key_) <= 0 &&
           (!limit || cmp_(key_, *limit) < 0))) {
        last_positioning_op_ = LastOp::kSeekGE;
        return validity_;
      }
      // The target lies strictly after the last seek key, so the internal iterator may try to
      // reach it by stepping forward.
      if (c < 0 && validity_ != IterValidityState::kAtLimit && !limit) {
        flags = flags.EnableTrySeekUsingNext();
      }
      // SeekGE("c") with limit "f" may have paused at "h". SeekGE("d") with limit "k" then goes on
      // from "h" without an internal seek.
      if (pos_ == kFwdPaused && iter_kv_ != nullptr && cmp_(key, iter_kv_->k.user_key) <= 0) {
        resume_paused = true;
      }
    }
  }
  if (!resume_paused) {
    iter_kv_ = iter_->SeekGE(key, flags);
    stats_.forward_seek_count[1]++;
    if (platform::Error err = iter_->Error(); err) {
      err_ = err;
      validity_ = IterValidityState::kExhausted;
      return validity_;
    }
  }
  // key may view the current key, which the search overwrites.
  base::KeyBuf seek_key;
  seek_key.assign(key);
  FindNextEntry(limit);
  MaybeSampleRead();
  if (!Error()) {
    prefix_or_full_seek_key_.assign(seek_key);
    last_positioning_op_ = LastOp::kSeekGE;
  }
  return validity_;
}

// Like SeekGE, but iteration stays within the prefix of key until the next call that clears
// has_prefix_. The prefix is stored before iter_ moves, because the range-key stack reads it
// through pointers.
bool Iterator::SeekPrefixGE(std::string_view key) {
  RangeKeyPrologue();
  LastOp last = last_positioning_op_;
  last_positioning_op_ = LastOp::kNone;
  requires_reposition_ = false;
  err_ = platform::Error();
  stats_.forward_seek_count[0]++;
  if (ReadsRanges() && !comparer_->ImmediateSuccessor) {
    platform::ThrowPanic(
        "varnel: ImmediateSuccessor must be provided for SeekPrefixGE with range keys");
  }
  size_t n = split_(key);
  std::string_view prefix = key.substr(0, n);
  base::SeekGEFlags flags = base::kSeekGEFlagsNone;
  if (last == LastOp::kSeekPrefixGE) {
    // Each method that clears has_prefix_ also resets last_positioning_op_, so the two can
    // disagree only through a programming error.
    if (!has_prefix_) {
      platform::ThrowPanic("lastPositioningOpsIsSeekPrefixGE is true, but hasPrefix is false");
    }
    // Only a strictly smaller earlier prefix counts. The last seek remembered its prefix and not
    // its full key, so for an equal prefix it is unknown whether the new key lies behind. The test
    // must come before the new prefix is stored.
    if (cmp_(prefix_or_full_seek_key_, prefix) < 0) flags = flags.EnableTrySeekUsingNext();
  }
  base::KeyBuf seek_key;
  seek_key.assign(key);
  prefix_or_full_seek_key_.assign(prefix);
  prefix_view_ = prefix_or_full_seek_key_;
  has_prefix_ = true;
  key = seek_key;
  if (opts_.lower_bound && cmp_(key, *opts_.lower_bound) < 0) {
    // A bound with the same prefix just moves the seek key. A bound with another prefix leaves the
    // sought prefix outside the bounds: with lower bound "b", a seek for prefix "a" is an error
    // and not an empty result.
    if (PrefixOf(*opts_.lower_bound) != prefix_or_full_seek_key_) {
      err_ =
          platform::errors::Newf("varnel: SeekPrefixGE supplied with key outside of lower bound");
      validity_ = IterValidityState::kExhausted;
      return false;
    }
    key = *opts_.lower_bound;
  } else if (opts_.upper_bound && cmp_(key, *opts_.upper_bound) > 0) {
    if (PrefixOf(*opts_.upper_bound) != prefix_or_full_seek_key_) {
      err_ =
          platform::errors::Newf("varnel: SeekPrefixGE supplied with key outside of upper bound");
      validity_ = IterValidityState::kExhausted;
      return false;
    }
    key = *opts_.upper_bound;
  }
  iter_kv_ = iter_->SeekPrefixGE(prefix_or_full_seek_key_, key, flags);
  stats_.forward_seek_count[1]++;
  FindNextEntry(std::nullopt);
  MaybeSampleRead();
  if (!Error()) last_positioning_op_ = LastOp::kSeekPrefixGE;
  return validity_ == IterValidityState::kValid;
}

// An absolute move: it clears an earlier error and ends prefix iteration, so it also works after a
// failed call.
bool Iterator::First() {
  RangeKeyPrologue();
  err_ = platform::Error();
  has_prefix_ = false;
  last_positioning_op_ = LastOp::kNone;
  requires_reposition_ = false;
  stats_.forward_seek_count[0]++;
  if ((err_ = IterFirstWithinBounds())) {
    validity_ = IterValidityState::kExhausted;
    return false;
  }
  FindNextEntry(std::nullopt);
  MaybeSampleRead();
  return validity_ == IterValidityState::kValid;
}

// First brings iter_ to the entry after the shown key, according to pos_, and then searches from
// there. An earlier error stays in force until an absolute positioning call clears it.
IterValidityState Iterator::NextWithLimit(std::optional<std::string_view> limit) {
  stats_.forward_step_count[0]++;
  if (has_prefix_) {
    if (limit) {
      err_ = platform::errors::Newf("cannot use limit with prefix iteration");
      validity_ = IterValidityState::kExhausted;
      return validity_;
    }
    // Prefix iteration that has ended stays ended, so a further step cannot run on into keys of
    // other prefixes.
    if (validity_ == IterValidityState::kExhausted) return validity_;
  }
  if (err_) return validity_;
  RangeKeyPrologue();
  last_positioning_op_ = LastOp::kNone;
  requires_reposition_ = false;
  switch (pos_) {
    case kCurFwd:
      NextUserKey();
      break;
    case kNextKey:
    case kFwdPaused:
      break;
    case kCurRev:
      // A successful backward search does not leave kCurRev behind. It remains when the search ran
      // off the beginning or after Invalidate, both with no entry, so the next key is the first
      // one.
      if (iter_kv_ != nullptr) {
        err_ = platform::errors::Newf("switching from reverse to forward but iter is not at prev");
        validity_ = IterValidityState::kExhausted;
        return validity_;
      }
      if ((err_ = IterFirstWithinBounds())) {
        validity_ = IterValidityState::kExhausted;
        return validity_;
      }
      break;
    // iter_ stands on a key below the reverse limit that was not examined. Passing that key leads
    // to the first one at or after the limit.
    case kRevPaused:
      if (iter_kv_ == nullptr) {
        err_ = platform::errors::Newf(
            "switching paused from reverse to forward but iter is exhausted");
        validity_ = IterValidityState::kExhausted;
        return validity_;
      }
      NextUserKey();
      break;
    // iter_ stands one user key before the shown one, or nowhere if that was the first. With "d"
    // shown and iter_ on "c", the first move returns to "d" and the second passes it.
    case kPrev:
      // Exhausted, so that NextUserKey takes the internal key as the key to skip.
      validity_ = IterValidityState::kExhausted;
      if (iter_kv_ == nullptr) {
        err_ = IterFirstWithinBounds();
      } else {
        NextUserKey();
      }
      if (err_) {
        validity_ = IterValidityState::kExhausted;
        return validity_;
      }
      NextUserKey();
      break;
  }
  FindNextEntry(limit);
  MaybeSampleRead();
  return validity_;
}

// Leaves the prefix made of the first n bytes of key_. One plain step is tried first, which is
// enough when the prefix holds a single entry; otherwise the internal iterator is asked to jump to
// the prefix's immediate successor.
void Iterator::InternalNextPrefix(size_t n) {
  if (iter_kv_ == nullptr) return;
  stats_.forward_step_count[1]++;
  iter_kv_ = iter_->Next();
  if (iter_kv_ == nullptr) return;
  std::string_view cur_prefix = key_.substr(0, n);
  if (PrefixOf(iter_kv_->k.user_key) != cur_prefix) return;  // one step was enough
  stats_.forward_step_count[1]++;
  successor_buf_.clear();
  comparer_->ImmediateSuccessor(&successor_buf_, cur_prefix);
  // This overwrites the remembered seek key. That is allowed because the caller has already reset
  // last_positioning_op_, so no later seek compares against it.
  prefix_or_full_seek_key_.assign(successor_buf_);
  if (iter_kv_->IsExclusiveSentinel()) {
    platform::Panicf("varnel: unexpected exclusive sentinel key: %s", iter_kv_->k.String().c_str());
  }
  iter_kv_ = iter_->NextPrefix(prefix_or_full_seek_key_);
}

bool Iterator::NextPrefix() {
  // An upper bound with a suffix cuts through the keys of one prefix, and the jump to the next
  // prefix could pass it. ProcessBounds works this out once per change of bounds.
  if (next_prefix_not_permitted_by_upper_bound_) {
    last_positioning_op_ = LastOp::kNone;
    requires_reposition_ = false;
    err_ = platform::errors::Newf("NextPrefix not permitted with upper bound %s",
                                  comparer_->FormatKey
                                      ? comparer_->FormatKey(*opts_.upper_bound).c_str()
                                      : std::string(*opts_.upper_bound).c_str());
    validity_ = IterValidityState::kExhausted;
    return false;
  }
  // Under prefix iteration the next prefix is outside what may be shown, so the iteration simply
  // ends.
  if (has_prefix_) {
    validity_ = IterValidityState::kExhausted;
    return false;
  }
  if (Error()) return false;
  return NextPrefixInternal() == IterValidityState::kValid;
}

// Has the cases of NextWithLimit, but passes the whole prefix of the shown key instead of one user
// key.
IterValidityState Iterator::NextPrefixInternal() {
  RangeKeyPrologue();
  last_positioning_op_ = LastOp::kNone;
  requires_reposition_ = false;
  switch (pos_) {
    case kCurFwd:
      InternalNextPrefix(split_(key_));
      break;
    // A paused position shows no key, so there is no prefix to leave: the waiting entry is
    // examined as it is.
    case kFwdPaused:
      break;
    case kCurRev:
      if (iter_kv_ != nullptr) {
        err_ = platform::errors::Newf("switching from reverse to forward but iter is not at prev");
        validity_ = IterValidityState::kExhausted;
        return validity_;
      }
      if ((err_ = IterFirstWithinBounds())) {
        validity_ = IterValidityState::kExhausted;
        return validity_;
      }
      break;
    case kRevPaused:
      if (iter_kv_ == nullptr) {
        err_ = platform::errors::Newf(
            "switching paused from reverse to forward but iter is exhausted");
        validity_ = IterValidityState::kExhausted;
        return validity_;
      }
      NextUserKey();
      break;
    case kPrev:
      if (iter_kv_ == nullptr) {
        err_ = IterFirstWithinBounds();
        if (iter_kv_ == nullptr) {
          validity_ = IterValidityState::kExhausted;
          return validity_;
        }
      } else {
        // Going backward, a key's oldest entry is met first. With "d" shown, iter_ is thus on the
        // oldest entry of "c", and one step returns to the newest entry of "d".
        iter_kv_ = iter_->Next();
        if (iter_kv_ == nullptr) {
          if (!iter_->Error()) {
            base::DefaultLogger()->Fatalf(
                "varnel: invariant violation: Nexting internal iterator from iterPosPrev "
                "found nothing");
          }
          validity_ = IterValidityState::kExhausted;
          return validity_;
        }
      }
      InternalNextPrefix(split_(key_));
      break;
    case kNextKey:
      if (iter_kv_ != nullptr) {
        // iter_ is already on the next user key, but that key may share the prefix. Only then is
        // there more to pass.
        size_t n = split_(key_);
        if (PrefixOf(iter_kv_->k.user_key) == key_.substr(0, n)) InternalNextPrefix(n);
      }
      break;
  }
  stats_.forward_step_count[0]++;
  FindNextEntry(std::nullopt);
  MaybeSampleRead();
  return validity_;
}

// --- backward ---

platform::Error Iterator::CopyValue(const base::InternalValue& v) {
  // The backward search moves iter_ off an entry before it knows whether the entry will be shown,
  // so the value has to be copied, unlike in FindNextEntry. value_ then views value_buf_, which
  // the next copy overwrites.
  const base::LazyValue& lv = v.LazyValue();
  if (lv.fetcher == nullptr) {
    value_buf_.assign(lv.value_or_handle);
    value_ = base::InternalValue::MakeInPlace(value_buf_);
    return platform::Error();
  }
  // A separated value's fetcher belongs to the table iterator, which may be closed before
  // the value is asked for once the stack has moved on: fetch it now.
  auto f = lv.Value(&lazy_value_buf_);
  if (!f) return f.error();
  value_buf_.assign(f->value);
  value_ = base::InternalValue::MakeInPlace(value_buf_);
  return platform::Error();
}

void Iterator::FindPrevEntry(std::optional<std::string_view> limit) {
  // Entries of one user key arrive oldest first here, so a candidate is held in key_ and value_ or
  // in merger until an entry of another key, or the end, proves that nothing newer follows. On
  // success pos_ is kPrev: iter_ has already left the shown key.
  validity_ = IterValidityState::kExhausted;
  pos_ = kCurRev;
  if (range_key_ && ReadsRanges()) range_key_->range_key_only = false;
  if (value_merger_) {
    if ((err_ = CloseMerger())) return;
  }
  // Gathers operands for the candidate only. It becomes value_merger_ once finished and is thrown
  // away if a newer set or delete turns up.
  std::unique_ptr<base::ValueMerger> merger;
  bool first_pass = true;
  // The current user key carries a range key, which stays visible when its points do not.
  bool range_key_boundary = false;
  auto finish_merger = [&]() -> bool {
    // The merged bytes stay with the merger, which becomes the iterator's.
    value_merger_ = std::move(merger);
    bool del = false;
    if ((err_ = FinishMerger(&del))) {
      validity_ = IterValidityState::kExhausted;
      return false;
    }
    // A merge that deletes the key removes the position, unless a range key starts there; then the
    // position stays as range-key only.
    if (del) {
      value_ = base::InternalValue();
      if (range_key_boundary) {
        range_key_->range_key_only = true;
      } else {
        key_ = {};
        validity_ = IterValidityState::kExhausted;
      }
    }
    return true;
  };
  // A range key covering the position and reaching past the limit is always reported.
  auto limit_reached = [&]() {
    // The limit is inclusive here: with limit "f" the key "f" is still shown and "e" pauses the
    // search.
    return limit && iter_kv_ != nullptr && cmp_(*limit, iter_kv_->k.user_key) > 0 &&
           !RangeKeyWithinLimit(*limit);
  };
  // Example: k#3 SET a, k#5 DELETE, k#7 SET b. Value a is held, dropped at #5, and b is held and
  // shown when the next entry has another key.
  for (;;) {
    if (iter_kv_ == nullptr) {
      err_ = iter_->Error();
      if (err_) {
        validity_ = IterValidityState::kExhausted;
        return;
      }
      // At the beginning of the entries a held candidate is complete and becomes the result; with
      // none held the search is exhausted.
      if (validity_ != IterValidityState::kValid) return;
      pos_ = kPrev;
      if (merger) finish_merger();
      return;
    }
    // Tested before the first entry, when nothing is held yet. Once a key is held, an entry below
    // the limit just ends the search and must not hide that key.
    if (first_pass && limit_reached()) {
      validity_ = IterValidityState::kAtLimit;
      pos_ = kRevPaused;
      return;
    }
    first_pass = false;
    std::string_view uk = iter_kv_->k.user_key;
    if (validity_ == IterValidityState::kValid && !equal_(uk, key_)) {
      // The search has passed to the previous user key.
      pos_ = kPrev;
      // Without a merge the held value, or the range key alone, is final.
      if (!merger) return;
      if (!finish_merger()) return;
      if (validity_ == IterValidityState::kValid) return;
      // The merge deleted the key: go on at this entry, the next user key to examine.
      if ((err_ = CloseMerger())) return;
      continue;
    }
    InternalKeyKind kind = iter_kv_->Kind();
    auto step_back = [&]() -> bool {
      stats_.reverse_step_count[1]++;
      iter_kv_ = iter_->Prev();
      if (iter_kv_ == nullptr) {
        if (platform::Error err = iter_->Error(); err) {
          err_ = err;
          validity_ = IterValidityState::kExhausted;
          return false;
        }
      }
      return true;
    };
    if (SkipPoint(iter_kv_)) {
      if (!step_back()) return;
      if (limit_reached()) {
        validity_ = IterValidityState::kAtLimit;
        pos_ = kRevPaused;
        return;
      }
      continue;
    }
    // A newer delete hides all that was gathered from older entries of this key, so the held value
    // and the merger go.
    if (IsDelete(kind)) {
      value_ = base::InternalValue();
      validity_ = IterValidityState::kExhausted;
      merger.reset();
      if (!step_back()) return;
      if (limit_reached()) {
        validity_ = IterValidityState::kAtLimit;
        pos_ = kRevPaused;
        return;
      }
      continue;
    }
    if (IsSet(kind)) {
      SetKey(uk);
      if ((err_ = CopyValue(iter_kv_->v))) {
        validity_ = IterValidityState::kExhausted;
        return;
      }
      validity_ = IterValidityState::kValid;
      // Saved before stepping back, since the step may carry iter_ into another span.
      SaveRangeKey();
      merger.reset();
      if (!step_back()) return;
      continue;
    }
    if (kind == InternalKeyKind::kMerge) {
      auto v = iter_kv_->Value(&lazy_value_buf_);
      if (!v) {
        err_ = v.error();
        validity_ = IterValidityState::kExhausted;
        return;
      }
      // There are three cases: nothing held, so this operand starts a merge; a merge under way, so
      // it joins as the newer operand; or a set held, which becomes the base. For k#3 SET a, k#5
      // MERGE b, k#7 MERGE c the merger gets a, then b, then c.
      if (validity_ == IterValidityState::kExhausted) {
        SetKey(uk);
        SaveRangeKey();
        auto m = merger_->Merge(key_, v->value);
        if (!m) {
          err_ = m.error();
          return;
        }
        merger = std::move(*m);
        validity_ = IterValidityState::kValid;
      } else if (merger) {
        if ((err_ = merger->MergeNewer(v->value))) {
          validity_ = IterValidityState::kExhausted;
          return;
        }
      } else {
        // An older set value is held: it is the base of the merge.
        auto held = value_.Value(&lazy_value_buf_);
        if (!held) {
          err_ = held.error();
          validity_ = IterValidityState::kExhausted;
          return;
        }
        auto m = merger_->Merge(key_, held->value);
        if (!m) {
          err_ = m.error();
          validity_ = IterValidityState::kExhausted;
          return;
        }
        merger = std::move(*m);
        if ((err_ = merger->MergeNewer(v->value))) {
          validity_ = IterValidityState::kExhausted;
          return;
        }
      }
      if (!step_back()) return;
      continue;
    }
    // If a point of this key is already held, the position shows both; otherwise it shows the
    // range key alone, with an empty value.
    if (kind == InternalKeyKind::kRangeKeySet && range_key_) {
      // The last entry of a user key in this direction.
      range_key_->range_key_only = validity_ != IterValidityState::kValid;
      if (range_key_->range_key_only) value_ = base::InternalValue();
      SetKey(uk);
      validity_ = IterValidityState::kValid;
      SaveRangeKey();
      if (!step_back()) return;
      // Tells finish_merger, which may run after this step, that the position survives even if the
      // merge deletes the point.
      range_key_boundary = true;
      continue;
    }
    err_ = InvalidKind(kind);
    validity_ = IterValidityState::kExhausted;
    return;
  }
}

// The counterpart of NextUserKey, ending on the oldest entry of the previous user key. Trailers
// ascend in this direction, so the shortcut on them does not apply and keys are compared at each
// step.
void Iterator::PrevUserKey() {
  if (iter_kv_ == nullptr) return;
  if (validity_ != IterValidityState::kValid) SetKey(iter_kv_->k.user_key);
  for (;;) {
    iter_kv_ = iter_->Prev();
    stats_.reverse_step_count[1]++;
    if (iter_kv_ == nullptr || !equal_(key_, iter_kv_->k.user_key)) break;
  }
  if (iter_kv_ == nullptr) {
    if (platform::Error err = iter_->Error(); err) {
      err_ = err;
      validity_ = IterValidityState::kExhausted;
    }
  }
}

// Finds the last visible key before key and, with a limit, at or after it. It mirrors
// SeekGEWithLimit, including the reuse of a position left by a seek in the same direction.
IterValidityState Iterator::SeekLTWithLimit(std::string_view key,
                                            std::optional<std::string_view> limit) {
  RangeKeyPrologue();
  LastOp last = last_positioning_op_;
  last_positioning_op_ = LastOp::kNone;
  requires_reposition_ = false;
  err_ = platform::Error();
  stats_.reverse_seek_count[0]++;
  if (opts_.upper_bound && cmp_(key, *opts_.upper_bound) > 0) {
    key = *opts_.upper_bound;
  } else if (opts_.lower_bound && cmp_(key, *opts_.lower_bound) < 0) {
    key = *opts_.lower_bound;
  }
  has_prefix_ = false;
  bool resume_paused = false;
  // Example: SeekLT("m") found "h", so SeekLT("k") has the same answer, as nothing visible lies
  // between "h" and "m". If nothing was found below "m", nothing lies below "k".
  if (last == LastOp::kSeekLT && cmp_(key, prefix_or_full_seek_key_) <= 0) {
    if (validity_ == IterValidityState::kExhausted ||
        (validity_ == IterValidityState::kValid && cmp_(key_, key) < 0 &&
         (!limit || cmp_(*limit, key_) <= 0))) {
      last_positioning_op_ = LastOp::kSeekLT;
      return validity_;
    }
    // SeekLT("m") with limit "f" may have paused at "c". SeekLT("e") with limit "b" then goes on
    // from "c" without an internal seek.
    if (pos_ == kRevPaused && iter_kv_ != nullptr && cmp_(iter_kv_->k.user_key, key) < 0) {
      resume_paused = true;
    }
  }
  if (!resume_paused) {
    iter_kv_ = iter_->SeekLT(key, base::kSeekLTFlagsNone);
    stats_.reverse_seek_count[1]++;
    if (platform::Error err = iter_->Error(); err) {
      err_ = err;
      validity_ = IterValidityState::kExhausted;
      return validity_;
    }
  }
  base::KeyBuf seek_key;
  seek_key.assign(key);
  FindPrevEntry(limit);
  MaybeSampleRead();
  if (!Error()) {
    prefix_or_full_seek_key_.assign(seek_key);
    last_positioning_op_ = LastOp::kSeekLT;
  }
  return validity_;
}

bool Iterator::Last() {
  RangeKeyPrologue();
  err_ = platform::Error();
  has_prefix_ = false;
  last_positioning_op_ = LastOp::kNone;
  requires_reposition_ = false;
  stats_.reverse_seek_count[0]++;
  if ((err_ = IterLastWithinBounds())) {
    validity_ = IterValidityState::kExhausted;
    return false;
  }
  FindPrevEntry(std::nullopt);
  MaybeSampleRead();
  return validity_ == IterValidityState::kValid;
}

// The counterpart of NextWithLimit. At kPrev and kRevPaused iter_ already stands on the next entry
// to examine, so only the other positions need a move first.
IterValidityState Iterator::PrevWithLimit(std::optional<std::string_view> limit) {
  stats_.reverse_step_count[0]++;
  if (err_) return validity_;
  RangeKeyPrologue();
  last_positioning_op_ = LastOp::kNone;
  requires_reposition_ = false;
  if (has_prefix_) {
    err_ = platform::errors::Newf("varnel: unsupported reverse prefix iteration");
    validity_ = IterValidityState::kExhausted;
    return validity_;
  }
  if (pos_ == kCurRev) {
    PrevUserKey();
  } else if (pos_ == kCurFwd || pos_ == kNextKey || pos_ == kFwdPaused) {
    // At kNextKey the internal iterator stands after the current key: the first step only
    // brings it back onto the key.
    // A range-key-only position inside a range key (after a seek into its middle) was never
    // an entry of the internal iterator.
    bool step_again = pos_ == kNextKey && !IsEphemeralPosition();
    // Set so that PrevUserKey leaves the key under iter_kv_ and not the one in key_, which iter_
    // may have passed.
    validity_ = IterValidityState::kExhausted;
    if (iter_kv_ == nullptr) {
      err_ = IterLastWithinBounds();
    } else {
      PrevUserKey();
    }
    if (err_) return validity_;
    // With "d" shown and iter_ on "e", the first move came back to "d" and this one passes it. If
    // iter_ had run off the end, the search for the last entry took the place of the first move.
    if (step_again) {
      PrevUserKey();
      if (err_) return validity_;
    }
  }
  FindPrevEntry(limit);
  MaybeSampleRead();
  return validity_;
}

// --- accessors, bounds, lifecycle ---

Result<std::string_view> Iterator::ValueAndErr() {
  // A separated value is fetched here, when it is asked for. If that fails, the position becomes
  // invalid and err_ keeps the reason.
  auto v = value_.Value(&lazy_value_buf_);
  if (!v) {
    err_ = v.error();
    validity_ = IterValidityState::kExhausted;
    return Unexpected(v.error());
  }
  return v->value;
}

// Hides a failure behind an empty view, so a caller who must tell it from an empty value uses
// ValueAndErr or Error.
std::string_view Iterator::Value() {
  auto v = ValueAndErr();
  return v ? *v : std::string_view();
}

// The iterator's own error comes first, then that of iter_. After Close iter_ is null, and the
// error kept from closing remains readable.
platform::Error Iterator::Error() const {
  if (err_) return err_;
  if (iter_ != nullptr) return iter_->Error();
  return platform::Error();
}

void Iterator::ProcessBounds(std::optional<std::string_view> lower,
                             std::optional<std::string_view> upper) {
  // The half in use may still be compared against by the internal iterators: fill the other.
  std::string& buf = bounds_buf_[bounds_buf_idx_];
  buf.clear();
  if (lower) buf.append(*lower);
  if (upper) buf.append(*upper);
  // The views are taken after both appends, because an append may move the buffer. Lower "b" and
  // upper "d@3" are stored as "bd@3": the first byte is the lower bound, the rest the upper.
  std::string_view all = buf;
  opts_.lower_bound.reset();
  opts_.upper_bound.reset();
  if (lower) opts_.lower_bound = all.substr(0, lower->size());
  next_prefix_not_permitted_by_upper_bound_ = false;
  if (upper) {
    opts_.upper_bound = all.substr(lower ? lower->size() : 0);
    // The split falls short of the end when the bound carries a suffix; NextPrefix is then
    // refused.
    if (split_(*opts_.upper_bound) != opts_.upper_bound->size()) {
      next_prefix_not_permitted_by_upper_bound_ = true;
    }
  }
  bounds_buf_idx_ = 1 - bounds_buf_idx_;
}

// Forgets the position but keeps the direction, given by the sign of pos_. After forward use, Next
// finds nothing more and Prev starts at the last key within the bounds; after backward use it is
// the other way round.
void Iterator::Invalidate() {
  last_positioning_op_ = LastOp::kNone;
  has_prefix_ = false;
  iter_kv_ = nullptr;
  err_ = platform::Error();
  pos_ = pos_ >= 0 ? kCurFwd : kCurRev;
  validity_ = IterValidityState::kExhausted;
  if (range_key_) {
    range_key_->iiter.Invalidate();
    range_key_->prev_pos_had_range_key = false;
  }
}

void Iterator::SetBounds(std::optional<std::string_view> lower,
                         std::optional<std::string_view> upper) {
  requires_reposition_ = true;
  auto same = [&](const std::optional<std::string_view>& a,
                  const std::optional<std::string_view>& b) {
    return a.has_value() == b.has_value() && (!a || equal_(*a, *b));
  };
  // Equal bounds leave the internal position and the last seek in place, so a following seek can
  // still reuse them.
  if (same(lower, opts_.lower_bound) && same(upper, opts_.upper_bound)) return;
  ProcessBounds(lower, upper);
  iter_->SetBounds(opts_.lower_bound, opts_.upper_bound);
  // Only range keys are read: the point stack is not below iter_.
  if (!ReadsPoints()) point_iter_->SetBounds(opts_.lower_bound, opts_.upper_bound);
  // The range-key stack gets its bounds through config, apart from the interleaving iterator above
  // it.
  if (range_key_) range_key_->config.SetBounds(opts_.lower_bound, opts_.upper_bound);
  Invalidate();
}

// Answers whether the change is beyond what the present stack can take over. In doubt the answer
// is true, which costs a rebuild but gives no wrong result.
bool Iterator::SetOptionsNeedsRebuild(const IterOptions& o) {
  // An iterator that has failed gets a new stack, which is how SetOptions recovers from the error.
  if (platform::Error err = Error(); err) return true;
  const IterOptions& c = opts_;
  if (c.only_read_guaranteed_durable != o.only_read_guaranteed_durable) return true;
  // Filters cannot be compared: a stack that read with one, or is to, is rebuilt.
  if (!c.point_key_filters.empty() || !o.point_key_filters.empty()) return true;
  if (c.range_key_masking.filter || o.range_key_masking.filter) return true;
  if (c.skip_point || o.skip_point) return true;
  if (!c.range_key_filters.empty() || !o.range_key_filters.empty()) return true;
  if (c.key_types != o.key_types || c.use_l6_filters != o.use_l6_filters) return true;
  // Only turning lazy iteration off needs a rebuild. A stack that interleaves range keys from the
  // start stays correct when laziness is allowed again.
  if (c.disable_lazy_combined_iteration != o.disable_lazy_combined_iteration &&
      !c.disable_lazy_combined_iteration) {
    return true;
  }
  const auto& cs = c.range_key_masking.suffix;
  const auto& os = o.range_key_masking.suffix;
  if (cs.has_value() != os.has_value()) return true;
  if (cs && (comparer_->CompareRangeSuffixes ? comparer_->CompareRangeSuffixes(*cs, *os)
                                             : cs->compare(*os)) != 0) {
    return true;
  }
  if (stack_->BatchGrew()) return true;
  // A lazy iterator that has not built its range-key state would miss the batch's range keys.
  if (lazy_ && !range_key_ && stack_->RangeKeysInMemory()) return true;
  return false;
}

// Either adjusts the present stack or replaces it. The option checks come before any change, so
// refused options leave the iterator as it was.
platform::Error Iterator::SetOptions(const IterOptions& o) {
  if (closed_) platform::ThrowPanic("varnel: SetOptions on a closed iterator");
  if (platform::Error err = stack_->CheckOptions(o); err) return err;
  if (o.range_key_masking.suffix.has_value() && o.key_types != IterKeyType::kPointsAndRanges) {
    return platform::errors::New("varnel: range key masking requires IterKeyTypePointsAndRanges");
  }
  requires_reposition_ = true;
  // Set by the store, not by the caller: kept across the change.
  base::Logger* const logger = opts_.logger;
  const bool no_lazy = opts_.disable_lazy_combined_iteration;
  if (!SetOptionsNeedsRebuild(o)) {
    const std::optional<std::string_view> lower = opts_.lower_bound, upper = opts_.upper_bound;
    // This copies the caller's bound views as well, so the old bounds, which view the iterator's
    // own buffer, are put back below. SetBounds would otherwise compare the new bounds with
    // themselves and change nothing.
    opts_ = o;
    opts_.logger = logger;
    opts_.disable_lazy_combined_iteration = opts_.disable_lazy_combined_iteration || no_lazy;
    // The bounds in force stay until SetBounds compares the new ones with them.
    opts_.lower_bound = lower;
    opts_.upper_bound = upper;
    SetBounds(o.lower_bound, o.upper_bound);
    // SetBounds keeps the position when the bounds are equal; with range-key state it is dropped
    // in that case too.
    if (range_key_) Invalidate();
    return platform::Error();
  }
  IterOptions next_opts = o;
  next_opts.logger = logger;
  next_opts.disable_lazy_combined_iteration = o.disable_lazy_combined_iteration || no_lazy;
  // Built before the old stack is closed, so that the old one is still whole if this kind of
  // iterator cannot be rebuilt.
  std::unique_ptr<IterStack> next = stack_->Rebuild(ctx_, next_opts);
  if (next == nullptr) {
    return platform::errors::New("varnel: SetOptions unsupported by this iterator");
  }
  // The old stacks' errors are the ones the caller recovers from: they end with them.
  if (iter_ != nullptr) {
    (void)static_cast<bool>(iter_->Close());
    // opts_ still holds the old options here, and it must: they tell whether the point stack was
    // below iter_.
    if (!ReadsPoints()) (void)static_cast<bool>(point_iter_->Close());
  }
  iter_ = point_iter_ = nullptr;
  iter_kv_ = nullptr;
  value_merger_.reset();
  value_ = base::InternalValue();
  // The interleaving iterator in range_key_ points to masking_ as its mask, so masking_ is
  // destroyed after it.
  lazy_.reset();
  range_key_.reset();
  masking_.reset();
  // The internal counters live in the stack. They are carried over so that they go on counting
  // across the rebuild.
  if (base::InternalIteratorStats* s = stack_->Stats()) {
    if (base::InternalIteratorStats* ns = next->Stats()) *ns = *s;
  }
  // The new stack holds its own references on the sources.
  (void)static_cast<bool>(stack_->Close());
  stack_ = std::move(next);
  opts_ = std::move(next_opts);
  // Copies the bounds, which until now view the caller's bytes, before InitStack passes them to
  // the new stack.
  ProcessBounds(o.lower_bound, o.upper_bound);
  Invalidate();
  InitStack();
  return platform::Error();
}

// The context is kept as well, because a later SetOptions hands it to Rebuild.
void Iterator::SetContext(base::Context* ctx) {
  ctx_ = ctx;
  iter_->SetContext(ctx);
  if (!ReadsPoints()) point_iter_->SetContext(ctx);
}

void Iterator::Stats(IteratorStats* out) const {
  *out = stats_;
  // The internal counters belong to the stack and are added to the copy on request. After Close
  // the stack is gone, and only the iterator's own counts are given.
  if (base::InternalIteratorStats* s = stack_ ? stack_->Stats() : nullptr) {
    out->internal_stats = *s;
  }
}

IteratorMetrics Iterator::Metrics() const {
  IteratorMetrics m;
  // The number of merged levels is reported only while iter_ is the stack's top itself, as in
  // reading points alone. Through a wrapper or after Close the answer is 1.
  m.read_amp = stack_ && iter_ != nullptr && iter_ == stack_->Top() ? stack_->MergedLevels() : 1;
  return m;
}

// Samples reads at random distances that average about one period, measured in bytes of keys and
// values read. With 30 bytes left and a read of 100, a draw of 700 makes 730: the loop samples
// once, ends, and leaves 630. A read longer than several intervals is sampled several times.
void Iterator::SampleReadSlow() {
  const uint64_t read = key_.size() + value_.LazyValue().Len();
  const uint64_t period = uint64_t(read_sampling_period_);
  while (bytes_until_read_sampling_ < read) {
    bytes_until_read_sampling_ += platform::random::Intn(2 * period);
    // A new iterator's first read is not always sampled: only as often as a read of its
    // size in the middle of an interval would be.
    if (!initial_sample_passed_) {
      // For a first interval of 1000 bytes and a read of 100, the sample is taken about one time
      // in ten.
      initial_sample_passed_ = true;
      if (bytes_until_read_sampling_ > read &&
          platform::random::Intn(bytes_until_read_sampling_) > read) {
        continue;
      }
    }
    stack_->SampleRead(key_, pos_ >= 0);
  }
  // Cannot wrap below zero: the loop ends only when the count is at least read.
  bytes_until_read_sampling_ -= read;
}

void Iterator::ResetStats() {
  stats_ = IteratorStats();
  if (base::InternalIteratorStats* s = stack_ ? stack_->Stats() : nullptr) {
    *s = base::InternalIteratorStats();
  }
}

platform::Result<std::unique_ptr<Iterator>> IterStack::Clone(base::Context*, const IterOptions&,
                                                             bool) {
  return platform::Unexpected(platform::errors::New("cannot Clone a closed Iterator"));
}

platform::Result<std::unique_ptr<Iterator>> Iterator::Clone(const CloneOptions& o) {
  return CloneWithContext(nullptr, o);
}

// Without options of its own the clone takes this iterator's present ones, bounds included.
platform::Result<std::unique_ptr<Iterator>> Iterator::CloneWithContext(base::Context* ctx,
                                                                       const CloneOptions& o) {
  if (closed_ || !stack_) {
    return platform::Unexpected(platform::errors::New("cannot Clone a closed Iterator"));
  }
  // The clone copies the bounds into its own buffers before this call returns.
  return stack_->Clone(ctx, o.iter_options != nullptr ? *o.iter_options : opts_,
                       o.refresh_batch_view);
}

// Closes all parts even if one fails and returns the first error, which may be one that was
// already set. A second call panics, and the destructor checks closed_ to avoid that.
platform::Error Iterator::Close() {
  if (closed_) platform::ThrowPanic("varnel: iterator closed twice");
  closed_ = true;
  if (iter_ != nullptr) {
    // Closes the point stack and the range-key stack below it.
    if (platform::Error err = iter_->Close(); err && !err_) err_ = err;
    if (!ReadsPoints()) {
      if (platform::Error err = point_iter_->Close(); err && !err_) err_ = err;
    }
    iter_ = nullptr;
    point_iter_ = nullptr;
  }
  iter_kv_ = nullptr;
  value_merger_.reset();
  // The value may depend on a table iterator or the merger, so it is cleared before the stack is
  // released.
  value_ = base::InternalValue();
  // Released after the internal iterators are closed: it keeps their sources alive.
  if (stack_) {
    if (platform::Error err = stack_->Close(); err && !err_) err_ = err;
    stack_.reset();
  }
  return err_;
}

}  // namespace varnel
