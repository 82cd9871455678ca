// Level consistency checks: a full scan that verifies that, for every user key, newer levels
// hold newer versions, that no range deletion deletes a point of a newer level, that the same
// deletion fragment is newer in a newer level, that keys and deletions within each memtable
// and table are ordered and fragmented, and that every run of merge operands merges.
#pragma once

#include <cstdint>

#include "platform/errors/errors.h"
#include "varnel/file_cache.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/manifest/version.h"

namespace varnel {

struct CheckLevelsStats {
  int64_t num_points = 0;      // visible points examined
  int64_t num_tombstones = 0;  // range-deletion spans collected, before fragmenting
};

// What one check reads, at seq_num. The memtables (oldest first) and the version must stay
// alive during the call.
struct CheckLevelsSources {
  const base::Comparer* comparer = nullptr;
  const base::Merger* merger = nullptr;  // nullptr: the default merger
  TableNewIters new_iters;
  base::SeqNum seq_num = 0;
  FlushableList mem;
  const manifest::Version* version = nullptr;
  // Fetches the values the version's tables keep in blob files; null: none can be read.
  base::ValueFetcher* blob_value_fetcher = nullptr;
};

// The first inconsistency found, or none; stats (may be null) receives the counts.
[[nodiscard]] platform::Error CheckLevels(const CheckLevelsSources& src, CheckLevelsStats* stats);

}  // namespace varnel
