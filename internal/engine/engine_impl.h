// The record engine's private state and the steps its write, read, watch and change-log paths
// share. Included by the engine's sources and its tests only.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/engine/bulk_imports.h"
#include "internal/engine/completions.h"
#include "internal/engine/engine.h"
#include "internal/engine/index_builds.h"
#include "internal/engine/recent_changes.h"
#include "internal/engine/record_history.h"
#include "internal/engine/write_pipeline.h"
#include "internal/keys/keys.h"
#include "internal/lease/manager.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/codec/record_codec.h"

namespace korvane::engine {

namespace spb = ::korvane::storage::v1;

// Points of one write, for the slow-write report. Unset points are zero.
struct WriteTiming {
  using TimePoint = platform::sync::Clock::time_point;
  TimePoint start, guarded, locked, prepared, committed;
  void Mark(int i);
};
using TimingPtr = std::unique_ptr<WriteTiming>;
inline void Mark(const TimingPtr& t, int i) {
  if (t) t->Mark(i);
}
inline constexpr int kGuarded = 0, kLocked = 1, kPrepared = 2, kCommitted = 3;

struct SlowWrites {
  SlowWrites(std::chrono::nanoseconds t, std::shared_ptr<platform::logging::Logger> l)
      : threshold(t), log(std::move(l)) {}
  std::chrono::nanoseconds threshold;
  std::shared_ptr<platform::logging::Logger> log;
  platform::logging::PerSecondLimit limit{10};
};

struct WatcherEntry {
  Watcher fn;
};
using WatcherSet = std::vector<std::shared_ptr<WatcherEntry>>;

struct Watches {
  std::atomic<int64_t> count{0};
  platform::sync::RWMutex mu;
  catalog::StringMap<WatcherSet> records;
  std::map<std::pair<uint32_t, uint32_t>, WatcherSet> colls;
};

// Encodes change i of a call into buf (which it may reuse).
using EncodeChangeFn = std::function<Error(size_t i, std::string& buf)>;

// One accepted write of a batched call while the call runs.
struct ManyWrite {
  ApplyWrite* w = nullptr;
  ApplyOutcome* out = nullptr;
  int fence = -1;  // its index in the call's fence list; -1 without one
  bool check_fence = true;
  PendingWrite p;
};

// One write of a transaction while the call runs.
struct TxnWrite {
  const pb::TransactionWrite* w = nullptr;
  bool lease_protected = false;
  PendingWrite p;
};

struct Engine::Impl {
  // Takes what it keeps out of opts.
  Impl(Engine* e, Options& opts);

  Engine* const e;
  storage::DB* const db;
  lease::Manager* const leases;
  index::Manager* const indexes;
  const uint64_t seed;
  RecordLocks locks;
  std::unique_ptr<RecordCache> cache;
  const int procs;
  platform::sync::FifoSemaphore preparing;
  // After locks, which its places pin, and before the store's users below: drained before they
  // go.
  Completions completions;
  Watches watch;
  platform::sync::RWMutex write_gate;
  // Transactions with an id take the one of the id's seeded hash, so that a retry waits for
  // the first attempt and then finds its stored outcome.
  static constexpr int kTxnLocks = 64;
  std::array<std::mutex, kTxnLocks> txn_locks;
  std::unique_ptr<SlowWrites> slow;
  latency::Hist lat_apply;
  latency::Hist lat_commit;
  // Read at each use, also by history, so that a test's SetClock reaches every part.
  std::function<int64_t()> now_ms;

  // Set by Stop; index builds and history retention end at their next step.
  std::atomic<bool> stopping{false};
  // Built from the members above, which are declared (so constructed) before them.
  RecordHistory history;
  IndexBuilds builds;
  BulkImports imports;

  // The change log, initialised on first use.
  std::once_flag changes_once;
  Error changes_err;
  ChangeLog changes;
  RecentChanges recent{4096, 16u << 20};
  // Up to max changes of the store numbered in (after, upto], in order.
  Result<std::vector<pb::ChangeEvent>> StoredChanges(uint64_t after, uint64_t upto, int max);

  // --- references and checks
  Result<CollectionPtr> CollectionFor(std::string_view ns, std::string_view name);
  struct Resolved {
    CollectionPtr col;
    std::string key;
  };
  Result<Resolved> Resolve(const pb::RecordRef* ref);
  Error CheckSchema(const Collection& col, const record::Operations& ops);
  Error CheckPreconditions(const spb::StoredRecord* rec, uint64_t epoch,
                           std::optional<uint64_t> expected, bool check_fence);
  struct Changed {
    std::shared_ptr<spb::StoredRecord> next;
    int64_t size = 0;
    std::vector<std::string> touched;
  };
  Result<Changed> ChangeRecord(const spb::StoredRecord& current, int64_t size,
                               const record::Operations& ops, uint64_t epoch);

  // --- write gate, import block, slow writes
  std::shared_lock<platform::sync::RWMutex> Writing() {
    return std::shared_lock<platform::sync::RWMutex>(write_gate);
  }
  TimingPtr Timing();
  void ReportSlow(const TimingPtr& t, std::string_view what);

  // --- reads
  Result<Loaded> LoadEncoded(std::string_view key);
  Result<RecordPtr> Load(std::string_view key);
  // Decodes a stored record value and joins its large fields, read from the same view.
  Result<std::shared_ptr<spb::StoredRecord>> DecodeRecord(std::string_view key,
                                                          std::string_view value,
                                                          storage::Snapshot* view);

  // --- large fields
  Error StoreRecord(storage::Batch& b, std::string_view key, const spb::StoredRecord* prev,
                    spb::StoredRecord& next, std::string& buf, const storage::Stored& prev_stored,
                    std::span<const std::string> touched, storage::Stored* out);
  Error DeleteExternal(storage::Batch& b, std::string_view key, const spb::StoredRecord& rec);

  // --- change log
  Error ChangesReady();
  struct Reservation {
    uint64_t first = 0;
    bool live = false;
  };
  Result<Reservation> LogChangesFrom(storage::Batch& b, size_t n, const EncodeChangeFn& encode);
  void Settle(const Reservation& r) {
    if (r.live) changes.Settle(r.first);
  }
  // Settles a reservation on every way out of a write, committed or not.
  struct SettleOnReturn {
    Impl* impl;
    Reservation r;
    ~SettleOnReturn() { impl->Settle(r); }
  };
  Error AppendChange(std::string& buf, const Collection& col, std::string_view key,
                     const spb::StoredRecord* after, std::span<const std::string> touched,
                     bool deleted, std::string_view transaction_id = {});

  // --- watches
  void Publish(const CollectionPtr& col, std::string_view key, const spb::StoredRecord* before,
               const spb::StoredRecord* after);

  // --- fencing
  // Runs fn(check_fence) under the lease guard of a player write, or at once with check_fence
  // true (the record's own fence epoch guards it) without a lease manager or for a global
  // collection. ref must have resolved.
  template <class T, class Fn>
  Result<T> Fenced(const Collection& col, const pb::RecordRef& ref, uint64_t epoch, Fn&& fn) {
    if (leases == nullptr || !col.IsPlayer()) return fn(true);
    std::optional<Result<T>> out;
    Error err = leases->Guard(lease::Player::From(ref.player()), epoch, [&] {
      out.emplace(fn(false));
      return Error();
    });
    if (err) return platform::Unexpected(err);
    return std::move(*out);
  }

  // --- indexes
  // The entry changes of one write; none without an index manager. key is the record key.
  std::vector<index::Change> IndexChanges(const Collection& col, std::string_view key,
                                          const FieldMap* before, const FieldMap* after) const;
  struct ReadyIndex {
    CollectionPtr col;
    index::IndexPtr index;
  };
  Result<ReadyIndex> FindReadyIndex(std::string_view ns, std::string_view collection,
                                    std::string_view field);

  // --- commit
  Error Commit(storage::Batch& b);

  // --- the write pipeline (write_pipeline.cc)
  // Stages w into b: the deletion or the stored record with its large fields, its index entry
  // changes and, when asked, its history. Nothing for a write that changes nothing. Callers
  // hold the record lock of w.key; on an error b must be discarded.
  Error Stage(storage::Batch& b, PendingWrite& w, const StageOptions& opts, std::string& buf);
  // Commits a batch of staged writes synced, timing it for the write's report and the commit
  // latency.
  Error CommitStaged(storage::Batch& b, const TimingPtr& t);
  // After the commit of writes (whose records' later writers wait for it): on failure the record
  // cache forgets their keys, their state being unknown until reloaded; on success the cache
  // takes the new states as `cache` says, then the in-memory index entries change, then the
  // watchers hear of each write that changed its record, in write order.
  void AfterCommit(std::span<PendingWrite* const> writes, const Error& commit_err,
                   CacheAfter cache);

  // --- write paths
  // A single apply from its lock to its answer. The record's lock is handed on once the commit
  // is visible and stays pinned until this is destroyed; the change-log place is settled then.
  struct ApplyState {
    ApplyState(Impl* impl, std::string_view key) : impl(impl), lock(impl->locks, key) {}
    ~ApplyState() { impl->Settle(reservation); }
    ApplyState(const ApplyState&) = delete;
    ApplyState& operator=(const ApplyState&) = delete;
    Impl* const impl;
    RecordLocks::Chained lock;
    PendingWrite w;
    Reservation reservation;
    std::shared_ptr<InFlight> mine;
    storage::SyncedCommit commit;
    Error visible_err;  // the commit failed before it was visible
    platform::sync::Clock::time_point start;
    TimingPtr timing;
  };
  // Locks, loads, changes and stages the record and commits it visibly; queued, when given,
  // runs once the commit's place in the order is fixed, before the lock is handed on. Errors
  // are refusals before the commit; a failed commit comes back in the state's visible_err.
  Result<std::unique_ptr<ApplyState>> BeginApply(const Actor& actor, const Resolved& r,
                                                 const record::Operations& ops, uint64_t epoch,
                                                 std::optional<uint64_t> expected, bool check_fence,
                                                 const TimingPtr& t,
                                                 const std::function<void()>* queued);
  // Waits for the sync and for the record's write before, then publishes the outcome.
  Result<ApplyResult> FinishApply(ApplyState& s);
  Result<bool> DeleteLocked(const Actor& actor, const Resolved& r, uint64_t epoch,
                            std::optional<uint64_t> expected, bool check_fence);
  Result<std::vector<ApplyOutcome>> ApplyManyAs(const Actor& actor, std::vector<ApplyWrite>& writes,
                                                bool imported, const ImportSession* own);
  Error ApplyManyLocked(const Actor& actor, std::vector<ManyWrite>& writes, bool imported,
                        const TimingPtr& t);
  Result<std::vector<ManyWrite*>> PrepareRange(storage::Batch& b, std::span<ManyWrite> writes,
                                               const Actor& actor);
  Result<bool> PrepareMany(storage::Batch& b, ManyWrite& w, const Actor& actor, std::string& buf);

  // --- transactions
  bool LeaseProtected(const Collection& col) const;
  Result<std::vector<TxnWrite>> PrepareTransaction(const pb::TransactRequest& req);
  Result<TxnWrite> PrepareWrite(const pb::TransactionWrite& w);
  Result<std::optional<TransactResult>> CommittedTransactionLocked(std::string_view id,
                                                                   std::string_view hash,
                                                                   size_t writes);
  Result<TransactResult> TransactLocked(std::vector<TxnWrite>& writes, std::string_view id,
                                        const TimingPtr& t, std::string_view hash,
                                        std::string_view prepare_id, const Actor& actor);
};

// Panics in debug builds when called from a watcher: watchers run under the writer's record
// locks and the watch lock, so a write or a (un)registration from one could deadlock.
void AssertNotInWatcher();

pb::Record ToRecord(const pb::RecordRef& ref, const spb::StoredRecord& rec);
pb::RecordRef RefFor(const Collection& col, std::string_view suffix);

}  // namespace korvane::engine
