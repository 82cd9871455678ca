// The shape of a flush: the key bounds of the memtables being flushed, where its L0 outputs are
// cut, and the size limits of its outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnel/errors.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/version.h"

namespace varnel {

struct FlushSetup {
  // Owned copies of the bounds' keys; Bounds() views them.
  std::string start, end;
  bool end_exclusive = false;
  bool empty = true;  // nothing to flush
  uint64_t flushing_bytes = 0;
  // L0 flush split keys: outputs are cut there.
  std::vector<std::string> l0_limits;
  uint64_t max_output_file_size = UINT64_MAX;
  uint64_t max_overlap_bytes = UINT64_MAX;
  // The base level's tables within the bounds; empty without flush splitting.
  manifest::LevelSlice grandparents;

  base::UserKeyBounds Bounds() const {
    return base::UserKeyBoundsEndExclusiveIf(start, end, end_exclusive);
  }
};

// Computes the setup of a flush of entries (oldest first) into a store whose latest version is
// v. With flush_split_bytes > 0 outputs are limited to l0_target_file_size and cut where they
// would overlap too much of the base level. Fails when a span iterator of an entry fails.
Result<FlushSetup> SetupFlush(const base::Comparer& comparer,
                              std::span<const std::shared_ptr<FlushableEntry>> entries,
                              const manifest::Version& v, const manifest::L0Organizer& l0,
                              int base_level, int64_t flush_split_bytes,
                              uint64_t l0_target_file_size);

// Widens the overlap limit of a flush whose outputs, at about a fifth of the flushed bytes,
// would otherwise be cut into many more tables than needed by a large base level.
uint64_t AdjustGrandparentOverlapBytesForFlush(uint64_t max_output_file_size,
                                               uint64_t max_overlap_bytes,
                                               uint64_t grandparent_bytes, uint64_t flushing_bytes);

}  // namespace varnel
