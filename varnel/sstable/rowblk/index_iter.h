// Iterating the index blocks of row tables (single-level, and both levels of two-level
// indexes): row blocks with restart interval 1 whose keys are separators (internal keys) and
// whose values are block handles with the blocks' encoded properties.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/rowblk/iter.h"

namespace varnel::sstable::rowblk {

// The same operations as the columnar index iterator, so table iterators serve both forms.
// Separators and properties are valid until the iterator moves. One thread at a time.
class IndexIter {
 public:
  IndexIter() = default;
  IndexIter(const IndexIter&) = delete;
  IndexIter& operator=(const IndexIter&) = delete;
  ~IndexIter() { h_.Release(); }

  // An uncached block; data must outlive the binding. Of the transforms only the synthetic
  // prefix and suffix apply to separators.
  [[nodiscard]] platform::Error Init(const base::Comparer* cmp, std::string_view data,
                                     const block::IterTransforms& transforms);
  // A read block; the iterator holds h until Close or the next init.
  [[nodiscard]] platform::Error InitHandle(const base::Comparer* cmp, block::BufferHandle h,
                                           const block::IterTransforms& transforms);

  // REQUIRES (this and the separator calls): Valid(). A value that is not a block handle
  // fails with "invalid block.Handle".
  platform::Result<block::HandleWithProperties> BlockHandleWithProperties() const {
    return block::DecodeHandleWithProperties(iter_.KV()->InPlaceValue());
  }
  // The separator's user key, after the transforms.
  std::string_view Separator() const { return iter_.KV()->k.user_key; }
  bool SeparatorLT(std::string_view key) const { return cmp_->Compare(Separator(), key) < 0; }
  bool SeparatorGT(std::string_view key, bool inclusive) const {
    const int c = cmp_->Compare(Separator(), key);
    return c > 0 || (c == 0 && inclusive);
  }
  // The first entry whose separator user key is at or after key.
  bool SeekGE(std::string_view key) { return iter_.SeekGE(key) != nullptr; }
  bool First() { return iter_.First() != nullptr; }
  bool Last() { return iter_.Last() != nullptr; }
  bool Next() { return iter_.Next() != nullptr; }
  bool Prev() { return iter_.Prev() != nullptr; }
  bool Valid() const { return iter_.Valid(); }
  // Damage met while moving; the moves above then return false.
  platform::Error Error() const { return iter_.Error(); }
  block::BufferHandle Handle() const { return h_; }
  void Invalidate() { iter_.Invalidate(); }
  bool IsDataInvalidated() const { return iter_.IsDataInvalidated(); }
  platform::Error Close();
  // The underlying block iterator, for layout dumps.
  Iter* BlockIter() { return &iter_; }

 private:
  const base::Comparer* cmp_ = nullptr;
  Iter iter_;
  block::BufferHandle h_;
};

}  // namespace varnel::sstable::rowblk
