// The record engine: the only component that writes records.
//
// One write passes validation, resolution of its reference to a record key, the write gate,
// the bulk-import block, the schema check, lease fencing, the record lock, the load of the
// current record, the epoch and version preconditions and the change with its size limit, and
// ends in one synced storage batch holding the stored record, its large fields, its index
// entries, its history and its change-log entry. Only after that batch is durable do the record
// cache, the in-memory indexes, the watchers and the change log's durable number follow, still
// under the record lock. Every write path goes through the one pipeline of write_pipeline.h.
//
// Locks of a write, outermost first, each held until the write ends: the write gate (shared),
// the lease stripes of the players written (ascending), the transaction-id lock (transactions
// with an id), the record locks in ascending key order. Taken briefly inside: the change-log
// mutex, one record-cache shard, the index locks, the watch lock (shared) while watchers run.
//
// Thread-safety: every public member may be called from any number of threads at once, except
// SetClock, which belongs to tests before the engine serves. Watchers run on the writing thread
// under its record locks: they must return quickly, must not write records and must not
// register or cancel watches.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/catalog.h"
#include "internal/engine/change_log.h"
#include "internal/engine/purge.h"
#include "internal/engine/record_cache.h"
#include "internal/engine/record_locks.h"
#include "internal/index/manager.h"
#include "internal/latency/hist.h"
#include "internal/record/operation.h"
#include "internal/storage/db.h"
#include "korvane/v1/data.pb.h"
#include "korvane/v1/history.pb.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/fifo_semaphore.h"
#include "platform/sync/sync.h"

namespace korvane::lease {
class Manager;
}

namespace korvane::engine {

namespace pb = ::korvane::v1;
using catalog::Collection;
using catalog::CollectionPtr;
using platform::Error;
using platform::Result;
using FieldMap = record::FieldMap;

inline constexpr int64_t kMaxRecordSize = 4194304;
inline constexpr size_t kLargeField = 512;
inline constexpr int kMaxPageSize = 1000;
inline constexpr size_t kMaxTokenLen = 512;
// A Scan page ends early once its records' encoding reaches this size, so that a page of large
// records stays well below every transport's message limit (16 MiB).
inline constexpr size_t kMaxPageBytes = 4194304;
inline constexpr size_t kMaxWrites = 1000;
inline constexpr size_t kMaxImport = 5000;
inline constexpr int kBuildPage = 500;
inline constexpr uint32_t kDefaultTop = 10;
inline constexpr uint32_t kMaxTop = 1000;
inline constexpr size_t kMaxTransactionWrites = 100;
inline constexpr int kMaxTransactionOps = 1000;
inline constexpr int64_t kMaxTransactionBytes = 16777216;
inline constexpr size_t kTransactionIDLen = 16;

// Who writes: the access token's id and name; empty for the server itself.
struct Actor {
  std::string id;
  std::string name;
};

struct ApplyResult {
  uint64_t version = 0;
  // The touched fields that exist after the write, with their new values.
  FieldMap fields;
};

// One write of a batched call.
struct ApplyWrite {
  pb::RecordRef ref;
  record::Operations ops;
  uint64_t epoch = 0;
  std::optional<uint64_t> expected_version;
  bool omit_fields = false;
};

// The result or the refusal of one write of a batched call; neither for an accepted write of
// a call that failed as a whole.
struct ApplyOutcome {
  std::optional<ApplyResult> result;
  Error err;
};

// What a watcher is told. Every pointer is valid only during the call; before and after are
// the stored records' own maps, shared by every watcher of the change.
struct Change {
  CollectionPtr collection;
  const pb::RecordRef* ref = nullptr;
  const pb::Record* record = nullptr;  // the record after; nullptr when it does not exist
  const FieldMap* before = nullptr;    // nullptr or empty when the record did not exist
  const FieldMap* after = nullptr;     // nullptr when the record does not exist after
};
using Watcher = std::function<void(const Change&)>;

// Cancels a watch; safe to call any number of times. REQUIRES: not called from a watcher.
using CancelFunc = std::function<void()>;

struct HistoryPolicy {
  // Length of the merge window; windows are aligned to multiples of it. Default 1 minute.
  std::chrono::milliseconds granularity = std::chrono::minutes(1);
  // How long entries are kept at full detail. Default 7 days.
  std::chrono::milliseconds retention = std::chrono::hours(24 * 7);
  // How long downsampled entries are kept. Default 30 days.
  std::chrono::milliseconds downsampled = std::chrono::hours(24 * 30);

  // How far back history reaches at most: the larger of the two retentions.
  std::chrono::milliseconds Limit() const { return std::max(retention, downsampled); }
};

// A record as it was at a past time.
struct At {
  std::optional<pb::Record> record;  // nullopt: the record did not exist then
  int64_t as_of = 0;                 // the time, Unix ms, for which the state is exact
};

// One page of a record's history, newest first.
struct HistoryPage {
  std::vector<pb::HistoryEntry> entries;
  uint64_t next_before = 0;     // the before-entry number of the next page; 0 after the last
  int64_t available_since = 0;  // Unix ms since which history is complete
};

// What one retention pass did; err is the first failure met (the pass went on past it).
struct CompactCounts {
  int64_t merged = 0;
  int64_t removed = 0;
  Error err;
};

struct RollbackFilter {
  std::vector<std::string> fields;  // restore only these; empty: all
  std::string token_id;             // restore only what this token changed; empty: any token
  bool Whole() const { return fields.empty() && token_id.empty(); }
};

// One record's planned rollback write and what it changes.
struct RollbackPlan {
  pb::RecordRef ref;
  uint64_t version = 0;  // the record's version when planned (0: absent); the write expects it
  record::Operations ops;
  bool deletes = false;   // the write deletes the record instead
  bool removed = false;   // the record did not exist at the time and is removed
  bool restored = false;  // the record existed at the time but not now and is restored whole
  std::vector<pb::FieldChange> changes;  // before = present value, after = value after rollback
  std::vector<Actor> actors;             // writers whose changes the plan undoes, newest first
  int64_t as_of = 0;
  bool Empty() const { return ops.empty() && !deletes; }
};

// One leaderboard row.
struct Ranked {
  pb::RecordRef ref;
  pb::Value value;                   // the indexed value, of the index's field type
  uint64_t rank = 0;                 // 1-based; equal values share a rank
  std::optional<pb::Record> record;  // when asked for and the record still exists
};

struct TopResult {
  std::vector<Ranked> rows;
  uint64_t total = 0;  // entries in the index
};

struct RankResult {
  uint64_t rank = 0;
  std::optional<pb::Value> value;
  uint64_t total = 0;
  bool ranked = false;  // false when the record has no indexable value in the field
};

// The outcome of a transaction: one result per write, in write order. A retry answered from the
// stored outcome has already_committed set, the stored versions and existed flags, and no fields.
struct TransactResult {
  std::vector<pb::TransactionResult> results;
  bool already_committed = false;
};

// What the store remembers of a committed transaction with an id.
struct StoredOutcome {
  std::vector<uint64_t> versions;
  std::string prepare_id;  // empty when no coordinator prepared it
};

struct ChangesStartResult {
  uint64_t start = 0;
  bool reset = false;
};

// How an engine is set up; fixed for the engine's life.
struct Options {
  // Fences every player write against the player's lease; absent: each record's own fence
  // epoch guards it. Must outlive the engine.
  lease::Manager* leases = nullptr;
  // Keeps the collections' leaderboard indexes; absent: no index exists. Must outlive the
  // engine.
  index::Manager* indexes = nullptr;
  // Records the record cache holds; 0 or less: no cache. Default 25000.
  int record_cache = 25000;
  // Writes that take longer are reported on slow_write_log; 0 or less, or no logger: no report.
  // Default off.
  std::chrono::nanoseconds slow_write{0};
  std::shared_ptr<platform::logging::Logger> slow_write_log = nullptr;
  // What history keeps, and for how long. Default: the policy's defaults.
  HistoryPolicy history = {};
  // Where warnings of history maintenance go; absent: nowhere.
  std::shared_ptr<platform::logging::Logger> history_log = nullptr;
  // The memory all bulk imports may hold in runs before they spill to files; 0 or less: 64 MiB.
  int64_t import_memory = 0;
  // The source of every time stamp the engine writes, in Unix milliseconds, the start of
  // history in a new store included; absent: the system clock.
  std::function<int64_t()> now_ms = nullptr;
};

// Errors. A refusal of the caller's request is a dberr error, named below by its reason; any
// call may also fail with the store's errors and with corruption, which are not refusals.
// Lists that many calls share:
// - the refusals of a reference: INVALID_KEY (no reference, no key, a key of the wrong kind for
//   the collection, a player UUID not of 16 bytes, a bad id), INVALID_NAME (namespace or
//   collection), COLLECTION_NOT_FOUND;
// - the refusals of operations, checked before the reference: INVALID_OPERATION (none, or one
//   without a type), LIMIT_EXCEEDED (more than 1000), INVALID_NAME (a field), INVALID_VALUE,
//   TYPE_MISMATCH (an increment by something other than an int, long or double);
// - the refusals of a write, after those two: IMPORT_IN_PROGRESS (its collection is being bulk
//   imported), TYPE_MISMATCH (a value unlike its declared field type, or an increment of a value
//   of another type), OVERFLOW (an increment), RECORD_TOO_LARGE (over 4 MiB), STALE_EPOCH (the
//   epoch is older than the record's fence epoch or, with a lease manager, not the player's
//   lease), PLAYER_ONLINE (with a lease manager: a write without an epoch while the player is
//   online), VERSION_MISMATCH (the expected version differs).
class Engine {
 public:
  // Opens the engine over the store: starts history in a new store, or reads where it began.
  // db and cat must outlive the engine. Errors: the store's; "engine: corrupt history start
  // %x". A damaged history start refuses the open rather than every later write.
  [[nodiscard]] static Result<std::unique_ptr<Engine>> Open(storage::DB* db, catalog::Catalog* cat,
                                                            Options opts = {});
  // Stops the background builds first.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  catalog::Catalog* Catalog() const { return catalog_; }
  // Replaces the clock of Options::now_ms, for tests that move time; history's start stays
  // what the open found or wrote.
  void SetClock(std::function<int64_t()> now_ms);

  // Refusals: those of operations, of a reference and of a write.
  Result<ApplyResult> ApplyBy(const Actor& actor, const pb::RecordRef& ref,
                              const record::Operations& ops, uint64_t epoch,
                              std::optional<uint64_t> expected);
  Result<ApplyResult> Apply(const pb::RecordRef& ref, const record::Operations& ops, uint64_t epoch,
                            std::optional<uint64_t> expected) {
    return ApplyBy(Actor{}, ref, ops, epoch, expected);
  }
  // As ApplyBy, answering through done, which runs exactly once: on this thread for a refusal
  // or a commit refused at once, else on the engine's completion thread once the commit is
  // durable or failed (writes of one record queued behind a failed one fail too). done runs
  // under no lock of the engine and holds up the answers of later writes while it runs, so it
  // must be short and never block, and must not write through the engine. ref and ops are
  // read before this returns.
  using ApplyDone = std::move_only_function<void(Result<ApplyResult>)>;
  void ApplyAsync(const Actor& actor, const pb::RecordRef& ref, const record::Operations& ops,
                  uint64_t epoch, std::optional<uint64_t> expected, ApplyDone done);
  // Whether the record existed. Refusals: those of a reference; IMPORT_IN_PROGRESS,
  // STALE_EPOCH, PLAYER_ONLINE and VERSION_MISMATCH as for a write.
  Result<bool> DeleteBy(const Actor& actor, const pb::RecordRef& ref, uint64_t epoch,
                        std::optional<uint64_t> expected);
  Result<bool> Delete(const pb::RecordRef& ref, uint64_t epoch, std::optional<uint64_t> expected) {
    return DeleteBy(Actor{}, ref, epoch, expected);
  }

  // nullopt when the record does not exist. Refusals: those of a reference.
  Result<std::optional<pb::Record>> Get(const pb::RecordRef& ref);
  // At most the page size of records, and fewer once their encoding reaches kMaxPageBytes:
  // callers continue with next until it comes back empty.
  struct Page {
    std::vector<pb::Record> records;
    std::string next;  // empty after the last page
  };
  // Up to page_size records (0: 100) after the token. Refusals: INVALID_NAME,
  // COLLECTION_NOT_FOUND; LIMIT_EXCEEDED (page_size over 1000); INVALID_KEY (a token over 512
  // bytes).
  Result<Page> Scan(std::string_view ns, std::string_view collection, uint32_t page_size,
                    std::string_view token);

  // One outcome per write, in write order; a refused write carries its refusal (those of
  // operations, of a reference and of a write, or INVALID_OPERATION when another write of the
  // call is for the same record) and the others commit together. The call is refused with
  // LIMIT_EXCEEDED for more than 1000 writes; it fails as a whole only on the store's errors.
  Result<std::vector<ApplyOutcome>> ApplyMany(const Actor& actor, std::vector<ApplyWrite> writes);
  // As ApplyMany for up to 5000 writes of one collection, whose epochs are ignored. Refusals of
  // the call: LIMIT_EXCEEDED (more than 5000); INVALID_OPERATION (writes of more than one
  // collection).
  Result<std::vector<ApplyOutcome>> Import(const Actor& actor, std::vector<ApplyWrite> writes);

  // All writes commit in one synced batch, or none does. hash_req identifies the transaction
  // for a retry under the same id (the coordinator passes the caller's request while req has
  // owner operations resolved); prepare_id is stored with the outcome. A request with an id
  // that already committed with the same hash is answered from the store and writes nothing.
  // Refusals of the request: INVALID_OPERATION (no writes, an id not of 16 bytes), LIMIT_EXCEEDED
  // (over 100 writes or 1000 operations), TRANSACTION_ID_REUSED (the id committed another
  // request). Refusals of one write, numbered with it: those of a reference and of operations;
  // INVALID_OPERATION (deletion with operations, nothing to do, a record written twice, a bad
  // condition); LIMIT_EXCEEDED (over 64 conditions); INVALID_NAME, INVALID_VALUE (a condition's
  // field or value); those of a write; CONDITION_FAILED;
  // RECORD_TOO_LARGE also when the writes add up to more than 16 MiB.
  Result<TransactResult> TransactBy(const Actor& actor, const pb::TransactRequest& req,
                                    const pb::TransactRequest& hash_req,
                                    std::string_view prepare_id);
  Result<TransactResult> Transact(const pb::TransactRequest& req) {
    return TransactBy(Actor{}, req, req, {});
  }
  // The stored outcome of req when it committed under its id; nullopt when its id is not 16
  // bytes or nothing is stored under it. TRANSACTION_ID_REUSED when the id holds another
  // request.
  Result<std::optional<TransactResult>> CommittedTransaction(const pb::TransactRequest& req);
  // nullopt when nothing is stored under id. No refusals.
  Result<std::optional<StoredOutcome>> TransactionVersions(std::string_view id);
  // Forgets transactions committed more than 24 hours ago, in synced pages of 1000; returns
  // how many. Pages committed before a failure stay committed. No refusals.
  Result<uint64_t> ExpireTransactions();

  // fn hears of every later change of the record. Refusals: those of a reference.
  Result<CancelFunc> WatchRecord(const pb::RecordRef& ref, Watcher fn);
  // fn hears of every later change in the collection. Refusals: INVALID_NAME,
  // COLLECTION_NOT_FOUND.
  Result<CancelFunc> WatchCollection(std::string_view ns, std::string_view collection, Watcher fn);

  // The change log's calls refuse nothing; they fail only on the store's errors and corruption.
  // The durable change number.
  Result<uint64_t> LatestChange();
  // The number of the first change in the store; 0 when the log is empty.
  Result<uint64_t> OldestChange();
  // Up to max changes numbered above after, in order.
  Result<std::vector<pb::ChangeEvent>> ChangesAfter(uint64_t after, int max);
  // Returns once a change above after is durable, or with ctx's error when ctx ends first.
  [[nodiscard]] Error WaitForChanges(const platform::sync::Context& ctx, uint64_t after);
  // Where a follower that last saw `from` resumes: moved, with reset set, when the log no
  // longer holds what follows from, from lies beyond the durable number or inside a restore's
  // gap; a follower at the gap's start is moved to its end without reset (it missed nothing).
  Result<ChangesStartResult> ChangesStart(uint64_t from, bool from_now);
  // Removes change-log values older than max_age; the newest value always stays, so that the
  // numbering continues above it after a restart.
  Result<uint64_t> ExpireChanges(std::chrono::milliseconds max_age);

  // Creates or extends a collection, then registers the indexes it newly declares and starts
  // their builds. Refusals, the catalog's: INVALID_NAME (also of a field), INVALID_OPERATION
  // (the kind, or a field declared twice, without a valid type, indexed or a duration against
  // its type), LIMIT_EXCEEDED (too many fields), COLLECTION_KIND_MISMATCH, SCHEMA_CONFLICT (a
  // field's type changed). Errors: the index manager's (the catalog change stays, and an index
  // whose state write failed is built at the next start).
  Result<catalog::Ensured> EnsureCollection(std::string_view ns, std::string_view collection,
                                            pb::CollectionKind kind, const pb::Schema* schema,
                                            std::shared_ptr<platform::logging::Logger> logger);
  // Starts one background build per index and returns at once; each logs its outcome.
  void BuildIndexes(CollectionPtr col, std::vector<index::IndexPtr> indexes,
                    std::shared_ptr<platform::logging::Logger> logger);
  // Sets the stopping flag and waits for every background build; a build stops between pages
  // and starts over at the next start. Then answers every asynchronous write still in flight.
  // Idempotent.
  void Stop();

  // A page of a leaderboard: up to limit rows (0: 10; more than 1000 is refused) from offset,
  // in ascending or descending order, with their ranks and the index's entry count. Refusals:
  // INVALID_NAME, COLLECTION_NOT_FOUND; NOT_INDEXED; INDEX_BUILDING (retry later);
  // LIMIT_EXCEEDED.
  Result<TopResult> Top(std::string_view ns, std::string_view collection, std::string_view field,
                        uint32_t offset, uint32_t limit, bool ascending, bool include_records);
  // The rank of one record by its current value. Refusals: INVALID_KEY (no reference);
  // INVALID_NAME, COLLECTION_NOT_FOUND; NOT_INDEXED; INDEX_BUILDING; the other refusals of a
  // reference.
  Result<RankResult> Rank(const pb::RecordRef* ref, std::string_view field, bool ascending);

  // --- bulk imports of new collections (bulk*.cc)
  // Begins the import of an empty collection for the actor's token and returns its id. While it
  // runs, ordinary writes to the collection and player purges are refused. Refusals:
  // INVALID_NAME, COLLECTION_NOT_FOUND, IMPORT_IN_PROGRESS, COLLECTION_NOT_EMPTY.
  Result<std::string> BeginImport(const Actor& actor, std::string_view ns,
                                  std::string_view collection);
  // The namespace and name of the collection the import fills. Every call with an id is
  // refused with IMPORT_NOT_FOUND unless the import is live and the token began it; an import
  // unused for 10 minutes ends at the next look-up.
  Result<std::pair<std::string, std::string>> ImportFor(std::string_view id, const Actor& actor);
  // Adds up to 5000 records (set operations); one outcome per write, empty when accepted. The
  // last write of a record within a call wins, and of calls the one that finished last. A
  // refused write carries those of operations and of a reference, INVALID_OPERATION (another
  // collection) or TYPE_MISMATCH (against the schema). Refusals of the call: IMPORT_NOT_FOUND;
  // LIMIT_EXCEEDED (over 5000 writes); IMPORT_IN_PROGRESS (the import is being committed).
  Result<std::vector<ApplyOutcome>> ImportRecords(std::string_view id, const Actor& actor,
                                                  std::vector<ApplyWrite> writes);
  // Makes the records part of the store and ends the import, whatever the outcome; the number
  // of records written (player collections) or applied (global ones). Refusals:
  // IMPORT_NOT_FOUND; IMPORT_IN_PROGRESS (a commit or abort of it is under way); with a lease
  // manager, PLAYER_ONLINE (a player of the import holds a lease).
  Result<uint64_t> CommitImport(std::string_view id, const Actor& actor);
  // Ends the import without writing; waits for its calls in flight. Refusals: IMPORT_NOT_FOUND;
  // IMPORT_IN_PROGRESS (a commit or abort of it is under way).
  [[nodiscard]] Error AbortImport(std::string_view id, const Actor& actor);

  // --- history (history*.cc)
  // The earliest time, Unix ms, for which history is complete. No refusals.
  Result<int64_t> HistoryAvailableSince();
  // The record as it was at t. Refusals: those of a reference; HISTORY_UNAVAILABLE before
  // HistoryAvailableSince.
  Result<At> GetAt(const pb::RecordRef& ref, int64_t t_ms);
  // Entries numbered below before (0: from the newest) whose last write is after since_ms,
  // at most limit (below 1: 50). Refusals: those of a reference; LIMIT_EXCEEDED (limit over
  // 1000).
  Result<HistoryPage> History(const pb::RecordRef& ref, uint64_t before, int64_t since_ms,
                              int limit);
  // One retention pass: downsamples and removes what the policy no longer keeps. A damaged
  // mark or entry is logged and skipped; the pass ends early, without error, once stop is done or
  // the engine stops.
  CompactCounts CompactHistory(const platform::sync::Context& stop);
  // The write that puts the record back to its state at t, under the filter. Refusals: those of
  // a reference; HISTORY_UNAVAILABLE; INVALID_NAME (a filter field).
  Result<RollbackPlan> PlanRollback(const pb::RecordRef& ref, int64_t t_ms,
                                    const RollbackFilter& filter);
  // Calls visit once for every record of the collection with history in or after the hour of
  // t; visit's first error ends the search and is returned. Refusals: INVALID_NAME,
  // COLLECTION_NOT_FOUND; HISTORY_UNAVAILABLE.
  [[nodiscard]] Error ChangedSince(std::string_view ns, std::string_view collection, int64_t t_ms,
                                   const std::function<Error(const pb::RecordRef&)>& visit);

  // --- player purge (purge.cc)
  // Erases the player (16 bytes) from every player collection: records with their large
  // fields and index entries, their whole history, the directory entry and every earlier
  // change-log change about the player, leaving one deletion entry per record and the purge
  // mark. Refusals: INVALID_KEY (not 16 bytes); IMPORT_IN_PROGRESS while any bulk import
  // runs; PLAYER_ONLINE while the player holds a lease. Safe to run again after a failure.
  PurgeResult PurgePlayer(std::string_view player);

  // The apply and commit latency histograms as text.
  std::string LatencyText() const;

  struct Impl;

 private:
  friend struct Impl;
  friend class EngineTestPeer;

  Engine(storage::DB* db, catalog::Catalog* cat, Options opts);

  storage::DB* const db_;
  catalog::Catalog* const catalog_;
  lease::Manager* const leases_;
  index::Manager* const indexes_;
  std::unique_ptr<Impl> impl_;
};

// Opens a gap of 2^40 numbers after the store's last change, so that followers of the server
// the store came from are told to start over. Run on a restored store before it serves.
[[nodiscard]] Error ChangeLogAfterRestore(storage::DB* db);

}  // namespace korvane::engine
