// The shards' maps from a block key to an entry: open addressing with linear probing and
// backward-shift deletion, so lookups touch one or two cache lines and deletions leave no
// tombstones. Slot storage comes from the manual allocator and counts under the purpose given.
//
// BlockMap is not thread-safe: the owner's lock guards it. BlockIndex (below) is read without
// any lock while its one writer changes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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

// Remixes a key's hash for a slot index: the shard of a key is taken from the top bits of the
// same hash, so every key of one shard shares them.
inline uint64_t SlotHash(const Key& k, uint64_t seed) {
  uint64_t h = FibonacciHash(k, seed);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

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

  size_t Home(const Key& k) const { return SlotHash(k, seed_) >> shift_; }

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

// A shard's map from block key to entry, with the entry's value kept beside the key, so that a
// hit reads one slot and then the value it hands out, never the entry.
//
// Lookups take no lock: they read slots while the one writer changes them and check the map's
// sequence number afterwards; a lookup that overlapped a change reports it, and the caller tries
// again. A writer (REQUIRES: the owner's writers' mutex) brackets each change of slots with an
// odd sequence number. Slot storage replaced by growth is not freed but handed out by
// TakeRetired, for the owner to free once no lookup can still be reading it; values taken out
// of the map likewise stay alive until then (the owner's concern).
//
// E and V are pointee types; a slot with no entry is empty. A test entry has no value.
template <class E, class V>
class BlockIndex {
 public:
  BlockIndex() = default;
  BlockIndex(const BlockIndex&) = delete;
  BlockIndex& operator=(const BlockIndex&) = delete;
  ~BlockIndex() { Close(); }

  void Init(size_t n, manual::Purpose purpose, uint64_t seed) {
    purpose_ = purpose;
    seed_ = seed;
    size_t cap = 8;
    while (cap * 3 / 4 < n) cap *= 2;
    table_.store(NewTable(cap), std::memory_order_relaxed);
  }

  // Lock-free lookup. False when a change overlapped it; otherwise *found tells whether k has
  // an entry and *v is its value (nullptr for a test entry). A value found stays alive while
  // the caller is announced to the owner's grace-period scheme.
  bool Lookup(const Key& k, bool* found, V** v) const {
    // seq_cst, against the writer's last sequence store and its scan of the lookups' counters:
    // either this load sees the change, or the writer sees the caller announced and waits.
    const uint64_t s1 = seq_.load(std::memory_order_seq_cst);
    if (s1 & 1) return false;
    const Table* t = table_.load(std::memory_order_acquire);
    E* e = nullptr;
    V* val = nullptr;
    if (t != nullptr) {
      for (size_t i = Home(t, k);; i = (i + 1) & t->mask) {
        const Slot& s = t->slots()[i];
        e = Load(s.entry);
        if (e == nullptr) break;
        if (Load(s.key.offset) == k.offset && Load(s.key.file_num) == k.file_num &&
            Load(s.key.id) == k.id) {
          // acquire: the value's bytes, written before it was put here, are visible.
          val = std::atomic_ref<V*>(const_cast<V*&>(s.val)).load(std::memory_order_acquire);
          break;
        }
      }
    }
    // The loads above complete before the sequence is read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) != s1) return false;
    *found = e != nullptr;
    *v = val;
    return true;
  }

  // The writer's side. REQUIRES: the owner's writers' mutex.
  E* Get(const Key& k) const {
    const Table* t = table_.load(std::memory_order_relaxed);
    if (t == nullptr) return nullptr;
    for (size_t i = Home(t, k);; i = (i + 1) & t->mask) {
      const Slot& s = t->slots()[i];
      if (s.entry == nullptr) return nullptr;
      if (s.key == k) return s.entry;
    }
  }

  // Inserts or replaces k's entry and value.
  void Put(const Key& k, E* e, V* v) {
    Table* t = table_.load(std::memory_order_relaxed);
    if ((t->len + 1) * 4 > t->cap * 3) t = Grow(t);
    BeginWrite();
    for (size_t i = Home(t, k);; i = (i + 1) & t->mask) {
      Slot& s = t->slots()[i];
      if (s.entry == nullptr) {
        StoreKey(s, k);
        StoreValue(s, v);
        Store(s.entry, e);
        t->len++;
        break;
      }
      if (s.key == k) {
        StoreValue(s, v);
        Store(s.entry, e);
        break;
      }
    }
    EndWrite();
  }

  // Changes the value beside k's entry, if k has one.
  void SetValue(const Key& k, V* v) {
    Table* t = table_.load(std::memory_order_relaxed);
    for (size_t i = Home(t, k);; i = (i + 1) & t->mask) {
      Slot& s = t->slots()[i];
      if (s.entry == nullptr) return;
      if (s.key == k) {
        BeginWrite();
        StoreValue(s, v);
        EndWrite();
        return;
      }
    }
  }

  // Removes k if present.
  void Erase(const Key& k) {
    Table* t = table_.load(std::memory_order_relaxed);
    if (t == nullptr) return;
    size_t i = Home(t, k);
    for (;; i = (i + 1) & t->mask) {
      if (t->slots()[i].entry == nullptr) return;
      if (t->slots()[i].key == k) break;
    }
    BeginWrite();
    // Shift later members of the probe run back over the hole unless their home lies
    // cyclically after the hole and at or before their slot.
    for (size_t j = i;;) {
      j = (j + 1) & t->mask;
      if (t->slots()[j].entry == nullptr) break;
      size_t home = Home(t, t->slots()[j].key);
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      CopySlot(t->slots()[i], t->slots()[j]);
      i = j;
    }
    Store(t->slots()[i].entry, static_cast<E*>(nullptr));
    StoreValue(t->slots()[i], nullptr);
    StoreKey(t->slots()[i], Key{});
    t->len--;
    EndWrite();
  }

  size_t Len() const {
    const Table* t = table_.load(std::memory_order_relaxed);
    return t == nullptr ? 0 : t->len;
  }

  // Storage replaced since the last call; the caller frees it (FreeRetired) once no lookup can
  // still read it.
  std::vector<manual::Buf>& Retired() { return retired_; }
  void FreeRetired(std::vector<manual::Buf>* bufs) {
    for (manual::Buf b : *bufs) manual::Free(purpose_, b);
    bufs->clear();
  }

  // Frees all storage. REQUIRES: no lookup runs or follows.
  void Close() {
    FreeRetired(&retired_);
    Table* t = table_.exchange(nullptr, std::memory_order_relaxed);
    if (t != nullptr) manual::Free(purpose_, t->buf);
  }

 private:
  struct Slot {
    Key key;
    E* entry;
    V* val;
  };
  struct Table {
    manual::Buf buf;
    size_t cap, mask, len;
    int shift;
    // The slots follow the header in the same allocation.
    Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
    const Slot* slots() const { return reinterpret_cast<const Slot*>(this + 1); }
  };

  template <class T>
  static T Load(const T& x) {
    return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_relaxed);
  }
  template <class T>
  static void Store(T& x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
  }
  static void StoreKey(Slot& s, const Key& k) {
    Store(s.key.id, k.id);
    Store(s.key.file_num, k.file_num);
    Store(s.key.offset, k.offset);
  }
  // release: a lookup that loads the value sees its bytes.
  static void StoreValue(Slot& s, V* v) {
    std::atomic_ref<V*>(s.val).store(v, std::memory_order_release);
  }
  static void CopySlot(Slot& to, const Slot& from) {
    StoreKey(to, from.key);
    StoreValue(to, from.val);
    Store(to.entry, from.entry);
  }

  // Lookups that read a changed slot see the sequence number move.
  void BeginWrite() {
    seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void EndWrite() {
    seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  }

  size_t Home(const Table* t, const Key& k) const { return SlotHash(k, seed_) >> t->shift; }

  Table* NewTable(size_t cap) {
    manual::Buf buf = manual::New(purpose_, sizeof(Table) + cap * sizeof(Slot));  // zeroed
    Table* t = reinterpret_cast<Table*>(buf.Data());
    t->buf = buf;
    t->cap = cap;
    t->mask = cap - 1;
    t->len = 0;
    t->shift = 64 - __builtin_ctzll(cap);
    return t;
  }

  // The new table is filled before lookups can see it; the old one is retired.
  Table* Grow(Table* old) {
    Table* t = NewTable(old->cap * 2);
    for (size_t i = 0; i < old->cap; i++) {
      const Slot& s = old->slots()[i];
      if (s.entry == nullptr) continue;
      for (size_t j = Home(t, s.key);; j = (j + 1) & t->mask) {
        if (t->slots()[j].entry == nullptr) {
          t->slots()[j] = s;
          t->len++;
          break;
        }
      }
    }
    BeginWrite();
    table_.store(t, std::memory_order_release);
    EndWrite();
    retired_.push_back(old->buf);
    return t;
  }

  // Read by every lookup, written only by changes: kept off the writer's other lines.
  alignas(64) std::atomic<uint64_t> seq_{0};
  std::atomic<Table*> table_{nullptr};
  manual::Purpose purpose_ = manual::Purpose::kNone;
  uint64_t seed_ = 0;
  alignas(64) std::vector<manual::Buf> retired_;
};

}  // namespace varnel::cache
