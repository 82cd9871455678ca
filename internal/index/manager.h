// The sorted indexes of every collection: which exist, their persisted state, their stored
// entries and the in-memory skip lists that answer leaderboard queries.
//
// An index exists for every field a collection declares `indexed`. Its stored state (one byte
// under its meta key: 1 building, 2 ready; anything else counts as not ready) says whether its
// stored entries are complete. A write computes its entry changes with Changes, adds them to
// its batch with AddToBatch, commits, and only then applies them with ApplyInMemory while it
// still holds the record's lock; so each record's entries follow the store in commit order.
//
// Thread-safety: every Manager member may run on any number of threads. Get and Changes share
// the manager's lock; registering and dropping take it exclusively for a moment. Each Index
// has its own reader/writer lock around its list: Read shares it, ApplyInMemory, AddSorted and
// BeginBuild take it exclusively, and nothing else is locked while it is held. Changes that find
// the lock taken queue for it, and whoever releases it applies them before their writers go on.
// Changes to the set of indexes and to stored states are serialised among themselves, so that a
// build of a dropped index can never mark a re-created index of the same field ready.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/catalog/catalog.h"
#include "internal/index/encoding/encoding.h"
#include "internal/index/skiplist.h"
#include "internal/record/operation.h"
#include "internal/storage/db.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::index {

using catalog::Collection;
using FieldMap = record::FieldMap;

inline constexpr char kStateBuilding = 1;
inline constexpr char kStateReady = 2;

// The identity of an index.
struct ID {
  uint32_t NamespaceID = 0;
  uint32_t CollectionID = 0;
  std::string Field;
  friend bool operator==(const ID&, const ID&) = default;
};

// "index/%d/%d/%s" under the meta keyspace.
std::string StateKey(const ID& id);

class Manager;

// Entries prepared ahead of time for a bulk import: in entry order, without duplicates, and the
// skip list already built from them.
struct Sorted {
  std::vector<Entry> entries;
  std::unique_ptr<SkipList> list;
};

class Index {
 public:
  Index(ID id, pb::FieldType type);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const ID& Id() const { return id_; }
  pb::FieldType Type() const { return type_; }
  // The first key of every stored entry of this index.
  const std::string& Prefix() const { return prefix_; }
  // Set once the entries are complete in memory and in the store; never cleared.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  // Set when the field lost its `indexed` flag; a build of a dropped index stops.
  bool Dropped() const { return dropped_.load(std::memory_order_acquire); }
  // Whether the stored entries are complete but still being loaded into memory.
  bool Loading() const { return loading_.load(std::memory_order_acquire); }
  // Waits up to limit while the index is loading; whether it is ready then. An index that is
  // being built is not waited for.
  bool AwaitLoaded(std::chrono::milliseconds limit) const;

  // Runs fn with the list under the shared lock; fn must not keep the list.
  template <class Fn>
  decltype(auto) Read(Fn&& fn) const {
    ListLock l(const_cast<Index&>(*this), false);
    return fn(static_cast<const SkipList&>(*list_));
  }

  // Installs bulk-imported entries: an empty list is replaced by the prepared one, a non-empty
  // list receives them one by one (duplicates ignored).
  void AddSorted(Sorted sorted);

  // Applies changes of this index to its list, in order, as Change::ApplyInMemory does each;
  // returns once they are applied. Writers that arrive together hand their changes to whichever
  // of them holds the list's lock, which applies them all in one hold.
  void ApplyInMemory(std::span<const struct Change> changes);

 private:
  friend class Manager;
  friend struct Change;

  // Changes waiting for the list's lock, pushed by their writers onto a lock-free stack. Whoever
  // releases the lock applies what is queued, so a queued writer sleeps until it is applied.
  struct Queued {
    static constexpr uint32_t kWaiting = 0, kSleeping = 1, kDone = 2;
    std::span<const Change> changes;
    Queued* next = nullptr;
    std::atomic<uint32_t> state{kWaiting};
  };
  // The list's lock; on release it applies the changes queued meanwhile.
  class ListLock {
   public:
    ListLock(Index& index, bool exclusive);
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

   private:
    Index& index_;
    const bool exclusive_;
  };
  // Applies every queued change in arrival order and wakes its writer. REQUIRES: mu_ held
  // exclusively.
  void DrainLocked();
  // After a release of mu_: drains until nothing is queued or another holder takes over.
  void DrainQueued();
  void ApplyLocked(const Change& c);

  const ID id_;
  const pb::FieldType type_;
  const std::string prefix_;
  const std::string state_key_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> dropped_{false};
  mutable platform::sync::RWMutex mu_;
  std::unique_ptr<SkipList> list_;  // under mu_
  std::atomic<Queued*> queue_{nullptr};

  // A load that goes on after Load returned. Writes meanwhile land in pending_, which the
  // loader replays over the entries it read: the scan may or may not have seen such a write,
  // and replaying each record's changes in commit order ends in its latest entry either way.
  struct Pending {
    std::optional<uint64_t> del, add;
    std::shared_ptr<const std::string> key;
    std::vector<Entry> entries;  // an AddSorted
  };
  std::atomic<bool> loading_{false};
  bool buffering_ = false;          // under mu_
  std::vector<Pending> pending_;    // under mu_
  std::unique_ptr<SkipList> load_;  // the loader's alone
  std::string load_from_;           // the loader's alone: the next stored key to read
  mutable std::mutex load_mu_;
  mutable std::condition_variable load_cv_;  // loading_ cleared
};

using IndexPtr = std::shared_ptr<Index>;

// The index side of one record write: the entry to remove and the entry to add, each optional,
// for one record key. The key is shared by every change of one write.
struct Change {
  IndexPtr index;
  std::optional<uint64_t> del;
  std::optional<uint64_t> add;
  std::shared_ptr<const std::string> key;

  std::optional<Entry> Del() const;
  std::optional<Entry> Add() const;
  // Deletes the removed entry's key and sets the added one's (empty value).
  void AddToBatch(storage::Batch& b) const;
  // Applies the change to the index's list; a missing removal or a present addition is no
  // change. REQUIRES: the batch that held AddToBatch committed.
  void ApplyInMemory() const;
};

struct LoadOptions {
  // An index with more than a thousand entries is ready only once LoadDeferred
  // finished it, so that a large store starts without waiting for its lists.
  bool defer_large = false;
};

class Manager {
 public:
  struct Loaded {
    std::unique_ptr<Manager> manager;
    // Indexes whose stored state is not ready: each needs a build.
    std::vector<IndexPtr> unbuilt;
    // The ready indexes and the entries loaded into them.
    int ready = 0;
    int64_t entries = 0;
    // With defer_large: the ready indexes whose entries LoadDeferred still has to load.
    std::vector<IndexPtr> deferred;
  };
  // Registers an index for every indexed field of every collection, loads the entries of the
  // ready ones and reports the others. db must outlive the manager. Errors: the store's, and
  // "keys: short index entry".
  static Result<Loaded> Load(storage::DB* db, const catalog::Catalog& cat,
                             std::shared_ptr<platform::logging::Logger> log, LoadOptions opts = {});

  // Loads the rest of the deferred indexes, up to threads at a time, and marks each ready.
  // Writes may run meanwhile. A stop request ends it between pages; an index that was not
  // finished, or whose load failed, stays not ready until the next start. Returns the entries
  // loaded and the first error.
  struct DeferredLoad {
    int64_t entries = 0;
    int finished = 0;
    Error err;
  };
  DeferredLoad LoadDeferred(const std::vector<IndexPtr>& indexes, int threads,
                            std::stop_token stop);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The collection's index on field, or nullptr.
  IndexPtr Get(const Collection& col, std::string_view field) const;
  // Whether the collection has any index; one shared lookup.
  bool HasIndexes(const Collection& col) const;

  // Makes the set of indexes match the collection's indexed fields: registers the new ones
  // with state 1 and returns them (the caller builds them), drops the ones no longer declared.
  // Errors: the first state write's, or "index: drop: %w".
  Result<std::vector<IndexPtr>> Sync(const Collection& col);

  // The entry changes of one record write. key is the record key suffix; before and after are
  // the fields before and after the write (nullptr for a record that did not or does not
  // exist). Indexes still building are included. Allocates nothing when the collection has no
  // index.
  std::vector<Change> Changes(const Collection& col, std::string_view key, const FieldMap* before,
                              const FieldMap* after) const;

  // The storage steps around a build: BeginBuild empties the list, clears the stored entries
  // and writes state 1; FinishBuild writes state 2 and sets the index ready. Both refuse an
  // index that is no longer registered (ErrDropped()). Storage errors are returned unchanged.
  [[nodiscard]] Error BeginBuild(Index& index);
  [[nodiscard]] Error FinishBuild(Index& index);

  // Makes the change that adds one entry and writes it into b.
  static Change AddEntry(storage::Batch& b, const IndexPtr& index, uint64_t value,
                         std::string_view key);
  // Builds the skip list of sorted entries (entry order, no duplicates) without any lock.
  static Result<Sorted> PrepareSorted(std::vector<Entry> entries);

  // "index: the index was dropped": BeginBuild or FinishBuild of an index no longer registered.
  static const Error& ErrDropped();

 private:
  using CollKey = std::pair<uint32_t, uint32_t>;
  using FieldIndexes = catalog::StringMap<IndexPtr>;

  Manager(storage::DB* db, std::shared_ptr<platform::logging::Logger> log);
  IndexPtr Add(const Collection& col, const pb::FieldSchema& field);
  [[nodiscard]] Error Drop(const IndexPtr& index);
  bool RegisteredLocked(const Index& index) const;
  [[nodiscard]] Error SetState(const Index& index, char state);
  // Reads stored entries from index.load_from_ into index.load_ in pages of page_size, at
  // most pages of them (-1: all); sets *complete when the last one was read.
  [[nodiscard]] Error LoadEntries(Index& index, int pages, bool* complete, int page_size,
                                  const std::stop_token* stop = nullptr);
  // Ends a load that went on after Load: installs the list when complete.
  static void FinishLoad(Index& index, bool complete);

  storage::DB* const db_;
  std::shared_ptr<platform::logging::Logger> log_;
  // Serialises the changes of the set of indexes and of stored states (Sync, FinishBuild,
  // BeginBuild). Taken before mu_.
  platform::sync::Mutex state_mu_;
  mutable platform::sync::RWMutex mu_;
  std::map<CollKey, FieldIndexes> by_coll_;  // under mu_
};

}  // namespace korvane::index
