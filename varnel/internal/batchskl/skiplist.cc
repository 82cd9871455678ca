/*
 * Keeps an ordered index over records whose bytes stay in the batch's own string. Add decodes
 * where a record's key lies, finds its neighbours on each level and links a node between them;
 * iterators walk the lowest level in either direction and build each internal key from the batch's
 * bytes. Nodes name each other by byte offset in one growing vector, so a Node pointer can go
 * stale at the next allocation while an offset does not. Init must run before Add or iteration,
 * and again after Reset.
 */
#include "varnel/internal/batchskl/skiplist.h"

#include <algorithm>

#include "platform/random/random.h"
#include "varnel/internal/arenaskl/height.h"

namespace varnel::batchskl {

namespace {

// Holds one full-height node of 184 bytes but not two, so the second sentinel in Init grows it to
// 512.
constexpr size_t kInitialNodeBytes = 256;
constexpr size_t kMaxRetainedNodeBytes = 1 << 20;
// The node buffer's byte limit: u32 offsets, in whole 8-byte words.
constexpr uint64_t kMaxNodeBytes = UINT32_MAX & ~uint64_t{7};

// An unsigned varint of at most 10 bytes (the tenth at most 1) at data[pos..]. Returns the
// value and its encoded length, or nothing when it is missing, truncated or overflows.
std::optional<std::pair<uint64_t, size_t>> Uvarint(std::string_view data, size_t pos) {
  // Bytes ac 02 give 44 + (2 << 7) = 300 with length 2.
  uint64_t v = 0;
  for (size_t i = 0; i < 10; i++) {
    if (pos + i >= data.size()) return std::nullopt;
    const uint8_t b = static_cast<uint8_t>(data[pos + i]);
    // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone; this also refuses a tenth
    // byte with its continuation bit set.
    if (i == 9 && b > 1) return std::nullopt;
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) return std::make_pair(v, i + 1);
  }
  return std::nullopt;
}

}  // namespace

const platform::Error& ErrTooManyRecords() {
  static const platform::Error err = platform::errors::New("too many records");
  return err;
}

uint64_t PCG::Uint64() {
  // state = state * multiplier + increment, with the published 128-bit defaults.
  using u128 = unsigned __int128;
  constexpr u128 kMul = (u128{0x2360ed051fc65da4} << 64) | 0x4385df649fccf645;
  constexpr u128 kInc = (u128{0x5851f42d4c957f2d} << 64) | 0x14057b7ef767814f;
  const u128 state = ((u128{hi_} << 64) | lo_) * kMul + kInc;
  hi_ = static_cast<uint64_t>(state >> 64);
  lo_ = static_cast<uint64_t>(state);
  // DXSM: double xorshift multiply.
  uint64_t hi = hi_;
  hi ^= hi >> 32;
  hi *= 0xda942042e4dd58b5;
  hi ^= hi >> 48;
  // An odd factor makes the multiplication reversible modulo 2^64, so no information in hi is
  // lost.
  hi *= (lo_ | 1);
  return hi;
}

void Skiplist::Init(const std::string* storage, base::Compare cmp,
                    base::AbbreviatedKey abbreviated_key) {
  storage_ = storage;
  cmp_ = std::move(cmp);
  abbreviated_key_ = std::move(abbreviated_key);
  len_ = 0;
  height_ = 1;
  rand_.Seed(0, platform::random::Uint64());
  if (NodeCapacity() < kInitialNodeBytes) nodes_.assign(kInitialNodeBytes / 8, 0);
  // The head must be allocated first: offset 0 is where an unpositioned iterator points and what
  // marks an unknown bound node.
  auto head = NewNode(kMaxHeight, 0, 0, 0, 0);
  if (!head) platform::ThrowPanic(head.error().Message());
  auto tail = NewNode(kMaxHeight, 0, 0, 0, 0);
  if (!tail) platform::ThrowPanic(tail.error().Message());
  head_ = *head;
  tail_ = *tail;
  // Joining all 20 levels now makes each level above height_ a valid empty list. The head's prev
  // and the tail's next stay unset; traversal stops before reading them.
  for (int i = 0; i < kMaxHeight; i++) {
    node(head_)->links[i].next = tail_;
    node(tail_)->links[i].prev = head_;
  }
}

void Skiplist::Reset() {
  if (NodeCapacity() > kMaxRetainedNodeBytes) {
    // Clearing the vector would keep its capacity; assigning an empty one gives the memory back.
    nodes_ = std::vector<uint64_t>();
  }
  storage_ = nullptr;
  cmp_ = nullptr;
  abbreviated_key_ = nullptr;
  len_ = 0;
  height_ = 1;
  head_ = tail_ = 0;
}

platform::Result<uint32_t> Skiplist::Alloc(uint32_t size) {
  const uint64_t cap = NodeCapacity();
  if (cap < uint64_t{len_} + kMaxNodeSize) {
    uint64_t new_cap = std::max<uint64_t>(2 * cap, uint64_t{len_} + kMaxNodeSize);
    if (new_cap > kMaxNodeBytes) {
      // Passing the limit while doubling is not yet an error: the buffer is capped there and fills
      // until the node itself does not fit. Failing here leaves len_ unchanged.
      if (uint64_t{len_} + size > kMaxNodeBytes) {
        return platform::Unexpected(platform::errors::Wrapf(
            ErrTooManyRecords(),
            "alloc of new record (size=%llu) would overflow uint32 (current size=%u)",
            static_cast<unsigned long long>(uint64_t{len_} + size), len_));
      }
      new_cap = kMaxNodeBytes;
    }
    nodes_.resize(new_cap / 8);  // copies the nodes; offsets stay valid
  }
  const uint32_t off = len_;
  // Node sizes are 24 + 8 * height, so offsets stay multiples of 8, as the alignment of
  // abbreviated_key needs.
  len_ += size;
  return off;
}

platform::Result<uint32_t> Skiplist::NewNode(uint32_t height, uint32_t offset, uint32_t key_start,
                                             uint32_t key_end, uint64_t abbreviated_key) {
  if (height < 1 || height > kMaxHeight) {
    platform::ThrowPanic("height cannot be less than one or greater than the max height");
  }
  auto off = Alloc(kNodeHeaderSize + height * kLinkSize);
  if (!off) return off;
  // Taken after Alloc, which may move the buffer. The links are left for the caller to fill.
  Node* n = node(*off);
  n->offset = offset;
  n->key_start = key_start;
  n->key_end = key_end;
  n->unused = 0;
  n->abbreviated_key = abbreviated_key;
  return off;
}

uint32_t Skiplist::RandomHeight() {
  return arenaskl::HeightForRandom<kMaxHeight>(static_cast<uint32_t>(rand_.Uint64()));
}

platform::Error Skiplist::Add(uint32_t offset) {
  const std::string_view data(*storage_);
  auto len = offset < data.size() ? Uvarint(data, size_t{offset} + 1) : std::nullopt;
  // Adding a length near 2^64 could wrap, so the bytes left are computed instead; the varint was
  // read inside the buffer, so that difference is not negative. For 01 05 a b c at offset 0, 5 > 5
  // - 2 is refused.
  if (!len || len->first > data.size() - (size_t{offset} + 1 + len->second)) {
    return platform::errors::Newf("corrupted batch entry: %u", offset);
  }
  const uint32_t key_start = offset + 1 + static_cast<uint32_t>(len->second);
  const uint32_t key_end = key_start + static_cast<uint32_t>(len->first);
  const std::string_view key = data.substr(key_start, key_end - key_start);
  const uint64_t abbr = abbreviated_key_(key);

  std::array<std::pair<uint32_t, uint32_t>, kMaxHeight> spl;
  const uint32_t last = node(tail_)->links[0].prev;
  // The test is strict: a key equal to the last one must go in front of it, so it takes the
  // search.
  if (last == head_ || Before(last, key, abbr)) {
    // Sorts after every indexed record: append at every level.
    for (uint32_t i = 0; i < height_; i++) spl[i] = {node(tail_)->links[i].prev, tail_};
  } else {
    uint32_t prev = head_;
    for (int level = static_cast<int>(height_) - 1; level >= 0; level--) {
      uint32_t next = node(prev)->links[level].next;
      // Stops in front of equal keys, so that the newest record of a key comes first.
      while (next != tail_ && Before(next, key, abbr)) {
        prev = next;
        next = node(prev)->links[level].next;
      }
      spl[level] = {prev, next};
    }
  }

  const uint32_t height = RandomHeight();
  // Levels not used before have only the sentinels as neighbours. If NewNode then fails, the
  // raised levels are merely empty and searches fall through them.
  while (height_ < height) {
    spl[height_] = {head_, tail_};
    height_++;
  }

  auto nd = NewNode(height, offset, key_start, key_end, abbr);
  if (!nd) return nd.error();
  // spl holds offsets, so it survives a move of the buffer in NewNode. Its pairs are prev first,
  // while Links stores next first.
  for (uint32_t i = 0; i < height; i++) {
    auto [prev, next] = spl[i];
    node(*nd)->links[i] = {next, prev};
    node(next)->links[i].prev = *nd;
    node(prev)->links[i].next = *nd;
  }
  return {};
}

std::pair<uint32_t, uint32_t> Skiplist::SeekForBaseSplice(std::string_view key,
                                                          uint64_t abbr) const {
  uint32_t prev = head_;
  uint32_t next = tail_;
  // prev is the head or a node before key, and carries over to the level below. After level 0,
  // next is the newest record of an equal key, if there is one.
  for (int level = static_cast<int>(height_) - 1; level >= 0; level--) {
    next = node(prev)->links[level].next;
    while (next != tail_ && Before(next, key, abbr)) {
      prev = next;
      next = node(prev)->links[level].next;
    }
  }
  return {prev, next};
}

Iterator Skiplist::NewIter(std::optional<std::string_view> lower,
                           std::optional<std::string_view> upper) {
  return Iterator(this, lower, upper);
}

void Iterator::Decode() {
  const Skiplist::Node* n = list_->node(nd_);
  const uint8_t kind = static_cast<uint8_t>((*list_->storage_)[n->offset]);
  // The record offset stands in for the sequence number, with the batch bit set, so that
  // later records of a key sort first.
  key_ = base::InternalKey{list_->KeyOf(nd_),
                           ((uint64_t{n->offset} | base::kSeqNumBatchBit) << 8) | kind};
}

const base::InternalKey* Iterator::ForwardResult() {
  if (nd_ == list_->tail_ || (upper_node_ != 0 && nd_ == upper_node_)) return nullptr;
  Decode();
  // The upper bound is exclusive. Remembering the node saves the comparison when the iterator
  // lands on it again.
  if (upper_ && list_->cmp_(*upper_, key_.user_key) <= 0) {
    upper_node_ = nd_;
    return nullptr;
  }
  return &key_;
}

const base::InternalKey* Iterator::BackwardResult() {
  if (nd_ == list_->head_ || (lower_node_ != 0 && nd_ == lower_node_)) return nullptr;
  Decode();
  // The lower bound is inclusive, so a key equal to it is still returned.
  if (lower_ && list_->cmp_(*lower_, key_.user_key) > 0) {
    lower_node_ = nd_;
    return nullptr;
  }
  return &key_;
}

const base::InternalKey* Iterator::First() {
  // Forward moves check only the upper bound, so start at the lower one.
  if (lower_) return SeekGE(*lower_, base::kSeekGEFlagsNone);
  nd_ = list_->node(list_->head_)->links[0].next;
  return ForwardResult();
}

const base::InternalKey* Iterator::Last() {
  // Backward moves check only the lower bound; SeekLT applies the upper one and leaves out keys
  // equal to it.
  if (upper_) return SeekLT(*upper_);
  nd_ = list_->node(list_->tail_)->links[0].prev;
  return BackwardResult();
}

const base::InternalKey* Iterator::Next() {
  if (nd_ != list_->tail_) nd_ = list_->node(nd_)->links[0].next;
  return ForwardResult();
}

const base::InternalKey* Iterator::Prev() {
  if (nd_ != list_->head_) nd_ = list_->node(nd_)->links[0].prev;
  return BackwardResult();
}

const base::InternalKey* Iterator::SeekGE(std::string_view key, base::SeekGEFlags flags) {
  // Stepping needs a current record; from the head search instead.
  if (flags.TrySeekUsingNext() && nd_ != list_->head_) {
    // At the tail key_ still describes an earlier record, so it must not be compared.
    if (nd_ == list_->tail_ || (upper_node_ != 0 && nd_ == upper_node_)) return nullptr;
    bool less = list_->cmp_(key_.user_key, key) < 0;
    // The flag is correct only when no record before the current one can qualify. From record 1,
    // the fifth step reaches record 6; a key further on falls back to the full search.
    for (int i = 0; less && i < 5; i++) {
      if (Next() == nullptr) return nullptr;
      less = list_->cmp_(key_.user_key, key) < 0;
    }
    if (!less) return &key_;
  }
  nd_ = list_->SeekForBaseSplice(key, list_->abbreviated_key_(key)).second;
  return ForwardResult();
}

const base::InternalKey* Iterator::SeekLT(std::string_view key) {
  nd_ = list_->SeekForBaseSplice(key, list_->abbreviated_key_(key)).first;
  return BackwardResult();
}

KeyInfo Iterator::KeyInfo() const {
  // On the head or tail this yields the zeros Init stored, not a record.
  const Skiplist::Node* n = list_->node(nd_);
  return {n->offset, n->key_start, n->key_end};
}

void Iterator::SetBounds(std::optional<std::string_view> lower,
                         std::optional<std::string_view> upper) {
  lower_ = lower;
  upper_ = upper;
  // Nodes remembered under the old bounds would cut a walk short under the new ones.
  lower_node_ = 0;
  upper_node_ = 0;
}

}  // namespace varnel::batchskl
