// External iterators: a user iterator over sorted-table files read directly, outside any
// store. Tables come in priority order: a table's keys shadow those of every table after it.
// Range deletions follow the same order, as in the store's merge: a range deletion of a table
// hides the keys it covers in every later table, whatever their sequence numbers, and in its
// own table only the keys older than it.
#pragma once

#include <memory>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/merger.h"
#include "varnel/iter_options.h"
#include "varnel/iterator.h"
#include "varnel/sstable/reader.h"

namespace varnel {

// Groups of open readers, first group first; the iterator takes them and closes them when it
// is closed (also when building it fails). The objects they read stay the caller's and must
// outlive the iterator. Point keys only. comparer and merger (nullptr: the
// defaults) must outlive the iterator.
platform::Result<std::unique_ptr<Iterator>> NewExternalIter(
    const base::Comparer* comparer, const base::Merger* merger, const IterOptions& opts,
    std::vector<std::vector<std::unique_ptr<sstable::Reader>>> readers);

}  // namespace varnel
