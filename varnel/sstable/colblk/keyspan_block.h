// Columnar keyspan blocks: a sorted run of fragmented spans (range deletions or range keys).
//
//   boundary count u32 | block header (version 1, 5 columns, rows = key count) | descriptors |
//   0: boundary user keys (bytes, one row per boundary) |
//   1: boundary key indexes (uint, one row per boundary) |
//   2: trailers (uint) | 3: suffixes (bytes) | 4: values (bytes) | 0x00
//
// Span i runs from boundary i to boundary i+1 and holds the key rows [index i, index i+1).
// Abutting spans share their boundary; a span without keys is the gap between two spans that
// do not abut. A writer never makes two gaps in a row, nor one at either end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/colblk/block.h"
#include "varnel/sstable/colblk/raw_bytes.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {

inline constexpr uint32_t kKeyspanHeaderSize = 4;

// Builds one keyspan block. Not thread-safe; belongs to one table writer.
class KeyspanBlockWriter {
 public:
  void Init(base::Equal equal);
  void Reset();
  // Spans come in order, do not overlap and carry at least one key; the key order field is not
  // used. Panics on a span without keys.
  void AddSpan(const keyspan::Span& s);
  int KeyCount() const { return key_count_; }
  // (first boundary with the first key's trailer, last boundary as the exclusive sentinel of
  // the last key's kind); both empty without keys. Valid until the writer changes.
  std::pair<base::InternalKey, base::InternalKey> UnsafeBoundaryKeys() const;
  // (start, end, trailer) of the last span; empty without keys. Valid until the writer changes.
  std::tuple<std::string_view, std::string_view, base::InternalKeyTrailer> UnsafeLastSpan() const;
  size_t Size() const;
  // The block; valid until the writer changes.
  std::string_view Finish();
  std::string String() const;

 private:
  int BoundaryCount() const { return boundary_user_keys_.Rows(); }

  base::Equal equal_;
  RawBytesBuilder boundary_user_keys_;
  UintBuilder boundary_key_indexes_;
  UintBuilder trailers_;
  RawBytesBuilder suffixes_;
  RawBytesBuilder values_;
  BlockEncoder enc_;
  int key_count_ = 0;
};

// A decoded keyspan block: views into its bytes, immutable, shared by iterators.
class KeyspanDecoder {
 public:
  [[nodiscard]] platform::Error Init(std::string_view data);
  int BoundaryKeysCount() const { return boundary_keys_count_; }
  int KeyCount() const { return d_.Rows(); }
  std::string_view BoundaryKey(int i) const { return boundary_keys_.At(i); }
  uint32_t BoundaryKeyIndex(int i) const {
    return static_cast<uint32_t>(boundary_key_indices_.At(i));
  }
  base::InternalKeyTrailer Trailer(int i) const { return trailers_.At(i); }
  std::string_view Suffix(int i) const { return suffixes_.At(i); }
  std::string_view Value(int i) const { return values_.At(i); }

  // Annotated dumps of the block's bytes; Describe expects the formatter at the block's first
  // byte.
  platform::Result<std::string> DebugString() const;
  [[nodiscard]] platform::Error Describe(binfmt::Formatter* f, treeprinter::Node tp) const;

 private:
  BlockDecoder d_;
  int boundary_keys_count_ = 0;
  RawBytes boundary_keys_;
  UnsafeUints boundary_key_indices_;
  UnsafeUints trailers_;
  RawBytes suffixes_;
  RawBytes values_;
};
static_assert(sizeof(KeyspanDecoder) <= block::kMetadataSize);

// Decodes data into the decoder at the start of a block's metadata area; failures are
// corruption: "error initializing keyspan block metadata: %v".
platform::Error InitKeyspanBlockMetadata(std::span<uint8_t> metadata, std::string_view data);

// Iterates one keyspan block through its decoder with the fragment transforms. The returned
// span and its keys are valid until the iterator moves again or is closed. One thread at a time;
// many iterators may read one decoder.
class KeyspanIter final : public keyspan::FragmentIterator {
 public:
  KeyspanIter() = default;
  KeyspanIter(const KeyspanIter&) = delete;
  KeyspanIter& operator=(const KeyspanIter&) = delete;
  ~KeyspanIter() override { Close(); }

  // Binds a decoder that outlives the iterator's use (no handle is held).
  void Init(const base::Compare* cmp, const KeyspanDecoder* d,
            const block::FragmentIterTransforms& transforms);

  keyspan::SpanResult SeekGE(std::string_view key) override;
  keyspan::SpanResult SeekLT(std::string_view key) override;
  keyspan::SpanResult First() override;
  keyspan::SpanResult Last() override;
  keyspan::SpanResult Next() override;
  keyspan::SpanResult Prev() override;
  // Releases the held buffer handle.
  void Close() override;
  void SetContext(const base::Context*) override {}
  void WrapChildren(const keyspan::WrapFn&) override {}
  void DebugTree(treeprinter::Node tp) override;

 private:
  friend keyspan::FragmentIteratorPtr NewKeyspanIter(const base::Compare* cmp,
                                                     block::BufferHandle h,
                                                     const block::FragmentIterTransforms& t);
  std::pair<int, bool> SearchBoundary(std::string_view key) const;
  bool NonEmpty(int i) const;
  keyspan::SpanResult GatherForward(int i);
  keyspan::SpanResult GatherBackward(int i);
  keyspan::SpanResult Materialize(int i);

  const KeyspanDecoder* r_ = nullptr;
  const base::Compare* cmp_ = nullptr;
  block::FragmentIterTransforms transforms_;
  bool no_transforms_ = true;
  keyspan::Span span_;
  int start_bound_index_ = -1;
  std::string start_key_buf_;
  std::string end_key_buf_;
  block::BufferHandle handle_;
};

// An iterator over the block whose decoder InitKeyspanBlockMetadata placed in h's metadata
// area; it holds h until Close. cmp must outlive it.
keyspan::FragmentIteratorPtr NewKeyspanIter(const base::Compare* cmp, block::BufferHandle h,
                                            const block::FragmentIterTransforms& transforms);

}  // namespace varnel::sstable::colblk
