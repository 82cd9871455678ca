#include "internal/engine/completions.h"

namespace korvane::engine {

Completions::Place* Completions::Reserve() {
  std::lock_guard l(mu_);
  if (!running_) {
    running_ = true;
    thread_ = std::jthread([this, gen = ++gen_] { Run(gen); });
  }
  queue_.push_back(std::make_unique<Place>());
  return queue_.back().get();
}

void Completions::Fill(Place* p, std::move_only_function<void()> fn) {
  std::lock_guard l(mu_);
  p->fn = std::move(fn);
  p->filled = true;
  // Only the head holds the thread up; glibc's signal without waiters makes no system call.
  if (queue_.front().get() == p) cv_.notify_one();
}

void Completions::Run(uint64_t gen) {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return (!queue_.empty() && queue_.front()->filled) || stopped_ >= gen; });
    if (stopped_ >= gen) return;  // drained
    std::unique_ptr<Place> p = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    l.unlock();
    p->fn();
    p.reset();
    l.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

void Completions::Drain() {
  std::jthread t;
  {
    std::unique_lock l(mu_);
    if (!running_) return;
    idle_cv_.wait(l, [&] { return queue_.empty() && !busy_; });
    stopped_ = gen_;
    running_ = false;
    cv_.notify_all();
    t = std::move(thread_);
  }
}

}  // namespace korvane::engine
