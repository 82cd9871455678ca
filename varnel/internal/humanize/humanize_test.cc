/*
 * Checks that integers are scaled and printed with a unit suffix, on a byte scale and a count
 * scale, up to the extremes of both 64-bit types.
 */
#include "varnel/internal/humanize/humanize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace varnel::humanize {
namespace {

TEST(Humanize, Units) {
  // 999999 is expected as 1000K, not 1.0M: rounding up does not move a value to the next unit.
  struct Case {
    const Config* c;
    int64_t n;
    const char* want;
  } cases[] = {
      {&ByteUnits, 0, "0B"},
      {&ByteUnits, 9, "9B"},
      {&ByteUnits, 1023, "1023B"},
      {&ByteUnits, 1536, "1.5KB"},
      {&ByteUnits, 10240, "10KB"},
      {&ByteUnits, int64_t{5} << 30, "5.0GB"},
      {&CountUnits, 0, "0"},
      {&CountUnits, 999999, "1000K"},
      {&CountUnits, 1500000, "1.5M"},
      {&CountUnits, -1500, "-1.5K"},
      {&CountUnits, std::numeric_limits<int64_t>::min(), "-9.2E"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c->Int64(c.n).String(), c.want) << c.n;
  EXPECT_EQ(ByteUnits.Uint64(std::numeric_limits<uint64_t>::max()).String(), "16EB");
}

}  // namespace
}  // namespace varnel::humanize
