// Move and copy compactions: one table placed in the output level without merging. A move
// only re-parents the table in the version; a copy gives it a new number and a new file: the
// local file linked or copied (into shared storage, when preferred), or, for a table over an
// external object, the table's span copied into a new object of the store.
#pragma once

#include <atomic>
#include <cstdint>

#include "varnel/compaction_kind.h"
#include "varnel/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/manifest/version_edit.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/picked_compaction.h"
#include "varnel/sstable/options.h"
#include "varnel/sstable/reader.h"
#include "varnel/vfs/vfs.h"

namespace varnel {

class FileCacheHandle;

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
  // Whether the new object of an external input prefers shared storage (a local input's
  // always does).
  bool prefer_shared = false;
  const std::atomic<bool>* cancel = nullptr;
  // External inputs only: the input's reader comes from file_cache, and the copy is written
  // with writer_opts (the output level's, in the store's table format).
  FileCacheHandle* file_cache = nullptr;
  sstable::ReaderOptions reader_opts;
  sstable::WriterOptions writer_opts;
};

// The edit of a copy of a table. A local input's file is linked or copied whole under the new
// number; an external input (a virtual table) becomes a virtual table of the same bounds over
// a new local backing holding its span, or, when the span holds no data, leaves the level
// with nothing in its place. Whenever it fails, the new object is removed again and the input
// stays. REQUIRES: the DB mutex is not held (the file is linked or copied and the provider
// synced).
Result<manifest::VersionEdit> RunCopyCompaction(const CopyEnv& env,
                                                const std::vector<CompactionLevel>& inputs);

}  // namespace varnel
