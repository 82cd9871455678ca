// The two block kinds of a blob file.
//
// Value block (compressed like any value block): a columnar block of one raw-bytes column; row
// i is the value with value id i.
//
//   version 1 | columns 1 | rows | descriptor | 0: values (bytes) | 0x00
//
// Index block (stored uncompressed):
//
//   virtual block count V (u32) | version 1 | columns 2 | rows B = physical blocks |
//   descriptors | 0: V mapping rows (uint) | 1: B+1 block offsets (uint) | 0x00
//
// Mapping row v: physical block index in the low 32 bits, the value-id offset of virtual block
// v within that block in the high 32 bits; 0x00000000ffffffff marks a virtual block without
// live values. Only rewritten files have virtual blocks. Offset row i is where value block i
// begins; row i+1 is just past its trailer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"
#include "varnel/internal/binfmt/binfmt.h"
#include "varnel/internal/treeprinter/treeprinter.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/raw_bytes.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::blob {

inline constexpr uint32_t kIndexBlockCustomHeaderSize = 4;
// The physical index of a virtual block without live values.
inline constexpr uint32_t kUnreferencedPhysicalIndex = 0xffffffff;

// Builds the index block of one file. AddBlockHandle (the writer's write thread) and
// AddVirtualBlockMapping (a rewrite, on the owner's thread) touch disjoint state and may run at
// once; everything else needs the write thread stopped.
class IndexBlockEncoder {
 public:
  void Init();
  // Drops an encode buffer grown beyond 256 KiB.
  void Reset();
  // Appends the next physical block; panics unless it starts where the previous one's
  // trailer ended.
  void AddBlockHandle(const block::Handle& h);
  // Records virtual block v as the values of physical block p from value id o on; virtual
  // blocks skipped since the last one get the unreferenced mapping. Panics when v is below
  // the count already recorded.
  void AddVirtualBlockMapping(BlockID v, uint32_t p, uint32_t o);
  int CountBlocks() const { return count_blocks_; }
  int CountVirtualBlocks() const { return count_virtual_blocks_; }
  uint32_t Size() const;
  // The block; valid until the encoder is used again.
  std::string_view Finish();

 private:
  int count_blocks_ = 0;
  int count_virtual_blocks_ = 0;
  colblk::UintBuilder virtual_blocks_;
  colblk::UintBuilder offsets_;
  colblk::BlockEncoder enc_;
};

// A decoded index block: views into its bytes; read-only, safe for concurrent readers.
class IndexBlockDecoder {
 public:
  [[nodiscard]] platform::Error Init(std::string_view data);
  // The handle of physical block i. A block index beyond the file's blocks, or offsets that
  // leave no room for a trailer, are corruption.
  platform::Result<block::Handle> BlockHandle(uint32_t i) const;
  // (physical block index, value-id offset) of virtual block v; v beyond the virtual blocks
  // is corruption.
  platform::Result<std::pair<uint32_t, uint32_t>> RemapVirtualBlockID(BlockID v) const;
  uint32_t BlockCount() const { return static_cast<uint32_t>(bd_.Rows()); }
  uint32_t VirtualBlockCount() const { return virtual_block_count_; }
  // Annotated dumps of the block's bytes; Describe expects the formatter at the block's first
  // byte.
  platform::Result<std::string> DebugString() const;
  [[nodiscard]] platform::Error Describe(binfmt::Formatter* f, treeprinter::Node tp) const;

 private:
  uint32_t virtual_block_count_ = 0;
  colblk::UnsafeUints virtual_blocks_;
  colblk::UnsafeUints offsets_;
  colblk::BlockDecoder bd_;
};
static_assert(sizeof(IndexBlockDecoder) <= block::kMetadataSize);

// Builds one value block at a time. Not thread-safe.
class ValueBlockEncoder {
 public:
  void Init();
  // Starts the next block; drops an encode buffer grown beyond 256 KiB.
  void Reset();
  void AddValue(std::string_view v) { values_.Put(v); }
  int Count() const { return values_.Rows(); }
  // 0 without values.
  uint32_t Size() const;
  // The block; valid until the encoder is used again.
  std::string_view Finish();

 private:
  colblk::RawBytesBuilder values_;
  colblk::BlockEncoder enc_;
};

// A decoded value block: views into its bytes; read-only, safe for concurrent readers.
class ValueBlockDecoder {
 public:
  [[nodiscard]] platform::Error Init(std::string_view data);
  int Rows() const { return bd_.Rows(); }
  // Row i, a view into the block; a row beyond the block's values is corruption.
  platform::Result<std::string_view> Value(uint64_t i) const;
  const colblk::BlockDecoder& Block() const { return bd_; }
  // Annotated dumps of the block's bytes; Describe expects the formatter at the block's first
  // byte.
  platform::Result<std::string> DebugString() const;
  [[nodiscard]] platform::Error Describe(binfmt::Formatter* f, treeprinter::Node tp) const;

 private:
  colblk::RawBytes values_;
  colblk::BlockDecoder bd_;
};
static_assert(sizeof(ValueBlockDecoder) <= block::kMetadataSize);

// Metadata initialisers for block reads: the decoder at the front of the metadata area;
// failures are corruption ("error initializing index block metadata: %v", "error initializing
// blob value block metadata: %v").
platform::Error InitIndexBlockMetadata(std::span<uint8_t> metadata, std::string_view data);
platform::Error InitValueBlockMetadata(std::span<uint8_t> metadata, std::string_view data);

// The decoders in the metadata area of a block read with those initialisers.
inline const IndexBlockDecoder* IndexDecoderOf(block::BufferHandle& h) {
  return reinterpret_cast<const IndexBlockDecoder*>(h.BlockMetadata().data());
}
inline const ValueBlockDecoder* ValueDecoderOf(block::BufferHandle& h) {
  return reinterpret_cast<const ValueBlockDecoder*>(h.BlockMetadata().data());
}

}  // namespace varnel::sstable::blob
