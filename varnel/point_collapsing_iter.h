// PointCollapsingIter is the point layer of an internal scan that skips obsolete keys: over an
// interleaving iterator that merges the store's point keys (newest first within a user key)
// with the starts of range-deletion spans, it yields at most one point key per user key, the
// newest one, and drops a user key whose newest key a newer visible range deletion covers.
// Point tombstones are yielded; range-deletion span starts pass through unchanged.
//
// Forward only: backward motion and NextPrefix stop the process. MERGE and SINGLEDEL keys,
// which a scan over obsolete-key-free output cannot interpret, end the iteration with an
// error, and an unknown kind with a corruption error; it stays until the next seek or First.
// Yielded keys and values are the child's own and valid until the next positioning call. One task
// at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/keyspan/interleaving_iter.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel {

class PointCollapsingIter final : public base::InternalIterator {
 public:
  PointCollapsingIter() = default;
  PointCollapsingIter(const PointCollapsingIter&) = delete;
  PointCollapsingIter& operator=(const PointCollapsingIter&) = delete;

  // seq_num is the scan's snapshot: range deletions at or above it cover nothing. merge is held
  // for the scan's sake but never applied. comparer and merge must outlive the iterator.
  // Initialise the child through iter() before the first positioning.
  void Init(const base::Comparer* comparer, const base::Merger* merge, base::SeqNum seq_num);
  keyspan::InterleavingIter& iter() { return iter_; }

  platform::Error Close() override;
  void DebugTree(treeprinter::Node tp) override;
  platform::Error Error() override;
  base::InternalKV* First() override;
  base::InternalKV* Last() override;
  base::InternalKV* Next() override;
  base::InternalKV* NextPrefix(std::string_view succ_key) override;
  base::InternalKV* Prev() override;
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override;
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override;
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override;
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override;
  void SetContext(const base::Context* ctx) override;
  std::string String() override;

  // The child's current non-empty range-deletion span (cut to the bounds), or nullptr. Valid
  // until the next positioning call.
  const keyspan::Span* Span() const { return iter_.Span(); }

 private:
  void SaveKey();
  void ResetKey();
  base::InternalKV* FindNextEntry();
  base::InternalKV* Fail(platform::Error err);
  // Steps the child past the older keys of the saved key's user key.
  void SkipSavedUserKey();

  keyspan::InterleavingIter iter_;
  const base::Comparer* comparer_ = nullptr;
  const base::Merger* merge_ = nullptr;
  platform::Error err_;
  base::SeqNum seq_num_ = 0;
  base::InternalKV* iter_kv_ = nullptr;
  base::InternalKey saved_key_;
  std::string saved_key_buf_;
};

}  // namespace varnel
