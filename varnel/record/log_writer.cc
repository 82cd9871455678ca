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

// A unit of 32 KiB that circulates between the writing side, the flush thread's pending list and
// the free list. The writing side stores `written` after the bytes are in place; the flush thread
// only reads bytes below it.
struct Block {
  std::atomic<int32_t> written{0};
  int32_t flushed = 0;  // flush thread only
  uint8_t buf[kBlockSize];
};

namespace {

// Blocks shared by all writers of the process; closed writers give theirs back.
class BlockPool {
 public:
  Block* Get() {
    Block* b = free_.Take();
    return b != nullptr ? b : new Block();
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

class PendingSyncsSnapshot {
 public:
  virtual bool Empty() const = 0;
  // The sync requests it covers; 0 where the set does not count them.
  virtual uint64_t Size() const = 0;

 protected:
  ~PendingSyncsSnapshot() = default;
};

// The set of pending sync requests. Push is the writing side's (without the flusher's mutex);
// the rest is the flush thread's.
class PendingSyncs {
 public:
  virtual ~PendingSyncs() = default;
  virtual void ClearBlocked() = 0;
  virtual bool Empty() const = 0;
  virtual Error Pop(PendingSyncsSnapshot* snap, const Error& err) = 0;
  // True when the flush thread is to be woken for this request.
  virtual bool Push(const PendingSync& ps) = 0;
  virtual void SetBlocked() = 0;
  virtual PendingSyncsSnapshot* SnapshotForPop() = 0;
  // Requests pushed and not yet answered; 0 where the set does not count them.
  virtual uint64_t Outstanding() const { return 0; }
  // While n > 0, a push wakes the flush thread only once n requests are outstanding.
  virtual void WakeAt(uint64_t n) {}
};

// Releases the committers waiting for syncs with O(1) work per sync on the flush thread,
// whatever their number. Each sync request takes the next ticket; a finished sync publishes the
// highest ticket it covers and wakes one waiter, which wakes the others: the flush thread goes
// on to its next sync meanwhile. Each waiter then takes its result from the sync that covered
// it, on its own thread.
//
// Syncs are numbered as they begin, and waiters sleep on one of two words by the parity of the
// sync that will cover them: the one in flight when their ticket is in it, else the next. A
// sync's end so wakes the waiters it covers, not those of the sync after it.
//
// A failed sync leaves the flush thread with a sticky error that every later sync request
// receives too, so the results are: success below the first failed ticket, that error from it on.
class SyncGate final : public platform::sync::WaitGroup::Finisher {
 public:
  void Finish(uint64_t ticket, void* arg) override {
    for (;;) {
      const uint64_t epoch = epoch_.load(std::memory_order_acquire);
      const uint64_t through = through_[epoch & 1].load(std::memory_order_acquire);
      // A newer sync began meanwhile, and may have replaced `through`: read again.
      if (epoch_.load(std::memory_order_acquire) != epoch) continue;
      const int w = ticket <= through ? static_cast<int>(epoch & 1) : static_cast<int>(~epoch & 1);
      // The word's generation is read before the test, so a completion between the two makes
      // the wait return at once.
      const uint32_t gen = words_[w].gen.load(std::memory_order_acquire);
      if (completed_.load(std::memory_order_acquire) >= ticket) break;
      FutexWait(&words_[w].gen, gen);
      Relay(w);
    }
    if (arg == nullptr) return;
    // A later failure may be published meanwhile: acquire, so that its fields are seen with it.
    const bool failed = failed_.load(std::memory_order_acquire) && ticket >= first_failed_;
    *static_cast<Error*>(arg) = failed ? err_ : Error();
  }

  // Flush thread only: a sync of every ticket up to `through` begins.
  void Begin(uint64_t through) {
    const uint64_t next = epoch_.load(std::memory_order_relaxed) + 1;
    through_[next & 1].store(through, std::memory_order_relaxed);
    // Release: a waiter that sees the new number sees its `through`.
    epoch_.store(next, std::memory_order_release);
  }

  // Flush thread only: every ticket up to `through` is answered with err.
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

 private:
  struct alignas(64) Word {
    // The futex word the waiters sleep on; 32 bits, so that the kernel waits on it directly.
    std::atomic<uint32_t> gen{0};
    // Set with a wake of one waiter: the first to see it wakes the rest.
    std::atomic<bool> relay{false};
  };

  void Wake(int w) {
    words_[w].gen.fetch_add(1, std::memory_order_release);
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
  uint64_t completed_epoch_ = 0;               // flush thread only
  Word words_[2];
  std::atomic<bool> failed_{false};
  uint64_t first_failed_ = 0;  // written once, before failed_
  Error err_;                  // likewise
};

class PendingSyncsWithSyncQueue final : public PendingSyncs {
 public:
  // The commit pipeline keeps fewer outstanding sync requests than this.
  static constexpr uint64_t kMaxPending = 4096;

  PendingSyncsWithSyncQueue(base::GaugeSampleMetric* sync_queue_len, QueueSemaphore* sem)
      : sync_queue_len_(sync_queue_len), sem_(sem) {}

  void ClearBlocked() override { blocked_.store(false, std::memory_order_release); }
  void SetBlocked() override { blocked_.store(true, std::memory_order_release); }
  bool Empty() const override {
    return blocked_.load(std::memory_order_acquire) ||
           head_.load(std::memory_order_acquire) == gate_->completed();
  }
  // Writing side only.
  bool Push(const PendingSync& ps) override {
    const auto& p = static_cast<const PendingSyncForSyncQueue&>(ps);
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t completed = gate_->completed();
    if (head - completed >= kMaxPending) platform::ThrowPanic("varnel: queue is full");
    p.wg->DoneVia(gate_, head + 1, p.err);
    // Release: the flush thread that sees the new head sees the record's bytes before it.
    head_.store(head + 1, std::memory_order_release);
    // Pairs with the flush thread's fence after it sets the target: either it sees this
    // request, or this sees its target.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint64_t wake_at = wake_at_.load(std::memory_order_relaxed);
    return wake_at == 0 || head + 1 - completed >= wake_at;
  }
  uint64_t Outstanding() const override {
    return head_.load(std::memory_order_acquire) - gate_->completed();
  }
  void WakeAt(uint64_t n) override { wake_at_.store(n, std::memory_order_relaxed); }
  PendingSyncsSnapshot* SnapshotForPop() override {
    const uint64_t head = head_.load(std::memory_order_acquire);
    const uint64_t tail = gate_->completed();
    sync_queue_len_->AddSample(static_cast<int64_t>(head - tail));
    snapshot_ =
        blocked_.load(std::memory_order_acquire) ? Snapshot(tail, tail) : Snapshot(head, tail);
    if (snapshot_.head != snapshot_.tail) gate_->Begin(snapshot_.head);
    return &snapshot_;
  }
  Error Pop(PendingSyncsSnapshot* snap, const Error& err) override {
    auto* s = static_cast<Snapshot*>(snap);
    if (s->head == s->tail) return Error();
    gate_->Complete(s->head, err);
    if (sem_ != nullptr) sem_->release(static_cast<ptrdiff_t>(s->head - s->tail));
    return Error();
  }

 private:
  struct Snapshot final : PendingSyncsSnapshot {
    Snapshot() = default;
    Snapshot(uint64_t h, uint64_t t) : head(h), tail(t) {}
    bool Empty() const override { return head == tail; }
    uint64_t Size() const override { return head - tail; }
    uint64_t head = 0, tail = 0;
  };

  // Shared with the wait groups it was handed to: a committer may wait after the writer closed.
  std::shared_ptr<SyncGate> gate_ = std::make_shared<SyncGate>();
  std::atomic<uint64_t> head_{0};  // tickets handed out
  std::atomic<uint64_t> wake_at_{0};
  std::atomic<bool> blocked_{false};
  base::GaugeSampleMetric* sync_queue_len_;  // guarded by the flusher's mutex
  Snapshot snapshot_;
  QueueSemaphore* sem_;
};

// Keeps only the highest index asked for: the failover writer's record queue releases every
// record up to it.
class PendingSyncsWithHighestSyncIndex final : public PendingSyncs {
 public:
  explicit PendingSyncsWithHighestSyncIndex(ExternalSyncQueueCallback cb) : cb_(std::move(cb)) {}

  void ClearBlocked() override { blocked_.store(false, std::memory_order_release); }
  void SetBlocked() override { blocked_.store(true, std::memory_order_release); }
  bool Empty() const override {
    return index_.load(std::memory_order_acquire) == -1 || blocked_.load(std::memory_order_acquire);
  }
  bool Push(const PendingSync& ps) override {
    // Later requests carry higher indexes.
    index_.store(static_cast<const PendingSyncIndex&>(ps).index, std::memory_order_release);
    return true;
  }
  PendingSyncsSnapshot* SnapshotForPop() override {
    snapshot_.index =
        blocked_.load(std::memory_order_acquire) ? -1 : index_.load(std::memory_order_acquire);
    return &snapshot_;
  }
  Error Pop(PendingSyncsSnapshot* snap, const Error& err) override {
    int64_t idx = static_cast<Snapshot*>(snap)->index;
    if (idx != -1) {
      int64_t expected = idx;
      // A newer index pushed meanwhile stays pending.
      index_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
      cb_(PendingSyncIndex(idx), err);
    }
    return Error();
  }

 private:
  struct Snapshot final : PendingSyncsSnapshot {
    bool Empty() const override { return index == -1; }
    uint64_t Size() const override { return 0; }
    int64_t index = -1;
  };

  std::atomic<int64_t> index_{-1};
  std::atomic<bool> blocked_{false};
  Snapshot snapshot_;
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
    pending_syncs_backing_q_ = std::make_unique<internal::PendingSyncsWithSyncQueue>(
        &metrics_.sync_queue_len, settings.queue_sem_chan);
    pending_syncs_ = pending_syncs_backing_q_.get();
  }
  free_blocks_.reserve(32);
  pending_.reserve(32);
  block_ = internal::Pool().Get();
  flusher_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "wal-sync");
    FlushLoop();
  });
}

LogWriter::~LogWriter() {
  if (flusher_thread_.joinable()) {
    {
      std::lock_guard l(flusher_mu_);
      close_ = true;
      ready_.notify_one();
    }
    flusher_thread_.join();
  }
  for (Block* b : free_blocks_) internal::Pool().Put(b);
  for (Block* b : pending_) internal::Pool().Put(b);
  if (block_ != nullptr) internal::Pool().Put(block_);
}

int64_t LogWriter::Size() const {
  return block_num_ * kBlockSize + block_->written.load(std::memory_order_relaxed);
}

Result<int64_t> LogWriter::SyncRecord(std::span<const uint8_t> p, platform::sync::WaitGroup* wg,
                                      Error* err) {
  pending_sync_for_sync_queue_backing_.wg = wg;
  pending_sync_for_sync_queue_backing_.err = err;
  return SyncRecordGeneralized(p, pending_sync_for_sync_queue_backing_);
}

Result<int64_t> LogWriter::SyncRecordGeneralized(std::span<const uint8_t> p,
                                                 const PendingSync& ps) {
  if (err_) return platform::Unexpected(err_);
  int n = 0;
  do {
    p = EmitFragment(n++, p);
  } while (!p.empty());
  if (ps.SyncRequested() && pending_syncs_->Push(ps)) SignalReadyUnlocked();
  return Size();
}

void LogWriter::StartFlush() {
  // Under the mutex: the flush thread either waits and is woken, or has yet to look for work
  // and then sees the appended bytes.
  std::lock_guard l(flusher_mu_);
  ready_.notify_one();
}

void LogWriter::SignalReadyUnlocked() {
  // Pairs with the fence in FlushLoop: either the flush thread's last look for work sees the
  // push, or this sees that it is (about to be) waiting and wakes it under its mutex.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (flusher_waiting_.load(std::memory_order_relaxed)) {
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
    std::lock_guard l(free_mu_);
    if (free_blocks_.empty()) free_blocks_.push_back(internal::Pool().Get());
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

bool LogWriter::HasWorkLocked() {
  return !pending_.empty() || block_->written.load(std::memory_order_acquire) > block_->flushed ||
         !pending_syncs_->Empty();
}

void LogWriter::FlushLoop() {
  std::unique_lock l(flusher_mu_);
  auto idle_start = Clock::now();
  uint64_t total = 0;  // bytes handed to the file
  std::vector<Block*> local;
  local.reserve(32);
  for (;;) {
    if (sync_timer_armed_ && Clock::now() >= unblock_at_) {
      sync_timer_armed_ = false;
      pending_syncs_->ClearBlocked();
    }
    if (gather_target_ != 0) GatherLocked(l);
    if (!HasWorkLocked()) {
      if (close_) {
        pending_syncs_->ClearBlocked();
        sync_timer_armed_ = false;
        if (!HasWorkLocked()) {
          metrics_.write_throughput.idle_duration +=
              std::chrono::nanoseconds(Clock::now() - idle_start).count();
          return;
        }
      } else {
        flusher_waiting_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!HasWorkLocked()) {
          if (sync_timer_armed_) {
            ready_.wait_until(l, unblock_at_);
          } else {
            ready_.wait(l);
          }
        }
        flusher_waiting_.store(false, std::memory_order_relaxed);
        continue;
      }
    }

    auto work_start = Clock::now();
    local.clear();
    std::swap(local, pending_);
    metrics_.pending_buffer_len.AddSample(static_cast<int64_t>(local.size()));
    internal::PendingSyncsSnapshot* snap = pending_syncs_->SnapshotForPop();
    Block* b = block_;
    int32_t written = b->written.load(std::memory_order_acquire);
    std::span<const uint8_t> data(&b->buf[b->flushed], written - b->flushed);
    b->flushed = written;
    Error ferr = flusher_err_;
    l.unlock();

    if (ferr) {
      // Nothing more reaches the file: every waiter gets the error, the blocks are dropped.
      (void)pending_syncs_->Pop(snap, ferr);
      {
        std::lock_guard fl(free_mu_);
        for (Block* pb : local) {
          pb->written.store(0, std::memory_order_relaxed);
          pb->flushed = 0;
          free_blocks_.push_back(pb);
        }
      }
      local.clear();
      idle_start = Clock::now();
      l.lock();
      continue;
    }

    const uint64_t covered = snap->Size();
    FlushResult r = FlushPending(data, local, snap);
    local.clear();
    total += static_cast<uint64_t>(r.bytes_written);
    l.lock();
    // The synced offset is what lets a reader prove that a damaged chunk lay in synced data, so
    // it follows every successful sync and never a failed one.
    if (r.synced && !r.err) {
      synced_offset_.store(total, std::memory_order_release);
      if (fsync_latency_ != nullptr) {
        fsync_latency_->Observe(static_cast<double>(r.sync_latency.count()));
      }
    }
    flusher_err_ = r.err;
    if (r.err) {
      pending_syncs_->ClearBlocked();
      idle_start = Clock::now();
      continue;
    }
    if (r.synced && min_sync_interval_) {
      auto d = min_sync_interval_();
      if (d.count() > 0) {
        pending_syncs_->SetBlocked();
        unblock_at_ = Clock::now() + d;
        sync_timer_armed_ = true;
      }
    }
    if (r.synced && !sync_timer_armed_ && covered > 0 && r.sync_latency >= kMinGatherSync) {
      // The committers this sync released come back with their next records while the
      // requests that arrived during it wait. Syncing those at once splits the committers into
      // two groups that take turns, each sync serving half of them; gathering the returning
      // ones first keeps them one group, as large as the disk's sync time allows.
      gather_target_ = std::min(pending_syncs_->Outstanding() + covered,
                                internal::PendingSyncsWithSyncQueue::kMaxPending);
      const auto wait = std::min(r.sync_latency, kMaxGather);
      gather_gap_ = std::clamp(r.sync_latency / 4, kMinGatherGap, kMaxGatherGap);
      gather_deadline_ = Clock::now() + wait;
    }
    auto now = Clock::now();
    metrics_.write_throughput.bytes += r.bytes_written;
    metrics_.write_throughput.work_duration += std::chrono::nanoseconds(now - work_start).count();
    metrics_.write_throughput.idle_duration +=
        std::chrono::nanoseconds(work_start - idle_start).count();
    idle_start = now;
  }
}

void LogWriter::GatherLocked(std::unique_lock<std::mutex>& l) {
  const uint64_t target = gather_target_;
  gather_target_ = 0;
  uint64_t seen = pending_syncs_->Outstanding();
  while (!close_ && seen < target) {
    const auto now = Clock::now();
    if (now >= gather_deadline_) break;
    pending_syncs_->WakeAt(target);
    flusher_waiting_.store(true, std::memory_order_relaxed);
    // Pairs with the fence of Push: either this sees the request that reached the target, or
    // its committer sees the target and wakes this thread.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (pending_syncs_->Outstanding() < target) {
      ready_.wait_until(l, std::min(gather_deadline_, now + gather_gap_));
    }
    flusher_waiting_.store(false, std::memory_order_relaxed);
    const uint64_t n = pending_syncs_->Outstanding();
    // Reached, or the arrivals stopped: the sync need wait no longer.
    if (n == seen) break;
    seen = n;
  }
  pending_syncs_->WakeAt(0);
}

LogWriter::FlushResult LogWriter::FlushPending(std::span<const uint8_t> data,
                                               const std::vector<Block*>& blocks,
                                               internal::PendingSyncsSnapshot* snap) {
  FlushResult r;
  size_t done = 0;
  try {
    for (; done < blocks.size(); done++) {
      r.bytes_written += kBlockSize - blocks[done]->flushed;
      if (r.err = FlushBlock(blocks[done]); r.err) break;
    }
    if (!r.err && !data.empty()) {
      r.bytes_written += static_cast<int64_t>(data.size());
      if (auto wr = w_->Write(data); !wr) {
        r.err = wr.error();
      } else {
        flushed_size_.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_release);
      }
    }
    r.synced = !snap->Empty();
    if (r.synced) {
      if (!r.err && s_ != nullptr) {
        auto t0 = Clock::now();
        r.err = s_->Sync();
        r.sync_latency = Clock::now() - t0;
      } else {
        r.synced = false;
      }
      Error perr = pending_syncs_->Pop(snap, r.err);
      if (perr && !r.err) r.err = perr;
    }
  } catch (const platform::Panic& p) {
    r.err = errors::New(p.message);
  } catch (const std::exception& e) {
    r.err = errors::New(e.what());
  }
  if (done < blocks.size()) {
    // Blocks a failed pass did not write go back unwritten; the error stops all later writes.
    std::lock_guard l(free_mu_);
    for (size_t k = done; k < blocks.size(); k++) {
      blocks[k]->written.store(0, std::memory_order_relaxed);
      blocks[k]->flushed = 0;
      free_blocks_.push_back(blocks[k]);
    }
  }
  return r;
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
  return Error();
}

Error LogWriter::Close() { return CloseInternal(PendingSyncIndex(-1)); }

Error LogWriter::CloseWithLastQueuedRecord(PendingSyncIndex last) { return CloseInternal(last); }

Error LogWriter::CloseInternal(PendingSyncIndex last) {
  if (!flusher_thread_.joinable()) return ErrClosedLogWriter();
  // The end-of-log trailer: a recyclable header carrying the next log's number.
  Block* b = block_;
  int i = b->written.load(std::memory_order_relaxed);
  std::memset(&b->buf[i], 0, 6);
  b->buf[i + 6] = kRecyclableFullChunk;
  PutLE32(&b->buf[i + 7], log_num_ + 1);
  b->written.store(i + kRecyclableHeaderSize, std::memory_order_release);

  {
    std::lock_guard l(flusher_mu_);
    close_ = true;
    ready_.notify_one();
  }
  flusher_thread_.join();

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
