#include "varnel/internal/cache/value_alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "varnel/internal/manual/manual.h"

namespace varnel::cache::valuealloc {
namespace {

struct Block {
  uint8_t* p;
  size_t n;
  uint8_t fill;
};

Block Make(size_t n, uint8_t fill) {
  auto* p = static_cast<uint8_t*>(Alloc(n));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
  std::memset(p, fill, n);
  return Block{p, n, fill};
}

// Every byte still holds its block's fill: no two live blocks overlap.
void ExpectIntact(const Block& b) {
  for (size_t i = 0; i < b.n; i++) {
    if (b.p[i] != b.fill) {
      ADD_FAILURE() << "block of " << b.n << " bytes changed at " << i;
      return;
    }
  }
}

TEST(ValueAlloc, BlocksOfEverySizeKeepTheirBytes) {
  // The heap's sizes, each class's edges, and sizes that share a slot size.
  const std::vector<size_t> sizes = {1,    1000, 1023, 1024,  1025,   1056,   4096,   4097,
                                     4120, 4224, 4225, 65536, 131071, 131072, 131073, 1 << 20};
  std::vector<Block> live;
  uint8_t fill = 1;
  for (int round = 0; round < 3; round++) {
    for (size_t n : sizes) live.push_back(Make(n, fill++));
  }
  for (const Block& b : live) ExpectIntact(b);
  // Freed slots are handed out again and are not shared with the blocks still live.
  for (size_t i = 0; i < live.size(); i += 2) Free(live[i].p, live[i].n);
  for (size_t i = 0; i < live.size(); i += 2) live[i] = Make(live[i].n, fill++);
  for (const Block& b : live) ExpectIntact(b);
  for (const Block& b : live) Free(b.p, b.n);
}

TEST(ValueAlloc, EmptySlabsGoBackButOneSparePerClass) {
  if (!SlabsEnabled()) GTEST_SKIP() << "blocks come from the heap in this build";
  // A size no other test here uses, so that its class starts without slabs; a repeat of this
  // test in the same process takes the next class up, since the last run kept a spare slab.
  static int run = 0;
  if (run == 8) GTEST_SKIP() << "every class this test may use has slabs already";
  const size_t kN = 77777 + 4096 * static_cast<size_t>(run++);
  constexpr uint64_t kHuge = 2 << 20;
  const uint64_t before = SlabBytesForTest();
  const manual::Metrics counted = manual::GetMetrics();
  Block first = Make(kN, 1);
  // The cache counts the bytes of its values; the slabs they sit in are not counted again.
  EXPECT_EQ(manual::GetMetrics().in_use_bytes, counted.in_use_bytes);
  // A small first slab: a size asked for once costs little.
  const uint64_t small = SlabBytesForTest() - before;
  EXPECT_GT(small, kN);
  EXPECT_LT(small, kHuge);
  std::vector<Block> live = {first};
  for (int i = 1; i < 80; i++) live.push_back(Make(kN, uint8_t(i)));
  // Slabs double up to huge ones; what is mapped stays within twice what is asked, plus one
  // huge slab still filling.
  const uint64_t filled = SlabBytesForTest() - before;
  EXPECT_GE(filled, 80 * kN);
  EXPECT_LE(filled, 2 * 80 * kN + kHuge);
  for (const Block& b : live) ExpectIntact(b);
  // A freed slot is the next one handed out.
  uint8_t* p = live[5].p;
  Free(p, kN);
  live[5] = Make(kN, 5);
  EXPECT_EQ(live[5].p, p);
  for (const Block& b : live) Free(b.p, b.n);
  // The largest empty slab stays for the next fill, which it serves without mapping more.
  EXPECT_EQ(SlabBytesForTest(), before + kHuge);
  Block b = Make(kN, 9);
  EXPECT_EQ(SlabBytesForTest(), before + kHuge);
  Free(b.p, b.n);
}

TEST(ValueAlloc, ThreadsAllocateAndFreeAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      std::mt19937 rng(t);
      std::vector<Block> live;
      for (int op = 0; op < 4000; op++) {
        if (live.size() < 64 && (live.empty() || rng() % 2 == 0)) {
          live.push_back(Make(900 + rng() % 9000, uint8_t(rng())));
        } else {
          std::swap(live[rng() % live.size()], live.back());
          ExpectIntact(live.back());
          Free(live.back().p, live.back().n);
          live.pop_back();
        }
      }
      for (const Block& b : live) {
        ExpectIntact(b);
        Free(b.p, b.n);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace varnel::cache::valuealloc
