// One shard of the block cache: its blocks under the CLOCK-Pro policy, weighted by bytes.
//
// Blocks enter cold; a cold block used again before the cold hand reaches it turns hot; one
// that is not is dropped but remembered as a test entry, and a test entry asked for again comes
// back hot and makes the shard keep more cold bytes. Three hands sweep one ring of all entries.
// A second ring per (handle id, file number) lets a whole file go without a scan.
//
// Thread-safety: a hit takes no lock and waits for nobody: it reads the shard's map while a
// writer may change it (BlockIndex) and changes only atomic state (the value's count and
// reference bit, the hit counter of its thread's slot). Every other operation, and a miss that
// joins an in-flight read, takes the shard's mutex. A writer releases the values it took out of
// the map only after every lookup that might have found them has left (ReaderSlots). In-flight
// reads have their own mutex, taken after the shard's.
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
  // The CLOCK reference bit is the value's (Value::Referenced): set by lookups, cleared by the
  // hands; a test entry, having no value, has it clear.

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
  // The reader's start, for an entry claimed at its creation. REQUIRES: the caller is the
  // reader (only the reader reads or writes read_start).
  void StartClaimedRead();
  void SetReadValue(Value* v);
  void SetReadError();
  void UnrefAndTryRemoveFromMap();
};

// The in-flight reads of one shard.
class ReadShard {
 public:
  void Init(Shard* shard, platform::sync::TimeSource* time);
  // Joins or creates the key's read entry; with claimed not nullptr, a created entry is
  // reading, its creator the reader (*claimed true). REQUIRES: the shard's lock is held.
  ReadEntry* AcquireReadEntry(const Key& k, bool* claimed = nullptr);
  Shard* shard() const { return shard_; }
  platform::sync::TimeSource* time() const { return time_; }
  // In-flight reads, and the participants of one (for tests).
  size_t Len();
  int32_t Participants(const Key& k);

 private:
  friend struct ReadEntry;
  Shard* shard_ = nullptr;
  platform::sync::TimeSource* time_ = nullptr;
  std::mutex mu_;
  BlockMap<ReadEntry*> read_map_;  // guarded by mu_
};

// The lookups running in one shard, so that a writer can tell when nothing it took out of the
// map can still be in use. Lookups never wait, and writers never wait for lookups.
//
// Each lookup announces itself in one of kSlots slots, chosen per thread and each on its own
// cache line beside that thread's hit and miss counts, in the counter of the parity of the
// shard's epoch it read. Writers (under the shard's mutex) file what they drop under the current
// epoch, and move the epoch from E to E+1 only when no lookup is announced under the parity of
// E-1; what was dropped under E-1 is then out of every lookup's reach and is released.
class ReaderSlots {
 public:
  static constexpr int kSlots = 16;

  struct alignas(64) Slot {
    std::atomic<int64_t> n[2] = {0, 0};
    // Only feed metrics: relaxed.
    std::atomic<int64_t> hits{0};
    std::atomic<int64_t> misses{0};
  };
  struct Token {
    Slot* slot;
    int parity;
  };

  Token Enter() {
    Slot& s = slots_[SlotIndex()];
    const int p = static_cast<int>(epoch_.load(std::memory_order_acquire) & 1);
    // seq_cst, against a writer's change of the map and its look at the counters: either the
    // lookup sees the change or the writer sees the lookup (see BlockIndex::Lookup).
    s.n[p].fetch_add(1, std::memory_order_seq_cst);
    return Token{&s, p};
  }
  // release: what the lookup did with a value (its own reference) happens before a writer's
  // release of the cache's.
  static void Leave(Token t) { t.slot->n[t.parity].fetch_sub(1, std::memory_order_release); }

  // The current epoch. REQUIRES: the shard's mutex.
  uint64_t Epoch() const { return epoch_.load(std::memory_order_relaxed); }
  // Moves the epoch on if no lookup is announced under the parity of the previous one; whether
  // it did. REQUIRES: the shard's mutex.
  bool TryAdvance();

  int64_t Hits() const;
  int64_t Misses() const;

 private:
  // The calling thread's slot: threads are dealt slots in turn, so up to kSlots threads each
  // have their own.
  static int SlotIndex();

  Slot slots_[kSlots];
  // Read by every lookup, written by writers' advances.
  alignas(64) std::atomic<uint64_t> epoch_{0};
};

class alignas(64) Shard {
 public:
  Shard() = default;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  void Init(int64_t capacity, platform::sync::TimeSource* time);

  // The value with one reference for the caller, or nullptr; on a miss with read_entry not
  // nullptr, *read_entry is the key's in-flight read, joined. With claimed not nullptr, a read
  // entry this call creates comes with the permission to read (*claimed true), as a wait for it
  // would give at once. A hit starts fetching the value's byte at tail_hint - 1 (when positive)
  // into the processor's caches, beside the reference count's line.
  Value* GetWithMaybeReadEntry(const Key& k, ReadEntry** read_entry, bool* claimed = nullptr,
                               size_t tail_hint = 0);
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

  int64_t Hits() const { return readers_.Hits(); }
  int64_t Misses() const { return readers_.Misses(); }
  ReadShard read_shard;

 private:
  int64_t TargetSize() const {
    int64_t t = max_size_ - reserved_size_;
    return t <= 0 ? 1 : t;
  }
  // The shard's mutex; on unlocking it files what was dropped meanwhile under the epoch, and
  // releases, after the mutex, whatever no lookup can reach any more.
  class WriteLock {
   public:
    explicit WriteLock(Shard* s);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    Shard* s_;
  };
  // Takes over the cache's reference on v (nullptr allowed) until no lookup can still use v.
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

  // Read lock-free by lookups, changed under mu_.
  BlockIndex<Entry, Value> blocks_;
  ReaderSlots readers_;
  std::mutex mu_;
  // Guarded by mu_.
  int64_t reserved_size_ = 0;
  int64_t max_size_ = 0;
  int64_t cold_target_ = 0;
  BlockMap<Entry*> files_;
  Entry* hand_hot_ = nullptr;
  Entry* hand_cold_ = nullptr;
  Entry* hand_test_ = nullptr;
  int64_t size_hot_ = 0, size_cold_ = 0, size_test_ = 0;
  int64_t count_hot_ = 0, count_cold_ = 0, count_test_ = 0;
  std::vector<Value*> dropped_;
  // What was dropped under each parity of the epoch, waiting for the lookups that may use it.
  struct Limbo {
    std::vector<Value*> values;
    std::vector<manual::Buf> maps;
  };
  Limbo limbo_[2];
};

}  // namespace varnel::cache
