/*
 * Encodes which blob values a table still uses, and decodes the result. AddLiveValue sets bits in
 * the current block's run-length encoder and, when the block changes, closes its record; Rows
 * closes the last record on a copy. Reading takes two steps: DecodeBlobRefLivenessEncoding splits
 * a row into records, and AppendLiveValueIDs expands one record's bitmap into IDs.
 */
#include "varnel/sstable/blob_ref_liveness.h"

#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"

namespace varnel::sstable {

void BitmapRunLengthEncoder::Init() {
  buf_.clear();
  all_set_run_length_ = 0;
  curr_byte_ = 0;
  curr_byte_index_ = -1;
}

// An open run must be written before any later token, or the bytes would decode out of order.
void BitmapRunLengthEncoder::FlushRun() {
  if (all_set_run_length_ > 0) {
    buf_.push_back('\xff');
    base::AppendUvarint(&buf_, static_cast<uint64_t>(all_set_run_length_));
    all_set_run_length_ = 0;
  }
}

// Bits gather in curr_byte_, which is encoded once a later byte is begun. Bits 0 to 7 and then 9
// leave a run of 1 and a pending 0x02, which finish as ff 01 02.
void BitmapRunLengthEncoder::Set(int i) {
  const int64_t k = i / 8;
  const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
  if (k == curr_byte_index_) {
    curr_byte_ |= mask;
    return;
  }
  if (curr_byte_ == 0xff) {
    all_set_run_length_++;
  } else if (curr_byte_ != 0) {
    FlushRun();
    buf_.push_back(static_cast<char>(curr_byte_));
  }
  // curr_byte_index_ starts at -1, so a first bit 17 (byte 2) gives a gap of 2, written as 00 02.
  const int64_t gap = k - curr_byte_index_ - 1;
  if (gap > 0) {
    FlushRun();
    buf_.push_back('\0');
    base::AppendUvarint(&buf_, static_cast<uint64_t>(gap));
  }
  curr_byte_index_ = k;
  curr_byte_ = mask;
}

std::string_view BitmapRunLengthEncoder::FinishAndAppend(std::string* dst) {
  if (curr_byte_ == 0xff) {
    all_set_run_length_++;
    FlushRun();
  } else if (curr_byte_ != 0) {
    FlushRun();
    buf_.push_back(static_cast<char>(curr_byte_));
  }
  // The pending byte is now in buf_; a second call must not add it again.
  curr_byte_ = 0;
  const size_t start = dst->size();
  dst->append(buf_);
  return std::string_view(*dst).substr(start);
}

size_t BitmapRunLengthEncoder::Size() const {
  const size_t l = buf_.size();
  // No run is open here: Set leaves a nonzero pending byte, and FinishAndAppend flushes the run
  // before clearing that byte.
  if (curr_byte_ == 0) return l;
  if (curr_byte_ == 0xff) {
    return l + 1 + base::UvarintLen(static_cast<uint64_t>(all_set_run_length_ + 1));
  }
  if (all_set_run_length_ == 0) return l + 1;
  return l + 2 + base::UvarintLen(static_cast<uint64_t>(all_set_run_length_));
}

void BlobRefValueLivenessWriter::State::FinishCurrentBlock() {
  base::AppendUvarint(&finished_blocks, block_id);
  base::AppendUvarint(&finished_blocks, values_size);
  // The length goes ahead of the bitmap, so Size must match exactly what FinishAndAppend adds, or
  // the row cannot be decoded.
  base::AppendUvarint(&finished_blocks, bitmap.Size());
  bitmap.FinishAndAppend(&finished_blocks);
}

platform::Error BlobRefValueLivenessWriter::AddLiveValue(uint32_t ref_id, uint32_t block_id,
                                                         uint32_t value_id, uint64_t value_size) {
  if (ref_id >= ref_state_.size()) {
    if (ref_id != ref_state_.size()) {
      return platform::errors::AssertionFailedf(
          "jump from greatest reference ID %d to new reference ID %u greater than 1",
          static_cast<int>(ref_state_.size()) - 1, ref_id);
    }
    State s;
    s.ref_id = ref_id;
    // Set now so that the comparison below does not close a record for a block with no values.
    s.block_id = block_id;
    ref_state_.push_back(std::move(s));
  }
  State& s = ref_state_[ref_id];
  if (block_id != s.block_id) {
    s.FinishCurrentBlock();
    s.bitmap.Init();
    s.block_id = block_id;
    s.values_size = 0;
  }
  s.values_size += value_size;
  s.bitmap.Set(static_cast<int>(value_id));
  return {};
}

std::vector<std::string> BlobRefValueLivenessWriter::Rows() const {
  std::vector<std::string> rows;
  rows.reserve(ref_state_.size());
  for (const State& s : ref_state_) {
    // Finishing changes the state, so it is done on a copy and more values can still be added.
    State copy = s;
    copy.FinishCurrentBlock();
    rows.push_back(std::move(copy.finished_blocks));
  }
  return rows;
}

// The row 03 0a 01 05 gives block 3, values size 10 and the one-byte bitmap 05, which stands for
// IDs 0 and 2. The bitmaps are views, so the row's bytes must outlive the result.
platform::Result<std::vector<BlobRefLivenessEncoding>> DecodeBlobRefLivenessEncoding(
    std::string_view row) {
  std::vector<BlobRefLivenessEncoding> out;
  const char* p = row.data();
  const char* const end = row.data() + row.size();
  auto bad = [] {
    return platform::Unexpected(
        base::CorruptionErrorf("varnel: corrupt blob reference liveness encoding"));
  };
  while (p < end) {
    uint64_t block_id = 0, values_size = 0, bitmap_size = 0;
    size_t n = base::GetUvarint(p, end, &block_id);
    if (n == 0 || block_id > UINT32_MAX) return bad();
    p += n;
    n = base::GetUvarint(p, end, &values_size);
    if (n == 0 || values_size > INT64_MAX) return bad();
    p += n;
    n = base::GetUvarint(p, end, &bitmap_size);
    if (n == 0) return bad();
    p += n;
    if (bitmap_size > static_cast<uint64_t>(end - p)) return bad();
    out.push_back(BlobRefLivenessEncoding{
        static_cast<uint32_t>(block_id), static_cast<int64_t>(values_size),
        static_cast<int64_t>(bitmap_size), std::string_view(p, bitmap_size)});
    p += bitmap_size;
  }
  return out;
}

platform::Error AppendLiveValueIDs(std::string_view bitmap, std::vector<uint32_t>* out) {
  constexpr uint64_t kIDs = uint64_t{1} << 32;
  uint64_t id = 0;
  const char* p = bitmap.data();
  const char* const end = p + bitmap.size();
  while (p < end) {
    const uint8_t b = static_cast<uint8_t>(*p++);
    uint64_t n = 1;  // bytes of the bitmap this token stands for
    if (b == 0x00 || b == 0xFF) {
      const size_t used = base::GetUvarint(p, end, &n);
      if (used == 0) {
        return base::CorruptionErrorf(
            "varnel: blob reference liveness bitmap has a bad run length");
      }
      p += used;
    }
    // The first test keeps 8 * n from overflowing in the second. A sum of exactly 2^32 passes, as
    // the last ID is then 2^32 - 1.
    if (n > kIDs / 8 || id + 8 * n > kIDs) {
      return base::CorruptionErrorf("varnel: blob reference liveness bitmap beyond 32-bit IDs");
    }
    if (b == 0xFF) {
      for (uint64_t i = 0; i < 8 * n; i++) out->push_back(uint32_t(id + i));
    } else if (b != 0x00) {
      for (int i = 0; i < 8; i++) {
        if ((b & (1u << i)) != 0) out->push_back(uint32_t(id + uint64_t(i)));
      }
    }
    id += 8 * n;
  }
  return {};
}

}  // namespace varnel::sstable
