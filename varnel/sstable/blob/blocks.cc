/*
 * Builds and reads the two columnar block kinds of a blob file: value blocks, and the index block
 * that locates them. The encoders collect rows in column builders; Finish then serialises them
 * into a buffer of Size() bytes, so Size and Finish must agree on row counts and column order. The
 * decoders are views whose accessors check the requested row, and Init has to succeed before they
 * are used. The metadata initialisers at the end construct such a decoder inside the memory that
 * comes with a block read.
 */
#include "varnel/sstable/blob/blocks.h"

#include <cstring>
#include <new>

#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/physical_block.h"
#include "varnel/sstable/block/varint.h"
#include "varnel/sstable/colblk/dump.h"

namespace varnel::sstable::blob {

namespace errors = platform::errors;
using colblk::DataType;

namespace {
constexpr int kIndexColumns = 2;
constexpr int kColVirtualBlocks = 0;
constexpr int kColOffsets = 1;
// Widened to 64 bits, the marker has a zero high half, so it decodes as physical index 0xffffffff
// with value-id offset 0.
constexpr uint64_t kUnreferencedMapping = kUnreferencedPhysicalIndex;
}  // namespace

void IndexBlockEncoder::Init() {
  virtual_blocks_.Init();
  offsets_.Init();
  count_blocks_ = 0;
  count_virtual_blocks_ = 0;
}

void IndexBlockEncoder::Reset() {
  virtual_blocks_.Reset();
  offsets_.Reset();
  count_blocks_ = 0;
  count_virtual_blocks_ = 0;
  enc_.Reset();
}

// Each call writes the end of its block, which is also where the next one must start. With T for
// kTrailerLen, handles {0, 100} and {100 + T, 50} give rows 0, 100 + T and 150 + 2T. Decoding
// derives lengths from neighbouring rows, so a gap between blocks would be counted as block data.
void IndexBlockEncoder::AddBlockHandle(const block::Handle& h) {
  if (count_blocks_ == 0) {
    offsets_.Set(0, h.offset);
  } else if (const uint64_t want = offsets_.Get(count_blocks_); h.offset != want) {
    platform::Panicf("block handle %s doesn't have expected offset of %llu", h.String().c_str(),
                     static_cast<unsigned long long>(want));
  }
  offsets_.Set(count_blocks_ + 1, h.offset + h.length + block::kTrailerLen);
  count_blocks_++;
}

void IndexBlockEncoder::AddVirtualBlockMapping(BlockID v, uint32_t p, uint32_t o) {
  if (v < static_cast<uint32_t>(count_virtual_blocks_)) {
    platform::Panicf("virtual block ID %u is out of order; expected %d", v, count_virtual_blocks_);
  }
  // Row v belongs to virtual block v, so skipped IDs need rows too. With one block recorded and v
  // = 3, rows 1 and 2 get the marker, row 3 the mapping, and the count becomes 4.
  for (; static_cast<uint32_t>(count_virtual_blocks_) < v; count_virtual_blocks_++) {
    virtual_blocks_.Set(count_virtual_blocks_, kUnreferencedMapping);
  }
  // Physical block 3 from value id 5 on packs to 0x0000000500000003.
  virtual_blocks_.Set(count_virtual_blocks_++, uint64_t{p} | (uint64_t{o} << 32));
}

// Threads the running offset through the columns in the order Finish encodes them. A column
// without rows adds nothing, and the final 1 is the block's closing zero byte.
uint32_t IndexBlockEncoder::Size() const {
  uint32_t off = colblk::HeaderSize(kIndexColumns, kIndexBlockCustomHeaderSize);
  if (count_virtual_blocks_ > 0) off = virtual_blocks_.Size(count_virtual_blocks_, off);
  if (count_blocks_ > 0) off = offsets_.Size(count_blocks_ + 1, off);
  return off + 1;
}

std::string_view IndexBlockEncoder::Finish() {
  enc_.Init(
      Size(),
      colblk::Header{colblk::kBlockVersion, kIndexColumns, static_cast<uint32_t>(count_blocks_)},
      kIndexBlockCustomHeaderSize);
  enc_.Encode(count_virtual_blocks_, &virtual_blocks_);
  // Without blocks the column is empty; otherwise it has one extra row for the end of the last
  // block.
  enc_.Encode(count_blocks_ > 0 ? count_blocks_ + 1 : 0, &offsets_);
  // The virtual block count needs the custom header because the columnar header's row field
  // already holds the physical block count.
  block::StoreLE32(enc_.Data(), static_cast<uint32_t>(count_virtual_blocks_));
  return enc_.Finish();
}

platform::Error IndexBlockDecoder::Init(std::string_view data) {
  if (platform::Error err = bd_.Init(data, kIndexBlockCustomHeaderSize); err) return err;
  if (bd_.GetHeader().columns != kIndexColumns) {
    return errors::Newf("blob index block has %d columns; expected %d", bd_.GetHeader().columns,
                        kIndexColumns);
  }
  virtual_block_count_ = block::LoadLE32(data.data());
  // Counts beyond the int range are damage, and would overflow the row arithmetic.
  if (virtual_block_count_ >= INT32_MAX || bd_.GetHeader().rows >= INT32_MAX) {
    return errors::Newf("blob index block claims %u virtual blocks and %u blocks",
                        virtual_block_count_, bd_.GetHeader().rows);
  }
  auto vb = colblk::DecodeColumn<colblk::UnsafeUints>(bd_, kColVirtualBlocks,
                                                      static_cast<int>(virtual_block_count_),
                                                      DataType::kUint, colblk::DecodeUnsafeUints);
  if (!vb) return vb.error();
  const int blocks = bd_.Rows();
  auto offs = colblk::DecodeColumn<colblk::UnsafeUints>(
      bd_, kColOffsets, blocks > 0 ? blocks + 1 : 0, DataType::kUint, colblk::DecodeUnsafeUints);
  if (!offs) return offs.error();
  // Stored after both columns have decoded, so a failure above leaves these two views as they
  // were.
  virtual_blocks_ = *vb;
  offsets_ = *offs;
  return {};
}

platform::Result<block::Handle> IndexBlockDecoder::BlockHandle(uint32_t i) const {
  if (i >= BlockCount()) {
    return platform::Unexpected(base::CorruptionErrorf(
        "varnel: blob value block %u out of range: the file has %u blocks", i, BlockCount()));
  }
  const uint64_t start = offsets_.At(static_cast<int>(i));
  const uint64_t end = offsets_.At(static_cast<int>(i) + 1);
  // Tested in this order so that the subtraction cannot wrap. Offsets 200 and 200 + kTrailerLen
  // pass, as a block of length 0.
  if (end < start || end - start < block::kTrailerLen) {
    return platform::Unexpected(base::CorruptionErrorf(
        "varnel: blob value block %u has offsets %llu to %llu", i,
        static_cast<unsigned long long>(start), static_cast<unsigned long long>(end)));
  }
  return block::Handle{start, end - start - block::kTrailerLen};
}

platform::Result<std::pair<uint32_t, uint32_t>> IndexBlockDecoder::RemapVirtualBlockID(
    BlockID v) const {
  if (v >= virtual_block_count_) {
    return platform::Unexpected(base::CorruptionErrorf(
        "varnel: blob virtual block %u out of range: the file has %u virtual blocks", v,
        virtual_block_count_));
  }
  const uint64_t m = virtual_blocks_.At(static_cast<int>(v));
  // The first cast keeps the low 32 bits, the physical index. An unreferenced block comes back as
  // an ordinary pair, which the caller has to test for.
  return std::pair{static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32)};
}

void ValueBlockEncoder::Init() {
  values_.Init();
  enc_.Reset();
}

void ValueBlockEncoder::Reset() {
  values_.Reset();
  enc_.Reset();
}

uint32_t ValueBlockEncoder::Size() const {
  const int rows = values_.Rows();
  if (rows == 0) return 0;
  return values_.Size(rows, colblk::HeaderSize(1, 0)) + 1;
}

std::string_view ValueBlockEncoder::Finish() {
  const int rows = values_.Rows();
  enc_.Init(Size(), colblk::Header{colblk::kBlockVersion, 1, static_cast<uint32_t>(rows)}, 0);
  enc_.Encode(rows, &values_);
  return enc_.Finish();
}

platform::Error ValueBlockDecoder::Init(std::string_view data) {
  if (platform::Error err = bd_.Init(data, 0); err) return err;
  auto v = bd_.GetRawBytes(0);
  if (!v) return v.error();
  values_ = *v;
  return {};
}

platform::Result<std::string_view> ValueBlockDecoder::Value(uint64_t i) const {
  // Compared in 64 bits before the cast to int below: the fetcher passes the sum of two 32-bit
  // numbers, which may not fit in an int.
  if (i >= static_cast<uint64_t>(values_.Slices())) {
    return platform::Unexpected(
        base::CorruptionErrorf("varnel: blob value %llu out of range: the block has %d values",
                               static_cast<unsigned long long>(i), values_.Slices()));
  }
  return values_.At(static_cast<int>(i));
}

platform::Result<std::string> IndexBlockDecoder::DebugString() const {
  return colblk::DebugStringOf(*this, bd_.Data(), "index-block-decoder");
}

platform::Error IndexBlockDecoder::Describe(binfmt::Formatter* f, treeprinter::Node tp) const {
  f->SetAnchorOffset();
  treeprinter::Node n = tp.Child("index block header");
  f->HexBytesln(4, "virtual block count: %u", virtual_block_count_);
  const int blocks = bd_.Rows();
  // The header's row count fits neither column in general, so the callback supplies the same
  // lengths that Init decoded with.
  return colblk::DescribeColumns(bd_, f, n, [&](int col) {
    if (col == kColVirtualBlocks) return static_cast<int>(virtual_block_count_);
    return blocks > 0 ? blocks + 1 : 0;
  });
}

platform::Result<std::string> ValueBlockDecoder::DebugString() const {
  return colblk::DebugStringOf(*this, bd_.Data(), "blob-value-block-decoder");
}

platform::Error ValueBlockDecoder::Describe(binfmt::Formatter* f, treeprinter::Node tp) const {
  f->SetAnchorOffset();
  return colblk::DescribeColumns(bd_, f, tp.Child("blob value block header"),
                                 [&](int) { return bd_.Rows(); });
}

namespace {

// The decoder keeps views into data, so data must outlive the metadata area. An area too small for
// D is a caller's mistake and gives an assertion failure, while a failed Init counts as damage to
// the block.
template <typename D>
platform::Error InitMetadata(std::span<uint8_t> metadata, std::string_view data, const char* what) {
  if (metadata.size() < sizeof(D)) {
    return errors::AssertionFailedf("metadata area of %zu bytes is too small", metadata.size());
  }
  std::memset(metadata.data(), 0, metadata.size());
  auto* d = new (metadata.data()) D();
  if (platform::Error err = d->Init(data); err) {
    // A fresh decoder replaces the one whose Init stopped partway, so no partly set state stays in
    // the area.
    new (metadata.data()) D();
    return base::CorruptionErrorf("error initializing %s metadata: %s", what,
                                  err.Message().c_str());
  }
  return {};
}

}  // namespace

platform::Error InitIndexBlockMetadata(std::span<uint8_t> metadata, std::string_view data) {
  return InitMetadata<IndexBlockDecoder>(metadata, data, "index block");
}

platform::Error InitValueBlockMetadata(std::span<uint8_t> metadata, std::string_view data) {
  return InitMetadata<ValueBlockDecoder>(metadata, data, "blob value block");
}

}  // namespace varnel::sstable::blob
