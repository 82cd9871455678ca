// Positioned iteration over one decoded columnar data block, with the block transforms.
// Keys are rebuilt in the iterator's buffer; a returned KV is valid until the iterator moves.
// One thread at a time; many iterators may share one decoded (cached) block.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/treeprinter/treeprinter.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/colblk/data_block.h"

namespace varnel::sstable::colblk {

class DataBlockIter {
 public:
  DataBlockIter() = default;
  DataBlockIter(const DataBlockIter&) = delete;
  DataBlockIter& operator=(const DataBlockIter&) = delete;

  // What stays the same for every block of a table. All three must outlive the iterator's use.
  void InitOnce(const KeySchema* schema, const base::Comparer* comparer,
                block::GetInternalValueForPrefixAndValueHandler* getter);
  // A block decoded outside the cache; the decoder must outlive the binding. The key seeker
  // is built in the iterator's own area.
  [[nodiscard]] platform::Error Init(const DataBlockDecoder* d,
                                     const block::IterTransforms& transforms);
  // A block whose decoder and key seeker lie in its metadata area (cached blocks).
  void InitMetadata(const DataBlockMetadata* md, const block::IterTransforms& transforms);

  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags = {});
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags = {});
  base::InternalKV* First();
  base::InternalKV* Last();
  base::InternalKV* Next() {
    if (d_ == nullptr) return nullptr;
    if (row_ >= max_row_) {
      row_ = max_row_ + 1;
      return nullptr;
    }
    row_++;
    if (hide_ && row_ == next_obsolete_point_ && !SkipObsoleteForward()) return nullptr;
    BuildKV();
    return &kv_;
  }
  base::InternalKV* NextPrefix(std::string_view succ);
  base::InternalKV* Prev();
  [[noreturn]] base::InternalKV* SeekPrefixGE(std::string_view, std::string_view,
                                              base::SeekGEFlags) {
    platform::ThrowPanic("varnel: SeekPrefixGE unimplemented");
  }
  [[noreturn]] void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) {
    platform::ThrowPanic("varnel: SetBounds unimplemented");
  }

  bool Valid() const { return d_ != nullptr && row_ >= 0 && row_ <= max_row_; }
  base::InternalKV* KV() { return Valid() ? &kv_ : nullptr; }
  bool IsLowerBound(std::string_view key) const;
  platform::Error Error() const { return {}; }
  void Invalidate() { d_ = nullptr; }
  bool IsDataInvalidated() const { return d_ == nullptr; }
  void SetContext(const base::Context*) {}
  std::string String() const { return "colblk::DataBlockIter"; }
  void DebugTree(treeprinter::Node tp) const { tp.Childf("colblk::DataBlockIter(%p)", this); }
  platform::Error Close();

 private:
  static constexpr int64_t kNoRow = std::numeric_limits<int64_t>::min();

  void Bind(const DataBlockDecoder* d, const KeySeeker* ks,
            const block::IterTransforms& transforms);
  int SeekCore(std::string_view key);
  base::InternalKV* DecodeRow();
  void BuildKV() {
    if (step_ && kv_row_ + 1 == row_) {
      StepKV();
    } else {
      BuildKVSlow();
    }
  }
  // The row after the one the key buffer holds, without transforms: only the changed part of
  // the key is copied.
  void StepKV() {
    prefixes_.SetNext(&key_iter_);
    const std::string_view suffix = suffixes_.At(row_);
    const size_t n = key_iter_.Len();
    char* b = key_iter_.Room(n + suffix.size());
    CopyKeyBytes(b + n, suffix.data(), suffix.size());
    kv_.k.user_key = std::string_view(b, n + suffix.size());
    kv_.k.trailer = trailers_.At(row_);
    SetValue();
    kv_row_ = row_;
  }
  void SetValue() {
    const std::string_view v = values_.At(row_);
    if (is_value_external_.At(row_) && getter_ != nullptr) {
      kv_.v = getter_->GetInternalValueForPrefixAndValueHandle(v);
    } else {
      kv_.v = base::InternalValue::MakeInPlace(v);
    }
  }
  void BuildKVSlow();
  // Moves row_ to the first non-obsolete row at or after it; false when none is left.
  bool SkipObsoleteForward();
  void SkipObsoleteBackward();
  int PrevRowForKeyIter() const { return kv_row_ == kNoRow ? -1 : static_cast<int>(kv_row_); }

  const KeySchema* schema_ = nullptr;
  const base::Comparer* comparer_ = nullptr;
  bool bytewise_ = false;
  block::GetInternalValueForPrefixAndValueHandler* getter_ = nullptr;
  const DataBlockDecoder* d_ = nullptr;
  const KeySeeker* key_seeker_ = nullptr;
  KeySeekerMetadata own_key_seeker_;
  int max_row_ = -1;
  block::IterTransforms transforms_;
  bool no_transforms_ = true;
  bool hide_ = false;
  // The block's columns that stepping reads, copied out of the decoder.
  bool step_ = false;
  PrefixBytes prefixes_;
  RawBytes suffixes_;
  UnsafeUints trailers_;
  RawBytes values_;
  Bitmap is_value_external_;
  PrefixBytesIter key_iter_;
  int row_ = -1;
  base::InternalKV kv_;
  int64_t kv_row_ = kNoRow;
  int next_obsolete_point_ = 0;
};

}  // namespace varnel::sstable::colblk
