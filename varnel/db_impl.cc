// The store's record: read states, its life, and closing.
#include "varnel/db_impl.h"

#include <algorithm>

#include "varnel/internal/base/filenames.h"

namespace varnel {

namespace errors = platform::errors;
using base::DiskFileNum;

// --- WAL sync latencies ---

void WALLatencyHistogram::Observe(double nanos) {
  std::span<const double> b = WALSyncLatencyBuckets();
  size_t i = std::lower_bound(b.begin(), b.end(), nanos) - b.begin();
  counts_[std::min(i, counts_.size() - 1)].fetch_add(1, std::memory_order_relaxed);
  // Relaxed: readers take a picture that may mix counts of slightly different instants.
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(nanos > 0 ? uint64_t(nanos) : 0, std::memory_order_relaxed);
}

std::vector<uint64_t> WALLatencyHistogram::Counts() const {
  std::vector<uint64_t> out;
  for (const auto& c : counts_) out.push_back(c.load(std::memory_order_relaxed));
  return out;
}

void DBImpl::WALEventListenerAdaptor::LogCreated(const wal::CreateInfo& info) {
  if (!l || !l->wal_created) return;
  WALCreateInfo w;
  w.job_id = info.job_id;
  w.path = info.path;
  w.file_num = DiskFileNum(uint64_t(info.num));
  w.recycled_file_num = info.recycled_file_num;
  w.err = info.err;
  l->wal_created(w);
}

// --- Read states ---

ReadState* DBImpl::LoadReadState() {
  std::shared_lock l(read_state.mu);
  ReadState* s = read_state.val;
  s->Ref();
  return s;
}

namespace {

// Marks a thread slot whose state a reader is using.
ReadState* SlotInUse() {
  alignas(ReadState) static char marker;
  return reinterpret_cast<ReadState*>(&marker);
}

// Threads take slots in turn; more threads than slots share them.
std::atomic<uint32_t> next_read_slot{0};

}  // namespace

DBImpl::ReadStateLease DBImpl::LeaseReadState() {
  thread_local const uint32_t slot_index = next_read_slot.fetch_add(1, std::memory_order_relaxed);
  const int i = static_cast<int>(slot_index % read_state.slots.size());
  std::atomic<ReadState*>& slot = read_state.slots[i].state;
  // Acquire: pairs with the release that put the state, and its reference, there.
  ReadState* s = slot.exchange(SlotInUse(), std::memory_order_acquire);
  if (s == SlotInUse()) return {LoadReadState(), -1};  // a thread sharing the slot reads
  // The slot's reference keeps s alive, so equal addresses are the same state. Acquire: a
  // read that began after a newer state was published sees it here.
  if (s != nullptr && s == read_state.published.load(std::memory_order_acquire)) return {s, i};
  if (s != nullptr) s->Unref();
  return {LoadReadState(), i};
}

void DBImpl::ReturnReadState(ReadStateLease lease) {
  if (lease.slot < 0) {
    lease.state->Unref();
    return;
  }
  ReadState* in_use = SlotInUse();
  if (!read_state.slots[lease.slot].state.compare_exchange_strong(
          in_use, lease.state, std::memory_order_release, std::memory_order_relaxed)) {
    lease.state->Unref();  // scrubbed while in use
  }
}

void DBImpl::ScrubReadStateSlotsLocked() {
  mu.mutex.AssertHeld();
  bool dropped = false;
  for (auto& slot : read_state.slots) {
    if (slot.state.load(std::memory_order_relaxed) == nullptr) continue;
    ReadState* s = slot.state.exchange(nullptr, std::memory_order_acq_rel);
    if (s != nullptr && s != SlotInUse()) {
      s->UnrefLocked();
      dropped = true;
    }
  }
  // A dropped state may have been its version's last holder.
  if (dropped) MaybeScheduleObsoleteObjectDeletionLocked();
}

void DBImpl::UpdateReadStateLocked(const std::function<Error(DB*)>& checker) {
  mu.mutex.AssertHeld();
  auto* s = new ReadState(this, mu.versions->CurrentVersion(), mu.mem.queue);
  ReadState* old;
  {
    std::lock_guard l(read_state.mu);
    old = std::exchange(read_state.val, s);
    read_state.published.store(s, std::memory_order_release);
  }
  ScrubReadStateSlotsLocked();
  if (checker) {
    if (Error err = checker(this); err) {
      opts.logger->Fatalf("checker failed with error: %s", err.Message().c_str());
    }
  }
  if (old != nullptr) old->UnrefLocked();
}

void DBImpl::MaybeScheduleObsoleteObjectDeletion() {
  if (IsClosed() || file_deletions == nullptr) return;
  file_deletions->MaybeScheduleObsoleteObjectDeletion();
}

void DBImpl::MaybeScheduleObsoleteObjectDeletionLocked() {
  if (IsClosed() || file_deletions == nullptr) return;
  file_deletions->MaybeScheduleObsoleteObjectDeletionLocked();
}

void DBImpl::UnrefHandle() {
  if (handle_refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

DBImpl::~DBImpl() {
  if (MemTable* m = mem_table_recycle.exchange(nullptr); m != nullptr) FreeMemTable(m);
  delete closed.load();
}

// --- ObsoleteFilesEnv ---

Result<std::vector<wal::DeletableLog>> DBImpl::ObsoleteLogsLocked(bool no_recycle) {
  if (!mu.log.manager) return std::vector<wal::DeletableLog>{};
  return mu.log.manager->Obsolete(wal::NumWAL(uint64_t(mu.versions->min_unflushed_log_num())),
                                  no_recycle);
}

void DBImpl::WaitForBackgroundWorkLocked() {
  while (mu.compact.flushing || mu.compact.compacting_count > 0 ||
         mu.compact.downloading_count > 0) {
    mu.compact.cond.Wait(mu.mutex);
  }
}

uint64_t DBImpl::LiveBytesLocked() {
  uint64_t n = 0;
  for (const auto& l : mu.versions->CurrentVersion()->levels) {
    l.All([&](manifest::TableMetadata* t) {
      n += t->size;
      return true;
    });
  }
  return n;
}

uint64_t DBImpl::CalculateDiskAvailableBytes() {
  Result<vfs::DiskUsage> u = opts.fs->GetDiskUsage(dirname);
  if (u) {
    disk_avail_bytes.store(u->avail_bytes, std::memory_order_relaxed);
    low_disk_space_reporter.Report(u->avail_bytes, u->total_bytes, opts.event_listener.get());
  }
  return disk_avail_bytes.load(std::memory_order_relaxed);
}

void DBImpl::TestOnlyWaitForCleaning() {
  if (cleanup_manager) cleanup_manager->Wait();
}

// --- Closing ---

Error DBImpl::Close() {
  CheckOpen();
  compaction_schedulers.Wait();
  // Before the pipeline's mutex: a delayed-flush timer that fired takes it.
  delayed_flushes.Stop();
  Error err;
  // The first failure is the result; later ones ride along as its secondaries.
  auto keep = [&err](const Error& e) {
    if (!e) return;
    err = err ? errors::WithSecondary(err, e) : e;
  };
  {
    // A writer stalled on the memtable or L0 limit holds the pipeline's mutex until a flush or
    // a compaction makes room, so flush retries and compaction grants go on until Close has
    // it; neither takes it.
    std::unique_lock pl(commit->mu());
    StopFlushTasks();
    // Without the DB mutex: the scheduler's granter may be calling the store right now.
    if (registered_with_scheduler) {
      opts.experimental.compaction_scheduler->Unregister();
      registered_with_scheduler = false;
    }
    std::unique_lock l(mu.mutex);
    CheckOpen();
    closed.store(new Error(ErrClosed()), std::memory_order_release);
    closed_ch.Close();
    // A format upgrade waiting for compactions learns of the close.
    mu.compact.cond.Broadcast();
    // A statistics task waiting out its back-off sees the close.
    mu.table_stats.cond.Broadcast();
    WaitForBackgroundWorkLocked();
    while (mu.table_stats.state.loading) mu.table_stats.cond.Wait(mu.mutex);
    while (mu.table_validation.validating) mu.table_validation.cond.Wait(mu.mutex);
    if (!in_progress.empty()) {
      keep(errors::Newf("varnel: %d unexpected in-progress compactions", int(in_progress.size())));
    }

    if (mu.format_vers.marker) keep(mu.format_vers.marker->Close());
    if (mu.log.writer) {
      if (opts.read_only)
        platform::ThrowPanic("varnel: log-writer should be nil in read-only mode");
      Result<int64_t> r = mu.log.writer->Close();
      if (!r) keep(r.error());
      mu.log.writer.reset();
    }
    if (mu.log.manager) keep(mu.log.manager->Close());
    keep(mu.versions->Close());
    if (data_dir) keep(data_dir->Close());

    ScrubReadStateSlotsLocked();
    read_state.published.store(nullptr, std::memory_order_release);
    if (ReadState* s = std::exchange(read_state.val, nullptr); s != nullptr) s->UnrefLocked();
    const manifest::VersionList& vl = mu.versions->versions();
    for (const manifest::Version* v = vl.Root()->Next(); v != vl.Root(); v = v->Next()) {
      const bool current = v->Next() == vl.Root();
      if (!current && v->Refs() != 0) {
        keep(errors::Newf("leaked iterators:\n%s", v->DebugString().c_str()));
      } else if (current && v->Refs() != 1) {
        keep(errors::Newf("leaked iterators: current\n%s", v->DebugString().c_str()));
      }
    }
    // The next open rebuilds these from the logs: nothing of theirs is obsolete.
    for (const auto& e : mu.mem.queue) e->ReaderUnrefLocked(false);
    mu.mem.queue.clear();
    mu.mem.mutable_mem = nullptr;
    if (MemTable* m = mem_table_recycle.exchange(nullptr); m != nullptr) FreeMemTable(m);
    if (int64_t n = mem_table_reserved.load(); n != 0) {
      keep(errors::Newf("leaked memtable reservation: %lld", (long long)n));
    }
    // Deletes what the releases above made obsolete and drains the cleanup queue.
    if (file_deletions) file_deletions->CloseLocked();
    if (int n = mu.versions->zombie_tables().Count(); n != 0) {
      keep(errors::Newf("non-zero zombie file count: %d", n));
    }
    if (int n = mu.versions->zombie_blobs().Count(); n != 0) {
      keep(errors::Newf("non-zero zombie blob count: %d", n));
    }
    if (file_cache != nullptr) keep(std::exchange(file_cache, nullptr)->Close());
    if (obj_provider) keep(obj_provider->Close());
    if (opts.private_.fs_closer) (void)opts.private_.fs_closer->Close();
    if (int n = mu.snapshots.Count(); n != 0) {
      keep(errors::Newf("leaked snapshots: %d open snapshots on DB %p", n,
                        static_cast<void*>(this)));
    }
    cache_handle.Close();
  }
  // Background jobs that ended their work may still be leaving (a last scheduling pass that
  // finds the store closed).
  background_tasks.JoinAll();
  // Last: until the files are deleted and the cleanup task is done, the directory is ours.
  if (file_lock) keep(file_lock->Close());
  UnrefHandle();
  return err;
}

}  // namespace varnel
