#include "varnel/commit.h"

#include <chrono>
#include <thread>

namespace varnel {

using Clock = std::chrono::steady_clock;

void CommitQueue::Enqueue(Batch* b) {
  const uint64_t ht = head_tail_.load(std::memory_order_acquire);
  const uint32_t head = static_cast<uint32_t>(ht >> 32), tail = static_cast<uint32_t>(ht);
  if (tail + kSize == head) platform::ThrowPanic("varnel: not reached");
  std::atomic<uintptr_t>& slot = slots_[head & (kSize - 1)];
  // A consumer moved the tail past this slot but has not cleared it yet.
  while (slot.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  b->set_commit_slot(head & (kSize - 1));
  slot.store(reinterpret_cast<uintptr_t>(b), std::memory_order_relaxed);
  // Release: publishes the slot's contents to consumers.
  head_tail_.fetch_add(uint64_t{1} << 32, std::memory_order_release);
}

void CommitQueue::MarkApplied(Batch* b) {
  // Release: the batch's memtable inserts happen before a publisher that sees the tag.
  slots_[b->commit_slot()].fetch_or(kAppliedTag, std::memory_order_release);
}

Batch* CommitQueue::DequeueApplied() {
  for (;;) {
    uint64_t ht = head_tail_.load(std::memory_order_acquire);
    const uint32_t head = static_cast<uint32_t>(ht >> 32), tail = static_cast<uint32_t>(ht);
    if (head == tail) return nullptr;
    std::atomic<uintptr_t>& slot = slots_[tail & (kSize - 1)];
    const uintptr_t v = slot.load(std::memory_order_acquire);
    if (v == 0 || (v & kAppliedTag) == 0) return nullptr;
    if (head_tail_.compare_exchange_strong(ht, Pack(head, tail + 1), std::memory_order_acq_rel)) {
      // The batch is ours to publish; hand the slot back to the producer.
      slot.store(0, std::memory_order_release);
      return reinterpret_cast<Batch*>(v & ~kAppliedTag);
    }
  }
}

CommitPipeline::CommitPipeline(CommitEnv env) : env_(std::move(env)) {}

Error CommitPipeline::Commit(Batch* b, bool sync, bool no_sync_wait) {
  if (b->Empty()) return {};
  const auto start = Clock::now();
  commit_queue_sem_.acquire();
  if (sync) log_sync_q_sem_.acquire();
  BatchCommitStats* stats = b->mutable_commit_stats();
  stats->semaphore_wait_duration = Clock::now() - start;

  Result<MemTable*> mem = Prepare(b, sync, no_sync_wait);
  if (!mem) {
    b->set_db(nullptr);
    return mem.error();
  }
  if (Error err = env_.apply(b, *mem); err) {
    b->set_db(nullptr);
    return err;
  }
  Publish(b);
  commit_queue_sem_.release();

  Error err;
  if (!no_sync_wait && *b->commit_err()) {
    b->set_db(nullptr);
    err = *b->commit_err();
  }
  stats->total_duration = Clock::now() - start;
  return err;
}

Result<MemTable*> CommitPipeline::Prepare(Batch* b, bool sync, bool no_sync_wait) {
  const uint32_t n = b->Count();
  if (n == 0xFFFFFFFF) return platform::Unexpected(ErrInvalidBatch());
  platform::sync::WaitGroup* wg = nullptr;
  Error* err_slot = nullptr;
  if (sync && no_sync_wait) {
    b->commit_wg().Add(1);
    b->fsync_wait().Add(1);
    wg = &b->fsync_wait();
    err_slot = b->commit_err();
  } else if (sync) {
    b->commit_wg().Add(2);
    wg = &b->commit_wg();
    err_slot = b->commit_err();
  } else {
    b->commit_wg().Add(1);
  }
  std::lock_guard<std::mutex> l(mu_);
  // Under one mutex: queue order, sequence-number order and log order are the same.
  pending_.Enqueue(b);
  b->SetSeqNum(env_.log_seq_num->Add(n) - n);
  return env_.write(b, wg, err_slot);
}

void CommitPipeline::Publish(Batch* b) {
  b->set_applied(true);
  pending_.MarkApplied(b);
  while (Batch* t = pending_.DequeueApplied()) {
    const base::SeqNum want = t->SeqNum() + t->Count();
    for (;;) {
      const base::SeqNum cur = env_.visible_seq_num->Load();
      if (cur >= want || env_.visible_seq_num->CompareAndSwap(cur, want)) break;
    }
    t->commit_wg().Done();
  }
  const auto start = Clock::now();
  b->commit_wg().Wait();
  b->mutable_commit_stats()->commit_wait_duration += Clock::now() - start;
}

void CommitPipeline::AllocateSeqNum(uint32_t count,
                                    const std::function<void(base::SeqNum)>& prepare,
                                    const std::function<void(base::SeqNum)>& apply) {
  Batch* b = NewBatch(nullptr);
  b->SetSeqNum(0);
  b->set_count(count);
  b->commit_wg().Add(1);
  commit_queue_sem_.acquire();

  base::SeqNum s;
  {
    std::lock_guard<std::mutex> l(mu_);
    pending_.Enqueue(b);
    const base::SeqNum first = env_.log_seq_num->Add(count) - count;
    s = first;
    // Sequence number 0 is never handed out.
    if (s == 0) {
      env_.log_seq_num->Add(1);
      s = 1;
    }
    b->SetSeqNum(s);
    // Every earlier batch is visible once the visible number reaches the first one; no later
    // batch can be numbered while the mutex is held.
    while (env_.visible_seq_num->Load() != first) std::this_thread::yield();
    prepare(s);
  }
  apply(s);
  Publish(b);
  commit_queue_sem_.release();
  (void)b->Close();
}

Error CommitPipeline::DirectWrite(Batch* b) {
  platform::sync::WaitGroup wg;
  wg.Add(1);
  Error sync_err;
  log_sync_q_sem_.acquire();
  Result<MemTable*> r = env_.write(b, &wg, &sync_err);
  if (!r) return r.error();
  wg.Wait();
  return sync_err;
}

}  // namespace varnel
