#include "varnel/commit.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/futex.h"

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

namespace {

// The bits of a batch's commit-state word.
constexpr uint32_t kPublished = 1;     // visible
constexpr uint32_t kDurable = 2;       // its sync completed and its result is in place
constexpr uint32_t kNeedsDurable = 4;  // the commit waits for the sync
constexpr uint32_t kSyncNoWait = 8;    // synced, but Batch::SyncWait waits for it
constexpr uint32_t kFailed = 16;       // its write or apply step failed: CommitState::err
constexpr uint32_t kLead = 32;         // its committer was handed the pipeline's lock
constexpr uint32_t kSleeping = 64;     // its committer sleeps (or is about to) on the word
constexpr uint32_t kAlone = 128;       // the only batch of its round: the leader waits at once

bool Complete(uint32_t w) {
  if (w & kFailed) return true;
  return (w & kPublished) && (!(w & kNeedsDurable) || (w & kDurable));
}

// Sets bits on b's word and wakes its committer when that completes its commit or hands it
// the lock. Once the commit is complete b may be gone: nothing reads it after the fetch_or.
void Signal(Batch* b, uint32_t bits) {
  std::atomic<uint32_t>* word = &b->commit_state().word;
  // Release: everything done for the commit (its memtable inserts, the visible number, the
  // sync's result) happens before the committer's acquiring load that sees the bits.
  const uint32_t old = word->fetch_or(bits, std::memory_order_acq_rel);
  if ((old & kSleeping) == 0) return;
  const uint32_t now = old | bits;
  if ((Complete(now) && !Complete(old)) || (bits & kLead) != 0) {
    platform::sync::FutexWake(word, 1);
  }
}

// The batches of the calling thread's round; a thread leads at most one round at a time.
struct RoundBuffers {
  std::vector<Batch*> group;    // written, in log order
  std::vector<Batch*> durable;  // of those, the ones whose committers wait for the sync
};
thread_local RoundBuffers round_buffers;

}  // namespace

CommitPipeline::CommitPipeline(CommitEnv env) : env_(std::move(env)) {}

bool CommitPipeline::TryLock() {
  uint32_t free = 0;
  // seq_cst, with the arrivals' push and the check after an unlock: a committer whose try
  // fails is then seen by the holder's check (see ReleaseAndHandOff).
  return lock_word_.compare_exchange_strong(free, 1, std::memory_order_seq_cst);
}

void CommitPipeline::LockBlocking() {
  uint32_t c = 0;
  if (lock_word_.compare_exchange_strong(c, 1, std::memory_order_seq_cst)) return;
  if (c != 2) c = lock_word_.exchange(2, std::memory_order_seq_cst);
  while (c != 0) {
    platform::sync::FutexWait(&lock_word_, 2);
    c = lock_word_.exchange(2, std::memory_order_seq_cst);
  }
}

void CommitPipeline::Unlock() {
  if (lock_word_.exchange(0, std::memory_order_seq_cst) == 2) {
    platform::sync::FutexWake(&lock_word_, 1);
  }
}

void CommitPipeline::ReleaseAndHandOff() {
  // A committer pushes itself, then tries the lock. If its try failed, this holder's release
  // comes after the failure and its check below after the push (one total order of seq_cst
  // operations), so the check sees the arrival: no arrival is left without a leader.
  for (;;) {
    Unlock();
    if (arrivals_.load(std::memory_order_seq_cst) == nullptr) return;
    if (!TryLock()) return;  // the new holder checks after its own release
    // Only a lock holder takes arrivals, so the newest stays queued and alive until its
    // committer, handed the lock, takes them all.
    if (Batch* newest = arrivals_.load(std::memory_order_acquire); newest != nullptr) {
      Signal(newest, kLead);
      return;
    }
  }
}

Error CommitPipeline::Commit(Batch* b, bool sync, bool no_sync_wait,
                             const std::function<void()>* on_queued) {
  if (b->Empty()) return {};
  if (b->Count() == 0xFFFFFFFF) {
    b->set_db(nullptr);
    return ErrInvalidBatch();
  }
  const auto start = Clock::now();
  commit_queue_sem_.acquire();
  if (sync) log_sync_q_sem_.acquire();
  BatchCommitStats* stats = b->mutable_commit_stats();
  const auto queued = Clock::now();
  stats->semaphore_wait_duration = queued - start;

  uint32_t bits = 0;
  if (sync && no_sync_wait) {
    b->fsync_wait().Add(1);
    bits = kSyncNoWait;
  } else if (sync) {
    b->commit_wg().Add(1);
    bits = kNeedsDurable;
  }
  Batch::CommitState& st = b->commit_state();
  st.word.store(bits, std::memory_order_relaxed);
  st.next = arrivals_.load(std::memory_order_relaxed);
  // Release (seq_cst): the leader that takes the batch sees it whole.
  while (!arrivals_.compare_exchange_weak(st.next, b, std::memory_order_seq_cst,
                                          std::memory_order_relaxed)) {
  }
  // A leader takes arrivals in push order: anything pushed after this returns comes later.
  if (on_queued != nullptr) (*on_queued)();
  if (TryLock()) LeadRound();
  AwaitCommit(b);
  const uint32_t w = st.word.load(std::memory_order_acquire);
  stats->commit_wait_duration += Clock::now() - queued;
  commit_queue_sem_.release();

  Error err;
  if (w & kFailed) {
    err = st.err;
  } else if (!no_sync_wait && *b->commit_err()) {
    err = *b->commit_err();
  }
  if (err) b->set_db(nullptr);
  stats->total_duration = Clock::now() - start;
  return err;
}

bool CommitPipeline::LeaderWaitsAtOnce(Batch* b) {
  return (b->commit_state().word.load(std::memory_order_relaxed) & kAlone) != 0;
}

void CommitPipeline::AwaitCommit(Batch* b) {
  std::atomic<uint32_t>& word = b->commit_state().word;
  // A short spin first: an unsynced commit is usually published within microseconds.
  for (int spin = 0; spin < 64; spin++) {
    const uint32_t w = word.load(std::memory_order_acquire);
    if (Complete(w) || (w & kLead)) break;
    __builtin_ia32_pause();
  }
  for (;;) {
    uint32_t w = word.load(std::memory_order_acquire);
    if (Complete(w)) return;
    if (w & kLead) {
      word.fetch_and(~kLead, std::memory_order_relaxed);
      LeadRound();
      continue;
    }
    if ((w & kSleeping) == 0) {
      if (!word.compare_exchange_weak(w, w | kSleeping, std::memory_order_acquire)) continue;
      w |= kSleeping;
    }
    platform::sync::FutexWait(&word, w);
  }
}

void CommitPipeline::LeadRound() {
  RoundBuffers& rb = round_buffers;
  rb.group.clear();
  rb.durable.clear();
  // Newest first: reversed into arrival order.
  Batch* list = arrivals_.exchange(nullptr, std::memory_order_acquire);
  Batch* fifo = nullptr;
  while (list != nullptr) {
    Batch* next = list->commit_state().next;
    list->commit_state().next = fifo;
    fifo = list;
    list = next;
  }
  for (Batch* b = fifo; b != nullptr;) {
    Batch::CommitState& st = b->commit_state();
    Batch* next = st.next;
    const uint32_t bits = st.word.load(std::memory_order_relaxed);
    platform::sync::WaitGroup* wg = nullptr;
    Error* err_slot = nullptr;
    if (bits & kNeedsDurable) {
      wg = &b->commit_wg();
      err_slot = b->commit_err();
    } else if (bits & kSyncNoWait) {
      wg = &b->fsync_wait();
      err_slot = b->commit_err();
    }
    // A larger round applies every batch before the first wait: the sync thread is to start
    // on the first record meanwhile.
    if (b == fifo && next == nullptr && (bits & kNeedsDurable)) {
      st.word.fetch_or(kAlone, std::memory_order_relaxed);
    }
    // Under the lock: queue order, sequence-number order and log order are the same.
    pending_.Enqueue(b);
    const uint32_t n = b->Count();
    b->SetSeqNum(env_.log_seq_num->Add(n) - n);
    Result<MemTable*> mem = env_.write(b, wg, err_slot);
    if (mem) {
      st.mem = *mem;
      rb.group.push_back(b);
    } else {
      st.err = mem.error();
      Signal(b, kFailed);
    }
    b = next;
  }
  ReleaseAndHandOff();

  for (Batch* b : rb.group) {
    Batch::CommitState& st = b->commit_state();
    if (Error err = env_.apply(b, st.mem); err) {
      st.err = err;
      Signal(b, kFailed);
      continue;
    }
    // Read before the batch is marked applied: a publisher may then complete and free it.
    if (st.word.load(std::memory_order_relaxed) & kNeedsDurable) rb.durable.push_back(b);
    b->set_applied(true);
    pending_.MarkApplied(b);
  }
  PublishApplied();
  // The first wait sleeps until the sync that covers it; the later ones usually find theirs
  // done. Each stores the sync's result in its batch's error place.
  for (Batch* b : rb.durable) {
    b->commit_wg().Wait();
    Signal(b, kDurable);
  }
}

void CommitPipeline::PublishApplied() {
  while (Batch* t = pending_.DequeueApplied()) {
    const base::SeqNum want = t->SeqNum() + t->Count();
    for (;;) {
      const base::SeqNum cur = env_.visible_seq_num->Load();
      if (cur >= want || env_.visible_seq_num->CompareAndSwap(cur, want)) break;
    }
    Signal(t, kPublished);
  }
}

void CommitPipeline::AllocateSeqNum(uint32_t count,
                                    const std::function<void(base::SeqNum)>& prepare,
                                    const std::function<void(base::SeqNum)>& apply) {
  Batch* b = NewBatch(nullptr);
  b->SetSeqNum(0);
  b->set_count(count);
  commit_queue_sem_.acquire();

  base::SeqNum s;
  {
    std::lock_guard l(lock_);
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
    // batch can be numbered while the lock is held.
    while (env_.visible_seq_num->Load() != first) std::this_thread::yield();
    prepare(s);
  }
  apply(s);
  b->set_applied(true);
  pending_.MarkApplied(b);
  PublishApplied();
  AwaitCommit(b);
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
