/*
 * Checks the byte counters and the zeroing of manual buffers. Both tests compare metrics with a
 * snapshot taken at the start rather than with zero, so bytes already counted in the process do
 * not matter.
 */
#include "varnel/internal/manual/manual.h"

#include <gtest/gtest.h>

namespace varnel::manual {
namespace {

TEST(Manual, CountsLiveBytes) {
  const Metrics before = GetMetrics();
  Buf empty = New(Purpose::kMemTable, 0);
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_EQ(GetMetrics().in_use_bytes, before.in_use_bytes);

  Buf b = New(Purpose::kMemTable, 4096);
  ASSERT_EQ(b.Slice().size(), 4096u);
  for (uint8_t x : b.Slice()) ASSERT_EQ(x, 0);
  // Index 4 is kMemTable and index 3 kBlockCacheData: the bytes must land under their own purpose
  // only.
  EXPECT_EQ(GetMetrics().in_use_bytes[4], before.in_use_bytes[4] + 4096);
  EXPECT_EQ(GetMetrics().in_use_bytes[3], before.in_use_bytes[3]);
  Free(Purpose::kMemTable, b);
  Free(Purpose::kMemTable, empty);
  EXPECT_EQ(GetMetrics().in_use_bytes, before.in_use_bytes);
}

// Small buffers come from the heap, large ones from their own mapping: both are zeroed,
// writable to their last byte and counted exactly.
TEST(Manual, ZeroedAndWritableAtEverySize) {
  // 2 MiB - 1 is the largest heap buffer and 2 MiB the smallest mapped one; 3 MiB + 5 is mapped as
  // 4 MiB but must still count as n.
  for (uint64_t n :
       {uint64_t{1}, uint64_t{(2 << 20) - 1}, uint64_t{2 << 20}, uint64_t{(3 << 20) + 5}}) {
    SCOPED_TRACE(n);
    const Metrics before = GetMetrics();
    // Repeated because a later round may get back memory that an earlier one dirtied at both ends.
    for (int round = 0; round < 3; round++) {
      Buf b = New(Purpose::kMemTable, n);
      ASSERT_EQ(b.Len(), n);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % 8, 0u);
      for (uint64_t i = 0; i < n; i += 4096) ASSERT_EQ(b.Data()[i], 0);
      ASSERT_EQ(b.Data()[n - 1], 0);
      b.Data()[0] = 1;
      b.Data()[n - 1] = 1;
      EXPECT_EQ(GetMetrics().in_use_bytes[4], before.in_use_bytes[4] + n);
      Free(Purpose::kMemTable, b);
    }
    EXPECT_EQ(GetMetrics().in_use_bytes, before.in_use_bytes);
  }
}

}  // namespace
}  // namespace varnel::manual
