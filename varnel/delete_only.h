// Delete-only compactions: tables wholly covered by a range deletion (or range-key deletion)
// of a higher level are dropped from the version without being read or rewritten; with
// excising enabled, a partly covered table is cut instead, its uncovered remainders left as
// virtual tables over the same file. The deletion hints come from the table-statistics task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "varnel/errors.h"
#include "varnel/excise.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/compact/snapshots.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/internal/manifest/version_edit.h"
#include "varnel/metrics.h"
#include "varnel/picked_compaction.h"
#include "varnel/table_stats.h"

namespace varnel {

enum class HintOutcome : uint8_t { kDoesNotApply = 0, kExcise = 1, kDelete = 2 };

// How hint h applies to table t. Panics on an unknown hint type.
HintOutcome CanDeleteOrExcise(const base::Compare& cmp, const DeleteCompactionHint& h,
                              const manifest::TableMetadata& t, const compact::Snapshots& snapshots,
                              bool excise_enabled);

struct CheckedDeleteHints {
  std::vector<CompactionLevel> inputs;  // the tables to reclaim, by level
  std::vector<DeleteCompactionHint> resolved;
  // Still pending, for a later pass (for example once a snapshot in between is released).
  std::vector<DeleteCompactionHint> unresolved;
};

// Which pending hints can be acted on now in version v and what they reclaim. REQUIRES: the DB
// mutex (the compacting marks of v's tables are read).
CheckedDeleteHints CheckDeleteCompactionHints(const base::Compare& cmp, const manifest::Version& v,
                                              std::vector<DeleteCompactionHint> hints,
                                              const compact::Snapshots& snapshots,
                                              bool excise_enabled);

struct DeleteHintFragment {
  std::string start;
  std::vector<const DeleteCompactionHint*> hints;  // point into the hints given
};
// The key space cut at every hint boundary; each piece lists the hints that cover it.
std::vector<DeleteHintFragment> FragmentDeleteCompactionHints(
    const base::Compare& cmp, const std::vector<DeleteCompactionHint>& hints);

// Cuts bounds out of table t of a level, as ExciseTable does through the store.
using DeleteOnlyExcise = std::function<Result<ExciseResult>(
    const base::UserKeyBounds& bounds, const manifest::TablePtr& t, int level)>;

struct DeleteOnlyResult {
  manifest::VersionEdit ve;
  // "(excised: 000012)" for each table whose file stays behind remainders, for the end event.
  std::vector<std::string> annotations;
};

// The edit of a delete-only compaction over inputs (levels below 0) with its resolved hints.
// excise cuts partly covered tables when excise_enabled (it may be empty otherwise); *metrics
// counts the tables deleted and excised per level. An excise's error fails the run.
Result<DeleteOnlyResult> RunDeleteOnlyCompaction(
    const base::Compare& cmp, const std::vector<CompactionLevel>& inputs,
    const std::vector<DeleteCompactionHint>& hints, const compact::Snapshots& snapshots,
    bool excise_enabled, const DeleteOnlyExcise& excise, LevelMetricsDelta* metrics);

}  // namespace varnel
