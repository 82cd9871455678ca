// DBImpl: the state of one open store behind the DB handle, shared by every caller on every
// thread from Open to Close.
//
// Most mutable state sits in mu (the DB mutex, which also guards the version list); a few
// counters are atomic so that hot paths read them without it. Fields set by Open are only read
// afterwards until Close releases them.
//
// Lock order: the commit pipeline's mutex, then the DB mutex, then the read-state lock.
//
// Lifetime: Open makes the record with one reference, the caller's; every read state adds one
// while it lives. Close drops the caller's, so a store whose iterators leaked stays allocated
// (closed) until the last of them lets go.
//
// The fields of parts still to come (size annotators) join this record with those parts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/background_tasks.h"
#include "varnel/commit.h"
#include "varnel/compaction.h"
#include "varnel/compaction_scheduler.h"
#include "varnel/compaction_write.h"
#include "varnel/context_wait.h"
#include "varnel/db.h"
#include "varnel/download.h"
#include "varnel/event.h"
#include "varnel/excise.h"
#include "varnel/file_cache.h"
#include "varnel/file_deletions.h"
#include "varnel/flushable.h"
#include "varnel/format_major_version.h"
#include "varnel/ingest.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"
#include "varnel/internal/manifest/annotator.h"
#include "varnel/internal/problemspans/problemspans.h"
#include "varnel/iterator.h"
#include "varnel/job_backoff.h"
#include "varnel/lock.h"
#include "varnel/low_disk_space.h"
#include "varnel/mem_table.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/options.h"
#include "varnel/read_state.h"
#include "varnel/record/log_writer.h"
#include "varnel/snapshot.h"
#include "varnel/table_stats.h"
#include "varnel/table_stats_reader.h"
#include "varnel/value_separation.h"
#include "varnel/version_set.h"
#include "varnel/vfs/vfs.h"
#include "varnel/wal/wal.h"

namespace varnel {

// WAL sync latencies in the buckets of WALSyncLatencyBuckets(), with their count and sum.
class WALLatencyHistogram final : public record::LatencyHistogram {
 public:
  void Observe(double nanos) override;
  // Count of observations at or below each bucket's bound, then above the last.
  std::vector<uint64_t> Counts() const;
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, 101> counts_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_{0};  // nanoseconds
};

// The settings of compaction picking taken from completed options.
PickerOptions MakePickerOptions(const Options& o);

// The outcome of a compaction that a caller waits for: one slot, filled once.
class CompactionDone {
 public:
  // Never blocks.
  void Send(const Error& err) {
    {
      std::lock_guard g(mu_);
      err_ = err;
    }
    cv_.notify_all();
  }
  Error Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return err_.has_value(); });
    return *err_;
  }
  // The outcome, or nothing yet; never blocks.
  std::optional<Error> TryGet() {
    std::lock_guard g(mu_);
    return err_;
  }
  // The outcome, or nothing when ctx ends first.
  std::optional<Error> Wait(base::Context* ctx) {
    std::unique_lock l(mu_);
    if (!WaitWithContext(ctx, l, cv_, [this] { return err_.has_value(); })) return std::nullopt;
    return *err_;
  }
  bool Done() {
    std::lock_guard g(mu_);
    return err_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> err_;
};

// One queued manual compaction.
struct ManualCompactionRequest {
  ManualCompaction pick;
  std::shared_ptr<CompactionDone> done = std::make_shared<CompactionDone>();
};

// What an iterator reads at, when not the store's present: a sequence number (0: the visible
// one), and a version (read without memtables) or a read state to pin instead of the current.
struct SnapshotIterOpts {
  base::SeqNum seq_num = 0;
  manifest::Version* version = nullptr;
  ReadState* read_state = nullptr;
};

class DBImpl final : public DB, public ObsoleteFilesEnv, public DBForCompaction {
 public:
  DBImpl() = default;
  ~DBImpl() override;

  // --- DB ---
  Error Set(std::string_view key, std::string_view value, const WriteOptions* o) override;
  Error Delete(std::string_view key, const WriteOptions* o) override;
  Error DeleteSized(std::string_view key, uint32_t value_size, const WriteOptions* o) override;
  Error SingleDelete(std::string_view key, const WriteOptions* o) override;
  Error DeleteRange(std::string_view start, std::string_view end, const WriteOptions* o) override;
  Error Merge(std::string_view key, std::string_view value, const WriteOptions* o) override;
  Error LogData(std::string_view data, const WriteOptions* o) override;
  Error RangeKeySet(std::string_view start, std::string_view end, std::string_view suffix,
                    std::string_view value, const WriteOptions* o) override;
  Error RangeKeyUnset(std::string_view start, std::string_view end, std::string_view suffix,
                      const WriteOptions* o) override;
  Error RangeKeyDelete(std::string_view start, std::string_view end,
                       const WriteOptions* o) override;
  Error Apply(Batch* b, const WriteOptions* o) override;
  Error ApplyNoSyncWait(Batch* b, const WriteOptions* o) override;
  Batch* NewBatch() override;
  Batch* NewBatchWithSize(size_t size) override;
  Batch* NewIndexedBatch() override;
  Batch* NewIndexedBatchWithSize(size_t size) override;
  varnel::FormatMajorVersion FormatMajorVersion() const override;
  sstable::TableFormat TableFormat() const override;
  Error RatchetFormatMajorVersion(varnel::FormatMajorVersion target) override;
  Result<std::string_view> Get(std::string_view key, std::unique_ptr<Iterator>* closer) override;
  Result<std::unique_ptr<Iterator>> NewIter(const IterOptions* o) override;
  Result<std::unique_ptr<Iterator>> NewIterWithContext(base::Context* ctx,
                                                       const IterOptions* o) override;
  std::unique_ptr<Snapshot> NewSnapshot() override;
  std::unique_ptr<EventuallyFileOnlySnapshot> NewEventuallyFileOnlySnapshot(
      std::span<const base::KeyRange> ranges) override;
  // After a flush: every eventually-file-only snapshot that no unflushed entry older than it
  // may overlap becomes file-only over the current version. REQUIRES: the DB mutex.
  void MaybeTransitionSnapshotsToFileOnlyLocked();
  Error Close() override;
  // In checkpoint.cc.
  Error Checkpoint(const std::string& dest_dir, const std::vector<CheckpointOption>& opts) override;
  // In db_metrics.cc.
  varnel::Metrics Metrics() override;
  // In db_introspect.cc.
  Result<std::array<std::vector<SSTableInfo>, 7>> SSTables(
      const std::vector<SSTablesOption>& opts) override;
  Result<uint64_t> EstimateDiskUsage(std::string_view start, std::string_view end) override;
  Result<DiskUsageByBackingType> EstimateDiskUsageByBackingType(std::string_view start,
                                                                std::string_view end) override;
  objstorage::Provider* ObjProvider() override { return obj_provider.get(); }
  std::shared_ptr<const manifest::Version> DebugCurrentVersion() override;
  std::string DebugString() override;
  Error CheckLevels(CheckLevelsStats* stats) override;
  // In db_lsmview.cc.
  std::string LSMViewURL() override;
  // The disk-usage annotators, made on first use and read without the DB mutex after.
  void InitFileSizeAnnotators();
  struct {
    std::once_flag once;
    std::unique_ptr<manifest::Annotator<uint64_t>> total, remote, external;
  } file_size_annotators;

  // --- Read path ---
  // A point read through batch (null: none; unindexed: ErrNotIndexed()) at *snapshot (null:
  // the visible sequence number).
  [[nodiscard]] Result<std::string_view> GetInternal(std::string_view key, Batch* batch,
                                                     const base::SeqNum* snapshot,
                                                     std::unique_ptr<Iterator>* closer);
  // Every store iterator is built here: over the store with batch (may be null) layered on
  // top, or over the batch alone. Panics "batchOnly is true, but batch is nil", "batchOnly is
  // true, but snapshotIterOpts is initialized", "varnel: range key masking requires
  // IterKeyTypePointsAndRanges", "OnlyReadGuaranteedDurable is not supported for batches or
  // snapshots", and with the closed error on a closed store.
  [[nodiscard]] Result<std::unique_ptr<Iterator>> NewIterInternal(base::Context* ctx, Batch* batch,
                                                                  SnapshotIterOpts snap,
                                                                  bool batch_only,
                                                                  const IterOptions* o);

  // --- Snapshots (REQUIRES: the DB mutex is held) ---
  // Unlinks s, asking for compactions when it was the oldest of its sequence number.
  void CloseSnapshotLocked(Snapshot* s);
  // The open snapshots' sequence numbers, ascending: the stripes of flushes and compactions.
  std::vector<base::SeqNum> SnapshotSeqNumsLocked() const;
  // The oldest open snapshot's number; UINT64_MAX when none is open.
  base::SeqNum EarliestSnapshotSeqNumLocked() const;

  // --- Format major version ---
  // What raising the version needs of this store. REQUIRES: the DB mutex is held, and stays
  // held while the result is used.
  FormatVersionRatchet FormatVersionRatchetLocked();
  // The upgrade of version 14: schedules compactions and waits until the current version has
  // no table marked for compaction, or the store closes (its error). REQUIRES: the DB mutex
  // is held; the wait releases it.
  [[nodiscard]] Error CompactMarkedFilesLocked();

  // --- Write path ---
  // The commit path of Apply, ApplyNoSyncWait and Batch commits.
  [[nodiscard]] Error ApplyInternal(Batch* b, const WriteOptions* o, bool no_sync_wait);
  // The pipeline's callbacks. REQUIRES (CommitWrite): the pipeline's mutex is held.
  Result<MemTable*> CommitWrite(Batch* b, platform::sync::WaitGroup* wg, Error* err);
  [[nodiscard]] Error CommitApply(Batch* b, MemTable* mem);

  // --- Making room for writes ---
  // REQUIRES: the DB mutex is held.
  std::pair<MemTable*, std::shared_ptr<FlushableEntry>> NewMemTable(base::DiskFileNum log_num,
                                                                    base::SeqNum log_seq_num,
                                                                    uint64_t min_size);
  void FreeMemTable(MemTable* m);
  // REQUIRES: the DB mutex is held; may wait on the compaction condition.
  void MaybeInduceWriteStall(Batch* b);
  // Whether the queued memtables hold as much as writes may fill before they stall.
  // REQUIRES: the DB mutex is held.
  bool MemTableLimitReachedLocked();
  // While the latest flush failed and the memtables are full, waits for a flush to succeed or
  // room to appear, for at most opts.failing_flush_write_limit; then the flush's own error,
  // marked ErrFlushFailing(). REQUIRES: the DB mutex is not held.
  [[nodiscard]] Error WaitOutFailingFlush();
  // b null: a forced flush. REQUIRES: the pipeline's mutex and the DB mutex are held.
  [[nodiscard]] Error MakeRoomForWrite(Batch* b);
  void RotateMemtable(base::DiskFileNum new_log_num, base::SeqNum log_seq_num, MemTable* prev,
                      uint64_t min_size);
  // Releases the DB mutex around the file work. Returns (new log number, previous log size).
  std::pair<base::DiskFileNum, uint64_t> RotateWAL();
  // The entry whose flushed signal closes once the memtable mutable at the call is flushed.
  // Panics with the closed error on a closed store.
  [[nodiscard]] Result<std::shared_ptr<FlushableEntry>> AsyncFlushEntry();
  [[nodiscard]] Result<std::shared_ptr<FlushDone>> AsyncFlush() override;
  [[nodiscard]] Error Flush() override;

  // --- Manual compaction (db_manual_compaction.cc) ---
  [[nodiscard]] Error Compact(base::Context* ctx, std::string_view start, std::string_view end,
                              bool parallelize) override;
  // Compacts the tables of level that overlap [start, end] through the manual queue; returns
  // the first error, ctx's error, or none once every piece is done.
  [[nodiscard]] Error ManualCompact(base::Context* ctx, std::string_view start,
                                    std::string_view end, int level, bool parallelize);
  // One request per key range in use within [start, end] at level and its output level.
  // REQUIRES: the DB mutex is held.
  std::vector<std::shared_ptr<ManualCompactionRequest>> SplitManualCompactionLocked(
      std::string_view start, std::string_view end, int level);
  JobID NewJobID();
  JobID NewJobIDLocked() override { return mu.next_job_id++; }
  int64_t WALPreallocateSize() const;

  // Compaction scheduling: the entry point that the compaction machinery fills in.
  // REQUIRES: the DB mutex is held.
  void MaybeScheduleCompaction();
  // Queues the read-triggered compaction requests of a closing iterator and, when the last
  // pick found none to run and no compaction runs, picks in a task of its own (counted in
  // compaction_schedulers), so that a store that is only read still compacts. REQUIRES: the
  // DB mutex is not held.
  void HandOverReadCompactions(const ReadCompactionQueue& q);

  // --- Read states ---
  // The current state with one more reference; release it with Unref (or UnrefLocked).
  ReadState* LoadReadState();
  // Publishes the current version and queue. REQUIRES: the DB mutex is held.
  void UpdateReadStateLocked(const std::function<Error(DB*)>& checker);
  // The current state for one read, from the calling thread's slot when it still holds the
  // published one: no shared lock and no shared reference count. Give it back with
  // ReturnReadState on the same thread; the state stays valid until then.
  struct ReadStateLease {
    ReadState* state = nullptr;
    int slot = -1;  // -1: the lease holds a reference of its own
  };
  ReadStateLease LeaseReadState();
  void ReturnReadState(ReadStateLease lease);
  // Drops the states the thread slots hold, so that no idle thread pins an old version; a
  // slot in use is emptied and its reader drops its state when done. REQUIRES: the DB mutex.
  void ScrubReadStateSlotsLocked();
  // Takes the DB mutex; queues the deletion of obsolete tables and blob files. Does nothing
  // once the store is closed.
  void MaybeScheduleObsoleteObjectDeletion();
  // The same with the DB mutex held. A last reference to a version dropped under the mutex
  // outside a flush or compaction (which delete what they made obsolete) must be followed by
  // this, or the version's obsolete files wait for the next job.
  void MaybeScheduleObsoleteObjectDeletionLocked();
  // A read state's life pins the record (see Lifetime above).
  void RefHandle() { handle_refs_.fetch_add(1, std::memory_order_relaxed); }
  void UnrefHandle();

  // --- WAL replay ---
  struct ReplayResult {
    std::vector<std::shared_ptr<FlushableEntry>> ingested;  // logged ingestions, queued
    base::SeqNum max_seq_num = 0;  // the next number after the log; 0 for an empty log
  };
  // REQUIRES: the DB mutex is held.
  [[nodiscard]] Result<ReplayResult> ReplayWAL(JobID job_id, const wal::LogicalLog& ll,
                                               bool strict);

  // --- Corruption reports ---
  // Raises data_corruption for the object a read found corrupt (a table, or a blob file by
  // number) and returns err joined with a CorruptionDetail carrier; the corruption mark stays
  // visible. An err that already carries a report is returned as it is, so that a fault seen
  // by several layers of one read is reported once. No object: "unknown metadata type:
  // <nil>", still identifying as err. Takes no lock; runs on the reading thread.
  [[nodiscard]] Error ReportCorruption(const CorruptObject& obj, const Error& err);
  [[nodiscard]] Error ReportFileCorruption(base::FileType type, base::DiskFileNum num,
                                           const base::UserKeyBounds& bounds, const Error& err);
  // ReportCorruption bound to this store, for its file-cache handle.
  ReportCorruptionFn CorruptionReporter();
  // --- Ingestion (ingest_db.cc) ---
  Error Ingest(const std::vector<std::string>& paths) override;
  Result<IngestOperationStats> IngestWithStats(const std::vector<std::string>& paths) override;
  Result<IngestOperationStats> IngestAndExcise(const std::vector<std::string>& paths,
                                               std::string_view start,
                                               std::string_view end) override;
  // IngestAndExcise that also takes tables that stores placed on shared storage (as the
  // shared-file visitor of ScanInternal describes them) and key ranges of remote objects,
  // each inside [start, end); shared tables keep their levels (5 or 6). Needs remote storage.
  [[nodiscard]] Result<IngestOperationStats> IngestAndExcise(
      const std::vector<std::string>& paths, const std::vector<SharedSSTMeta>& shared,
      const std::vector<ExternalFile>& external, std::string_view start, std::string_view end);
  Error Excise(std::string_view start, std::string_view end) override;
  Result<IngestOperationStats> IngestExternalFiles(const std::vector<ExternalFile>& files) override;
  struct IngestArgs {
    std::vector<std::string> local;
    std::vector<SharedSSTMeta> shared;
    std::vector<ExternalFile> external;
    base::KeyRange excise_span;  // valid when both ends are set
    ExciseBoundsPolicy excise_policy = ExciseBoundsPolicy::kDetermined;
  };
  [[nodiscard]] Result<IngestOperationStats> IngestInternal(const IngestArgs& args);
  // Gives the external tables their backings, reusing one the store already holds for the
  // same object (protected until IngestUnprotectExternalBackings), and makes the new ones
  // known to the object provider.
  [[nodiscard]] Error IngestAttachRemote(JobID job_id, IngestLoadResult& lr);
  void FindExistingBackingsForExternalObjects(std::vector<IngestExternalMeta>& tables);
  void IngestUnprotectExternalBackings(const IngestLoadResult& lr);
  // Queues the stamped tables above the memtables they overlap, durable through a log record
  // of their own. REQUIRES: the pipeline's mutex and the DB mutex are held; the DB mutex is
  // released around the log write.
  // *logged is set once the log record is durable: from then on the files are the record's.
  // A valid excise span takes seq and the tables the numbers after it.
  [[nodiscard]] Error HandleIngestAsFlushable(const std::vector<manifest::TablePtr>& tables,
                                              base::SeqNum seq, const base::KeyRange& excise,
                                              bool* logged);
  // The queue entry of ingested tables; stamps them from seq upwards, or from seq + 1 when a
  // valid excise span takes seq.
  [[nodiscard]] Result<std::shared_ptr<FlushableEntry>> NewIngestedFlushableEntry(
      const std::vector<manifest::TablePtr>& tables, base::SeqNum seq, base::DiskFileNum log_num,
      const base::KeyRange& excise);
  // Rebuilds a logged ingestion at open. REQUIRES: the DB mutex is held.
  [[nodiscard]] Result<std::shared_ptr<FlushableEntry>> ReplayIngestedFlushable(
      Batch* b, base::DiskFileNum log_num);
  // Chooses each table's level and installs the edit; drops mem's writer reference.
  [[nodiscard]] Result<manifest::VersionEdit> IngestApply(JobID job_id, const IngestLoadResult& lr,
                                                          MemTable* mem,
                                                          const base::KeyRange& excise,
                                                          ExciseBoundsPolicy policy);
  // What an ingestion's edit did to existing tables it cut (by its excise or by splits): the
  // entries that replaced each one, and the level metrics of the change.
  struct IngestCuts {
    std::map<base::TableNum, std::vector<manifest::NewTableEntry>> replaced;
    LevelMetricsDelta metrics{};
    // Records that t, at level, was replaced by `by` (possibly nothing).
    void Replace(const manifest::TableMetadata& t, int level,
                 std::span<const manifest::NewTableEntry> by);
  };
  // An existing table that an ingested table will be slotted into by splitting it.
  struct IngestSplitFile {
    manifest::TablePtr ingest_file;
    manifest::TablePtr split_file;
    int level = 0;
  };
  // Whether an ingested table may be slotted into an existing one by splitting it.
  bool IngestSplitSuggested() const;
  // The running table compactions as the ingested tables' level choice sees them.
  // REQUIRES: the DB mutex is held.
  std::vector<RunningCompactionBounds> RunningTableCompactionsLocked() const;
  // Cuts [excise) out of every table of the current version that overlaps it, into ve, noting
  // the cuts in *cuts when given.
  // REQUIRES: the DB mutex is held and the MANIFEST writer role owned.
  [[nodiscard]] Error ExciseLocked(const base::KeyRange& excise, ExciseBoundsPolicy policy,
                                   manifest::VersionEdit* ve, IngestCuts* cuts = nullptr);
  // What ExciseTable reads tables and numbers remainders with; usable without the DB mutex.
  ExciseEnv NewExciseEnv();
  // Splits each existing table around the ingested table slotted into it, following tables
  // already cut in this edit; remainders cut again in this edit leave it.
  // REQUIRES: the DB mutex is held and the MANIFEST writer role owned.
  [[nodiscard]] Error IngestSplitLocked(manifest::VersionEdit* ve,
                                        const std::vector<IngestSplitFile>& splits,
                                        IngestCuts* cuts);
  // Cancels the running compactions an ingestion's cuts invalidate: those over the excise
  // span, and, with check_inputs, those reading a table the edit replaced.
  // REQUIRES: the DB mutex is held.
  void CancelCompactionsCutLocked(const base::KeyRange& excise, bool check_inputs,
                                  const IngestCuts& cuts);
  // Queues new tables of an ingestion for the background check of their blocks' checksums
  // (only with validate_on_ingest), one entry per backing. REQUIRES: the DB mutex is held.
  void MaybeValidateSSTablesLocked(const std::vector<manifest::NewTableEntry>& tables);
  bool ShouldValidateSSTablesLocked() const;
  // The body of the validation task.
  void ValidateSSTables();
  // The table of the current version at level that is t; null when none.
  manifest::TablePtr CurrentTableLocked(int level, const manifest::TableMetadata* t);

  // --- Closing ---
  bool IsClosed() const { return closed.load(std::memory_order_acquire) != nullptr; }
  // Panics with the closed error once the store is closed.
  void CheckOpen() const;
  void TestOnlyWaitForCleaning();

  // --- ObsoleteFilesEnv ---
  platform::sync::Mutex& DBMutex() override { return mu.mutex; }
  ObsoleteFileLists& ObsoleteFilesLocked() override { return mu.versions->obsolete_files(); }
  void UpdateObsoleteObjectMetricsLocked() override {}
  base::DiskFileNum ManifestFileNumLocked() override { return mu.versions->manifest_file_num(); }
  void AddLiveFileNumsLocked(std::unordered_set<base::DiskFileNum>& live) override {
    mu.versions->AddLiveFileNums(live);
  }
  Result<std::vector<wal::DeletableLog>> ObsoleteLogsLocked(bool no_recycle) override;
  bool SetDisableAutomaticCompactionsLocked(bool disable) override {
    return std::exchange(opts.disable_automatic_compactions, disable);
  }
  void WaitForBackgroundWorkLocked() override;
  uint64_t LiveBytesLocked() override;
  void EvictFromFileCache(base::DiskFileNum num, base::FileType type) override {
    if (file_cache != nullptr) file_cache->Evict(num, type);
  }
  uint64_t CalculateDiskAvailableBytes() override;

  // --- DBForCompaction: nothing waits for a grant until compactions are scheduled ---
  int GetAllowedWithoutPermission() override;
  std::pair<bool, WaitingCompaction> GetWaitingCompaction() override;
  bool Schedule(base::CompactionGrantHandle* grant) override;
  // Whether the options' scheduler holds this store; Close and a failed open unregister it.
  bool registered_with_scheduler = false;

  // --- Flushes and the running jobs (db_flush.cc) ---
  // REQUIRES: the DB mutex for all of these, unless stated.

  // Starts the flush task when enough ready memtable data waits and no flush runs.
  void MaybeScheduleFlush();
  // Forces mem's flush after delay, unless it is flushed first or the store closes.
  void MaybeScheduleDelayedFlush(MemTable* mem, std::chrono::nanoseconds delay);
  // Without the DB mutex: stops and joins the flush task and the delayed-flush timers; nothing
  // is scheduled afterwards. Close and a failed Open call it.
  void StopFlushTasks();
  // The level whose tables a flush's outputs are cut against.
  int FlushBaseLevelLocked();
  // One flush of the ready entries at the head of the queue. Releases the DB mutex while the
  // tables are written. Returns the bytes flushed and the error.
  std::pair<uint64_t, Error> Flush1();
  // The edit that installs ingested tables; not yet supported.
  // Places an ingested flushable's tables, cutting its excise and any split tables, noted in
  // *cuts. REQUIRES: the DB mutex is held and the MANIFEST writer role owned.
  [[nodiscard]] Result<manifest::VersionEdit> RunIngestFlush(TableCompaction* c, IngestCuts* cuts);

  // Checks the keys of ve (a rejected key is a corruption error), then logs it and installs
  // the next version. under_writer_lock runs with the version set's writer role held, before
  // anything is written; its error abandons the edit (a cancelled job). On any error the
  // current version stays. The caller then ends the compacting state, refreshes the read state
  // and deletes obsolete files (DeleteObsoleteFilesForJobLocked).
  [[nodiscard]] Error InstallVersionEditLocked(JobID job_id, Compaction* c,
                                               manifest::VersionEdit* ve,
                                               const std::function<Error()>& under_writer_lock);
  // Deletes the files that became obsolete, for the job's events. Releases the DB mutex.
  void DeleteObsoleteFilesForJobLocked(JobID job_id);

  // Every registered flush and compaction, until its edit is installed or abandoned.
  std::unordered_set<Compaction*> in_progress;
  // The body of a compaction's task, run by Execute; defined with compaction scheduling.
  [[nodiscard]] Error Compact1(TableCompaction* c, JobID job_id);
  struct {
    platform::sync::CondVar cond;  // wakes the worker; waited on with the DB mutex
    std::jthread thread;           // started by the first flush; joined by StopFlushTasks
    bool start = false;            // a flush was scheduled (flushing is set)
    bool retry_pending = false;    // a due flush waits for the backoff to pass
    bool stopping = false;
    JobBackoff backoff;
    uint64_t failures = 0;  // failed flushes since open
    Error last_error;       // of the latest flush; empty after a success
  } flush_task;
  // Mirrors !flush_task.last_error.empty() for the write path's check without the DB mutex;
  // relaxed: a write that misses a change only takes the ordinary stall, or waits under the
  // mutex for nothing.
  std::atomic<bool> flush_failing{false};
  platform::sync::Stopper delayed_flushes;  // the delayed-flush timers
  struct {
    uint64_t bytes = 0;
    std::chrono::nanoseconds work_duration{0};
    std::chrono::nanoseconds idle_duration{0};
  } flush_throughput;
  // Keys and bytes written only because a snapshot needed them, over all jobs.
  struct {
    uint64_t count = 0;
    uint64_t size = 0;
  } cumulative_pinned;

 private:
  void FlushWorker();
  // The body of one flush task run. REQUIRES: flushing is set.
  void FlushTaskLocked();

 public:
  // --- Compaction picking, compaction tasks and table statistics (db_compaction.cc,
  // db_table_stats.cc) ---
  // REQUIRES: the DB mutex for the functions named ...Locked, and for MaybeScheduleCompaction
  // and RunCompaction.

  // What one pass of picking sees; none once closed or when read-only.
  std::optional<CompactionEnv> MakeCompactionEnvLocked();
  // The running compactions other than flushes and exclude (may be null).
  std::vector<InProgressCompaction> GetInProgressCompactionInfoLocked(const Compaction* exclude);
  // Of those, the ones out of L0 whose edits are not applied yet.
  std::vector<manifest::L0Compaction> InProgressL0CompactionsLocked(const Compaction* exclude);
  // Enough immutable memtable data is ready for a flush.
  bool PassedFlushThreshold();
  std::unique_ptr<PickedCompaction> PickAnyCompactionLocked(const CompactionEnv& env,
                                                            bool* deferred);
  std::unique_ptr<PickedCompaction> PickManualCompactionLocked(const CompactionEnv& env);
  void RunPickedCompactionLocked(std::unique_ptr<PickedCompaction> pc,
                                 base::CompactionGrantHandle* grant);
  bool TryScheduleDeleteOnlyCompactionLocked();
  // Downloads (db_download.cc). REQUIRES: the DB mutex is held.
  enum class DownloadLaunch : uint8_t { kLaunched, kLaunchedNone, kTaskCompleted };
  // Advances the queued download tasks while fewer than max_concurrent downloads run; true
  // when it started one.
  bool TryScheduleDownloadCompactionsLocked(CompactionEnv* env, int64_t max_concurrent);
  DownloadLaunch TryLaunchDownloadCompactionLocked(DownloadSpanTask* task,
                                                   const manifest::Version* v,
                                                   const CompactionEnv& env,
                                                   int64_t max_concurrent);
  // The outcome of the download compaction started for the table, or null when none could be.
  std::shared_ptr<CompactionDone> TryLaunchDownloadForFileLocked(const manifest::Version* v,
                                                                 const CompactionEnv& env,
                                                                 DownloadSpanTask* task, int level,
                                                                 const manifest::TablePtr& t);
  IsExternalBacking IsExternalBackingFn();
  void StartCompactionTaskLocked(std::unique_ptr<Compaction> c,
                                 std::shared_ptr<CompactionDone> done);
  // The task body of every started compaction; takes the DB mutex itself.
  void Compact(std::unique_ptr<Compaction> c, std::shared_ptr<CompactionDone> done);
  void HandleCompactFailureLocked(Compaction* c, const Error& err);
  // The back-off that paces retries of c's kind of job, or null.
  JobBackoff* BackoffOfLocked(const Compaction* c);
  struct RunResult {
    std::optional<manifest::VersionEdit> ve;  // none on failure
    compact::RunnerStats stats;
    Error err;
  };
  // Releases the DB mutex while data is written; holds it again on return. The outputs of a
  // failed run are queued as obsolete.
  RunResult RunCompaction(JobID job_id, TableCompaction* c);
  // How a flush or table compaction writes its values: in its tables, into new blob files, or
  // keeping its inputs' blob references, as the value-separation policy and the formats allow.
  std::unique_ptr<compact::ValueSeparation> DetermineCompactionValueSeparation(
      JobID job_id, TableCompaction* c, sstable::TableFormat format);
  // A new blob object for one of c's output tables, recorded in c->new_blob_objects so that a
  // failed job gives it up. Runs in the job's task without the DB mutex.
  Result<WriteNewBlobFiles::NewObject> NewCompactionOutputBlob(JobID job_id, TableCompaction* c);
  // Ends the compacting state of c's inputs (rollback: they become compactable again).
  void ClearCompactingStateLocked(TableCompaction* c, bool rollback);
  // Written objects that no version will hold become obsolete.
  void DiscardOutputsLocked(const std::vector<objstorage::ObjectMetadata>& tables,
                            const std::vector<uint64_t>& table_sizes,
                            const std::vector<compact::OutputBlob>& blobs);
  // The new tables of an edit that was not installed (other than moved tables).
  void DiscardEditOutputsLocked(const manifest::VersionEdit& ve);
  // The compaction whose edit the version set is installing, if any: the next picker does not
  // count it as running.
  const Compaction* installing_compaction = nullptr;

  // May start a pass of the table-statistics task. REQUIRES: the DB mutex is held.
  void MaybeCollectTableStatsLocked();
  // Hands an installed edit's new tables to the statistics task. REQUIRES: the DB mutex.
  void UpdateTableStatsLocked(const std::vector<manifest::NewTableEntry>& tables);
  // One pass of the statistics task; false when none was due. Takes the DB mutex.
  bool CollectTableStats();
  // Reads tables for the statistics task through file_cache.
  std::unique_ptr<TableStatsReader> table_stats_reader;
  // The threads of compactions and statistics passes; Close joins them.
  BackgroundTasks background_tasks;

  // --- The record ---

  // Arenas of memtables currently allocated, and their bytes (metrics).
  std::atomic<int64_t> mem_table_count{0};
  std::atomic<int64_t> mem_table_reserved{0};
  // One released memtable kept for the next memtable of the same arena size.
  std::atomic<MemTable*> mem_table_recycle{nullptr};
  std::atomic<uint64_t> log_size{0};      // bytes of the live log
  std::atomic<uint64_t> log_bytes_in{0};  // bytes handed to the log
  // Last measured free space of the store's disk; the largest value until measured.
  std::atomic<uint64_t> disk_avail_bytes{UINT64_MAX};
  // Throttles the low-disk-space event.
  LowDiskSpaceReporter low_disk_space_reporter;

  cache::Handle cache_handle;
  std::string dirname;  // as passed to Open
  Options opts;         // the caller's, completed with the defaults
  base::Compare cmp;
  base::Equal equal;
  base::Split split;
  base::AbbreviatedKey abbreviated_key;
  // Batches whose memtable estimate reaches this are queued as flushable batches:
  // (memtable size - EmptyMemTableSize()) / 2.
  uint64_t large_batch_threshold = 0;
  base::DiskFileNum options_file_num{0};  // zero when read-only
  uint64_t options_file_size = 0;
  std::unique_ptr<objstorage::Provider> obj_provider;
  std::shared_ptr<Lock> file_lock;      // one reference is this store's
  std::unique_ptr<vfs::File> data_dir;  // synced after renames in the store directory
  // This store's handle on the file cache: the options' shared one, or one Open made. Close
  // closes it; it frees itself once the last iterator it handed out is closed.
  FileCacheHandle* file_cache = nullptr;
  // Open a table's iterators through file_cache (the second: only its range keys, or the
  // empty span iterator).
  TableNewIters new_iters;
  keyspanimpl::TableNewSpanIter table_new_range_key_iter;
  std::unique_ptr<CommitPipeline> commit;
  // The published read state; its holder's reference is the store's slot.
  struct {
    platform::sync::RWMutex mu;
    ReadState* val = nullptr;
    // val as an address only, for readers that compare their thread's cached state with it
    // and never follow it.
    std::atomic<ReadState*> published{nullptr};
    // Per-thread caches of the state for point reads, each holding one reference on the
    // state it holds (see LeaseReadState).
    struct alignas(64) Slot {
      std::atomic<ReadState*> state{nullptr};
    };
    std::array<Slot, 64> slots;
  } read_state;
  // Opened after the MANIFEST is loaded, before the logs are replayed; closed by Close once
  // its queue is drained.
  std::unique_ptr<CleanupManager> cleanup_manager;
  // Its counters are guarded by mu.
  std::unique_ptr<FileDeletions> file_deletions;
  // The error the store reports once closed; empty while open.
  std::atomic<const Error*> closed{nullptr};
  DoneSignal closed_ch;  // closed by Close; waiting background work watches it
  // Test-only callbacks, unset in the server.
  struct {
    std::function<void()> before_ingest_apply;        // on the ingestion's thread, no lock held
    std::function<void()> snapshot_waits_for_excise;  // DB mutex held
    std::function<void()> after_ingest_apply;  // its version installed, the pipeline not done
  } test_hooks;
  // Asynchronous compaction-scheduling tasks that iterators start; Close waits for them.
  platform::sync::WaitGroup compaction_schedulers;

  // The DB mutex and what it guards.
  struct Mu {
    platform::sync::Mutex mutex;
    struct {
      std::atomic<uint64_t> vers{0};  // current format major version, read without the mutex
      std::unique_ptr<atomicfs::Marker> marker;
      bool ratcheting = false;
    } format_vers;
    JobID next_job_id = 1;
    std::unique_ptr<VersionSet> versions;
    struct {
      std::unique_ptr<wal::Manager> manager;
      std::shared_ptr<wal::Writer> writer;
      WALLatencyHistogram fsync_latency;
      record::LogWriterMetrics metrics;
      // A read-only store's replayed logs, whose writes only its memtables hold; the manager
      // lists the logs it made, and a read-only store makes none.
      wal::Logs replayed;
    } log;
    struct {
      MemTable* mutable_mem = nullptr;  // owned by its entry, the last of the queue
      FlushableList queue;              // oldest first
      uint64_t next_size = 0;           // arena size of the next memtable
      // The tables of ingestions whose log record is being written, so not yet queued: the
      // logs a checkpoint copies may hold their records, so it links these too.
      std::vector<const std::vector<manifest::TablePtr>*> ingests_being_logged;
    } mem;
    struct {
      platform::sync::CondVar cond;
      bool flushing = false;
      int compacting_count = 0;
      int downloading_count = 0;
      std::atomic<int32_t> manual_len{0};
      uint64_t manual_id = 0;
      bool reschedule_read_compaction = false;
      // Manual compactions waiting to run, oldest first; manual_len mirrors the length.
      std::deque<std::shared_ptr<ManualCompactionRequest>> manual;
      // Download tasks waiting to be advanced, in queue order.
      std::vector<std::shared_ptr<DownloadSpanTask>> downloads;
      // Paces retries of compactions whose inputs are all in L0, and of blob-file rewrites:
      // both are picked again at once after a failure.
      JobBackoff l0_backoff;
      JobBackoff blob_rewrite_backoff;
      ReadCompactionQueue read_compactions;
      // Unresolved hints of delete-only compactions, from the statistics task.
      std::vector<DeleteCompactionHint> deletion_hints;
      std::chrono::nanoseconds duration{0};
      std::chrono::steady_clock::time_point no_ongoing_flush_start_time{};
    } compact;
    SnapshotList snapshots;
    struct {
      // Broadcast when an excise leaves `spans`.
      platform::sync::CondVar cond;
      // The spans of excises numbered and not yet published: an eventually-file-only snapshot
      // over one waits, as its number would lie below the excise's while it reads a version
      // the excise may already have cut.
      std::vector<const base::KeyRange*> spans;
    } excises;
    struct {
      platform::sync::CondVar cond;
      // loading, loaded_initial, the pending new tables and the scans' back-off.
      TableStatsState state;
    } table_stats;
    struct {
      platform::sync::CondVar cond;
      // New tables of ingestions waiting for their blocks' checksums to be verified.
      std::vector<manifest::NewTableEntry> pending;
      bool validating = false;  // a task works on a batch taken from pending
    } table_validation;
  } mu;

  problemspans::ByLevel problem_spans;  // for 7 levels
  std::function<std::chrono::system_clock::time_point()> time_now = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::system_clock::time_point opened_at{};

  // The log manager's event sink: WAL creations go to the listener.
  struct WALEventListenerAdaptor final : wal::EventListener {
    std::shared_ptr<varnel::EventListener> l;
    void LogCreated(const wal::CreateInfo& info) override;
  } wal_event_listener;
  std::unique_ptr<base::LoggerWithNoopTracer> logger_and_tracer;  // when the options had none

 private:
  std::atomic<int64_t> handle_refs_{1};
};

}  // namespace varnel
