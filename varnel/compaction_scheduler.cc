/*
 * Counts running compactions against the limit the store reports and hands out slots along two
 * paths. TrySchedule grants directly to its caller, while Done and the granter thread go through
 * TryGrantLockedAndUnlock, which pulls waiting work from the store. The count and the granting
 * state live under mu_; granter_mu_ guards just the flags that wake the thread. Register must come
 * before TrySchedule or a limit update, since both dereference db_.
 */
#include "varnel/compaction_scheduler.h"

namespace varnel {

ConcurrencyLimitScheduler::ConcurrencyLimitScheduler(platform::sync::TimeSource* time)
    : time_(time) {}

// granter_ is declared last, so it is destroyed first and joins while the mutexes and condition
// variables still exist. Its loop watches stop_requested_, not the jthread's stop token, so
// without the flag that join would hang.
ConcurrencyLimitScheduler::~ConcurrencyLimitScheduler() {
  {
    std::lock_guard g(granter_mu_);
    stop_requested_ = true;
  }
  granter_cond_.notify_all();
}

void ConcurrencyLimitScheduler::Register(int, DBForCompaction* db) {
  db_ = db;
  granter_ = std::jthread([this] { PeriodicGranter(); });
}

void ConcurrencyLimitScheduler::Unregister() {
  {
    std::lock_guard g(granter_mu_);
    stop_requested_ = true;
  }
  granter_cond_.notify_all();
  // Joined before mu_ is taken, since a pass in progress needs mu_ to finish.
  if (granter_.joinable()) granter_.join();
  std::unique_lock lock(mu_);
  unregistered_ = true;
  is_granting_cond_.wait(lock, [&] { return !is_granting_; });
}

std::pair<bool, base::CompactionGrantHandle*> ConcurrencyLimitScheduler::TrySchedule() {
  std::lock_guard g(mu_);
  if (unregistered_) return {false, nullptr};
  last_allowed_without_permission_ = db_->GetAllowedWithoutPermission();
  if (running_compactions_ >= last_allowed_without_permission_) return {false, nullptr};
  running_compactions_++;
  return {true, this};
}

void ConcurrencyLimitScheduler::Done() {
  std::unique_lock lock(mu_);
  running_compactions_--;
  TryGrantLockedAndUnlock(lock);
}

void ConcurrencyLimitScheduler::UpdateGetAllowedWithoutPermission() {
  int prev, now;
  {
    std::lock_guard g(mu_);
    prev = last_allowed_without_permission_;
    now = db_->GetAllowedWithoutPermission();
    last_allowed_without_permission_ = now;
  }
  if (now <= prev) return;
  {
    std::lock_guard g(granter_mu_);
    poke_ = true;
  }
  granter_cond_.notify_one();
}

void ConcurrencyLimitScheduler::TryGrantLockedAndUnlock(std::unique_lock<std::mutex>& lock) {
  if (unregistered_) return lock.unlock();
  is_granting_cond_.wait(lock, [&] { return !is_granting_; });
  // The wait gave up mu_, so Unregister may have run in between.
  if (unregistered_) return lock.unlock();
  const int allowed = db_->GetAllowedWithoutPermission();
  last_allowed_without_permission_ = allowed;
  int n = allowed - running_compactions_;
  if (n <= 0) return lock.unlock();
  is_granting_ = true;
  lock.unlock();
  // The store is called without mu_: it takes the DB mutex, which comes before mu_. A slot is
  // reserved before each Schedule, so that grants of TrySchedule made meanwhile cannot add up
  // with this loop's to more than the store allows.
  while (n > 0) {
    lock.lock();
    // With allowed 4 and 1 running, n starts at 3; if TrySchedule takes a slot meanwhile, the loop
    // stops after two grants.
    if (running_compactions_ >= allowed) {
      lock.unlock();
      break;
    }
    running_compactions_++;
    lock.unlock();
    if (!db_->GetWaitingCompaction().first || !db_->Schedule(this)) {
      lock.lock();
      running_compactions_--;
      lock.unlock();
      break;
    }
    n--;
  }
  lock.lock();
  is_granting_ = false;
  is_granting_cond_.notify_all();
  lock.unlock();
}

void ConcurrencyLimitScheduler::PeriodicGranter() {
  platform::sync::Ticker ticker(
      kPeriodicGrantInterval,
      [this] {
        {
          std::lock_guard g(granter_mu_);
          tick_ = true;
        }
        granter_cond_.notify_one();
      },
      time_);
  for (;;) {
    {
      std::unique_lock g(granter_mu_);
      granter_cond_.wait(g, [&] { return stop_requested_ || poke_ || tick_; });
      if (stop_requested_) break;
      // Cleared together, so a poke and a tick that arrive before the wake-up share one pass; a
      // flag set later triggers another.
      poke_ = tick_ = false;
    }
    std::unique_lock lock(mu_);
    TryGrantLockedAndUnlock(lock);
    if (periodic_granter_ran_for_testing) periodic_granter_ran_for_testing();
  }
  ticker.Stop();
}

}  // namespace varnel
