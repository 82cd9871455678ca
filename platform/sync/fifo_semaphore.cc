#include "platform/sync/fifo_semaphore.h"

#include <algorithm>

namespace platform::sync {

Error FifoSemaphore::Acquire(const Context* ctx) {
  std::unique_lock lock(mu_);
  if (waiters_.empty() && avail_ > 0) {
    avail_--;
    return {};
  }
  Waiter w;
  waiters_.push_back(&w);
  // The cancellation callback takes mu_, and may run at once on this thread: register it
  // without holding mu_, and never ask the context anything while holding it.
  lock.unlock();
  if (on_wait_for_testing) on_wait_for_testing();
  if (ctx == nullptr) {
    lock.lock();
    cv_.wait(lock, [&] { return w.granted; });
    return {};
  }
  const uint64_t id = ctx->AfterFunc([this, &w] {
    {
      std::lock_guard g(mu_);
      w.cancelled = true;
    }
    cv_.notify_all();
  });
  const std::optional<Clock::time_point> deadline = ctx->Deadline();
  lock.lock();
  while (!w.granted && !w.cancelled) {
    if (deadline) {
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && !w.granted) break;
    } else {
      cv_.wait(lock);
    }
  }
  const bool granted = w.granted;
  if (!granted) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  lock.unlock();
  ctx->StopAfterFunc(id);
  if (granted) return {};
  Error err = ctx->Err();
  // A deadline passing is seen here before the context reports it.
  return err ? err : errors::DeadlineExceeded();
}

void FifoSemaphore::Release() {
  {
    std::lock_guard g(mu_);
    avail_++;
    while (avail_ > 0 && !waiters_.empty()) {
      waiters_.front()->granted = true;
      waiters_.pop_front();
      avail_--;
    }
  }
  cv_.notify_all();
}

int64_t FifoSemaphore::Available() const {
  std::lock_guard g(mu_);
  return avail_;
}

}  // namespace platform::sync
