/*
 * Moves a compaction's input tables through their states and notes where a compaction failed.
 * MarkInputsCompacting runs at the start and ClearInputsCompacting at the end with the same
 * inputs, as each panics on a table that is not in the state it expects. RecordCompactionError
 * leaves those states alone and writes just to the problem spans.
 */
#include "varnel/compaction_state.h"

#include <chrono>

#include "varnel/internal/base/error.h"

namespace varnel {

namespace {

int StartLevel(const std::vector<CompactionLevel>& inputs) {
  return inputs.empty() ? -1 : inputs.front().level;
}

}  // namespace

void MarkInputsCompacting(const std::vector<CompactionLevel>& inputs, int output_level,
                          manifest::L0Organizer* l0) {
  const int start = StartLevel(inputs);
  bool intra_l0 = false, base = false;
  for (const CompactionLevel& l : inputs) {
    manifest::LevelIterator it = l.files.Iter();
    for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      // A table listed twice in inputs also panics here, since its first visit has already marked
      // it.
      if (t->IsCompacting()) {
        platform::Panicf("L%d->L%d: %s already being compacted", start, output_level,
                         base::String(t->table_num).c_str());
      }
      t->compaction_state = manifest::CompactionState::kCompacting;
      if (start == 0 && output_level >= 0 && inputs.size() >= 2) {
        if (output_level == 0) {
          t->is_intra_l0_compacting = true;
          intra_l0 = true;
        } else {
          base = true;
        }
      }
    }
  }
  if ((intra_l0 || base) && l0 != nullptr) {
    // For L0->L3 the organizer gets the L0 slice alone with base true; for L0->L0 it gets the
    // first and last slices with base false. It is not called if the inputs hold no tables, as
    // neither flag gets set.
    std::vector<manifest::LevelSlice> slices{inputs.front().files};
    if (intra_l0) slices.push_back(inputs.back().files);
    if (Error err = l0->UpdateStateForStartedCompaction(slices, base); err) {
      platform::Panicf("could not update state for compaction: %s", err.Message().c_str());
    }
  }
}

void ClearInputsCompacting(const std::vector<CompactionLevel>& inputs, int output_level,
                           CompactionKind kind, bool rollback) {
  const int start = StartLevel(inputs);
  // A table left marked would panic in MarkInputsCompacting when next picked, so a rollback resets
  // it whatever the kind.
  const bool back_to_idle =
      rollback || kind == CompactionKind::kMove || kind == CompactionKind::kDeleteOnly;
  for (const CompactionLevel& l : inputs) {
    manifest::LevelIterator it = l.files.Iter();
    for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      if (!t->IsCompacting()) {
        platform::Panicf("L%d->L%d: %s not being compacted", start, output_level,
                         base::String(t->table_num).c_str());
      }
      t->compaction_state = back_to_idle ? manifest::CompactionState::kNotCompacting
                                         : manifest::CompactionState::kCompacted;
      t->is_intra_l0_compacting = false;
    }
  }
}

void RecordCompactionError(problemspans::ByLevel* spans, const std::vector<CompactionLevel>& inputs,
                           const Error& err) {
  if (spans == nullptr) return;
  const std::chrono::nanoseconds expiry = base::IsCorruptionError(err)
                                              ? std::chrono::nanoseconds(std::chrono::minutes(5))
                                              : std::chrono::nanoseconds(std::chrono::seconds(30));
  for (const CompactionLevel& l : inputs) {
    // Skips flush inputs at level -1 as well as L0; for L0->L3 just the L3 tables are recorded.
    if (l.level <= 0) continue;
    l.files.All([&](manifest::TableMetadata* t) {
      spans->Add(l.level, t->UserKeyBounds(), expiry);
      return true;
    });
  }
}

}  // namespace varnel
