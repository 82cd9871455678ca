// The container of every columnar block:
//
//   [custom header]                      the block kind's own, customHeaderSize bytes
//   version u8 | columns u16 | rows u32  (little-endian, like everything below)
//   per column: data type u8 | page offset u32 (where its encoding begins)
//   column encodings, in column order, each filling [page(i), page(i+1)) exactly
//   one trailing 0x00 byte
//
// Column encodings align their multi-byte payloads to their element width counted from the
// block's first byte; blocks are held at 8-byte aligned addresses, so aligned offsets are
// aligned addresses. Decoded columns are views into the block; nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/binfmt/binfmt.h"
#include "varnel/internal/treeprinter/treeprinter.h"

namespace varnel::sstable::colblk {

enum class DataType : uint8_t {
  kInvalid = 0,
  kBool = 1,
  kUint = 2,
  kBytes = 3,
  kPrefixBytes = 4,
};
// "invalid", "bool", "uint", "bytes", "prefixbytes"; the number for any other value.
std::string DataTypeString(DataType t);

inline constexpr uint8_t kBlockVersion = 1;
inline constexpr size_t kBlockHeaderSize = 7;
inline constexpr size_t kColumnDescriptorSize = 5;

struct Header {
  uint8_t version = 0;
  uint16_t columns = 0;
  uint32_t rows = 0;

  void Encode(char* buf) const;
  // REQUIRES: buf holds 7 bytes.
  static Header Decode(const char* buf);
  // "Version=%v; Columns=%d; Rows=%d".
  std::string String() const;
};

constexpr uint32_t HeaderSize(int columns, uint32_t custom_header_size) {
  return custom_header_size + kBlockHeaderSize + kColumnDescriptorSize * columns;
}

constexpr uint32_t Align(uint32_t x, uint32_t a) { return (x + a - 1) & ~(a - 1); }

// A byte buffer whose first byte is 8-byte aligned, for block bytes.
class AlignedBuf {
 public:
  char* data() { return reinterpret_cast<char*>(words_.get()); }
  const char* data() const { return reinterpret_cast<const char*>(words_.get()); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_words_ * 8; }
  // Sets the length to n; when it grows beyond the capacity the buffer is replaced (contents
  // not kept). Bytes are zeroed.
  void ResizeZeroed(size_t n);
  void Release() {
    words_.reset();
    cap_words_ = 0;
    size_ = 0;
  }
  std::string_view view() const { return std::string_view(data(), size_); }

 private:
  std::unique_ptr<uint64_t[]> words_;
  size_t cap_words_ = 0;
  size_t size_ = 0;
};

// What every column builder offers to the block encoder.
class ColumnWriter {
 public:
  virtual ~ColumnWriter() = default;
  virtual DataType GetDataType(int col) const = 0;
  // Writes the encoding of column col for the first rows rows at buf + offset; returns the
  // offset just past it.
  virtual uint32_t Finish(int col, int rows, uint32_t offset, char* buf) = 0;
  virtual int NumColumns() const = 0;
  virtual void Reset() = 0;
  // The offset just past the encoding of the first rows rows if it began at offset (alignment
  // depends on the absolute offset: sizes are chained, never added).
  virtual uint32_t Size(int rows, uint32_t offset) const = 0;
  virtual void WriteDebug(std::string* w, int rows) const = 0;
};

// Lays out one block at a time in a buffer of the final size. Not thread-safe.
class BlockEncoder {
 public:
  // size: the final block length, chained through the writers' Size from HeaderSize, plus 1.
  void Init(size_t size, Header h, uint32_t custom_header_size);
  void Encode(int rows, ColumnWriter* w);
  // Writes the trailing byte; panics "expected pageOffset=%d to equal size=%d" when the sizes
  // the writers gave disagree with what they wrote. The block is valid until the next Init.
  std::string_view Finish();
  void Reset();
  char* Data() { return buf_.data(); }

 private:
  AlignedBuf buf_;
  uint32_t header_offset_ = 0;
  uint32_t page_offset_ = 0;
};

class UnsafeUints;
class UnsafeOffsets;
class Bitmap;
class RawBytes;
class PrefixBytes;

// A view of one block; owns nothing. Column accessors check the column's index, type and that
// its encoding fills its range exactly: a damaged block gives an error, never a read outside.
class BlockDecoder {
 public:
  // Fails when data is shorter than its headers or the page offsets are out of order or
  // outside the block.
  [[nodiscard]] platform::Error Init(std::string_view data, uint32_t custom_header_size);
  int Rows() const { return static_cast<int>(header_.rows); }
  const Header& GetHeader() const { return header_; }
  DataType GetDataType(int col) const;
  std::string_view Data() const { return std::string_view(data_, len_); }
  uint32_t CustomHeaderSize() const { return custom_header_size_; }

  platform::Result<UnsafeUints> Uints(int col) const;
  platform::Result<Bitmap> GetBitmap(int col) const;
  platform::Result<RawBytes> GetRawBytes(int col) const;
  platform::Result<PrefixBytes> GetPrefixBytes(int col) const;

  // The page offset of column col; the trailing byte's offset for col = Columns.
  uint32_t PageStart(int col) const;
  // The common checks of the typed accessors, for block kinds that decode with row counts of
  // their own.
  platform::Error CheckColumn(int col, DataType want) const;
  platform::Error CheckEnd(int col, uint32_t end) const;

  // Debug dumps of the block's bytes. The formatter stands at the block header (past the
  // custom header) for HeaderToBinFormatter and at the column's page for ColumnToBinFormatter;
  // its anchor is the block's first byte.
  platform::Result<std::string> FormattedString() const;
  void HeaderToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp) const;
  platform::Error ColumnToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int col,
                                       int rows) const;

 private:
  const char* data_ = nullptr;
  uint32_t len_ = 0;
  Header header_;
  uint32_t custom_header_size_ = 0;
};

// Decodes column col of type t with a row count of the block kind's own (the typed accessors
// use the header's), checking that the encoding fills the column's range exactly.
template <typename View, typename Decode>
platform::Result<View> DecodeColumn(const BlockDecoder& d, int col, int rows, DataType t,
                                    Decode decode) {
  if (platform::Error err = d.CheckColumn(col, t); err) return platform::Unexpected(err);
  std::string_view limited = d.Data().substr(0, d.PageStart(col + 1));
  uint32_t end = 0;
  auto v = decode(limited, d.PageStart(col), rows, &end);
  if (!v) return platform::Unexpected(v.error());
  if (platform::Error err = d.CheckEnd(col, end); err) return platform::Unexpected(err);
  return v;
}

}  // namespace varnel::sstable::colblk
