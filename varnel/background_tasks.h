// The threads of a store's background jobs (compactions, table statistics): each job runs on
// a thread of its own, owned here, so that closing the store joins every one of them. A
// finished job's thread is joined when the next job starts, so finished threads do not pile up
// over a long-lived store.
//
// Thread-safety: safe for concurrent use. Start may be called with the DB mutex held: it joins
// only threads whose job has returned.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace varnel {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { JoinAll(); }

  void Start(std::function<void()> fn);
  // Waits for every job started so far. REQUIRES: no lock that a running job needs is held.
  void JoinAll();
  // Jobs started and not yet joined (tests).
  size_t Count();

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace varnel
