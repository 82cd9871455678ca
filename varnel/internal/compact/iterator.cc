/*
 * Keeps one key of lookahead over a sorted input: the key to be written is saved in kv_ while
 * iter_kv_ moves on through older versions to learn what the saved key must become. Next takes the
 * key at hand, lets range deletions and elision drop it, and otherwise passes it to the handler
 * for its kind. The handlers move the input through NextInStripe, which tells them whether it is
 * still within the same user key and snapshot stripe. Between calls, pos_ records whether the
 * input already stands past the yielded key, and skip_ whether the rest of its stripe must be
 * dropped first. The first error stays in err_, ends the iteration and comes back from Close.
 */
#include "varnel/internal/compact/iterator.h"

#include <utility>

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"

namespace varnel::compact {

using base::InternalKey;
using base::InternalKeyKind;
using base::InternalKV;
using base::SeqNum;

namespace {

[[noreturn]] void Unreachable(const char* text) { platform::ThrowPanic(text); }

bool IsPointTombstone(InternalKeyKind k) {
  return k == InternalKeyKind::kDelete || k == InternalKeyKind::kSingleDelete ||
         k == InternalKeyKind::kDeleteSized;
}

bool IsPointValue(InternalKeyKind k) {
  return k == InternalKeyKind::kSet || k == InternalKeyKind::kMerge ||
         k == InternalKeyKind::kSetWithDelete;
}

// A kind that does not belong here points to damaged data, so it is reported as corruption; broken
// key order gets an assertion failure in NextInStripe instead.
platform::Error InvalidKind(InternalKeyKind k) {
  return base::CorruptionErrorf("invalid internal key kind: %d", int(k));
}

}  // namespace

Iter::Iter(std::unique_ptr<base::InternalIterator> points, keyspan::FragmentIteratorPtr range_dels,
           keyspan::FragmentIteratorPtr range_keys, IterConfig cfg)
    : cfg_(std::move(cfg)), points_(std::move(points)) {
  if (!cfg_.merge) cfg_.merge = base::DefaultMerger()->Merge;
  // Empty callbacks become no-ops here, so the handlers can call them without a check.
  if (!cfg_.ineffectual_single_delete_callback) {
    cfg_.ineffectual_single_delete_callback = [](std::string_view) {};
  }
  if (!cfg_.nondeterministic_single_delete_callback) {
    cfg_.nondeterministic_single_delete_callback = [](std::string_view) {};
  }
  if (!cfg_.missized_delete_callback) {
    cfg_.missized_delete_callback = [](std::string_view, uint64_t, uint64_t) {};
  }
  cmp_ = cfg_.comparer->Compare;
  cmp_range_suffix_ = cfg_.comparer->CompareRangeSuffixes;
  equal_ = cfg_.comparer->Equal;
  // iter_ names the outermost layer. Each interleaving iterator below takes the current iter_ as
  // its input and then replaces it, so with both span inputs the range keys wrap the range
  // deletions, which wrap the points.
  iter_ = points_.get();
  if (range_dels) {
    range_del_interleaving_ = std::make_unique<keyspan::InterleavingIter>();
    range_del_interleaving_->Init(cfg_.comparer, iter_, std::move(range_dels), {});
    iter_ = range_del_interleaving_.get();
  }
  if (range_keys) {
    range_key_interleaving_ = std::make_unique<keyspan::InterleavingIter>();
    range_key_interleaving_->Init(cfg_.comparer, iter_, std::move(range_keys), {});
    iter_ = range_key_interleaving_.get();
  }
  frontiers_.Init(cmp_);
  del_elider_.Init(cmp_, cfg_.tombstone_elision);
  // The pointers must go to cfg_ and not to the parameter cfg, which the initializer list has
  // already moved from.
  range_del_compactor_ = RangeDelSpanCompactor(cmp_, &cfg_.snapshots, &cfg_.tombstone_elision);
  range_key_compactor_ =
      RangeKeySpanCompactor(cmp_, cmp_range_suffix_, &cfg_.snapshots, &cfg_.range_key_elision);
  // Starts with no key to wait for; SetLastRangeDelSpan gives it the end of each new span. Once
  // Next advances the frontiers that far, the callback empties the span. TombstoneCovers depends
  // on this, because it never compares user keys with the span's bounds.
  last_range_del_span_frontier_.Init(&frontiers_, std::nullopt, [this](std::string_view) {
    // Span ends are exclusive: a key at the end is no longer covered.
    last_range_del_span_.Reset();
    return std::optional<std::string_view>();
  });
  key_buf_.reserve(8);
}

// An error met while closing here is lost, so a caller that needs it must call Close itself.
Iter::~Iter() {
  if (!closed_) (void)Close();
}

void Iter::IterNext() {
  iter_kv_ = iter_->Next();
  // A null key means either the end or a failure. Passing on an empty error at the end does no
  // harm, since err_ then stays empty.
  if (iter_kv_ == nullptr) SetError(iter_->Error());
}

// Index 0 is the oldest stripe, and the index grows with newer sequence numbers. With one snapshot
// at 4, a key at 3 falls in stripe 0 and a key at 5 in a newer one.
void Iter::SetStripe() {
  std::tie(cur_snapshot_idx_, cur_snapshot_seq_num_) =
      cfg_.snapshots.IndexAndSeqNum(iter_kv_->SeqNum());
}

// Steps to the next version that the saved key has to reckon with. kNone means an older version in
// the same stripe, kNewStripe the same user key in an older stripe, and kNewKey another user key,
// the end or an error. SaveKey must have run for the current key, since the comparison is with kv_
// and key_trailer_. After kNewKey iter_kv_ may be null.
Iter::StripeChange Iter::NextInStripe() {
  const size_t orig_idx = cur_snapshot_idx_;
  for (;;) {
    IterNext();
    if (iter_kv_ == nullptr) return iter_stripe_change_ = StripeChange::kNewKey;
    // Rebuilt from key_trailer_ because the handlers may already have changed the kind or zeroed
    // the sequence number in kv_.k, which would spoil the order check below.
    const InternalKey saved{kv_.k.user_key, key_trailer_};
    if (saved.IsExclusiveSentinel() || !equal_(iter_kv_->k.user_key, kv_.k.user_key)) {
      SetStripe();
      return iter_stripe_change_ = StripeChange::kNewKey;
    }
    const SeqNum saved_seq = base::TrailerSeqNum(key_trailer_);
    const InternalKeyKind kind = iter_kv_->Kind();
    // Versions of one user key must have strictly falling sequence numbers. Equal numbers fail,
    // and so does anything that follows a version at 0. Range deletions are let through here so
    // that the kind check further down reports them as corruption.
    if (!(saved_seq != 0 && saved_seq > iter_kv_->SeqNum()) &&
        base::TrailerKind(key_trailer_) != InternalKeyKind::kRangeDelete &&
        kind != InternalKeyKind::kRangeDelete) {
      SetError(
          platform::errors::AssertionFailedf("varnel: invariant violation: %s and %s out of order",
                                             saved.String().c_str(), iter_kv_->k.String().c_str()));
      iter_kv_ = nullptr;
      return iter_stripe_change_ = StripeChange::kNewKey;
    }
    SetStripe();
    if (IsPointTombstone(kind) || IsPointValue(kind)) {
      // The stripe test comes before the coverage test: a key that opens an older stripe has to
      // reach Next, which decides on its coverage afresh. Within the stripe, versions a visible
      // range deletion covers are passed over as if absent, so they never count as the partner of
      // a point tombstone or as a merge operand.
      if (cur_snapshot_idx_ != orig_idx) return iter_stripe_change_ = StripeChange::kNewStripe;
      if (TombstoneCovers(iter_kv_->k, cur_snapshot_seq_num_) == Cover::kVisible) continue;
      return iter_stripe_change_ = StripeChange::kNone;
    }
    // A range kind within a stripe can only come from damaged point data: boundaries of the
    // span inputs sort before every point key of their user key.
    iter_kv_ = nullptr;
    SetError(InvalidKind(kind));
    return iter_stripe_change_ = StripeChange::kNewKey;
  }
}

// Drops the remaining versions of the saved key in this stripe. It leaves the input on the first
// key outside it, or at null, with skip_ cleared and the reason in iter_stripe_change_.
void Iter::SkipInStripe() {
  skip_ = true;
  while (NextInStripe() == StripeChange::kNone) {
    if (err_) platform::ThrowPanic(err_.Message());
  }
  skip_ = false;
}

// Finds the newest range deletion that the stripe can see and compares it with the key. kHidden
// means a newer deletion exists but lies beyond the stripe's bound. With deletions at #15 and #4,
// a point at #5 and a bound of 10, #15 is out of sight and #4 is too old, so the point is kHidden
// and must be kept.
Iter::Cover Iter::TombstoneCovers(const InternalKey& key, SeqNum stripe_bound) const {
  const auto& keys = last_range_del_span_.keys;
  if (keys.empty()) return Cover::kNone;
  // keys[0] is the newest, so if it does not beat the key, none of the others can.
  if (keys[0].SeqNum() <= key.SeqNum()) return Cover::kNone;
  for (const keyspan::Key& k : keys) {
    if (k.VisibleAt(stripe_bound)) {
      return k.SeqNum() > key.SeqNum() ? Cover::kVisible : Cover::kHidden;
    }
  }
  return Cover::kHidden;
}

void Iter::SetLastRangeDelSpan(const keyspan::Span& span) {
  // TombstoneCovers relies on this order, both for its early exit on keys[0] and for stopping at
  // the first visible key.
  for (size_t i = 1; i < span.keys.size(); i++) {
    if (span.keys[i - 1].trailer < span.keys[i].trailer) {
      Unreachable("varnel: span's keys unexpectedly not in trailer order");
    }
  }
  last_range_del_span_.CopyFrom(span);
  last_range_del_span_frontier_.Update(last_range_del_span_.end);
}

void Iter::SaveKey() {
  key_buf_.assign(iter_kv_->k.user_key);
  kv_.k = InternalKey{key_buf_, iter_kv_->k.trailer};
  key_trailer_ = iter_kv_->k.trailer;
}

// Makes the value independent of the input's position, so it must run before NextInStripe. On
// failure the error goes to err_ and the value is left empty.
void Iter::SaveValue() {
  const base::InternalValue& v = iter_kv_->v;
  if (v.IsBlobValueHandle()) {
    // A blob handle is carried to the output as it is; the value stays in its blob file.
    const base::LazyValue& lv = v.LazyValue();
    value_buf_.assign(lv.value_or_handle);
    value_fetcher_ = *lv.fetcher;
    kv_.v = base::InternalValue(base::LazyValue{value_buf_, &value_fetcher_});
    return;
  }
  platform::Result<base::FetchedValue> r = v.Value(&value_buf_);
  if (!r) {
    SetError(r.error());
    kv_.v = base::InternalValue::MakeInPlace({});
    return;
  }
  // The fetched bytes may lie outside value_buf_, in memory tied to the input; only bytes that
  // already start at the buffer need no copy.
  if (!r->caller_owned || r->value.data() != value_buf_.data()) {
    value_buf_.assign(r->value);
  }
  kv_.v = base::InternalValue::MakeInPlace(std::string_view(value_buf_.data(), r->value.size()));
}

InternalKV* Iter::First() {
  if (err_) return nullptr;
  iter_kv_ = iter_->First();
  if (iter_kv_ == nullptr) {
    SetError(iter_->Error());
  } else {
    // Later moves set the stripe inside NextInStripe; the first key has to get it here.
    SetStripe();
  }
  // Makes Next handle the key at hand instead of stepping past it.
  pos_ = Pos::kNext;
  iter_stripe_change_ = StripeChange::kNewKey;
  return Next();
}

InternalKV* Iter::Next() {
  if (err_) return nullptr;
  // Frees the merger that backs the value yielded by the previous call.
  value_closer_.reset();
  if (pos_ == Pos::kCurrent) {
    // The stripe is dropped only now and not when skip_ was set, so that the input had not moved
    // while the caller was using the yielded key and value.
    if (skip_) {
      SkipInStripe();
    } else {
      NextInStripe();
    }
  } else if (skip_) {
    Unreachable("compaction iterator has skip=true, but iterator is at iterPosNext");
  }
  for (;;) {
    // The key being handled is the input's current one.
    pos_ = Pos::kCurrent;
    if (iter_kv_ == nullptr) return nullptr;
    // Must come before the coverage checks: it clears a range deletion span that ends at or before
    // this key.
    frontiers_.Advance(iter_kv_->k.user_key);
    // Arriving through a stripe change means that a newer version of the same user key came
    // before, so only a snapshot can keep this one alive.
    snapshot_pinned_ = iter_stripe_change_ == StripeChange::kNewStripe;
    const InternalKeyKind kind = iter_kv_->Kind();

    if (base::IsRangeKindSentinel(kind)) {
      if (skip_) Unreachable("varnel: compaction iterator: skip unexpectedly true");
      keyspan::InterleavingIter* source = kind == InternalKeyKind::kRangeDelete
                                              ? range_del_interleaving_.get()
                                              : range_key_interleaving_.get();
      if (!iter_kv_->IsExclusiveSentinel() || source == nullptr || source->Span() == nullptr) {
        // Not a boundary of a span input: a range kind stored among point keys.
        SetError(InvalidKind(kind));
        return nullptr;
      }
      if (kind == InternalKeyKind::kRangeDelete) {
        const keyspan::Span* s = range_del_interleaving_->Span();
        // Coverage uses the full span, not the reduced one. When elision empties a-c with #15,
        // nothing is written for the span, yet b#5 inside it must still be dropped.
        SetLastRangeDelSpan(*s);
        range_del_compactor_.Compact(*s, &span_);
      } else {
        range_key_compactor_.Compact(*range_key_interleaving_->Span(), &span_);
      }
      SaveKey();
      if (!span_.Empty()) {
        kv_.v = iter_kv_->v;
        snapshot_pinned_ = false;
        return &kv_;
      }
      NextInStripe();
      continue;
    }

    switch (TombstoneCovers(iter_kv_->k, cur_snapshot_seq_num_)) {
      case Cover::kVisible:
        // SkipInStripe compares with the saved key, so the covered key is saved although it is
        // never yielded.
        SaveKey();
        SkipInStripe();
        continue;
      case Cover::kHidden:
        snapshot_pinned_ = true;
        force_obsolete_due_to_range_del_ = true;
        break;
      case Cover::kNone:
        force_obsolete_due_to_range_del_ = false;
        break;
    }

    switch (kind) {
      case InternalKeyKind::kDelete:
      case InternalKeyKind::kSingleDelete:
      case InternalKeyKind::kDeleteSized: {
        // Even where nothing lies beneath the output, a tombstone may go only in stripe 0. In a
        // newer stripe, versions in older stripes may follow and would come back to life. With a
        // snapshot at 4, DEL #5 over SET #3 is therefore written, marked as pinned.
        if (del_elider_.ShouldElide(iter_kv_->k.user_key)) {
          if (cur_snapshot_idx_ == 0) {
            SaveKey();
            if (kind == InternalKeyKind::kSingleDelete) {
              SkipDueToSingleDeleteElision();
            } else {
              SkipInStripe();
              if (iter_stripe_change_ == StripeChange::kNone) {
                Unreachable(
                    "varnel: skipInStripe in last stripe disabled skip without advancing to new "
                    "key");
              }
              if (iter_stripe_change_ == StripeChange::kNewStripe) {
                Unreachable(
                    "varnel: skipInStripe in last stripe found a new stripe within the "
                    "same key");
              }
            }
            continue;
          }
          snapshot_pinned_ = true;
        }
        if (kind == InternalKeyKind::kDelete) {
          SaveKey();
          kv_.v = base::InternalValue::MakeInPlace({});
          skip_ = true;
          return &kv_;
        }
        if (kind == InternalKeyKind::kSingleDelete) {
          // False without an error means the pair cancelled out, and the input already stands on
          // the key to handle next.
          if (SingleDeleteNext()) return &kv_;
          if (err_) return nullptr;
          continue;
        }
        return DeleteSizedNext();
      }
      case InternalKeyKind::kSet:
      case InternalKeyKind::kSetWithDelete:
        return SetNext();
      case InternalKeyKind::kMerge:
        switch (Merge()) {
          case MergeResult::kYield:
            return &kv_;
          case MergeResult::kError:
            return nullptr;
          case MergeResult::kDeleted:
            // The rest of a stripe whose base value the merge consumed is not written either.
            if (skip_) SkipInStripe();
            continue;
        }
        return nullptr;
      default:
        SetError(InvalidKind(kind));
        return nullptr;
    }
  }
}

// Yields the newest SET of the stripe after looking beneath it. Older values are passed over; an
// older tombstone turns the kind into SETWITHDEL. SingleDeleteNext depends on that mark: a
// SINGLEDEL that meets it becomes a DEL instead of cancelling out.
InternalKV* Iter::SetNext() {
  SaveKey();
  kv_.v = iter_kv_->v;
  if (IsBottommostSnapshotStripe()) kv_.k.SetSeqNum(0);
  // The kind can change no further, so no lookahead is needed, and the value can stay uncopied
  // because the input does not move before the next call.
  if (iter_kv_->Kind() == InternalKeyKind::kSetWithDelete) {
    skip_ = true;
    return &kv_;
  }
  SaveValue();
  if (err_) return nullptr;
  for (;;) {
    const StripeChange change = NextInStripe();
    if (change != StripeChange::kNone) {
      pos_ = Pos::kNext;
      return err_ ? nullptr : &kv_;
    }
    const InternalKeyKind kind = iter_kv_->Kind();
    if (IsPointTombstone(kind)) {
      kv_.k.SetKind(InternalKeyKind::kSetWithDelete);
      skip_ = true;
      return &kv_;
    }
    if (!IsPointValue(kind)) SetError(InvalidKind(kind));
  }
}

// Folds operands from newest to oldest until the stripe ends, a base value is reached or a
// tombstone cuts it off. A base makes the result a SET, a tombstone a SETWITHDEL; otherwise it
// stays a MERGE that still needs older data. The default merger turns 3, 2 and the base 1 into
// 123.
Iter::MergeResult Iter::Merge() {
  // Taken before the loop, since the step that ends it may move cur_snapshot_idx_ to another
  // stripe.
  const size_t stripe = cur_snapshot_idx_;
  platform::Error err;
  std::unique_ptr<base::ValueMerger> merger;
  {
    auto operand = iter_kv_->Value(&operand_buf_);
    if (!operand) {
      err = operand.error();
    } else if (auto m = cfg_.merge(iter_kv_->k.user_key, operand->value); !m) {
      err = m.error();
    } else {
      merger = std::move(*m);
    }
  }
  if (!err) {
    SaveKey();
    for (;;) {
      if (NextInStripe() != StripeChange::kNone) {
        pos_ = Pos::kNext;
        break;
      }
      const InternalKeyKind kind = iter_kv_->Kind();
      if (kind == InternalKeyKind::kMerge) {
        auto operand = iter_kv_->Value(&operand_buf_);
        if (!operand) {
          err = operand.error();
          break;
        }
        if (err = merger->MergeOlder(operand->value); err) break;
        continue;
      }
      if (kind == InternalKeyKind::kSet || kind == InternalKeyKind::kSetWithDelete) {
        auto base_value = iter_kv_->Value(&value_buf_);
        if (!base_value) {
          err = base_value.error();
          break;
        }
        err = merger->MergeOlder(base_value->value);
        kv_.k.SetKind(InternalKeyKind::kSet);
        skip_ = true;
        break;
      }
      if (IsPointTombstone(kind)) {
        kv_.k.SetKind(InternalKeyKind::kSetWithDelete);
        skip_ = true;
        break;
      }
      err = InvalidKind(kind);
      break;
    }
  }
  // A failed step ends the loop like a new key does, so err_ has to be checked before the result
  // is finished.
  if (err_ && !err) return MergeResult::kError;
  bool deleted = false;
  if (!err) {
    if (stripe == 0 && cfg_.is_bottommost_data_layer) {
      kv_.k.SetSeqNum(0);
      // Nothing older can exist beneath the last stripe of the bottommost layer, so a run of bare
      // operands is already complete and is finished as if its base were included.
      if (kv_.k.Kind() == InternalKeyKind::kMerge) kv_.k.SetKind(InternalKeyKind::kSet);
    }
    bool includes_base;
    switch (kv_.k.Kind()) {
      case InternalKeyKind::kSet:
      case InternalKeyKind::kSetWithDelete:
        includes_base = true;
        break;
      case InternalKeyKind::kMerge:
        includes_base = false;
        break;
      default:
        platform::Panicf("unexpected kind %s", base::KindString(kv_.k.Kind()).c_str());
    }
    std::string_view value;
    if (auto* d = dynamic_cast<base::DeletableValueMerger*>(merger.get()); d != nullptr) {
      if (auto r = d->DeletableFinish(includes_base); !r) {
        err = r.error();
      } else {
        value = r->value;
        deleted = r->del;
      }
    } else if (auto r = merger->Finish(includes_base); !r) {
      err = r.error();
    } else {
      value = *r;
    }
    kv_.v = base::InternalValue::MakeInPlace(value);
  }
  if (err) {
    SetError(base::MarkCorruptionError(err));
    return MergeResult::kError;
  }
  if (deleted) return MergeResult::kDeleted;
  // The merged value lives in the merger until the next step.
  value_closer_ = std::move(merger);
  return MergeResult::kYield;
}

// Pairs a SINGLEDEL with the value beneath it. True means kv_ is to be yielded, as a SINGLEDEL if
// the stripe held no partner or as a DEL if a plain deletion is needed. False means both were
// dropped or an error was set.
bool Iter::SingleDeleteNext() {
  SaveKey();
  kv_.v = base::InternalValue::MakeInPlace({});
  for (;;) {
    if (NextInStripe() != StripeChange::kNone) {
      pos_ = Pos::kNext;
      return !err_;
    }
    const InternalKeyKind kind = iter_kv_->Kind();
    switch (kind) {
      case InternalKeyKind::kDelete:
      case InternalKeyKind::kDeleteSized:
        cfg_.ineffectual_single_delete_callback(kv_.k.user_key);
        kv_.k.SetKind(InternalKeyKind::kDelete);
        skip_ = true;
        return true;
      case InternalKeyKind::kSetWithDelete:
        kv_.k.SetKind(InternalKeyKind::kDelete);
        skip_ = true;
        return true;
      case InternalKeyKind::kSingleDelete:
        cfg_.ineffectual_single_delete_callback(kv_.k.user_key);
        continue;
      case InternalKeyKind::kSet:
      case InternalKeyKind::kMerge: {
        // The pair cancels out; what follows heads the stripe.
        const StripeChange change = NextInStripe();
        // Must be tested before iter_kv_ is read, which may be null here.
        if (change == StripeChange::kNewKey) return false;
        const InternalKeyKind next = iter_kv_->Kind();
        if (IsPointTombstone(next)) return false;
        if (IsPointValue(next)) {
          // A second live value means the outcome depends on which value met the SINGLEDEL first.
          // For SINGLEDEL #5, SET #3, SET #2, the first two vanish and #2 is left for Next to
          // write.
          if (change == StripeChange::kNone ||
              TombstoneCovers(iter_kv_->k, cur_snapshot_seq_num_) == Cover::kNone) {
            cfg_.nondeterministic_single_delete_callback(kv_.k.user_key);
          }
          return false;
        }
        platform::Panicf("unexpected internal key kind: %d", int(next));
      }
      default:
        SetError(InvalidKind(kind));
        return false;
    }
  }
}

// Drops a SINGLEDEL that need not be written, together with what it deletes. A DEL or SETWITHDEL
// beneath it ends the whole stripe, while a SET or MERGE uses it up, so the version after that
// goes back to Next. It runs in stripe 0, where no older stripe can follow.
void Iter::SkipDueToSingleDeleteElision() {
  for (;;) {
    const StripeChange change = NextInStripe();
    if (change == StripeChange::kNewKey) {
      cfg_.ineffectual_single_delete_callback(kv_.k.user_key);
      skip_ = false;
      return;
    }
    if (change == StripeChange::kNewStripe) {
      Unreachable("eliding single delete followed by same key in new stripe");
    }
    const InternalKeyKind kind = iter_kv_->Kind();
    switch (kind) {
      case InternalKeyKind::kDelete:
      case InternalKeyKind::kDeleteSized:
        cfg_.ineffectual_single_delete_callback(kv_.k.user_key);
        SkipInStripe();
        return;
      case InternalKeyKind::kSingleDelete:
        cfg_.ineffectual_single_delete_callback(kv_.k.user_key);
        continue;
      case InternalKeyKind::kSetWithDelete:
        SkipInStripe();
        return;
      case InternalKeyKind::kSet:
      case InternalKeyKind::kMerge: {
        const StripeChange c2 = NextInStripe();
        if (c2 == StripeChange::kNewKey) {
          skip_ = false;
          return;
        }
        if (c2 == StripeChange::kNewStripe) {
          Unreachable("eliding single delete followed by same key in new stripe");
        }
        const InternalKeyKind next = iter_kv_->Kind();
        if (IsPointValue(next)) {
          cfg_.nondeterministic_single_delete_callback(kv_.k.user_key);
        } else if (!IsPointTombstone(next)) {
          platform::Panicf("unexpected internal key kind: %d", int(next));
        }
        skip_ = false;
        return;
      }
      default:
        platform::Panicf("unexpected internal key kind: %d", int(kind));
    }
  }
}

// Checks the declared size against what lies beneath. A non-empty value means the size is still
// unmatched; an empty one means it was matched, and any further value then forces a DEL. pos_ is
// set to kNext at the start because each path leaves the input on a key not yet handled.
InternalKV* Iter::DeleteSizedNext() {
  SaveKey();
  skip_ = true;
  value_buf_.assign(iter_kv_->InPlaceValue());
  kv_.v = base::InternalValue::MakeInPlace(value_buf_);
  pos_ = Pos::kNext;
  for (;;) {
    if (NextInStripe() != StripeChange::kNone) {
      skip_ = false;
      return err_ ? nullptr : &kv_;
    }
    const InternalKeyKind kind = iter_kv_->Kind();
    if (IsPointTombstone(kind)) {
      if (!kv_.v.InPlaceValue().empty()) {
        // The size was never matched by anything deleted.
        stats_.count_missized_dels++;
        cfg_.missized_delete_callback(kv_.k.user_key, 0, 0);
      }
      // The older tombstone's size takes over, since that is the one still to be matched; the
      // yielded key keeps the newer sequence number.
      value_buf_.assign(iter_kv_->InPlaceValue());
      kv_.v = base::InternalValue::MakeInPlace(value_buf_);
      if (kind == InternalKeyKind::kDeleteSized) continue;
      kv_.k.SetKind(InternalKeyKind::kDelete);
      SkipInStripe();
      return err_ ? nullptr : &kv_;
    }
    if (IsPointValue(kind)) {
      if (kv_.v.InPlaceValue().empty()) {
        kv_.k.SetKind(InternalKeyKind::kDelete);
        SkipInStripe();
        return err_ ? nullptr : &kv_;
      }
      std::string_view v = kv_.v.InPlaceValue();
      uint64_t expected = 0;
      const size_t n = base::GetUvarint(v.data(), v.data() + v.size(), &expected);
      // The varint must fill the value exactly; an empty decode or trailing bytes count as
      // corruption.
      if (n == 0 || n != v.size()) {
        SetError(base::CorruptionErrorf("DELSIZED holds invalid value: %s",
                                        platform::text::Hex(v).c_str()));
        return nullptr;
      }
      // Key a with value vvv counts as 1 + 3 = 4. If 4 was declared, the size is used up; if 9 was
      // declared, the mismatch is reported and the key becomes a DEL, which carries no size.
      const uint64_t elided = iter_kv_->k.user_key.size() + iter_kv_->v.Len();
      if (elided == expected) {
        value_buf_.clear();
        kv_.v = base::InternalValue::MakeInPlace({});
        continue;
      }
      stats_.count_missized_dels++;
      cfg_.missized_delete_callback(kv_.k.user_key, elided, expected);
      kv_.k.SetKind(InternalKeyKind::kDelete);
      kv_.v = base::InternalValue::MakeInPlace({});
      SkipInStripe();
      return err_ ? nullptr : &kv_;
    }
    SetError(InvalidKind(kind));
    return nullptr;
  }
}

// May be called again and then returns the same error. An error from the iteration takes
// precedence over one from closing the input.
platform::Error Iter::Close() {
  if (closed_) return err_;
  closed_ = true;
  platform::Error err = iter_->Close();
  if (!err_) err_ = err;
  value_closer_.reset();
  return err_;
}

}  // namespace varnel::compact
