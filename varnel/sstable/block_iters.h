// The index-block and data-block iterators of the two block forms, with one interface each so
// that the table iterators are written once over them. Each iterator holds the buffer handle
// of the block it is bound to and releases it when it is bound again or closed.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/colblk/data_block_iter.h"
#include "varnel/sstable/colblk/index_block.h"
#include "varnel/sstable/rowblk/index_iter.h"
#include "varnel/sstable/rowblk/iter.h"

namespace varnel::sstable {

// A row index block: internal-key separators, block handles with properties as values.
using RowIndexIter = rowblk::IndexIter;

// A columnar index block.
class ColIndexIter {
 public:
  [[nodiscard]] platform::Error InitHandle(const base::Comparer* cmp, block::BufferHandle h,
                                           const block::IterTransforms& transforms) {
    return iter_.InitHandle(cmp, h, transforms);
  }
  [[nodiscard]] platform::Error Init(const base::Comparer* cmp, std::string_view data,
                                     const block::IterTransforms& transforms) {
    return iter_.Init(cmp, data, transforms);
  }
  bool First() { return iter_.First(); }
  bool Last() { return iter_.Last(); }
  bool Next() { return iter_.Next(); }
  bool Prev() { return iter_.Prev(); }
  bool SeekGE(std::string_view key) { return iter_.SeekGE(key); }
  bool Valid() const { return iter_.Valid(); }
  bool IsDataInvalidated() const { return iter_.IsDataInvalidated(); }
  void Invalidate() { iter_.Invalidate(); }
  std::string_view Separator() { return iter_.Separator(); }
  bool SeparatorLT(std::string_view key) { return iter_.SeparatorLT(key); }
  bool SeparatorGT(std::string_view key, bool inclusive) {
    return iter_.SeparatorGT(key, inclusive);
  }
  platform::Result<block::HandleWithProperties> BlockHandleWithProperties() {
    return iter_.BlockHandleWithProperties();
  }
  platform::Error Error() const { return {}; }
  platform::Error Close() { return iter_.Close(); }

 private:
  colblk::IndexIter iter_;
};

// The stepping and release logic shared by the two data-block forms; each form adds how it
// binds to a block.
template <typename Inner>
class DataIterBase {
 public:
  DataIterBase() = default;
  DataIterBase(const DataIterBase&) = delete;
  DataIterBase& operator=(const DataIterBase&) = delete;
  ~DataIterBase() { h_.Release(); }

  base::InternalKV* First() { return iter_.First(); }
  base::InternalKV* Last() { return iter_.Last(); }
  base::InternalKV* Next() { return iter_.Next(); }
  base::InternalKV* Prev() { return iter_.Prev(); }
  base::InternalKV* NextPrefix(std::string_view succ) { return iter_.NextPrefix(succ); }
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) {
    return iter_.SeekGE(key, flags);
  }
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) {
    return iter_.SeekLT(key, flags);
  }
  base::InternalKV* KV() { return iter_.KV(); }
  bool Valid() const { return iter_.Valid(); }
  bool IsDataInvalidated() const { return iter_.IsDataInvalidated(); }
  void Invalidate() { iter_.Invalidate(); }
  bool IsLowerBound(std::string_view key) const { return iter_.IsLowerBound(key); }
  platform::Error Error() const { return iter_.Error(); }
  platform::Error Close() {
    platform::Error err = iter_.Close();
    h_.Release();
    h_ = {};
    return err;
  }

 protected:
  void Bind(block::BufferHandle h) {
    h_.Release();
    h_ = h;
  }

  Inner iter_;
  block::BufferHandle h_;
};

// A row data block.
class RowDataIter : public DataIterBase<rowblk::Iter> {
 public:
  void SetHasValuePrefix(bool v) { iter_.SetHasValuePrefix(v); }
  void SetGetLazyValuer(block::GetInternalValueForPrefixAndValueHandler* g) {
    iter_.SetGetLazyValuer(g);
  }
  [[nodiscard]] platform::Error InitHandle(const base::Comparer* cmp, block::BufferHandle h,
                                           const block::IterTransforms& transforms) {
    Bind(h);
    return iter_.Init(cmp, h_.BlockData(), transforms);
  }
};

// A columnar data block, decoded into its metadata area by colblk::InitDataBlockMetadata.
class ColDataIter : public DataIterBase<colblk::DataBlockIter> {
 public:
  void InitOnce(const colblk::KeySchema* schema, const base::Comparer* cmp,
                block::GetInternalValueForPrefixAndValueHandler* getter) {
    iter_.InitOnce(schema, cmp, getter);
  }
  [[nodiscard]] platform::Error InitHandle(const base::Comparer*, block::BufferHandle h,
                                           const block::IterTransforms& transforms) {
    Bind(h);
    iter_.InitMetadata(
        reinterpret_cast<const colblk::DataBlockMetadata*>(h_.BlockMetadata().data()), transforms);
    return {};
  }
};

}  // namespace varnel::sstable
