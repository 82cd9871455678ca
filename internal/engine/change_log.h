// The in-memory side of the change log: reservation of sequence numbers and the durable
// number, below which every number is committed or abandoned.
//
// Writes commit in any order, so a number becomes visible to readers only once every number
// before it has settled; readers read and wait only up to Durable(), and a feed never has to
// go back. Thread-safe; the mutex is held only for bookkeeping.
//
// Waiters sleep on a futex word, not under the mutex: a condition variable would have a hundred
// woken followers take the mutex again one after another, each handing it on with a wake-up of
// its own. A rise wakes one waiter; it does the work all of them would do first (reading the
// new changes into memory) and then wakes the rest, so the writer pays one wake-up, not a
// hundred, and each follower is woken once, to changes already read.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_set>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::engine {

class ChangeLog {
 public:
  ChangeLog() = default;
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // The state at start: the last number in the store and the restore gap (0, 0 for none).
  void Init(uint64_t last, uint64_t gap_from, uint64_t gap_to);

  // Reserves n > 0 consecutive numbers and returns the first. Settle(first) must follow once,
  // whether the write committed or not.
  uint64_t Reserve(uint64_t n);
  void Settle(uint64_t first);

  uint64_t Durable() const { return durable_.load(std::memory_order_acquire); }
  // The callers inside Wait.
  uint32_t Waiting() const { return sleepers_.load(); }
  uint64_t GapFrom();
  uint64_t GapTo();

  // Runs, with the cursor of the waiter that runs it (which may lie ahead of the log) and the
  // durable number it saw, before the other waiters of a rise are woken.
  using FirstFn = std::function<void(uint64_t after, uint64_t durable)>;

  // Returns once Durable() > after, or the context's error when it ends first. The first
  // waiter woken by a rise runs first (if given) and then wakes the others; more than one may
  // run it when they wake at once.
  [[nodiscard]] platform::Error Wait(const platform::sync::Context& ctx, uint64_t after,
                                     const FirstFn& first = nullptr);

 private:
  // Bumps the word and wakes its sleepers, if any.
  void WakeAll();
  // Wakes every sleeper once for the rise to durable, unless that was done.
  void WakeRest(uint64_t durable);
  // Runs first and wakes the rest, unless the rise to durable was passed on already.
  void Lead(uint64_t after, uint64_t durable, const FirstFn& first);

  platform::sync::Mutex mu_;
  std::atomic<uint64_t> durable_{0};  // written under mu_
  // The futex word: changes with every rise of durable_ and every cancelled wait.
  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<uint64_t> woken_{0};  // the highest durable number every sleeper was woken for
  uint64_t next_ = 1;
  std::deque<uint64_t> pending_;
  std::unordered_set<uint64_t> settled_;
  uint64_t gap_from_ = 0;
  uint64_t gap_to_ = 0;
};

}  // namespace korvane::engine
