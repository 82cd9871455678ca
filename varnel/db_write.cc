// The write path of a store: the write entry points, the commit pipeline's callbacks, and
// making room in the memtables (rotation of memtables and logs, write stalls, flush requests).
#include <algorithm>

#include "platform/defer/defer.h"
#include "varnel/db_impl.h"
#include "varnel/flushable_batch.h"
#include "varnel/internal/arenaskl/arena.h"
#include "varnel/internal/manual/manual.h"

namespace varnel {

namespace errors = platform::errors;
using base::DiskFileNum;
using Clock = std::chrono::steady_clock;

// A null closed pointer means the store is open. Once it points to an Error, the message is thrown
// as a panic instead of being returned, so use after closing does not look like an ordinary failed
// write. The acquire load keeps the message from being read ahead of the pointer.
void DBImpl::CheckOpen() const {
  if (const Error* e = closed.load(std::memory_order_acquire); e != nullptr) {
    platform::ThrowPanic(e->Message());
  }
}

// Single-operation writes: one record in a pooled batch. An append refused (a record too large
// for a batch) is the write's result, and nothing is committed.
namespace {
template <typename Append>
Error SingleWrite(DBImpl* db, const WriteOptions* o, Append&& append) {
  // The batch is closed on both paths. After a failed append or commit the result of Close is
  // dropped, so that the caller sees the first error; after a commit, an error from Close becomes
  // the result of the write.
  Batch* b = varnel::NewBatch(db);
  Error err = append(b);
  if (!err) err = db->Apply(b, o);
  if (err) {
    (void)b->Close();
    return err;
  }
  return b->Close();
}
}  // namespace

Error DBImpl::Set(std::string_view key, std::string_view value, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->Set(key, value); });
}
Error DBImpl::Delete(std::string_view key, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->Delete(key); });
}
Error DBImpl::DeleteSized(std::string_view key, uint32_t value_size, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->DeleteSized(key, value_size); });
}
Error DBImpl::SingleDelete(std::string_view key, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->SingleDelete(key); });
}
Error DBImpl::DeleteRange(std::string_view start, std::string_view end, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->DeleteRange(start, end); });
}
Error DBImpl::Merge(std::string_view key, std::string_view value, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->Merge(key, value); });
}
Error DBImpl::LogData(std::string_view data, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->LogData(data); });
}
Error DBImpl::RangeKeySet(std::string_view start, std::string_view end, std::string_view suffix,
                          std::string_view value, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->RangeKeySet(start, end, suffix, value); });
}
Error DBImpl::RangeKeyUnset(std::string_view start, std::string_view end, std::string_view suffix,
                            const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->RangeKeyUnset(start, end, suffix); });
}
Error DBImpl::RangeKeyDelete(std::string_view start, std::string_view end, const WriteOptions* o) {
  return SingleWrite(this, o, [&](Batch* b) { return b->RangeKeyDelete(start, end); });
}

// The varnel:: qualifier is needed in these four: inside the class the bare name finds the member,
// which hides the free function of the same name.
Batch* DBImpl::NewBatch() { return varnel::NewBatch(this); }
Batch* DBImpl::NewBatchWithSize(size_t size) { return varnel::NewBatchWithSize(this, size); }
Batch* DBImpl::NewIndexedBatch() { return varnel::NewIndexedBatch(this, opts.comparer.get()); }
Batch* DBImpl::NewIndexedBatchWithSize(size_t size) {
  return varnel::NewIndexedBatchWithSize(this, opts.comparer.get(), size);
}

Error DBImpl::Apply(Batch* b, const WriteOptions* o) { return ApplyInternal(b, o, false); }

Error DBImpl::ApplyNoSyncWait(Batch* b, const WriteOptions* o) {
  // Without options a write is synced, so an early return is meaningful.
  if (!GetSync(o)) {
    return errors::New("cannot request asynchonous apply when WriteOptions.Sync is false");
  }
  return ApplyInternal(b, o, true);
}

// Misuse of a batch panics, while conditions a caller can meet in normal use come back as errors.
// All the checks up to the flush wait run before the batch is marked as committing, so a batch
// refused by them is left unmarked.
Error DBImpl::ApplyInternal(Batch* b, const WriteOptions* o, bool no_sync_wait) {
  CheckOpen();
  if (b->committing()) platform::ThrowPanic("varnel: batch already committing");
  if (b->applied()) platform::ThrowPanic("varnel: batch already applied");
  if (opts.read_only) return ErrReadOnly();
  // A batch built without a store is accepted by any store; its memtable size is worked out
  // further down, before it is compared with the large-batch threshold.
  if (b->db() != nullptr && b->db() != this) {
    platform::Panicf("varnel: batch db mismatch: %p != %p", static_cast<void*>(b->db()),
                     static_cast<void*>(static_cast<DB*>(this)));
  }
  const bool sync = GetSync(o);
  if (sync && opts.disable_wal) return errors::New("varnel: WAL disabled");
  const uint64_t fmv = mu.format_vers.vers.load(std::memory_order_acquire);
  if (fmv < b->MinimumFormatMajorVersion()) {
    platform::Panicf("varnel: batch requires at least format major version %llu (current: %llu)",
                     (unsigned long long)b->MinimumFormatMajorVersion(), (unsigned long long)fmv);
  }
  if (b->count_range_keys() > 0 && !split) return ErrRangeKeysNeedSplit();
  // A write that would stall behind failing flushes is refused here, before the pipeline
  // gives it a sequence number: past that point a failure can only stop the process.
  if (flush_failing.load(std::memory_order_relaxed)) {
    if (Error err = WaitOutFailingFlush(); err) return err;
  }
  b->set_committing(true);
  if (b->db() == nullptr) {
    if (Error err = b->RefreshMemTableSize(); err) return err;
    // Counted above; a batch without a store never counted its range keys while appending.
    if (b->count_range_keys() > 0 && !split) return ErrRangeKeysNeedSplit();
  }
  // A batch this large is not copied into a memtable. It becomes an entry of the flush queue
  // itself, and CommitWrite, MakeRoomForWrite and CommitApply each test flushable() to take that
  // other path, so it has to be set before Commit.
  if (b->MemTableSize() >= large_batch_threshold) {
    Result<std::shared_ptr<FlushableBatch>> fb = FlushableBatch::New(*b, opts.comparer.get());
    if (!fb) return fb.error();
    b->flushable() = std::move(*fb);
  }
  if (Error err = commit->Commit(b, sync, no_sync_wait, o != nullptr ? o->queued : nullptr); err) {
    opts.logger->Fatalf("varnel: fatal commit error: %s", err.Message().c_str());
    return err;
  }
  if (b->flushable()) {
    // The flushable batch owns the bytes from now on; it may wait in the queue for a while.
    b->flushable()->AdoptData(b->TakeData());
  }
  return {};
}

// Fixes the memtable and the log position of a batch; the memtable returned is the one CommitApply
// later fills. A small batch reserves its space first and is logged second, so a failed Prepare
// leaves no record in the log. A large batch is logged first and then forces a rotation.
Result<MemTable*> DBImpl::CommitWrite(Batch* b, platform::sync::WaitGroup* wg, Error* err) {
  std::string_view repr = b->Repr();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(repr.data()), repr.size());
  const bool large = b->flushable() != nullptr;
  int64_t offset = 0;
  auto append = [&] {
    // A large batch's record goes out before the rotation, which may stall on flushes.
    const bool waits_at_once = wg != nullptr && !large && CommitPipeline::LeaderWaitsAtOnce(b);
    Result<int64_t> r =
        mu.log.writer->WriteRecord(bytes, wal::SyncOptions{wg, err, waits_at_once}, b);
    if (!r) opts.logger->Fatalf("%s", r.error().Message().c_str());
    offset = r ? *r : 0;
  };
  if (large) {
    b->flushable()->SetSeqNum(b->SeqNum());
    // Before the rotation below: the batch lands in the log of the memtable before it.
    if (!opts.disable_wal) append();
  }
  MemTable* mem = mu.mem.mutable_mem;
  Error perr;
  // An ingestion batch only gets a log record: it needs no memtable space, and MakeRoomForWrite
  // panics if it is given one.
  if (!b->ingested_sst_batch()) {
    if (!large) perr = mem->Prepare(b);
    // A full arena is the one Prepare error handled here, by rotating and preparing again in the
    // new memtable. Any other error leaves perr set and ends the write below.
    if (large || errors::Is(perr, arenaskl::ErrArenaFull())) {
      std::lock_guard g(mu.mutex);
      perr = MakeRoomForWrite(b);
      // The rotation replaced the mutable memtable, so the pointer read earlier now names the
      // previous one.
      mem = mu.mem.mutable_mem;
    }
  }
  if (perr) return platform::Unexpected(perr);
  if (opts.disable_wal) return mem;
  log_bytes_in.fetch_add(repr.size(), std::memory_order_relaxed);
  // Only now is it settled which memtable takes the batch. Logged before a rotation, the record
  // would sit in the log of the previous memtable while its keys went into the next one.
  if (!large) append();
  log_size.store(uint64_t(offset), std::memory_order_relaxed);
  return mem;
}

// Inserts the batch without holding mu.mutex, which is taken only for the short scheduling steps.
// A flushable batch has nothing to insert, since MakeRoomForWrite already queued it.
Error DBImpl::CommitApply(Batch* b, MemTable* mem) {
  if (b->flushable()) return {};
  if (Error err = mem->Apply(b, b->SeqNum()); err) return err;
  // Range deletions and range keys have separate delays, and a delay of zero or less turns its
  // timer off. A batch holding both kinds can ask for both.
  if (b->count_range_dels() > 0 && opts.flush_delay_delete_range.count() > 0) {
    std::lock_guard g(mu.mutex);
    MaybeScheduleDelayedFlush(mem, opts.flush_delay_delete_range);
  }
  if (b->count_range_keys() > 0 && opts.flush_delay_range_key.count() > 0) {
    std::lock_guard g(mu.mutex);
    MaybeScheduleDelayedFlush(mem, opts.flush_delay_range_key);
  }
  // RotateMemtable makes the same call on the memtable it replaces. Whichever of the two is told
  // true asks for the flush, so a memtable rotated out while a batch is still being inserted is
  // not forgotten.
  if (mem->WriterUnref()) {
    std::lock_guard g(mu.mutex);
    MaybeScheduleFlush();
  }
  return {};
}

// --- Making room ---

JobID DBImpl::NewJobID() {
  std::lock_guard g(mu.mutex);
  return NewJobIDLocked();
}

// A negative option means a derived size, the memtable size plus a tenth: 4,000,000 bytes give
// 4,400,000. Zero is a valid setting and is returned unchanged.
int64_t DBImpl::WALPreallocateSize() const {
  if (opts.wal_preallocate_size >= 0) return opts.wal_preallocate_size;
  return int64_t(opts.mem_table_size + opts.mem_table_size / 10);
}

// Returns the new memtable with its queue entry; the caller installs both. min_size is what the
// first batch needs, and the space an empty memtable takes up is added to it. A target above
// mem_table_size panics, since growth stops at that size.
std::pair<MemTable*, std::shared_ptr<FlushableEntry>> DBImpl::NewMemTable(DiskFileNum log_num,
                                                                          base::SeqNum log_seq_num,
                                                                          uint64_t min_size) {
  const uint64_t max = opts.mem_table_size;
  const uint64_t target = min_size + EmptyMemTableSize();
  if (target > max) {
    platform::ThrowPanic("attempting to allocate memtable larger than MemTableSize");
  }
  // Sizes grow by doubling up to the maximum. With next at 256 KiB, a maximum of 4 MiB and a
  // target of 700 KiB, the loop goes through 512 KiB to 1 MiB; this memtable gets 1 MiB and the
  // following one starts from 2 MiB.
  uint64_t& next = mu.mem.next_size;
  while (next < target) next = std::min(2 * next, max);
  const uint64_t size = next;
  if (next < max) next = std::min(2 * next, max);

  manual::Buf buf;
  // The exchange empties the one-place recycle slot, so no other thread can take the same
  // memtable. Its arena is reused only at exactly the wanted size; otherwise it is freed and a new
  // one allocated.
  if (MemTable* r = mem_table_recycle.exchange(nullptr, std::memory_order_acq_rel); r != nullptr) {
    if (r->TotalBytes() == size) {
      buf = r->TakeArena();  // also gives back its reservation, taken again below
      delete r;
    } else {
      FreeMemTable(r);
    }
  }
  // The counters rise only for a new allocation. A recycled arena stayed counted while it sat in
  // the slot, because only FreeMemTable lowers them.
  if (buf.Len() == 0) {
    buf = manual::New(manual::Purpose::kMemTable, size);
    mem_table_count.fetch_add(1, std::memory_order_relaxed);
    mem_table_reserved.fetch_add(int64_t(size), std::memory_order_relaxed);
  }
  MemTableOptions mo;
  mo.comparer = opts.comparer.get();
  mo.arena_buf = buf;
  mo.size = size;
  mo.log_seq_num = log_seq_num;
  mo.release_accounting_reservation = cache_handle.Cache()->Reserve(int64_t(size));
  auto* m = new MemTable(mo);
  // The queue entry shares the memtable without owning it: its memory release recycles or
  // frees it, once the last reader is gone.
  auto entry =
      NewFlushableEntry(std::shared_ptr<Flushable>(m, [](Flushable*) {}), log_num, log_seq_num);
  // The slot keeps the newest released memtable and the one it displaces is freed, so at most one
  // idle arena is held. After closing, the memtable is freed at once rather than parked.
  entry->release_mem_accounting = [this, m] {
    if (IsClosed()) {
      FreeMemTable(m);
      return;
    }
    if (MemTable* old = mem_table_recycle.exchange(m, std::memory_order_acq_rel); old) {
      FreeMemTable(old);
    }
  };
  return {m, std::move(entry)};
}

// Undoes the counting done at allocation. The size has to be read before the memory is given up.
void DBImpl::FreeMemTable(MemTable* m) {
  mem_table_count.fetch_sub(1, std::memory_order_relaxed);
  mem_table_reserved.fetch_sub(int64_t(m->TotalBytes()), std::memory_order_relaxed);
  m->Free();
  delete m;
}

// The limit is on bytes, not on the number of entries, and the queue includes the mutable memtable
// and any large batches. With 4 MiB memtables and a threshold of 4 it is reached at 16 MiB, so
// four early memtables of 1 MiB do not stall writes. The log manager can lift the limit during a
// failover.
bool DBImpl::MemTableLimitReachedLocked() {
  uint64_t size = 0;
  for (const auto& e : mu.mem.queue) size += e->flushable->TotalBytes();
  return size >= uint64_t(opts.mem_table_stop_writes_threshold) * opts.mem_table_size &&
         !mu.log.manager->ElevateWriteStallThresholdForFailover();
}

// Waits while the last flush failed and the memtables are at their limit. A limit of zero or less
// turns the wait off. The flag tested by the caller is only a cheap first look; the state that
// decides is read here under the mutex.
Error DBImpl::WaitOutFailingFlush() {
  const auto limit = opts.failing_flush_write_limit;
  if (limit.count() <= 0) return {};
  std::lock_guard g(mu.mutex);
  // One deadline covers all the rounds of the loop, so repeated failing flushes cannot extend the
  // wait.
  const auto deadline = Clock::now() + limit;
  // Woken by every flush's end, failed or not.
  while (flush_task.last_error && MemTableLimitReachedLocked()) {
    if (!mu.compact.cond.WaitUntil(mu.mutex, deadline)) {
      // The state may have changed just as the time ran out, so it is tested once more before the
      // write is refused.
      if (!flush_task.last_error || !MemTableLimitReachedLocked()) break;
      return errors::Mark(flush_task.last_error, ErrFlushFailing());
    }
  }
  return {};
}

// Called with mu.mutex held; the wait releases it, so both limits are tested afresh after each
// wakeup. One stall gives one begin and one end event even if its reason changes on the way, while
// the time is added to the statistic of the reason behind each wait. A null batch, from a forced
// flush, has no statistics.
void DBImpl::MaybeInduceWriteStall(Batch* b) {
  bool stalled = false;
  for (;;) {
    const char* reason = nullptr;
    std::chrono::nanoseconds* stat = nullptr;
    if (MemTableLimitReachedLocked()) {
      reason = "memtable count limit reached";
      if (b) stat = &b->mutable_commit_stats()->mem_table_write_stall_duration;
    } else if (mu.versions->l0_organizer().ReadAmplification() >= opts.l0_stop_writes_threshold) {
      reason = "L0 file count limit exceeded";
      if (b) stat = &b->mutable_commit_stats()->l0_read_amp_write_stall_duration;
    }
    if (reason == nullptr) break;
    if (!stalled) {
      stalled = true;
      if (opts.event_listener->write_stall_begin) {
        opts.event_listener->write_stall_begin(WriteStallBeginInfo{reason});
      }
    }
    const auto start = Clock::now();
    mu.compact.cond.Wait(mu.mutex);
    if (stat) *stat += Clock::now() - start;
  }
  if (stalled && opts.event_listener->write_stall_end) opts.event_listener->write_stall_end();
}

// Closes the current memtable and log and opens new ones, for a batch or, with null, for a forced
// flush. The caller holds the pipeline's mutex and mu.mutex. The second is released during a stall
// and during the log change, so the memtable and queue are read only after both.
Error DBImpl::MakeRoomForWrite(Batch* b) {
  if (b != nullptr && b->ingested_sst_batch())
    platform::ThrowPanic("varnel: invalid function call");
  MaybeInduceWriteStall(b);
  DiskFileNum new_log_num{0};
  uint64_t prev_log_size = 0;
  if (!opts.disable_wal) {
    const auto start = Clock::now();
    std::tie(new_log_num, prev_log_size) = RotateWAL();
    if (b) b->mutable_commit_stats()->wal_rotation_duration += Clock::now() - start;
  }
  MemTable* prev = mu.mem.mutable_mem;
  FlushableEntry* imm = mu.mem.queue.back().get();
  imm->log_size = prev_log_size;

  base::SeqNum log_seq_num;
  uint64_t min_size = 0;
  if (b != nullptr) {
    log_seq_num = b->SeqNum();
    if (b->flushable()) {
      // The batch uses up one sequence number per record, and the next memtable starts after them:
      // a batch of 50 records at 100 is queued at 100 and the new memtable starts at 150. It takes
      // the log number of the entry before it because its record was written to that log. Pushing
      // it before the rotation keeps the queue in sequence order.
      log_seq_num += b->Count();
      std::shared_ptr<FlushableBatch> fb = b->flushable();
      auto entry = NewFlushableEntry(fb, imm->log_num, b->SeqNum());
      entry->release_mem_accounting = cache_handle.Cache()->Reserve(int64_t(fb->TotalBytes()));
      mu.mem.queue.push_back(std::move(entry));
    } else {
      min_size = b->MemTableSize();
    }
  } else {
    log_seq_num = mu.versions->log_seq_num.Load();
    imm->flush_forced = true;
    // A memtable flushed well before it filled up: the next one need be no larger.
    if (prev->AvailBytes() > prev->TotalBytes() / 2) mu.mem.next_size = prev->TotalBytes();
  }
  RotateMemtable(new_log_num, log_seq_num, prev, min_size);
  if (b != nullptr && !b->flushable()) {
    // The new memtable was sized with this batch's need as its minimum, so a full arena here means
    // the size calculation is broken, and trying again would not help.
    Error err = mu.mem.mutable_mem->Prepare(b);
    if (errors::Is(err, arenaskl::ErrArenaFull())) {
      platform::ThrowPanic("memtable still full after rotation");
    }
    return err;
  }
  return {};
}

void DBImpl::RotateMemtable(DiskFileNum new_log_num, base::SeqNum log_seq_num, MemTable* prev,
                            uint64_t min_size) {
  auto [mem, entry] = NewMemTable(new_log_num, log_seq_num, min_size);
  mu.mem.mutable_mem = mem;
  mu.mem.queue.push_back(std::move(entry));
  log_size.store(0, std::memory_order_relaxed);
  UpdateReadStateLocked(nullptr);
  // Drops the reference held for being the mutable memtable. If batches are still being inserted
  // into prev, the flush is left for CommitApply to request.
  if (prev->WriterUnref()) MaybeScheduleFlush();
}

// Called with mu.mutex held and returns with it held, but releases it while the old log is closed
// and the new one created, so that file work does not block its other users. Returns the new log's
// number and the final size of the old log.
std::pair<DiskFileNum, uint64_t> DBImpl::RotateWAL() {
  if (opts.disable_wal) platform::ThrowPanic("varnel: invalid function call");
  const JobID job_id = NewJobIDLocked();
  const DiskFileNum new_log_num = mu.versions->GetNextDiskFileNum();
  // The pipeline's mutex, still held, keeps every commit away from the writer meanwhile.
  mu.mutex.unlock();
  uint64_t prev_size = 0;
  {
    // Declared before the guards in this block, so it runs after they have let go of the mutex;
    // the other order would lock it twice on one thread. It also restores the lock if something
    // throws.
    platform::Defer relock([&] { mu.mutex.lock(); });
    Result<int64_t> r = mu.log.writer->Close();
    if (!r) opts.logger->Fatalf("%s", r.error().Message().c_str());
    prev_size = r ? uint64_t(*r) : 0;
    record::LogWriterMetrics m = mu.log.writer->Metrics();
    {
      std::lock_guard g(mu.mutex);
      mu.log.metrics.Merge(m);
    }
    Result<std::shared_ptr<wal::Writer>> w =
        mu.log.manager->Create(wal::NumWAL(uint64_t(new_log_num)), int(job_id));
    if (!w) opts.logger->Fatalf("%s", w.error().Message().c_str());
    std::lock_guard g(mu.mutex);
    mu.log.writer = w ? std::move(*w) : nullptr;
  }
  return {new_log_num, prev_size};
}

// Takes the pipeline's mutex before mu.mutex, the order a commit uses. The last queue entry has to
// be fetched before making room, because afterwards the last entry is the new, empty memtable.
Result<std::shared_ptr<FlushableEntry>> DBImpl::AsyncFlushEntry() {
  CheckOpen();
  if (opts.read_only) return platform::Unexpected(ErrReadOnly());
  std::lock_guard pg(commit->mu());
  std::lock_guard g(mu.mutex);
  std::shared_ptr<FlushableEntry> e = mu.mem.queue.back();
  if (Error err = MakeRoomForWrite(nullptr); err) return platform::Unexpected(err);
  return e;
}

namespace {

// The public face of a queued entry's flushed signal; it keeps the entry alive.
class EntryFlushDone final : public FlushDone {
 public:
  explicit EntryFlushDone(std::shared_ptr<FlushableEntry> e) : e_(std::move(e)) {}
  void Wait() override { e_->flushed.Wait(); }
  bool Wait(base::Context* ctx) override { return e_->flushed.Wait(ctx); }
  bool Finished() override { return e_->flushed.Closed(); }

 private:
  std::shared_ptr<FlushableEntry> e_;
};

}  // namespace

Result<std::shared_ptr<FlushDone>> DBImpl::AsyncFlush() {
  Result<std::shared_ptr<FlushableEntry>> e = AsyncFlushEntry();
  if (!e) return platform::Unexpected(e.error());
  return std::shared_ptr<FlushDone>(std::make_shared<EntryFlushDone>(std::move(*e)));
}

// Both mutexes were released when AsyncFlushEntry returned, so other writes can proceed during
// this wait.
Error DBImpl::Flush() {
  Result<std::shared_ptr<FlushableEntry>> e = AsyncFlushEntry();
  if (!e) return e.error();
  (*e)->flushed.Wait();
  return {};
}

}  // namespace varnel
