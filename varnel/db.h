// The storage engine's front door: a DB is one open store.
//
//   Result<DB*> db = Open("/data/store", &options);
//   if (!db) return db.error();
//   Error err = (*db)->Set("key", "value", nullptr);  // synced: durable when it returns
//   err = (*db)->Close();                             // frees the handle
//
// Ownership: Open returns a handle that the caller owns until Close, which gives it back; the
// handle must not be used after Close. Batches, iterators, snapshots and read closers made by a
// DB belong to the caller until they are closed.
//
// Thread-safety: every operation but Close may be called from any number of threads at once;
// Close is called once, after every other call has returned. Writes become visible in commit
// order.
//
// Errors: operations return an Error (empty on success). Writes on a read-only store return
// ErrReadOnly(). Using a closed store (reads included), committing a batch twice or a batch of
// another store are programming errors that stop the process (a Panic).
//
// Event listeners (Options::event_listener): the write-stall, flush, compaction and
// table-statistics callbacks run on the store's own threads with the DB mutex held, before the
// work they report is over. Such a callback must not call into the store: an operation that
// takes the DB mutex (snapshots, metrics, ingestion, excises, flushes, compactions) waits for
// the very callback that calls it, and one that waits for a flush or compaction waits for the
// job that is calling it back. Both hang the store. Hand the work to a thread of your own and
// return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/checkpoint.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/introspect.h"

namespace varnel {

using platform::Error;
using platform::Result;

class Batch;
struct CheckLevelsStats;  // check_levels.h
struct Metrics;
class Iterator;
class EventuallyFileOnlySnapshot;
class Snapshot;
struct IterOptions;
struct Options;
namespace manifest {
class Version;
}
namespace objstorage {
class Provider;
}
struct WriteOptions;
enum class FormatMajorVersion : uint64_t;  // format_major_version.h
namespace sstable {
enum class TableFormat : uint32_t;  // sstable/format.h
}

// What an ingestion added.
struct IngestOperationStats {
  uint64_t bytes = 0;                          // size of the tables it added
  uint64_t approx_ingested_into_l0_bytes = 0;  // of which into L0
  int64_t memtable_overlapping_files = 0;      // tables that overlapped unflushed writes
};

// A key range of an object in remote storage, ingested as a virtual table that reads the object
// where it lies: nothing is copied into the store, and the store never deletes the object.
struct ExternalFile {
  std::string locator;  // names the remote storage that holds the object
  std::string obj_name;
  uint64_t size = 0;  // the size attributed to the table; not 0
  std::string start_key;
  std::string end_key;  // excluded unless end_key_is_inclusive
  bool end_key_is_inclusive = false;
  // Which kinds of keys the range holds; at least one.
  bool has_point_key = false;
  bool has_range_key = false;
  // Read in front of every key of the object, and in place of every key's suffix.
  std::string synthetic_prefix;
  std::string synthetic_suffix;
  // The level to place the table in; 0: the store chooses. Either every file of one ingestion
  // names a level or none does.
  uint8_t level = 0;
};

// Closed once a flush asked for with DB::AsyncFlush has finished. Thread-safe.
class FlushDone {
 public:
  virtual ~FlushDone() = default;
  // Blocks until the flush has finished.
  virtual void Wait() = 0;
  // Blocks until the flush has finished (true) or ctx ends (false).
  virtual bool Wait(base::Context* ctx) = 0;
  virtual bool Finished() = 0;
};

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // --- Writes ---
  // Each commits one record. Write options may be null: the write is then synced (durable in
  // the log when the call returns). Errors: ErrReadOnly(); "varnel: WAL disabled" for a synced
  // write on a store without a log; ErrRangeKeysNeedSplit() for range keys under a comparer
  // without Split.
  [[nodiscard]] virtual Error Set(std::string_view key, std::string_view value,
                                  const WriteOptions* o) = 0;
  [[nodiscard]] virtual Error Delete(std::string_view key, const WriteOptions* o) = 0;
  // A deletion that knows the size of the value it deletes.
  [[nodiscard]] virtual Error DeleteSized(std::string_view key, uint32_t value_size,
                                          const WriteOptions* o) = 0;
  [[nodiscard]] virtual Error SingleDelete(std::string_view key, const WriteOptions* o) = 0;
  // Deletes every key in [start, end).
  [[nodiscard]] virtual Error DeleteRange(std::string_view start, std::string_view end,
                                          const WriteOptions* o) = 0;
  [[nodiscard]] virtual Error Merge(std::string_view key, std::string_view value,
                                    const WriteOptions* o) = 0;
  // Data for the log only: not readable, not numbered.
  [[nodiscard]] virtual Error LogData(std::string_view data, const WriteOptions* o) = 0;
  [[nodiscard]] virtual Error RangeKeySet(std::string_view start, std::string_view end,
                                          std::string_view suffix, std::string_view value,
                                          const WriteOptions* o) = 0;
  [[nodiscard]] virtual Error RangeKeyUnset(std::string_view start, std::string_view end,
                                            std::string_view suffix, const WriteOptions* o) = 0;
  [[nodiscard]] virtual Error RangeKeyDelete(std::string_view start, std::string_view end,
                                             const WriteOptions* o) = 0;

  // Commits every record of the batch atomically. The batch stays the caller's (close it).
  // Errors as for the single writes; a batch that fails before its commit started is left
  // committing and cannot be committed again.
  [[nodiscard]] virtual Error Apply(Batch* b, const WriteOptions* o) = 0;
  // As Apply for a synced write, but returns once the batch is visible; Batch::SyncWait then
  // waits for its durability. Errors: "cannot request asynchonous apply when WriteOptions.Sync
  // is false".
  [[nodiscard]] virtual Error ApplyNoSyncWait(Batch* b, const WriteOptions* o) = 0;

  // --- Ingestion ---
  // Adds finished sorted tables (local files, keys at sequence number 0, not overlapping each
  // other) in one atomic step, above every write committed before the call, as deep in the
  // levels as the existing data allows. The files are linked (or copied) into the store and
  // removed from their paths once ingested. Errors: ErrReadOnly(); the tables' own problems
  // (corruption errors for bad keys, "varnel: local ingestion sstables have overlapping
  // ranges", ...); on any error nothing was ingested and the input files stay.
  [[nodiscard]] virtual Error Ingest(const std::vector<std::string>& paths) = 0;
  [[nodiscard]] virtual Result<IngestOperationStats> IngestWithStats(
      const std::vector<std::string>& paths) = 0;
  // Ingest that first removes every key in [start, end) from the store, in the same step. The
  // bounds may not carry a suffix ("IngestAndExcise called with suffixed start key").
  [[nodiscard]] virtual Result<IngestOperationStats> IngestAndExcise(
      const std::vector<std::string>& paths, std::string_view start, std::string_view end) = 0;
  // Ingests key ranges of remote objects (sorted tables whose keys carry sequence number 0, not
  // overlapping each other) as Ingest does, each as a virtual table over its object. Errors:
  // ErrReadOnly(); "varnel: cannot ingest external files without shared storage configured";
  // "varnel: format major version too old for excise, shared or external sstable ingestion";
  // a file's own problems ("varnel: cannot ingest external file with size 0", "varnel:
  // external file bounds [%q, %q) are invalid", "varnel: external sstables have overlapping
  // ranges", ...); the remote storage's errors. On any error nothing was ingested.
  [[nodiscard]] virtual Result<IngestOperationStats> IngestExternalFiles(
      const std::vector<ExternalFile>& files) = 0;
  // Removes every key in [start, end) by dropping the tables inside the span and narrowing the
  // ones across its edges; nothing is rewritten. Unflushed writes in the span are flushed first.
  // Errors: "Excise called with suffixed start key" (end key), ErrReadOnly().
  [[nodiscard]] virtual Error Excise(std::string_view start, std::string_view end) = 0;

  // --- Manual compaction ---
  // Compacts every table holding keys of [start, end] (both included), level by level from L0
  // down to the deepest level that holds such keys, after flushing the memtables that may hold
  // keys of the range; with parallelize, each level's work is split into one compaction per
  // disjoint key range in use, which may run at once. Returns once all of it is done, when ctx
  // ends (ctx may be null: never), or on the first error; compactions already running are not
  // stopped by ctx, queued ones are withdrawn. A compaction cancelled by a concurrent
  // ingestion or excise is run again. Errors: ErrReadOnly(); "Compact start %s is not less than
  // end %s" (keys through the comparer's formatter); ctx's error; the first failed flush or
  // compaction.
  [[nodiscard]] virtual Error Compact(base::Context* ctx, std::string_view start,
                                      std::string_view end, bool parallelize) = 0;

  // --- Flushes ---
  // Rotates the mutable memtable (a new log with it) and queues it for a flush, with every
  // memtable queued before it; the result closes once that flush has finished. Errors:
  // ErrReadOnly(); a failure to rotate the log.
  [[nodiscard]] virtual Result<std::shared_ptr<FlushDone>> AsyncFlush() = 0;
  // AsyncFlush, then waits for the flush.
  [[nodiscard]] virtual Error Flush() = 0;

  // Batches bound to this store; give them back with Batch::Close. An indexed batch can be read
  // before it is committed.
  virtual Batch* NewBatch() = 0;
  virtual Batch* NewBatchWithSize(size_t size) = 0;
  virtual Batch* NewIndexedBatch() = 0;
  virtual Batch* NewIndexedBatchWithSize(size_t size) = 0;

  // --- Format ---
  // The store's format major version: which on-disk features it may contain.
  virtual varnel::FormatMajorVersion FormatMajorVersion() const = 0;
  // The table format that tables written for this store (flushes, compactions, imports) use.
  virtual sstable::TableFormat TableFormat() const = 0;
  // Raises the format major version to target, one version at a time, each step durable
  // before the next; a version's upgrade may wait for compactions (version 14 rewrites the
  // tables marked for compaction). Errors: ErrReadOnly(), "varnel: unknown format version
  // %d", "varnel: database already at format major version %d; cannot reduce to %d",
  // "varnel: database format major version upgrade is in-progress" and a failed step wrapped
  // as "migrating to version %d: ..." (the versions before it stay).
  [[nodiscard]] virtual Error RatchetFormatMajorVersion(varnel::FormatMajorVersion target) = 0;

  // --- Checkpoints ---
  // Writes a consistent copy of the store into dest_dir, which must not exist; it is created
  // with mode 0700 and opens as a store of its own. The store keeps serving meanwhile. On
  // failure nothing of dest_dir is left, unless it existed or appeared meanwhile: that fails
  // with a "checkpoint" path error (the Exist() sentinel) and leaves it untouched.
  [[nodiscard]] virtual Error Checkpoint(const std::string& dest_dir,
                                         const std::vector<CheckpointOption>& opts) = 0;

  // --- Introspection ---
  // A new picture of the store's levels, jobs, memtables, files and caches; the caller owns
  // it (see metrics.h). Never fails.
  virtual varnel::Metrics Metrics() = 0;
  // Every table, L0 to L6, each level in its order; the options narrow the list and add to
  // each entry. Errors: "cannot use WithApproximateSpanBytes without WithKeyRangeFilter
  // option", and the failure to read a table's properties, find its backing or estimate it.
  [[nodiscard]] virtual Result<std::array<std::vector<SSTableInfo>, 7>> SSTables(
      const std::vector<SSTablesOption>& opts) = 0;
  // Estimated bytes of the tables (and the blob values they reference) holding [start, end],
  // end included. Errors: "invalid key-range specified (start > end)".
  [[nodiscard]] virtual Result<uint64_t> EstimateDiskUsage(std::string_view start,
                                                           std::string_view end) = 0;
  [[nodiscard]] virtual Result<DiskUsageByBackingType> EstimateDiskUsageByBackingType(
      std::string_view start, std::string_view end) = 0;
  // The store's object provider; valid until Close.
  virtual objstorage::Provider* ObjProvider() = 0;
  // The current version, referenced while the result is held: its files stay on disk and its
  // record readable, also across later compactions. Release it before Close, which otherwise
  // reports it as a leak (the record then stays allocated until it is released).
  virtual std::shared_ptr<const manifest::Version> DebugCurrentVersion() = 0;
  // The verbose text of the current version, keys through the comparer's formatter.
  virtual std::string DebugString() = 0;
  // The address of a web page that draws the current tree (levels, tables, key ranges and
  // details; the picture rides in the address's fragment); "error: %s" when it cannot be made.
  virtual std::string LSMViewURL() = 0;
  // A full scan of the store at its visible sequence number verifying the level invariant:
  // newer levels hold newer versions of a key, no range deletion deletes a point of a newer
  // level, keys and deletions within each memtable and table are ordered and fragmented, and
  // every run of merge operands merges. Returns the first inconsistency found; stats (may be
  // null) receives the counts. Writes committed during the call are not seen.
  [[nodiscard]] virtual Error CheckLevels(CheckLevelsStats* stats) = 0;

  // --- Reads ---
  // Reads see every write whose commit returned before the read began, and none committed
  // after it fixed its sequence number (once it pinned what it reads).

  // The newest value of key. On success *closer holds the read: the value's bytes stay valid
  // until it is closed, and its Close returns an error met after the value was produced.
  // Errors: ErrNotFound() when the key has no value; a failure to read a table, or to fetch
  // the value itself, is that error (never an empty value).
  [[nodiscard]] virtual Result<std::string_view> Get(std::string_view key,
                                                     std::unique_ptr<Iterator>* closer) = 0;
  // An iterator over the store as of now (see iterator.h). o may be null (no bounds, points
  // only); its bounds are copied. The iterator keeps what it reads alive until it is closed;
  // one left open at the store's Close may still be closed afterwards, and nothing else. The
  // error is always empty: tables are opened, and fail, while positioning.
  [[nodiscard]] virtual Result<std::unique_ptr<Iterator>> NewIter(const IterOptions* o) = 0;
  // As NewIter; reads check ctx.
  [[nodiscard]] virtual Result<std::unique_ptr<Iterator>> NewIterWithContext(
      base::Context* ctx, const IterOptions* o) = 0;
  // A read view fixed at this moment (see snapshot.h); close it before the store.
  virtual std::unique_ptr<Snapshot> NewSnapshot() = 0;
  // A snapshot of the given ranges that becomes file-only once the memtables it depends on
  // are flushed (see snapshot.h); close it before the store. The ranges ([start, end), both
  // present) must be in order and not overlap, else the process stops with "varnel: key
  // ranges for eventually-file-only-snapshot not in order". Their bytes are copied.
  virtual std::unique_ptr<EventuallyFileOnlySnapshot> NewEventuallyFileOnlySnapshot(
      std::span<const base::KeyRange> ranges) = 0;

  // Waits for the store's background work, closes its files and frees the handle. Returns the
  // first problem found: a failed close, or a leak ("leaked iterators: ...", "leaked memtable
  // reservation: %d", ...). Iterators left open stay usable for closing; their memory goes
  // when they are closed.
  [[nodiscard]] virtual Error Close() = 0;

 protected:
  DB() = default;
  virtual ~DB() = default;
};

// Opens the store in dirname, creating it unless the options forbid it. opts may be null (all
// defaults); the caller's options are never changed. On failure nothing stays acquired: the
// directory lock is free again. Errors include "dirname=%q: varnel: database does not exist",
// "dirname=%q: varnel: database already exists" (ErrorIfExists), the directory lock's error
// when another handle holds the store, and corruption of the MANIFEST or the logs.
[[nodiscard]] Result<DB*> Open(const std::string& dirname, const Options* opts);

}  // namespace varnel
