// Record locks: one lock per record key, made on demand and recycled, so that writes of one
// record run one at a time while writes of different records run in parallel. Several keys
// are always locked in ascending byte order, so multi-record writers cannot deadlock.
//
// 256 shards by a seeded hash of the key; a shard mutex is held only while its hash chains
// and lock states change, and a waiter sleeps on its lock's condition variable. A record lock
// is a flag, not a mutex of its own: a batch holds hundreds of them at once, and a recycled
// object stands for another key each time, so no thread checker could follow them as mutexes.
// Idle lock objects are kept for reuse, at most 64 per shard. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sync/sync.h"

namespace korvane::engine {

class RecordLocks {
 public:
  static constexpr int kShards = 256;
  static constexpr size_t kMaxFree = 64;

  struct Lock {
    // Guarded by the shard mutex.
    platform::sync::CondVar cv;  // signalled when the holder releases and a waiter remains
    bool held = false;
    int refs = 0;  // holders and waiters
    std::string key;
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

  explicit RecordLocks(uint64_t seed);
  ~RecordLocks();
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // Blocks while another task holds key.
  Held Acquire(std::string_view key);
  void Release(const Held& h);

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

  const uint64_t seed_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace korvane::engine
