/*
 * Checks the ranges and spread of the fast source, that threads and secure reads do not repeat
 * each other, and that PCG gives a fixed sequence for a fixed seed.
 */
#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "platform/random/pcg.h"

namespace platform::random {
namespace {

TEST(Random, RangesAndSpread) {
  std::array<int, 10> buckets{};
  for (int i = 0; i < 100000; i++) {
    uint64_t v = Intn(10);
    ASSERT_LT(v, 10u);
    buckets[v]++;
    double f = Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // About 10000 are expected per bucket with a standard deviation near 95, so chance alone
  // practically never fails this.
  for (int b : buckets) EXPECT_GT(b, 9000);
}

TEST(Random, ThreadsGetDistinctStreams) {
  std::vector<uint64_t> firsts(4);
  std::vector<std::thread> ts;
  // Each thread writes only its own element, so no lock is needed.
  for (int i = 0; i < 4; i++) ts.emplace_back([&, i] { firsts[i] = Uint64(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<uint64_t>(firsts.begin(), firsts.end()).size(), 4u);
  std::array<uint8_t, 32> a{}, b{};
  FillSecure(a);
  FillSecure(b);
  EXPECT_NE(a, b);
}

TEST(PCG, KnownSequence) {
  // The published DXSM sequence for the seed (1, 2).
  PCG p(1, 2);
  EXPECT_EQ(p.Uint64(), 0xc4f5a58656eef510u);
  EXPECT_EQ(p.Uint64(), 0x9dcec3ad077dec6cu);
  EXPECT_EQ(p.Uint64(), 0xc8d04605312f8088u);
  EXPECT_EQ(p.Uint64(), 0xcbedc0dcb63ac19au);
}

}  // namespace
}  // namespace platform::random
