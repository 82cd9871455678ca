// The blob-reference liveness index: for each blob file a table references (by reference ID,
// its position in the table's list), which values of which blob blocks the table still uses.
//
// One row per reference: block records in the order the blocks were met, each
//   block ID (uvarint) | values size (uvarint) | bitmap length (uvarint) | bitmap
// The bitmap (bit i = value ID i, least significant bit first within each byte) is run-length
// encoded as tokens: 0x00 n (uvarint) for n zero bytes, 0xFF n for n all-ones bytes, any other
// byte as itself. Zero bytes after the last set bit are not encoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace varnel::sstable {

class BitmapRunLengthEncoder {
 public:
  BitmapRunLengthEncoder() { Init(); }
  // Empties the encoder, keeping its buffer's capacity.
  void Init();
  // Sets bit i. Bits come in non-decreasing order of their byte index (i / 8).
  void Set(int i);
  // Flushes the pending byte and run, appends the encoded bitmap to *dst and returns the
  // appended bytes (a view into *dst).
  std::string_view FinishAndAppend(std::string* dst);
  // The number of bytes FinishAndAppend would append now.
  size_t Size() const;

 private:
  void FlushRun();

  std::string buf_;
  int64_t all_set_run_length_ = 0;
  uint8_t curr_byte_ = 0;
  int64_t curr_byte_index_ = -1;
};

// Records the live blob values of one table as it is written. One task at a time.
class BlobRefValueLivenessWriter {
 public:
  // Records value value_id of block block_id of reference ref_id. Reference IDs are met in
  // order 0, 1, 2, ...: skipping one is an assertion error.
  [[nodiscard]] platform::Error AddLiveValue(uint32_t ref_id, uint32_t block_id, uint32_t value_id,
                                             uint64_t value_size);
  size_t NumReferences() const { return ref_state_.size(); }
  // The row of every reference, in reference-ID order; the writer is unchanged.
  std::vector<std::string> Rows() const;

 private:
  struct State {
    BitmapRunLengthEncoder bitmap;
    uint32_t ref_id = 0;
    uint32_t block_id = 0;
    uint64_t values_size = 0;
    std::string finished_blocks;

    void FinishCurrentBlock();
  };
  std::vector<State> ref_state_;
};

// One decoded block record; bitmap is still run-length encoded and views the row.
struct BlobRefLivenessEncoding {
  uint32_t block_id = 0;
  int64_t values_size = 0;
  int64_t bitmap_size = 0;
  std::string_view bitmap;
};

// The block records of one row. A row that does not decode to its end (a varint cut off or
// overflowing, a block ID beyond 32 bits, a bitmap longer than the rest) is a corruption error.
platform::Result<std::vector<BlobRefLivenessEncoding>> DecodeBlobRefLivenessEncoding(
    std::string_view row);

// Appends to *out, ascending, the value IDs whose bits are set in a run-length encoded bitmap.
// A run length that does not decode, or IDs beyond 32 bits, are corruption.
[[nodiscard]] platform::Error AppendLiveValueIDs(std::string_view bitmap,
                                                 std::vector<uint32_t>* out);

}  // namespace varnel::sstable
