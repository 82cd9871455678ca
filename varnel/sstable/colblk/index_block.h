// Columnar index blocks: one row per indexed block (a data block, or a lower index block of a
// two-level index).
//
//   block header (version 1, 4 columns, rows) | descriptors |
//   0: separators (bytes) | 1: offsets (uint) | 2: lengths (uint, trailer excluded) |
//   3: encoded block properties (bytes, possibly empty) | 0x00
//
// Separators ascend, each not smaller than every key of the block it indexes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/raw_bytes.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {

// Builds one index block at a time. Not thread-safe; belongs to one table writer.
class IndexBlockWriter {
 public:
  void Init();
  // Also drops an encoder buffer grown beyond 256 KiB.
  void Reset();
  int Rows() const { return rows_; }
  // Returns the new row's index.
  int AddBlockHandle(std::string_view separator, block::Handle handle, std::string_view props);
  // Row's separator as stored; empty without rows. Valid until the next Add or Reset.
  std::string_view UnsafeSeparator(int row) const;
  size_t Size() const { return SizeFor(rows_); }
  // The block of the first rows rows (Rows() or Rows() - 1); valid until the next Finish, Reset
  // or Init.
  std::string_view Finish(int rows);

 private:
  size_t SizeFor(int rows) const;

  RawBytesBuilder separators_;
  UintBuilder offsets_;
  UintBuilder lengths_;
  RawBytesBuilder block_properties_;
  int rows_ = 0;
  BlockEncoder enc_;
};

// A decoded index block: views into its bytes, immutable, shared by iterators.
class IndexBlockDecoder {
 public:
  [[nodiscard]] platform::Error Init(std::string_view data);
  int Rows() const { return bd_.Rows(); }
  std::string_view Separator(int i) const { return separators_.At(i); }
  block::Handle BlockHandle(int i) const { return {offsets_.At(i), lengths_.At(i)}; }
  std::string_view BlockProps(int i) const { return block_props_.At(i); }

  // Annotated dumps of the block's bytes; Describe expects the formatter at the block's first
  // byte.
  platform::Result<std::string> DebugString() const;
  [[nodiscard]] platform::Error Describe(binfmt::Formatter* f, treeprinter::Node tp) const;

 private:
  RawBytes separators_;
  UnsafeUints offsets_;
  UnsafeUints lengths_;
  RawBytes block_props_;
  BlockDecoder bd_;
};
static_assert(sizeof(IndexBlockDecoder) <= block::kMetadataSize);

// Decodes data into the decoder at the start of a cached block's metadata area; failures are
// corruption: "error initializing index block metadata: %v".
platform::Error InitIndexBlockMetadata(std::span<uint8_t> metadata, std::string_view data);

// Positions over the rows of one index block. Only the synthetic prefix and suffix of the
// transforms apply. Separators returned are valid until the iterator moves. One thread at a
// time; any number of iterators may share a cached decoder.
class IndexIter {
 public:
  IndexIter() = default;
  IndexIter(const IndexIter&) = delete;
  IndexIter& operator=(const IndexIter&) = delete;
  ~IndexIter() { h_.Release(); }

  // An uncached block, decoded into the iterator's own decoder; data must outlive the binding.
  // A damaged block is a corruption error and leaves the iterator empty.
  [[nodiscard]] platform::Error Init(const base::Comparer* cmp, std::string_view data,
                                     const block::IterTransforms& transforms);
  // A cached block decoded by InitIndexBlockMetadata; the iterator holds h until Close or the
  // next init.
  [[nodiscard]] platform::Error InitHandle(const base::Comparer* cmp, block::BufferHandle h,
                                           const block::IterTransforms& transforms);
  void InitWithDecoder(const base::Comparer* cmp, const IndexBlockDecoder* d,
                       const block::IterTransforms& transforms);

  // REQUIRES (these two and the separator comparisons): Valid().
  block::HandleWithProperties BlockHandleWithProperties() const {
    return {d_->BlockHandle(row_), d_->BlockProps(row_)};
  }
  std::string_view Separator();
  bool SeparatorLT(std::string_view key) { return (*compare_)(Separator(), key) < 0; }
  bool SeparatorGT(std::string_view key, bool inclusive) {
    const int c = (*compare_)(Separator(), key);
    return c > 0 || (c == 0 && inclusive);
  }
  bool SeekGE(std::string_view key);
  bool First() {
    row_ = 0;
    return n_ > 0;
  }
  bool Last() {
    row_ = n_ - 1;
    return n_ > 0;
  }
  bool Next() {
    row_ = std::min(row_ + 1, n_);
    return row_ < n_;
  }
  // An invalidated iterator (no block) steps nowhere, whatever row it was at.
  bool Prev() {
    row_ = std::max(row_ - 1, -1);
    return Valid();
  }
  bool Valid() const { return row_ >= 0 && row_ < n_; }
  int RowIndex() const { return row_; }
  block::BufferHandle Handle() const { return h_; }
  void Invalidate() {
    d_ = nullptr;
    n_ = 0;
  }
  bool IsDataInvalidated() const { return d_ == nullptr; }
  platform::Error Close();

 private:
  std::string_view SeparatorAt(int row);

  const base::Compare* compare_ = nullptr;
  const base::Split* split_ = nullptr;
  // Byte order and no synthetic prefix or suffix: seeks compare the stored separators directly.
  bool plain_bytewise_ = false;
  const IndexBlockDecoder* d_ = nullptr;
  int n_ = 0;
  int row_ = -1;
  block::SyntheticPrefixAndSuffix synthetic_prefix_and_suffix_;
  block::BufferHandle h_;
  IndexBlockDecoder alloc_decoder_;
  std::string key_buf_;
};

}  // namespace varnel::sstable::colblk
