// Raw bytes columns: one byte string per row.
//
//   offsets: a uint column of rows+1 values o[0..rows], no base, width 0/1/2/4, o[0] = 0
//   data:    the rows end to end; row i is data[o[i], o[i+1])
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {

class RawBytes {
 public:
  RawBytes() = default;
  RawBytes(int slices, UnsafeOffsets offsets, const char* start, const char* data)
      : slices_(slices), offsets_(offsets), start_(start), data_(data) {}

  // Row i, a view into the block. REQUIRES: i < Slices().
  std::string_view At(int i) const {
    auto [s, e] = offsets_.At2(i);
    return std::string_view(data_ + s, e - s);
  }
  std::string_view Slice(uint32_t start, uint32_t end) const {
    return std::string_view(data_ + start, end - start);
  }
  std::pair<uint32_t, uint32_t> Offsets(int i) const { return offsets_.At2(i); }
  int Slices() const { return slices_; }
  const char* DataStart() const { return data_; }

 private:
  int slices_ = 0;
  UnsafeOffsets offsets_;
  [[maybe_unused]] const char* start_ = nullptr;
  const char* data_ = nullptr;
};

// Checks that the offsets never decrease, so that no row reaches outside the column.
platform::Result<RawBytes> DecodeRawBytes(std::string_view buf, uint32_t offset, int rows,
                                          uint32_t* end);

class RawBytesBuilder final : public ColumnWriter {
 public:
  void Init() {
    offsets_.Init();
    Reset();
  }
  void Put(std::string_view b) {
    data_.append(b);
    rows_++;
    offsets_.Set(rows_, data_.size());
  }
  void PutConcat(std::string_view a, std::string_view b) {
    data_.append(a);
    data_.append(b);
    rows_++;
    offsets_.Set(rows_, data_.size());
  }
  int Rows() const { return rows_; }
  // Row i as stored; valid until the next Put or Reset.
  std::string_view UnsafeGet(int i) const {
    if (rows_ == 0) return {};
    const uint64_t s = offsets_.Get(i), e = offsets_.Get(i + 1);
    return std::string_view(data_).substr(s, e - s);
  }

  DataType GetDataType(int) const override { return DataType::kBytes; }
  uint32_t Finish(int col, int rows, uint32_t offset, char* buf) override;
  int NumColumns() const override { return 1; }
  void Reset() override {
    rows_ = 0;
    data_.clear();
    offsets_.Reset();
    offsets_.Set(0, 0);
  }
  uint32_t Size(int rows, uint32_t offset) const override {
    if (rows == 0) return offset;
    return offsets_.Size(rows + 1, offset) + static_cast<uint32_t>(offsets_.Get(rows));
  }
  void WriteDebug(std::string* w, int rows) const override;
  // At least Size(Rows(), offset): offsets of at most 4 bytes, padding included, and the data.
  uint32_t SizeUpperBound(int rows, uint32_t offset) const {
    if (rows == 0) return offset;
    return offset + 4 + 4 * (static_cast<uint32_t>(rows) + 1) + static_cast<uint32_t>(data_.size());
  }

 private:
  int rows_ = 0;
  std::string data_;
  UintBuilder offsets_;
};

}  // namespace varnel::sstable::colblk
