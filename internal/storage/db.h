// The storage handle: the one way every server component reads and writes the store.
//
//   Result<std::unique_ptr<DB>> db = DB::Open("/data/db", {.logger = logger});
//   Batch b = (*db)->NewBatch();
//   b.Set(key, value);
//   if (Error err = b.Commit(); err) ...   // synced: durable once it returns
//   Error err = (*db)->Close();
//
// The handle opens the engine with the system's settings (settings.h), checks the store's
// format marker, and guards every operation against a concurrent Close with one reader/writer
// lock: an operation runs against an open engine, or fails with ErrClosed() ("storage:
// database is closed"), or returns an empty result where it has no error. Nothing ever calls
// into a closed engine.
//
// Thread-safety: every DB operation may be called from any number of threads at once, Close
// included. A Batch or TableWriter belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/latency/hist.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace varnel {
class Batch;
class DB;
class Snapshot;
struct Options;
namespace vfs {
class FS;
}
namespace sstable {
class Writer;
}
}  // namespace varnel

namespace korvane::storage {

using platform::Error;
using platform::Result;

// The store's format number, kept under the meta key "format".
inline constexpr int kFormatVersion = 3;

// "storage: database is closed": every operation on a closed handle. The same value every time.
const Error& ErrClosed();
// "storage: data directory was written by a newer version of Korvane".
const Error& ErrNewerVersion();
// "storage: the batch has more than sets": Batch::Sets met a record other than a set.
const Error& ErrNotOnlySets();

// What a fatal engine condition does once its line is logged.
enum class OnFatal : uint8_t {
  // Throw a Panic carrying the line's text: for tests and tools that want to see it.
  kThrow,
  // End the process with exit status 1 at once: the server, where the engine's threads would
  // otherwise meet an uncaught exception and abort. The first fatal line of the process is the
  // only one logged; other threads that reach a fatal call meanwhile wait for the exit.
  kExit,
};

struct Options {
  // The file system below the engine; absent: the operating system's.
  std::shared_ptr<varnel::vfs::FS> fs;
  // Block-cache size in bytes; 0 or less: 64 MiB.
  int64_t cache_bytes = 0;
  // Where the engine's lines and the storage layer's warnings go; absent: nowhere.
  std::shared_ptr<platform::logging::Logger> logger;
  // Open without writing anything.
  bool read_only = false;
  // Prepare write-ahead-log files in advance; ignored when read_only.
  bool wal_spares = false;
  // With wal_spares: the memtable warm-up runs in a task of its own once Open returned, so
  // that a server is ready without waiting for it; its failure is logged, not returned.
  bool warm_up_after_open = false;
  // Compactions wait after Open until ReleaseCompactions, and at most this long: a start that
  // reads much of the store (the index lists) has the cores and the disk to itself meanwhile.
  // Flushes are not held. 0 or less: compactions run from the start.
  std::chrono::milliseconds hold_compactions{0};
  // Threshold of the slow-disk report; 0 or less turns it and the storage event lines off.
  std::chrono::nanoseconds slow_disk{0};
  // Rate limit of flush and compaction writes in bytes per second; 0 or less: no pacing.
  // Ignored when read_only.
  int64_t pace_max = 0;
  // Lower rate of adaptive pacing, which runs only when 0 < pace_min < pace_max.
  int64_t pace_min = 0;
  // Test-only: changes the engine's settings after this layer chose them and before anything
  // depends on them (small memtables that flush and compact within a short test run, event
  // listeners beside this layer's own). Absent: none.
  std::function<void(varnel::Options*)> engine_options_for_testing;
  // What a condition the engine cannot go on from does after its line is logged (a failed log
  // write or sync among them): thrown as a Panic, or the end of the process with status 1.
  OnFatal on_fatal = OnFatal::kThrow;
  // How long a commit waits for room in the memtables while flushes fail (a full disk) before
  // it fails with dberr Unavailable "DISK_FULL" "the disk is full: " and the flush's error; the
  // failed commit is not kept. 0 or less: it waits for as long as the flushes fail.
  std::chrono::nanoseconds failing_flush_write_limit = std::chrono::seconds(5);
  // Told when flushes begin to fail (true) and when one succeeds again (false); called from the
  // engine's flush task with its mutex held, so it only sets flags.
  std::function<void(bool failing)> on_flushes_failing;
};

// The engine's figures the metrics snapshot reports.
struct Stats {
  uint64_t cache_bytes = 0;   // held by the block cache
  uint64_t cache_hits = 0;    // block-cache hits since open
  uint64_t cache_misses = 0;  // block-cache misses since open
  uint64_t compaction_debt_bytes = 0;
  // Write-ahead-log sync latencies: one entry per non-empty bucket, counts per bucket (not
  // cumulative); syncs beyond the last bound count under the longest duration.
  std::vector<latency::Bucket> wal_syncs;
  std::chrono::nanoseconds wal_sync_total{0};  // all syncs' time added up
};

// One key and its value, copies that the caller owns.
struct KV {
  std::string key;
  std::string value;
  friend bool operator==(const KV&, const KV&) = default;
};

class DB;
struct EngineHooks;
class AdaptivePacing;
class CompactionHold;
class WALSpares;

// A consistent view of the store: its reads see the store as it stood when the view was taken,
// whatever commits after. For reads that must agree with each other (a record and its large
// fields). It holds the handle's lock shared from creation to destruction, so Close waits for
// it: keep it short, and make no other call on the DB while holding it (a Close waiting
// behind it would block that call, and so the holder). Used by one thread at a time.
class Snapshot {
 public:
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  // As DB::Get and DB::Scan, at the view's point. ErrClosed() when the handle was closed.
  [[nodiscard]] Result<std::optional<std::string>> Get(std::string_view key);
  [[nodiscard]] Result<std::vector<KV>> Scan(std::optional<std::string_view> start,
                                             std::optional<std::string_view> end, int limit);

 private:
  friend class DB;
  explicit Snapshot(DB* db);

  DB* db_;
  bool open_ = false;
  std::unique_ptr<varnel::Snapshot> snap_;
};

// A write batch. Made by DB::NewBatch; committed, discarded or appended to another batch once,
// and not used after that (the destructor discards a batch still held). Building it takes no
// lock. A batch made after Close holds no engine batch: appends do nothing and committing it
// fails with ErrClosed().
//
// An append the engine refuses (a batch reaching 4 GB) is not lost silently: the batch
// remembers the first such error and its commit fails with it.
class SyncedCommit;

class Batch {
 public:
  Batch() = default;
  Batch(Batch&& o) noexcept;
  Batch& operator=(Batch&& o) noexcept;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  // Each copies its bytes into the batch.
  void Set(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  // Deletes every key of [start, end).
  void DeleteRange(std::string_view start, std::string_view end);
  // True without an engine batch, or when it holds no record.
  bool Empty() const;

  // Commits the whole batch or nothing, synced: durable in the log when it returns. The batch
  // is released whatever the outcome. Errors: ErrClosed(); the engine's commit error.
  [[nodiscard]] Error Commit();
  // As Commit, without waiting for the log sync: a crash may lose it. For writes whose loss in
  // a crash is acceptable (directory entries, last-used times, leases).
  [[nodiscard]] Error CommitNoSync();
  // As Commit, in two steps: once CommitVisible returns without error the batch is numbered
  // after every batch committed before it and visible to reads, and the returned commit's Wait
  // returns once its log record is synced (or its sync failed). queued, when given, runs on
  // the calling thread as soon as the batch's place in the commit order is fixed: a writer may
  // let the next writer of the same data commit from then on, behind it. The batch is released
  // either way.
  [[nodiscard]] Result<SyncedCommit> CommitVisible(const std::function<void()>* queued = nullptr);
  // Releases the batch without applying it.
  void Discard();
  // Appends other's records. other is released in every case. ErrClosed() when either holds no
  // engine batch.
  [[nodiscard]] Error Append(Batch& other);
  // Empties the batch for reuse.
  void Reset();
  // Calls fn(key, value) for each record in order. A record other than a set stops the walk
  // with ErrNotOnlySets(); fn's first error stops it and is returned. The views are valid
  // during the call. ErrClosed() without an engine batch.
  [[nodiscard]] Error Sets(
      const std::function<Error(std::string_view key, std::string_view value)>& fn) const;

 private:
  friend class DB;
  Batch(DB* db, varnel::Batch* b) : db_(db), b_(b) {}
  Error CommitWith(bool sync);
  void Release();

  DB* db_ = nullptr;
  varnel::Batch* b_ = nullptr;
  Error err_;  // the first append the engine refused
};

// The rest of a commit begun with Batch::CommitVisible: holds the handle open (Close waits for
// it) until Wait returns or it is destroyed, which waits too. It may be waited for on another
// thread than the one that committed.
class SyncedCommit {
 public:
  SyncedCommit() = default;
  SyncedCommit(SyncedCommit&& o) noexcept;
  SyncedCommit& operator=(SyncedCommit&& o) noexcept;
  SyncedCommit(const SyncedCommit&) = delete;
  SyncedCommit& operator=(const SyncedCommit&) = delete;
  ~SyncedCommit();

  // Returns once the batch is durable, or the sync's error; a failed sync of the log is the
  // engine's fatal condition, as in Commit. A second call returns nothing.
  [[nodiscard]] Error Wait();

 private:
  friend class Batch;
  SyncedCommit(DB* db, varnel::Batch* b, std::function<Error()> sync_failure)
      : db_(db), b_(b), sync_failure_(std::move(sync_failure)) {}

  DB* db_ = nullptr;
  varnel::Batch* b_ = nullptr;
  std::function<Error()> sync_failure_;  // the test hook as it was at the commit
};

// Writes one sorted-table file for a bulk import. Keys must come in strictly ascending order.
class TableWriter {
 public:
  TableWriter(TableWriter&&) noexcept;
  TableWriter& operator=(TableWriter&&) noexcept;
  ~TableWriter();

  [[nodiscard]] Error Set(std::string_view key, std::string_view value);
  // Entries set so far.
  int64_t Len() const { return n_; }
  // Finishes and closes the file.
  [[nodiscard]] Error Close();
  const std::string& Path() const { return path_; }

 private:
  friend class DB;
  TableWriter(std::unique_ptr<varnel::sstable::Writer> w, std::string path);

  std::unique_ptr<varnel::sstable::Writer> w_;
  std::string path_;
  int64_t n_ = 0;
};

class DB {
 public:
  // Opens (or creates, unless read_only) the store in dir. Errors: "open varnel: %w"; the
  // format marker's ("storage: not a Korvane database (no format marker)", "storage: corrupt
  // format marker %x", ErrNewerVersion() wrapped as "%w (format %d, this binary supports up
  // to %d)"). A failed Open leaves nothing open.
  [[nodiscard]] static Result<std::unique_ptr<DB>> Open(const std::string& dir, Options opts);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the handle when Close was not called (its error is lost).
  ~DB();

  // Waits for running operations and the warm-up, then closes the engine and returns its
  // close error. A second Close returns nothing.
  [[nodiscard]] Error Close();
  // Waits for a warm-up started by Open and returns its error (nothing when none ran).
  [[nodiscard]] Error WaitWarmedUp();
  // Lets compactions held by Options::hold_compactions run; nothing when none are held.
  void ReleaseCompactions();

  // --- Reads ---
  // The value of key (an empty value is found and empty); nullopt when the key is missing.
  [[nodiscard]] Result<std::optional<std::string>> Get(std::string_view key);
  // The pairs of [start, end) in ascending key order, at most limit of them (limit <= 0: all).
  // An absent start is the first key, an absent end no bound.
  [[nodiscard]] Result<std::vector<KV>> Scan(std::optional<std::string_view> start,
                                             std::optional<std::string_view> end, int limit);
  // The same range in descending key order, from its last key backwards.
  [[nodiscard]] Result<std::vector<KV>> ScanReverse(std::optional<std::string_view> start,
                                                    std::optional<std::string_view> end, int limit);
  // Calls fn with each key of [start, end) in ascending order, at most limit of them (limit <=
  // 0: all), without copying them or reading their values: the view is valid during the call.
  // The number of keys passed to fn; fn's first error stops the walk and is returned.
  [[nodiscard]] Result<int> ScanKeys(std::string_view start, std::string_view end, int limit,
                                     const std::function<Error(std::string_view key)>& fn);
  // Calls fn with each pair of [start, end) in ascending key order (absent bounds as in Scan),
  // without copying them: the views are valid during the call. fn's first error stops the walk
  // and is returned; a value that does not read ends it with its error.
  [[nodiscard]] Error ScanEach(
      std::optional<std::string_view> start, std::optional<std::string_view> end,
      const std::function<Error(std::string_view key, std::string_view value)>& fn);
  // The greatest key of [lower, upper), nullopt for an empty range.
  [[nodiscard]] Result<std::optional<std::string>> Last(std::optional<std::string_view> lower,
                                                        std::optional<std::string_view> upper);

  // A consistent view of the store until the snapshot is destroyed.
  std::unique_ptr<Snapshot> NewSnapshot();

  // --- Writes ---
  // A new batch; after Close, one without an engine batch.
  Batch NewBatch();

  // --- Checkpoints and bulk imports ---
  // A consistent copy of the store in the new directory dir, every acknowledged write in it.
  // Errors: ErrClosed(); "storage: checkpoint: %w".
  [[nodiscard]] Error Checkpoint(const std::string& dir);
  // The outermost file system the engine writes through, layers included.
  const std::shared_ptr<varnel::vfs::FS>& FS() const { return fs_; }
  // The bulk-import work directory "import" inside the store, removed at every writable open.
  std::string ImportDir() const;
  // A writer of a new table file at path for Ingest. Errors: ErrClosed(); the create's error.
  [[nodiscard]] Result<TableWriter> NewTableWriter(const std::string& path);
  // Ingests finished table files in one atomic step. Errors: ErrClosed(); "storage: ingest: %w".
  [[nodiscard]] Error Ingest(const std::vector<std::string>& paths);

  // --- Metrics ---
  // Zero when closed.
  ::korvane::storage::Stats Stats();
  // The storage report of the debug page: WAL syncs, log-writer figures, then the engine's own
  // report. "closed\n" when closed.
  std::string MetricsText();
  // Bytes of the sorted tables of all levels; 0 when closed.
  uint64_t TableBytes();
  // At most parts - 1 ascending keys, each the first key of a table, that cut the store into
  // ranges of about equal table bytes, so that a full read can be shared out; fewer (none)
  // when the tables are fewer. Errors: ErrClosed(); the engine's.
  [[nodiscard]] Result<std::vector<std::string>> SplitKeys(int parts);
  // Bytes written to the write-ahead log, and table and blob bytes written by flushes and
  // compactions; (0, 0) when closed.
  std::pair<uint64_t, uint64_t> WrittenBytes();
  // A manual compaction of every key the system writes (00 to FF), in parallel where it can.
  // Errors: ErrClosed(); the engine's.
  [[nodiscard]] Error CompactAll();

  // Test-only: when set, every commit first asks fn (with the sync flag) and fails with the
  // error it returns, the batch released and nothing applied.
  void SetCommitFailureForTesting(std::function<Error(bool sync)> fn);
  // Test-only: when set, the Wait of a commit begun with CommitVisible asks fn once its sync
  // completed and fails with the error it returns, as if the sync had failed (the batch stays
  // applied; a real failed sync would end the process).
  void SetSyncFailureForTesting(std::function<Error()> fn);

 private:
  friend class Batch;
  friend class SyncedCommit;
  friend class Snapshot;
  // Holds mu_ shared for one operation; open() tells whether the handle was still open.
  class Use {
   public:
    explicit Use(const DB* db) : db_(db) {
      db_->mu_.lock_shared();
      open_ = !db_->closed_;
    }
    ~Use() { db_->mu_.unlock_shared(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool open() const { return open_; }

   private:
    const DB* db_;
    bool open_;
  };

  DB() = default;
  [[nodiscard]] Error CheckFormat(bool read_only);
  // REQUIRES: mu_ held shared and the handle open. snap: read at that snapshot, or nullptr.
  [[nodiscard]] Result<std::optional<std::string>> GetLocked(std::string_view key,
                                                             varnel::Snapshot* snap);
  [[nodiscard]] Result<std::vector<KV>> ScanLocked(std::optional<std::string_view> start,
                                                   std::optional<std::string_view> end, int limit,
                                                   bool reverse, varnel::Snapshot* snap = nullptr);

  varnel::DB* pdb_ = nullptr;
  std::shared_ptr<varnel::vfs::FS> fs_;
  std::string dir_;
  std::unique_ptr<varnel::Options> popts_;
  std::shared_ptr<platform::logging::Logger> logger_;
  std::unique_ptr<EngineHooks> hooks_;      // the logger adapter and listener state
  std::shared_ptr<WALSpares> spares_;       // when wal_spares; stopped after the engine closes
  std::unique_ptr<AdaptivePacing> pacing_;  // when 0 < pace_min < pace_max; stopped first
  std::shared_ptr<CompactionHold> hold_;    // when hold_compactions
  // The warm-up after open, joined before the engine closes. Its error is set by the task and
  // read only after the join.
  platform::sync::Mutex warmup_mu_;
  std::thread warmup_;  // under warmup_mu_
  Error warmup_err_;

  // Held shared by every operation for its length, exclusively by Close.
  mutable platform::sync::RWMutex mu_;
  bool closed_ = false;
  std::function<Error(bool sync)> commit_failure_;  // under mu_
  std::function<Error()> sync_failure_;             // under mu_
  // Commits begun with CommitVisible whose sync is not waited for yet: Close waits for them.
  std::mutex syncs_mu_;
  std::condition_variable syncs_cv_;
  int64_t syncs_ = 0;  // guarded by syncs_mu_
};

}  // namespace korvane::storage
