// Value blocks: values of a table kept apart from their keys, and the index that locates them.
//
//   value handle:  value length, block number, offset in the uncompressed block (3 uvarints)
//   value block:   the values back to back, no framing (kind "sstval": compressed + trailer)
//   index block:   per value block, in number order, fixed-width little-endian rows
//                  block number (n bytes) | file offset (o bytes) | stored length (l bytes)
//                  (kind "metadata", uncompressed + trailer)
//   index handle:  the index block's handle (2 uvarints) | n | o | l (one byte each)
//
// Each width is the fewest bytes (1 to 8) that hold the column's largest value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/block/flush_governor.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/physical_block.h"

namespace varnel::sstable::valblk {

inline constexpr size_t kHandleMaxLen = 15;

struct Handle {
  uint32_t value_len = 0;
  uint32_t block_num = 0;
  uint32_t offset_in_block = 0;
  friend bool operator==(const Handle&, const Handle&) = default;
};

// Writes h at dst (room for kHandleMaxLen bytes); returns the length written.
size_t EncodeHandle(char* dst, const Handle& h);
// The value length and the bytes after it; a corruption error when the varint is damaged.
platform::Result<std::pair<uint32_t, std::string_view>> DecodeLenFromHandle(std::string_view b);
// Block number and offset from the bytes after the length (value_len 0).
platform::Result<Handle> DecodeRemainingHandle(std::string_view b);
platform::Result<Handle> DecodeHandle(std::string_view b);

struct IndexHandle {
  block::Handle handle;
  uint8_t block_num_byte_length = 0;
  uint8_t block_offset_byte_length = 0;
  uint8_t block_length_byte_length = 0;

  int RowWidth() const {
    return block_num_byte_length + block_offset_byte_length + block_length_byte_length;
  }
  // "{Handle: {%d,%d}, DataLens:(%d,%d,%d)}".
  std::string String() const;
  friend bool operator==(const IndexHandle&, const IndexHandle&) = default;
};

// Writes h at dst (room for block::kMaxHandleLen + 3 bytes); returns the length written.
size_t EncodeIndexHandle(char* dst, const IndexHandle& h);
// (handle, bytes consumed); "bad BlockHandle %x" unless b is exactly a handle and three widths,
// each from 1 to 8.
platform::Result<std::pair<IndexHandle, size_t>> DecodeIndexHandle(std::string_view b);
// Every value block's handle.
platform::Result<std::vector<block::Handle>> DecodeIndex(std::string_view index,
                                                         const IndexHandle& h);
platform::Result<block::Handle> DecodeBlockHandleFromIndex(std::string_view index,
                                                           uint32_t block_num,
                                                           const IndexHandle& h);

struct WriterStats {
  uint64_t num_value_blocks = 0;
  uint64_t num_values_in_value_blocks = 0;
  uint64_t value_blocks_and_index_size = 0;
};

// Where the table writer puts the value blocks and their index.
class LayoutWriter {
 public:
  virtual ~LayoutWriter() = default;
  virtual platform::Result<block::Handle> WriteValueBlock(const block::PhysicalBlock& b) = 0;
  virtual platform::Result<block::Handle> WriteValueIndexBlock(const block::PhysicalBlock& b,
                                                               const IndexHandle& h) = 0;
};

// Buffers the value blocks of one table until Finish. One task at a time. The compressor and
// checksummer must outlive the writer.
class Writer {
 public:
  Writer(block::FlushGovernor flush, block::Compressor* compressor, block::Checksummer* cs,
         std::function<void(size_t)> block_finished);
  ~Writer() { Release(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Handle AddValue(std::string_view v);
  // Bytes of the finished blocks with trailers, and the current block.
  uint64_t Size() const { return total_block_bytes_ + buf_->Size(); }
  // Writes the value blocks and then the index from file offset file_offset; with no value,
  // writes nothing and returns the zero handle.
  platform::Result<std::pair<IndexHandle, WriterStats>> Finish(LayoutWriter* layout,
                                                               uint64_t file_offset);
  // Returns every buffer to the pool (also after a failed table).
  void Release();

 private:
  struct BufferedBlock {
    block::PhysicalBlock block;
    std::unique_ptr<block::TempBuffer> buf;
    block::Handle handle;  // offset relative to the first value block until Finish
  };
  void CompressAndFlush();

  block::FlushGovernor flush_;
  std::function<void(size_t)> block_finished_;
  block::Compressor* compressor_;
  block::Checksummer* checksummer_;
  std::unique_ptr<block::TempBuffer> buf_;
  std::vector<BufferedBlock> blocks_;
  uint64_t total_block_bytes_ = 0;
  uint64_t num_values_ = 0;
};

}  // namespace varnel::sstable::valblk
