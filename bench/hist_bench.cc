// The latency histogram's Record at 1 and 16 threads, beside one shared atomic counter and
// the two counters of a plain count-and-total latency figure.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/latency/hist.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per call on each of `threads` threads, each making `calls` calls (best of 5).
template <class Fn>
double PerCall(int threads, int calls, Fn fn) {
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
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& th : ts) th.join();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  return best / calls;
}

}  // namespace

int main() {
  constexpr int kCalls = 2'000'000;
  korvane::latency::Hist hist;
  std::atomic<uint64_t> counter{0};
  std::atomic<uint64_t> count{0}, total{0};
  for (int threads : {1, 16}) {
    // Latencies spread over a few buckets, as calls of one method are.
    double h = PerCall(threads, kCalls, [&](int t, int i) {
      hist.Record(std::chrono::nanoseconds(20'000 + (i & 1023) * 97 + t));
    });
    double c = PerCall(threads, kCalls,
                       [&](int, int) { counter.fetch_add(1, std::memory_order_relaxed); });
    double two = PerCall(threads, kCalls, [&](int t, int i) {
      count.fetch_add(1, std::memory_order_relaxed);
      total.fetch_add(20'000 + (i & 1023) * 97 + t, std::memory_order_relaxed);
    });
    std::printf(
        "%2d thread(s): Hist.Record %6.2f ns/call  shared counter %6.2f  count+total %6.2f"
        "  (wall time per call of one thread)\n",
        threads, h, c, two);
  }
  return hist.Count() > 0 ? 0 : 1;
}
