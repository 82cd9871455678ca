// The key-order index of an indexed batch. The records stay in the batch's own buffer; the
// skiplist holds, per record, its offset, where its key lies, and the key's abbreviated key,
// in a growable node buffer addressed by u32 offsets (so growing and moving it keeps nodes
// valid). Full keys are compared only when abbreviated keys tie.
//
// Node layout in the node buffer (native byte order, in memory only; 8-byte aligned):
//   u32 offset           record offset in the batch buffer (its kind byte)
//   u32 key_start        first key byte in the batch buffer
//   u32 key_end          just past the key
//   u32 (alignment)
//   u64 abbreviated_key
//   h x {u32 next, u32 prev}
// The head node sits at offset 0.
//
// Records with equal user keys sit newest (higher offset) first, as their trailers say.
//
// Thread-safety: none; a batch's skiplist and its iterators belong to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/internal_key.h"

namespace varnel::batchskl {

inline constexpr int kMaxHeight = 20;
inline constexpr uint32_t kLinkSize = 8;
inline constexpr uint32_t kNodeHeaderSize = 24;
inline constexpr uint32_t kMaxNodeSize = kNodeHeaderSize + kMaxHeight * kLinkSize;  // 184

// "too many records": the node buffer would outgrow u32 offsets.
const platform::Error& ErrTooManyRecords();

// The private generator of node heights: PCG with 128-bit state and the DXSM output.
class PCG {
 public:
  PCG(uint64_t hi = 0, uint64_t lo = 0) : hi_(hi), lo_(lo) {}
  void Seed(uint64_t hi, uint64_t lo) {
    hi_ = hi;
    lo_ = lo;
  }
  uint64_t Uint64();

 private:
  uint64_t hi_, lo_;
};

class Iterator;

class Skiplist {
 public:
  Skiplist() = default;
  // A skiplist over *storage, the batch's buffer (which may grow and move; it is always read
  // through the pointer, which must stay valid).
  Skiplist(const std::string* storage, base::Compare cmp, base::AbbreviatedKey abbreviated_key) {
    Init(storage, std::move(cmp), std::move(abbreviated_key));
  }
  Skiplist(const Skiplist&) = delete;
  Skiplist& operator=(const Skiplist&) = delete;

  // Clears the skiplist and binds it, keeping the node buffer's capacity.
  void Init(const std::string* storage, base::Compare cmp, base::AbbreviatedKey abbreviated_key);
  // Clears for reuse; a node buffer of more than 1 MiB is dropped. Init must follow.
  void Reset();

  // Indexes the batch record at offset. Errors: "corrupted batch entry: %d" when its key
  // length cannot be decoded or overruns the buffer, or the wrapped ErrTooManyRecords; in
  // either case nothing is indexed.
  [[nodiscard]] platform::Error Add(uint32_t offset);

  Iterator NewIter(std::optional<std::string_view> lower, std::optional<std::string_view> upper);

  uint32_t Height() const { return height_; }
  // Bytes reserved for nodes.
  size_t NodeCapacity() const { return nodes_.size() * sizeof(uint64_t); }

 private:
  friend class Iterator;

  struct Links {
    uint32_t next;
    uint32_t prev;
  };
  struct Node {
    uint32_t offset;
    uint32_t key_start;
    uint32_t key_end;
    uint32_t unused;
    uint64_t abbreviated_key;
    Links links[kMaxHeight];  // only the node's height is allocated
  };
  static_assert(offsetof(Node, links) == kNodeHeaderSize);

  Node* node(uint32_t off) {
    return reinterpret_cast<Node*>(reinterpret_cast<uint8_t*>(nodes_.data()) + off);
  }
  const Node* node(uint32_t off) const {
    return reinterpret_cast<const Node*>(reinterpret_cast<const uint8_t*>(nodes_.data()) + off);
  }
  std::string_view KeyOf(uint32_t nd) const {
    const Node* n = node(nd);
    return std::string_view(*storage_).substr(n->key_start, n->key_end - n->key_start);
  }
  platform::Result<uint32_t> NewNode(uint32_t height, uint32_t offset, uint32_t key_start,
                                     uint32_t key_end, uint64_t abbreviated_key);
  platform::Result<uint32_t> Alloc(uint32_t size);
  uint32_t RandomHeight();
  // Whether the node sorts before key (abbreviated keys first).
  bool Before(uint32_t nd, std::string_view key, uint64_t abbr) const {
    const Node* n = node(nd);
    return n->abbreviated_key < abbr || (n->abbreviated_key == abbr && cmp_(key, KeyOf(nd)) > 0);
  }
  // Level-0 pair: prev is the last node before key, next the first not before it.
  std::pair<uint32_t, uint32_t> SeekForBaseSplice(std::string_view key, uint64_t abbr) const;

  const std::string* storage_ = nullptr;
  base::Compare cmp_;
  base::AbbreviatedKey abbreviated_key_;
  std::vector<uint64_t> nodes_;  // capacity; 8-byte words keep abbreviated_key aligned
  uint32_t len_ = 0;             // bytes of nodes_ in use
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  uint32_t height_ = 1;
  PCG rand_;
};

// Where the current record lies in the batch buffer.
struct KeyInfo {
  uint32_t offset = 0;
  uint32_t key_start = 0;
  uint32_t key_end = 0;
};

// A plain value; the batch's iterators embed it. The returned key views the batch buffer and
// stays valid until the next positioning call or until the batch buffer changes.
class Iterator {
 public:
  Iterator() = default;

  const base::InternalKey* First();
  const base::InternalKey* Last();
  const base::InternalKey* Next();
  const base::InternalKey* Prev();
  const base::InternalKey* SeekGE(std::string_view key, base::SeekGEFlags flags);
  const base::InternalKey* SeekLT(std::string_view key);
  batchskl::KeyInfo KeyInfo() const;
  void SetBounds(std::optional<std::string_view> lower, std::optional<std::string_view> upper);
  std::string String() const { return "batch"; }
  platform::Error Close() {
    *this = Iterator();
    return {};
  }

 private:
  friend class Skiplist;
  Iterator(Skiplist* list, std::optional<std::string_view> lower,
           std::optional<std::string_view> upper)
      : list_(list), lower_(lower), upper_(upper) {}

  void Decode();
  const base::InternalKey* ForwardResult();
  const base::InternalKey* BackwardResult();

  Skiplist* list_ = nullptr;
  uint32_t nd_ = 0;  // the head until positioned
  base::InternalKey key_;
  std::optional<std::string_view> lower_;
  std::optional<std::string_view> upper_;
  // Nodes at which a bound was found crossed; 0 (the head) when none is known.
  uint32_t lower_node_ = 0;
  uint32_t upper_node_ = 0;
};

}  // namespace varnel::batchskl
