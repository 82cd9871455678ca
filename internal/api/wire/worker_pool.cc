/*
 * Keeps a list of threads that each run functions one after another until the idle time passes or
 * the pool closes with an empty queue. One mutex guards the queue, the list and the counters, and
 * functions run outside it. Finished threads are joined by a later Spawn through Reap, or by
 * Close.
 */
#include "internal/api/wire/worker_pool.h"

#include <algorithm>

namespace korvane::wire {

WorkerPool::WorkerPool(size_t max_workers, std::chrono::milliseconds idle)
    : max_(std::max<size_t>(max_workers, 1)), idle_timeout_(idle) {}

void WorkerPool::Spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    fn();
    return;
  }
  Reap();
  // Each queued function claims one idle worker: with 2 idle and 1 queued there is one to spare,
  // with 1 and 1 a new thread starts if the cap allows.
  if (idle_ > queue_.size() || alive_ >= max_) {
    queue_.push_back(std::move(fn));
    work_cv_.notify_one();
    return;
  }
  alive_++;
  Worker* self = &workers_.emplace_back();
  self->thread =
      std::jthread([this, self, fn = std::move(fn)]() mutable { Run(self, std::move(fn)); });
}

void WorkerPool::Run(Worker* self, std::function<void()> fn) {
  for (;;) {
    fn();
    fn = nullptr;  // destroy captures outside the lock
    std::unique_lock lock(mu_);
    idle_++;
    bool got =
        work_cv_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || closed_; });
    idle_--;
    if (got && !queue_.empty()) {
      fn = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    alive_--;
    // Set under the lock as the last step, so a Reap that sees it joins a thread that has only to
    // return.
    self->finished = true;
    return;
  }
}

void WorkerPool::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::Close() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    work_cv_.notify_all();
    all.swap(workers_);
  }
  all.clear();  // joins; workers drain the queue before they see closed_
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return alive_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace korvane::wire
