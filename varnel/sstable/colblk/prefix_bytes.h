// Prefix bytes columns: sorted byte strings with a block-wide shared prefix, a prefix per
// bundle of 2^shift rows, and duplicates stored as empty suffixes.
//
//   shift u8 | offsets: uint column of rows+bundles+1 values, no base | data
//
//   data[0, o[0])                 the block prefix
//   slice j = data[o[j], o[j+1])  for j < rows + bundles
//   slice b*(S+1)                 bundle b's prefix, less the block prefix
//   slice r + r/S + 1             row r's suffix, less both prefixes; empty on a row that is
//                                 not first in its bundle: the row repeats the previous one
//
// A single-row column keeps its whole string as the block prefix.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/raw_bytes.h"

namespace varnel::sstable::colblk {

class PrefixBytes;

// Copies n bytes with fixed-size moves for the short strings keys are made of.
inline void CopyKeyBytes(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(dst, src, n);
      return;
    }
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(dst, src, 2);
    std::memcpy(dst + n - 2, src + n - 2, 2);
  } else if (n == 1) {
    *dst = *src;
  }
}

// Rebuilds row strings one after another; Data()[0, Len()) is the current row's string behind
// the synthetic prefix. Bytes the caller writes after Len() (through Room) are its own.
class PrefixBytesIter {
 public:
  void Init(size_t max_len, std::string_view synthetic_prefix);
  size_t Len() const { return len_; }
  std::string_view Current() const { return std::string_view(buf_.data(), len_); }
  // The buffer, with room for n bytes; its first Len() bytes are kept. Views of it end when it
  // grows.
  char* Room(size_t n) {
    if (n > buf_.size()) Grow(n);
    return buf_.data();
  }

 private:
  friend class PrefixBytes;
  void Grow(size_t n);

  std::string buf_;  // its size is the room in use; never less than len_
  size_t len_ = 0;
  size_t synthetic_prefix_len_ = 0;
  size_t shared_and_bundle_prefix_len_ = 0;
  int offset_index_ = 0;
  int next_bundle_offset_index_ = 0;
};

class PrefixBytes {
 public:
  PrefixBytes() = default;

  int Rows() const { return rows_; }
  int BundleCount() const { return BundleCountFor(rows_); }
  std::string_view SharedPrefix() const { return raw_.Slice(0, shared_prefix_len_); }
  std::string_view BundlePrefix(int b) const { return raw_.At(b * (BundleSize() + 1)); }
  std::string_view RowBundlePrefix(int r) const { return raw_.At(BundleOffsetIndexForRow(r)); }
  std::string_view RowSuffix(int r) const;
  std::string_view UnsafeFirstSlice() const { return raw_.Slice(0, raw_.Offsets(1).second); }
  // A copy of row r's string.
  std::string At(int r) const;

  // The first row whose string is >= key, and whether it equals key; (Rows(), false) when
  // every string is smaller.
  std::pair<int, bool> Search(std::string_view key) const;

  void SetAt(PrefixBytesIter* it, int r) const;
  // REQUIRES: the iterator is not on the last row.
  void SetNext(PrefixBytesIter* it) const {
    const int i = ++it->offset_index_;
    if (i >= it->next_bundle_offset_index_) return SetNextBundle(it);
    const auto [s, e] = raw_.Offsets(i);
    if (s == e) return;  // a duplicate of the previous row
    const size_t at = it->shared_and_bundle_prefix_len_;
    char* b = it->Room(at + (e - s));
    CopyKeyBytes(b + at, raw_.DataStart() + s, e - s);
    it->len_ = at + (e - s);
  }

 private:
  friend platform::Result<PrefixBytes> DecodePrefixBytes(std::string_view, uint32_t, int,
                                                         uint32_t*);
  int BundleSize() const { return 1 << shift_; }
  int BundleCountFor(int rows) const { return ((rows - 1) >> shift_) + 1; }
  int BundleOffsetIndexForRow(int r) const { return (r & ~(BundleSize() - 1)) + (r >> shift_); }
  int RowSuffixIndex(int r) const { return r + (r >> shift_) + 1; }
  // SetNext onto the first row of the next bundle.
  void SetNextBundle(PrefixBytesIter* it) const;
  // The iterator's key after its synthetic prefix: the shared prefix, bundle prefix and suffix.
  void SetKey(PrefixBytesIter* it, std::string_view bundle, std::string_view suffix) const;

  uint32_t shift_ = 0;
  int rows_ = 0;
  uint32_t shared_prefix_len_ = 0;
  RawBytes raw_;
};

// Fails on zero rows ("empty PrefixBytes"), a shift byte of 32 or more, and the failures of
// the offsets and data (DecodeRawBytes).
platform::Result<PrefixBytes> DecodePrefixBytes(std::string_view buf, uint32_t offset, int rows,
                                                uint32_t* end);

class PrefixBytesBuilder final : public ColumnWriter {
 public:
  // Panics "prefixbytes bundle size %d is not a power of 2".
  void Init(int bundle_size);
  // Appends the next string; shared is its common prefix length with the previous string.
  // Strings arrive in ascending order.
  void Put(std::string_view key, int shared);
  // String i, for the last two only; a view into the builder.
  std::string_view UnsafeGet(int i) const;
  int Rows() const { return n_keys_; }
  int BundleSize() const { return bundle_size_; }

  DataType GetDataType(int) const override { return DataType::kPrefixBytes; }
  uint32_t Finish(int col, int rows, uint32_t offset, char* buf) override;
  int NumColumns() const override { return 1; }
  void Reset() override;
  uint32_t Size(int rows, uint32_t offset) const override;
  void WriteDebug(std::string* w, int rows) const override;
  // At least Size(Rows(), offset): offsets of at most 4 bytes for every row and bundle, padding
  // included, and every distinct string whole.
  uint32_t SizeUpperBound(int rows, uint32_t offset) const {
    if (rows == 0) return offset;
    const uint32_t slices = 2 * static_cast<uint32_t>(rows) + 1;  // rows, bundles, the end
    return offset + 2 + 3 + 4 * slices + static_cast<uint32_t>(data_.size());
  }

 private:
  struct Sizing {
    uint32_t last_key_off = 0;
    int offset_count = 0;
    uint32_t block_prefix_len = 0;
    uint32_t current_bundle_distinct_len = 0;
    int current_bundle_distinct_keys = 0;
    uint32_t current_bundle_prefix_len = 0;
    int current_bundle_prefix_offset = 0;
    uint32_t compressed_data_len = 0;
    int offset_width = 0;
  };
  void AddOffset(uint32_t v) { offsets_.push_back(v); }

  uint32_t shift_ = 0;
  int bundle_size_ = 0;
  std::string data_;
  int n_keys_ = 0;
  std::vector<uint32_t> offsets_;
  uint32_t completed_bundle_len_ = 0;
  Sizing sizings_[2];
  uint32_t max_shared_ = 65535;
};

}  // namespace varnel::sstable::colblk
