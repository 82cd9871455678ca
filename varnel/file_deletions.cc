/*
 * Gathers files the store no longer needs and passes them to the cleanup manager as jobs. The scan
 * at open compares the directory and the provider's objects with what is in use and merges the
 * leftovers into the store's obsolete lists. DeleteObsoleteFilesLocked drains those lists under
 * the DB mutex, then releases it to evict open readers and queue one job. A nesting count holds
 * this back while it is above zero.
 */
#include "varnel/file_deletions.h"

#include <optional>
#include <utility>

#include "platform/defer/defer.h"
#include "varnel/internal/base/filenames.h"

namespace varnel {

namespace {

// Releases a held mutex for a scope and takes it again on the way out, a panic included.
class Unlocked {
 public:
  explicit Unlocked(platform::sync::Mutex& mu) : mu_(mu) { mu_.unlock(); }
  ~Unlocked() { mu_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  platform::sync::Mutex& mu_;
};

// A local file the scan found unused; size is 0 when it could not be read.
ObsoleteFile LocalObsoleteFile(const std::shared_ptr<vfs::FS>& fs, base::FileType type,
                               std::string path, base::DiskFileNum num,
                               std::optional<int64_t> size) {
  ObsoleteFile f;
  f.file_type = type;
  f.fs = fs;
  f.path = std::move(path);
  f.file_num = num;
  if (size) f.file_size = static_cast<uint64_t>(*size);
  f.is_local = true;
  return f;
}

}  // namespace

DeletionPacerInfo GetDeletionPacerInfo(ObsoleteFilesEnv& env) {
  DeletionPacerInfo info;
  // Measured before the lock is taken, so a slow disk query does not hold up the store.
  info.free_bytes = env.CalculateDiskAvailableBytes();
  std::lock_guard lock(env.DBMutex());
  for (const ObsoleteFile& f : env.ObsoleteFilesLocked().tables) info.obsolete_bytes += f.file_size;
  info.live_bytes = env.LiveBytesLocked();
  return info;
}

FileDeletions::FileDeletions(FileDeletionsOptions opts, ObsoleteFilesEnv* env,
                             CleanupManager* cleanup, objstorage::Provider* provider)
    : opts_(std::move(opts)), env_(env), cleanup_(cleanup), provider_(provider) {}

void FileDeletions::ScanObsoleteFilesLocked(
    const std::vector<std::string>& listing,
    const std::vector<base::DiskFileNum>& flushable_ingest_backings) {
  env_->DBMutex().AssertHeld();
  // No compaction may start (and add files) between building the live set and using it.
  bool disabled = env_->SetDisableAutomaticCompactionsLocked(true);
  // Puts back the previous value rather than false, so a store that already had automatic
  // compactions disabled keeps them so.
  platform::Defer restore(
      [env = env_, disabled] { (void)env->SetDisableAutomaticCompactionsLocked(disabled); });
  // Work already running can still add files, so the live set is built only after it ends.
  env_->WaitForBackgroundWorkLocked();

  std::unordered_set<base::DiskFileNum> live;
  env_->AddLiveFileNumsLocked(live);
  // Flushable ingests delete their own files.
  live.insert(flushable_ingest_backings.begin(), flushable_ingest_backings.end());

  base::DiskFileNum manifest_num = env_->ManifestFileNumLocked();
  ObsoleteFileLists found;
  for (const std::string& name : listing) {
    base::ParsedFilename p = base::ParseFilename(*opts_.fs, name);
    if (!p.ok) continue;
    std::vector<ObsoleteFile>* list = nullptr;
    // Strictly older only: with manifest number 12, file 11 is listed while 12 and 13 stay. Tables
    // and blobs take the else branch here and are judged by the provider's list below.
    if (p.type == base::FileType::kManifest && p.num < manifest_num) {
      list = &found.manifests;
    } else if (p.type == base::FileType::kOptions && p.num < opts_.options_file_num) {
      list = &found.options;
    } else {
      continue;
    }
    std::string path = opts_.fs->PathJoin({opts_.dirname, name});
    // Runs before path is moved away. A failed Stat does not spare the file; it is listed with
    // size 0.
    Result<vfs::FileInfo> info = opts_.fs->Stat(path);
    list->push_back(LocalObsoleteFile(opts_.fs, p.type, std::move(path), p.num,
                                      info ? std::optional<int64_t>(info->Size()) : std::nullopt));
  }

  for (const objstorage::ObjectMetadata& meta : provider_->List()) {
    if (live.contains(meta.disk_file_num)) continue;
    std::vector<ObsoleteFile>* list;
    if (meta.file_type == base::FileType::kTable) {
      list = &found.tables;
    } else if (meta.file_type == base::FileType::kBlob) {
      list = &found.blobs;
    } else {
      continue;
    }
    Result<int64_t> size = provider_->Size(meta);
    list->push_back(LocalObsoleteFile(
        opts_.fs, meta.file_type,
        base::MakeFilepath(*opts_.fs, opts_.dirname, meta.file_type, meta.disk_file_num),
        meta.disk_file_num, size ? std::optional<int64_t>(*size) : std::nullopt));
  }

  ObsoleteFileLists& lists = env_->ObsoleteFilesLocked();
  lists.tables = MergeObsoleteFiles(std::move(lists.tables), std::move(found.tables));
  lists.blobs = MergeObsoleteFiles(std::move(lists.blobs), std::move(found.blobs));
  lists.manifests = MergeObsoleteFiles(std::move(lists.manifests), std::move(found.manifests));
  lists.options = MergeObsoleteFiles(std::move(lists.options), std::move(found.options));
  env_->UpdateObsoleteObjectMetricsLocked();
}

void FileDeletions::DeleteObsoleteFilesLocked(JobID job_id) {
  platform::sync::Mutex& mu = env_->DBMutex();
  mu.AssertHeld();
  // Returns before the lists or the log manager are touched, so everything is still there for the
  // last EnableLocked.
  if (disable_count_ > 0) return;

  // A cleaner that needs file contents cannot have its logs reused, because reuse would overwrite
  // them.
  bool no_recycle = opts_.cleaner && opts_.cleaner->NeedsFileContents();
  Result<std::vector<wal::DeletableLog>> logs = env_->ObsoleteLogsLocked(no_recycle);
  if (!logs) platform::Panicf("%s", logs.error().Message().c_str());

  ObsoleteFileLists& lists = env_->ObsoleteFilesLocked();
  // Emptying the lists while the mutex is held means that another call running during the unlocked
  // part cannot queue the same files again.
  std::vector<ObsoleteFile> tables = std::exchange(lists.tables, {});
  std::vector<ObsoleteFile> blobs = std::exchange(lists.blobs, {});
  std::vector<ObsoleteFile> manifests;
  size_t keep = static_cast<size_t>(opts_.num_prev_manifest > 0 ? opts_.num_prev_manifest : 1);
  if (lists.manifests.size() > keep) {
    // The newest entries sit at the end. With keep 1 and manifests 3, 5 and 8, split points at 8:
    // 3 and 5 go into the job and 8 stays listed for a later call.
    auto split = lists.manifests.end() - static_cast<std::ptrdiff_t>(keep);
    manifests.assign(std::make_move_iterator(lists.manifests.begin()),
                     std::make_move_iterator(split));
    lists.manifests.erase(lists.manifests.begin(), split);
  }
  std::vector<ObsoleteFile> options = std::exchange(lists.options, {});

  ObsoleteObjectStats stats;
  std::tie(stats.tables_all, stats.tables_local) = CalculateObsoleteObjectStats(tables);
  std::tie(stats.blob_files_all, stats.blob_files_local) = CalculateObsoleteObjectStats(blobs);
  queued_stats_.Add(stats);
  env_->UpdateObsoleteObjectMetricsLocked();

  Unlocked unlocked(mu);
  std::vector<ObsoleteFile> files;
  files.reserve(manifests.size() + options.size() + tables.size() + blobs.size() + logs->size());
  for (auto* group : {&manifests, &options, &tables, &blobs}) {
    // Copied, not moved: tables and blobs are read again below for eviction.
    for (ObsoleteFile& f : *group) files.push_back(f);
  }
  for (wal::DeletableLog& l : *logs) {
    ObsoleteFile f;
    f.file_type = base::FileType::kLog;
    f.fs = l.fs;
    f.path = l.path;
    f.file_num = base::DiskFileNum{static_cast<uint64_t>(l.num_wal)};
    f.file_size = l.approx_file_size;
    f.is_local = true;
    files.push_back(std::move(f));
  }
  // Eviction comes before queueing, so the cache lets go of each file before the cleanup job can
  // delete it.
  for (const ObsoleteFile& f : tables) env_->EvictFromFileCache(f.file_num, base::FileType::kTable);
  for (const ObsoleteFile& f : blobs) env_->EvictFromFileCache(f.file_num, base::FileType::kBlob);
  if (!files.empty()) cleanup_->EnqueueJob(job_id, std::move(files), stats);
}

void FileDeletions::MaybeScheduleObsoleteObjectDeletion() {
  std::lock_guard lock(env_->DBMutex());
  MaybeScheduleObsoleteObjectDeletionLocked();
}

void FileDeletions::MaybeScheduleObsoleteObjectDeletionLocked() {
  env_->DBMutex().AssertHeld();
  const ObsoleteFileLists& lists = env_->ObsoleteFilesLocked();
  if (!lists.tables.empty() || !lists.blobs.empty()) {
    DeleteObsoleteFilesLocked(env_->NewJobIDLocked());
  }
}

void FileDeletions::DisableLocked() {
  env_->DBMutex().AssertHeld();
  // Raised before the mutex is released, so a DeleteObsoleteFilesLocked call made during the wait
  // returns without queueing.
  disable_count_++;
  // The cleanup task takes the DB mutex through GetDeletionPacerInfo, so waiting with it held
  // could deadlock.
  Unlocked unlocked(env_->DBMutex());
  cleanup_->Wait();
}

void FileDeletions::EnableLocked() {
  env_->DBMutex().AssertHeld();
  if (disable_count_ <= 0) {
    platform::Panicf("varnel: file deletion disablement invariant violated");
  }
  disable_count_--;
  // After two DisableLocked calls, the first enable leaves 1 and does nothing more; the second
  // reaches 0 and queues.
  if (disable_count_ == 0) DeleteObsoleteFilesLocked(env_->NewJobIDLocked());
}

void FileDeletions::CloseLocked() {
  env_->DBMutex().AssertHeld();
  const ObsoleteFileLists& lists = env_->ObsoleteFilesLocked();
  if (!lists.tables.empty() || !lists.blobs.empty()) {
    DeleteObsoleteFilesLocked(env_->NewJobIDLocked());
  }
  // Released for the same reason as in DisableLocked: jobs still running may need it.
  Unlocked unlocked(env_->DBMutex());
  cleanup_->Close();
}

ObsoleteObjectStats FileDeletions::PendingStatsLocked() const {
  // With 5 tables queued and 3 completed, 2 are pending. Working on a copy leaves the running
  // total unchanged.
  ObsoleteObjectStats pending = queued_stats_;
  pending.Sub(cleanup_->CompletedStats());
  return pending;
}

}  // namespace varnel
