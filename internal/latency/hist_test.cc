/*
 * Pins down the histogram's arithmetic and its behaviour under threads. Durations are mapped to
 * buckets and buckets back to their upper bounds; then one histogram is filled step by step from
 * empty to 101 samples, with quantiles and both text forms compared at chosen stages. The last
 * case lets one reader count while eight writers record.
 */
#include "internal/latency/hist.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane::latency {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(HistTest, Buckets) {
  // 17 µs shows the split: [16, 32) has eight buckets of 2 µs, so 16 and 17 share bucket 16, which
  // ends at 18.
  struct Case {
    nanoseconds d;
    int bucket;
  } cases[] = {
      {nanoseconds(0), 0},    {nanoseconds(-5), 0},   {nanoseconds::min(), 0},
      {nanoseconds(999), 0},  {microseconds(7), 7},   {microseconds(8), 8},
      {microseconds(15), 15}, {microseconds(17), 16}, {microseconds(31), 23},
      {milliseconds(1), 63},  {hours(24 * 10), 300},  {nanoseconds::max(), 408},
  };
  for (const Case& c : cases) EXPECT_EQ(Hist::BucketOf(c.d), c.bucket) << c.d.count();

  struct Bound {
    int bucket;
    uint64_t micros;
  } bounds[] = {{0, 1}, {7, 8}, {8, 9}, {15, 16}, {16, 18}, {23, 32}, {63, 1024}};
  for (const Bound& b : bounds) {
    EXPECT_EQ(Hist::UpperMicros(b.bucket), b.micros) << b.bucket;
    EXPECT_EQ(Hist::Upper(b.bucket), microseconds(b.micros));
  }
  // Upper bounds grow and never wrap: from the longest duration's bucket on they saturate.
  for (int i = 1; i < kBuckets; i++) {
    EXPECT_GE(Hist::Upper(i), Hist::Upper(i - 1)) << i;
    EXPECT_GT(Hist::Upper(i).count(), 0) << i;
  }
  // Bucket 407 ends at 2^53 µs, which still fits in nanoseconds; 408 would end at 9 * 2^50 µs,
  // which does not.
  EXPECT_LT(Hist::Upper(407), nanoseconds::max());
  EXPECT_EQ(Hist::Upper(408), nanoseconds::max());
  EXPECT_EQ(Hist::Upper(511), nanoseconds::max());
}

TEST(HistTest, EmptyAndQuantiles) {
  Hist h;
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Quantile(0.5), std::make_pair(nanoseconds(0), uint64_t{0}));
  EXPECT_EQ(h.Describe("w"), "w: 0, p50 < 0s, p90 < 0s, p99 < 0s, p99.9 < 0s\n");
  EXPECT_EQ(h.Buckets("w"), "w buckets:\n");
  EXPECT_TRUE(h.Snapshot().empty());

  h.Record(microseconds(10));
  for (double q : {0.0, 0.5, 0.999, 1.0}) {
    EXPECT_EQ(h.Quantile(q), std::make_pair(nanoseconds(microseconds(11)), uint64_t{1}));
  }
  EXPECT_EQ(h.Describe("w"), "w: 1, p50 < 11µs, p90 < 11µs, p99 < 11µs, p99.9 < 11µs\n");

  for (int i = 0; i < 98; i++) h.Record(microseconds(1));
  h.Record(milliseconds(1));
  EXPECT_EQ(h.Quantile(0.5).first, microseconds(2));
  // Of the 100 samples in order, 98 are at 1 µs, then come 10 µs and 1 ms: 0.985 falls on the
  // 99th, 0.99 already on the 100th.
  EXPECT_EQ(h.Quantile(0.985).first, microseconds(11));
  EXPECT_EQ(h.Quantile(0.99).first, microseconds(1024));
  EXPECT_EQ(h.Quantile(1.0).first, microseconds(1024));
  EXPECT_EQ(h.Buckets("w"), "w buckets: 2:98 11:1 1024:1\n");
  EXPECT_EQ(
      h.Snapshot(),
      (std::vector<Bucket>{{microseconds(2), 98}, {microseconds(11), 1}, {microseconds(1024), 1}}));
  h.Record(nanoseconds::max());
  EXPECT_EQ(h.Quantile(1.0).first, nanoseconds::max());
}

TEST(HistTest, ConcurrentRecords) {
  Hist h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 10000; i++) h.Record(microseconds(t * 100 + i % 50));
    });
  }
  uint64_t seen = 0;
  while (seen < 80000) {
    // Successive reads of one atomic by one thread do not go backwards, so neither does their sum,
    // though writers are still adding.
    uint64_t now = h.Count();
    EXPECT_GE(now, seen);  // readers see counts only grow
    seen = now;
    (void)h.Quantile(0.9);
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(h.Count(), 80000u);
}

}  // namespace
}  // namespace korvane::latency
