// What the record-layer benchmarks share: their command line (--dir DIR, --seconds S,
// --records N and --no-peers, with a program's own flags beside them), the players they write,
// a bounded load of calls from many threads, and a result row beside a peer's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct RecordBenchArgs {
  std::string dir;  // empty: a new temporary directory
  double secs = 3;
  uint32_t records = 100000;
  bool peers = true;
};

// Fills args from argv. own(arg, next) takes a program's own flag, given the argument after it
// (nullptr at the end), and returns how many of the two it used: 0 when the flag is not its own.
// An unknown flag prints the usage (own_usage appended) and returns false.
inline bool ParseRecordBenchArgs(
    int argc, char** argv, RecordBenchArgs& args, const char* own_usage = "",
    const std::function<int(const std::string& arg, const char* next)>& own = nullptr) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--dir" && next != nullptr) {
      args.dir = argv[++i];
    } else if (a == "--seconds" && next != nullptr) {
      args.secs = std::atof(argv[++i]);
    } else if (a == "--records" && next != nullptr) {
      args.records = static_cast<uint32_t>(std::atoll(argv[++i]));
    } else if (a == "--no-peers") {
      args.peers = false;
    } else if (int used = own ? own(a, next) : 0; used > 0) {
      i += used - 1;
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--seconds S] [--records N] [--no-peers]%s\n",
                   argv[0], own_usage);
      return false;
    }
  }
  return true;
}

// The 16 bytes of player n: its number, big-endian, in the last four.
inline std::string Player(uint32_t n) {
  std::string p(16, '\0');
  for (int i = 0; i < 4; i++) p[15 - i] = static_cast<char>(n >> (8 * i));
  return p;
}

// Runs fn(thread, i) on n threads for at most secs seconds and max calls each; the calls per
// second over all threads.
inline double Load(int n, double secs, int64_t max, const std::function<bool(int, int64_t)>& fn) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> calls{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> ts;
  for (int t = 0; t < n; t++) {
    ts.emplace_back([&, t] {
      for (int64_t i = 0; i < max && Clock::now() < deadline; i++) {
        if (!fn(t, i)) {
          failed = true;
          return;
        }
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) std::fprintf(stderr, "  (a call failed)\n");
  return static_cast<double>(calls.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// One result line: ours, and the peer's with the ratio when the peer ran (peer > 0).
inline void Row(const char* what, double ours, double peer, const char* peer_name,
                const char* unit) {
  if (peer > 0) {
    std::printf("%-44s %12.0f %s   %-10s %12.0f %s   ratio %.2f\n", what, ours, unit, peer_name,
                peer, unit, ours / peer);
  } else {
    std::printf("%-44s %12.0f %s\n", what, ours, unit);
  }
  std::fflush(stdout);
}

}  // namespace bench
