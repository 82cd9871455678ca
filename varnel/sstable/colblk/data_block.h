// Columnar data blocks: the point keys and values of one stretch of a table.
//
//   [key schema header] | max user key length u32 | block header (version, columns, rows) |
//   descriptors | key columns (the schema's) | trailers (uint) | prefix changed (bool) |
//   values (bytes) | is value external (bool) | is obsolete (bool) | 0x00
//
// A value in place is stored alone; a separated value as its value-prefix byte followed by
// its handle, with the external bit set. Keys are split into columns by a key schema; the
// default schema (DefaultKeySchema) stores each user key's prefix (Split) in a prefix-bytes
// column with bundles, and the rest in a bytes column.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/sstable/block/value_prefix.h"
#include "varnel/sstable/colblk/bitmap.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/prefix_bytes.h"
#include "varnel/sstable/colblk/raw_bytes.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {

struct KeyComparison {
  int32_t prefix_len = 0;         // Split of the new key
  int32_t common_prefix_len = 0;  // bytes its prefix shares with the previous key's prefix
  int32_t user_key_comparison = 0;
  bool PrefixEqual() const { return prefix_len == common_prefix_len; }
  // "(prefix={%d,common=%d} cmp=%d)".
  std::string String() const;
};

// Writes the key columns of a data block.
class KeyWriter : public ColumnWriter {
 public:
  virtual KeyComparison ComparePrev(std::string_view key) const = 0;
  virtual void WriteKey(int row, std::string_view key, int32_t prefix_len,
                        int32_t common_prefix_len) = 0;
  // Appends row's user key to *dst.
  virtual void MaterializeKey(std::string* dst, int row) const = 0;
  virtual void FinishHeader(char* buf) = 0;
  // At least Size(rows, offset), and cheaper to compute; rows is the number of keys written.
  virtual uint32_t SizeUpperBound(int rows, uint32_t offset) const { return Size(rows, offset); }
};

// Searches and rebuilds the keys of one decoded block. Immutable once built; shared by every
// iterator over a cached block.
class KeySeeker {
 public:
  // Whether key sorts at or before the block's first key (with the synthetic suffix in place
  // of the rows' suffixes when one is given).
  virtual bool IsLowerBound(std::string_view key, std::string_view synthetic_suffix) const = 0;
  // The first row whose key is >= key, and whether a row has key's prefix.
  virtual std::pair<int, bool> SeekGE(std::string_view key, int bound_row,
                                      int8_t search_dir) const = 0;
  // Row's user key, built in ki (prev_row: the row ki holds, -1 for none).
  virtual std::string_view MaterializeUserKey(PrefixBytesIter* ki, int prev_row, int row) const = 0;
  virtual std::string_view MaterializeUserKeyWithSyntheticSuffix(PrefixBytesIter* ki,
                                                                 std::string_view suffix,
                                                                 int prev_row, int row) const = 0;
  // For a seeker whose keys are a prefix-bytes column followed by a bytes column: the two
  // columns, so that iterators step from row to row without calling through the seeker.
  virtual bool StepColumns(PrefixBytes*, RawBytes*) const { return false; }

 protected:
  ~KeySeeker() = default;  // seekers live in metadata areas and are never deleted through this
};

// The area a schema builds its key seeker in: in a cached block, right after the decoder.
inline constexpr size_t kKeySeekerMetadataSize = 176;
struct alignas(8) KeySeekerMetadata {
  char bytes[kKeySeekerMetadataSize];
};

class DataBlockDecoder;

struct KeySchema {
  std::string name;
  uint32_t header_size = 0;
  std::vector<DataType> column_types;
  std::function<std::unique_ptr<KeyWriter>()> new_key_writer;
  std::function<platform::Error(KeySeekerMetadata*, const DataBlockDecoder*)>
      init_key_seeker_metadata;
  std::function<const KeySeeker*(const KeySeekerMetadata*)> key_seeker;
};

// The schema that splits keys at the comparer's Split: "DefaultKeySchema(%s,%d)". The comparer
// must outlive the schema. Panics when bundle_size is not a power of two.
KeySchema DefaultKeySchema(const base::Comparer* comparer, int bundle_size);

// Builds data blocks. Not thread-safe.
class DataBlockEncoder {
 public:
  void Init(const KeySchema* schema);
  void Reset();
  // The comparison comes from ComparePrev of this encoder's key writer for this key.
  void Add(const base::InternalKey& key, std::string_view value, block::ValuePrefix value_prefix,
           const KeyComparison& kcmp, bool is_obsolete);
  int Rows() const { return rows_; }
  size_t Size() const;
  // At least Size(), and cheaper: lets a writer skip exact sizes while a block is far from full.
  size_t SizeUpperBound() const;
  // rows: Rows() or Rows() - 1; size: what Size() returned with that many rows. The block and
  // the last key stay valid until the next Finish, Reset or Init.
  std::pair<std::string_view, base::InternalKey> Finish(int rows, size_t size);
  KeyWriter* GetKeyWriter() { return key_writer_.get(); }
  std::string String() const;

 private:
  const KeySchema* schema_ = nullptr;
  std::unique_ptr<KeyWriter> key_writer_;
  UintBuilder trailers_;
  BitmapBuilder prefix_same_;
  RawBytesBuilder values_;
  BitmapBuilder is_value_external_;
  BitmapBuilder is_obsolete_;
  BlockEncoder enc_;
  int rows_ = 0;
  uint32_t maximum_key_length_ = 0;
  std::string last_user_key_tmp_;
};

// A decoded data block: views into its bytes, immutable, shared by iterators.
class DataBlockDecoder {
 public:
  // Fails on data not 8-byte aligned ("data buffer not 8-byte aligned") and on damaged headers
  // or fixed columns.
  [[nodiscard]] platform::Error Init(const KeySchema* schema, std::string_view data);
  const BlockDecoder& GetBlockDecoder() const { return d_; }
  const Bitmap& PrefixChanged() const { return prefix_changed_; }
  const UnsafeUints& Trailers() const { return trailers_; }
  const RawBytes& Values() const { return values_; }
  const Bitmap& IsValueExternal() const { return is_value_external_; }
  const Bitmap& IsObsolete() const { return is_obsolete_; }
  uint32_t MaximumKeyLength() const { return maximum_key_length_; }
  std::string_view KeySchemaHeader(uint32_t n) const { return d_.Data().substr(0, n); }
  // Annotates the block's bytes; the formatter stands at the block's first byte.
  [[nodiscard]] platform::Error Describe(binfmt::Formatter* f, treeprinter::Node tp) const;

 private:
  BlockDecoder d_;
  UnsafeUints trailers_;
  Bitmap prefix_changed_;
  RawBytes values_;
  Bitmap is_value_external_;
  Bitmap is_obsolete_;
  uint32_t maximum_key_length_ = 0;
};

// What a cached data block keeps in front of its bytes.
struct DataBlockMetadata {
  DataBlockDecoder decoder;
  KeySeekerMetadata key_seeker;
};
inline constexpr size_t kBlockMetadataSize = 336;
static_assert(sizeof(DataBlockMetadata) <= kBlockMetadataSize);

// Decodes data into *md; failures are corruption: "error initializing data block metadata: %v".
platform::Error InitDataBlockMetadata(const KeySchema* schema, DataBlockMetadata* md,
                                      std::string_view data);

}  // namespace varnel::sstable::colblk
