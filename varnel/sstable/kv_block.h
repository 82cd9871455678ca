// Columnar key/value blocks, the meta-index and properties blocks of the columnar formats:
// the block header (no custom header) and two raw-bytes columns, keys then values.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/raw_bytes.h"

namespace varnel::sstable {

// Builds one block at a time. Not thread-safe.
class KeyValueBlockWriter {
 public:
  void Init() {
    keys_.Init();
    values_.Init();
    rows_ = 0;
  }
  void AddKV(std::string_view key, std::string_view value) {
    keys_.Put(key);
    values_.Put(value);
    rows_++;
  }
  int Rows() const { return rows_; }
  // The block of the first rows rows; valid until the next Finish or Init.
  std::string_view Finish(int rows);

 private:
  colblk::RawBytesBuilder keys_;
  colblk::RawBytesBuilder values_;
  int rows_ = 0;
  colblk::BlockEncoder enc_;
};

// A view of one block; owns nothing.
class KeyValueBlockDecoder {
 public:
  // Refuses blocks whose header or columns do not decode.
  [[nodiscard]] platform::Error Init(std::string_view data);
  int Rows() const { return rows_; }
  std::string_view KeyAt(int i) const { return keys_.At(i); }
  std::string_view ValueAt(int i) const { return values_.At(i); }

 private:
  colblk::RawBytes keys_;
  colblk::RawBytes values_;
  int rows_ = 0;
};

}  // namespace varnel::sstable
