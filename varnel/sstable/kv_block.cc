/*
 * Builds and opens two-column blocks: the writer sizes the whole block before encoding keys and
 * then values, and the decoder sets its views only once both columns have decoded.
 */
#include "varnel/sstable/kv_block.h"

#include "varnel/internal/base/error.h"

namespace varnel::sstable {

std::string_view KeyValueBlockWriter::Finish(int rows) {
  uint32_t size = colblk::HeaderSize(2, 0);
  // Each Size call continues from the offset the previous one returned, so this order must match
  // the Encode calls.
  size = keys_.Size(rows, size);
  size = values_.Size(rows, size);
  enc_.Init(size + 1, colblk::Header{colblk::kBlockVersion, 2, static_cast<uint32_t>(rows)}, 0);
  enc_.Encode(rows, &keys_);
  enc_.Encode(rows, &values_);
  return enc_.Finish();
}

platform::Error KeyValueBlockDecoder::Init(std::string_view data) {
  colblk::BlockDecoder d;
  platform::Error err = d.Init(data, 0);
  if (err.ok() && d.GetHeader().columns != 2) {
    err = platform::errors::New("key/value block with other than 2 columns");
  }
  if (err.ok()) {
    platform::Result<colblk::RawBytes> k = d.GetRawBytes(0);
    platform::Result<colblk::RawBytes> v = k ? d.GetRawBytes(1) : k;
    if (!k || !v) {
      err = !k ? k.error() : v.error();
    } else {
      keys_ = *k;
      values_ = *v;
      rows_ = d.Rows();
    }
  }
  return err ? base::MarkCorruptionError(err) : err;
}

}  // namespace varnel::sstable
