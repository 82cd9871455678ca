// The completion threads of the engine's asynchronous writes. A write takes its place here when
// its commit's place in the order is fixed and fills it in once its commit is visible; a thread
// runs each filled place of its queue in order: it waits for the commit's sync, brings the
// cache, the indexes and the watchers in line, and answers the caller. One thread per queue
// sleeps per sync round, not one per write, and a write's answer costs no wake-up of a thread
// of its own.
//
// Places are queued by the record's hash, so the writes of one record follow each other in one
// queue in commit order (the later ones wait for the earlier ones' outcome); several queues
// spread the answers' work over threads.
//
// Thread-safety: Reserve and Fill from any thread; Drain from any thread but a completion
// thread. What a place runs must not wait for a later place (writes through the engine do).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::engine {

class Completions {
 public:
  class Place;

  explicit Completions(int queues);
  ~Completions() { Drain(); }
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;

  // A place at the end of the queue of hash; its thread stops at it until it is filled.
  Place* Reserve(uint64_t hash);
  // Gives a reserved place what it runs; exactly once per place.
  void Fill(Place* p, std::move_only_function<void()> fn);
  // Runs every reserved place (each must be filled), then ends the threads. Reserve afterwards
  // starts them again. Idempotent.
  void Drain();

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;       // the thread waits here for a filled head or the stop
    std::condition_variable idle_cv;  // Drain waits here for the queue to empty
    std::deque<std::unique_ptr<Place>> places;  // guarded by mu
    bool running = false;                       // guarded by mu: the thread is started
    // Guarded by mu: threads started, and the last of them told to stop. A thread that a Drain
    // stopped may still be on its way out when the next one starts.
    uint64_t gen = 0, stopped = 0;
    bool busy = false;  // guarded by mu: the thread runs a place taken off the queue
    std::jthread thread;
  };
  static void Run(Queue* q, uint64_t gen);

  std::vector<std::unique_ptr<Queue>> queues_;
};

class Completions::Place {
 private:
  friend class Completions;
  Queue* queue = nullptr;
  std::move_only_function<void()> fn;  // guarded by the queue's mu
  bool filled = false;                 // guarded by the queue's mu
};

}  // namespace korvane::engine
