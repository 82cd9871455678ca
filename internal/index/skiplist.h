// An order-statistic skip list of index entries: finds the entries from a position onward and
// counts the entries below a value, both in logarithmic time.
//
// All nodes, level records and key bytes live in three flat arrays linked by 32-bit indexes,
// so millions of entries need few heap objects. Freed node slots, level blocks (by height) and
// key storage (by exact length) are reused before the arrays grow. Each link records how many
// entries it steps over (its span), which makes position lookups and counts logarithmic.
//
// The key arena's offsets are 32-bit. Freed key storage is reused only for keys of the same
// length, so churn of keys of many lengths leaves dead bytes behind: the arena is compacted
// when dead bytes outweigh live ones, and before it would outgrow its offsets. Only when the
// live keys alone would not fit does an insert fail.
//
// Thread-safety: none; the owning index serialises access (listings and counts may share).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/index/encoding/encoding.h"
#include "platform/errors/errors.h"
#include "platform/random/pcg.h"

namespace korvane::index {

using platform::Error;
using platform::Result;

class SkipList {
 public:
  static constexpr int kMaxLevel = 32;
  // The largest arena the 32-bit offsets address.
  static constexpr uint64_t kArenaLimit = uint64_t{1} << 32;

  // Seeded from the process-wide random source.
  SkipList();
  // A fixed seed, and an arena limit below kArenaLimit for tests.
  SkipList(uint64_t seed1, uint64_t seed2, uint64_t arena_limit = kArenaLimit);

  int Len() const { return length_; }

  // Adds the entry; false (and no change) when an equal entry is present. Fails only when
  // the live keys would not fit the arena; the list is then unchanged.
  Result<bool> Insert(uint64_t value, std::string_view key);
  Result<bool> Insert(const Entry& e) { return Insert(e.value, e.key); }
  // Removes the equal entry; false when there is none.
  bool Delete(uint64_t value, std::string_view key);
  bool Delete(const Entry& e) { return Delete(e.value, e.key); }

  // Entries whose value is below v, or at most v.
  int CountLess(uint64_t v) const;
  int CountLessOrEqual(uint64_t v) const;

  // Up to count entries in entry order from 0-based position offset; empty when offset is
  // outside the list or count is not positive. The entries are copies.
  std::vector<Entry> Ascending(int offset, int count) const;
  // Up to count entries in reverse order, from the offset-th entry from the end.
  std::vector<Entry> Descending(int offset, int count) const;

  // Adds entries already in entry order and free of duplicates; on an empty list in one pass.
  [[nodiscard]] Error AppendSorted(std::span<const Entry> entries);

  // Adds entries at the end of the list in constant time each, as a load from sorted storage
  // gives them; an entry not after the last one is inserted as usual. Valid while the list
  // sees no change but its own.
  class Appender {
   public:
    explicit Appender(SkipList& list) : s_(list) { FindEnd(); }
    // As Insert.
    Result<bool> Add(uint64_t value, std::string_view key);

   private:
    void FindEnd();
    SkipList& s_;
    int32_t last_[kMaxLevel];
    int last_pos_[kMaxLevel];
  };

  // Bytes of the key arena, live or dead (for tests and memory figures).
  uint64_t ArenaBytes() const { return keys_.size(); }
  int Levels() const { return level_; }

 private:
  struct Node {
    uint64_t value;
    uint64_t head;  // the first 8 key bytes, big-endian, zero-filled
    uint32_t key;
    uint32_t key_len;
    int32_t prev;
    int32_t lv;
    int32_t nlv;
  };
  struct Level {
    int32_t next;
    int32_t span;
  };

  static uint64_t KeyHead(std::string_view key);
  std::string_view KeyOf(const Node& n) const { return {keys_.data() + n.key, n.key_len}; }
  Level& L(int32_t node, int i) { return levels_[nodes_[node].lv + i]; }
  const Level& L(int32_t node, int i) const { return levels_[nodes_[node].lv + i]; }
  // Whether node lies before the probe.
  bool Before(int32_t node, uint64_t v, uint64_t head, std::string_view key) const;
  bool Equal(int32_t node, uint64_t v, uint64_t head, std::string_view key) const;
  int RandomLevel();
  // Stores a key and returns its offset, compacting the arena when needed.
  Result<uint32_t> StoreKey(std::string_view key);
  void CompactArena();
  int32_t NewNode(uint64_t value, uint64_t head, uint32_t key, uint32_t key_len, int h);
  int32_t NodeAt(int p) const;
  template <class Test>
  int Count(Test test) const;

  std::vector<Node> nodes_;
  std::vector<Level> levels_;
  std::string keys_;
  std::vector<int32_t> free_nodes_;
  std::array<std::vector<int32_t>, kMaxLevel + 1> free_levels_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> free_keys_;
  uint64_t dead_bytes_ = 0;
  uint64_t arena_limit_;
  int32_t tail_ = -1;
  int length_ = 0;
  int level_ = 1;
  platform::random::PCG rng_;
};

}  // namespace korvane::index
