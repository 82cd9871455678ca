// The version edit that a written flush or compaction installs, and the checks an edit passes
// before it is installed.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/compact/runner.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/version_edit.h"
#include "varnel/metrics.h"
#include "varnel/picked_compaction.h"

namespace varnel {

struct CompactionEditParams {
  const base::Comparer* comparer = nullptr;
  // The levels read; a flush's memtable side (level -1) has no tables.
  std::vector<CompactionLevel> inputs;
  int output_level = 0;
  bool is_flush = false;
  // The largest sequence number the inputs ever held; a compaction's outputs take it.
  base::SeqNum largest_seq_num_absolute = 0;
  // When set, receives the job's byte and table counts per level.
  LevelMetricsDelta* metrics = nullptr;
};

// The edit that replaces the inputs by the written outputs. Fails with an assertion error when
// an output counts values in blob files without references to them, or when two neighbouring
// outputs overlap; nothing of the result is installed then.
Result<manifest::VersionEdit> MakeCompactionVersionEdit(const CompactionEditParams& p,
                                                        const compact::Result& r);

// Runs the smallest and largest user key of every new and deleted table through the key
// validator (none: nothing is checked). A rejected key comes from stored data, so it fails the
// job with a corruption error instead of stopping the process.
[[nodiscard]] Error ValidateVersionEdit(const manifest::VersionEdit& ve,
                                        const base::ValidateKey* validate,
                                        const base::FormatKey& format_key);

}  // namespace varnel
