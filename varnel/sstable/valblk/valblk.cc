/*
 * Encodes and decodes value handles and the value-block index, and builds both while a table is
 * written. Added values gather in one buffer, which is compressed into a numbered block when the
 * flush governor says so; finished blocks stay in memory until Finish writes them, followed by an
 * index of fixed-width rows. Fixed widths let a lookup compute a row's position, and the block
 * number stored in each row is checked against that position. Offsets are relative to the first
 * value block until Finish learns where that block lands in the file.
 */
#include "varnel/sstable/valblk/valblk.h"

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/blockkind/blockkind.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::valblk {

namespace errors = platform::errors;
using block::GetUvarint32;
using block::PutUvarint;

namespace {

// Fewest bytes that hold v: 255 gives 1, 256 gives 2, and 0 still takes 1. Stopping at 8 also
// keeps the shift below 64 bits, where it would be undefined.
int ByteLen(uint64_t v) {
  int n = 1;
  while (n < 8 && v >= (uint64_t{1} << (8 * n))) n++;
  return n;
}

uint64_t LoadWidth(const char* p, int w) {
  uint64_t v = 0;
  // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
  // bytes. With w = 3, the bytes 70 11 01 (hex) load as 0x011170, or 70000.
  for (int i = 0; i < w; i++) v |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

// One index row: the block number, then the block's offset and length, each in its own width.
block::Handle DecodeRow(const char* p, const IndexHandle& h, uint64_t* block_num) {
  *block_num = LoadWidth(p, h.block_num_byte_length);
  p += h.block_num_byte_length;
  const uint64_t offset = LoadWidth(p, h.block_offset_byte_length);
  p += h.block_offset_byte_length;
  return block::Handle{offset, LoadWidth(p, h.block_length_byte_length)};
}

void StoreWidth(char* p, uint64_t v, int w) {
  for (int i = 0; i < w; i++) p[i] = static_cast<char>(v >> (8 * i));
}

platform::Error BadHandle(std::string_view b) {
  return base::CorruptionErrorf("invalid value handle %s", platform::text::Hex(b).c_str());
}

}  // namespace

size_t EncodeHandle(char* dst, const Handle& h) {
  char* p = PutUvarint(dst, h.value_len);
  p = PutUvarint(p, h.block_num);
  p = PutUvarint(p, h.offset_in_block);
  return p - dst;
}

platform::Result<std::pair<uint32_t, std::string_view>> DecodeLenFromHandle(std::string_view b) {
  uint32_t n = 0;
  const char* p = GetUvarint32(b.data(), b.data() + b.size(), &n);
  if (p == nullptr) return platform::Unexpected(BadHandle(b));
  // The rest is a view into b, so it lives no longer than the caller's bytes.
  return std::pair{n, b.substr(p - b.data())};
}

platform::Result<Handle> DecodeRemainingHandle(std::string_view b) {
  Handle h;
  const char* end = b.data() + b.size();
  const char* p = GetUvarint32(b.data(), end, &h.block_num);
  if (p != nullptr) p = GetUvarint32(p, end, &h.offset_in_block);
  if (p == nullptr) return platform::Unexpected(BadHandle(b));
  return h;
}

platform::Result<Handle> DecodeHandle(std::string_view b) {
  auto l = DecodeLenFromHandle(b);
  if (!l) return platform::Unexpected(l.error());
  auto h = DecodeRemainingHandle(l->second);
  // The error is built again from b so that its message shows the whole handle, not just the part
  // after the length.
  if (!h) return platform::Unexpected(BadHandle(b));
  h->value_len = l->first;
  return h;
}

std::string IndexHandle::String() const {
  return errors::Format("{Handle: {%llu,%llu}, DataLens:(%d,%d,%d)}",
                        static_cast<unsigned long long>(handle.offset),
                        static_cast<unsigned long long>(handle.length), block_num_byte_length,
                        block_offset_byte_length, block_length_byte_length);
}

size_t EncodeIndexHandle(char* dst, const IndexHandle& h) {
  size_t n = h.handle.EncodeVarints(dst);
  dst[n++] = static_cast<char>(h.block_num_byte_length);
  dst[n++] = static_cast<char>(h.block_offset_byte_length);
  dst[n++] = static_cast<char>(h.block_length_byte_length);
  return n;
}

platform::Result<std::pair<IndexHandle, size_t>> DecodeIndexHandle(std::string_view b) {
  const block::DecodedHandle d = block::DecodeHandle(b);
  auto bad = [&] {
    return platform::Unexpected(
        base::CorruptionErrorf("bad BlockHandle %s", platform::text::Hex(b).c_str()));
  };
  // The size must match exactly, so both missing width bytes and trailing bytes are rejected
  // before b is indexed.
  if (d.n == 0 || b.size() != d.n + 3) return bad();
  IndexHandle h;
  h.handle = d.handle;
  h.block_num_byte_length = static_cast<uint8_t>(b[d.n]);
  h.block_offset_byte_length = static_cast<uint8_t>(b[d.n + 1]);
  h.block_length_byte_length = static_cast<uint8_t>(b[d.n + 2]);
  // Widths outside 1-8 cannot be read into 64 bits, and a zero row width never advances.
  for (uint8_t w :
       {h.block_num_byte_length, h.block_offset_byte_length, h.block_length_byte_length}) {
    if (w < 1 || w > 8) return bad();
  }
  return std::pair{h, d.n + 3};
}

platform::Result<std::vector<block::Handle>> DecodeIndex(std::string_view index,
                                                         const IndexHandle& h) {
  const size_t w = h.RowWidth();
  // DecodeIndexHandle never yields width 0, but a default IndexHandle has it, and the loop below
  // would then never advance. Hence an assertion error and not a corruption error.
  if (w == 0) return platform::Unexpected(errors::AssertionFailedf("value index row width 0"));
  std::vector<block::Handle> out;
  for (size_t j = 0, off = 0; off < index.size(); j++, off += w) {
    if (index.size() - off < w) {
      return platform::Unexpected(base::CorruptionErrorf(
          "remaining value index block %zu does not contain a full entry of length %zu",
          index.size() - off, w));
    }
    uint64_t num;
    const block::Handle bh = DecodeRow(index.data() + off, h, &num);
    // Rows must be numbered 0, 1, 2 and so on without gaps, so a handle's place in the result is
    // its block number.
    if (num != j) {
      return platform::Unexpected(base::CorruptionErrorf("unexpected block num %llu, expected %zu",
                                                         static_cast<unsigned long long>(num), j));
    }
    out.push_back(bh);
  }
  return out;
}

platform::Result<block::Handle> DecodeBlockHandleFromIndex(std::string_view index,
                                                           uint32_t block_num,
                                                           const IndexHandle& h) {
  const uint64_t w = h.RowWidth();
  // Computed in 64 bits, since a damaged handle can carry any 32-bit block number. With widths 1,
  // 3 and 1, block 2 starts at byte 10 and needs an index of at least 15 bytes.
  const uint64_t start = uint64_t{block_num} * w;
  if (w == 0 || start + w > index.size()) {
    return platform::Unexpected(base::CorruptionErrorf(
        "index entry out of bounds: offset %llu length %llu block length %zu",
        static_cast<unsigned long long>(start), static_cast<unsigned long long>(w), index.size()));
  }
  uint64_t num;
  const block::Handle bh = DecodeRow(index.data() + start, h, &num);
  if (num != block_num) {
    return platform::Unexpected(base::CorruptionErrorf(
        "expected block num %u but found %llu", block_num, static_cast<unsigned long long>(num)));
  }
  return bh;
}

Writer::Writer(block::FlushGovernor flush, block::Compressor* compressor, block::Checksummer* cs,
               std::function<void(size_t)> block_finished)
    : flush_(flush),
      block_finished_(std::move(block_finished)),
      compressor_(compressor),
      checksummer_(cs),
      buf_(block::TempBuffer::Take()) {}

Handle Writer::AddValue(std::string_view v) {
  num_values_++;
  const int64_t before = static_cast<int64_t>(buf_->Size());
  // An empty buffer is never flushed, so no empty block arises, and a value of any size can start
  // a block. Values are not split across blocks.
  if (before > 0 && flush_.ShouldFlush(before, before + static_cast<int64_t>(v.size()))) {
    CompressAndFlush();
  }
  // Built after the possible flush: blocks_.size() is the number the current block will get, and
  // the buffer size is where v will begin. After a flush the offset is 0.
  Handle h{static_cast<uint32_t>(v.size()), static_cast<uint32_t>(blocks_.size()),
           static_cast<uint32_t>(buf_->Size())};
  buf_->Append(v);
  return h;
}

void Writer::CompressAndFlush() {
  auto [tb, pb] = block::CompressAndChecksumToTempBuffer(
      buf_->Data(), block::blockkind::kSSTableValue, compressor_, checksummer_);
  buf_->Reset();
  // The offset is the total before this block is added. If the first two blocks take 105 and 205
  // bytes with trailers, the three first offsets are 0, 105 and 310. The handle's length leaves
  // the trailer out.
  const block::Handle h{total_block_bytes_, pb.LengthWithoutTrailer()};
  total_block_bytes_ += pb.LengthWithTrailer();
  if (block_finished_) block_finished_(pb.LengthWithoutTrailer());
  blocks_.push_back(BufferedBlock{std::move(pb), std::move(tb), h});
}

platform::Result<std::pair<IndexHandle, WriterStats>> Writer::Finish(LayoutWriter* layout,
                                                                     uint64_t file_offset) {
  if (buf_->Size() > 0) CompressAndFlush();
  if (blocks_.empty()) return std::pair{IndexHandle{}, WriterStats{}};
  uint64_t max_len = 0;
  for (BufferedBlock& b : blocks_) {
    auto r = layout->WriteValueBlock(b.block);
    if (!r) return platform::Unexpected(r.error());
    // Changes the stored handle in place, so a second Finish over the same blocks would shift the
    // offsets twice.
    b.handle.offset += file_offset;
    max_len = std::max(max_len, b.handle.length);
  }
  IndexHandle ih;
  ih.block_num_byte_length = static_cast<uint8_t>(ByteLen(blocks_.size() - 1));
  // Offsets grow from block to block, so the last is the largest; lengths follow no order and need
  // max_len. For 3 blocks with last offset 70000 and longest length 300, the widths are 1, 3 and
  // 2, making 18 bytes of rows.
  ih.block_offset_byte_length = static_cast<uint8_t>(ByteLen(blocks_.back().handle.offset));
  ih.block_length_byte_length = static_cast<uint8_t>(ByteLen(max_len));
  const size_t w = ih.RowWidth();
  // The value buffer is free for reuse here, as its last values were flushed above.
  buf_->Resize(blocks_.size() * w);
  char* p = buf_->Buf()->data();
  for (size_t i = 0; i < blocks_.size(); i++) {
    StoreWidth(p, i, ih.block_num_byte_length);
    p += ih.block_num_byte_length;
    StoreWidth(p, blocks_[i].handle.offset, ih.block_offset_byte_length);
    p += ih.block_offset_byte_length;
    StoreWidth(p, blocks_[i].handle.length, ih.block_length_byte_length);
    p += ih.block_length_byte_length;
  }
  if (p != buf_->Buf()->data() + buf_->Size()) platform::ThrowPanic("incorrect length calculation");
  auto [tb, pb] = block::CopyAndChecksumToTempBuffer(buf_->Data(), block::blockkind::kMetadata,
                                                     compressor_, checksummer_);
  // total_block_bytes_ counts trailers, so the index starts right after the last block's trailer.
  ih.handle = {file_offset + total_block_bytes_, pb.LengthWithoutTrailer()};
  auto r = layout->WriteValueIndexBlock(pb, ih);
  const size_t index_len = pb.LengthWithoutTrailer();
  // Released before r is checked, so the buffer goes back to the pool on failure too; the index
  // length is read beforehand.
  block::TempBuffer::Release(std::move(tb));
  if (!r) return platform::Unexpected(r.error());
  return std::pair{ih, WriterStats{blocks_.size(), num_values_,
                                   index_len + total_block_bytes_ + block::kTrailerLen}};
}

void Writer::Release() {
  for (BufferedBlock& b : blocks_) block::TempBuffer::Release(std::move(b.buf));
  blocks_.clear();
  // The test lets the destructor run Release again after an explicit call. AddValue and Size use
  // buf_ unchecked, so neither may follow Release.
  if (buf_) block::TempBuffer::Release(std::move(buf_));
  total_block_bytes_ = 0;
  num_values_ = 0;
}

}  // namespace varnel::sstable::valblk
