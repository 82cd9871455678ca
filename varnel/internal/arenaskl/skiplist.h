// The ordered index of a memtable: a skiplist of internal keys and their values whose nodes,
// keys and values all live in one Arena. Entries are never removed or changed in place.
//
// Order: by user key, then by trailer descending (the internal-key order).
//
// Node layout inside the arena (native byte order, 4-byte aligned; never written to disk):
//   u32 key_offset   arena offset of the key bytes (0 for the sentinels)
//   u32 key_size
//   u64 key_trailer  stored unaligned
//   u32 value_size
//   u32 key_prefix   the first four key bytes, big-endian, zero-padded: orders most bytewise
//                    comparisons without touching the key bytes
//   h x {u32 next, u32 prev}   links of the node's height h (1..20)
//   key bytes, then value bytes, right behind the last link
//
// Thread-safety: any number of threads may Add concurrently while any number iterate, without
// locks. An Inserter belongs to one writer at a time. Reset requires that nobody else uses
// the list.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/arenaskl/arena.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/internal_key.h"

namespace varnel::arenaskl {

inline constexpr int kMaxHeight = 20;
inline constexpr uint32_t kLinkSize = 8;
inline constexpr uint32_t kNodeHeaderSize = 24;
inline constexpr uint32_t kMaxNodeSize = kNodeHeaderSize + kMaxHeight * kLinkSize;  // 184

// "record with this key already exists": the same user key and trailer is in the list.
const platform::Error& ErrRecordExists();

// The most arena bytes one entry can take: a full-height node, the key, the value and the
// alignment padding. The write path reserves memtable room with it.
inline uint64_t MaxNodeSize(uint32_t key_size, uint32_t value_size) {
  return uint64_t{key_size} + value_size + kMaxNodeSize + 3;
}

class Skiplist;
class Iterator;

// Remembers the splice of the previous insertion so that a writer adding keys in ascending
// order mostly finds the next position without searching. A default Inserter holds nothing.
class Inserter {
 public:
  platform::Error Add(Skiplist* list, const base::InternalKey& key, std::string_view value);

 private:
  friend class Skiplist;
  struct Splice {
    uint32_t prev = 0;
    uint32_t next = 0;
  };
  std::array<Splice, kMaxHeight> spl_{};
  uint32_t height_ = 0;  // list height the splices were computed for; 0 = none
};

class Skiplist {
 public:
  // A list on arena (which must outlive it), ordered by cmp. Panics when the arena cannot
  // hold the two sentinel nodes.
  Skiplist(Arena* arena, base::Compare cmp);
  Skiplist(const Skiplist&) = delete;
  Skiplist& operator=(const Skiplist&) = delete;

  // Re-initialises the list on an arena (a recycled one, for a reused memtable).
  void Reset(Arena* arena, base::Compare cmp);

  uint32_t Height() const { return height_.load(std::memory_order_relaxed); }
  Arena* arena() const { return arena_; }
  uint32_t Size() const { return arena_->Size(); }

  // Inserts key and value (copied into the arena). Errors: ErrArenaFull (nothing inserted,
  // though the arena's counter may have advanced) or ErrRecordExists.
  platform::Error Add(const base::InternalKey& key, std::string_view value);

  // An iterator before the first entry, yielding user keys in [lower, upper); nullopt does not
  // limit. The bound bytes must stay valid while the iterator uses them.
  std::unique_ptr<Iterator> NewIter(std::optional<std::string_view> lower,
                                    std::optional<std::string_view> upper);
  // A forward-only iterator without bounds for flushing the memtable.
  std::unique_ptr<base::InternalIterator> NewFlushIter();

  // The keys compare bytewise, inline rather than through the comparison function.
  bool bytewise() const { return bytewise_; }

  // Testing only: yield the processor at points of an insertion to provoke interleavings.
  void SetTesting(bool on) { testing_ = on; }

 private:
  friend class Inserter;
  friend class Iterator;
  friend class FlushIterator;

  struct Links {
    uint32_t next;
    uint32_t prev;
  };
  struct alignas(4) Node {
    uint32_t key_offset;
    uint32_t key_size;
    uint8_t key_trailer[8];
    uint32_t value_size;
    uint32_t key_prefix;
    Links tower[kMaxHeight];  // only the node's height is allocated
  };
  static_assert(offsetof(Node, tower) == kNodeHeaderSize);
  static_assert(sizeof(Links) == kLinkSize);

  Node* node(uint32_t off) const { return reinterpret_cast<Node*>(arena_->At(off)); }
  // Acquire: a link read by a reader or inserter publishes the node it names (its fields, key
  // and value were written before the release that linked it).
  uint32_t NextOf(uint32_t nd, int level) const {
    return std::atomic_ref<uint32_t>(node(nd)->tower[level].next).load(std::memory_order_acquire);
  }
  uint32_t PrevOf(uint32_t nd, int level) const {
    return std::atomic_ref<uint32_t>(node(nd)->tower[level].prev).load(std::memory_order_acquire);
  }
  std::string_view KeyOf(uint32_t nd) const {
    const Node* n = node(nd);
    return {reinterpret_cast<const char*>(arena_->At(n->key_offset)), n->key_size};
  }
  base::InternalKeyTrailer TrailerOf(uint32_t nd) const {
    base::InternalKeyTrailer t;
    std::memcpy(&t, node(nd)->key_trailer, sizeof t);
    return t;
  }
  std::string_view ValueOf(uint32_t nd) const {
    const Node* n = node(nd);
    return {reinterpret_cast<const char*>(arena_->At(n->key_offset + n->key_size)), n->value_size};
  }

  platform::Result<uint32_t> NewNode(uint32_t height, const base::InternalKey& key,
                                     std::string_view value);
  // The key_prefix of a user key.
  static uint32_t KeyPrefix(std::string_view user_key) {
    if (user_key.size() >= 4) {
      uint32_t v;
      std::memcpy(&v, user_key.data(), 4);
      return std::endian::native == std::endian::little ? std::byteswap(v) : v;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) {
      v = v << 8 | (i < user_key.size() ? static_cast<uint8_t>(user_key[i]) : 0);
    }
    return v;
  }
  // Where key goes relative to node nd: < 0 before it, 0 the same key and trailer, > 0 after.
  // prefix is KeyPrefix(key.user_key).
  int CompareToNode(const base::InternalKey& key, uint32_t prefix, uint32_t nd) const;
  struct LevelSplice {
    uint32_t prev, next;
    bool found;
  };
  LevelSplice FindSpliceForLevel(const base::InternalKey& key, uint32_t prefix, int level,
                                 uint32_t start) const;
  bool FindSplice(const base::InternalKey& key, Inserter* ins) const;
  platform::Error AddInternal(const base::InternalKey& key, std::string_view value, Inserter* ins);
  // The level-0 pair around the search key of user_key: prev < key <= next.
  std::pair<uint32_t, uint32_t> SeekForBaseSplice(std::string_view user_key) const;
  static uint32_t RandomHeight();

  Arena* arena_ = nullptr;
  base::Compare cmp_;
  bool bytewise_ = false;  // cmp_ is base::BytewiseCompare
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  std::atomic<uint32_t> height_{1};
  bool testing_ = false;
};

// Iterates a Skiplist; implements the internal-iterator operation set. The returned
// InternalKV views arena bytes and stays valid until the next positioning call or Close (the
// bytes themselves live as long as the arena). One thread at a time; concurrent inserts may
// or may not be seen.
class Iterator : public base::InternalIterator {
 public:
  platform::Error Close() override;
  void DebugTree(treeprinter::Node tp) override;
  platform::Error Error() override { return {}; }
  base::InternalKV* First() override;
  base::InternalKV* Last() override;
  base::InternalKV* Next() override;
  base::InternalKV* NextPrefix(std::string_view succ_key) override;
  base::InternalKV* Prev() override;
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override;
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override;
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override;
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override;
  void SetContext(const base::Context*) override {}
  std::string String() override { return "memtable"; }

 protected:
  friend class Skiplist;
  Iterator(Skiplist* list, std::optional<std::string_view> lower,
           std::optional<std::string_view> upper)
      : list_(list), nd_(list->head_), lower_(lower), upper_(upper) {}

  void Decode();
  base::InternalKV* ForwardResult();
  base::InternalKV* BackwardResult();

  Skiplist* list_;
  uint32_t nd_;
  base::InternalKV kv_;
  std::optional<std::string_view> lower_;
  std::optional<std::string_view> upper_;
  // Nodes at which a bound was found crossed, so later steps stop there without comparing.
  uint32_t lower_node_ = 0;
  uint32_t upper_node_ = 0;
};

}  // namespace varnel::arenaskl
