/*
 * Writes and reads blocks of key-value pairs held as two byte columns, where a pair is the same
 * row of both. AddKV appends to both columns, and Finish encodes keys before values, the order in
 * which the decoder fetches them. Pairs keep the order of insertion: nothing here sorts or looks
 * up by key.
 */
#include "varnel/sstable/colblk/key_value_block.h"

#include "varnel/internal/base/error.h"

namespace varnel::sstable::colblk {

namespace {
constexpr int kKeysColumn = 0;
constexpr int kValuesColumn = 1;
constexpr int kColumns = 2;
}  // namespace

void KeyValueBlockWriter::Init() {
  keys_.Init();
  values_.Init();
  rows_ = 0;
  enc_.Reset();
}

void KeyValueBlockWriter::AddKV(std::string_view key, std::string_view value) {
  keys_.Put(key);
  values_.Put(value);
  rows_++;
}

uint32_t KeyValueBlockWriter::Size(int rows) const {
  // Starts past the header and passes each column's end on as the next one's start; the final 1 is
  // the closing byte.
  uint32_t off = HeaderSize(kColumns, 0);
  off = keys_.Size(rows, off);
  off = values_.Size(rows, off);
  return off + 1;
}

std::string_view KeyValueBlockWriter::Finish(int rows) {
  enc_.Init(Size(rows), Header{kBlockVersion, kColumns, static_cast<uint32_t>(rows)}, 0);
  enc_.Encode(rows, &keys_);
  enc_.Encode(rows, &values_);
  return enc_.Finish();
}

platform::Error KeyValueBlockDecoder::Init(std::string_view data) {
  if (platform::Error err = d_.Init(data, 0); err) return err;
  auto keys = d_.GetRawBytes(kKeysColumn);
  if (!keys) return keys.error();
  auto values = d_.GetRawBytes(kValuesColumn);
  if (!values) return values.error();
  // Set only after both columns decoded, so a failed Init never pairs new keys with old values.
  keys_ = *keys;
  values_ = *values;
  return {};
}

platform::Result<std::string_view> KeyValueBlockDecoder::KeyAt(int row) const {
  // With 3 pairs, rows 0 to 2 pass, while -1 and 3 are refused before At is reached.
  if (row < 0 || row >= keys_.Slices()) {
    return platform::Unexpected(
        base::CorruptionErrorf("key-value block row %d out of range [0, %d)", row, Rows()));
  }
  return keys_.At(row);
}

platform::Result<std::string_view> KeyValueBlockDecoder::ValueAt(int row) const {
  if (row < 0 || row >= values_.Slices()) {
    return platform::Unexpected(
        base::CorruptionErrorf("key-value block row %d out of range [0, %d)", row, Rows()));
  }
  return values_.At(row);
}

void KeyValueBlockDecoder::All(
    const std::function<bool(std::string_view key, std::string_view value)>& fn) const {
  // The key count bounds the reads of both columns, which relies on their having equally many
  // rows.
  for (int i = 0; i < keys_.Slices(); i++) {
    if (!fn(keys_.At(i), values_.At(i))) return;
  }
}

}  // namespace varnel::sstable::colblk
