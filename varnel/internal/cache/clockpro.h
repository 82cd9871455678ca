// One shard of the block cache: its blocks under the CLOCK-Pro policy, weighted by bytes.
//
// Blocks enter cold; a cold block used again before the cold hand reaches it turns hot; one
// that is not is dropped but remembered as a test entry, and a test entry asked for again comes
// back hot and makes the shard keep more cold bytes. Three hands sweep one ring of all entries.
// A second ring per (handle id, file number) lets a whole file go without a scan.
//
// Thread-safety: lookups take the shard's lock shared and change only atomic state (the value's
// count, the entry's reference bit, the hit and miss counters); every other operation takes it
// exclusively. In-flight reads have their own mutex, taken after the shard's lock. The lock
// (ShardLock) lets concurrent lookups pass without touching a word that another lookup writes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/cache/block_map.h"
#include "varnel/internal/cache/value.h"

namespace varnel::cache {

enum class EntryType : uint8_t { kTest = 0, kCold = 1, kHot = 2 };
// "test", "cold", "hot"; "unknown" for other values.
const char* String(EntryType t);

// A cached block, or a remembered evicted one (a test entry, with no value).
struct Entry {
  Key key;
  Value* val = nullptr;
  // The shard's clock ring.
  Entry* next = this;
  Entry* prev = this;
  // The ring of entries of the same (handle id, file number).
  Entry* file_next = this;
  Entry* file_prev = this;
  int64_t size = 0;
  EntryType ptype = EntryType::kCold;
  // The CLOCK reference bit: set by lookups under the shared lock, cleared by the hands.
  std::atomic<bool> referenced{false};

  // Acquires a reference on v (unless nullptr) before releasing the previous value.
  void SetValue(Value* v);
};

// From the calling thread's pool of free entries: key and size set, unlinked, cold, no value.
Entry* NewEntry(const Key& k, int64_t size);
// Drops the entry's value and returns it to the pool.
void FreeEntry(Entry* e);

class Shard;

// One in-flight read of one block. See ReadShard.
struct ReadEntry {
  class ReadShard* read_shard = nullptr;
  Key key;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  Value* v = nullptr;  // the block once read; the entry holds a reference
  bool is_reading = false;
  // The one-signal queue of the waiters, created by the first one that waits: a failed read
  // posts a signal that one waiter takes; a success closes it, waking every waiter.
  bool ch_exists = false;
  bool ch_signal = false;
  bool ch_closed = false;
  std::chrono::nanoseconds error_duration{0};
  platform::sync::Clock::time_point read_start{};

  int32_t ref_count = 0;  // guarded by read_shard->mu

  struct WaitResult {
    Value* v = nullptr;
    std::chrono::nanoseconds error_duration{0};
    platform::Error err;
  };
  // The value once another participant has read it, or the permission to read (neither value
  // nor error), or the context's error.
  WaitResult WaitForReadPermissionOrHandle(base::Context* ctx);
  void SetReadValue(Value* v);
  void SetReadError();
  void UnrefAndTryRemoveFromMap();
};

// The in-flight reads of one shard.
class ReadShard {
 public:
  void Init(Shard* shard);
  // Joins or creates the key's read entry. REQUIRES: the shard's lock is held (shared).
  ReadEntry* AcquireReadEntry(const Key& k);
  Shard* shard() const { return shard_; }
  // In-flight reads, and the participants of one (for tests).
  size_t Len();
  int32_t Participants(const Key& k);

 private:
  friend struct ReadEntry;
  Shard* shard_ = nullptr;
  std::mutex mu_;
  BlockMap<ReadEntry*> read_map_;  // guarded by mu_
};

// A reader/writer lock whose readers do not contend with each other. Each reader announces
// itself in one of kSlots counters, chosen per thread and each on its own cache line; a writer,
// serialised with other writers by a mutex, raises a flag and waits for every counter to drain.
// A reader that finds the flag raised withdraws and takes the mutex to announce itself, so it
// waits only for the writer, and a stream of readers cannot starve writers.
class ShardLock {
 public:
  static constexpr int kSlots = 16;

  void lock_shared() {
    std::atomic<int64_t>& n = slots_[SlotIndex()].n;
    n.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) [[likely]] {
      return;
    }
    n.fetch_sub(1, std::memory_order_release);
    // Writers lower the flag before they release the mutex.
    std::lock_guard l(writers_);
    n.fetch_add(1, std::memory_order_relaxed);
  }
  void unlock_shared() { slots_[SlotIndex()].n.fetch_sub(1, std::memory_order_release); }

  void lock();
  void unlock() {
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
  }

 private:
  // The calling thread's slot: threads are dealt slots in turn, so up to kSlots threads each
  // have their own.
  static int SlotIndex();

  struct alignas(64) Slot {
    std::atomic<int64_t> n{0};
  };
  Slot slots_[kSlots];
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;
};

class alignas(64) Shard {
 public:
  Shard() = default;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  void Init(int64_t capacity);

  // The value with one reference for the caller, or nullptr; on a miss with read_entry not
  // nullptr, *read_entry is the key's in-flight read, joined.
  Value* GetWithMaybeReadEntry(const Key& k, ReadEntry** read_entry);
  // REQUIRES: v holds exactly one reference.
  void Set(const Key& k, Value* v);
  void Delete(const Key& k);
  void EvictFile(HandleID id, uint64_t file_num);
  // Evicts at most 5 entries of the file under one hold of the lock; whether more remain.
  bool EvictFileRun(HandleID id, uint64_t file_num);
  // Releases every entry; the shard is not used again.
  void Free();
  void Reserve(int64_t bytes);
  // Hot plus cold bytes.
  int64_t Size();
  // Hot plus cold bytes and the number of entries, under one hold of the shared lock.
  void SizeAndCount(int64_t* size, int64_t* count);

  // A snapshot for tests.
  struct State {
    int64_t max_size, reserved_size, cold_target;
    int64_t size_hot, size_cold, size_test;
    int64_t count_hot, count_cold, count_test;
    size_t blocks, files;
  };
  State GetState();
  // The type of the key's entry, or false when it has none.
  bool EntryTypeOf(const Key& k, EntryType* t);

  std::atomic<int64_t> hits{0};
  std::atomic<int64_t> misses{0};
  ReadShard read_shard;

 private:
  int64_t TargetSize() const {
    int64_t t = max_size_ - reserved_size_;
    return t <= 0 ? 1 : t;
  }
  // The exclusive lock; on unlocking it releases the values dropped meanwhile, so that freeing
  // blocks does not lengthen the time readers wait.
  class WriteLock {
   public:
    explicit WriteLock(Shard* s);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    Shard* s_;
  };
  // Takes over the cache's reference on v (nullptr allowed) until the lock is released.
  void Drop(Value* v) {
    if (v != nullptr) dropped_.push_back(v);
  }

  bool MetaAdd(const Key& k, Entry* e);
  Value* MetaDel(Entry* e);
  Value* MetaEvict(Entry* e);
  void Evict();
  void RunHandCold(int64_t count_cold, int64_t size_cold);
  void RunHandHot();
  void RunHandTest();
  void CheckConsistency();

  // The key under which a file's ring is found.
  static Key FileKey(const Key& k) { return Key{k.id, k.file_num, 0}; }

  ShardLock mu_;
  // Guarded by mu_.
  int64_t reserved_size_ = 0;
  int64_t max_size_ = 0;
  int64_t cold_target_ = 0;
  BlockMap<Entry*> blocks_;
  BlockMap<Entry*> files_;
  Entry* hand_hot_ = nullptr;
  Entry* hand_cold_ = nullptr;
  Entry* hand_test_ = nullptr;
  int64_t size_hot_ = 0, size_cold_ = 0, size_test_ = 0;
  int64_t count_hot_ = 0, count_cold_ = 0, count_test_ = 0;
  std::vector<Value*> dropped_;
};

}  // namespace varnel::cache
