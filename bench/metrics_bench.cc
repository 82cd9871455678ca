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

}  // namespace

int main() {
  const std::string dir = bench::MakeTempDir("metrics_bench");
  if (dir.empty()) return 1;
  // One hundred directories of one hundred one-byte files. Each stream is a temporary that closes
  // at the end of its statement, so the files are complete before the walk.
  for (int d = 0; d < 100; d++) {
    const std::string sub = dir + "/d" + std::to_string(d);
    std::filesystem::create_directory(sub);
    for (int f = 0; f < 100; f++) std::ofstream(sub + "/f" + std::to_string(f)) << "x";
  }
  korvane::metrics::Requests req;
  // Each of the five kinds gets 20,000 observations, spread from 0 to 19,999 µs, so the scrape has
  // filled counters to report.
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
  // The copy still points at the same req, so the two scrapes differ only in the directory walk.
  korvane::metrics::Sources no_dir = src;
  no_dir.data_dir.clear();
  bench::Run("Snapshot + WritePrometheus, no data dir",
             [&] { return no_dir.Take().PrometheusText().size(); });
  for (int threads : {1, 16}) {
    const double ns = bench::ThreadedNsPerCall(threads, 1'000'000, [&](int t, int i) {
      // Durations run from 20,000 to 119,231 ns. With 16 threads the five kinds are shared:
      // threads 0, 5, 10 and 15 all record kind 0.
      req.Observe(static_cast<Kind>(t % 5), std::chrono::nanoseconds(20'000 + (i & 1023) * 97),
                  Outcome::kOK);
    });
    std::printf("Observe at %2d threads: %.1f ns/call per thread\n", threads, ns);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
