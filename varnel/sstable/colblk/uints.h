// Unsigned integer columns: one u64 per row in a fixed width of 0, 1, 2, 4 or 8 bytes,
// optionally after subtracting a base.
//
//   encoding u8 (bit 7: delta; bits 0-6: width) | [base u64, when delta] |
//   zero padding to a multiple of the width | rows × width bytes
//
// A column of zero rows occupies no bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/sstable/colblk/block.h"

namespace varnel::sstable::colblk {

class UintEncoding {
 public:
  constexpr UintEncoding() = default;
  constexpr explicit UintEncoding(uint8_t b) : b_(b) {}
  static constexpr UintEncoding Make(int width, bool delta) {
    return UintEncoding(static_cast<uint8_t>(width | (delta ? 0x80 : 0)));
  }
  constexpr bool IsDelta() const { return (b_ & 0x80) != 0; }
  constexpr int Width() const { return b_ & 0x7f; }
  constexpr uint8_t Byte() const { return b_; }
  constexpr bool IsValid() const {
    switch (b_ & 0x7f) {
      case 0:
      case 1:
      case 2:
      case 4:
        return true;
      case 8:
        return !IsDelta();
    }
    return false;
  }
  // "zero", "const", or "%db" with ",delta".
  std::string String() const;
  friend constexpr bool operator==(UintEncoding, UintEncoding) = default;

 private:
  uint8_t b_ = 0;
};

constexpr int ByteWidth(uint64_t x) {
  const int bits = 64 - std::countl_zero(x);
  if (bits == 0) return 0;
  if (bits <= 8) return 1;
  if (bits <= 16) return 2;
  if (bits <= 32) return 4;
  return 8;
}

UintEncoding DetermineUintEncoding(uint64_t minimum, uint64_t maximum, int rows);
inline UintEncoding DetermineUintEncodingNoDelta(uint64_t maximum) {
  return UintEncoding::Make(ByteWidth(maximum), false);
}
// The end offset of a column of rows rows in encoding e beginning at offset.
inline uint32_t UintColumnSize(uint32_t rows, uint32_t offset, UintEncoding e) {
  uint32_t p = offset + 1 + (e.IsDelta() ? 8 : 0);
  const uint32_t w = e.Width();
  if (w > 0) p = Align(p, w);
  return p + w * rows;
}

// Reads a little-endian value of width w (1, 2, 4 or 8) at p.
inline uint64_t LoadWidth(const char* p, int w) {
  switch (w) {
    case 1:
      return static_cast<uint8_t>(*p);
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// A decoded uint column.
class UnsafeUints {
 public:
  UnsafeUints() = default;
  UnsafeUints(uint64_t base, const char* ptr, int width) : base_(base), ptr_(ptr), width_(width) {}
  // REQUIRES: i below the decoded row count.
  uint64_t At(int i) const {
    switch (width_) {
      case 0:
        return base_;
      case 8:
        return LoadWidth(ptr_ + 8 * static_cast<size_t>(i), 8);
      default:
        return base_ + LoadWidth(ptr_ + static_cast<size_t>(i) * width_, width_);
    }
  }
  int Width() const { return width_; }
  uint64_t Base() const { return base_; }

 private:
  uint64_t base_ = 0;
  const char* ptr_ = nullptr;
  int width_ = 0;
};

platform::Result<UnsafeUints> DecodeUnsafeUints(std::string_view buf, uint32_t offset, int rows,
                                                uint32_t* end);

// A decoded offsets table: a uint column without base and of width 0, 1, 2 or 4.
class UnsafeOffsets {
 public:
  UnsafeOffsets() = default;
  UnsafeOffsets(const char* ptr, int width) : ptr_(ptr), width_(width) {}
  uint32_t At(int i) const {
    return width_ == 0
               ? 0
               : static_cast<uint32_t>(LoadWidth(ptr_ + static_cast<size_t>(i) * width_, width_));
  }
  std::pair<uint32_t, uint32_t> At2(int i) const { return {At(i), At(i + 1)}; }
  int Width() const { return width_; }

 private:
  const char* ptr_ = nullptr;
  int width_ = 0;
};

// Fails "unexpected offsets encoding (base=%d, width=%d)" for a base or a width of 8.
platform::Result<UnsafeOffsets> DecodeUnsafeOffsets(std::string_view buf, uint32_t offset, int rows,
                                                    uint32_t* end);

// Builds one uint column. Not thread-safe.
class UintBuilder final : public ColumnWriter {
 public:
  void Init();
  void InitWithDefault();
  void Set(int row, uint64_t v) {
    if (row >= static_cast<int>(elems_.size())) Grow(row);
    // From row 8 on, a value within [minimum_, same_encoding_limit_] keeps the encoding.
    if (row < 8 || v < minimum_ || v > same_encoding_limit_) {
      Widen(row, v);
    } else if (v > maximum_) {
      maximum_ = v;
    }
    elems_[row] = v;
  }
  uint64_t Get(int row) const { return row < static_cast<int>(elems_.size()) ? elems_[row] : 0; }

  DataType GetDataType(int) const override { return DataType::kUint; }
  uint32_t Finish(int col, int rows, uint32_t offset, char* buf) override;
  int NumColumns() const override { return 1; }
  void Reset() override;
  uint32_t Size(int rows, uint32_t offset) const override {
    if (rows == 0) return offset;
    // The encoding of every row so far is known; a prefix of the rows may need a narrower one.
    const UintEncoding e = encoding_row_ < rows ? encoding_ : DetermineEncoding(rows).first;
    return UintColumnSize(rows, offset, e);
  }
  void WriteDebug(std::string* w, int rows) const override;
  // The most bytes a column of rows values takes in any encoding, padding included.
  static constexpr uint32_t SizeUpperBound(uint32_t rows) { return 1 + 8 + 7 + 8 * rows; }

 private:
  std::pair<UintEncoding, uint64_t> DetermineEncoding(int rows) const;
  void Grow(int row);
  void Widen(int row, uint64_t v);

  bool use_default_ = false;
  std::vector<uint64_t> elems_;
  uint64_t minimum_ = ~uint64_t{0};
  uint64_t maximum_ = 0;
  uint64_t same_encoding_limit_ = 0;
  UintEncoding encoding_;
  int encoding_row_ = 0;
};

}  // namespace varnel::sstable::colblk
