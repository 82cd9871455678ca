// The level iterator: the point keys of one layer of non-overlapping tables (a level, an L0
// sub-level, or ingested tables waiting to be flushed) as one internal iterator. Tables are
// opened lazily, one at a time, only when the bounds and the prefix let them hold a wanted key.
//
// Given a range-deletion receiver (the merging level above it), it hands over the range
// deletions of each table it opens and interleaves their boundaries among the point keys as
// exclusive sentinels, so that the merge keeps the table open while its deletions matter.
//
// One thread at a time. The version or read state of the creator keeps the tables alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/file_cache.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/recycled.h"
#include "varnel/internal/keyspan/interleaving_iter.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/iter_options.h"
#include "varnel/range_del_setter.h"

namespace varnel {

class LevelIter final : public base::InternalIterator, public base::Recycled<LevelIter, 8> {
 public:
  LevelIter() = default;
  LevelIter(const LevelIter&) = delete;
  LevelIter& operator=(const LevelIter&) = delete;
  ~LevelIter() override = default;

  // The bounds' bytes belong to the caller and must outlive the iterator (or the next
  // SetBounds). new_iters opens the tables the cursor names.
  void Init(base::Context* ctx, const IterOptions& opts, const base::Comparer* comparer,
            TableNewIters new_iters, manifest::LevelIterator files, manifest::Layer layer,
            const InternalIterOpts& internal_opts);
  // Turns on the hand-off of each table's range deletions and the interleaving of their
  // boundaries. The receiver must outlive the iterator.
  void InitRangeDel(RangeDelIterSetter* setter) { range_del_setter_ = setter; }
  void InitCombinedIterState(CombinedIterState* state) { combined_iter_state_ = state; }
  // Tables hide the points that no read at or above s can see (after Init).
  void SetSnapshotForHideObsoletePoints(base::SeqNum s) {
    table_opts_.snapshot_for_hide_obsolete_points = s;
  }
  // The range-key mask's filter, handed to every table opened from now on; it must outlive
  // the iterator.
  void SetBoundLimitedFilter(sstable::BoundLimitedBlockPropertyFilter* f) {
    internal_opts_.bound_limited_filter = f;
  }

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

  manifest::Layer Layer() const { return layer_; }
  // The table the iterator last opened, or nullptr; it lives as long as the version read.
  manifest::TableMetadata* CurrentTable() const { return iter_file_; }

 private:
  enum class Load : uint8_t { kNone, kAlreadyLoaded, kNewlyLoaded };

  int InitTableBounds(const manifest::TableMetadata* t);
  manifest::TableMetadata* FindFileGE(std::string_view key, base::SeekGEFlags flags);
  manifest::TableMetadata* FindFileLT(std::string_view key, base::SeekLTFlags flags);
  void MaybeTriggerCombinedIteration(const manifest::TableMetadata* t, int dir);
  Load LoadFile(manifest::TableMetadata* t, int dir);
  platform::Error CloseTable();
  base::InternalKV* SkipEmptyFileForward();
  base::InternalKV* SkipEmptyFileBackward();
  // The prefix of key (the whole key without a split function).
  std::string_view PrefixOf(std::string_view key) const {
    return key.substr(0, *split_ ? (*split_)(key) : key.size());
  }
  bool StaysPastTheEnd(base::SeekGEFlags flags) const;
  void ExhaustedForward() { exhausted_dir_ = 1; }
  void ExhaustedBackward() { exhausted_dir_ = -1; }

  base::Context* ctx_ = nullptr;
  base::Logger* logger_ = nullptr;
  const base::Comparer* comparer_ = nullptr;
  // The comparer's own functions: a copy would cost every Init two calls through their
  // managers.
  const base::Compare* cmp_ = nullptr;
  const base::Split* split_ = nullptr;
  std::optional<std::string_view> lower_, upper_;
  std::optional<std::string_view> prefix_;
  std::string prefix_buf_;
  IterOptions table_opts_;  // the bounds narrowed to the current table
  manifest::Layer layer_;
  CombinedIterState* combined_iter_state_ = nullptr;
  base::InternalIterator* iter_ = nullptr;  // the table's point iterator, or interleaving_
  std::unique_ptr<base::InternalIterator> point_;
  manifest::TableMetadata* iter_file_ = nullptr;
  TableNewIters new_iters_;
  manifest::LevelIterator files_;
  platform::Error err_;
  RangeDelIterSetter* range_del_setter_ = nullptr;
  keyspan::InterleavingIter interleaving_;
  InternalIterOpts internal_opts_;
  int8_t exhausted_dir_ = 0;
};

}  // namespace varnel
