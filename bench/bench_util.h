// The timing loop shared by the benchmark programs. It doubles the iteration count until a
// round takes longer than min_secs, then times seven such rounds and prints the best in
// nanoseconds per operation: the machine is shared, and the best round is the least disturbed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>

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

}  // namespace bench
