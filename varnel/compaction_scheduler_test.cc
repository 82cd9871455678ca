#include "varnel/compaction_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel {
namespace {

using platform::sync::ManualTimeSource;
using namespace std::chrono_literals;

// A store whose compactions are jobs on threads: the pick step grants or parks under the DB
// mutex, the scheduler pulls parked work, and every job calls Done and picks again.
class FakeStore final : public DBForCompaction {
 public:
  explicit FakeStore(CompactionScheduler* s) : sched_(s) {}
  ~FakeStore() override { Join(); }

  std::atomic<int> allowed{2};
  std::atomic<int> running{0}, max_running{0}, completed{0}, scheduled_by_granter{0};
  // Jobs block until released when hold is set.
  std::atomic<bool> hold{false};

  void Submit(int n) {
    std::lock_guard g(mu_);
    queued_ += n;
    MaybeScheduleLocked();
  }
  void Release() {
    {
      std::lock_guard g(hold_mu_);
      hold = false;
    }
    cv_.notify_all();
  }
  bool Waiting() {
    std::lock_guard g(mu_);
    return waiting_;
  }
  int Queued() {
    std::lock_guard g(mu_);
    return queued_;
  }
  void Join() {
    for (;;) {
      std::vector<std::jthread> ts;
      {
        std::lock_guard g(mu_);
        ts.swap(jobs_);
      }
      if (ts.empty()) return;
    }
  }

  int GetAllowedWithoutPermission() override { return allowed.load(); }
  std::pair<bool, WaitingCompaction> GetWaitingCompaction() override {
    std::lock_guard g(mu_);
    if (!waiting_) return {false, {}};
    if (queued_ == 0) {
      waiting_ = false;
      return {false, {}};
    }
    return {true, WaitingCompaction{false, 80, 1}};
  }
  bool Schedule(base::CompactionGrantHandle* h) override {
    std::lock_guard g(mu_);
    if (!waiting_) return false;
    if (queued_ == 0) {
      waiting_ = false;
      return false;
    }
    scheduled_by_granter++;
    StartLocked(h);
    return true;
  }

 private:
  void MaybeScheduleLocked() {
    if (waiting_) return;
    while (queued_ > 0) {
      auto [granted, h] = sched_->TrySchedule();
      if (!granted) {
        waiting_ = true;
        return;
      }
      StartLocked(h);
    }
  }
  void StartLocked(base::CompactionGrantHandle* h) {
    queued_--;
    int r = ++running;
    for (int m = max_running.load(); r > m && !max_running.compare_exchange_weak(m, r);) {
    }
    jobs_.emplace_back([this, h] {
      {
        std::unique_lock g(hold_mu_);
        cv_.wait(g, [&] { return !hold.load(); });
      }
      running--;
      completed++;
      h->Done();
      std::lock_guard g(mu_);
      MaybeScheduleLocked();
    });
  }

  CompactionScheduler* sched_;
  std::mutex mu_;  // the DB mutex
  int queued_ = 0;
  bool waiting_ = false;
  std::vector<std::jthread> jobs_;
  std::mutex hold_mu_;
  std::condition_variable cv_;
};

// Counts periodic passes so that a test can wait for the next one.
struct PassCounter {
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  void Ran() {
    std::lock_guard g(mu);
    passes++;
    cv.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return passes >= n; });
  }
};

TEST(ConcurrencyLimitSchedulerTest, ParkedWorkStartsWhenASlotFrees) {
  ManualTimeSource ts;
  ConcurrencyLimitScheduler s(&ts);
  FakeStore db(&s);
  s.Register(2, &db);
  db.hold = true;
  db.Submit(3);
  EXPECT_EQ(db.running, 2);
  EXPECT_TRUE(db.Waiting());  // the third plan is parked
  EXPECT_FALSE(s.TrySchedule().first);
  db.Release();
  db.Join();
  EXPECT_EQ(db.completed, 3);
  EXPECT_GE(db.scheduled_by_granter, 1);
  EXPECT_FALSE(db.Waiting());
  EXPECT_EQ(s.RunningCompactionsForTesting(), 0);
  s.Unregister();
}

TEST(ConcurrencyLimitSchedulerTest, RaisedAllowanceIsGrantedAtOnce) {
  ManualTimeSource ts;
  ConcurrencyLimitScheduler s(&ts);
  PassCounter passes;
  s.periodic_granter_ran_for_testing = [&] { passes.Ran(); };
  FakeStore db(&s);
  db.allowed = 1;
  s.Register(2, &db);
  db.hold = true;
  db.Submit(2);
  EXPECT_EQ(db.running, 1);
  db.allowed = 3;
  s.UpdateGetAllowedWithoutPermission();
  s.UpdateGetAllowedWithoutPermission();  // the pending poke is enough; this one is dropped
  passes.WaitFor(1);
  // Two slots were free but only one plan waited.
  EXPECT_EQ(db.running, 2);
  EXPECT_EQ(db.scheduled_by_granter, 1);
  EXPECT_FALSE(db.Waiting());
  db.Release();
  db.Join();
  EXPECT_EQ(passes.passes, 1);
  // And a pass every 100ms.
  ts.WaitForSleepers(1);
  ts.Advance(99ms);
  ts.WaitForSleepers(1);
  EXPECT_EQ(passes.passes, 1);
  ts.Advance(1ms);
  passes.WaitFor(2);
  s.Unregister();
  EXPECT_EQ(passes.passes, 2);
}

TEST(ConcurrencyLimitSchedulerTest, NothingIsGrantedAfterUnregister) {
  ManualTimeSource ts;
  ConcurrencyLimitScheduler s(&ts);
  FakeStore db(&s);
  s.Register(2, &db);
  db.hold = true;
  db.Submit(3);
  s.Unregister();
  EXPECT_FALSE(s.TrySchedule().first);
  db.Release();
  db.Join();
  ts.Advance(1s);  // the granter is gone
  EXPECT_EQ(db.completed, 2);
  EXPECT_EQ(db.Queued(), 1);
  EXPECT_TRUE(db.Waiting());
}

// Many submitters, jobs ending on their own threads and a periodic granter driven by the test
// clock: never more than four run, and everything submitted runs.
TEST(ConcurrencyLimitSchedulerTest, ConcurrencyFourUnderLoad) {
  ManualTimeSource ts;
  ConcurrencyLimitScheduler s(&ts);
  FakeStore db(&s);
  db.allowed = 4;
  s.Register(2, &db);
  constexpr int kSubmitters = 4, kJobs = 100;
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done) {
      ts.Advance(100ms);
      std::this_thread::yield();
    }
  });
  {
    std::vector<std::jthread> submitters;
    for (int i = 0; i < kSubmitters; i++) {
      submitters.emplace_back([&] {
        for (int j = 0; j < kJobs; j++) db.Submit(1);
      });
    }
  }
  while (db.completed < kSubmitters * kJobs) std::this_thread::yield();
  done = true;
  clock.join();
  db.Join();
  EXPECT_LE(db.max_running, 4);
  EXPECT_GE(db.max_running, 1);
  EXPECT_EQ(db.Queued(), 0);
  s.Unregister();
  EXPECT_EQ(s.RunningCompactionsForTesting(), 0);
}

TEST(AllowedWithoutPermissionTest, ManualCompactionsRaiseIt) {
  EXPECT_EQ(AllowedWithoutPermission(1, 0, 4), 1);
  EXPECT_EQ(AllowedWithoutPermission(1, 2, 4), 3);
  EXPECT_EQ(AllowedWithoutPermission(1, 9, 4), 4);
  EXPECT_EQ(AllowedWithoutPermission(5, 9, 4), 5);
}

}  // namespace
}  // namespace varnel
