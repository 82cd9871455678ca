#include "varnel/record/log_writer.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "platform/sync/free_list.h"
#include "platform/sync/futex.h"
#include "varnel/record/endian.h"

namespace varnel::record {

namespace errors = platform::errors;
using Clock = std::chrono::steady_clock;

namespace internal {

namespace {

// The library's atomic wait spins and yields before it sleeps: with dozens of committers woken
// per sync, that spinning takes the processors the flush thread and the memtable inserts need.
using platform::sync::FutexWait;
using platform::sync::FutexWake;
using platform::sync::FutexWakeAll;

}  // namespace

// A unit of 32 KiB that circulates between the writing side, the writer's pending list and the
// free list. The writing side stores `written` after the bytes are in place; the thread that hands
// them to the file only reads bytes below it.
struct Block {
  std::atomic<int32_t> written{0};
  int32_t flushed = 0;  // under the writer's mutex, or by the one write in progress
  uint8_t buf[kBlockSize];
};

namespace {

// Blocks shared by all writers of the process; closed writers give theirs back.
class BlockPool {
 public:
  Block* Get() {
    Block* b = free_.Take();
    // Default-initialised: the buffer is not zeroed, since no byte of it reaches the file before
    // it is written (a full block's tail is zeroed when it is queued). A writing side that runs
    // ahead of the file's writes takes a fresh block for every 32 KiB meanwhile.
    return b != nullptr ? b : new Block;
  }
  void Put(Block* b) {
    b->written.store(0, std::memory_order_relaxed);
    b->flushed = 0;
    if (!free_.Put(b)) delete b;
  }

 private:
  // Idle blocks kept for the next writers: enough for a few open logs.
  platform::sync::FreeList<Block> free_;
};

BlockPool& Pool() {
  static BlockPool* pool = new BlockPool();  // lives for the process
  return *pool;
}

}  // namespace

// The set of pending sync requests. Requests are marked 1, 2, ... in the order they are pushed,
// and a request's record is in its block before its mark is published. Push is the writing
// side's (without the writer's mutex); Begin and Complete are the syncing thread's (the sync
// thread, or a committer's syncing the idle log), one pass at a time.
class PendingSyncs {
 public:
  virtual ~PendingSyncs() = default;
  virtual void Push(const PendingSync& ps) = 0;
  // The mark of the last request pushed; 0 for none. Any thread.
  virtual uint64_t Mark() const = 0;
  // The mark of the last request answered. Any thread.
  virtual uint64_t Completed() const = 0;
  // A sync of every request up to mark begins.
  virtual void Begin(uint64_t mark) {}
  // Every request up to mark is answered with err. Follows Begin(mark).
  virtual void Complete(uint64_t mark, const Error& err) = 0;
};

// Releases the committers waiting for syncs with O(1) work per sync on the sync thread,
// whatever their number. Each sync request takes the next ticket; a finished sync publishes the
// highest ticket it covers and wakes one waiter, which wakes the others: the sync thread goes
// on to its next sync meanwhile. Each waiter then takes its result from the sync that covered
// it, on its own thread.
//
// Syncs are numbered as they begin, and waiters sleep on one of two words by the parity of the
// sync that will cover them: the one in flight when their ticket is in it, else the next. A
// sync's end so wakes the waiters it covers, not those of the sync after it.
//
// A failed sync leaves the writer with a sticky error that every later sync request
// receives too, so the results are: success below the first failed ticket, that error from it on.
class SyncGate final : public platform::sync::WaitGroup::Finisher {
 public:
  void Finish(uint64_t ticket, void* arg) override {
    // A waiter that finds the sync thread idle syncs on its own thread rather than sleep until
    // that thread wakes, syncs and wakes it in turn. The count keeps the writer alive meanwhile:
    // it is raised before the writer is read, and the writer's close waits for it after
    // clearing the pointer (both seq_cst, so one of the two sees the other).
    if (syncer_idle_.load(std::memory_order_relaxed) &&
        completed_.load(std::memory_order_acquire) < ticket) {
      users_.fetch_add(1, std::memory_order_seq_cst);
      if (LogWriter* w = writer_.load(std::memory_order_seq_cst); w != nullptr) {
        w->SyncOnCallersThread(ticket);
      }
      users_.fetch_sub(1, std::memory_order_release);
    }
    for (;;) {
      const uint64_t epoch = epoch_.load(std::memory_order_acquire);
      const uint64_t through = through_[epoch & 1].load(std::memory_order_acquire);
      // A newer sync began meanwhile, and may have replaced `through`: read again.
      if (epoch_.load(std::memory_order_acquire) != epoch) continue;
      const int w = ticket <= through ? static_cast<int>(epoch & 1) : static_cast<int>(~epoch & 1);
      // The word's generation is read before the test, so a completion between the two makes
      // the wait return at once.
      uint32_t gen = words_[w].gen.load(std::memory_order_acquire);
      if (completed_.load(std::memory_order_acquire) >= ticket) break;
      // The mark tells the sync's end that somebody sleeps: it is set on the generation waited
      // on, so a completion that moved the generation meanwhile fails the exchange.
      if ((gen & kSleepers) == 0) {
        if (!words_[w].gen.compare_exchange_strong(gen, gen | kSleepers,
                                                   std::memory_order_acq_rel)) {
          continue;
        }
        gen |= kSleepers;
      }
      FutexWait(&words_[w].gen, gen);
      Relay(w);
    }
    if (arg == nullptr) return;
    // A later failure may be published meanwhile: acquire, so that its fields are seen with it.
    const bool failed = failed_.load(std::memory_order_acquire) && ticket >= first_failed_;
    *static_cast<Error*>(arg) = failed ? err_ : Error();
  }

  // The syncing thread only: a sync of every ticket up to `through` begins.
  void Begin(uint64_t through) {
    const uint64_t next = epoch_.load(std::memory_order_relaxed) + 1;
    through_[next & 1].store(through, std::memory_order_relaxed);
    // Release: a waiter that sees the new number sees its `through`.
    epoch_.store(next, std::memory_order_release);
  }

  // The syncing thread only: every ticket up to `through` is answered with err.
  void Complete(uint64_t through, const Error& err) {
    const uint64_t done = completed_.load(std::memory_order_relaxed);
    if (through <= done) return;
    if (err && !failed_.load(std::memory_order_relaxed)) {
      err_ = err;
      first_failed_ = done + 1;
      failed_.store(true, std::memory_order_release);
    }
    completed_.store(through, std::memory_order_release);
    const uint64_t epoch = epoch_.load(std::memory_order_relaxed);
    // A sync that began and never completed (a failed pass) leaves its waiters on the other
    // word: this one covers them too.
    const bool skipped = completed_epoch_ + 1 < epoch;
    completed_epoch_ = epoch;
    Wake(static_cast<int>(epoch & 1));
    if (skipped) Wake(static_cast<int>(~epoch & 1));
  }

  uint64_t completed() const { return completed_.load(std::memory_order_acquire); }

  void AttachWriter(LogWriter* w) { writer_.store(w, std::memory_order_seq_cst); }
  // Returns once no waiter can reach the writer any more.
  void DetachWriter() {
    writer_.store(nullptr, std::memory_order_seq_cst);
    while (users_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  // A hint only: the writer decides under its mutex.
  void SetSyncerIdle(bool idle) { syncer_idle_.store(idle, std::memory_order_relaxed); }

 private:
  // The low bit of a generation: a waiter sleeps on it, or is about to.
  static constexpr uint32_t kSleepers = 1;

  struct alignas(64) Word {
    // The futex word the waiters sleep on; 32 bits, so that the kernel waits on it directly.
    // Generations step by 2 and leave the low bit to kSleepers.
    std::atomic<uint32_t> gen{0};
    // Set with a wake of one waiter: the first to see it wakes the rest.
    std::atomic<bool> relay{false};
  };

  // A lone committer that synced on its own thread never slept: no system call for it.
  void Wake(int w) {
    uint32_t gen = words_[w].gen.load(std::memory_order_relaxed);
    while (!words_[w].gen.compare_exchange_weak(gen, (gen + 2) & ~kSleepers,
                                                std::memory_order_acq_rel)) {
    }
    if ((gen & kSleepers) == 0) return;
    words_[w].relay.store(true, std::memory_order_release);
    FutexWake(&words_[w].gen, 1);
  }
  void Relay(int w) {
    if (words_[w].relay.load(std::memory_order_relaxed) &&
        words_[w].relay.exchange(false, std::memory_order_acq_rel)) {
      FutexWakeAll(&words_[w].gen);
    }
  }

  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> epoch_{0};             // syncs begun
  std::atomic<uint64_t> through_[2] = {0, 0};  // by parity of the sync: the last ticket it covers
  uint64_t completed_epoch_ = 0;               // the syncing thread only
  Word words_[2];
  std::atomic<bool> failed_{false};
  uint64_t first_failed_ = 0;  // written once, before failed_
  Error err_;                  // likewise
  std::atomic<LogWriter*> writer_{nullptr};
  std::atomic<int> users_{0};
  std::atomic<bool> syncer_idle_{false};
};

class PendingSyncsWithSyncQueue final : public PendingSyncs {
 public:
  // The commit pipeline keeps fewer outstanding sync requests than this.
  static constexpr uint64_t kMaxPending = 4096;

  explicit PendingSyncsWithSyncQueue(QueueSemaphore* sem) : sem_(sem) {}

  void Push(const PendingSync& ps) override {
    const auto& p = static_cast<const PendingSyncForSyncQueue&>(ps);
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (head - gate_->completed() >= kMaxPending) platform::ThrowPanic("varnel: queue is full");
    p.wg->DoneVia(gate_, head + 1, p.err);
    // Release: whoever sees the new head sees the record's bytes before it.
    head_.store(head + 1, std::memory_order_release);
  }
  uint64_t Mark() const override { return head_.load(std::memory_order_acquire); }
  uint64_t Completed() const override { return gate_->completed(); }
  void Begin(uint64_t mark) override { gate_->Begin(mark); }
  SyncGate* gate() { return gate_.get(); }
  void Complete(uint64_t mark, const Error& err) override {
    const uint64_t done = gate_->completed();
    if (mark <= done) return;
    gate_->Complete(mark, err);
    if (sem_ != nullptr) sem_->release(static_cast<ptrdiff_t>(mark - done));
  }

 private:
  // Shared with the wait groups it was handed to: a committer may wait after the writer closed.
  std::shared_ptr<SyncGate> gate_ = std::make_shared<SyncGate>();
  std::atomic<uint64_t> head_{0};  // tickets handed out
  QueueSemaphore* sem_;
};

// Keeps only the highest index asked for: the failover writer's record queue releases every
// record up to it. A request's mark is its index + 1.
class PendingSyncsWithHighestSyncIndex final : public PendingSyncs {
 public:
  explicit PendingSyncsWithHighestSyncIndex(ExternalSyncQueueCallback cb) : cb_(std::move(cb)) {}

  void Push(const PendingSync& ps) override {
    // Later requests carry higher indexes.
    const int64_t index = static_cast<const PendingSyncIndex&>(ps).index;
    mark_.store(static_cast<uint64_t>(index) + 1, std::memory_order_release);
  }
  uint64_t Mark() const override { return mark_.load(std::memory_order_acquire); }
  uint64_t Completed() const override { return completed_.load(std::memory_order_acquire); }
  void Complete(uint64_t mark, const Error& err) override {
    if (mark <= completed_.load(std::memory_order_relaxed)) return;
    completed_.store(mark, std::memory_order_release);
    cb_(PendingSyncIndex(static_cast<int64_t>(mark) - 1), err);
  }

 private:
  std::atomic<uint64_t> mark_{0};
  std::atomic<uint64_t> completed_{0};
  ExternalSyncQueueCallback cb_;
};

}  // namespace internal

using internal::Block;

LogWriter::LogWriter(Output* output, base::DiskFileNum log_num, LogWriterSettings settings)
    : w_(output),
      c_(dynamic_cast<Closer*>(output)),
      s_(dynamic_cast<Syncer*>(output)),
      log_num_(static_cast<uint32_t>(static_cast<uint64_t>(log_num))),
      wal_sync_offsets_(settings.write_wal_sync_offsets && settings.write_wal_sync_offsets()),
      header_size_(wal_sync_offsets_ ? kWALSyncHeaderSize : kRecyclableHeaderSize),
      min_sync_interval_(std::move(settings.min_sync_interval)),
      fsync_latency_(settings.fsync_latency),
      external_callback_(std::move(settings.external_sync_queue_callback)) {
  if (external_callback_) {
    pending_syncs_backing_index_ =
        std::make_unique<internal::PendingSyncsWithHighestSyncIndex>(external_callback_);
    pending_syncs_ = pending_syncs_backing_index_.get();
  } else {
    pending_syncs_backing_q_ =
        std::make_unique<internal::PendingSyncsWithSyncQueue>(settings.queue_sem_chan);
    pending_syncs_ = pending_syncs_backing_q_.get();
    pending_syncs_backing_q_->gate()->AttachWriter(this);
  }
  free_blocks_.reserve(32);
  pending_.reserve(32);
  writing_blocks_.reserve(32);
  block_ = internal::Pool().Get();
  running_ = true;
  if (settings.threads != nullptr &&
      settings.threads->Acquire([this] { SyncLoop(); }, [this] { FlushLoop(); })) {
    threads_ = std::move(settings.threads);
    return;
  }
  // Every synced commit waits on these two, and each runs only briefly between waits: short
  // slices let them run soon after a sync or write returns, ahead of the committers that a sync
  // released (and whose work would otherwise delay the next sync).
  sync_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "wal-sync");
    platform::sync::PreferShortSlices();
    SyncLoop();
  });
  flusher_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "wal-write");
    platform::sync::PreferShortSlices();
    FlushLoop();
  });
}

LogWriter::~LogWriter() {
  StopThreads();
  for (Block* b : free_blocks_) internal::Pool().Put(b);
  for (Block* b : pending_) internal::Pool().Put(b);
  if (block_ != nullptr) internal::Pool().Put(block_);
}

void LogWriter::StopThreads() {
  if (!running_) return;
  running_ = false;
  // Before close_: a sync on a committer's thread ends first, and none begins after.
  if (pending_syncs_backing_q_ != nullptr) pending_syncs_backing_q_->gate()->DetachWriter();
  {
    std::lock_guard l(flusher_mu_);
    close_ = true;
    ready_.notify_one();
    sync_ready_.notify_one();
  }
  if (threads_ != nullptr) {
    threads_->Release();
    threads_.reset();
  } else {
    flusher_thread_.join();
    sync_thread_.join();
  }
}

int64_t LogWriter::Size() const {
  return block_num_ * kBlockSize + block_->written.load(std::memory_order_relaxed);
}

Result<int64_t> LogWriter::SyncRecord(std::span<const uint8_t> p, platform::sync::WaitGroup* wg,
                                      Error* err, bool waits_at_once) {
  pending_sync_for_sync_queue_backing_.wg = wg;
  pending_sync_for_sync_queue_backing_.err = err;
  pending_sync_for_sync_queue_backing_.waits_at_once = waits_at_once;
  return SyncRecordGeneralized(p, pending_sync_for_sync_queue_backing_);
}

Result<int64_t> LogWriter::SyncRecordGeneralized(std::span<const uint8_t> p,
                                                 const PendingSync& ps) {
  if (err_) return platform::Unexpected(err_);
  int n = 0;
  do {
    p = EmitFragment(n++, p);
  } while (!p.empty());
  if (ps.SyncRequested()) {
    pending_syncs_->Push(ps);
    // Only the sync-queue form has waiters that sync on their own thread.
    SignalReadyUnlocked(pending_syncs_backing_q_ != nullptr &&
                        static_cast<const PendingSyncForSyncQueue&>(ps).waits_at_once);
  }
  return Size();
}

void LogWriter::StartFlush() {
  // Under the mutex: the flush thread either waits and is woken, or has yet to look for work
  // and then sees the appended bytes.
  std::lock_guard l(flusher_mu_);
  ready_.notify_one();
}

void LogWriter::SignalReadyUnlocked(bool waiter_syncs) {
  // Pairs with the fences of the two threads before they wait: either a thread's last look for
  // work sees the push, or this sees that it is (about to be) waiting and wakes it under the
  // mutex. The sync thread writes the records it finds before each sync itself; only while it
  // syncs (or waits out the minimum interval) does the flush thread hand them to the file.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A waiter that comes at once finds the sync thread idle and syncs on its own thread, or, when
  // it cannot, wakes the sync thread itself: waking it here too would only cost a switch.
  if (syncer_idle_.load(std::memory_order_acquire) && !waiter_syncs) {
    std::lock_guard l(flusher_mu_);
    sync_ready_.notify_one();
  } else if (offload_writes_.load(std::memory_order_relaxed) &&
             flusher_waiting_.load(std::memory_order_relaxed)) {
    std::lock_guard l(flusher_mu_);
    ready_.notify_one();
  }
}

std::span<const uint8_t> LogWriter::EmitFragment(int n, std::span<const uint8_t> p) {
  Block* b = block_;
  const int h = header_size_;
  int i = b->written.load(std::memory_order_relaxed);
  bool last = p.size() <= static_cast<size_t>(kBlockSize - i - h);
  uint8_t base = wal_sync_offsets_ ? kWALSyncFullChunk : kRecyclableFullChunk;
  uint8_t type;
  if (n == 0) {
    type = last ? base : base + 1;
  } else {
    type = last ? base + 3 : base + 2;
  }
  uint8_t* hdr = &b->buf[i];
  hdr[6] = type;
  PutLE32(hdr + 7, log_num_);
  if (wal_sync_offsets_) PutLE64(hdr + 11, synced_offset_.load(std::memory_order_acquire));
  size_t r = std::min<size_t>(p.size(), kBlockSize - i - h);
  std::memcpy(hdr + h, p.data(), r);
  int j = i + h + static_cast<int>(r);
  PutLE32(hdr, MaskedCRC(std::span(hdr + 6, j - i - 6)));
  PutLE16(hdr + 4, static_cast<uint16_t>(r));
  // Publishes the chunk to the flush thread.
  b->written.store(j, std::memory_order_release);
  if (kBlockSize - j < h) {
    std::memset(&b->buf[j], 0, kBlockSize - j);
    QueueBlock();
  }
  return p.subspan(r);
}

void LogWriter::QueueBlock() {
  Block* next;
  {
    std::unique_lock l(free_mu_);
    // The failover form never waits: its records stay queued in the failover writer until they
    // are synced, and what frees them when this file stalls is a switch to the next segment,
    // which must not find its caller stuck here.
    if (free_blocks_.empty() && (blocks_taken_ < kMaxBlocks || external_callback_)) {
      free_blocks_.push_back(internal::Pool().Get());
      blocks_taken_++;
    }
    // Records come faster than the file takes them: the writing side waits for the flush thread
    // to give a block back rather than hold ever more of them in memory. Every other block is
    // queued or being written, so one comes back (written, or dropped after an error).
    while (free_blocks_.empty()) {
      free_waiting_ = true;
      free_cv_.wait(l);
    }
    free_waiting_ = false;
    next = free_blocks_.back();
    free_blocks_.pop_back();
  }
  {
    std::lock_guard l(flusher_mu_);
    pending_.push_back(block_);
    block_ = next;
    ready_.notify_one();
    err_ = flusher_err_;
  }
  block_num_++;
}

bool LogWriter::HasUnwrittenLocked() const {
  return !pending_.empty() || block_->written.load(std::memory_order_acquire) > block_->flushed;
}

void LogWriter::FlushLoop() {
  std::unique_lock l(flusher_mu_);
  for (;;) {
    if (!writing_ && HasUnwrittenLocked()) {
      WriteOutLocked(l);
      continue;
    }
    if (close_ && !HasUnwrittenLocked()) break;
    flusher_waiting_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (writing_ || (!HasUnwrittenLocked() && !close_)) ready_.wait(l);
    flusher_waiting_.store(false, std::memory_order_relaxed);
  }
  flusher_done_ = true;
  sync_ready_.notify_one();
}

void LogWriter::WriteOutLocked(std::unique_lock<std::mutex>& l) {
  writing_ = true;
  const auto start = Clock::now();
  std::vector<Block*>& blocks = writing_blocks_;
  std::swap(blocks, pending_);
  metrics_.pending_buffer_len.AddSample(static_cast<int64_t>(blocks.size()));
  // Read before the blocks' lengths: every request up to it has its record below them.
  const uint64_t mark = pending_syncs_->Mark();
  Block* b = block_;
  const int32_t written = b->written.load(std::memory_order_acquire);
  std::span<const uint8_t> data(&b->buf[b->flushed], written - b->flushed);
  b->flushed = written;
  const Error ferr = flusher_err_;
  l.unlock();

  int64_t bytes = 0;
  Error err;
  if (ferr) {
    // Nothing more reaches the file: the blocks are dropped, their requests get the error.
    ReleaseBlocks(blocks, 0);
  } else {
    err = WriteOut(data, blocks, &bytes);
  }
  blocks.clear();

  l.lock();
  writing_ = false;
  written_total_ += static_cast<uint64_t>(bytes);
  written_mark_ = std::max(written_mark_, mark);
  if (err && !flusher_err_) flusher_err_ = err;
  metrics_.write_throughput.bytes += bytes;
  metrics_.write_throughput.work_duration += std::chrono::nanoseconds(Clock::now() - start).count();
  if (syncer_waits_write_) sync_ready_.notify_one();
  if (flusher_waiting_.load(std::memory_order_relaxed) && (close_ || HasUnwrittenLocked())) {
    ready_.notify_one();
  }
}

Error LogWriter::WriteOut(std::span<const uint8_t> data, const std::vector<Block*>& blocks,
                          int64_t* bytes) {
  Error err;
  size_t done = 0;
  try {
    for (; done < blocks.size(); done++) {
      const int64_t n = kBlockSize - blocks[done]->flushed;
      if (err = FlushBlock(blocks[done]); err) break;
      *bytes += n;
    }
    if (!err && !data.empty()) {
      if (auto wr = w_->Write(data); !wr) {
        err = wr.error();
      } else {
        *bytes += static_cast<int64_t>(data.size());
        flushed_size_.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_release);
      }
    }
  } catch (const platform::Panic& p) {
    err = errors::New(p.message);
  } catch (const std::exception& e) {
    err = errors::New(e.what());
  }
  // Blocks a failed write did not reach go back unwritten; the error stops all later writes.
  ReleaseBlocks(blocks, done);
  return err;
}

void LogWriter::ReleaseBlocks(const std::vector<Block*>& blocks, size_t from) {
  if (from >= blocks.size()) return;
  std::lock_guard l(free_mu_);
  for (size_t k = from; k < blocks.size(); k++) {
    blocks[k]->written.store(0, std::memory_order_relaxed);
    blocks[k]->flushed = 0;
    free_blocks_.push_back(blocks[k]);
  }
  if (free_waiting_) free_cv_.notify_one();
}

Error LogWriter::FlushBlock(Block* b) {
  if (auto wr = w_->Write(std::span(&b->buf[b->flushed], kBlockSize - b->flushed)); !wr) {
    return wr.error();
  }
  flushed_size_.fetch_add(kBlockSize - b->flushed, std::memory_order_release);
  b->written.store(0, std::memory_order_relaxed);
  b->flushed = 0;
  std::lock_guard l(free_mu_);
  free_blocks_.push_back(b);
  if (free_waiting_) free_cv_.notify_one();
  return Error();
}

void LogWriter::SyncLoop() {
  std::unique_lock l(flusher_mu_);
  for (;;) {
    if (pending_syncs_->Mark() == pending_syncs_->Completed()) {
      if (close_ && flusher_done_) break;
      SetSyncerIdle(true);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (pending_syncs_->Mark() == pending_syncs_->Completed() && !(close_ && flusher_done_)) {
        syncer_in_idle_wait_ = true;
        sync_ready_.wait(l);
        // The request that woke this thread is usually waited for at once: its committer then
        // writes and syncs it on its own thread, without sleeping until this thread has synced
        // it and woken it. Give the committer that long before syncing here.
        if (pending_syncs_backing_q_ != nullptr && !skip_grace_ && MaySyncOnCallersThreadLocked()) {
          const auto until = Clock::now() + kCallerGrace;
          while (!close_ && !caller_syncing_ &&
                 pending_syncs_->Mark() > pending_syncs_->Completed() && Clock::now() < until) {
            sync_ready_.wait_until(l, until);
          }
        }
        syncer_in_idle_wait_ = false;
        skip_grace_ = false;
      }
      SetSyncerIdle(false);
      continue;
    }
    // A committer syncs on its own thread; what arrives meanwhile is for the next sync.
    if (caller_syncing_) {
      sync_ready_.wait(l);
      continue;
    }
    if (sync_timer_armed_) {
      // The minimum interval between syncs: the records still flow to the file meanwhile, and
      // Close ends the wait.
      if (!close_ && Clock::now() < unblock_at_) {
        if (!writing_ && HasUnwrittenLocked()) {
          WriteOutLocked(l);
        } else {
          offload_writes_.store(true, std::memory_order_relaxed);
          sync_ready_.wait_until(l, unblock_at_);
          EndOffload();
        }
        continue;
      }
      sync_timer_armed_ = false;
    }
    // Everything handed over by now joins this sync: a write in progress is waited for, and what
    // is left is written here, once.
    if (writing_) {
      syncer_waits_write_ = true;
      sync_ready_.wait(l);
      syncer_waits_write_ = false;
      continue;
    }
    SyncPassLocked(l);
  }
  metrics_.write_throughput.idle_duration +=
      std::chrono::nanoseconds(Clock::now() - idle_start_).count();
}

void LogWriter::SyncPassLocked(std::unique_lock<std::mutex>& l) {
  const auto start = Clock::now();
  if (HasUnwrittenLocked()) WriteOutLocked(l);
  // A request pushed after the last write took its mark, with its record in that write: read
  // before looking at the blocks, so that nothing unwritten proves every record before it is.
  if (const uint64_t pushed = pending_syncs_->Mark(); !HasUnwrittenLocked()) {
    written_mark_ = std::max(written_mark_, pushed);
  }
  const uint64_t mark = written_mark_;
  if (mark <= pending_syncs_->Completed()) return;
  const Error ferr = flusher_err_;
  const uint64_t total = written_total_;
  metrics_.sync_queue_len.AddSample(
      static_cast<int64_t>(pending_syncs_->Mark() - pending_syncs_->Completed()));
  metrics_.write_throughput.idle_duration += std::chrono::nanoseconds(start - idle_start_).count();
  pending_syncs_->Begin(mark);
  if (!ferr && s_ != nullptr) {
    offload_writes_.store(true, std::memory_order_relaxed);
    // What arrived during this thread's last write goes to the file during the sync.
    if (flusher_waiting_.load(std::memory_order_relaxed) && HasUnwrittenLocked()) {
      ready_.notify_one();
    }
  }
  l.unlock();

  Error err = ferr;
  bool synced = false;
  std::chrono::nanoseconds latency{0};
  if (!err && s_ != nullptr) {
    const auto t0 = Clock::now();
    try {
      err = s_->Sync();
    } catch (const platform::Panic& p) {
      err = errors::New(p.message);
    } catch (const std::exception& e) {
      err = errors::New(e.what());
    }
    EndOffload();
    latency = Clock::now() - t0;
    synced = !err;
  }
  // The synced offset is what lets a reader prove that a damaged chunk lay in synced data, so
  // it follows every successful sync and never a failed one.
  if (synced) synced_offset_.store(total, std::memory_order_release);
  if (err && !ferr) {
    std::lock_guard el(flusher_mu_);
    if (!flusher_err_) flusher_err_ = err;
  }
  pending_syncs_->Complete(mark, err);

  l.lock();
  if (synced && fsync_latency_ != nullptr) {
    fsync_latency_->Observe(static_cast<double>(latency.count()));
  }
  if (synced && min_sync_interval_) {
    if (const auto d = min_sync_interval_(); d.count() > 0) {
      unblock_at_ = Clock::now() + d;
      sync_timer_armed_ = true;
    }
  }
  idle_start_ = Clock::now();
  metrics_.write_throughput.work_duration += std::chrono::nanoseconds(latency).count();
}

void LogWriter::SetSyncerIdle(bool idle) {
  // The gate's copy first, then ours with release: a push that sees this thread idle and leaves
  // it asleep for its waiter (which then reads the gate's copy on the same thread) sees both.
  if (pending_syncs_backing_q_ != nullptr) pending_syncs_backing_q_->gate()->SetSyncerIdle(idle);
  syncer_idle_.store(idle, std::memory_order_release);
}

bool LogWriter::MaySyncOnCallersThreadLocked() const {
  // Only a log with nothing else to do: a sync in flight or the minimum interval keep the
  // requests for the sync thread.
  return !close_ && !caller_syncing_ && pending_syncs_->Mark() > pending_syncs_->Completed() &&
         !(sync_timer_armed_ && Clock::now() < unblock_at_);
}

void LogWriter::SyncOnCallersThread(uint64_t ticket) {
  std::unique_lock l(flusher_mu_);
  if (!syncer_idle_.load(std::memory_order_relaxed) || writing_ ||
      pending_syncs_->Completed() >= ticket || !MaySyncOnCallersThreadLocked()) {
    // The push may have left the idle sync thread asleep for this waiter: it syncs instead.
    if (syncer_in_idle_wait_ && pending_syncs_->Completed() < ticket) {
      skip_grace_ = true;
      sync_ready_.notify_one();
    }
    return;
  }
  caller_syncing_ = true;
  sync_timer_armed_ = false;
  // Pushes during this sync hand their records to the flush thread instead of waking the sync
  // thread, which could do nothing before this sync ends.
  syncer_idle_.store(false, std::memory_order_relaxed);
  SyncPassLocked(l);
  caller_syncing_ = false;
  if (syncer_in_idle_wait_) {
    syncer_idle_.store(true, std::memory_order_relaxed);
    // Pairs with the fence of a push: either it saw the sync thread idle and wakes it, or this
    // sees its request.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (pending_syncs_->Mark() > pending_syncs_->Completed()) sync_ready_.notify_one();
  } else {
    sync_ready_.notify_one();
  }
}

void LogWriter::EndOffload() {
  offload_writes_.store(false, std::memory_order_relaxed);
  // Pairs with the fence of a push: either it saw the flag and woke the flush thread, or this
  // thread's next look for work sees its record.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

Error LogWriter::Close() { return CloseInternal(PendingSyncIndex(-1)); }

Error LogWriter::CloseWithLastQueuedRecord(PendingSyncIndex last) { return CloseInternal(last); }

Error LogWriter::CloseInternal(PendingSyncIndex last) {
  if (!running_) return ErrClosedLogWriter();
  // The end-of-log trailer: a recyclable header carrying the next log's number.
  Block* b = block_;
  int i = b->written.load(std::memory_order_relaxed);
  std::memset(&b->buf[i], 0, 6);
  b->buf[i + 6] = kRecyclableFullChunk;
  PutLE32(&b->buf[i + 7], log_num_ + 1);
  b->written.store(i + kRecyclableHeaderSize, std::memory_order_release);

  StopThreads();

  Error err;
  {
    std::lock_guard l(flusher_mu_);
    err = flusher_err_;
  }
  std::chrono::nanoseconds latency{0};
  if (!err && s_ != nullptr) {
    auto t0 = Clock::now();
    err = s_->Sync();
    latency = Clock::now() - t0;
  }
  std::vector<Block*> free;
  {
    std::lock_guard l(flusher_mu_);
    if (!err && fsync_latency_ != nullptr) {
      fsync_latency_->Observe(static_cast<double>(latency.count()));
    }
  }
  {
    std::lock_guard l(free_mu_);
    free.swap(free_blocks_);
  }
  if (last.index != -1 && external_callback_) external_callback_(last, err);
  if (c_ != nullptr) {
    Error cerr = c_->Close();
    c_ = nullptr;
    if (!err) err = cerr;
  }
  for (Block* fb : free) internal::Pool().Put(fb);
  err_ = ErrClosedLogWriter();
  return err;
}

LogWriterMetrics LogWriter::Metrics() {
  std::lock_guard l(flusher_mu_);
  return metrics_;
}

}  // namespace varnel::record
