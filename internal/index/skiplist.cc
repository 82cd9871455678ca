/*
 * Keeps index entries in order of value, then key bytes, as a skip list over flat arrays. Insert
 * and Delete descend from the top level, noting the last node before the probe on each level, then
 * relink those nodes and correct their spans; counts and position lookups sum the same spans on
 * the way down. Slot 0 is a header rather than an entry, and -1 ends a chain. A last link's span
 * counts the entries after its node, so that a later insert can split it. Storing a key may
 * compact the arena, which moves key bytes but leaves node indexes valid.
 */
#include "internal/index/skiplist.h"

#include "platform/random/random.h"

namespace korvane::index {
namespace {

// Below this size dead arena bytes are left alone: compacting a small arena saves nothing.
constexpr uint64_t kCompactMinBytes = 1 << 20;

}  // namespace

SkipList::SkipList() : SkipList(platform::random::Uint64(), platform::random::Uint64()) {}

SkipList::SkipList(uint64_t seed1, uint64_t seed2, uint64_t arena_limit)
    : arena_limit_(arena_limit < kArenaLimit ? arena_limit : kArenaLimit), rng_(seed1, seed2) {
  // The header owns kMaxLevel level records from index 0, so raising level_ needs no new storage
  // and levels_[0] is the start of the full chain.
  nodes_.push_back(Node{0, 0, 0, 0, -1, 0, kMaxLevel});
  levels_.assign(kMaxLevel, Level{-1, 0});
}

// Big-endian packing makes integer order agree with byte order: "ab" gives 0x6162000000000000.
// Zero filling gives "ab" and "ab\0" the same head, so equal heads still need the full keys
// compared.
uint64_t SkipList::KeyHead(std::string_view key) {
  uint64_t h = 0;
  for (size_t i = 0; i < 8; i++) {
    h = (h << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
  }
  return h;
}

// Strict order: an equal entry is not before the probe. The arena is read only when value and head
// both tie.
bool SkipList::Before(int32_t node, uint64_t v, uint64_t head, std::string_view key) const {
  const Node& n = nodes_[node];
  if (n.value != v) return n.value < v;
  if (n.head != head) return n.head < head;
  return KeyOf(n) < key;
}

bool SkipList::Equal(int32_t node, uint64_t v, uint64_t head, std::string_view key) const {
  const Node& n = nodes_[node];
  return n.value == v && n.head == head && n.key_len == key.size() && KeyOf(n) == key;
}

// Each further level has a chance of 1 in 4, so about three quarters of the nodes have height 1.
// The cap matches the header's block.
int SkipList::RandomLevel() {
  int h = 1;
  while (h < kMaxLevel && ((rng_.Uint64() >> 32) & 3) == 0) h++;
  return h;
}

// Copies live keys in entry order by walking level 0, so a key whose node is not yet linked there
// would be lost. Views into the old arena become invalid.
void SkipList::CompactArena() {
  std::string fresh;
  fresh.reserve(keys_.size() - dead_bytes_);
  for (int32_t x = levels_[0].next; x >= 0; x = L(x, 0).next) {
    Node& n = nodes_[x];
    auto off = static_cast<uint32_t>(fresh.size());
    fresh.append(keys_, n.key, n.key_len);
    n.key = off;
  }
  keys_ = std::move(fresh);
  // These offsets point into the old arena; reusing one would overwrite a live key.
  free_keys_.clear();
  dead_bytes_ = 0;
}

Result<uint32_t> SkipList::StoreKey(std::string_view key) {
  auto len = static_cast<uint32_t>(key.size());
  if (auto it = free_keys_.find(len); it != free_keys_.end() && !it->second.empty()) {
    uint32_t off = it->second.back();
    it->second.pop_back();
    dead_bytes_ -= len;
    key.copy(keys_.data() + off, len);
    return off;
  }
  bool full = keys_.size() + len > arena_limit_;
  // Waiting until dead bytes exceed live ones spreads the cost of copying over many deletes.
  if (full || (dead_bytes_ > keys_.size() - dead_bytes_ && keys_.size() >= kCompactMinBytes)) {
    CompactArena();
    if (keys_.size() + len > arena_limit_) {
      return platform::Unexpected(platform::errors::Newf(
          "index: %zu bytes of keys do not fit the key arena", keys_.size() + len));
    }
  }
  auto off = static_cast<uint32_t>(keys_.size());
  keys_.append(key);
  return off;
}

// May grow nodes_ and levels_, so references into either must be taken after this call.
int32_t SkipList::NewNode(uint64_t value, uint64_t head, uint32_t key, uint32_t key_len, int h) {
  int32_t lv;
  if (!free_levels_[h].empty()) {
    lv = free_levels_[h].back();
    free_levels_[h].pop_back();
    // A reused block still holds the deleted node's links; the append paths rely on next being -1
    // and span 0.
    for (int i = 0; i < h; i++) levels_[lv + i] = Level{-1, 0};
  } else {
    lv = static_cast<int32_t>(levels_.size());
    levels_.resize(levels_.size() + h, Level{-1, 0});
  }
  Node n{value, head, key, key_len, -1, lv, h};
  if (!free_nodes_.empty()) {
    int32_t x = free_nodes_.back();
    free_nodes_.pop_back();
    nodes_[x] = n;
    return x;
  }
  nodes_.push_back(n);
  return static_cast<int32_t>(nodes_.size() - 1);
}

Result<bool> SkipList::Insert(uint64_t value, std::string_view key) {
  const uint64_t head = KeyHead(key);
  int32_t update[kMaxLevel];
  int rank[kMaxLevel];
  int32_t x = 0;
  for (int i = level_ - 1; i >= 0; i--) {
    // rank[i] is the 1-based position of update[i], with the header at 0.
    rank[i] = i == level_ - 1 ? 0 : rank[i + 1];
    for (int32_t nx = L(x, i).next; nx >= 0 && Before(nx, value, head, key); nx = L(x, i).next) {
      rank[i] += L(x, i).span;
      x = nx;
    }
    update[i] = x;
  }
  // The first node not before the probe is the only place an equal entry can be.
  int32_t after = L(update[0], 0).next;
  if (after >= 0 && Equal(after, value, head, key)) return false;

  // The key is stored first: it is the only step that can fail.
  auto off = StoreKey(key);
  if (!off.has_value()) return platform::Unexpected(off.error());
  const int h = RandomLevel();
  if (h > level_) {
    for (int k = level_; k < h; k++) {
      update[k] = 0;
      rank[k] = 0;
      L(0, k).span = length_;
    }
    level_ = h;
  }
  int32_t n = NewNode(value, head, *off, static_cast<uint32_t>(key.size()), h);
  for (int l = 0; l < h; l++) {
    Level& u = L(update[l], l);
    Level& nl = L(n, l);
    nl.next = u.next;
    u.next = n;
    // The old link is split in two. With span 5, rank[0] 7 and rank[l] 4, the new node gets 2 and
    // its predecessor 4, together one more than before.
    nl.span = u.span - (rank[0] - rank[l]);
    u.span = rank[0] - rank[l] + 1;
  }
  for (int l = h; l < level_; l++) L(update[l], l).span++;
  // The first entry's prev is -1, not the header's 0, or a backward walk would return the header
  // as an entry.
  nodes_[n].prev = update[0] == 0 ? -1 : update[0];
  if (int32_t succ = L(n, 0).next; succ >= 0) {
    nodes_[succ].prev = n;
  } else {
    tail_ = n;
  }
  length_++;
  return true;
}

bool SkipList::Delete(uint64_t value, std::string_view key) {
  const uint64_t head = KeyHead(key);
  int32_t update[kMaxLevel];
  int32_t x = 0;
  for (int i = level_ - 1; i >= 0; i--) {
    for (int32_t nx = L(x, i).next; nx >= 0 && Before(nx, value, head, key); nx = L(x, i).next) {
      x = nx;
    }
    update[i] = x;
  }
  int32_t del = L(update[0], 0).next;
  if (del < 0 || !Equal(del, value, head, key)) return false;
  for (int j = 0; j < level_; j++) {
    Level& u = L(update[j], j);
    if (u.next == del) {
      // Joins two links less the removed entry: spans 4 and 2 become 5.
      u.span += L(del, j).span - 1;
      u.next = L(del, j).next;
    } else {
      u.span--;
    }
  }
  const Node dn = nodes_[del];
  if (int32_t succ = L(del, 0).next; succ >= 0) {
    nodes_[succ].prev = dn.prev;
  } else {
    tail_ = dn.prev;
  }
  while (level_ > 1 && L(0, level_ - 1).next == -1) level_--;
  length_--;
  free_nodes_.push_back(del);
  free_levels_[dn.nlv].push_back(dn.lv);
  // The bytes stay in the arena as dead until a key of this length takes them or a compaction
  // drops them.
  free_keys_[dn.key_len].push_back(dn.key);
  dead_bytes_ += dn.key_len;
  return true;
}

// The test must hold for a leading run of the list and fail after it, because the first failure on
// a level ends the walk there.
template <class Test>
int SkipList::Count(Test test) const {
  int count = 0;
  int32_t x = 0;
  for (int i = level_ - 1; i >= 0; i--) {
    for (int32_t nx = L(x, i).next; nx >= 0 && test(nodes_[nx].value); nx = L(x, i).next) {
      count += L(x, i).span;
      x = nx;
    }
  }
  return count;
}

int SkipList::CountLess(uint64_t v) const {
  return Count([v](uint64_t n) { return n < v; });
}

int SkipList::CountLessOrEqual(uint64_t v) const {
  return Count([v](uint64_t n) { return n <= v; });
}

int32_t SkipList::NodeAt(int p) const {
  if (p < 0 || p >= length_) return -1;
  // Positions count from the header at 0, so entry p is at p + 1. For p = 6, a link of span 4 is
  // taken, but a following one of span 5 would reach 9, past 7, so the search drops a level.
  const int target = p + 1;
  int covered = 0;
  int32_t x = 0;
  for (int i = level_ - 1; i >= 0; i--) {
    for (int32_t nx = L(x, i).next; nx >= 0 && covered + L(x, i).span <= target;
         nx = L(x, i).next) {
      covered += L(x, i).span;
      x = nx;
    }
    if (covered == target) return x;
  }
  return -1;
}

std::vector<Entry> SkipList::Ascending(int offset, int count) const {
  std::vector<Entry> out;
  if (count <= 0) return out;
  for (int32_t x = NodeAt(offset); x >= 0 && static_cast<int>(out.size()) < count;
       x = L(x, 0).next) {
    out.push_back(Entry{nodes_[x].value, std::string(KeyOf(nodes_[x]))});
  }
  return out;
}

std::vector<Entry> SkipList::Descending(int offset, int count) const {
  std::vector<Entry> out;
  if (count <= 0 || offset < 0 || offset >= length_) return out;
  // With 4 entries, offset 1 starts at position 2 and follows prev.
  for (int32_t x = NodeAt(length_ - offset - 1); x >= 0 && static_cast<int>(out.size()) < count;
       x = nodes_[x].prev) {
    out.push_back(Entry{nodes_[x].value, std::string(KeyOf(nodes_[x]))});
  }
  return out;
}

// On a list with entries, a failure partway leaves the earlier entries of the batch inserted. The
// one-pass build does not check order or duplicates.
Error SkipList::AppendSorted(std::span<const Entry> entries) {
  if (length_ > 0) {
    for (const Entry& e : entries) {
      if (auto r = Insert(e); !r.has_value()) return r.error();
    }
    return Error();
  }
  uint64_t total = 0;
  for (const Entry& e : entries) total += e.key.size();
  // The list is empty here, so compacting leaves no bytes in the arena.
  if (keys_.size() + total > arena_limit_) CompactArena();
  if (keys_.size() + total > arena_limit_) {
    return platform::errors::Newf("index: %llu bytes of keys do not fit the key arena",
                                  static_cast<unsigned long long>(keys_.size() + total));
  }
  nodes_.reserve(nodes_.size() + entries.size());
  keys_.reserve(keys_.size() + total);
  int32_t last[kMaxLevel];
  int last_pos[kMaxLevel];
  for (int k = 0; k < kMaxLevel; k++) {
    last[k] = 0;
    last_pos[k] = 0;
  }
  int32_t prev = -1;
  for (size_t j = 0; j < entries.size(); j++) {
    const Entry& e = entries[j];
    const int h = RandomLevel();
    if (h > level_) level_ = h;
    auto off = StoreKey(e.key);  // fits: checked above
    int32_t n = NewNode(e.value, KeyHead(e.key), *off, static_cast<uint32_t>(e.key.size()), h);
    nodes_[n].prev = prev;
    const int pos = static_cast<int>(j) + 1;
    // The node must be linked before the next key is stored, since a compaction finds live keys
    // through level 0.
    for (int k = 0; k < h; k++) {
      Level& l = L(last[k], k);
      l.next = n;
      l.span = pos - last_pos[k];
      last[k] = n;
      last_pos[k] = pos;
    }
    prev = n;
  }
  const int n = static_cast<int>(entries.size());
  // With 10 entries and the last node of a level at position 7, its span is 3.
  for (int k = 0; k < level_; k++) L(last[k], k).span = n - last_pos[k];
  length_ = n;
  tail_ = prev;
  return Error();
}

// Records the last node and its position for levels below level_; Add fills in higher ones when it
// raises the level.
void SkipList::Appender::FindEnd() {
  int32_t x = 0;
  int pos = 0;
  for (int i = s_.level_ - 1; i >= 0; i--) {
    for (int32_t nx = s_.L(x, i).next; nx >= 0; nx = s_.L(x, i).next) {
      pos += s_.L(x, i).span;
      x = nx;
    }
    last_[i] = x;
    last_pos_[i] = pos;
  }
}

Result<bool> SkipList::Appender::Add(uint64_t value, std::string_view key) {
  const uint64_t head = KeyHead(key);
  if (s_.tail_ >= 0 && !s_.Before(s_.tail_, value, head, key)) {
    Result<bool> r = s_.Insert(value, key);
    // Insert may have changed the end of any level, so the cached ends are found again.
    FindEnd();
    return r;
  }
  auto off = s_.StoreKey(key);
  if (!off.has_value()) return platform::Unexpected(off.error());
  const int h = s_.RandomLevel();
  for (int k = s_.level_; k < h; k++) {
    last_[k] = 0;
    last_pos_[k] = 0;
    s_.L(0, k).span = s_.length_;
  }
  if (h > s_.level_) s_.level_ = h;
  const int32_t n = s_.NewNode(value, head, *off, static_cast<uint32_t>(key.size()), h);
  s_.nodes_[n].prev = s_.tail_;
  const int pos = s_.length_ + 1;
  for (int k = 0; k < h; k++) {
    Level& l = s_.L(last_[k], k);
    l.next = n;
    l.span = pos - last_pos_[k];
    last_[k] = n;
    last_pos_[k] = pos;
  }
  // The links that pass over the new last entry count it.
  for (int k = h; k < s_.level_; k++) s_.L(last_[k], k).span++;
  s_.tail_ = n;
  s_.length_++;
  return true;
}

}  // namespace korvane::index
