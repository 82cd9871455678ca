/*
 * Runs callbacks in the order their places were reserved, on one thread per queue that starts with
 * the first reservation. Reserve appends a place, Fill hands over its callback, Run takes filled
 * heads off and calls them, and Drain waits for the queue to empty and retires the thread.
 */
#include "internal/engine/completions.h"

#include <pthread.h>

#include <algorithm>

namespace korvane::engine {

Completions::Completions(int queues) {
  // At least one queue must exist, as Reserve takes the hash modulo their number.
  for (int i = 0; i < std::max(queues, 1); i++) queues_.push_back(std::make_unique<Queue>());
}

Completions::Place* Completions::Reserve(uint64_t hash) {
  Queue* q = queues_[hash % queues_.size()].get();
  std::lock_guard l(q->mu);
  if (!q->running) {
    q->running = true;
    q->thread = std::jthread([q, gen = ++q->gen] { Run(q, gen); });
  }
  q->places.push_back(std::make_unique<Place>());
  q->places.back()->queue = q;
  return q->places.back().get();
}

void Completions::Fill(Place* p, std::move_only_function<void()> fn) {
  Queue* q = p->queue;
  std::lock_guard l(q->mu);
  p->fn = std::move(fn);
  p->filled = true;
  // Only the head holds the thread up; glibc's signal without waiters makes no system call.
  if (q->places.front().get() == p) q->cv.notify_one();
}

void Completions::Run(Queue* q, uint64_t gen) {
  pthread_setname_np(pthread_self(), "write-answers");  // named for profiles
  std::unique_lock l(q->mu);
  for (;;) {
    q->cv.wait(
        l, [&] { return (!q->places.empty() && q->places.front()->filled) || q->stopped >= gen; });
    if (q->stopped >= gen) return;  // drained
    std::unique_ptr<Place> p = std::move(q->places.front());
    q->places.pop_front();
    // The place has left the queue but its callback has not run, so an empty queue alone must not
    // satisfy Drain.
    q->busy = true;
    l.unlock();
    p->fn();
    p.reset();
    l.lock();
    q->busy = false;
    if (q->places.empty()) q->idle_cv.notify_all();
  }
}

void Completions::Drain() {
  for (const std::unique_ptr<Queue>& q : queues_) {
    std::jthread t;  // joined outside the lock
    std::unique_lock l(q->mu);
    if (!q->running) continue;
    q->idle_cv.wait(l, [&] { return q->places.empty() && !q->busy; });
    // If thread 1 is stopped and Reserve starts thread 2, stopped is 1: the first exits, the
    // second stays.
    q->stopped = q->gen;
    q->running = false;
    q->cv.notify_all();
    t = std::move(q->thread);
    l.unlock();
  }
}

}  // namespace korvane::engine
