// Synchronisation primitives shaped for the system's uses.
//
// - Mutex: a mutex that records its owner so that AssertHeld() can check a precondition.
// - CondVar: a condition variable over Mutex; waits always loop on their predicate.
// - RWMutex: a writer-preferring reader/writer lock (a waiting writer blocks new readers).
// - WaitGroup: waits for a counted set of tasks.
// - Context: cancellation and an optional deadline, passed explicitly to blocking calls.
// - Stopper: owns threads, asks them to stop and joins them.
// - Timer / Ticker: run a callback once after a delay, or periodically, on an owned thread.
//
// All types are safe for concurrent use unless a member says otherwise. None is copyable.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::sync {

using Clock = std::chrono::steady_clock;

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // Panics when the calling thread does not hold the mutex. Relaxed loads suffice: only the
  // owner itself can observe its own id there.
  void AssertHeld() const {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      Panicf("mutex not held by the calling thread");
    }
  }
  bool HeldByCaller() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  friend class CondVar;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

using MutexLock = std::lock_guard<Mutex>;

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // REQUIRES: mu is held by the caller. Spurious wake-ups happen: loop on the predicate.
  void Wait(Mutex& mu);
  // Returns false when the deadline passed.
  bool WaitUntil(Mutex& mu, Clock::time_point deadline);
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) {
    while (!pred()) Wait(mu);
  }
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Readers share one atomic word on the fast path, so a reader costs one atomic exchange; a
// waiting writer blocks new readers. Not recursive: a thread holding the read lock must not take
// it again (it would wait behind a queued writer).
class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&rw_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }
  // Fails while a writer holds the lock or waits for it.
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

 private:
  pthread_rwlock_t rw_;
};

// Asks the scheduler to run the calling thread in short slices: it is picked sooner when it
// wakes, at no gain in processor time over all. For a thread that runs briefly between waits
// while others wait for it. Returns false where the kernel takes no such request, which
// changes nothing else.
bool PreferShortSlices();

class WaitGroup {
 public:
  // Finishes a counted task on the thread that waits for it. One notification of a finisher can
  // so release any number of wait groups at once, where Done on each would wake each waiter in
  // turn (a log's sync releases all the committers it covers).
  class Finisher {
   public:
    virtual ~Finisher() = default;
    // Blocks until the task of `ticket` is over, then does its last step (with the `arg` given
    // to DoneVia) on the calling thread.
    virtual void Finish(uint64_t ticket, void* arg) = 0;
  };

  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n);
  void Done() { Add(-1); }
  // Hands one task already counted by Add over to f: the first Wait calls f->Finish(ticket,
  // arg) and then marks the task done. REQUIRES: no other task handed over is still pending.
  void DoneVia(std::shared_ptr<Finisher> f, uint64_t ticket, void* arg);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  // The task handed over, claimed by the first waiter. The fields are written before the flag
  // is set (release) and read after it is claimed (acquire).
  std::atomic<bool> handed_over_{false};
  std::shared_ptr<Finisher> finisher_;
  uint64_t ticket_ = 0;
  void* arg_ = nullptr;
};

// A cancellable context. Copies share one state; a child is cancelled with its parent.
class Context {
 public:
  // Never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled by Cancel() on the returned context, by its parent, or at the
  // deadline (the earlier of its own and the parent's).
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  // Cancels this context and its children with errors::Canceled(). Idempotent.
  void Cancel() const;

  bool Done() const { return Err().ok() == false; }
  // Success while live; errors::Canceled() or errors::DeadlineExceeded() once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when this context is cancelled, on the cancelling thread; at once, on this
  // thread, when it already is. A deadline passing does not run it: waiters that need the
  // deadline wait until Deadline(). Returns the id for StopAfterFunc, 0 when fn already ran or
  // can never run (the background context).
  uint64_t AfterFunc(std::function<void()> fn) const;
  // Deregisters fn. Once it returns, fn is not running and will not run.
  // REQUIRES: the caller holds no lock that fn takes.
  void StopAfterFunc(uint64_t id) const;
  // Blocks until done or until the time given; returns true when done.
  bool WaitUntil(Clock::time_point until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Owns threads started through it. Stop() asks every thread to stop (through its stop_token)
// and joins them; the destructor does the same.
class Stopper {
 public:
  Stopper() = default;
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  ~Stopper() { Stop(); }

  // Starts fn(stop_token) on a new thread. Returns false (and runs nothing) once stopping.
  bool Start(std::function<void(std::stop_token)> fn);
  void Stop();
  bool Stopping() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

  // Sleeps until the deadline or until a stop is requested; returns false when stopped.
  static bool SleepUntil(std::stop_token st, Clock::time_point until);
  template <class Rep, class Period>
  static bool SleepFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
    return SleepUntil(st, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

 private:
  std::mutex mu_;
  std::stop_source source_;
  std::vector<std::jthread> threads_;
};

// Monotonic time and waits against it. Timers, tickers and whatever measures or waits for
// time take one, so that tests move time by hand instead of sleeping.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() = 0;
  // Blocks until Now() reaches until or a stop is requested; false when stopped.
  virtual bool SleepUntil(std::stop_token st, Clock::time_point until) = 0;
  // The steady clock. Never null, never destroyed.
  static TimeSource* Real();
};

// Time that moves only by Advance. Safe for concurrent use.
class ManualTimeSource final : public TimeSource {
 public:
  // Starts far from the clock's epoch, so that now - duration stays representable.
  ManualTimeSource() : now_(Clock::time_point() + std::chrono::hours(24 * 365)) {}
  Clock::time_point Now() override;
  bool SleepUntil(std::stop_token st, Clock::time_point until) override;
  // Moves time forward and wakes the sleepers whose time has come.
  void Advance(Clock::duration d);
  // Blocks until n threads sleep until a time still to come: timers armed, due ticks done.
  void WaitForSleepers(int n);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point now_;
  int sleepers_ = 0;
};

// Runs fn once after delay (measured from construction) on its own thread, unless stopped
// first. Stop() returns whether it prevented the call; after it returns, fn is not running.
class Timer {
 public:
  Timer(Clock::duration delay, std::function<void()> fn, TimeSource* time = TimeSource::Real());
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  bool Stop();

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// Runs fn every period on its own thread until Stop(). A slow fn delays later ticks rather
// than queueing them.
class Ticker {
 public:
  Ticker(Clock::duration period, std::function<void()> fn, TimeSource* time = TimeSource::Real());
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace platform::sync
