// Reusable worker threads shared by the calls of a server.
//
// Spawn hands a function to an idle worker, else starts a worker while fewer than the cap run,
// else queues it until a worker is free: the number of threads stays bounded however many calls
// arrive, and a function past the cap waits its turn instead of being refused. A worker ends
// after its idle time without work, so steady traffic starts no thread per call.
//
// A hand-off wakes exactly the worker it picks: idle workers wait on a slot of their own and
// sit on a stack (the most recently idle, whose cache is warm, is picked first), and exited
// workers are joined from a list of their own, so no call walks the workers or wakes more than
// one. The pool's mutex is held only to push or pop a worker or a queued function.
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

namespace korvane::rpc {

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

  // Threads alive now, those of them waiting for work, and functions waiting for a worker; for
  // tests.
  size_t Workers() const;
  size_t Idle() const;
  size_t Queued() const;
  // Threads started since the pool was made; for tests.
  size_t Started() const;

 private:
  struct Worker {
    std::jthread thread;
    std::list<Worker>::iterator self;  // its node in live_ or exited_
    // The wake-up slot: the spawner that popped this worker from the idle stack delivers into
    // it. Never held together with the pool's mutex.
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;  // guarded by mu
    bool delivered = false;      // guarded by mu: task (or the stop) is there
    bool stop = false;           // guarded by mu
    // Guarded by the pool's mu_: on the idle stack, and its neighbours there.
    bool idle = false;
    Worker* below = nullptr;
    Worker* above = nullptr;
  };
  void Run(Worker* w, std::function<void()> fn);
  // Waits on w's slot for the next function; empty: the worker ends (it is then on exited_).
  std::function<void()> NextTask(Worker* w);
  // The idle stack; REQUIRES: mu_ held.
  void PushIdleLocked(Worker* w);
  Worker* PopIdleLocked();
  void UnlinkIdleLocked(Worker* w);
  // Moves w to exited_; w must not be touched by its thread afterwards. REQUIRES: mu_ held.
  void ExitLocked(Worker* w);
  static void Deliver(Worker* w, std::function<void()> fn, bool stop);

  const size_t max_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable all_exited_;       // Close waits here for alive_ to reach 0
  std::deque<std::function<void()>> queue_;  // non-empty only while no worker is idle
  std::list<Worker> live_;
  std::list<Worker> exited_;    // ended or ending, to be joined
  Worker* idle_top_ = nullptr;  // the idle stack: the last to become idle is on top
  size_t idle_ = 0;
  size_t alive_ = 0;  // workers on live_
  size_t started_ = 0;
  bool closed_ = false;
};

}  // namespace korvane::rpc
