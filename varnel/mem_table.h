// MemTable: the newest committed writes of a store, sorted, in one preallocated arena shared by
// three lock-free skiplists (points, range deletions, range keys). Writers reserve room under
// the commit pipeline's mutex (Prepare) and then insert concurrently (Apply); readers iterate
// at any time without locks. Range deletions and range keys are also served as fragments,
// built lazily once per set of changes and shared by readers.
//
// Lifecycle: made mutable with one writer reference (dropped when the store rotates it out);
// each prepared batch holds another until applied. At zero writer references it is ready for
// flush. Free gives the arena back; readers are kept off a freed memtable by its queue entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "varnel/batch.h"
#include "varnel/flushable.h"
#include "varnel/internal/arenaskl/arena.h"
#include "varnel/internal/arenaskl/skiplist.h"
#include "varnel/internal/manual/manual.h"
#include "varnel/spans_iter.h"

namespace varnel {

// What a memtable is made from. The store passes its comparer and memtable size.
struct MemTableOptions {
  const base::Comparer* comparer = nullptr;  // not owned; outlives the memtable
  manual::Buf arena_buf;                     // a recycled arena, or empty to allocate size bytes
  uint64_t size = 0;                         // REQUIRES: > 0 when arena_buf is empty
  base::SeqNum log_seq_num = 0;              // every batch applied is numbered at least this
  std::function<void()> release_accounting_reservation;
};

// The fragments of one span kind, cached until the next batch adds spans of that kind.
class KeySpanCache {
 public:
  using ConstructSpan = std::function<Result<keyspan::Span>(const base::InternalKV& kv)>;

  void Init(const base::Comparer* cmp, arenaskl::Skiplist* skl, ConstructSpan construct);
  // Records that n more spans were added.
  void Invalidate(uint32_t n);
  // The current fragments, or nullptr when no span was ever added.
  std::shared_ptr<const SpanList> Get();
  uint32_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Frags {
    uint32_t count = 0;
    std::once_flag once;
    SpanList spans;
  };

  std::atomic<uint32_t> count_{0};
  // A mutex, not an atomic shared pointer: it is taken once per batch with spans and once per
  // reader, and the standard library's atomic shared pointer is not checkable by TSan here.
  std::mutex mu_;
  std::shared_ptr<Frags> frags_;
  const base::Comparer* cmp_ = nullptr;
  arenaskl::Skiplist* skl_ = nullptr;
  ConstructSpan construct_;
};

class MemTable final : public Flushable {
 public:
  explicit MemTable(const MemTableOptions& o) { Init(o); }
  ~MemTable() override { Free(); }
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // (Re)initialises an empty memtable; for a recycled one, after Free or with its old buffer.
  void Init(const MemTableOptions& o);
  // Releases the accounting reservation and the arena. Idempotent.
  void Free();
  // Hands the arena to a new memtable (recycling); the memtable is left freed.
  manual::Buf TakeArena();

  // Reserves room for the batch. REQUIRES: the commit pipeline's mutex is held. Errors: the
  // arena-full error, with nothing changed.
  [[nodiscard]] Error Prepare(Batch* b);
  // Inserts the batch's records numbered from seq. REQUIRES: a writer reference from Prepare.
  // Errors (corruption): a number below the memtable's creation number (nothing inserted), a
  // count that does not match the records; an insertion's own error.
  [[nodiscard]] Error Apply(Batch* b, base::SeqNum seq);
  void WriterRef();
  // Whether the memtable became ready for flush.
  bool WriterUnref();

  bool Empty() const;
  // Arena bytes not yet promised. REQUIRES: the commit pipeline's mutex is held.
  uint32_t AvailBytes();
  base::SeqNum log_seq_num() const { return log_seq_num_; }
  const base::Comparer* comparer() const { return comparer_; }

  // Flushable.
  void ComputePossibleOverlaps(const std::function<bool(size_t)>& fn,
                               std::span<const base::UserKeyBounds> bounds) override;
  bool ContainsRangeKeys() override { return range_keys_.Count() > 0; }
  uint64_t InuseBytes() override;
  std::unique_ptr<base::InternalIterator> NewFlushIter(const IterOptions* opts) override;
  std::unique_ptr<base::InternalIterator> NewIter(const IterOptions* opts) override;
  keyspan::FragmentIteratorPtr NewRangeDelIter(const IterOptions* opts) override;
  keyspan::FragmentIteratorPtr NewRangeKeyIter(const IterOptions* opts) override;
  bool ReadyForFlush() override { return writer_refs_.load(std::memory_order_acquire) == 0; }
  uint64_t TotalBytes() override { return arena_ ? arena_->Capacity() : 0; }

 private:
  const base::Comparer* comparer_ = nullptr;
  manual::Buf arena_buf_;
  std::unique_ptr<arenaskl::Arena> arena_;
  std::unique_ptr<arenaskl::Skiplist> skl_;
  std::unique_ptr<arenaskl::Skiplist> range_del_skl_;
  std::unique_ptr<arenaskl::Skiplist> range_key_skl_;
  uint32_t reserved_ = 0;  // guarded by the commit pipeline's mutex
  std::atomic<int32_t> writer_refs_{1};
  KeySpanCache tombstones_;
  KeySpanCache range_keys_;
  base::SeqNum log_seq_num_ = 0;
  std::function<void()> release_accounting_reservation_;
};

}  // namespace varnel
