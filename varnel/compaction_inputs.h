// The input iterators of a flush or a table compaction: one point iterator, one range-deletion
// and one range-key span iterator, each over every input.
//
// CompactionInputs owns what the merged iterators rely on: the merge buffers, and the tables'
// own span iterators, which the merges see through wrappers that do not close them, so that
// they stay open until the inputs are destroyed, whatever the merged iterators do. It must
// outlive the iterators it hands out. One task.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "varnel/errors.h"
#include "varnel/file_cache.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/keyspan/defragment.h"
#include "varnel/internal/keyspan/keyspanimpl/merging_iter.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/picked_compaction.h"

namespace varnel {

class CompactionInputs {
 public:
  CompactionInputs() = default;
  CompactionInputs(const CompactionInputs&) = delete;
  CompactionInputs& operator=(const CompactionInputs&) = delete;
  // Closes the tables' span iterators.
  ~CompactionInputs();

  // Set by the builders; taken by the caller, who closes them before destroying this.
  std::unique_ptr<base::InternalIterator> points;
  keyspan::FragmentIteratorPtr range_dels;  // null: no input holds range deletions
  keyspan::FragmentIteratorPtr range_keys;  // null: no input holds range keys

 private:
  friend Result<std::unique_ptr<CompactionInputs>> NewFlushInputs(
      const base::Comparer* comparer, base::Logger* logger,
      std::span<const std::shared_ptr<FlushableEntry>> entries);
  friend Result<std::unique_ptr<CompactionInputs>> NewTableCompactionInputs(
      const base::Comparer* comparer, base::Logger* logger,
      const std::vector<CompactionLevel>& inputs, const TableNewIters& new_iters,
      const InternalIterOpts& internal_opts);

  void Merge(const base::Comparer* comparer, base::Logger* logger,
             std::vector<std::unique_ptr<base::InternalIterator>> points,
             std::vector<keyspan::FragmentIteratorPtr> range_dels,
             std::vector<keyspan::FragmentIteratorPtr> range_keys);

  base::InternalIteratorStats stats_;
  keyspanimpl::MergingBuffers range_del_bufs_, range_key_bufs_;
  std::unique_ptr<keyspan::Transformer> identity_;
  keyspan::DefragmentingBuffers defrag_bufs_;
  // The tables' span iterators; the merges hold wrappers of them.
  std::vector<keyspan::FragmentIteratorPtr> closers_;
};

// The inputs of a flush of entries, oldest first.
Result<std::unique_ptr<CompactionInputs>> NewFlushInputs(
    const base::Comparer* comparer, base::Logger* logger,
    std::span<const std::shared_ptr<FlushableEntry>> entries);

// The inputs of a table compaction over the levels of inputs (an L0 start level by its
// sub-levels). Range deletions of every table are opened here; points and range keys lazily.
Result<std::unique_ptr<CompactionInputs>> NewTableCompactionInputs(
    const base::Comparer* comparer, base::Logger* logger,
    const std::vector<CompactionLevel>& inputs, const TableNewIters& new_iters,
    const InternalIterOpts& internal_opts);

}  // namespace varnel
