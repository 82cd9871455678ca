// The shards' maps from a block key to an entry: open addressing with linear probing and
// backward-shift deletion, so lookups touch one or two cache lines and deletions leave no
// tombstones. Slot storage comes from the manual allocator and counts under the purpose given.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "varnel/internal/manual/manual.h"

namespace varnel::cache {

using HandleID = uint64_t;

// A block: the handle (store) that cached it, its file and its offset in the file.
struct Key {
  HandleID id = 0;
  uint64_t file_num = 0;
  uint64_t offset = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

inline constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ull;

// The key's three words multiplied by the golden ratio and folded; the shard index is taken from
// it without seed, the maps mix in their own.
inline uint64_t KeyHash(const Key& k) {
  return (k.id * kGoldenRatio64) ^ (k.file_num * kGoldenRatio64) ^ (k.offset * kGoldenRatio64);
}
inline uint64_t FibonacciHash(const Key& k, uint64_t seed) { return seed ^ KeyHash(k); }

// V is a pointer type; nullptr marks an empty slot and is never stored.
template <class V>
class BlockMap {
 public:
  BlockMap() = default;
  BlockMap(const BlockMap&) = delete;
  BlockMap& operator=(const BlockMap&) = delete;
  ~BlockMap() { Close(); }

  // Room for n entries before the first growth.
  void Init(size_t n, manual::Purpose purpose, uint64_t seed) {
    purpose_ = purpose;
    seed_ = seed;
    size_t cap = 8;
    while (cap * 3 / 4 < n) cap *= 2;
    Allocate(cap);
  }

  V Get(const Key& k) const {
    if (cap_ == 0) return nullptr;
    for (size_t i = Home(k);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.val == nullptr) return nullptr;
      if (s.key == k) return s.val;
    }
  }

  // Inserts or replaces.
  void Put(const Key& k, V v) {
    if ((len_ + 1) * 4 > cap_ * 3) Grow();
    for (size_t i = Home(k);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.val == nullptr) {
        s.key = k;
        s.val = v;
        len_++;
        return;
      }
      if (s.key == k) {
        s.val = v;
        return;
      }
    }
  }

  // Removes k if present.
  void Erase(const Key& k) {
    if (cap_ == 0) return;
    size_t i = Home(k);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].val == nullptr) return;
      if (slots_[i].key == k) break;
    }
    // Shift later members of the probe run back over the hole unless their home lies
    // cyclically after the hole and at or before their slot.
    for (size_t j = i;;) {
      j = (j + 1) & mask_;
      if (slots_[j].val == nullptr) break;
      size_t home = Home(slots_[j].key);
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Slot{};
    len_--;
  }

  size_t Len() const { return len_; }

  // Frees the slot storage; the map is empty afterwards and may be Init-ed again.
  void Close() {
    if (cap_ == 0) return;
    manual::Free(purpose_, buf_);
    buf_ = manual::Buf();
    slots_ = nullptr;
    cap_ = mask_ = len_ = 0;
  }

 private:
  struct Slot {
    Key key;
    V val = nullptr;
  };

  // The shard of a key is taken from the top bits of the same hash, so every key of one shard
  // shares them: mix the hash again before taking the slot from its top bits.
  size_t Home(const Key& k) const {
    uint64_t h = FibonacciHash(k, seed_);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h >> shift_;
  }

  void Allocate(size_t cap) {
    buf_ = manual::New(purpose_, cap * sizeof(Slot));  // zeroed: every slot empty
    slots_ = reinterpret_cast<Slot*>(buf_.Data());
    cap_ = cap;
    mask_ = cap - 1;
    shift_ = 64 - __builtin_ctzll(cap);
    len_ = 0;
  }

  void Grow() {
    manual::Buf old = buf_;
    Slot* old_slots = slots_;
    size_t old_cap = cap_;
    Allocate(old_cap == 0 ? 8 : old_cap * 2);
    for (size_t i = 0; i < old_cap; i++) {
      if (old_slots[i].val != nullptr) Put(old_slots[i].key, old_slots[i].val);
    }
    if (old_cap != 0) manual::Free(purpose_, old);
  }

  manual::Purpose purpose_ = manual::Purpose::kNone;
  uint64_t seed_ = 0;
  manual::Buf buf_;
  Slot* slots_ = nullptr;
  size_t cap_ = 0, mask_ = 0, len_ = 0;
  int shift_ = 64;
};

}  // namespace varnel::cache
