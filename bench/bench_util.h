// The timing loop shared by the benchmark programs. It doubles the iteration count until a
// round takes longer than min_secs, then times seven such rounds and prints the best in
// nanoseconds per operation: the machine is shared, and the best round is the least disturbed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

namespace bench {

inline volatile size_t sink;  // keeps results alive so the optimiser cannot drop the work

// The best round's nanoseconds per call of fn. A template, so that the figures hold no call
// through a function object of the harness.
template <typename Fn>
double BestNsPerOp(Fn fn, double min_secs = 0.05, size_t* ops = nullptr) {
  using Clock = std::chrono::steady_clock;
  size_t iters = 1;
  for (;;) {
    auto start = Clock::now();
    for (size_t i = 0; i < iters; ++i) sink = fn();
    if (std::chrono::duration<double>(Clock::now() - start).count() > min_secs) break;
    iters *= 2;
  }
  double best = 1e300;
  for (int round = 0; round < 7; round++) {
    auto start = Clock::now();
    for (size_t i = 0; i < iters; ++i) sink = fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (ops != nullptr) *ops = iters;
  return best * 1e9 / iters;
}

template <typename Fn>
void Run(const char* name, Fn fn, double min_secs = 0.05) {
  size_t iters = 0;
  const double ns = BestNsPerOp(fn, min_secs, &iters);
  std::printf("%-44s %12.1f ns/op  (%zu ops, best of 7)\n", name, ns, iters);
}

// Nanoseconds of wall time per call on each of threads threads, each making calls calls of
// fn(thread, call) (best of 5 rounds). The threads start together, so the figure at many
// threads shows what they cost each other.
template <class Fn>
double ThreadedNsPerCall(int threads, int calls, Fn fn) {
  double best = 1e300;
  for (int round = 0; round < 5; round++) {
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        while (!go.load(std::memory_order_acquire)) {
        }
        for (int i = 0; i < calls; i++) fn(t, i);
      });
    }
    auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& th : ts) th.join();
    best = std::min(
        best,
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  return best / calls;
}

}  // namespace bench
