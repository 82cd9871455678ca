// Iterator: the user iterator of a store. It walks an internal stack of merged sources and
// shows one entry per user key: the newest value, deletions hidden, MERGE operands folded
// through the store's merger, within its bounds and, after SeekPrefixGE, within one prefix.
//
// Key and value views are valid until the next positioning call, SetBounds or Close. Once a
// positioning returns false, Error tells a failure from exhaustion; an error stays until the
// next absolute positioning (a seek, First or Last). Close must be called exactly once.
//
// With range keys (IterOptions::key_types), the iterator also stops at the start of every
// range key and reports, at each position, whether a point key, a range key or both are
// present; RangeBounds and RangeKeys describe the range key covering the position.
//
// Thread-safety: one thread at a time; positioning takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/iterator_stats.h"
#include "varnel/internal/base/key_buf.h"
#include "varnel/internal/base/lazy_value.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/base/recycled.h"
#include "varnel/internal/bytealloc/bytealloc.h"
#include "varnel/internal/keyspan/interleaving_iter.h"
#include "varnel/internal/rangekeystack/rangekeystack.h"
#include "varnel/iter_options.h"
#include "varnel/range_del_setter.h"
#include "varnel/sstable/block_property.h"

namespace varnel {

enum class IterValidityState : int8_t {
  kExhausted = 0,
  kValid = 1,
  kAtLimit = 2,  // stopped early at the limit: no current key, the caller may go on
};

// One suffix of a range key and the value it carries.
struct RangeKeyData {
  std::string_view suffix;
  std::string_view value;
};

namespace redact {
class Printer;
}  // namespace redact

struct RangeKeyIteratorStats {
  int64_t count = 0;             // range keys met (one per suffix)
  int64_t contained_points = 0;  // point keys met inside range keys
  int64_t skipped_points = 0;    // of those, points hidden by masking
  void Merge(const RangeKeyIteratorStats& o) {
    count += o.count;
    contained_points += o.contained_points;
    skipped_points += o.skipped_points;
  }
  // "range keys: 3, contained points: 10 (2 skipped)". Every value is safe: the redactable
  // form is the same text.
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

// Index 0 counts the public operations, index 1 the calls made on the internal stack.
struct IteratorStats {
  int64_t forward_seek_count[2] = {};
  int64_t reverse_seek_count[2] = {};
  int64_t forward_step_count[2] = {};
  int64_t reverse_step_count[2] = {};
  base::InternalIteratorStats internal_stats;
  RangeKeyIteratorStats range_key_stats;

  void Merge(const IteratorStats& o);
  // "seeked 2 times (1 internal); stepped 10 times (12 internal)", the long form "seeked 3
  // times (2 fwd/1 rev, internal: 2 fwd/1 rev)" once a reverse operation was counted, then the
  // internal statistics and the range-key counters when any is not zero. Every value is safe:
  // the redactable form is the same text.
  std::string String() const;
  void SafeFormat(redact::Printer& p) const;
};

struct IteratorMetrics {
  // Sources the iterator merges: the levels of its merging iterator, 1 when it reads through
  // another kind of stack top (range keys interleaved, a failed stack).
  int read_amp = 0;
};

class Iterator;

// What a clone reads with.
struct CloneOptions {
  // The clone's options; nullptr: the source's (its bounds included).
  const IterOptions* iter_options = nullptr;
  // Over an indexed batch: the clone also sees the entries added to the batch since the
  // source was made.
  bool refresh_batch_view = false;
};

// What an iterator reads through: the internal stack and what keeps its sources alive.
// Destroyed by the iterator's Close, after the stack is closed.
class IterStack {
 public:
  virtual ~IterStack() = default;
  virtual base::InternalIterator* Top() = 0;
  // Where the internal iterators add their statistics, or nullptr.
  virtual base::InternalIteratorStats* Stats() { return nullptr; }
  // Releases what the stack holds beyond its iterators, after the top was closed.
  virtual platform::Error Close() { return platform::Error(); }

  // A new iterator over the same sources (the same read state or version, batch and sequence
  // number) with o; ctx for its reads. Stacks that cannot be cloned say so.
  virtual platform::Result<std::unique_ptr<Iterator>> Clone(base::Context* ctx,
                                                            const IterOptions& o,
                                                            bool refresh_batch_view);

  // Refuses options this stack cannot read with.
  virtual platform::Error CheckOptions(const IterOptions& o) {
    (void)o;
    return platform::Error();
  }
  // A stack over the same sources read with o (the batch at its current length), for an
  // iterator whose options changed. Called while this stack's iterators are open; they and
  // this stack are closed after. Stacks that cannot be rebuilt return nullptr.
  virtual std::unique_ptr<IterStack> Rebuild(base::Context* ctx, const IterOptions& o) {
    (void)ctx;
    (void)o;
    return nullptr;
  }
  // Whether the batch read holds entries added since the stack was built.
  virtual bool BatchGrew() { return false; }

  // The sources the stack's top merges; 1 for a top that merges nothing.
  virtual int MergedLevels() { return 1; }

  // Read sampling. The bytes an iterator returns between two samples of its position; <= 0:
  // the stack takes no samples.
  virtual int64_t ReadSamplingPeriod() { return 0; }
  // A sample of the position at user key `key`, reached by a forward (or backward)
  // positioning: a table that samples find read through beside a lower level's table often
  // enough becomes a candidate for a read-triggered compaction, which the stack hands to the
  // store when it closes.
  virtual void SampleRead(std::string_view key, bool forward) {
    (void)key;
    (void)forward;
  }

  // Range keys. Adds one span iterator per source of range keys to cfg, newest first: the
  // batch, each memtable, then a level iterator (from cfg->NewLevelIter()) per L0 sub-level
  // and level holding range keys. Called once, when range keys are first read; what it adds
  // must stay alive until Close.
  virtual void AddRangeKeySources(rangekeystack::UserIteratorConfig* cfg) { (void)cfg; }
  // Whether a source read from the start (the batch, a memtable) holds range keys, so that
  // combined iteration cannot wait for the point stack to meet a table with some.
  virtual bool RangeKeysInMemory() { return false; }
  // The state the point stack's level and merging iterators share to report tables with
  // range keys; nullptr when they report none (iteration then combines from the start).
  virtual CombinedIterState* LazyCombinedState() { return nullptr; }
  // Hands the range-key mask to the tables the point stack opens, so that they can skip
  // blocks it hides whole. Called once, before the first positioning; f outlives the stack.
  virtual void SetMaskFilter(sstable::BoundLimitedBlockPropertyFilter* f) { (void)f; }
};

class Iterator : public base::Recycled<Iterator> {
 public:
  struct Parts {
    std::unique_ptr<IterStack> stack;
    const base::Comparer* comparer = nullptr;
    const base::Merger* merger = nullptr;  // nullptr: the default merger
    IterOptions opts;                      // the bounds are copied
    base::Context* ctx = nullptr;
    // Range keys at or above it are invisible (batch range keys excepted).
    base::SeqNum seq_num = base::kSeqNumMax;
  };
  explicit Iterator(Parts&& parts);
  // An iterator over nothing that only keeps stack until it is closed: the closer of a point
  // read whose value stack holds.
  static std::unique_ptr<Iterator> NewCloser(std::unique_ptr<IterStack> stack);
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  // Closes the iterator when Close was not called (its error is lost).
  ~Iterator();

  bool First();
  bool Last();
  bool SeekGE(std::string_view key) {
    return SeekGEWithLimit(key, std::nullopt) == IterValidityState::kValid;
  }
  // The first visible key at or after key; stops (at limit) at a key at or after limit.
  IterValidityState SeekGEWithLimit(std::string_view key, std::optional<std::string_view> limit);
  // The first visible key at or after key that shares its prefix; enters prefix mode.
  bool SeekPrefixGE(std::string_view key);
  bool SeekLT(std::string_view key) {
    return SeekLTWithLimit(key, std::nullopt) == IterValidityState::kValid;
  }
  // The last visible key before key; stops (at limit) at a key before limit.
  IterValidityState SeekLTWithLimit(std::string_view key, std::optional<std::string_view> limit);
  bool Next() { return NextWithLimit(std::nullopt) == IterValidityState::kValid; }
  IterValidityState NextWithLimit(std::optional<std::string_view> limit);
  bool Prev() { return PrevWithLimit(std::nullopt) == IterValidityState::kValid; }
  IterValidityState PrevWithLimit(std::optional<std::string_view> limit);
  // The first visible key whose prefix differs from the current key's.
  bool NextPrefix();

  bool Valid() const { return validity_ == IterValidityState::kValid && !requires_reposition_; }
  std::string_view Key() const { return key_; }
  // The current value, fetched when it lies in a value block or blob file. A failed fetch
  // makes the iterator exhausted with that error.
  platform::Result<std::string_view> ValueAndErr();
  std::string_view Value();
  const base::LazyValue& LazyValue() const { return value_.LazyValue(); }
  platform::Error Error() const;

  // Whether the range key at this position differs from the one at the previous position
  // (including appearing or disappearing, or one not shown because that position was not
  // valid).
  bool RangeKeyChanged() const;
  struct PointAndRange {
    bool has_point = false;
    bool has_range = false;
  };
  // What the current position holds; both false when not valid.
  PointAndRange HasPointAndRange() const;
  // The bounds of the range key covering the position, absent when none; valid until the
  // next positioning.
  std::optional<std::string_view> RangeStart() const;
  std::optional<std::string_view> RangeEnd() const;
  // The range key's suffixes and values in ascending suffix order; empty when none. Valid
  // until the next positioning.
  std::span<const RangeKeyData> RangeKeys() const;

  // New bounds (absent: unbounded); the iterator must be positioned again.
  void SetBounds(std::optional<std::string_view> lower, std::optional<std::string_view> upper);
  // New options, bounds included; the iterator must be positioned again. The stacks are kept
  // where the change allows and rebuilt otherwise, which also recovers from an error and
  // shows the entries added to an indexed batch since the iterator was made. Options the
  // iterator cannot read with are refused with an error and change nothing.
  [[nodiscard]] platform::Error SetOptions(const IterOptions& o);
  void SetContext(base::Context* ctx);
  void Stats(IteratorStats* out) const;
  void ResetStats();
  IteratorMetrics Metrics() const;

  // Releases everything; the first error met over the iterator's life or while closing.
  [[nodiscard]] platform::Error Close();

  // An independent iterator over the same data, unpositioned; the source's position and
  // statistics are not copied. Fails with "cannot Clone a batch-only Iterator" and "cannot
  // Clone a closed Iterator". Clone reads with the background context.
  platform::Result<std::unique_ptr<Iterator>> Clone(const CloneOptions& o);
  platform::Result<std::unique_ptr<Iterator>> CloneWithContext(base::Context* ctx,
                                                               const CloneOptions& o);

 private:
  class LazyCombinedIter;
  class Masking;
  struct RangeKeyState;
  struct CloserTag {};
  Iterator(CloserTag, std::unique_ptr<IterStack> stack);

  enum Pos : int8_t {
    kCurFwd = 0,
    kNextKey = 1,
    kFwdPaused = 2,
    kPrev = -1,
    kCurRev = -2,
    kRevPaused = -3,
  };
  enum class LastOp : int8_t { kNone = 0, kSeekPrefixGE = 1, kSeekGE = 2, kSeekLT = 3 };

  void FindNextEntry(std::optional<std::string_view> limit);
  void FindPrevEntry(std::optional<std::string_view> limit);
  void NextUserKey();
  void PrevUserKey();
  bool MergeForward(std::string_view user_key);
  void MergeNext(base::ValueMerger* m);
  // The merged value; *del when the merger turned it into a deletion.
  platform::Error FinishMerger(bool* del);
  platform::Error IterFirstWithinBounds();
  platform::Error IterLastWithinBounds();
  void InternalNextPrefix(size_t n);
  IterValidityState NextPrefixInternal();
  void ProcessBounds(std::optional<std::string_view> lower, std::optional<std::string_view> upper);
  void Invalidate();
  // Installs the stack's top: bounds, lazy combined iteration and the range-key state.
  void InitStack();
  bool SetOptionsNeedsRebuild(const IterOptions& o);
  void SetKey(std::string_view k) {
    key_buf_.assign(k);
    key_ = key_buf_;
  }
  // Copies the entry's value so that it outlives the internal iterator's next step.
  platform::Error CopyValue(const base::InternalValue& v);
  platform::Error CloseMerger();
  std::string_view PrefixOf(std::string_view k) const { return k.substr(0, split_(k)); }

  bool ReadsRanges() const { return opts_.key_types != IterKeyType::kPointsOnly; }
  bool ReadsPoints() const { return opts_.key_types != IterKeyType::kRangesOnly; }
  // Builds the range-key stack and the interleaving iterator over point_iter.
  void InitRangeKeyState(base::InternalIterator* point_iter);
  void RangeKeyPrologue();
  // Inline because every positioning calls it, and most iterators read no range keys.
  void SaveRangeKey() {
    if (range_key_ && ReadsRanges()) SaveRangeKeySpan();
  }
  void SaveRangeKeySpan();
  bool NextPointCurrentUserKey();
  bool RangeKeyWithinLimit(std::string_view limit) const;
  bool IsEphemeralPosition() const;
  // Inline because every positioning calls it; the slow half runs once per sampled interval.
  void MaybeSampleRead() {
    if (read_sampling_period_ > 0 && validity_ == IterValidityState::kValid) SampleReadSlow();
  }
  void SampleReadSlow();
  bool SkipPoint(const base::InternalKV* kv) const {
    return opts_.skip_point && kv->Kind() != base::InternalKeyKind::kRangeKeySet &&
           opts_.skip_point(kv->k.user_key);
  }

  std::unique_ptr<IterStack> stack_;
  base::InternalIterator* iter_ = nullptr;
  // The point stack; iter_ itself unless range keys are read.
  base::InternalIterator* point_iter_ = nullptr;
  base::SeqNum seq_num_;
  std::unique_ptr<RangeKeyState> range_key_;
  std::unique_ptr<Masking> masking_;
  std::unique_ptr<LazyCombinedIter> lazy_;
  // The prefix the range-key stack follows while has_prefix_ is set.
  std::string_view prefix_view_;
  base::Context* ctx_ = nullptr;
  const base::Comparer* comparer_;
  // The comparer's own functions, which outlive the iterator: copying them would cost every
  // iterator (and every point read's closer) three calls through their managers.
  const base::Compare& cmp_;
  const base::Equal& equal_;
  const base::Split& split_;
  const base::Merger* merger_;
  IterOptions opts_;  // bounds view bounds_buf_[1 - bounds_buf_idx_]
  std::string bounds_buf_[2];
  int bounds_buf_idx_ = 0;
  bool next_prefix_not_permitted_by_upper_bound_ = false;

  platform::Error err_;
  base::KeyBuf key_buf_;  // inline for short keys: a point read copies its key without allocating
  std::string_view key_;
  base::InternalValue value_;
  std::string value_buf_;
  std::string lazy_value_buf_;
  // Holds the bytes of a merged value until the next search.
  std::unique_ptr<base::ValueMerger> value_merger_;
  base::InternalKV* iter_kv_ = nullptr;
  base::KeyBuf prefix_or_full_seek_key_;  // inline for short keys, as key_buf_
  std::string successor_buf_;  // the next prefix of NextPrefix, before it is copied above
  IteratorStats stats_;
  int64_t read_sampling_period_ = 0;  // the stack's; <= 0: no sampling
  // Bytes of keys and values still to be returned before the next sample.
  uint64_t bytes_until_read_sampling_ = 0;
  bool initial_sample_passed_ = false;
  IterValidityState validity_ = IterValidityState::kExhausted;
  bool requires_reposition_ = false;
  Pos pos_ = kCurFwd;
  bool has_prefix_ = false;
  LastOp last_positioning_op_ = LastOp::kNone;
  bool closed_ = false;
};

}  // namespace varnel
