// Key-value blocks: a list of (key, value) byte pairs, for the meta-index (block name to block
// handle) and properties blocks of columnar tables.
//
//   block header (version 1, 2 columns, rows = pairs) | descriptors |
//   0: keys (bytes) | 1: values (bytes) | 0x00
#pragma once

#include <functional>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/raw_bytes.h"

namespace varnel::sstable::colblk {

// Builds one key-value block. Not thread-safe; belongs to one table writer.
class KeyValueBlockWriter {
 public:
  void Init();
  void AddKV(std::string_view key, std::string_view value);
  int Rows() const { return rows_; }
  // The block of the first rows pairs; valid until the writer is used again.
  std::string_view Finish(int rows);

 private:
  uint32_t Size(int rows) const;

  RawBytesBuilder keys_;
  RawBytesBuilder values_;
  int rows_ = 0;
  BlockEncoder enc_;
};

// A view of one key-value block; read-only, safe for concurrent readers.
class KeyValueBlockDecoder {
 public:
  // Fails when the block's header or columns are damaged; callers report it as corruption.
  [[nodiscard]] platform::Error Init(std::string_view data);
  const BlockDecoder& GetBlockDecoder() const { return d_; }
  int Rows() const { return d_.Rows(); }
  // Views into the block; a row at or beyond Rows() is corruption (the row came from stored
  // bytes).
  platform::Result<std::string_view> KeyAt(int row) const;
  platform::Result<std::string_view> ValueAt(int row) const;
  // Hands the pairs to fn in row order until fn returns false.
  void All(const std::function<bool(std::string_view key, std::string_view value)>& fn) const;

 private:
  BlockDecoder d_;
  RawBytes keys_;
  RawBytes values_;
};

}  // namespace varnel::sstable::colblk
