// Reusable worker threads shared by the calls of a server.
//
// Spawn hands a function to an idle worker, else starts a worker while fewer than the cap run,
// else queues it until a worker is free: the number of threads stays bounded however many calls
// arrive, and a function past the cap waits its turn instead of being refused. A worker ends
// after its idle time without work, so steady traffic starts no thread per call.
//
// Thread-safety: Spawn may be called from any thread, workers included. Close must not be
// called from a worker; it waits for every queued and running function, which must end on
// their own (their owners cancel them first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvane::wire {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_workers,
                      std::chrono::milliseconds idle = std::chrono::milliseconds(10000));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Close(); }

  void Spawn(std::function<void()> fn);
  // Runs what is queued, then ends every worker. Idempotent; Spawn afterwards runs fn on the
  // calling thread.
  void Close();

  // Threads alive now, and functions waiting for a worker; for tests.
  size_t Workers() const;
  size_t Queued() const;

 private:
  struct Worker {
    std::jthread thread;
    bool finished = false;
  };
  void Run(Worker* self, std::function<void()> fn);
  // REQUIRES: mu_ held.
  void Reap();

  const size_t max_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t alive_ = 0;  // workers that have not finished
  size_t idle_ = 0;   // of them, waiting for work
  bool closed_ = false;
};

}  // namespace korvane::wire
