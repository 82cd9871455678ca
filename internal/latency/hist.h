// A fixed-size latency histogram: 512 buckets of microseconds, log-linear, eight buckets per
// power of two. Microseconds 0 to 7 have a bucket each; from 8 on, each power of two
// [2^c, 2^(c+1)) is split into eight equal buckets. No duration reaches the last buckets: the
// longest one lands in bucket 408, whose upper bound is reported as the longest duration.
//
// Thread-safety: Record is one relaxed atomic addition and may run on any number of threads;
// readers read the counters one at a time while writers go on, so their figures may mix
// counts from slightly different instants. A Hist is never copied or moved while in use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::latency {

inline constexpr int kBuckets = 512;

// One non-empty bucket: its exclusive upper bound and its count.
struct Bucket {
  std::chrono::nanoseconds upper{0};
  uint64_t count = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

class Hist {
 public:
  Hist() = default;
  Hist(const Hist&) = delete;
  Hist& operator=(const Hist&) = delete;

  void Record(std::chrono::nanoseconds d) {
    // Relaxed: the counters are read for reports only and order no other memory.
    buckets_[BucketOf(d)].fetch_add(1, std::memory_order_relaxed);
  }

  // The sum of all counters.
  uint64_t Count() const;
  // The upper bound of the bucket that holds the q-quantile, and the total; (0, 0) when empty.
  std::pair<std::chrono::nanoseconds, uint64_t> Quantile(double q) const;
  // "NAME: COUNT, p50 < D, p90 < D, p99 < D, p99.9 < D\n".
  std::string Describe(std::string_view name) const;
  // "NAME buckets: UPPER_US:COUNT ...\n" for every non-empty bucket.
  std::string Buckets(std::string_view name) const;
  // The non-empty buckets in order.
  std::vector<Bucket> Snapshot() const;

  static int BucketOf(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    uint64_t u = ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 1000;
    if (u < 8) return static_cast<int>(u);
    int c = 63 - __builtin_clzll(u);
    int b = static_cast<int>(u >> (c - 3)) + 8 * c - 24;
    return b > kBuckets - 1 ? kBuckets - 1 : b;
  }
  // The exclusive upper bound of bucket i in microseconds, saturated at the largest value
  // that still converts to nanoseconds.
  static uint64_t UpperMicros(int i);
  // The same as a duration; the longest duration for the buckets beyond it.
  static std::chrono::nanoseconds Upper(int i);

 private:
  std::array<uint64_t, kBuckets> Load() const;

  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
};

}  // namespace korvane::latency
