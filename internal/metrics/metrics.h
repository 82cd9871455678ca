// Request metrics and the server's state on demand: request counts and latencies by kind,
// players and game servers online, storage, disk and memory figures, written as JSON by the
// HTTP API and as Prometheus text on the metrics listener.
//
// Requests is shared by every transport; recording costs a few relaxed atomic additions and no
// allocation. A Snapshot reads the counters one by one while requests go on, so the figures of
// one kind may come from slightly different instants.
//
// Memory figures on this platform: UsedBytes is the resident set (VmRSS of /proc/self/status),
// HeapBytes the allocator's bytes in use (mallinfo2: uordblks + hblkhd), Tasks the process's
// threads. A figure that cannot be read is 0.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/latency/hist.h"
#include "platform/errors/errors.h"

namespace korvane::metrics {

using platform::Error;

// The kind of a request; its text is the label value everywhere.
enum class Kind : int {
  kRead = 0,         // record and collection reads, scans, leaderboards, history reads
  kWrite = 1,        // single and batched writes, deletes, publishes
  kTransaction = 2,  // transactions
  kSwitch = 3,       // lease acquisitions
  kOther = 4,        // everything else
};
inline constexpr int kKinds = 5;
// "read", "write", "transaction", "switch", "other".
std::string_view KindText(Kind kind);

enum class Outcome : int {
  kOK = 0,       // served, or refused for the client's own reason (bad input, not found)
  kFailed = 1,   // a server-side failure
  kRefused = 2,  // refused for the token, a permission or a rate limit
};

// The outcome of a request's error: none or a cancellation is served; a client error by its
// kind (1-4 served, 5-7 refused, 8 and kind 0 failed); anything else failed.
Outcome OutcomeOf(const Error& err);
// The outcome of a request that ended with a gRPC status code: 2, 13, 14, 15 failed; 7, 8, 16
// refused; the rest (cancellation and deadline among them) served.
Outcome OutcomeOfStatus(uint32_t code);

class Requests {
 public:
  Requests() = default;
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // Records one request. A refused one only counts as refused; the others are counted with their
  // latency (whole microseconds, a negative one as 0), a failed one also as failed.
  void Observe(Kind kind, std::chrono::nanoseconds took, Outcome outcome);

 private:
  friend struct Sources;
  struct Stats {
    latency::Hist took;
    std::atomic<uint64_t> took_us{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> refused{0};
  };
  std::array<Stats, kKinds> kinds_;
};

// Observe on a Requests that may be absent.
inline void Observe(Requests* r, Kind kind, std::chrono::nanoseconds took, Outcome outcome) {
  if (r != nullptr) r->Observe(kind, took, outcome);
}

// Pairs of an exclusive upper bound in microseconds and a count, in bound order.
using BucketsUS = std::vector<std::pair<uint64_t, uint64_t>>;

struct RequestStats {
  uint64_t count = 0;  // requests recorded with a latency (served or failed)
  uint64_t failed = 0;
  uint64_t refused = 0;
  BucketsUS latency_us;  // every non-empty histogram bucket
  uint64_t total_us = 0;
};

struct StorageStats {
  uint64_t data_bytes = 0;
  uint64_t disk_free_bytes = 0;
  uint64_t disk_total_bytes = 0;
  uint64_t cache_bytes = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t compaction_debt_bytes = 0;
  BucketsUS wal_sync_us;
  uint64_t wal_sync_total_us = 0;
};

struct MemoryStats {
  uint64_t used_bytes = 0;
  uint64_t heap_bytes = 0;
  uint64_t tasks = 0;
};

struct Snapshot {
  int64_t at = 0;          // Unix ms
  int64_t started_at = 0;  // Unix ms
  std::string version;
  std::string instance_id;
  std::array<RequestStats, kKinds> requests;  // indexed by Kind
  int64_t players_online = 0;
  int64_t servers_connected = 0;
  StorageStats storage;
  MemoryStats memory;

  // Writes the Prometheus text to write in chunks of at least 4096 bytes (the last one
  // shorter); after a failed write nothing more is written, and its error is returned.
  [[nodiscard]] Error WritePrometheus(const std::function<Error(std::string_view)>& write) const;
  std::string PrometheusText() const;
};

// The storage handle's figures: block cache, compaction debt and write-ahead-log syncs.
struct StoreFigures {
  int64_t cache_bytes = 0;
  int64_t cache_hits = 0;
  int64_t cache_misses = 0;
  uint64_t compaction_debt_bytes = 0;
  std::vector<latency::Bucket> wal_syncs;  // counts per bucket, bound order
  std::chrono::nanoseconds wal_sync_total{0};
};

// What a snapshot reads, filled by the server assembly. Every source may be absent.
struct Sources {
  Requests* requests = nullptr;
  std::function<StoreFigures()> storage;  // the storage handle's Stats
  std::function<int64_t()> players_online;
  std::function<int64_t()> servers_connected;
  std::string data_dir;
  std::string version;
  std::string instance_id;
  int64_t started_ms = 0;
  std::function<int64_t()> now_ms;  // empty: the system clock

  Snapshot Take() const;
};

// Internals, exposed for tests.
BucketsUS ToBucketsUS(const std::vector<latency::Bucket>& buckets);
// The total size of the regular files under dir; errors skip an entry, never stop the walk.
uint64_t DirSize(const std::string& dir);
MemoryStats Memory();
// us / 1e6 in the shortest text that reads back as the same double ("1.6e-05", "0.000128").
std::string Seconds(uint64_t us);
// A label value in double quotes, with \, " and newline escaped.
std::string QuoteLabel(std::string_view s);

}  // namespace korvane::metrics
