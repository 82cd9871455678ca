/*
 * Chains a merging, a bounded and a defragmenting iterator and supplies the policies they call
 * back into. Init passes this object to the merging iterator as its transformer and, in the user
 * view, to the defragmenting iterator as its join rule. Merged fragments therefore go through
 * Transform first and meet ShouldDefragment later, already reduced and marked as suffix ordered.
 * Transform reads the snapshot and buffers stored by Init, so Init comes before any use of the
 * stack.
 */
#include "varnel/internal/rangekeystack/rangekeystack.h"

#include "varnel/internal/base/error.h"
#include "varnel/internal/rangekey/rangekey.h"

namespace varnel::rangekeystack {

using keyspan::Key;
using keyspan::KeysOrder;
using keyspan::Span;

void Buffers::PrepareForReuse() {
  merging.PrepareForReuse();
  defragmenting.PrepareForReuse();
}

keyspan::FragmentIterator* UserIteratorConfig::Init(
    const base::Comparer* comparer, base::SeqNum snapshot, std::optional<std::string_view> lower,
    std::optional<std::string_view> upper, const bool* has_prefix, const std::string_view* prefix,
    bool internal_keys, Buffers* bufs, std::vector<keyspan::FragmentIteratorPtr> iters) {
  snapshot_ = snapshot;
  comparer_ = comparer;
  internal_keys_ = internal_keys;
  bufs_ = bufs;
  miter_.Init(comparer, this, &bufs->merging, std::move(iters));
  biter_.Init(comparer->Compare, comparer->Split, keyspan::Borrow(&miter_), lower, upper,
              has_prefix, prefix);
  // The internal view joins fragments by identical keys instead; ShouldDefragment panics there.
  keyspan::DefragmentMethod* method = internal_keys ? &keyspan::DefragmentIdenticalKeys()
                                                    : static_cast<keyspan::DefragmentMethod*>(this);
  diter_.Init(comparer, keyspan::Borrow(&biter_), method, keyspan::KeepCurrentKeysReducer(),
              &bufs->defragmenting);
  // Embedded level iterators are handed out afresh and the extra ones are destroyed, so pointers
  // from NewLevelIter must be fetched again after Init.
  liters_used_ = 0;
  extra_liters_.clear();
  return &diter_;
}

keyspanimpl::LevelIter* UserIteratorConfig::NewLevelIter() {
  if (liters_used_ < kEmbeddedLevelIters) return &liters_[liters_used_++];
  // Each extra iterator has its own allocation, so pointers already returned stay valid when the
  // vector grows.
  extra_liters_.push_back(std::make_unique<keyspanimpl::LevelIter>());
  return extra_liters_.back().get();
}

platform::Error UserIteratorConfig::Transform(const keyspan::SuffixCmp& suffix_cmp, const Span& in,
                                              Span* out) {
  out->start = in.start;
  out->end = in.end;
  rangekey::CoalesceInto(suffix_cmp, &bufs_->sort_buf, snapshot_, in.keys);
  if (internal_keys_) {
    if (in.keys_order != KeysOrder::kTrailerOrder) {
      platform::Panicf("unexpected key ordering in UserIteratorTransform with internalKeys = true");
    }
    out->keys.assign(bufs_->sort_buf.begin(), bufs_->sort_buf.end());
    // Coalescing leaves keys in suffix order, which the user view below relies on; the internal
    // view needs trailer order.
    keyspan::SortKeysByTrailer(out->keys);
    out->keys_order = KeysOrder::kTrailerOrder;
    return platform::Error();
  }
  // A fragment whose keys are all removed still goes out with its bounds and an empty key list.
  out->keys.clear();
  for (const Key& k : bufs_->sort_buf) {
    switch (k.Kind()) {
      case base::InternalKeyKind::kRangeKeySet:
        out->keys.push_back(k);
        break;
      case base::InternalKeyKind::kRangeKeyUnset:
      case base::InternalKeyKind::kRangeKeyDelete:
        // Already hid what they remove.
        break;
      default:
        return base::CorruptionErrorf("varnel: unrecognized range key kind %s",
                                      base::KindString(k.Kind()).c_str());
    }
  }
  out->keys_order = KeysOrder::kSuffixOrder;
  return platform::Error();
}

bool UserIteratorConfig::ShouldDefragment(const keyspan::SuffixCmp& suffix_cmp, const Span& a,
                                          const Span& b) {
  if (internal_keys_) {
    platform::Panicf("unexpected call to ShouldDefragment with internalKeys = true");
  }
  if (a.keys.size() != b.keys.size() || a.keys.empty()) return false;
  if (a.keys_order != KeysOrder::kSuffixOrder || b.keys_order != KeysOrder::kSuffixOrder) {
    platform::Panicf("varnel: range key span's keys unexpectedly not in ascending suffix order");
  }
  for (size_t i = 0; i < a.keys.size(); i++) {
    // Sequence numbers are left out: t=v at #5 and t=v at #9 look alike to a user.
    if (suffix_cmp(a.keys[i].suffix, b.keys[i].suffix) != 0 || a.keys[i].value != b.keys[i].value) {
      return false;
    }
  }
  return true;
}

}  // namespace varnel::rangekeystack
