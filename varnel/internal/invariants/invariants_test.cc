/*
 * Pins that SafeSub clamps at zero, and that the stubs store nothing and pass buffers through.
 */
#include "varnel/internal/invariants/invariants.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace varnel::invariants {
namespace {

TEST(Invariants, Stubs) {
  static_assert(SafeSub<uint64_t>(3, 5) == 0);
  static_assert(SafeSub<uint32_t>(5, 3) == 2);
  Value<int> v;
  // Set drops the 7, so Get yields a value-initialized int.
  v.Set(7);
  EXPECT_EQ(v.Get(), 0);
  int x = 1;
  EXPECT_EQ(BufMangler().MaybeMangleLater(&x), &x);
}

}  // namespace
}  // namespace varnel::invariants
