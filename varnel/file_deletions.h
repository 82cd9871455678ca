// The store's side of obsolete-file deletion: filling the version set's obsolete lists from the
// directory at open, draining them into cleanup jobs, and holding deletions back while a
// checkpoint copies files.
//
// FileDeletions reaches the store through ObsoleteFilesEnv, which the store and its version set
// implement. Every operation named *Locked is called with the DB mutex held;
// DeleteObsoleteFilesLocked and DisableLocked release it in the middle and take it again before
// they return, so callers must expect other work to have run meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/cleanup_manager.h"
#include "varnel/event.h"
#include "varnel/internal/base/cleaner.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/obsolete_files.h"
#include "varnel/vfs/vfs.h"
#include "varnel/wal/wal.h"

namespace varnel {

using platform::Result;

// What obsolete-file deletion needs of the store. Methods named *Locked are called with the DB
// mutex held.
class ObsoleteFilesEnv {
 public:
  virtual ~ObsoleteFilesEnv() = default;

  virtual platform::sync::Mutex& DBMutex() = 0;
  virtual JobID NewJobIDLocked() = 0;

  // The version set's four obsolete lists.
  virtual ObsoleteFileLists& ObsoleteFilesLocked() = 0;
  // Lets the version set recompute its obsolete-file metrics after the lists changed.
  virtual void UpdateObsoleteObjectMetricsLocked() = 0;
  // The current MANIFEST's number.
  virtual base::DiskFileNum ManifestFileNumLocked() = 0;
  // Adds every table backing and blob file of every linked version, and every virtual backing
  // of the latest state.
  virtual void AddLiveFileNumsLocked(std::unordered_set<base::DiskFileNum>& live) = 0;
  // Takes the logs below the version set's minimum unflushed log out of the log manager; those
  // it keeps for reuse (never with no_recycle) are left out.
  virtual Result<std::vector<wal::DeletableLog>> ObsoleteLogsLocked(bool no_recycle) = 0;

  // For the scan at open. Sets the option that holds automatic compactions back and returns
  // its previous value.
  virtual bool SetDisableAutomaticCompactionsLocked(bool disable) = 0;
  // Waits (on the compaction condition) while a flush, compaction or download runs.
  virtual void WaitForBackgroundWorkLocked() = 0;

  // Bytes of live data: the tables and the estimated blob references of every level.
  virtual uint64_t LiveBytesLocked() = 0;

  // Called without the DB mutex.
  // Drops the file's open reader and its cached blocks.
  virtual void EvictFromFileCache(base::DiskFileNum num, base::FileType type) = 0;
  // Free bytes of the store's volume, measured now (the last measured figure when the query
  // fails).
  virtual uint64_t CalculateDiskAvailableBytes() = 0;
};

// The store's figures for the deletion pacer. Takes the DB mutex; called from the cleanup task,
// which holds no lock.
DeletionPacerInfo GetDeletionPacerInfo(ObsoleteFilesEnv& env);

struct FileDeletionsOptions {
  std::shared_ptr<vfs::FS> fs;
  std::string dirname;
  // Previous MANIFEST files kept besides the current one; 0 or below means 1.
  int num_prev_manifest = 1;
  // The store's cleaner, asked whether obsolete logs may be recycled; nullptr: removal.
  std::shared_ptr<base::Cleaner> cleaner;
  base::DiskFileNum options_file_num{0};  // the current OPTIONS file
};

class FileDeletions {
 public:
  // REQUIRES: env, cleanup and provider outlive this object.
  FileDeletions(FileDeletionsOptions opts, ObsoleteFilesEnv* env, CleanupManager* cleanup,
                objstorage::Provider* provider);
  FileDeletions(const FileDeletions&) = delete;
  FileDeletions& operator=(const FileDeletions&) = delete;

  // At open, before the first DeleteObsoleteFilesLocked: adds to the obsolete lists every
  // table and blob file of the provider that no version uses and no flushable ingest holds
  // (flushable_ingest_backings), MANIFEST files older than the current one and OPTIONS files
  // older than the current one. Files of other kinds, and unknown files, are never touched.
  // listing: the names in the store directory.
  void ScanObsoleteFilesLocked(const std::vector<std::string>& listing,
                               const std::vector<base::DiskFileNum>& flushable_ingest_backings);

  // Queues everything obsolete as one cleanup job, unless deletions are disabled. Keeps the
  // newest previous MANIFEST files. Releases the DB mutex while it builds and queues the job.
  void DeleteObsoleteFilesLocked(JobID job_id);
  // Takes the DB mutex; queues a job when obsolete tables or blob files wait.
  void MaybeScheduleObsoleteObjectDeletion();
  // The same with the DB mutex held (released in the middle when there is a job).
  void MaybeScheduleObsoleteObjectDeletionLocked();

  // Holds deletions back until the matching EnableLocked, then waits until the jobs already
  // queued are done (with the DB mutex released). Calls nest.
  void DisableLocked();
  // Panics when deletions are not disabled. The last enable queues what piled up.
  void EnableLocked();

  // At the store's close: queues the obsolete tables and blob files still waiting, then closes
  // the cleanup manager once every queued job is done (with the DB mutex released). Unless
  // deletions are disabled, nothing is left obsolete but logs and the newest MANIFEST files.
  void CloseLocked();

  // Tables and blob files queued for deletion, ever.
  const ObsoleteObjectStats& QueuedStatsLocked() const { return queued_stats_; }
  // Queued but not yet deleted, field by field, clamped at 0.
  ObsoleteObjectStats PendingStatsLocked() const;

 private:
  const FileDeletionsOptions opts_;
  ObsoleteFilesEnv* const env_;
  CleanupManager* const cleanup_;
  objstorage::Provider* const provider_;

  // Guarded by the DB mutex.
  int disable_count_ = 0;
  ObsoleteObjectStats queued_stats_;
};

}  // namespace varnel
