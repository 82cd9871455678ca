// Bitmap columns: one bit per row, with summary words for skipping empty runs.
//
//   0x01                       every row is false (the whole column)
//   0x00 | zero padding to a multiple of 8 | n = ceil(rows/64) words | ceil(n/64) summary words
//
// Row i is bit i%64 of word i/64; bit j of summary word k is set when word 64k+j is not zero.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/sstable/colblk/block.h"

namespace varnel::sstable::colblk {

inline constexpr uint32_t BitmapRequiredSize(int rows) {
  const uint32_t n = (static_cast<uint32_t>(rows) + 63) / 64;
  return 8 * (n + (n + 63) / 64);
}

class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(const uint64_t* words, int bit_count) : words_(words), bit_count_(bit_count) {}

  bool At(int i) const { return words_ != nullptr && ((words_[i >> 6] >> (i & 63)) & 1) != 0; }
  // The smallest set row >= i; BitCount() when none.
  int SeekSetBitGE(int i) const;
  // The largest set row <= i; -1 when none. REQUIRES: i < BitCount().
  int SeekSetBitLE(int i) const;
  // The smallest unset row >= i; BitCount() when none. REQUIRES: i < BitCount().
  int SeekUnsetBitGE(int i) const;
  // The largest unset row <= i; -1 when none. REQUIRES: i < BitCount().
  int SeekUnsetBitLE(int i) const;
  int BitCount() const { return bit_count_; }
  // Each word as 64 binary digits, most significant first.
  std::string String() const;

 private:
  int NumWords() const { return (bit_count_ + 63) >> 6; }
  const uint64_t* words_ = nullptr;  // words then summary words; null when all zero
  int bit_count_ = 0;
};

// Fails when the column runs past buf, its words are not 8-byte aligned in memory, or (for
// stored bytes that cannot have been written) a bit beyond rows or a summary bit disagrees
// with its word.
platform::Result<Bitmap> DecodeBitmap(std::string_view buf, uint32_t offset, int rows,
                                      uint32_t* end);

class BitmapBuilder final : public ColumnWriter {
 public:
  void Set(int i);
  // Complements the first rows bits.
  void Invert(int rows);
  uint32_t InvertedSize(int rows, uint32_t offset) const {
    return Align(offset + 1, 8) + BitmapRequiredSize(rows);
  }

  DataType GetDataType(int) const override { return DataType::kBool; }
  uint32_t Finish(int col, int rows, uint32_t offset, char* buf) override;
  int NumColumns() const override { return 1; }
  void Reset() override {
    words_.clear();
    min_non_zero_row_count_ = 0;
  }
  uint32_t Size(int rows, uint32_t offset) const override {
    if (IsZero(rows)) return offset + 1;
    return Align(offset + 1, 8) + BitmapRequiredSize(rows);
  }
  void WriteDebug(std::string* w, int) const override { *w += "bitmap"; }
  // The most bytes Size or InvertedSize gives for rows rows, padding included.
  static constexpr uint32_t SizeUpperBound(int rows) { return 8 + BitmapRequiredSize(rows); }

 private:
  bool IsZero(int rows) const {
    return min_non_zero_row_count_ == 0 || min_non_zero_row_count_ > rows;
  }
  std::vector<uint64_t> words_;
  int min_non_zero_row_count_ = 0;
};

}  // namespace varnel::sstable::colblk
