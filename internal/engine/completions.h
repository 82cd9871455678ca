// The completion thread of the engine's asynchronous writes. A write takes its place here when
// its commit's place in the order is fixed (so places follow commit order, and a record's
// writes follow each other) and fills it in once its commit is visible; the thread runs each
// filled place in order: it waits for the commit's sync, brings the cache, the indexes and the
// watchers in line, and answers the caller. One thread sleeps per sync round, not one per write,
// and a write's answer costs no wake-up of a thread of its own.
//
// Thread-safety: Reserve and Fill from any thread; Drain from any thread but the completion
// thread. What a place runs must not wait for a later place (writes through the engine do).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace korvane::engine {

class Completions {
 public:
  class Place;

  Completions() = default;
  ~Completions() { Drain(); }
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;

  // A place at the end of the order; the thread stops at it until it is filled.
  Place* Reserve();
  // Gives a reserved place what it runs; exactly once per place.
  void Fill(Place* p, std::move_only_function<void()> fn);
  // Runs every reserved place (each must be filled), then ends the thread. Reserve afterwards
  // starts it again. Idempotent.
  void Drain();

 private:
  void Run(uint64_t gen);

  std::mutex mu_;
  std::condition_variable cv_;                // the thread waits here for a filled head or the stop
  std::condition_variable idle_cv_;           // Drain waits here for the queue to empty
  std::deque<std::unique_ptr<Place>> queue_;  // guarded by mu_
  bool running_ = false;                      // guarded by mu_: the thread is started
  // Guarded by mu_: threads started, and the last of them told to stop. A thread that a Drain
  // stopped may still be on its way out when the next one starts.
  uint64_t gen_ = 0, stopped_ = 0;
  bool busy_ = false;  // guarded by mu_: the thread runs a place taken off the queue
  std::jthread thread_;
};

class Completions::Place {
 private:
  friend class Completions;
  std::move_only_function<void()> fn;  // guarded by the owner's mu_
  bool filled = false;                 // guarded by the owner's mu_
};

}  // namespace korvane::engine
