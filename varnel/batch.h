// Batch: the unit of writing, an ordered list of write records held as one byte string. The
// same bytes are the payload of one write-ahead-log record (see varnel/batchrepr for the
// layout), so every byte an append writes is a stored format.
//
// Record encodings written here (after the 12-byte header):
//   kind (1 byte), varint32 key length, key bytes, and for kinds with a value a varint32 value
//   length and the value bytes. DELSIZED's value is the uvarint of (deleted value size + key
//   length); INGESTSST's key is the uvarint of the table number; range keys carry the encoded
//   range-key value of varnel/internal/rangekey.
//
// Sequence numbers inside an indexed batch: a record's number is its byte offset with the
// batch bit set, so records appended later are newer and a reader fixed at NextSeqNum() sees
// exactly the records present then.
//
// Ownership: the batch owns its buffer. Views it hands out (Repr, Reader, DeferredBatchOp key
// and value, iterator positions) stay valid until the next append that has to reallocate, or
// a Reset. Appends never rewrite bytes already written. A buffer that a log writer still
// references (Ref/Unref) or that fragments of an indexed batch point into is retired, not
// freed, when growth or Reset replaces it.
//
// Lifecycle: a batch made by NewBatch/NewIndexedBatch lives on the heap and is given back
// with Close (it may not be used afterwards; it returns to a pool or is freed once the last
// log-writer reference goes). A batch constructed directly is destroyed by its owner; Close
// then only releases its state.
//
// Thread-safety: a batch is built by one thread at a time. While it is committed, the commit
// pipeline and the log writer read it on other threads; applied(), the commit state's word and
// the reference count are the only fields shared concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/batchrepr/batchrepr.h"
#include "varnel/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/batchskl/skiplist.h"
#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/iter_options.h"
#include "varnel/wal/wal.h"

namespace varnel {

class DB;
class FlushableBatch;
class MemTable;
struct WriteOptions;

// Timings of a batch's last commit.
struct BatchCommitStats {
  std::chrono::nanoseconds total_duration{0};
  std::chrono::nanoseconds semaphore_wait_duration{0};
  std::chrono::nanoseconds wal_queue_wait_duration{0};
  std::chrono::nanoseconds mem_table_write_stall_duration{0};
  std::chrono::nanoseconds l0_read_amp_write_stall_duration{0};
  std::chrono::nanoseconds wal_rotation_duration{0};
  std::chrono::nanoseconds commit_wait_duration{0};
};

struct BatchOptions {
  int64_t initial_size_bytes = 0;       // 0 or less: 1024
  int64_t max_retained_size_bytes = 0;  // 0 or less: 1 MiB
};
using BatchOption = std::function<void(BatchOptions*)>;

// The arena room a memtable promises one record: the largest node for a key of key_len + 8
// bytes (the trailer) and a value of value_len bytes.
uint64_t MemTableEntrySize(uint32_t key_len, uint32_t value_len);

// A record reserved by a deferred append: the caller copies the key (and value) into key and
// value and then calls Finish, which indexes the record in an indexed batch.
struct DeferredBatchOp {
  std::span<char> key;
  std::span<char> value;

  [[nodiscard]] Error Finish();

 private:
  friend class Batch;
  batchskl::Skiplist* index_ = nullptr;
  uint32_t offset_ = 0;
};

class BatchIter;
class Iterator;

class Batch final : public wal::RefCount {
 public:
  // A zero batch: no buffer, not bound to a store, not indexed.
  Batch();
  ~Batch() override;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Appends. Every append panics "varnel: batch already committing" once the commit path has
  // taken the batch. Errors: ErrBatchTooLarge when the batch would reach kMaxBatchSize (the
  // batch is left unchanged), or an indexing error of an indexed batch.
  [[nodiscard]] Error Set(std::string_view key, std::string_view value,
                          const WriteOptions* opts = nullptr);
  [[nodiscard]] Error Merge(std::string_view key, std::string_view value,
                            const WriteOptions* opts = nullptr);
  [[nodiscard]] Error Delete(std::string_view key, const WriteOptions* opts = nullptr);
  [[nodiscard]] Error SingleDelete(std::string_view key, const WriteOptions* opts = nullptr);
  // A deletion that knows the size of the value it deletes.
  [[nodiscard]] Error DeleteSized(std::string_view key, uint32_t deleted_value_size,
                                  const WriteOptions* opts = nullptr);
  // Deletes [start, end).
  [[nodiscard]] Error DeleteRange(std::string_view start, std::string_view end,
                                  const WriteOptions* opts = nullptr);
  [[nodiscard]] Error RangeKeySet(std::string_view start, std::string_view end,
                                  std::string_view suffix, std::string_view value,
                                  const WriteOptions* opts = nullptr);
  [[nodiscard]] Error RangeKeyUnset(std::string_view start, std::string_view end,
                                    std::string_view suffix, const WriteOptions* opts = nullptr);
  [[nodiscard]] Error RangeKeyDelete(std::string_view start, std::string_view end,
                                     const WriteOptions* opts = nullptr);
  // Data that goes to the log only: not counted, numbered, indexed or applied.
  [[nodiscard]] Error LogData(std::string_view data, const WriteOptions* opts = nullptr);
  // A record of the key's kind; its sequence number is ignored. Panics on RANGEDEL.
  [[nodiscard]] Error AddInternalKey(const base::InternalKey& key, std::string_view value,
                                     const WriteOptions* opts = nullptr);

  // Deferred forms: reserve the record and return the batch's one DeferredBatchOp (the next
  // append overwrites it). ErrBatchTooLarge, with the batch unchanged, for a record that would
  // reach kMaxBatchSize, and for a value or end length of kMaxBatchSize itself.
  [[nodiscard]] Result<DeferredBatchOp*> SetDeferred(uint32_t key_len, uint32_t value_len);
  [[nodiscard]] Result<DeferredBatchOp*> MergeDeferred(uint32_t key_len, uint32_t value_len);
  [[nodiscard]] Result<DeferredBatchOp*> DeleteDeferred(uint32_t key_len);
  [[nodiscard]] Result<DeferredBatchOp*> SingleDeleteDeferred(uint32_t key_len);
  // Fills the value itself.
  [[nodiscard]] Result<DeferredBatchOp*> DeleteSizedDeferred(uint32_t key_len,
                                                             uint32_t deleted_value_size);
  [[nodiscard]] Result<DeferredBatchOp*> DeleteRangeDeferred(uint32_t start_len, uint32_t end_len);
  [[nodiscard]] Result<DeferredBatchOp*> RangeKeyDeleteDeferred(uint32_t start_len,
                                                                uint32_t end_len);

  // Appends other's records (other is not changed; its sequence number is not copied).
  // Errors: ErrInvalidBatch for a representation shorter than the header, and, when this batch
  // is bound to a store or indexed, for records that do not decode or a kind a batch does not
  // accept (ingestion and excise records among them); ErrBatchTooLarge. Nothing is appended
  // on these errors; after an index error the appended bytes stay.
  [[nodiscard]] Error Apply(const Batch& other, const WriteOptions* opts = nullptr);

  // The whole representation with the current count in its header. No copy.
  std::string_view Repr();
  // Adopts data as the representation. ErrInvalidBatch for fewer than 12 bytes (nothing
  // changes). For unindexed batches.
  [[nodiscard]] Error SetRepr(std::string data);
  // The record bytes after the header.
  batchrepr::Reader Reader() const;
  base::SeqNum SeqNum() const;
  // Panics with ErrInvalidBatch when the count does not fit 32 bits.
  uint32_t Count() const;
  bool Empty() const { return data_.size() <= batchrepr::kHeaderLen; }
  size_t Len() const { return std::max(data_.size(), batchrepr::kHeaderLen); }
  bool Indexed() const { return index_ != nullptr; }
  uint64_t MemTableSize() const { return mem_table_size_; }
  uint64_t MinimumFormatMajorVersion() const { return minimum_format_major_version_; }
  size_t Capacity() const { return data_.capacity(); }

  // Waits for the log sync of a commit made without waiting for it; returns its error.
  [[nodiscard]] Error SyncWait();
  BatchCommitStats CommitStats() const { return commit_stats_; }

  // Gives the batch back. ErrClosed when already closed while log-writer references remain.
  [[nodiscard]] Error Close();
  // Empties the batch for reuse; a buffer a log writer may still read is never reused.
  void Reset();

  // The log writer's hold on the bytes (wal::RefCount).
  void Ref() override;
  void Unref() override;

  // --- Reading through the store (indexed batches bound to a store) ---
  // As DB::Get and DB::NewIter with this batch's records as the newest data: an iterator sees
  // the records present when it was made. ErrNotIndexed() for a batch without an index.
  [[nodiscard]] Result<std::string_view> Get(std::string_view key,
                                             std::unique_ptr<Iterator>* closer);
  [[nodiscard]] Result<std::unique_ptr<Iterator>> NewIter(const IterOptions* o);
  [[nodiscard]] Result<std::unique_ptr<Iterator>> NewIterWithContext(base::Context* ctx,
                                                                     const IterOptions* o);
  // An iterator over this batch's records alone.
  [[nodiscard]] Result<std::unique_ptr<Iterator>> NewBatchOnlyIter(base::Context* ctx,
                                                                   const IterOptions* o);

  // --- Reading an indexed batch ---

  // The sequence number the next record will get: the representation's length with the batch
  // bit set.
  base::SeqNum NextSeqNum() const { return base::SeqNum(Len()) | base::kSeqNumBatchBit; }
  // A point iterator over every record (snapshot: the maximum sequence number), bounded by
  // the options. REQUIRES: Indexed().
  std::unique_ptr<BatchIter> NewInternalIter(const IterOptions* opts);
  void InitInternalIter(const IterOptions* opts, BatchIter* iter);
  // Fragmented range deletions (range keys) visible at batch_snapshot. The iterator keeps
  // the fragments alive; their bytes are the batch buffer's.
  keyspan::FragmentIteratorPtr NewRangeDelIter(const IterOptions* opts,
                                               base::SeqNum batch_snapshot);
  keyspan::FragmentIteratorPtr NewRangeKeyIter(const IterOptions* opts,
                                               base::SeqNum batch_snapshot);

  // --- Engine internals ---

  void SetSeqNum(base::SeqNum seq);
  void SetCount(uint32_t n);
  // The in-memory count, which Repr writes into the header.
  void set_count(uint64_t n) { count_ = n; }
  // Recomputes the memtable estimate, the range counts and the minimum format version.
  [[nodiscard]] Error RefreshMemTableSize();
  // Ingest-only records; the batch must hold nothing else.
  [[nodiscard]] Error IngestSST(base::TableNum table_num);
  [[nodiscard]] Error Excise(std::string_view start, std::string_view end);

  DB* db() const { return db_; }
  void set_db(DB* db) { db_ = db; }
  const base::Comparer* comparer() const { return comparer_; }
  bool committing() const { return committing_; }
  void set_committing(bool c) { committing_ = c; }
  bool applied() const { return applied_.load(std::memory_order_acquire); }
  // Release: the publisher's memtable inserts happen before a reader sees applied.
  void set_applied(bool a) { applied_.store(a, std::memory_order_release); }
  bool ingested_sst_batch() const { return ingested_sst_batch_; }
  // The batch's slot in the commit queue while it is queued.
  uint32_t commit_slot() const { return commit_slot_; }
  void set_commit_slot(uint32_t s) { commit_slot_ = s; }
  uint64_t count_range_dels() const { return count_range_dels_; }
  uint64_t count_range_keys() const { return count_range_keys_; }
  const std::string& data() const { return data_; }
  // Hands the buffer to a new owner (the flushable batch made of this batch); the batch is
  // left without one.
  std::string TakeData();

  platform::sync::WaitGroup& commit_wg() { return commit_; }
  platform::sync::WaitGroup& fsync_wait() { return fsync_wait_; }
  Error* commit_err() { return &commit_err_; }
  BatchCommitStats* mutable_commit_stats() { return &commit_stats_; }
  // The commit pipeline's record of the batch while it commits (varnel/commit.cc).
  struct CommitState {
    std::atomic<uint32_t> word{0};  // the pipeline's state bits; its committer sleeps on it
    Batch* next = nullptr;          // the link in the pipeline's arrivals
    MemTable* mem = nullptr;        // where the write step made room for it
    Error err;                      // the failure of its write or apply step
  };
  CommitState& commit_state() { return commit_state_; }
  std::shared_ptr<FlushableBatch>& flushable() { return flushable_; }

  // Testing seam: growth checks count this many bytes in front of the representation, so the
  // size limit can be reached without allocating it.
  void SetGrowthOffsetForTesting(uint64_t n) { growth_offset_for_testing_ = n; }

  static constexpr int32_t kClosedBit = 0x40000000;

 private:
  friend Batch* NewBatch(DB* db, std::span<const BatchOption> opts);
  friend Batch* NewBatchWithSize(DB* db, size_t size, std::span<const BatchOption> opts);
  friend Batch* NewIndexedBatch(DB* db, const base::Comparer* comparer);
  friend Batch* NewIndexedBatchWithSize(DB* db, const base::Comparer* comparer, size_t size);
  friend class BatchIter;

  static constexpr uint32_t kNoValue = UINT32_MAX;

  void EnsureDefaultOptions();
  void Init(size_t size);
  // Whether a reservation of n more bytes stays below kMaxBatchSize.
  bool Fits(uint64_t n) const;
  void Grow(size_t n);
  // Reserves a record; value_len kNoValue for key-only kinds. Fails with ErrBatchTooLarge
  // before changing anything.
  Result<DeferredBatchOp*> Prepare(base::InternalKeyKind kind, uint32_t key_len,
                                   uint32_t value_len);
  Error PointWrite(base::InternalKeyKind kind, std::string_view key,
                   std::optional<std::string_view> value);
  void CountRangeDel();
  void CountRangeKey();
  void CheckNotCommitting() const;
  void ResetInternal();
  void Release();
  void RetireBuffer();
  keyspan::FragmentIteratorPtr SpanIter(bool range_keys, base::SeqNum batch_snapshot);

  std::string data_;
  const base::Comparer* comparer_ = nullptr;
  BatchOptions opts_;
  uint64_t mem_table_size_ = 0;
  DB* db_ = nullptr;
  uint64_t count_ = 0;
  uint64_t count_range_dels_ = 0;
  uint64_t count_range_keys_ = 0;
  DeferredBatchOp deferred_op_;
  batchskl::Skiplist* index_ = nullptr;
  std::unique_ptr<batchskl::Skiplist> point_index_;  // the index of an indexed batch
  std::unique_ptr<batchskl::Skiplist> range_del_index_;
  std::unique_ptr<batchskl::Skiplist> range_key_index_;
  // Fragment caches of an indexed batch, built at tombstones_seq_num_ (range_keys_seq_num_).
  std::shared_ptr<const std::vector<keyspan::Span>> tombstones_;
  base::SeqNum tombstones_seq_num_ = 0;
  std::shared_ptr<const std::vector<keyspan::Span>> range_keys_;
  base::SeqNum range_keys_seq_num_ = 0;
  std::shared_ptr<FlushableBatch> flushable_;
  uint64_t minimum_format_major_version_ = 0;
  platform::sync::WaitGroup commit_;
  platform::sync::WaitGroup fsync_wait_;
  BatchCommitStats commit_stats_;
  CommitState commit_state_;
  Error commit_err_;
  bool ingested_sst_batch_ = false;
  bool committing_ = false;
  std::atomic<bool> applied_{false};
  // Low bits: log-writer references; kClosedBit: closed.
  std::atomic<int32_t> lifecycle_{0};
  uint32_t commit_slot_ = 0;
  bool heap_ = false;  // made by a New* function: Close gives it back to a pool or frees it
  // Buffers replaced while something may still read them; freed when nothing can.
  std::vector<std::string> retired_;
  uint64_t growth_offset_for_testing_ = 0;
};

// A batch bound to db (which may be null), from the batch pool. Options apply in order, after
// the defaults.
Batch* NewBatch(DB* db, std::span<const BatchOption> opts = {});
// As NewBatch, with a buffer of at least size bytes of capacity.
Batch* NewBatchWithSize(DB* db, size_t size, std::span<const BatchOption> opts = {});
// A batch that indexes its records by key as they are appended, so it can be read.
Batch* NewIndexedBatch(DB* db, const base::Comparer* comparer);
Batch* NewIndexedBatchWithSize(DB* db, const base::Comparer* comparer, size_t size);

// The point iterator of an indexed batch: records in internal-key order whose sequence number
// (offset with the batch bit) is below the snapshot. The entry returned views the batch buffer
// and is valid until the next positioning call or until the batch grows.
class BatchIter final : public base::InternalIterator {
 public:
  BatchIter() = default;

  platform::Error Close() override;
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
                 std::optional<std::string_view> upper) override;
  void SetContext(const base::Context*) override {}
  std::string String() override { return "batch"; }

  void set_snapshot(base::SeqNum s) { snapshot_ = s; }

 private:
  friend class Batch;
  base::InternalKV* Forward(const base::InternalKey* k);
  base::InternalKV* Backward(const base::InternalKey* k);
  base::InternalKV* Current(const base::InternalKey* k);

  Batch* batch_ = nullptr;
  batchskl::Iterator iter_;
  base::InternalKV kv_;
  platform::Error err_;
  base::SeqNum snapshot_ = base::kSeqNumMax;
};

}  // namespace varnel
