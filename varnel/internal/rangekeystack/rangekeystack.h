// The stack of span iterators through which an iterator reads range keys, and the policies
// that present them to users. From the outside in: a defragmenting iterator over a bounded
// iterator over a merging iterator whose inputs are one span iterator per source of range keys
// (the batch, each memtable, level iterators for the tables). All of them live inside one
// UserIteratorConfig, so building the stack allocates nothing for up to seven level iterators;
// their working memory comes from Buffers that the owner keeps and reuses.
//
// The user view shows, per fragment, the newest visible RANGEKEYSET of each suffix in suffix
// order; the internal view shows the coalesced sets, unsets and deletes in trailer order.
// One task at a time.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "varnel/internal/keyspan/bounded_iter.h"
#include "varnel/internal/keyspan/defragment.h"
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"
#include "varnel/internal/keyspan/keyspanimpl/merging_iter.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::rangekeystack {

struct Buffers {
  keyspanimpl::MergingBuffers merging;
  keyspan::DefragmentingBuffers defragmenting;
  std::vector<keyspan::Key> sort_buf;
  // Drops buffers that grew large before the owner is pooled.
  void PrepareForReuse();
};

class UserIteratorConfig final : public keyspan::Transformer, public keyspan::DefragmentMethod {
 public:
  static constexpr size_t kEmbeddedLevelIters = 7;

  UserIteratorConfig() = default;
  UserIteratorConfig(const UserIteratorConfig&) = delete;
  UserIteratorConfig& operator=(const UserIteratorConfig&) = delete;

  // Builds the stack and returns its outermost iterator (owned by this configuration). The
  // bounds, has_prefix and prefix belong to the owner and must outlive the stack; has_prefix
  // and prefix may be null. comparer and bufs must outlive the stack too.
  keyspan::FragmentIterator* Init(const base::Comparer* comparer, base::SeqNum snapshot,
                                  std::optional<std::string_view> lower,
                                  std::optional<std::string_view> upper, const bool* has_prefix,
                                  const std::string_view* prefix, bool internal_keys, Buffers* bufs,
                                  std::vector<keyspan::FragmentIteratorPtr> iters = {});
  void AddLevel(keyspan::FragmentIteratorPtr iter) { miter_.AddLevel(std::move(iter)); }
  // The next unused embedded level iterator, or a new one (kept by this configuration) once
  // all seven are in use. Add it with AddLevel(keyspan::Borrow(it)).
  keyspanimpl::LevelIter* NewLevelIter();
  void SetBounds(std::optional<std::string_view> lower, std::optional<std::string_view> upper) {
    biter_.SetBounds(lower, upper);
  }

  // Reduces the keys of every merged fragment to those that apply at the snapshot.
  platform::Error Transform(const keyspan::SuffixCmp& suffix_cmp, const keyspan::Span& in,
                            keyspan::Span* out) override;
  // User view: fragments join when they set the same suffixes to the same values.
  bool ShouldDefragment(const keyspan::SuffixCmp& suffix_cmp, const keyspan::Span& a,
                        const keyspan::Span& b) override;

 private:
  base::SeqNum snapshot_ = 0;
  const base::Comparer* comparer_ = nullptr;
  keyspanimpl::MergingIter miter_;
  keyspan::BoundedIter biter_;
  keyspan::DefragmentingIter diter_;
  std::array<keyspanimpl::LevelIter, kEmbeddedLevelIters> liters_;
  size_t liters_used_ = 0;
  std::vector<std::unique_ptr<keyspanimpl::LevelIter>> extra_liters_;
  bool internal_keys_ = false;
  Buffers* bufs_ = nullptr;
};

}  // namespace varnel::rangekeystack
