// The stress program's expected state: for every key of a fixed key space, the value the store
// must hold (or its absence), in a file mapped into memory so that it survives a kill -9 of the
// process that writes it.
//
// A write marks its keys before the store call (the new value, the old one kept as the
// alternative, uncertain) and settles them after the acknowledgement. After a crash a key must
// read as its value, or as its alternative while it is still uncertain; Resolve then records
// what the store holds. Values are not stored: a key's value is a number from which its bytes
// derive (ValueOf), so that a merge of numbers can be computed by the model and by the store's
// merger alike.
//
// Thread-safety: a key's slot is read and written under its key lock (KeyLocks); the counters
// in the header are atomics.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace stress {

// A value of the model: absent, or present with a number.
struct Val {
  bool present = false;
  uint32_t num = 0;
  bool operator==(const Val&) const = default;
  uint64_t Pack() const { return (present ? uint64_t{1} << 32 : 0) | num; }
  static Val Unpack(uint64_t v) { return Val{(v >> 32) != 0, static_cast<uint32_t>(v)}; }
};

// The key of index i: "k" and eight digits, so that key order is index order.
std::string KeyOf(uint32_t i);
// The index of a key made by KeyOf, or nothing.
std::optional<uint32_t> IndexOf(std::string_view key);
// The stored bytes of num under key: "=" and num in eight hex digits, then up to max_pad bytes
// of padding that key and num decide.
std::string ValueOf(std::string_view key, uint32_t num, uint32_t max_pad);
// The number that a value or a merge operand ("+" and eight hex digits) carries.
std::optional<uint32_t> NumOf(std::string_view value);
std::string OperandOf(uint32_t num);

// Marks of a slot.
inline constexpr uint32_t kUncertain = 1;  // alt may be what the store holds instead of value
// The sets counter of a key whose history allows no single delete until it is deleted again.
inline constexpr uint32_t kUnsafeSets = 0xffff;

struct Slot {
  std::atomic<uint64_t> value;  // Val::Pack
  std::atomic<uint64_t> alt;    // Val::Pack; meaningful while uncertain
  std::atomic<uint32_t> flags;
  std::atomic<uint32_t> sets;  // Sets since the key's last point deletion
};
static_assert(sizeof(Slot) == 24);

struct Header {
  uint64_t magic;
  uint64_t num_keys;
  uint64_t seed;
  std::atomic<uint64_t> ops;       // operations applied, over every process of the run
  std::atomic<uint64_t> verified;  // keys checked after reopens
  std::atomic<uint64_t> lost;      // keys that read as neither of their accepted values
  std::atomic<uint64_t> opens;     // processes that opened the store
  std::atomic<uint64_t> flushes, compactions, checkpoints, ingests;
  std::atomic<uint64_t> external_ingests, downloads, excises;
  // The format major version every ratchet acknowledged so far reached: the store must open at
  // it or above.
  std::atomic<uint64_t> format;
  std::atomic<uint64_t> ratchets;
  // Read-triggered compactions, delete-only compactions and those of them that excised a
  // table, and ingestions of another store's shared tables.
  std::atomic<uint64_t> read_compactions, delete_only_compactions, delete_only_excises;
  std::atomic<uint64_t> shared_ingests;
  // Ingestions that split a table of the store to slot an ingested table in, and ingested
  // tables whose blocks the store verified in the background.
  std::atomic<uint64_t> ingest_splits, validated_tables;
};

class ExpectedState {
 public:
  // Maps path (created with every key absent when it does not exist, or when its key count or
  // seed differ); an empty path maps anonymous memory.
  static platform::Result<std::unique_ptr<ExpectedState>> Open(const std::string& path,
                                                               uint32_t num_keys, uint64_t seed);
  ~ExpectedState();
  ExpectedState(const ExpectedState&) = delete;
  ExpectedState& operator=(const ExpectedState&) = delete;

  uint32_t num_keys() const { return num_keys_; }
  Header& header() { return *header_; }
  Slot& slot(uint32_t i) { return slots_[i]; }

  // Before the store call: v becomes the value, the current one the alternative.
  // REQUIRES: the key is not uncertain (an earlier write to it was settled).
  void MarkPending(uint32_t i, Val v);
  // After the acknowledgement of a durable write.
  void Settle(uint32_t i) { slots_[i].flags.store(0, std::memory_order_release); }

 private:
  ExpectedState() = default;
  void* map_ = nullptr;
  size_t len_ = 0;
  Header* header_ = nullptr;
  Slot* slots_ = nullptr;
  uint32_t num_keys_ = 0;
};

// A lock per key; several are taken in ascending order. A key's lock is a held flag that waiters
// sleep on, under one of a few shard mutexes: a span holds dozens of keys at once, and a thread
// that holds as many mutexes outruns the thread checker's bookkeeping.
class KeyLocks {
 public:
  explicit KeyLocks(uint32_t n) : held_(n, 0) {}
  void Lock(uint32_t i) {
    Shard& s = shards_[i % kShards];
    std::unique_lock l(s.mu);
    s.cv.wait(l, [&] { return held_[i] == 0; });
    held_[i] = 1;
  }
  void Unlock(uint32_t i) {
    Shard& s = shards_[i % kShards];
    {
      std::lock_guard l(s.mu);
      held_[i] = 0;
    }
    s.cv.notify_all();
  }

 private:
  static constexpr uint32_t kShards = 64;
  struct Shard {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::array<Shard, kShards> shards_;
  std::vector<char> held_;  // each flag under its shard's mutex
};

}  // namespace stress
