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
  EXPECT_EQ(GetMetrics().in_use_bytes[4], before.in_use_bytes[4] + 4096);
  EXPECT_EQ(GetMetrics().in_use_bytes[3], before.in_use_bytes[3]);
  Free(Purpose::kMemTable, b);
  Free(Purpose::kMemTable, empty);
  EXPECT_EQ(GetMetrics().in_use_bytes, before.in_use_bytes);
}

}  // namespace
}  // namespace varnel::manual
