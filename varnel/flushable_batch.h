// FlushableBatch: a committed batch too large for a memtable, queued as a flushable of its
// own. It reads the batch's bytes in place: an array of record offsets is sorted instead of the
// records, and range deletions and range keys are fragmented once, at construction.
//
// Ownership: the bytes are the batch's buffer, viewed at construction; once the commit path
// takes the buffer from the batch it hands it over with AdoptData and the flushable batch owns
// it. Spans and iterators view those bytes.
//
// Thread-safety: built and numbered on the committing thread before anyone else sees it;
// read-only afterwards, for any number of iterators on any threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/batch.h"
#include "varnel/flushable.h"
#include "varnel/spans_iter.h"

namespace varnel {

struct FlushableBatchEntry {
  uint32_t offset = 0;  // the record's kind byte
  uint32_t index = 0;   // position among counted records
  uint32_t key_start = 0;
  uint32_t key_end = 0;
};

class FlushableBatch final : public Flushable {
 public:
  // Errors: ErrInvalidBatch ("unrecognized kind") for kinds that have no place in a memtable,
  // an assertion failure when the records outnumber the count, reader and range-key decoding
  // errors.
  static Result<std::shared_ptr<FlushableBatch>> New(const Batch& batch,
                                                     const base::Comparer* comparer);

  // Gives the base sequence number once. Panics on a second call.
  void SetSeqNum(base::SeqNum seq);
  base::SeqNum seq_num() const { return seq_num_; }
  // Takes ownership of the bytes it views. REQUIRES: data holds the same bytes at the same
  // address (a moved batch buffer).
  void AdoptData(std::string data);

  void ComputePossibleOverlaps(const std::function<bool(size_t)>& fn,
                               std::span<const base::UserKeyBounds> bounds) override;
  bool ContainsRangeKeys() override { return !range_keys_->empty(); }
  uint64_t InuseBytes() override { return data_.size() - batchrepr::kHeaderLen; }
  std::unique_ptr<base::InternalIterator> NewFlushIter(const IterOptions* opts) override;
  std::unique_ptr<base::InternalIterator> NewIter(const IterOptions* opts) override;
  keyspan::FragmentIteratorPtr NewRangeDelIter(const IterOptions* opts) override;
  keyspan::FragmentIteratorPtr NewRangeKeyIter(const IterOptions* opts) override;
  bool ReadyForFlush() override { return true; }
  uint64_t TotalBytes() override { return capacity_; }

 private:
  friend class FlushableBatchIter;
  FlushableBatch() = default;

  const base::Comparer* comparer_ = nullptr;
  std::string_view data_;
  std::string owned_;
  uint64_t capacity_ = 0;
  base::SeqNum seq_num_ = 0;
  std::vector<FlushableBatchEntry> offsets_;
  std::shared_ptr<SpanList> tombstones_ = std::make_shared<SpanList>();
  std::shared_ptr<SpanList> range_keys_ = std::make_shared<SpanList>();
};

// Iterates a flushable batch's points in internal-key order. The entry returned views the
// batch's bytes. One thread at a time; the batch must outlive it.
class FlushableBatchIter : public base::InternalIterator {
 public:
  FlushableBatchIter(const FlushableBatch* batch, std::span<const FlushableBatchEntry> offsets,
                     std::optional<std::string_view> lower, std::optional<std::string_view> upper);

  platform::Error Close() override { return err_; }
  void DebugTree(treeprinter::Node tp) override;
  platform::Error Error() override { return err_; }
  base::InternalKV* First() override;
  base::InternalKV* Last() override;
  base::InternalKV* Next() override;
  base::InternalKV* NextPrefix(std::string_view succ_key) override;
  base::InternalKV* Prev() override;
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override;
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override;
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override;
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    lower_ = lower;
    upper_ = upper;
  }
  void SetContext(const base::Context*) override {}
  std::string String() override { return "flushable-batch"; }

  bool Valid() const { return index_ >= 0 && index_ < static_cast<ptrdiff_t>(offsets_.size()); }
  ptrdiff_t index() const { return index_; }

 protected:
  base::InternalKey KeyAt(ptrdiff_t i) const;
  base::InternalKV* Current();
  size_t Search(std::string_view key) const;

  const FlushableBatch* batch_;
  std::string_view data_;
  std::span<const FlushableBatchEntry> offsets_;
  ptrdiff_t index_ = -1;
  base::InternalKV kv_;
  platform::Error err_;
  std::optional<std::string_view> lower_;
  std::optional<std::string_view> upper_;
};

// The flush's iterator: forward only, no bounds.
class FlushFlushableBatchIter final : public FlushableBatchIter {
 public:
  using FlushableBatchIter::FlushableBatchIter;
  base::InternalKV* First() override;
  base::InternalKV* Next() override;
  base::InternalKV* Prev() override;
  base::InternalKV* NextPrefix(std::string_view) override;
  base::InternalKV* SeekGE(std::string_view, base::SeekGEFlags) override;
  base::InternalKV* SeekLT(std::string_view, base::SeekLTFlags) override;
  base::InternalKV* SeekPrefixGE(std::string_view, std::string_view, base::SeekGEFlags) override;
};

}  // namespace varnel
