// The latency histogram's Record at 1 and 16 threads, beside one shared atomic counter and
// the two counters of a plain count-and-total latency figure.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/latency/hist.h"

int main() {
  constexpr int kCalls = 2'000'000;
  korvane::latency::Hist hist;
  std::atomic<uint64_t> counter{0};
  std::atomic<uint64_t> count{0}, total{0};
  for (int threads : {1, 16}) {
    // Latencies spread over a few buckets, as calls of one method are.
    double h = bench::ThreadedNsPerCall(threads, kCalls, [&](int t, int i) {
      hist.Record(std::chrono::nanoseconds(20'000 + (i & 1023) * 97 + t));
    });
    double c = bench::ThreadedNsPerCall(
        threads, kCalls, [&](int, int) { counter.fetch_add(1, std::memory_order_relaxed); });
    double two = bench::ThreadedNsPerCall(threads, kCalls, [&](int t, int i) {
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
