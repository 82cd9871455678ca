/*
 * Writes and checks columns of byte strings. The builder can emit just the leading rows of what it
 * gathered; the decoder verifies the offsets once, and RawBytes then slices the data by them as
 * they are.
 */
#include "varnel/sstable/colblk/raw_bytes.h"

#include <cstring>

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

platform::Result<RawBytes> DecodeRawBytes(std::string_view buf, uint32_t offset, int rows,
                                          uint32_t* end) {
  if (rows == 0) {
    *end = offset;
    return RawBytes();
  }
  uint32_t data_start = 0;
  auto offs = DecodeUnsafeOffsets(buf, offset, rows + 1, &data_start);
  if (!offs) return platform::Unexpected(offs.error());
  // This may be above 0: in a prefix column the first offset is the block prefix's length.
  uint32_t prev = offs->At(0);
  // Offsets stored in no bytes are all zero: nothing to check, and a damaged row count would
  // otherwise make this loop run for billions of rows.
  for (int i = 1; offs->Width() != 0 && i <= rows; i++) {
    const uint32_t o = offs->At(i);
    if (o < prev) {
      return platform::Unexpected(
          errors::Newf("bytes offset %d (%u) below offset %d (%u)", i, o, i - 1, prev));
    }
    prev = o;
  }
  // The last offset is the largest, so one test covers every row; the 64-bit sum cannot wrap.
  if (uint64_t{data_start} + prev > buf.size()) {
    return platform::Unexpected(
        errors::Newf("bytes data of %u bytes at offset %u runs past the block", prev, data_start));
  }
  *end = data_start + prev;
  return RawBytes(rows, *offs, buf.data() + offset, buf.data() + data_start);
}

uint32_t RawBytesBuilder::Finish(int, int rows, uint32_t offset, char* buf) {
  if (rows == 0) return offset;
  // Bytes of the leading rows only: for ab, c, def and two rows this is 3, and the data is abc.
  const uint32_t n = static_cast<uint32_t>(offsets_.Get(rows));
  const uint32_t p = offsets_.Finish(0, rows + 1, offset, buf);
  if (n > 0) std::memcpy(buf + p, data_.data(), n);
  return p + n;
}

void RawBytesBuilder::WriteDebug(std::string* w, int) const {
  *w += errors::Format("bytes: %d rows set; %zu bytes in data", rows_, data_.size());
}

}  // namespace varnel::sstable::colblk
