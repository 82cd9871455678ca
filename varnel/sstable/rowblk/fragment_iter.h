// Range-deletion and range-key blocks of row tables (row blocks with restart interval 1, keyed
// by start key + trailer) read as fragmented spans: the adjacent entries with one start key
// make one span, with all their keys.
#pragma once

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/block/transforms.h"

namespace varnel::sstable::rowblk {

// A span iterator over the block in h, which it holds until closed. The comparer must outlive
// the iterator. A block without restart points is a corruption error (h is released).
platform::Result<keyspan::FragmentIteratorPtr> NewFragmentIter(
    base::DiskFileNum file_num, const base::Comparer* cmp, block::BufferHandle h,
    const block::FragmentIterTransforms& transforms);

}  // namespace varnel::sstable::rowblk
