// Reference-liveness blocks: one row per blob reference of a table; row i holds the opaque
// liveness encoding of the table's blob reference i (which values of that blob file the table
// still uses).
//
//   block header (version 1, 1 column, rows = references) | descriptor | 0: bytes | 0x00
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/raw_bytes.h"

namespace varnel::sstable::colblk {

// Builds the liveness block of one table. Not thread-safe.
class ReferenceLivenessBlockEncoder {
 public:
  ReferenceLivenessBlockEncoder() { values_.Init(); }
  void Init();
  // Panics unless reference_id equals the number of rows already added.
  void AddReferenceLiveness(uint32_t reference_id, std::string_view liveness);
  int Rows() const { return values_.Rows(); }
  // 0 without rows (such a block is never written).
  uint32_t Size() const;
  // The block; valid until the encoder is used again. REQUIRES: at least one row.
  std::string_view Finish();

 private:
  RawBytesBuilder values_;
  BlockEncoder enc_;
};

// A view of one liveness block; read-only, safe for concurrent readers.
class ReferenceLivenessBlockDecoder {
 public:
  [[nodiscard]] platform::Error Init(std::string_view data);
  const BlockDecoder& GetBlockDecoder() const { return d_; }
  int Rows() const { return d_.Rows(); }
  // The liveness bytes of reference_id, a view into the block. A reference beyond the block's
  // rows is corruption: the id comes from a table's stored blob references.
  platform::Result<std::string_view> LivenessAtReference(uint32_t reference_id) const;

 private:
  BlockDecoder d_;
  RawBytes values_;
};

}  // namespace varnel::sstable::colblk
