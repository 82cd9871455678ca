/*
 * Packs one table's liveness strings into a block with a single bytes column and reads them back
 * by reference id. The encoder gathers rows, and Finish sizes the block, writes its header and
 * lays down the column; the decoder keeps a view of that column and indexes into it.
 */
#include "varnel/sstable/colblk/liveness_block.h"

#include "varnel/internal/base/error.h"

namespace varnel::sstable::colblk {

void ReferenceLivenessBlockEncoder::Init() {
  values_.Init();
  enc_.Reset();
}

void ReferenceLivenessBlockEncoder::AddReferenceLiveness(uint32_t reference_id,
                                                         std::string_view liveness) {
  // The id is not stored, only implied by the row index, so a skipped id would shift every later
  // reference.
  if (reference_id != static_cast<uint32_t>(values_.Rows())) {
    platform::Panicf("referenceID %u does not match number of rows %d", reference_id,
                     values_.Rows());
  }
  values_.Put(liveness);
}

uint32_t ReferenceLivenessBlockEncoder::Size() const {
  const int rows = values_.Rows();
  if (rows == 0) return 0;
  // The column's padding depends on its start, hence the header size as offset; the extra 1 is the
  // block's closing byte.
  return values_.Size(rows, HeaderSize(1, 0)) + 1;
}

std::string_view ReferenceLivenessBlockEncoder::Finish() {
  const int rows = values_.Rows();
  enc_.Init(Size(), Header{kBlockVersion, 1, static_cast<uint32_t>(rows)}, 0);
  enc_.Encode(rows, &values_);
  return enc_.Finish();
}

platform::Error ReferenceLivenessBlockDecoder::Init(std::string_view data) {
  if (platform::Error err = d_.Init(data, 0); err) return err;
  auto values = d_.GetRawBytes(0);
  if (!values) return values.error();
  values_ = *values;
  return {};
}

platform::Result<std::string_view> ReferenceLivenessBlockDecoder::LivenessAtReference(
    uint32_t reference_id) const {
  if (reference_id >= static_cast<uint32_t>(values_.Slices())) {
    return platform::Unexpected(
        base::CorruptionErrorf("blob reference %u out of range: liveness block has %d references",
                               reference_id, values_.Slices()));
  }
  return values_.At(static_cast<int>(reference_id));
}

}  // namespace varnel::sstable::colblk
