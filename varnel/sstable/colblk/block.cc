/*
 * Writes and reads the container around column encodings. BlockEncoder needs Init, then Encode for
 * the columns in order, then Finish; it moves one cursor over the descriptors and one over the
 * pages, in a zeroed buffer of the final size. BlockDecoder checks the header and page offsets
 * once in Init, and the typed accessors rely on that when they cut out a column, decode it and
 * compare where it ended.
 */
#include "varnel/sstable/colblk/block.h"

#include <cstdint>
#include <cstring>

#include "varnel/sstable/block/varint.h"
#include "varnel/sstable/colblk/bitmap.h"
#include "varnel/sstable/colblk/prefix_bytes.h"
#include "varnel/sstable/colblk/raw_bytes.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {

namespace errors = platform::errors;
using block::LoadLE16;
using block::LoadLE32;
using block::StoreLE16;
using block::StoreLE32;

std::string DataTypeString(DataType t) {
  switch (t) {
    case DataType::kInvalid:
      return "invalid";
    case DataType::kBool:
      return "bool";
    case DataType::kUint:
      return "uint";
    case DataType::kBytes:
      return "bytes";
    case DataType::kPrefixBytes:
      return "prefixbytes";
  }
  return std::to_string(static_cast<int>(t));
}

void Header::Encode(char* buf) const {
  buf[0] = static_cast<char>(version);
  StoreLE16(buf + 1, columns);
  StoreLE32(buf + 3, rows);
}

Header Header::Decode(const char* buf) {
  return Header{static_cast<uint8_t>(buf[0]), LoadLE16(buf + 1), LoadLE32(buf + 3)};
}

std::string Header::String() const {
  return errors::Format("Version=%d; Columns=%d; Rows=%u", version, columns, rows);
}

void AlignedBuf::ResizeZeroed(size_t n) {
  // Rounds up to whole words, so 9 bytes take 2 words. A buffer that is large enough is kept, and
  // only the words in use are cleared.
  const size_t words = (n + 7) / 8;
  if (words > cap_words_) {
    words_ = std::make_unique<uint64_t[]>(words);  // value-initialised: zero
    cap_words_ = words;
  } else if (words > 0) {
    std::memset(words_.get(), 0, words * 8);
  }
  size_ = n;
}

void BlockEncoder::Init(size_t size, Header h, uint32_t custom_header_size) {
  buf_.ResizeZeroed(size);
  // The cursors start at the first descriptor and just past the last: 7 and 17 with 2 columns and
  // no custom header. The writers must supply h.columns columns between them, since one more would
  // put its descriptor over the first page.
  header_offset_ = custom_header_size + kBlockHeaderSize;
  page_offset_ = HeaderSize(h.columns, custom_header_size);
  h.Encode(buf_.data() + custom_header_size);
}

void BlockEncoder::Encode(int rows, ColumnWriter* w) {
  for (int i = 0; i < w->NumColumns(); i++) {
    buf_.data()[header_offset_] = static_cast<char>(w->GetDataType(i));
    // The page offset is stored before Finish advances it, since Finish returns where the next
    // column begins.
    StoreLE32(buf_.data() + header_offset_ + 1, page_offset_);
    header_offset_ += kColumnDescriptorSize;
    page_offset_ = w->Finish(i, rows, page_offset_, buf_.data());
  }
}

std::string_view BlockEncoder::Finish() {
  if (page_offset_ + 1 != buf_.size()) {
    platform::Panicf("expected pageOffset=%u to equal size=%zu", page_offset_ + 1, buf_.size());
  }
  buf_.data()[page_offset_++] = 0;
  return buf_.view();
}

void BlockEncoder::Reset() {
  if (buf_.capacity() > 0x40000) buf_.Release();
  header_offset_ = 0;
  page_offset_ = 0;
}

platform::Error BlockDecoder::Init(std::string_view data, uint32_t custom_header_size) {
  if (data.size() > UINT32_MAX) return errors::Newf("block of %zu bytes is too long", data.size());
  // The shortest block is its custom header, the 7 header bytes and the trailing byte; the sum is
  // 64-bit so that a large custom header size cannot wrap.
  if (data.size() < uint64_t{custom_header_size} + kBlockHeaderSize + 1) {
    return errors::Newf("block of %zu bytes is shorter than its header", data.size());
  }
  data_ = data.data();
  len_ = static_cast<uint32_t>(data.size());
  custom_header_size_ = custom_header_size;
  header_ = Header::Decode(data_ + custom_header_size);
  // Rows are counted in ints, and byte columns hold one offset more than there are rows.
  if (header_.rows >= INT32_MAX) return errors::Newf("block of %u rows is too long", header_.rows);
  const uint64_t hs = uint64_t{custom_header_size} + kBlockHeaderSize +
                      uint64_t{kColumnDescriptorSize} * header_.columns;
  if (hs + 1 > len_) {
    return errors::Newf("block of %u bytes is too short for %d column descriptors", len_,
                        header_.columns);
  }
  // Page offsets must lie in order between the descriptors and the trailing byte, so that
  // every column's range is inside the block.
  uint32_t prev = static_cast<uint32_t>(hs);
  for (int i = 0; i < header_.columns; i++) {
    const uint32_t p = PageStart(i);
    // Equal offsets pass because a column may take no bytes, as a uint column of zero rows does.
    // Starting prev at the end of the descriptors keeps pages from overlapping them.
    if (p < prev || p > len_ - 1) {
      return errors::Newf("column %d page offset %u out of range [%u, %u]", i, p, prev, len_ - 1);
    }
    prev = p;
  }
  return {};
}

DataType BlockDecoder::GetDataType(int col) const {
  return static_cast<DataType>(
      data_[custom_header_size_ + kBlockHeaderSize + kColumnDescriptorSize * col]);
}

uint32_t BlockDecoder::PageStart(int col) const {
  // The trailing byte's offset serves as the end of the last column, so callers can ask for col +
  // 1 without a special case.
  if (col >= header_.columns) return len_ - 1;
  return LoadLE32(data_ + custom_header_size_ + kBlockHeaderSize + kColumnDescriptorSize * col + 1);
}

platform::Error BlockDecoder::CheckColumn(int col, DataType want) const {
  // The index is checked first because GetDataType reads its descriptor without a check.
  if (col < 0 || col >= header_.columns) {
    return errors::Newf("column %d is out of range [0, %d)", col, header_.columns);
  }
  if (DataType t = GetDataType(col); t != want) {
    return errors::Newf("column %d is type %s; not %s", col, DataTypeString(t).c_str(),
                        DataTypeString(want).c_str());
  }
  return {};
}

platform::Error BlockDecoder::CheckEnd(int col, uint32_t end) const {
  if (end != PageStart(col + 1)) {
    return errors::Newf("column %d decoded to offset %u; expected %u", col, end,
                        PageStart(col + 1));
  }
  return {};
}

platform::Result<UnsafeUints> BlockDecoder::Uints(int col) const {
  return DecodeColumn<UnsafeUints>(*this, col, Rows(), DataType::kUint, DecodeUnsafeUints);
}
// DecodeColumn passes the block cut off at the next column's page, with offsets still counted from
// the block's first byte, so the length check in DecodeBitmap stops at this column's own end.
platform::Result<Bitmap> BlockDecoder::GetBitmap(int col) const {
  return DecodeColumn<Bitmap>(*this, col, Rows(), DataType::kBool, DecodeBitmap);
}
platform::Result<RawBytes> BlockDecoder::GetRawBytes(int col) const {
  return DecodeColumn<RawBytes>(*this, col, Rows(), DataType::kBytes, DecodeRawBytes);
}
platform::Result<PrefixBytes> BlockDecoder::GetPrefixBytes(int col) const {
  return DecodeColumn<PrefixBytes>(*this, col, Rows(), DataType::kPrefixBytes, DecodePrefixBytes);
}

}  // namespace varnel::sstable::colblk
