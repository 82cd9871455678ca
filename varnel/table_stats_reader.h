// The store's TableStatsReader: table properties, size estimates and deletion spans read
// through the store's file cache handle.
//
// Thread-safety: as the file cache handle; the statistics task uses it without the DB mutex.
#pragma once

#include <string_view>
#include <vector>

#include "varnel/file_cache.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/table_stats.h"

namespace varnel {

class FileCacheStatsReader final : public TableStatsReader {
 public:
  // Neither is owned; both must outlive the reader.
  FileCacheStatsReader(FileCacheHandle* handle, const base::Comparer* comparer)
      : handle_(handle), comparer_(comparer) {}

  Result<sstable::CommonProperties> Properties(const manifest::TableMetadata& t) override;
  Result<uint64_t> EstimateDiskUsage(const manifest::TableMetadata& t, std::string_view start,
                                     std::string_view end) override;
  Result<std::vector<DeletionSpan>> DeletionSpans(const manifest::TableMetadata& t) override;
  Result<bool> HasDeletionSpans(const manifest::TableMetadata& t) override;

 private:
  FileCacheHandle* handle_;
  const base::Comparer* comparer_;
};

// One table's range deletions and range-key deletions as one fragmented list: each fragment
// holds the keys of both kinds that cover it, newest first; abutting fragments with the same
// keys are joined, fragments without keys left out. Range-key sets and unsets are ignored.
// range_dels and range_keys are each fragmented and sorted, as a table's span blocks are.
std::vector<DeletionSpan> CombineDeletionSpans(const base::Compare& cmp,
                                               const std::vector<DeletionSpan>& range_dels,
                                               const std::vector<DeletionSpan>& range_keys);

}  // namespace varnel
