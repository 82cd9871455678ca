// Record locks: one lock per record key, made on demand and recycled, so that writes of one
// record run one at a time while writes of different records run in parallel. Several keys
// are always locked in ascending byte order, so multi-record writers cannot deadlock.
//
// 256 shards by a seeded hash of the key; a shard mutex is held only while its hash chains
// and lock states change, and a waiter sleeps on its lock's condition variable. A record lock
// is a flag, not a mutex of its own: a batch holds hundreds of them at once, and a recycled
// object stands for another key each time, so no thread checker could follow them as mutexes.
// Idle lock objects are kept for reuse, at most 64 per shard. Thread-safe.
//
// A single-record write may hand its lock on as soon as its commit is numbered and visible,
// before its sync: it leaves an InFlight behind, from whose state the next writer of the
// record starts, and which that writer waits for before it answers, so that writes of one
// record share a sync and still complete in order. Every other taker of a lock waits for the
// record's write in flight, and so always sees a record whose commit completed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/engine/record_cache.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::engine {

// A write whose record lock was handed on before its commit completed.
class InFlight {
 public:
  // state: the record as the write leaves it (in the form the cache would hold it).
  explicit InFlight(CachedPtr state) : state_(std::move(state)) {}
  const CachedPtr& State() const { return state_; }
  // Once: the outcome of the write, after the cache, the indexes and the watchers took it.
  void Finish(platform::Error err);
  bool Finished();
  // Blocks until finished; the write's error, if it failed.
  platform::Error Wait();

 private:
  const CachedPtr state_;
  platform::sync::Mutex mu_;
  platform::sync::CondVar cv_;
  bool done_ = false;    // guarded by mu_
  platform::Error err_;  // guarded by mu_
};

class RecordLocks {
 public:
  static constexpr int kShards = 256;
  static constexpr size_t kMaxFree = 64;

  struct Lock {
    // Guarded by the shard mutex.
    platform::sync::CondVar cv;  // signalled when the holder releases and a waiter remains
    bool held = false;
    int refs = 0;  // holders, waiters and a handed-on write in flight
    std::string key;
    // The newest handed-on write; read and replaced by the holder only, cleared on recycling.
    std::shared_ptr<InFlight> tail;
    Lock* next = nullptr;
  };

  // What a release needs of one acquired key.
  struct Held {
    int shard = 0;
    uint64_t hash = 0;
    Lock* lock = nullptr;
  };

  // Releases its keys (in reverse order of acquisition) when destroyed or on Release().
  class Guard {
   public:
    Guard() = default;
    Guard(RecordLocks* locks, std::vector<Held> held) : locks_(locks), held_(std::move(held)) {}
    Guard(Guard&& o) noexcept : locks_(o.locks_), held_(std::move(o.held_)) { o.held_.clear(); }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        locks_ = o.locks_;
        held_ = std::move(o.held_);
        o.held_.clear();
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }
    void Release();

   private:
    RecordLocks* locks_ = nullptr;
    std::vector<Held> held_;
  };

  // One record's lock for a write that may hand it on before its commit completes.
  class Chained {
   public:
    // Takes key's lock (LockChained).
    Chained(RecordLocks& locks, std::string_view key);
    Chained(const Chained&) = delete;
    Chained& operator=(const Chained&) = delete;
    // Releases the lock, or unpins it once handed on; a write handed on and never finished
    // (an exception) finishes as failed, so that the writers behind it do not wait forever.
    ~Chained();
    // The unfinished write before this one, or nullptr: the record is then as stored.
    const std::shared_ptr<InFlight>& Prev() const { return prev_; }
    // Lets the next taker in, with mine as the record's newest write. The lock object stays
    // pinned to the key until this is destroyed, which must follow mine->Finish.
    void HandOn(std::shared_ptr<InFlight> mine);

   private:
    RecordLocks* locks_;
    std::shared_ptr<InFlight> prev_;  // before held_, which the constructor fills it with
    Held held_;
    std::shared_ptr<InFlight> mine_;
  };

  explicit RecordLocks(uint64_t seed);
  ~RecordLocks();
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // Blocks while another task holds key, then until the record's write in flight finished.
  Held Acquire(std::string_view key);
  void Release(const Held& h);
  // As LockOne, but returns with the record's write in flight, if any, not yet finished.
  Chained LockChained(std::string_view key);

  Guard LockOne(std::string_view key);
  // Every distinct key, in ascending byte order.
  Guard LockAll(std::vector<std::string> keys);

  // For tests: idle lock objects of a shard, and the shard of a key.
  size_t FreeCount(int shard);
  int ShardOf(std::string_view key) const;

 private:
  struct Shard {
    platform::sync::Mutex mu;
    std::unordered_map<uint64_t, Lock*> m;
    std::vector<Lock*> free;
  };

  // REQUIRES: the shard mutex. Drops one reference; recycles the lock at none.
  void Unref(Shard& s, const Held& h);
  // Takes key's lock and returns the unfinished write in flight before, if any.
  Held AcquireHeld(std::string_view key, std::shared_ptr<InFlight>* prev);

  const uint64_t seed_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace korvane::engine
