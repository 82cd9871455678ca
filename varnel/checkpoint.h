// Checkpoints: a consistent copy of an open store in a new directory, which opens as a store of
// its own. Tables, blob files and closed write-ahead logs are hard-linked where the file system
// allows it (copied otherwise); the OPTIONS file, the MANIFEST up to the captured version and
// the newest write-ahead log are copied. A newest log past a megabyte is closed first (its
// memtable rotated, to flush in the background) and linked instead.
//
//   Error err = db->Checkpoint("/backups/2026-12-15", {WithFlushedWAL()});
//
// With WithFlushedWAL every write acknowledged before the call is in the copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/internal/manifest/version_edit.h"
#include "varnel/vfs/vfs.h"

namespace varnel {

using platform::Error;
using platform::Result;

// User keys from start (included) to end (excluded).
struct CheckpointSpan {
  std::string start;
  std::string end;
};

// Where the time of one call went, step by step, and what its log copies held.
struct CheckpointTimings {
  std::chrono::nanoseconds rotation{0};     // closing a large newest log for it to be linked
  std::chrono::nanoseconds wal_barrier{0};  // the flushed-log barrier
  std::chrono::nanoseconds capture{0};      // under the DB mutex
  std::chrono::nanoseconds dirs{0};         // the directory and its parents
  std::chrono::nanoseconds tables{0};       // links (or copies) of tables and blob files
  // OPTIONS, the markers and the MANIFEST are written beside the log copies: the wait for them
  // once the logs are done.
  std::chrono::nanoseconds manifest{0};
  std::chrono::nanoseconds logs{0};      // log copies (and links) and their syncs
  std::chrono::nanoseconds dir_sync{0};  // the directory's sync and close
  int log_count = 0;                     // files copied or linked
  int logs_linked = 0;                   // closed logs linked
  int64_t log_bytes = 0;  // of the logs copied up to a size (failover segments go uncounted)
};

struct CheckpointOptions {
  // Every write acknowledged before the call is in the checkpoint, also those not synced: the
  // capture waits until the log writer handed them to the file (or commits a synced, empty
  // log-data record when it cannot tell), unless the call closed the log to link it.
  bool flush_wal = false;
  // When set, receives the timings of the call (also of a failed one, up to its failure).
  CheckpointTimings* timings = nullptr;
  // When non-empty, only tables that overlap at least one span are in the checkpoint.
  std::vector<CheckpointSpan> restrict_to_spans;
};

// Applied in order to options that start cleared.
using CheckpointOption = std::function<void(CheckpointOptions*)>;

CheckpointOption WithFlushedWAL();
CheckpointOption WithTimings(CheckpointTimings* t);

// --- The steps of a checkpoint, exposed for tests ---

// Whether the table is left out: spans are set and none overlaps the table's user keys.
bool ExcludeFromCheckpoint(const manifest::TableMetadata& t, const CheckpointOptions& o,
                           const base::Compare& cmp);

// Creates dir, which must not exist, with mode 0700, and its missing parents; syncs every
// parent whose entries changed and returns dir opened. A dir that exists (or appears meanwhile)
// fails with the Exist() sentinel and is left as it was. *created tells whether dir was made
// by this call, also on failure, so that the caller removes only what it made.
[[nodiscard]] Result<std::unique_ptr<vfs::File>> MkdirNewAndSyncParents(vfs::FS& fs,
                                                                        const std::string& dir,
                                                                        bool* created);

// Copies an OPTIONS file with the lines of its "WAL Failover" section commented out.
[[nodiscard]] Error CopyCheckpointOptions(vfs::FS& fs, const std::string& src,
                                          const std::string& dst);

// Copies the first manifest_size bytes' records of the store's MANIFEST into dst_dir, appends
// one edit deleting the excluded tables, removed backings and removed blob files when any of
// them is non-empty, syncs it and creates the "manifest" marker of dst_dir, which holds none,
// pointing at it; dst_dir itself is left for the caller to sync.
[[nodiscard]] Error WriteCheckpointManifest(
    const std::shared_ptr<vfs::FS>& fs, const std::string& src_dir, const std::string& dst_dir,
    base::DiskFileNum manifest_num, int64_t manifest_size,
    const std::map<manifest::DeletedTableEntry, manifest::TablePtr>& excluded_tables,
    const std::vector<base::DiskFileNum>& removed_backings,
    const std::map<manifest::DeletedBlobFileEntry, std::shared_ptr<manifest::PhysicalBlobFile>>&
        removed_blob_files);

}  // namespace varnel
