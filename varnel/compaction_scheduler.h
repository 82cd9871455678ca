// The compaction scheduler: every picked compaction needs a grant, which limits how many run
// at once. Grants happen synchronously when the store's pick step asks (TrySchedule) and
// asynchronously when a slot frees (Done), when the allowed count rises after a flush
// (UpdateGetAllowedWithoutPermission), and every 100 ms from the periodic granter, which then
// pulls the store's waiting work (DBForCompaction).
//
// Lock order: the DB mutex before the scheduler's mutex. The scheduler calls back into the
// store (GetWaitingCompaction, Schedule, which take the DB mutex) only with its own mutex
// released; one granting loop runs at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/sync/sync.h"
#include "varnel/compaction_kind.h"
#include "varnel/internal/base/filter.h"
#include "varnel/picked_compaction.h"

namespace varnel {

// The store as the scheduler sees it. Safe for concurrent use.
class DBForCompaction {
 public:
  virtual ~DBForCompaction() = default;
  // How many compactions may run at once. Reads atomics only: called with the scheduler's
  // mutex held.
  virtual int GetAllowedWithoutPermission() = 0;
  // Whether work waits for a grant, and how urgent it is.
  virtual std::pair<bool, WaitingCompaction> GetWaitingCompaction() = 0;
  // Starts the waiting work under the handle; false when nothing was started.
  virtual bool Schedule(base::CompactionGrantHandle* handle) = 0;
};

class CompactionScheduler {
 public:
  virtual ~CompactionScheduler() = default;
  // Once, when the store opens; starts the periodic granter.
  virtual void Register(int num_goroutines_per_compaction, DBForCompaction* db) = 0;
  // A grant for a compaction the store has picked: granted and the handle, or not granted.
  // REQUIRES: the DB mutex is held.
  virtual std::pair<bool, base::CompactionGrantHandle*> TrySchedule() = 0;
  // Once, when the store closes; afterwards nothing is granted.
  virtual void Unregister() = 0;
  // After a flush: the allowed count may have risen. Never blocks.
  virtual void UpdateGetAllowedWithoutPermission() = 0;
};

// The store's answer to GetAllowedWithoutPermission: the picker's concurrency (backlog),
// raised by queued manual compactions up to the upper bound of the concurrency range.
inline int AllowedWithoutPermission(int backlog, int manual_len, int upper) {
  if (manual_len <= 0) return backlog;
  return std::max(backlog, std::min(upper, manual_len + backlog));
}

// Grants while fewer compactions run than the store allows; ignores priorities. It is its own
// grant handle.
class ConcurrencyLimitScheduler final : public CompactionScheduler,
                                        public base::CompactionGrantHandle {
 public:
  static constexpr std::chrono::milliseconds kPeriodicGrantInterval{100};

  // The periodic granter ticks on time, which outlives the scheduler.
  explicit ConcurrencyLimitScheduler(
      platform::sync::TimeSource* time = platform::sync::TimeSource::Real());
  ~ConcurrencyLimitScheduler() override;
  ConcurrencyLimitScheduler(const ConcurrencyLimitScheduler&) = delete;
  ConcurrencyLimitScheduler& operator=(const ConcurrencyLimitScheduler&) = delete;

  void Register(int num_goroutines_per_compaction, DBForCompaction* db) override;
  std::pair<bool, base::CompactionGrantHandle*> TrySchedule() override;
  void Unregister() override;
  void UpdateGetAllowedWithoutPermission() override;

  // As grant handle. Done is called once per grant, without the DB mutex: it may run the
  // granting loop, which takes it.
  void Done() override;
  void Started() override {}
  void MeasureCPU(uint8_t) override {}
  void CumulativeStats(const base::CompactionGrantHandleStats&) override {}

  // Called after every periodic pass (tests). Set before Register.
  std::function<void()> periodic_granter_ran_for_testing;

  int RunningCompactionsForTesting() {
    std::lock_guard g(mu_);
    return running_compactions_;
  }

 private:
  // Entered with mu_ held (through lock); returns with it released.
  void TryGrantLockedAndUnlock(std::unique_lock<std::mutex>& lock);
  void PeriodicGranter();

  platform::sync::TimeSource* time_;
  DBForCompaction* db_ = nullptr;

  std::mutex mu_;
  std::condition_variable is_granting_cond_;
  int running_compactions_ = 0;
  bool unregistered_ = false;
  bool is_granting_ = false;
  int last_allowed_without_permission_ = 0;

  // The granter's mailbox: a stop request, a poke (one slot: a second poke is dropped) and a
  // tick, each a flag under its own mutex so that poking never waits for the scheduler.
  std::mutex granter_mu_;
  std::condition_variable granter_cond_;
  bool stop_requested_ = false;
  bool poke_ = false;
  bool tick_ = false;
  std::jthread granter_;
};

// The plan parked while it waits for a grant. waiting may hold without a plan: the plan was
// dropped (the version or the compacting state changed) and must be picked again.
// REQUIRES: the DB mutex.
class PickedCompactionCache {
 public:
  bool IsWaiting() const { return waiting_; }
  void Add(std::unique_ptr<PickedCompaction> pc) {
    waiting_ = true;
    pc_ = std::move(pc);
  }
  const PickedCompaction* Peek() const { return pc_.get(); }
  // Takes the plan out; waiting stays set.
  std::unique_ptr<PickedCompaction> GetForRunning() { return std::move(pc_); }
  void SetNotWaiting() {
    waiting_ = false;
    pc_.reset();
  }
  void Invalidate() { pc_.reset(); }

 private:
  bool waiting_ = false;
  std::unique_ptr<PickedCompaction> pc_;
};

// The handle of work that never goes through the scheduler: flushes, delete-only compactions,
// downloads.
class NoopGrantHandle final : public base::CompactionGrantHandle {
 public:
  void CumulativeStats(const base::CompactionGrantHandleStats&) override {}
  void Done() override {}
  void Started() override {}
  void MeasureCPU(uint8_t) override {}
};

}  // namespace varnel
