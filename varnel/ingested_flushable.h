// Ingested tables that wait above the memtables they overlap until a flush moves them into the
// levels. Until then they are read like a memtable: one key-ordered level of tables, opened
// through the store's table opener. An excise that came with the ingestion reads as a range
// deletion and a range-key delete over the excised span, at the excise's sequence number. The
// overlap test works from the tables' bounds (and the span) alone.
//
// Thread-safety: immutable after construction; each iterator belongs to one reader.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnel/file_cache.h"
#include "varnel/flushable.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel {

class IngestedFlushable final : public Flushable {
 public:
  // tables: physical, stamped, sorted by key and not overlapping. Panics "varnel: table
  // metadata does not belong to a physical sstable" for a virtual one.
  // excise: the span the ingestion excises, copied; invalid when it excises nothing.
  IngestedFlushable(std::vector<manifest::TablePtr> tables, const base::Comparer* comparer,
                    TableNewIters new_iters, const base::KeyRange& excise = {},
                    base::SeqNum excise_seq = 0);

  const std::vector<manifest::TablePtr>& Tables() const { return files_; }
  // The excised span [start, end), viewing this flushable's own copy; invalid without one.
  base::KeyRange ExciseSpan() const;
  base::SeqNum ExciseSeqNum() const { return excise_seq_; }
  const manifest::LevelSlice& Slice() const { return slice_; }
  // Whether any table's bounds overlap; no I/O, so a table without keys there still counts.
  bool AnyFileOverlaps(const base::UserKeyBounds& bounds) const;

  void ComputePossibleOverlaps(const std::function<bool(size_t)>& fn,
                               std::span<const base::UserKeyBounds> bounds) override;
  bool ContainsRangeKeys() override { return has_range_keys_ || excise_.has_value(); }
  // Panics "varnel: not implemented": ingested tables hold no memory.
  uint64_t InuseBytes() override;
  // Panics "varnel: not implemented": ingested tables are never flushed through an iterator.
  std::unique_ptr<base::InternalIterator> NewFlushIter(const IterOptions* opts) override;
  std::unique_ptr<base::InternalIterator> NewIter(const IterOptions* opts) override;
  keyspan::FragmentIteratorPtr NewRangeDelIter(const IterOptions* opts) override;
  keyspan::FragmentIteratorPtr NewRangeKeyIter(const IterOptions* opts) override;
  bool ReadyForFlush() override { return true; }
  uint64_t TotalBytes() override { return 0; }

 private:
  keyspan::FragmentIteratorPtr NewSpanIter(manifest::KeyType type, uint8_t kind);

  std::vector<manifest::TablePtr> files_;
  const base::Comparer* comparer_;
  TableNewIters new_iters_;
  manifest::LevelSlice slice_;
  bool has_range_keys_ = false;
  std::optional<std::pair<std::string, std::string>> excise_;
  base::SeqNum excise_seq_ = 0;
};

}  // namespace varnel
