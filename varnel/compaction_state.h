// The compacting marks of a running compaction's input tables, and the problem spans a failed
// compaction leaves for the picker to avoid. REQUIRES: the DB mutex for all of these.
#pragma once

#include <vector>

#include "varnel/compaction_kind.h"
#include "varnel/errors.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/problemspans/problemspans.h"
#include "varnel/picked_compaction.h"

namespace varnel {

// Marks every input table compacting and tells the L0 organizer of a compaction out of L0.
// inputs: start level first, output level last; a flush (start level -1) and a delete-only
// compaction (no output level: output_level -1) touch no L0 state. A table already compacting
// means the bookkeeping is broken and panics "L%d->L%d: %s already being compacted".
void MarkInputsCompacting(const std::vector<CompactionLevel>& inputs, int output_level,
                          manifest::L0Organizer* l0);

// Ends the compacting state of the inputs: not compacting on rollback, and after a move or a
// delete-only compaction (their tables stay or are gone); compacted otherwise. Panics
// "L%d->L%d: %s not being compacted" for a table that was not marked.
void ClearInputsCompacting(const std::vector<CompactionLevel>& inputs, int output_level,
                           CompactionKind kind, bool rollback);

// Records the inputs below level 0 of a failed compaction as problem spans: for 5 minutes after
// corruption, 30 seconds otherwise. L0 tables are never recorded.
void RecordCompactionError(problemspans::ByLevel* spans, const std::vector<CompactionLevel>& inputs,
                           const Error& err);

}  // namespace varnel
