// What waits in a store's queue of flushables until a flush writes it to level 0: memtables,
// flushable batches and ingested tables all offer the Flushable operations; each queued item
// is wrapped in a reference-counted FlushableEntry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "varnel/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/keyspan/span.h"
#include "varnel/iter_options.h"

namespace varnel {

// Thread-safety: after construction a flushable is read concurrently by any number of
// readers; each iterator belongs to one thread at a time.
class Flushable {
 public:
  virtual ~Flushable() = default;

  // Calls fn with the index of each bounds entry whose range may overlap the data, in order,
  // until fn returns false. Does no I/O.
  virtual void ComputePossibleOverlaps(const std::function<bool(size_t)>& fn,
                                       std::span<const base::UserKeyBounds> bounds) = 0;
  virtual bool ContainsRangeKeys() = 0;
  // Bytes of data held.
  virtual uint64_t InuseBytes() = 0;
  virtual std::unique_ptr<base::InternalIterator> NewFlushIter(const IterOptions* opts) = 0;
  virtual std::unique_ptr<base::InternalIterator> NewIter(const IterOptions* opts) = 0;
  // nullptr when there are no range deletions (range keys).
  virtual keyspan::FragmentIteratorPtr NewRangeDelIter(const IterOptions* opts) = 0;
  virtual keyspan::FragmentIteratorPtr NewRangeKeyIter(const IterOptions* opts) = 0;
  virtual bool ReadyForFlush() = 0;
  // Memory occupied, counted against the write-stall limit.
  virtual uint64_t TotalBytes() = 0;
};

// A one-shot signal: closed once, waited on by any number of threads.
class DoneSignal {
 public:
  void Close();
  bool Closed();
  void Wait();
  // Waits until closed (true) or until ctx ends (false).
  bool Wait(base::Context* ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// One queued flushable. Shared by the queue and every read state that copied the queue; the
// object itself lives while any of them holds it, its item's memory until the last reader
// reference goes.
struct FlushableEntry {
  std::shared_ptr<Flushable> flushable;
  DoneSignal flushed;  // closed once the item was flushed
  bool flush_forced = false;
  std::chrono::steady_clock::time_point delayed_flush_forced_at{};  // zero: unset
  base::DiskFileNum log_num{0};         // the log holding the item's writes
  uint64_t log_size = 0;                // that log's size once it was rotated away from
  base::SeqNum log_seq_num = 0;         // every entry of the item is numbered at least this
  std::atomic<int32_t> reader_refs{1};  // the queue's own reference
  // Gives back the item's memory; runs once, when the last reader reference goes.
  std::function<void()> release_mem_accounting;
  // Ingested tables: drops the entry's references on them after the memory release; locked
  // says whether the DB mutex is held, delete_files whether freed files become obsolete.
  std::function<void(bool locked, bool delete_files)> unref_files;

  // Panics "varnel: inconsistent reference count: %d" when the entry was already released.
  void ReaderRef();
  // Drop one reader reference, without or with the DB mutex held.
  void ReaderUnref(bool delete_files);
  void ReaderUnrefLocked(bool delete_files);

 private:
  void ReaderUnrefHelper(bool locked, bool delete_files);
};

// Oldest first; the mutable memtable's entry is last.
using FlushableList = std::vector<std::shared_ptr<FlushableEntry>>;

std::shared_ptr<FlushableEntry> NewFlushableEntry(std::shared_ptr<Flushable> f,
                                                  base::DiskFileNum log_num,
                                                  base::SeqNum log_seq_num);

// The overlap test of memtables and flushable batches, through their own iterators.
void ComputePossibleOverlapsGenericImpl(Flushable* f, const base::Compare& cmp,
                                        const std::function<bool(size_t)>& fn,
                                        std::span<const base::UserKeyBounds> bounds);

}  // namespace varnel
