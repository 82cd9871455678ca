// LogWriter writes one write-ahead-log file in the chunk format of record.h, with group commit.
//
// The committer's call copies its record into an in-memory 32 KiB block and returns at once. Two
// threads take it from there: the writer's own, or the store's (LogWriterThreads) while it holds
// them. The sync thread syncs the file back to back while sync requests are outstanding: each sync
// covers every record handed to the file when it begins, and before it begins the sync thread hands
// over what is still in the blocks. While a sync is in flight, the flush thread hands the records
// that arrive to the file, so that the next sync can begin as soon as this one ends. It does not
// wait for the committers a sync released to come back: their records go to the next sync but one,
// and their work overlaps the next sync instead of adding to each. When the sync thread is idle,
// the committer that waits for a request writes and syncs it on its own thread instead; the
// requests that arrive meanwhile are the sync thread's. Committers that asked for durability wait
// on their own wait group; the sync's result is stored through their error place before the wait
// group is released. A sync releases all the committers it covers with one notification: each
// waiter stores its own result on its own thread (WaitGroup::DoneVia), so the sync thread's work
// per sync does not grow with the number of committers.
//
// The output sees at most one write at a time, and at most one sync, but a write may run beside
// a sync.
//
// Thread-safety: the writing side (WriteRecord, SyncRecord, SyncRecordGeneralized, Size, Close,
// CloseWithLastQueuedRecord) must be serialised by the caller; Metrics may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/metrics.h"
#include "varnel/record/log_writer_threads.h"
#include "varnel/record/record.h"

namespace varnel::record {

// Records one observation per sync: its duration in nanoseconds. Safe for concurrent use.
class LatencyHistogram {
 public:
  virtual ~LatencyHistogram() = default;
  virtual void Observe(double nanos) = 0;
};

// The commit pipeline's bound on outstanding sync requests: it acquires one unit per synced
// commit; the writer releases it when the commit's sync completes.
using QueueSemaphore = std::counting_semaphore<>;

using DurationFunc = std::function<std::chrono::nanoseconds()>;

// A sync request of one record.
class PendingSync {
 public:
  virtual bool SyncRequested() const = 0;

 protected:
  ~PendingSync() = default;
};

// The form the standalone log manager uses: the waiter's wait group and error place.
struct PendingSyncForSyncQueue final : PendingSync {
  platform::sync::WaitGroup* wg = nullptr;
  Error* err = nullptr;
  // The caller waits on wg at once, so the wait syncs the record when the log is idle: the push
  // need not wake the idle sync thread for it.
  bool waits_at_once = false;
  bool SyncRequested() const override { return wg != nullptr; }
};

// The form the failover writer uses: the record's queue index, -1 for none.
struct PendingSyncIndex final : PendingSync {
  PendingSyncIndex() = default;
  explicit PendingSyncIndex(int64_t i) : index(i) {}
  int64_t index = -1;
  bool SyncRequested() const override { return index != -1; }
};

// Called by the sync thread when the syncs up to an index completed (or failed).
using ExternalSyncQueueCallback = std::function<void(PendingSyncIndex, Error)>;

struct LogWriterMetrics {
  base::ThroughputMetric write_throughput;
  base::GaugeSampleMetric pending_buffer_len;
  base::GaugeSampleMetric sync_queue_len;

  void Merge(const LogWriterMetrics& other) {
    write_throughput.Merge(other.write_throughput);
    pending_buffer_len.Merge(other.pending_buffer_len);
    sync_queue_len.Merge(other.sync_queue_len);
  }
};

struct LogWriterSettings {
  DurationFunc min_sync_interval;  // none: no spacing of syncs
  LatencyHistogram* fsync_latency = nullptr;
  QueueSemaphore* queue_sem_chan = nullptr;
  // Set: the writer reports completed syncs by highest record index through it.
  ExternalSyncQueueCallback external_sync_queue_callback;
  std::function<bool()> write_wal_sync_offsets;  // true: WAL-sync chunks
  // Set: the writer runs its two loops on these when they are free; else, and when they are
  // held by another writer, it starts two threads of its own.
  std::shared_ptr<LogWriterThreads> threads;
};

namespace internal {
struct Block;
class SyncGate;
class PendingSyncs;
class PendingSyncsWithSyncQueue;
class PendingSyncsWithHighestSyncIndex;
}  // namespace internal

class LogWriter {
 public:
  // The most blocks (32 KiB each) one writer holds: the current one and those queued for the
  // file or being written. A writing side that runs this far ahead of the file waits, except in
  // the failover form (with an external sync queue callback).
  static constexpr int kMaxBlocks = 256;

  // Starts the two threads, or takes the shared ones of the settings. output must outlive the
  // writer; it is closed by Close when it
  // implements Closer, and synced when it implements Syncer.
  LogWriter(Output* output, base::DiskFileNum log_num, LogWriterSettings settings);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Stops the threads if Close was not called; does not close the output.
  ~LogWriter();

  // Appends p without asking for a sync. Returns the log size (where the next chunk starts).
  Result<int64_t> WriteRecord(std::span<const uint8_t> p) {
    return SyncRecord(p, nullptr, nullptr);
  }
  // Appends p; with a wait group, asks for a sync. The caller has raised wg by one and waits on
  // it after the call; *err receives the sync's result before wg is released. waits_at_once: the
  // caller waits on wg without blocking on anything else first (see PendingSyncForSyncQueue).
  Result<int64_t> SyncRecord(std::span<const uint8_t> p, platform::sync::WaitGroup* wg, Error* err,
                             bool waits_at_once = false);
  Result<int64_t> SyncRecordGeneralized(std::span<const uint8_t> p, const PendingSync& ps);
  int64_t Size() const;
  // The bytes handed to the output so far; safe from any thread. Every record whose sync was
  // answered lies below it, and so does every record before it.
  int64_t FlushedSize() const { return flushed_size_.load(std::memory_order_acquire); }
  // Wakes the flush thread, which hands everything appended so far to the file without a sync
  // (records without a sync request otherwise wait for their block to fill); any thread.
  void StartFlush();

  // Writes the end-of-log trailer, waits until everything reached the file and every sync
  // request was answered, syncs once more and closes the output.
  Error Close();
  // Close, then reports `last` through the external sync callback with the close's result.
  Error CloseWithLastQueuedRecord(PendingSyncIndex last);

  LogWriterMetrics Metrics();

 private:
  std::span<const uint8_t> EmitFragment(int n, std::span<const uint8_t> p);
  void QueueBlock();
  void FlushLoop();
  void SyncLoop();
  // Writes what is queued, syncs it and answers the requests it covers, the mutex released
  // during the sync; either thread that syncs. REQUIRES: l holds flusher_mu_, no write or sync
  // is in progress.
  void SyncPassLocked(std::unique_lock<std::mutex>& l);
  void SetSyncerIdle(bool idle);
  // A waiter for ticket, on its own thread: when the sync thread is idle, the waiter's sync is
  // done here rather than handed to it.
  friend class internal::SyncGate;
  void SyncOnCallersThread(uint64_t ticket);
  bool MaySyncOnCallersThreadLocked() const;
  bool HasUnwrittenLocked() const;
  // Hands everything queued so far to the file, the mutex released meanwhile.
  // REQUIRES: l holds flusher_mu_ and no write is in progress.
  void WriteOutLocked(std::unique_lock<std::mutex>& l);
  Error WriteOut(std::span<const uint8_t> data, const std::vector<internal::Block*>& blocks,
                 int64_t* bytes);
  Error FlushBlock(internal::Block* b);
  // Returns blocks[from...] to the free list unwritten.
  void ReleaseBlocks(const std::vector<internal::Block*>& blocks, size_t from);
  Error CloseInternal(PendingSyncIndex last);
  // Wakes the thread that is to take a push made without the mutex; waiter_syncs: the push's
  // waiter comes at once and syncs an idle log itself.
  void SignalReadyUnlocked(bool waiter_syncs);
  void StopThreads();
  void EndOffload();

  Output* w_;
  Closer* c_;
  Syncer* s_;
  uint32_t log_num_;
  int64_t block_num_ = 0;
  Error err_;               // writing side only
  internal::Block* block_;  // replaced only under flusher_mu_ (by the writing side)
  bool wal_sync_offsets_;
  int header_size_;

  std::mutex free_mu_;
  std::condition_variable free_cv_;  // the writing side waits here for a block
  bool free_waiting_ = false;
  std::vector<internal::Block*> free_blocks_;
  // Blocks this writer took from the pool, the current one included: at most kMaxBlocks.
  int blocks_taken_ = 1;

  std::mutex flusher_mu_;
  std::condition_variable ready_;       // the flush thread waits here
  std::condition_variable sync_ready_;  // the sync thread waits here
  // Set by a thread (under flusher_mu_) just before it waits; pushes made without the mutex
  // notify only when one is set. The sync thread sets its flag only while no request is
  // outstanding.
  std::atomic<bool> flusher_waiting_{false};
  std::atomic<bool> syncer_idle_{false};
  // The sync thread is in a sync or waits out the minimum interval: the flush thread is to
  // write what arrives.
  std::atomic<bool> offload_writes_{false};
  bool close_ = false;
  bool flusher_done_ = false;         // the flush thread has ended
  bool syncer_waits_write_ = false;   // the sync thread waits for the write in progress
  bool syncer_in_idle_wait_ = false;  // the sync thread waits for requests
  bool caller_syncing_ = false;       // a committer's thread runs a sync pass
  bool skip_grace_ = false;           // a waiter could not sync here: the sync thread syncs at once
  // A write is in progress without the mutex, by either thread, over writing_blocks_.
  bool writing_ = false;
  std::vector<internal::Block*> writing_blocks_;
  // Every request up to this mark has its record handed to the file, and so do these bytes.
  uint64_t written_mark_ = 0;
  uint64_t written_total_ = 0;
  Error flusher_err_;  // the first failed write or sync: every later request gets it
  DurationFunc min_sync_interval_;
  LatencyHistogram* fsync_latency_;
  std::vector<internal::Block*> pending_;
  internal::PendingSyncs* pending_syncs_;
  LogWriterMetrics metrics_;
  // How long a sync thread woken by a request leaves it to its committer's own thread.
  static constexpr std::chrono::nanoseconds kCallerGrace{30'000};
  // The minimum sync interval (sync thread only): when the next sync may begin.
  std::chrono::steady_clock::time_point unblock_at_{};
  bool sync_timer_armed_ = false;
  // The end of the last sync pass, for the idle time in the metrics.
  std::chrono::steady_clock::time_point idle_start_ = std::chrono::steady_clock::now();

  std::unique_ptr<internal::PendingSyncsWithSyncQueue> pending_syncs_backing_q_;
  std::unique_ptr<internal::PendingSyncsWithHighestSyncIndex> pending_syncs_backing_index_;
  PendingSyncForSyncQueue pending_sync_for_sync_queue_backing_;
  ExternalSyncQueueCallback external_callback_;

  // How far the file is written and synced; carried by WAL-sync chunks.
  std::atomic<uint64_t> synced_offset_{0};
  // Raised after each write, before the syncs it covers are answered.
  std::atomic<int64_t> flushed_size_{0};

  // The loops run on threads_ (held from the constructor until StopThreads) or on the two own
  // threads; running_: they have not been stopped.
  std::shared_ptr<LogWriterThreads> threads_;
  bool running_ = false;
  std::thread sync_thread_;
  std::thread flusher_thread_;
};

}  // namespace varnel::record
