/*
 * Builds a table's point iterators and decides when obsolete points may be hidden. The read and
 * compaction entry points each fill an IterOptions and go through NewPointIter, which picks one of
 * four iterator instantiations from block encoding and index depth. The filter helper runs
 * earlier, and its caller carries the returned flag and filters into the options.
 */
#include <utility>

#include "varnel/sstable/block_property.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/two_level_iter.h"

namespace varnel::sstable {

platform::Result<std::unique_ptr<Iterator>> Reader::NewPointIter(base::Context* ctx,
                                                                 const IterOptions& opts) {
  if (err_) return platform::Unexpected(err_);
  const bool two_level = attributes_.Has(Attributes(Attributes::kTwoLevelIndex));
  if (BlockColumnar(table_format_)) {
    if (two_level) return TwoLevelIterator<ColIndexIter, ColDataIter>::New(ctx, this, opts);
    return SingleLevelIterator<ColIndexIter, ColDataIter>::New(ctx, this, opts);
  }
  if (two_level) return TwoLevelIterator<RowIndexIter, RowDataIter>::New(ctx, this, opts);
  return SingleLevelIterator<RowIndexIter, RowDataIter>::New(ctx, this, opts);
}

platform::Result<std::unique_ptr<Iterator>> Reader::NewIter(const block::IterTransforms& transforms,
                                                            std::optional<std::string_view> lower,
                                                            std::optional<std::string_view> upper,
                                                            const TableBlobContext& blob_context) {
  IterOptions o;
  o.lower = lower;
  o.upper = upper;
  o.transforms = transforms;
  // The largest 32-bit limit, where compactions pass 0.
  o.filter_block_size_limit = 0xffffffffu;
  o.reader_provider = AsReaderProvider();
  o.blob_context = blob_context;
  return NewPointIter(nullptr, o);
}

platform::Result<std::unique_ptr<Iterator>> Reader::NewCompactionIter(
    const block::IterTransforms& transforms, const ReadEnv& env, valblk::ReaderProvider* rp,
    const TableBlobContext& blob_context) {
  IterOptions o;
  o.transforms = transforms;
  // A caller's request to hide is kept, and a shared ingested table forces hiding even when the
  // caller left it off.
  o.transforms.hide_obsolete_points = transforms.hide_obsolete_points || env.is_shared_ingested;
  o.filter_block_size_limit = 0;
  o.env = env;
  o.reader_provider = rp;
  o.blob_context = blob_context;
  auto it = NewPointIter(nullptr, o);
  // The setup call dereferences the iterator, so a failed open must leave first.
  if (!it) return it;
  (*it)->SetupForCompaction();
  return it;
}

std::pair<bool, std::vector<base::BlockPropertyFilter*>>
Reader::TryAddBlockPropertyFilterForHideObsoletePoints(
    base::SeqNum snapshot, base::SeqNum largest,
    std::vector<base::BlockPropertyFilter*> filters) const {
  // The comparison is strict: with largest 7, snapshot 8 hides but snapshot 7 does not, and the
  // filters then come back unchanged.
  const bool hide = table_format_ >= TableFormat::kVarnelV4 && largest < snapshot;
  if (hide) {
    // Stateless, so one instance serves every reader and thread.
    static ObsoleteKeyBlockPropertyFilter obsolete;
    // The list borrows a pointer to the static instance, so its holder must not delete it.
    filters.push_back(&obsolete);
  }
  return {hide, std::move(filters)};
}

}  // namespace varnel::sstable
