// A counting semaphore that serves waiters in arrival order and whose wait a context can end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace platform::sync {

// Safe for concurrent use.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(int64_t capacity) : avail_(capacity) {}
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Takes one unit, waiting behind earlier waiters. A cancelled or expired ctx ends the wait
  // with its error and takes nothing; nullptr waits for as long as it takes.
  [[nodiscard]] Error Acquire(const Context* ctx);
  // Gives one unit back, to the longest waiter when there is one.
  void Release();
  // Units free now (tests).
  int64_t Available() const;
  // Called, without the semaphore's lock, each time an Acquire starts to wait (tests).
  std::function<void()> on_wait_for_testing;

 private:
  struct Waiter {
    bool granted = false;
    bool cancelled = false;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t avail_;
  std::deque<Waiter*> waiters_;
};

}  // namespace platform::sync
