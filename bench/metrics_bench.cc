// One metrics scrape (Snapshot and its Prometheus text) over a data directory of 10,000 files,
// beside the bare walk of that directory, which dominates it; and Observe at 1 and 16 threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/temp_dir.h"
#include "internal/metrics/metrics.h"

namespace {

using korvane::metrics::Kind;
using korvane::metrics::Outcome;

// Nanoseconds per call on each of threads threads making calls calls (best of 5).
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
    auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& th : ts) th.join();
    best = std::min(
        best,
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  return best / calls;
}

}  // namespace

int main() {
  const std::string dir = bench::MakeTempDir("metrics_bench");
  if (dir.empty()) return 1;
  for (int d = 0; d < 100; d++) {
    const std::string sub = dir + "/d" + std::to_string(d);
    std::filesystem::create_directory(sub);
    for (int f = 0; f < 100; f++) std::ofstream(sub + "/f" + std::to_string(f)) << "x";
  }
  korvane::metrics::Requests req;
  for (int i = 0; i < 100000; i++) {
    req.Observe(static_cast<Kind>(i % 5), std::chrono::microseconds(i % 20000), Outcome::kOK);
  }
  korvane::metrics::Sources src;
  src.requests = &req;
  src.data_dir = dir;
  src.version = "0.1.0";
  bench::Run(
      "dir walk of 10,000 files (baseline)", [&] { return korvane::metrics::DirSize(dir); }, 0.5);
  bench::Run(
      "Snapshot + WritePrometheus, 10,000 files",
      [&] { return src.Take().PrometheusText().size(); }, 0.5);
  korvane::metrics::Sources no_dir = src;
  no_dir.data_dir.clear();
  bench::Run("Snapshot + WritePrometheus, no data dir",
             [&] { return no_dir.Take().PrometheusText().size(); });
  for (int threads : {1, 16}) {
    const double ns = PerCall(threads, 1'000'000, [&](int t, int i) {
      req.Observe(static_cast<Kind>(t % 5), std::chrono::nanoseconds(20'000 + (i & 1023) * 97),
                  Outcome::kOK);
    });
    std::printf("Observe at %2d threads: %.1f ns/call per thread\n", threads, ns);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
