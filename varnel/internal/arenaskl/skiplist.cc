#include "varnel/internal/arenaskl/skiplist.h"

#include <cmath>
#include <thread>

#include "platform/random/random.h"
#include "varnel/internal/arenaskl/height.h"

namespace varnel::arenaskl {

namespace {

// Links are read and written through atomic_ref: they live in the arena's plain bytes.
std::atomic_ref<uint32_t> Atomic(uint32_t& v) { return std::atomic_ref<uint32_t>(v); }

}  // namespace

const platform::Error& ErrRecordExists() {
  static const platform::Error err = platform::errors::New("record with this key already exists");
  return err;
}

uint32_t Skiplist::RandomHeight() {
  return HeightForRandom<kMaxHeight>(static_cast<uint32_t>(platform::random::Uint64() >> 32));
}

Skiplist::Skiplist(Arena* arena, base::Compare cmp) { Reset(arena, std::move(cmp)); }

void Skiplist::Reset(Arena* arena, base::Compare cmp) {
  arena_ = arena;
  cmp_ = std::move(cmp);
  // The default comparer holds its bytewise order as a lambda of its own type, not as the
  // function: either one means the inline path.
  using Fn = int (*)(std::string_view, std::string_view);
  const Fn* fn = cmp_.target<Fn>();
  bytewise_ = (fn != nullptr && *fn == &base::BytewiseCompare) ||
              (cmp_ && cmp_.target_type() == base::DefaultComparer()->Compare.target_type());
  auto head = NewNode(kMaxHeight, base::InternalKey{}, {});
  if (!head) platform::ThrowPanic("arenaSize is not large enough to hold the head node");
  auto tail = NewNode(kMaxHeight, base::InternalKey{}, {});
  if (!tail) platform::ThrowPanic("arenaSize is not large enough to hold the tail node");
  head_ = *head;
  tail_ = *tail;
  node(head_)->key_offset = 0;
  node(tail_)->key_offset = 0;
  // Relaxed: nobody else sees the list until its owner shares it, which publishes these.
  for (int i = 0; i < kMaxHeight; i++) {
    Atomic(node(head_)->tower[i].next).store(tail_, std::memory_order_relaxed);
    Atomic(node(head_)->tower[i].prev).store(0, std::memory_order_relaxed);
    Atomic(node(tail_)->tower[i].prev).store(head_, std::memory_order_relaxed);
    Atomic(node(tail_)->tower[i].next).store(0, std::memory_order_relaxed);
  }
  height_.store(1, std::memory_order_relaxed);
  testing_ = false;
}

platform::Result<uint32_t> Skiplist::NewNode(uint32_t height, const base::InternalKey& key,
                                             std::string_view value) {
  if (height < 1 || height > kMaxHeight) {
    platform::ThrowPanic("height cannot be less than one or greater than the max height");
  }
  if (key.user_key.size() > UINT32_MAX) platform::ThrowPanic("key is too large");
  if (value.size() > UINT32_MAX) platform::ThrowPanic("value is too large");
  if (uint64_t{key.user_key.size()} + value.size() + kMaxNodeSize > UINT32_MAX) {
    platform::ThrowPanic("combined key and value size is too large");
  }
  const uint32_t key_size = static_cast<uint32_t>(key.user_key.size());
  const uint32_t value_size = static_cast<uint32_t>(value.size());
  // The unused upper links are not taken, but the node must also fit at full height.
  const uint32_t node_size = kNodeHeaderSize + height * kLinkSize;
  auto off = arena_->Alloc(node_size + key_size + value_size, (kMaxHeight - height) * kLinkSize);
  if (!off) return off;
  Node* n = node(*off);
  n->key_offset = *off + node_size;
  n->key_size = key_size;
  n->key_prefix = KeyPrefix(key.user_key);
  n->value_size = value_size;
  std::memcpy(n->key_trailer, &key.trailer, sizeof key.trailer);
  if (key_size > 0) std::memcpy(arena_->At(n->key_offset), key.user_key.data(), key_size);
  if (value_size > 0) std::memcpy(arena_->At(n->key_offset + key_size), value.data(), value_size);
  return off;
}

int Skiplist::CompareToNode(const base::InternalKey& key, uint32_t prefix, uint32_t nd) const {
  int c;
  if (bytewise_) {
    // Zero padding keeps the prefix order the bytewise order wherever the prefixes differ, and
    // the prefix sits in the node's first cache line, so a search mostly skips the key bytes.
    // The bytewise order is compared inline: a call through the comparison function costs more
    // than comparing short keys.
    const uint32_t np = node(nd)->key_prefix;
    if (prefix != np) return prefix < np ? -1 : 1;
    c = base::BytewiseCompare(key.user_key, KeyOf(nd));
  } else {
    c = cmp_(key.user_key, KeyOf(nd));
  }
  if (c != 0) return c;
  const base::InternalKeyTrailer t = TrailerOf(nd);
  if (key.trailer == t) return 0;
  return key.trailer < t ? 1 : -1;  // a larger trailer sorts first
}

Skiplist::LevelSplice Skiplist::FindSpliceForLevel(const base::InternalKey& key, uint32_t prefix,
                                                   int level, uint32_t start) const {
  uint32_t prev = start;
  for (;;) {
    const uint32_t next = NextOf(prev, level);
    if (next == tail_) return {prev, next, false};
    const int c = CompareToNode(key, prefix, next);
    if (c == 0) return {prev, next, true};
    if (c < 0) return {prev, next, false};
    prev = next;
  }
}

bool Skiplist::FindSplice(const base::InternalKey& key, Inserter* ins) const {
  const uint32_t prefix = KeyPrefix(key.user_key);
  const uint32_t list_height = Height();
  uint32_t level = 0;
  if (ins->height_ < list_height) {
    ins->height_ = list_height;
    level = list_height;
  } else {
    for (; level < list_height; level++) {
      const Inserter::Splice& spl = ins->spl_[level];
      if (NextOf(spl.prev, level) != spl.next) continue;  // nodes went in between
      if (spl.prev != head_ && CompareToNode(key, prefix, spl.prev) <= 0) {
        level = list_height;  // the key lies before the splice
        break;
      }
      if (spl.next != tail_) {
        const int c = CompareToNode(key, prefix, spl.next);
        if (c > 0) {
          level = list_height;  // the key lies after the splice
          break;
        }
        // An exact match right behind a cached level-0 splice would otherwise be inserted a
        // second time, since level 0 itself is not searched again.
        if (c == 0 && level == 0) return true;
      }
      break;  // the splice brackets the key
    }
  }
  bool found = false;
  // The node that ended the search of the level above, known to sort after the key: a lower
  // level that reaches it again stops there without comparing.
  uint32_t after = 0;
  for (int l = static_cast<int>(level) - 1; l >= 0; l--) {
    uint32_t prev = static_cast<uint32_t>(l + 1) < list_height ? ins->spl_[l + 1].prev : head_;
    uint32_t next;
    found = false;
    for (;;) {
      next = NextOf(prev, l);
      if (next == tail_ || next == after) break;
      // The link this level follows if the key lies beyond next: fetched alongside next's
      // header instead of after the comparison.
      __builtin_prefetch(&node(next)->tower[l]);
      const int c = CompareToNode(key, prefix, next);
      if (c < 0) break;
      if (c == 0) {
        found = true;
        break;
      }
      prev = next;
    }
    ins->spl_[l] = {prev, next};
    after = found ? 0 : next;
  }
  return found;
}

platform::Error Skiplist::Add(const base::InternalKey& key, std::string_view value) {
  Inserter ins;
  return AddInternal(key, value, &ins);
}

platform::Error Inserter::Add(Skiplist* list, const base::InternalKey& key,
                              std::string_view value) {
  return list->AddInternal(key, value, this);
}

platform::Error Skiplist::AddInternal(const base::InternalKey& key, std::string_view value,
                                      Inserter* ins) {
  if (FindSplice(key, ins)) return ErrRecordExists();
  if (testing_) std::this_thread::yield();

  const uint32_t height = RandomHeight();
  auto nd_or = NewNode(height, key, value);
  if (!nd_or) return nd_or.error();
  const uint32_t nd = *nd_or;

  // Relaxed: the height only bounds searches; levels above the linked ones run from head to
  // tail, which is right for any height a reader sees.
  uint32_t list_height = Height();
  while (height > list_height) {
    if (height_.compare_exchange_weak(list_height, height, std::memory_order_relaxed)) break;
  }

  bool invalidate_splice = false;
  for (uint32_t i = 0; i < height; i++) {
    uint32_t prev, next;
    if (i < ins->height_) {
      prev = ins->spl_[i].prev;
      next = ins->spl_[i].next;
      if (prev == 0 && next != 0) {
        platform::ThrowPanic("next is expected to be nil, since prev is nil");
      }
    } else {
      // A level the list did not use when the splice was found.
      prev = head_;
      next = tail_;
    }
    Node* n = node(nd);
    for (;;) {
      // Relaxed: the node is not yet reachable at this level; the release CAS below publishes
      // these stores together with the key and value.
      Atomic(n->tower[i].next).store(next, std::memory_order_relaxed);
      Atomic(n->tower[i].prev).store(prev, std::memory_order_relaxed);

      // Another insertion may have linked next forward but not yet backward: help it, so
      // that backward iteration never skips a node that forward iteration sees.
      uint32_t next_prev = PrevOf(next, i);
      if (next_prev != prev && NextOf(prev, i) == next) {
        Atomic(node(next)->tower[i].prev)
            .compare_exchange_strong(next_prev, prev, std::memory_order_release,
                                     std::memory_order_relaxed);
      }

      // Release on success: publishes the node's fields, key, value and links to whoever
      // acquires this link.
      uint32_t expected = next;
      if (Atomic(node(prev)->tower[i].next)
              .compare_exchange_strong(expected, nd, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        if (testing_) std::this_thread::yield();
        // Failure is fine: a later insertion already repaired or moved this back link.
        uint32_t expected_prev = prev;
        Atomic(node(next)->tower[i].prev)
            .compare_exchange_strong(expected_prev, nd, std::memory_order_release,
                                     std::memory_order_relaxed);
        break;
      }

      // Someone got in between: search this level again from prev.
      LevelSplice s = FindSpliceForLevel(key, KeyPrefix(key.user_key), static_cast<int>(i), prev);
      if (s.found) {
        if (i != 0) {
          platform::ThrowPanic("how can another thread have inserted a node at a non-base level?");
        }
        return ErrRecordExists();  // the node stays allocated and unreachable
      }
      prev = s.prev;
      next = s.next;
      invalidate_splice = true;
    }
  }

  if (invalidate_splice) {
    ins->height_ = 0;
  } else {
    for (uint32_t i = 0; i < height; i++) ins->spl_[i].prev = nd;
  }
  return {};
}

std::pair<uint32_t, uint32_t> Skiplist::SeekForBaseSplice(std::string_view user_key) const {
  const base::InternalKey ikey = base::MakeSearchKey(user_key);
  const uint32_t prefix = KeyPrefix(user_key);
  uint32_t prev = head_;
  uint32_t next = 0;
  for (int level = static_cast<int>(Height()) - 1;; level--) {
    LevelSplice s = FindSpliceForLevel(ikey, prefix, level, prev);
    prev = s.prev;
    next = s.next;
    if (s.found) {
      if (level != 0) prev = PrevOf(next, 0);
      break;
    }
    if (level == 0) break;
  }
  return {prev, next};
}

std::unique_ptr<Iterator> Skiplist::NewIter(std::optional<std::string_view> lower,
                                            std::optional<std::string_view> upper) {
  return std::unique_ptr<Iterator>(new Iterator(this, lower, upper));
}

}  // namespace varnel::arenaskl
