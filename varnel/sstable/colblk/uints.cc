/*
 * Picks the narrowest useful encoding for a column of u64 values, writes the column and opens it
 * again as a view without copying. UintBuilder keeps the values in elems_ and tracks their minimum
 * and maximum, so that Set rarely has to work out the encoding anew; Size and Finish both go
 * through the same choice and therefore agree on the column's end. The decoders check that the
 * column lies within the buffer before they return a view, and the views point into that buffer,
 * which must outlive them.
 */
#include "varnel/sstable/colblk/uints.h"

#include <algorithm>

#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

std::string UintEncoding::String() const {
  if (Width() == 0) return IsDelta() ? "const" : "zero";
  return errors::Format("%db%s", Width(), IsDelta() ? ",delta" : "");
}

// A base costs 8 bytes, so for fewer than 8 rows it is used only when the narrower rows save at
// least that much. For 70000 to 70010, dw is 1 and w is 4: three rows save 9 bytes and take the
// base, two rows save 6 and stay at 4 bytes each. From 8 rows on, one byte saved per row is
// enough.
UintEncoding DetermineUintEncoding(uint64_t minimum, uint64_t maximum, int rows) {
  const int dw = ByteWidth(maximum - minimum);
  if (dw == 8) return UintEncoding::Make(8, false);
  if (dw < 8 && maximum < (uint64_t{1} << (8 * dw))) return UintEncoding::Make(dw, false);
  if (rows >= 8) return UintEncoding::Make(dw, true);
  const int w = ByteWidth(maximum);
  if (rows * (w - dw) >= 8) return UintEncoding::Make(dw, true);
  return UintEncoding::Make(w, false);
}

platform::Result<UnsafeUints> DecodeUnsafeUints(std::string_view buf, uint32_t offset, int rows,
                                                uint32_t* end) {
  if (rows == 0) {
    *end = offset;
    // An empty column has no encoding byte, so its offset may be the end of the buffer; the clamp
    // keeps the pointer inside it.
    return UnsafeUints(0, buf.data() + std::min<size_t>(offset, buf.size()), 0);
  }
  if (offset >= buf.size()) {
    return platform::Unexpected(errors::Newf("uint column at offset %u outside the block", offset));
  }
  const UintEncoding e(static_cast<uint8_t>(buf[offset]));
  if (!e.IsValid()) {
    return platform::Unexpected(errors::Newf("invalid encoding 0x%x", e.Byte()));
  }
  // Positions are summed in 64 bits, so an offset near the top of uint32_t cannot wrap and pass
  // the bounds checks.
  uint64_t p = uint64_t{offset} + 1;
  uint64_t base = 0;
  if (e.IsDelta()) {
    if (p + 8 > buf.size()) {
      return platform::Unexpected(errors::Newf("uint column base beyond the block"));
    }
    base = block::LoadLE64(buf.data() + p);
    p += 8;
  }
  const uint64_t w = e.Width();
  // Rounds up to a multiple of w, a power of two here, counted from the start of buf: with w = 4,
  // position 9 becomes 12.
  if (w > 0) p = (p + w - 1) & ~(w - 1);
  const uint64_t e_off = p + w * static_cast<uint64_t>(rows);
  if (e_off > buf.size()) {
    return platform::Unexpected(
        errors::Newf("uint column of %d rows of %d bytes beyond the block", rows, e.Width()));
  }
  *end = static_cast<uint32_t>(e_off);
  return UnsafeUints(base, buf.data() + p, e.Width());
}

platform::Result<UnsafeOffsets> DecodeUnsafeOffsets(std::string_view buf, uint32_t offset, int rows,
                                                    uint32_t* end) {
  auto u = DecodeUnsafeUints(buf, offset, rows, end);
  if (!u) return platform::Unexpected(u.error());
  if (u->Base() != 0 || u->Width() == 8) {
    return platform::Unexpected(errors::Newf("unexpected offsets encoding (base=%llu, width=%d)",
                                             static_cast<unsigned long long>(u->Base()),
                                             u->Width()));
  }
  // An offsets view reads through the same pointer: rebuild it from the uint view's position.
  const char* ptr = u->Width() == 0 ? nullptr : buf.data() + (*end - u->Width() * rows);
  return UnsafeOffsets(ptr, u->Width());
}

void UintBuilder::Init() {
  use_default_ = false;
  Reset();
}

void UintBuilder::InitWithDefault() {
  use_default_ = true;
  Reset();
}

void UintBuilder::Reset() {
  if (use_default_) {
    // Rows that are not set must read as 0, so old values are cleared and 0 counts towards the
    // minimum from the start.
    std::fill(elems_.begin(), elems_.end(), 0);
    minimum_ = 0;
    maximum_ = 0;
  } else {
    minimum_ = ~uint64_t{0};
    maximum_ = 0;
  }
  same_encoding_limit_ = 0;
  encoding_ = UintEncoding();
  encoding_row_ = 0;
}

void UintBuilder::Grow(int row) {
  size_t n = std::max<size_t>(32, 2 * elems_.size());
  while (n <= static_cast<size_t>(row)) n *= 2;
  elems_.resize(n, 0);
}

// Takes v into the bounds and notes in encoding_row_ the row from which the current encoding
// holds. The limit set here lets Set skip this work for later values: with minimum 1000 and
// maximum 1200, the one-byte delta encoding holds up to 1255.
void UintBuilder::Widen(int row, uint64_t v) {
  minimum_ = std::min(minimum_, v);
  maximum_ = std::max(maximum_, v);
  UintEncoding e = DetermineUintEncoding(minimum_, maximum_, row + 1);
  if (e != encoding_) {
    encoding_ = e;
    encoding_row_ = row;
  }
  // With 8 rows or more the encoding depends on the minimum and maximum alone: it stays while
  // the maximum keeps the width of maximum - minimum and, for an encoding without a base, its
  // own width.
  if (row + 1 < 8) {
    same_encoding_limit_ = maximum_;
    return;
  }
  const int dw = ByteWidth(maximum_ - minimum_);
  if (dw == 8) {
    same_encoding_limit_ = ~uint64_t{0};
    return;
  }
  const uint64_t span = dw == 0 ? 0 : (uint64_t{1} << (8 * dw)) - 1;
  uint64_t limit = minimum_ > ~uint64_t{0} - span ? ~uint64_t{0} : minimum_ + span;
  // Without a base the value itself must fit the width: for 10 to 200 the limit is 255, not 265.
  if (!e.IsDelta()) limit = std::min(limit, span);
  same_encoding_limit_ = std::max(limit, maximum_);
}

std::pair<UintEncoding, uint64_t> UintBuilder::DetermineEncoding(int rows) const {
  // The base may lie below the smallest value of these rows when a later row lowered minimum_; the
  // width still covers the whole range, so the rows fit.
  if (encoding_row_ < rows) {
    return {encoding_, encoding_.IsDelta() ? minimum_ : 0};
  }
  uint64_t mn = ~uint64_t{0}, mx = 0;
  for (int i = 0; i < rows; i++) {
    const uint64_t v = Get(i);
    mn = std::min(mn, v);
    mx = std::max(mx, v);
  }
  if (use_default_) mn = 0;
  UintEncoding e = DetermineUintEncoding(mn, mx, rows);
  return {e, e.IsDelta() ? mn : 0};
}

uint32_t UintBuilder::Finish(int, int rows, uint32_t offset, char* buf) {
  if (rows == 0) return offset;
  auto [e, base] = DetermineEncoding(rows);
  buf[offset] = static_cast<char>(e.Byte());
  uint32_t p = offset + 1;
  if (e.IsDelta()) {
    block::StoreLE64(buf + p, base);
    p += 8;
  }
  const int w = e.Width();
  if (w == 0) return p;
  const uint32_t start = Align(p, w);
  // The padding is cleared so that stale bytes of buf do not reach the block.
  std::memset(buf + p, 0, start - p);
  char* out = buf + start;
  for (int i = 0; i < rows; i++) {
    const uint64_t v = Get(i) - base;
    std::memcpy(out + static_cast<size_t>(i) * w, &v, w);  // little-endian: the low w bytes
  }
  return start + static_cast<uint32_t>(w) * rows;
}

void UintBuilder::WriteDebug(std::string* w, int rows) const {
  *w += errors::Format("uint: %d rows", rows);
}

}  // namespace varnel::sstable::colblk
