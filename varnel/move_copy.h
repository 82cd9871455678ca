// Move and copy compactions: one table placed in the output level without merging. A move
// only re-parents the table in the version; a copy gives it a new number and a new file,
// linked or copied from the local one (into shared storage, when preferred).
#pragma once

#include <atomic>
#include <cstdint>

#include "varnel/compaction_kind.h"
#include "varnel/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/manifest/version_edit.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/picked_compaction.h"
#include "varnel/vfs/vfs.h"

namespace varnel {

// The kind a picked compaction runs as: a move or copy when it reads exactly one start-level
// table, nothing else, and its output overlaps no more than max_overlap_bytes of the level
// beneath. provider may be null (every table then counts as local).
CompactionKind MaybeSwitchToMoveOrCopy(const std::vector<CompactionLevel>& inputs,
                                       CompactionKind kind, uint64_t grandparent_bytes,
                                       uint64_t max_overlap_bytes, bool prefer_shared,
                                       objstorage::Provider* provider);

// The edit of a move of inputs' single start-level table to the output level (the last input).
Result<manifest::VersionEdit> RunMoveCompaction(const std::vector<CompactionLevel>& inputs,
                                                const std::atomic<bool>* cancel);

struct CopyEnv {
  const base::Comparer* comparer = nullptr;
  objstorage::Provider* provider = nullptr;
  vfs::FS* fs = nullptr;  // the store's file system, holding the local input
  // The next file number (an atomic increment of the version set's).
  std::function<base::DiskFileNum()> next_file_num;
  bool prefer_shared = false;
  const std::atomic<bool>* cancel = nullptr;
};

// The edit of a copy of a local table. Whenever it fails, the new object is removed again.
// REQUIRES: the DB mutex is not held (the file is linked or copied and the provider synced).
Result<manifest::VersionEdit> RunCopyCompaction(const CopyEnv& env,
                                                const std::vector<CompactionLevel>& inputs);

}  // namespace varnel
