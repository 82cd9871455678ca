// The compaction iterator: turns the sorted internal keys a flush or compaction reads into the
// keys it writes. Per user key and snapshot stripe only what a reader of that stripe can see
// survives: the newest version, merge operands folded, single deletes paired with their value,
// sized deletes checked against what they delete, tombstones dropped where nothing beneath them
// is left to hide, and sequence numbers zeroed where no reader can tell. Range deletions and
// range keys come as span boundary keys, each with its span reduced per stripe.
//
// Calling order: construction, First, Next until it yields nullptr, Close (which gives the
// error, if any). The yielded key and value are valid until the next call; the span returned by
// Span until the next call. One task; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/compact/snapshots.h"
#include "varnel/internal/compact/splitting.h"
#include "varnel/internal/compact/tombstone_elision.h"
#include "varnel/internal/keyspan/interleaving_iter.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::compact {

struct IterConfig {
  const base::Comparer* comparer = nullptr;
  // Starts a value merger for (user key, newest operand); the default merger when empty.
  std::function<platform::Result<std::unique_ptr<base::ValueMerger>>(std::string_view,
                                                                     std::string_view)>
      merge;
  Snapshots snapshots;
  // Where point tombstones and range deletions may be dropped.
  TombstoneElision tombstone_elision;
  // Where RANGEKEYUNSET and RANGEKEYDEL may be dropped.
  TombstoneElision range_key_elision;
  // No older data lies beneath the output for these keys: sequence numbers may become zero.
  bool is_bottommost_data_layer = false;
  // A SINGLEDEL found nothing beneath it, or another deletion.
  std::function<void(std::string_view user_key)> ineffectual_single_delete_callback;
  // A SINGLEDEL met a value that was itself written over another value.
  std::function<void(std::string_view user_key)> nondeterministic_single_delete_callback;
  // A DELSIZED deleted something of another size than it declared.
  std::function<void(std::string_view user_key, uint64_t elided_size, uint64_t expected_size)>
      missized_delete_callback;
};

struct IterStats {
  uint64_t count_missized_dels = 0;
};

class Iter {
 public:
  // Takes the point iterator and the fragment iterators (either may be null) and closes them in
  // Close.
  Iter(std::unique_ptr<base::InternalIterator> points, keyspan::FragmentIteratorPtr range_dels,
       keyspan::FragmentIteratorPtr range_keys, IterConfig cfg);
  Iter(const Iter&) = delete;
  Iter& operator=(const Iter&) = delete;
  ~Iter();

  base::InternalKV* First();
  base::InternalKV* Next();
  // The reduced span of the span boundary key just yielded.
  const keyspan::Span* Span() const { return &span_; }
  // The key just yielded survives only because an open snapshot can see it.
  bool SnapshotPinned() const { return snapshot_pinned_; }
  // The key just yielded is deleted by a range deletion that only a snapshot hides.
  bool ForceObsoleteDueToRangeDel() const { return force_obsolete_due_to_range_del_; }
  const IterStats& Stats() const { return stats_; }
  const base::Comparer* comparer() const { return cfg_.comparer; }
  // Where output splitters register their boundaries.
  Frontiers* frontiers() { return &frontiers_; }
  platform::Error Close();

 private:
  enum class StripeChange : uint8_t { kNewKey = 0, kNewStripe = 1, kNone = 2 };
  enum class Pos : uint8_t { kCurrent = 0, kNext = 1 };
  enum class Cover : uint8_t { kNone = 0, kHidden = 1, kVisible = 2 };

  void IterNext();
  void SetStripe();
  StripeChange NextInStripe();
  void SkipInStripe();
  Cover TombstoneCovers(const base::InternalKey& key, base::SeqNum stripe_bound) const;
  void SetLastRangeDelSpan(const keyspan::Span& span);
  void SaveKey();
  void SaveValue();
  bool IsBottommostSnapshotStripe() const {
    return cfg_.is_bottommost_data_layer && cur_snapshot_idx_ == 0;
  }
  base::InternalKV* SetNext();
  enum class MergeResult : uint8_t { kYield, kError, kDeleted };
  MergeResult Merge();
  bool SingleDeleteNext();
  void SkipDueToSingleDeleteElision();
  base::InternalKV* DeleteSizedNext();
  void SetError(platform::Error err) {
    if (!err_) err_ = std::move(err);
  }

  base::Compare cmp_;
  base::Compare cmp_range_suffix_;
  base::Equal equal_;
  IterConfig cfg_;
  std::unique_ptr<base::InternalIterator> points_;
  std::unique_ptr<keyspan::InterleavingIter> range_del_interleaving_;
  std::unique_ptr<keyspan::InterleavingIter> range_key_interleaving_;
  base::InternalIterator* iter_ = nullptr;
  bool closed_ = false;

  PointTombstoneElider del_elider_;
  RangeDelSpanCompactor range_del_compactor_;
  RangeKeySpanCompactor range_key_compactor_;

  platform::Error err_;
  base::InternalKV kv_;
  base::InternalKeyTrailer key_trailer_ = 0;
  std::unique_ptr<base::ValueMerger> value_closer_;
  std::string key_buf_;
  std::string value_buf_;
  std::string operand_buf_;
  base::LazyFetcher value_fetcher_;
  base::InternalKV* iter_kv_ = nullptr;
  StripeChange iter_stripe_change_ = StripeChange::kNewKey;
  bool skip_ = false;
  Pos pos_ = Pos::kCurrent;
  bool snapshot_pinned_ = false;
  bool force_obsolete_due_to_range_del_ = false;
  size_t cur_snapshot_idx_ = 0;
  base::SeqNum cur_snapshot_seq_num_ = 0;

  Frontiers frontiers_;
  keyspan::Span last_range_del_span_;
  Frontier last_range_del_span_frontier_;
  keyspan::Span span_;
  IterStats stats_;
};

}  // namespace varnel::compact
