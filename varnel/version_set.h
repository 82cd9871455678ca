// The version set: the live versions of an open store with the current one at the end, the
// state kept beside the current version (current blob files, virtual backings), the store's file
// and sequence numbers, the zombie and obsolete files, and the MANIFEST that makes every change
// durable.
//
// A MANIFEST is a log of version edits whose first record is a snapshot of the whole shape; the
// marker "manifest" names the current one. Every change writes one edit, flushes and syncs it,
// and only then installs the next version; when the MANIFEST has grown, the change starts a new
// file (snapshot and edit, synced, then the marker moved). A failure to write, sync or move the
// marker is fatal: the version set goes no further than what is durable.
//
// Thread-safety: guarded by the DB mutex, except the atomics. One writer at a time holds the
// writer role (the writing flag); it releases the DB mutex while it does the file work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/compaction_kind.h"
#include "varnel/compaction_picker.h"
#include "varnel/compaction_scheduler.h"
#include "varnel/event.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/logger.h"
#include "varnel/internal/manifest/blob_file_set.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/internal/manifest/version_edit.h"
#include "varnel/internal/manifest/virtual_backings.h"
#include "varnel/metrics.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/obsolete_files.h"
#include "varnel/record/record.h"
#include "varnel/vfs/atomicfs/marker.h"
#include "varnel/vfs/vfs.h"
#include "varnel/wal/file_io.h"

namespace varnel {

using platform::Error;
using platform::Result;

// The settings the version set reads (taken from the store's options).
struct VersionSetOptions {
  std::shared_ptr<vfs::FS> fs;
  const base::Comparer* comparer = nullptr;
  // Its fatal call stops the store on a failed MANIFEST write; it does not return.
  base::Logger* logger = nullptr;
  const EventListener* event_listener = nullptr;  // may be null
  int64_t max_manifest_file_size = 0;             // 128 MiB when 0
  int64_t read_compaction_rate = 0;               // 16000 when 0
  int64_t flush_split_bytes = 0;                  // 64 MiB when 0 or less

  void EnsureDefaults() {
    if (max_manifest_file_size == 0) max_manifest_file_size = 128 << 20;
    if (read_compaction_rate == 0) read_compaction_rate = 16000;
    if (flush_split_bytes <= 0) flush_split_bytes = 64 << 20;
    if (logger == nullptr) logger = base::DefaultLogger();
  }
};

// What a caller of UpdateVersionLocked hands over. The edit's next file number, last sequence
// number and removed backings are filled in by the version set.
struct VersionUpdate {
  manifest::VersionEdit* ve = nullptr;  // null: nothing to do
  JobID job_id = 0;
  bool force_manifest_rotation = false;
  // The running compactions that read L0 and whose edits are not yet applied; may be unset.
  std::function<std::vector<manifest::L0Compaction>()> in_progress_l0_compactions;
  // Added to the running level metrics once the edit is installed.
  LevelMetricsDelta metrics{};
};

// The marker and the MANIFEST it names.
struct CurrentManifest {
  std::unique_ptr<atomicfs::Marker> marker;
  base::DiskFileNum manifest_num{0};
  bool found = false;
};
[[nodiscard]] Result<CurrentManifest> FindCurrentManifest(std::shared_ptr<vfs::FS> fs,
                                                          const std::string& dirname,
                                                          const std::vector<std::string>& listing);

// Whether an update that is not forced starts a new MANIFEST: only once the current one has
// reached max_size, and the table entries written since the last snapshot outnumber that
// snapshot's tables or the tables now.
inline bool ShouldRotateManifest(int64_t manifest_size, int64_t max_size,
                                 const record::RotationHelper& h, int64_t tables_now) {
  return manifest_size >= max_size && h.ShouldRotate(tables_now);
}

class VersionSet {
 public:
  VersionSet() = default;
  VersionSet(const VersionSet&) = delete;
  VersionSet& operator=(const VersionSet&) = delete;
  ~VersionSet();

  // Next sequence number to assign, and the bound of what readers see (the commit pipeline's).
  base::AtomicSeqNum log_seq_num;
  base::AtomicSeqNum visible_seq_num;
  std::atomic<int64_t> atomic_in_progress_bytes{0};
  // The running metrics that flushes, compactions and ingestions count into. Guarded by the
  // DB mutex.
  Metrics metrics;

  // A new store: MANIFEST 1 with the snapshot of an empty version, synced and named by the
  // marker. provider may be null (every file counts as local).
  [[nodiscard]] Error Create(JobID job_id, std::string dirname, objstorage::Provider* provider,
                             VersionSetOptions opts, std::unique_ptr<atomicfs::Marker> marker,
                             std::function<uint64_t()> format_major_version,
                             manifest::BlobRewriteHeuristic heuristic, platform::sync::Mutex* mu);
  // Replays MANIFEST manifest_num. A damaged record that valid records follow fails the open
  // as corruption; a damaged or cut final record is the end of the log.
  [[nodiscard]] Error Load(std::string dirname, objstorage::Provider* provider,
                           VersionSetOptions opts, base::DiskFileNum manifest_num,
                           std::unique_ptr<atomicfs::Marker> marker,
                           std::function<uint64_t()> format_major_version,
                           manifest::BlobRewriteHeuristic heuristic, platform::sync::Mutex* mu);

  // Writes the edit that update returns and installs the next version. A failure of update
  // returns without a change; a failure to write the MANIFEST is fatal.
  // REQUIRES: the DB mutex is held; it is released and re-taken inside.
  [[nodiscard]] Error UpdateVersionLocked(const std::function<Result<VersionUpdate>()>& update);
  // Counts a flush or compaction that ended, by kind, and as cancelled or failed when err is
  // set. REQUIRES: the DB mutex is held.
  void IncrementCompactions(CompactionKind kind, int extra_levels, uint64_t bytes_written,
                            const Error& err);
  // The writer role without writing. REQUIRES: the DB mutex is held.
  void LogLock();
  void LogUnlock();
  void LogUnlockAndInvalidatePickedCompactionCache() {
    picked_compaction_cache.Invalidate();
    LogUnlock();
  }

  // From here on every installed version gets its picker, built with opts and the running
  // compactions that in_progress lists (without the one whose edit is being installed); the
  // current version gets one at once.
  // REQUIRES: the DB mutex is held.
  void EnablePicker(PickerOptions opts,
                    std::function<std::vector<InProgressCompaction>()> in_progress);
  // The current version's picker; null until EnablePicker. REQUIRES: the DB mutex is held.
  CompactionPickerByScore* picker() { return picker_.get(); }
  // The plan parked while it waits for a grant; a new version drops it. Guarded by the DB mutex.
  PickedCompactionCache picked_compaction_cache;
  // The current picker's concurrency, read by the scheduler without the DB mutex.
  std::atomic<int> cur_compaction_concurrency{1};

  // REQUIRES: the DB mutex is held.
  manifest::Version* CurrentVersion() { return versions_.Back(); }
  base::DiskFileNum GetNextDiskFileNum() {
    return base::DiskFileNum(next_file_num_.fetch_add(1, std::memory_order_relaxed));
  }
  base::TableNum GetNextTableNum() { return base::TableNum(uint64_t(GetNextDiskFileNum())); }
  void MarkFileNumUsed(base::DiskFileNum n);
  uint64_t next_file_num() const { return next_file_num_.load(std::memory_order_relaxed); }
  base::DiskFileNum min_unflushed_log_num() const { return min_unflushed_log_num_; }
  base::DiskFileNum manifest_file_num() const { return manifest_file_num_; }
  // Bytes of the current MANIFEST as its record writer counts them; 0 without one. Under the
  // writer role this ends at a whole, synced record.
  // The live MANIFEST's size: the writer's once the store wrote its own, else the loaded file's.
  int64_t manifest_size() const { return manifest_ ? manifest_->Size() : loaded_manifest_size_; }

  // Every file number a live version or a registered backing uses.
  void AddLiveFileNums(std::unordered_set<base::DiskFileNum>& live) const;
  // Moves files released by versions from the zombie sets to the obsolete lists.
  // REQUIRES: the DB mutex is held (AddObsolete takes it).
  void AddObsoleteLocked(const manifest::ObsoleteFiles& files);
  void AddObsolete(const manifest::ObsoleteFiles& files);

  ObsoleteFileLists& obsolete_files() { return obsolete_; }
  // Written objects that no version holds, registered so that AddObsoleteLocked can queue them.
  void AddZombieTable(const objstorage::ObjectMetadata& meta, uint64_t size) {
    zombie_tables_.AddMetadata(meta, size);
  }
  void AddZombieBlob(const objstorage::ObjectMetadata& meta, uint64_t size) {
    zombie_blobs_.AddMetadata(meta, size);
  }
  const ZombieObjects& zombie_tables() const { return zombie_tables_; }
  const ZombieObjects& zombie_blobs() const { return zombie_blobs_; }
  // Outputs of a failed job join the zombies on their way to the obsolete lists.
  ZombieObjects& mutable_zombie_tables() { return zombie_tables_; }
  ZombieObjects& mutable_zombie_blobs() { return zombie_blobs_; }
  manifest::VirtualBackings& virtual_backings() { return virtual_backings_; }
  manifest::CurrentBlobFileSet& blob_files() { return blob_files_; }
  manifest::L0Organizer& l0_organizer() { return *l0_organizer_; }
  const manifest::VersionList& versions() const { return versions_; }

  // Closes the MANIFEST and the marker.
  [[nodiscard]] Error Close();

 private:
  void Init(std::string dirname, objstorage::Provider* provider, VersionSetOptions opts,
            std::unique_ptr<atomicfs::Marker> marker, std::function<uint64_t()> fmv,
            platform::sync::Mutex* mu);
  // Links v as the current version, taking the set's reference, and gives it its picker.
  void Append(std::unique_ptr<manifest::Version> v);
  void BuildPicker(const std::vector<InProgressCompaction>& in_progress);
  // A new MANIFEST holding the snapshot of cur; the previous one is closed.
  [[nodiscard]] Error CreateManifest(
      const manifest::Version* cur, base::DiskFileNum num, base::DiskFileNum min_unflushed,
      uint64_t next_file_num, const std::vector<std::shared_ptr<manifest::TableBacking>>& backings);
  struct Written {
    std::unique_ptr<manifest::Version> version;
    manifest::L0PreparedUpdate l0_update;
  };
  [[nodiscard]] Result<Written> WriteEdit(
      const manifest::Version* cur, manifest::VersionEdit* ve, JobID job_id, bool rotate,
      base::DiskFileNum new_num,
      const std::vector<std::shared_ptr<manifest::TableBacking>>& backings);
  bool IsLocalTable(base::DiskFileNum n);
  bool IsLocalBlob(base::DiskFileNum n);
  void ReportManifestCreated(JobID job_id, base::DiskFileNum num, const Error& err);
  void CloseManifest();

  std::string dirname_;
  objstorage::Provider* provider_ = nullptr;
  VersionSetOptions opts_;
  std::shared_ptr<vfs::FS> fs_;
  const base::Comparer* cmp_ = nullptr;
  platform::sync::Mutex* mu_ = nullptr;
  std::function<uint64_t()> format_major_version_;

  manifest::VersionList versions_;
  std::unique_ptr<manifest::L0Organizer> l0_organizer_;
  manifest::CurrentBlobFileSet blob_files_;
  manifest::VirtualBackings virtual_backings_;

  ObsoleteFileLists obsolete_;
  ZombieObjects zombie_tables_;
  ZombieObjects zombie_blobs_;

  base::DiskFileNum min_unflushed_log_num_{0};
  std::atomic<uint64_t> next_file_num_{1};
  base::DiskFileNum manifest_file_num_{0};
  std::unique_ptr<atomicfs::Marker> manifest_marker_;
  std::unique_ptr<wal::FileOutput> manifest_file_;
  std::unique_ptr<record::Writer> manifest_;
  int64_t loaded_manifest_size_ = 0;  // of the MANIFEST that Load read

  bool writing_ = false;
  platform::sync::CondVar writer_cond_;
  std::optional<PickerOptions> picker_opts_;
  std::function<std::vector<InProgressCompaction>()> in_progress_;
  std::unique_ptr<CompactionPickerByScore> picker_;
  record::RotationHelper rotation_helper_;
};

}  // namespace varnel
