#include "internal/api/rpc/worker_pool.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace korvane::rpc {

WorkerPool::WorkerPool(size_t max_workers, std::chrono::milliseconds idle)
    : max_(std::max<size_t>(max_workers, 1)), idle_timeout_(idle) {}

void WorkerPool::Spawn(std::function<void()> fn) {
  std::list<Worker> reaped;  // joined last, after the hand-off
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      reaped.splice(reaped.end(), exited_);
      if (idle_top_ != nullptr) {
        w = PopIdleLocked();
      } else if (alive_ >= max_) {
        queue_.push_back(std::move(fn));
        return;
      } else {
        // Under the lock: the new worker cannot exit (it needs the lock) before its thread
        // handle is stored, so a reaper never joins a handle being written.
        Worker& nw = live_.emplace_back();
        nw.self = std::prev(live_.end());
        alive_++;
        started_++;
        nw.thread = std::jthread(
            [this, self = &nw, fn = std::move(fn)]() mutable { Run(self, std::move(fn)); });
        return;
      }
    }
  }
  if (w == nullptr) {
    fn();  // closed
    return;
  }
  Deliver(w, std::move(fn), false);
}

void WorkerPool::Deliver(Worker* w, std::function<void()> fn, bool stop) {
  std::lock_guard slot(w->mu);
  w->task = std::move(fn);
  w->stop = stop;
  w->delivered = true;
  // Under the slot's lock: once the worker sees the task it may run it, retire and be joined,
  // so the worker must not be touched after the lock is released.
  w->cv.notify_one();
}

void WorkerPool::Run(Worker* w, std::function<void()> fn) {
  while (fn) {
    fn();
    fn = nullptr;  // destroy captures outside any lock
    fn = NextTask(w);
  }
}

std::function<void()> WorkerPool::NextTask(Worker* w) {
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      return fn;
    }
    if (closed_) {
      ExitLocked(w);
      return nullptr;
    }
    PushIdleLocked(w);
  }
  std::unique_lock slot(w->mu);
  auto delivered = [w] { return w->delivered; };
  if (!w->cv.wait_for(slot, idle_timeout_, delivered)) {
    slot.unlock();
    {
      std::lock_guard lock(mu_);
      if (w->idle) {
        UnlinkIdleLocked(w);
        ExitLocked(w);
        return nullptr;
      }
    }
    // Popped by a spawner or Close after the wait timed out: its delivery is on the way.
    slot.lock();
    w->cv.wait(slot, delivered);
  }
  w->delivered = false;
  if (w->stop) {
    slot.unlock();
    std::lock_guard lock(mu_);
    ExitLocked(w);
    return nullptr;
  }
  return std::move(w->task);
}

void WorkerPool::PushIdleLocked(Worker* w) {
  w->idle = true;
  w->below = idle_top_;
  w->above = nullptr;
  if (idle_top_ != nullptr) idle_top_->above = w;
  idle_top_ = w;
  idle_++;
}

WorkerPool::Worker* WorkerPool::PopIdleLocked() {
  Worker* w = idle_top_;
  UnlinkIdleLocked(w);
  return w;
}

void WorkerPool::UnlinkIdleLocked(Worker* w) {
  if (w->above != nullptr) {
    w->above->below = w->below;
  } else {
    idle_top_ = w->below;
  }
  if (w->below != nullptr) w->below->above = w->above;
  w->idle = false;
  w->below = w->above = nullptr;
  idle_--;
}

void WorkerPool::ExitLocked(Worker* w) {
  exited_.splice(exited_.end(), live_, w->self);
  if (--alive_ == 0) all_exited_.notify_all();
}

void WorkerPool::Close() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    while (idle_top_ != nullptr) idle.push_back(PopIdleLocked());
  }
  for (Worker* w : idle) Deliver(w, nullptr, true);
  std::list<Worker> all;
  {
    // Busy workers drain the queue before they see closed_.
    std::unique_lock lock(mu_);
    all_exited_.wait(lock, [this] { return alive_ == 0; });
    all.splice(all.end(), exited_);
  }
  // all's destruction joins
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return alive_;
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t WorkerPool::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace korvane::rpc
