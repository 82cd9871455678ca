/*
 * Reduces the merged stream to one entry per user key by comparing the child's entries against a
 * private copy of the current key. First and the forward seeks clear any earlier failure, place
 * the child and let FindNextEntry settle on an entry; Next leaves the current user key behind and
 * then does the same. iter_kv_ points at the child's own entry, while saved_key_ outlives the
 * child's next step. A failure kept in err_ blocks Next until the iterator is positioned anew.
 */
#include "varnel/point_collapsing_iter.h"

#include "platform/errors/errors.h"
#include "varnel/internal/base/error.h"

namespace varnel {

using base::InternalKeyKind;
using base::InternalKV;

void PointCollapsingIter::Init(const base::Comparer* comparer, const base::Merger* merge,
                               base::SeqNum seq_num) {
  comparer_ = comparer;
  merge_ = merge;
  seq_num_ = seq_num;
  ResetKey();
}

// Copies the key into saved_key_buf_, because the child's entry is gone after its next step and
// SkipSavedUserKey still compares against it.
void PointCollapsingIter::SaveKey() {
  if (iter_kv_ == nullptr) {
    saved_key_ = base::InternalKey{std::string_view(saved_key_buf_.data(), 0), 0};
    return;
  }
  saved_key_.CopyFrom(iter_kv_->k, &saved_key_buf_);
}

void PointCollapsingIter::ResetKey() {
  saved_key_buf_.clear();
  saved_key_ = base::InternalKey{std::string_view(saved_key_buf_.data(), 0), 0};
  iter_kv_ = nullptr;
}

// From a#10 followed by a#5 and b#3, a#5 is stepped over and b#3 ends the loop by comparison; b#20
// would end it on its number alone. iter_kv_ is null if the child runs out.
void PointCollapsingIter::SkipSavedUserKey() {
  // Keys of one user key come newest first, so a larger sequence number already shows a new
  // user key and spares the comparison.
  const base::SeqNum saved_seq = saved_key_.SeqNum();
  do {
    iter_kv_ = iter_.Next();
  } while (iter_kv_ != nullptr && iter_kv_->SeqNum() <= saved_seq &&
           comparer_->Equal(iter_kv_->k.user_key, saved_key_.user_key));
}

InternalKV* PointCollapsingIter::FindNextEntry() {
  SaveKey();
  bool first_pass = true;
  while (iter_kv_ != nullptr) {
    // After a skip the child stands on another user key, and the switch below takes the kind from
    // saved_key_, so the copy must be renewed first.
    if (!first_pass && !comparer_->Equal(iter_kv_->k.user_key, saved_key_.user_key)) {
      SaveKey();
    }
    first_pass = false;

    const keyspan::Span* span = iter_.Span();
    // At snapshot 35 with deletions at 40 and 12, c#10 is dropped together with c#2, since 12 is
    // visible and newer than 10; b#20 stays.
    if (span != nullptr && span->CoversAt(seq_num_, iter_kv_->SeqNum())) {
      // Checked before the skip, so a covered SINGLEDEL is reported instead of silently dropped.
      if (saved_key_.Kind() == InternalKeyKind::kSingleDelete) {
        return Fail(
            platform::errors::Newf("cannot process singledel key in point collapsing iterator"));
      }
      SaveKey();
      SkipSavedUserKey();
      continue;
    }

    switch (saved_key_.Kind()) {
      case InternalKeyKind::kDelete:
      case InternalKeyKind::kSet:
      case InternalKeyKind::kSetWithDelete:
      case InternalKeyKind::kDeleteSized:
      case InternalKeyKind::kRangeDelete:
        return iter_kv_;
      // What stored data can hold is an error, not a stop: a scan cannot interpret MERGE or
      // SINGLEDEL, and any other kind means damaged data.
      case InternalKeyKind::kMerge:
        return Fail(
            platform::errors::Newf("cannot process merge key in point collapsing iterator"));
      case InternalKeyKind::kSingleDelete:
        return Fail(
            platform::errors::Newf("cannot process singledel key in point collapsing iterator"));
      default:
        return Fail(base::CorruptionErrorf("unexpected kind: %d", int(iter_kv_->Kind())));
    }
  }
  ResetKey();
  return nullptr;
}

InternalKV* PointCollapsingIter::Fail(platform::Error err) {
  err_ = std::move(err);
  ResetKey();
  return nullptr;
}

InternalKV* PointCollapsingIter::SeekGE(std::string_view key, base::SeekGEFlags flags) {
  err_ = platform::Error();
  ResetKey();
  iter_kv_ = iter_.SeekGE(key, flags);
  if (iter_kv_ == nullptr) return nullptr;
  return FindNextEntry();
}

InternalKV* PointCollapsingIter::SeekPrefixGE(std::string_view prefix, std::string_view key,
                                              base::SeekGEFlags flags) {
  err_ = platform::Error();
  ResetKey();
  iter_kv_ = iter_.SeekPrefixGE(prefix, key, flags);
  if (iter_kv_ == nullptr) return nullptr;
  return FindNextEntry();
}

InternalKV* PointCollapsingIter::First() {
  err_ = platform::Error();
  ResetKey();
  iter_kv_ = iter_.First();
  if (iter_kv_ == nullptr) return nullptr;
  return FindNextEntry();
}

// A span start is left with a single step: from a#inf,RANGEDEL, SkipSavedUserKey would also
// swallow a#10, which follows under the same user key.
InternalKV* PointCollapsingIter::Next() {
  if (err_) return nullptr;
  SaveKey();
  if (iter_kv_ != nullptr && iter_kv_->Kind() == InternalKeyKind::kRangeDelete) {
    // A span start sorts before the point keys of its user key, none of which has been
    // yielded yet.
    iter_kv_ = iter_.Next();
  } else {
    SkipSavedUserKey();
  }
  if (iter_kv_ == nullptr) {
    ResetKey();
    return nullptr;
  }
  return FindNextEntry();
}

InternalKV* PointCollapsingIter::SeekLT(std::string_view, base::SeekLTFlags) {
  platform::Panicf("unimplemented");
}
InternalKV* PointCollapsingIter::Last() { platform::Panicf("unimplemented"); }
InternalKV* PointCollapsingIter::Prev() { platform::Panicf("unimplemented"); }
InternalKV* PointCollapsingIter::NextPrefix(std::string_view) { platform::Panicf("unimplemented"); }

platform::Error PointCollapsingIter::Error() {
  if (err_) return err_;
  return iter_.Error();
}

platform::Error PointCollapsingIter::Close() { return iter_.Close(); }

void PointCollapsingIter::SetBounds(std::optional<std::string_view> lower,
                                    std::optional<std::string_view> upper) {
  // The position is lost, so First or a seek must follow; err_ stays as it was.
  ResetKey();
  iter_.SetBounds(lower, upper);
}

void PointCollapsingIter::SetContext(const base::Context* ctx) { iter_.SetContext(ctx); }

void PointCollapsingIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n = tp.Child(base::DebugNodeText("varnel::PointCollapsingIter", this));
  iter_.DebugTree(n);
}

std::string PointCollapsingIter::String() { return iter_.String(); }

}  // namespace varnel
