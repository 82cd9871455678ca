// The commit pipeline: many concurrent commits of batches become one strict order. Each batch
// gets a run of sequence numbers, is appended to the write-ahead log in exactly that order,
// is applied to a memtable concurrently with other batches, and becomes visible to readers
// strictly in sequence-number order.
//
// The pipeline knows neither memtables nor logs: the store supplies a write callback (room in
// a memtable and the log append, run under the pipeline's lock) and an apply callback (the
// memtable inserts, run without it), and the two sequence-number counters of its version set.
//
// Committers arrive on a lock-free list. Whoever finds the lock free leads: it numbers and
// writes every batch that arrived, hands the lock to the next arrival if there is one, applies
// its group, publishes every applied batch in order, and, for the synced batches of its group,
// waits for the sync and releases their committers. Every other committer sleeps once, until its
// batch is visible (and durable, when synced), and is woken by the one task that made it so.
//
// Thread-safety: every method may be called from any number of threads; commits run on the
// committers' threads (there is no pipeline thread). Lock order: the pipeline's lock before
// the DB mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <semaphore>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/batch.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/record/log_writer.h"

namespace varnel {

class MemTable;

// Batches from prepared to published, in sequence-number order: a lock-free ring with one
// producer (the holder of the pipeline's lock) and any number of consumers (publishers).
class CommitQueue {
 public:
  static constexpr uint32_t kSize = 4096;

  // REQUIRES: the pipeline's lock is held.
  void Enqueue(Batch* b);
  // Marks b's slot applied. REQUIRES: b is queued.
  void MarkApplied(Batch* b);
  // The oldest batch when it is applied, else nullptr.
  Batch* DequeueApplied();

 private:
  static uint64_t Pack(uint32_t head, uint32_t tail) { return uint64_t{head} << 32 | tail; }

  // Head (next slot to fill) in the high half, tail (oldest queued) in the low half.
  std::atomic<uint64_t> head_tail_{0};
  // A batch's address, with kAppliedTag once it is applied. Consumers read the tag from the
  // slot, never from a batch they do not own yet: another publisher may already have released
  // that batch to its committer, who may have freed it.
  static constexpr uintptr_t kAppliedTag = 1;
  std::array<std::atomic<uintptr_t>, kSize> slots_{};
};

struct CommitEnv {
  base::AtomicSeqNum* log_seq_num = nullptr;      // the next number to hand out
  base::AtomicSeqNum* visible_seq_num = nullptr;  // everything below it is visible
  // Inserts a batch into the memtable that write chose.
  std::function<Error(Batch* b, MemTable* mem)> apply;
  // Reserves memtable room and appends the batch to the log. With a wait group and error slot
  // the log writer syncs the record, fills the slot and releases the group once.
  std::function<Result<MemTable*>(Batch* b, platform::sync::WaitGroup* wg, Error* err)> write;
};

class CommitPipeline {
 public:
  static constexpr int kMaxInFlight = 4095;

  // The pipeline's lock, for the store's steps that must keep commits out (a flush's rotation,
  // an ingestion's numbering, Close). Its unlock passes waiting commits on to a leader.
  class Lock {
   public:
    explicit Lock(CommitPipeline* p) : p_(p) {}
    void lock() { p_->LockBlocking(); }
    void unlock() { p_->ReleaseAndHandOff(); }

   private:
    CommitPipeline* p_;
  };

  explicit CommitPipeline(CommitEnv env);
  CommitPipeline(const CommitPipeline&) = delete;
  CommitPipeline& operator=(const CommitPipeline&) = delete;

  // Commits one batch. sync: the log record is synced before the commit counts as done;
  // no_sync_wait: a synced commit returns once visible, and Batch::SyncWait waits for the
  // sync. Errors of the callbacks leave the pipeline unusable: callers treat them as fatal.
  // on_queued, when given, runs once b is on the arrival list, its order among commits fixed.
  [[nodiscard]] Error Commit(Batch* b, bool sync, bool no_sync_wait,
                             const std::function<void()>* on_queued = nullptr);
  // For the write callback: b is the only batch of its round and its sync is waited for, so
  // the round's leader waits for it right after applying it (and may sync an idle log itself).
  static bool LeaderWaitsAtOnce(Batch* b);
  // Reserves count numbers in commit order; prepare runs with the first under the pipeline's
  // lock once every earlier batch is visible, apply after it.
  void AllocateSeqNum(uint32_t count, const std::function<void(base::SeqNum)>& prepare,
                      const std::function<void(base::SeqNum)>& apply);
  // Appends an already numbered batch to the log, synced, without a memtable.
  // REQUIRES: the pipeline's lock is held (ingestion's prepare step).
  [[nodiscard]] Error DirectWrite(Batch* b);

  // The semaphore the log writer releases when a synced record's sync completes.
  record::QueueSemaphore* log_sync_queue_sem() { return &log_sync_q_sem_; }
  std::binary_semaphore* ingest_sem() { return &ingest_sem_; }
  Lock& mu() { return lock_; }

 private:
  bool TryLock();
  void LockBlocking();
  void Unlock();
  // Unlocks; when batches arrived meanwhile, takes the lock again and hands it to the newest.
  void ReleaseAndHandOff();
  // REQUIRES: the lock is held; releases it. Writes every arrived batch, applies and publishes
  // them, and releases the committers of the synced ones once their sync completed.
  void LeadRound();
  // Publishes every applied batch at the front of the queue.
  void PublishApplied();
  // Returns once b's commit is complete; leads a round when handed the lock.
  void AwaitCommit(Batch* b);

  CommitQueue pending_;
  CommitEnv env_;
  std::counting_semaphore<> commit_queue_sem_{kMaxInFlight};
  record::QueueSemaphore log_sync_q_sem_{kMaxInFlight};
  std::binary_semaphore ingest_sem_{1};
  // Batches waiting for a leader, newest first.
  std::atomic<Batch*> arrivals_{nullptr};
  // 0 free, 1 held, 2 held with a blocked LockBlocking caller.
  std::atomic<uint32_t> lock_word_{0};
  Lock lock_{this};
};

}  // namespace varnel
