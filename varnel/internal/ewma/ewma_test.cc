#include "varnel/internal/ewma/ewma.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varnel::ewma {
namespace {

TEST(Ewma, HalfLifeWeights) {
  Bytes b;
  b.Init(1000);
  EXPECT_TRUE(std::isnan(b.Estimate()));
  b.SampledBlock(1000, 0.5);
  EXPECT_DOUBLE_EQ(b.Estimate(), 0.5);
  Bytes gapped = b;
  b.SampledBlock(1000, 1.0);
  EXPECT_NEAR(b.Estimate(), 0.625 / 0.75, 1e-12);

  gapped.NoSample(1000);
  gapped.NoSample(-5);  // ignored
  gapped.SampledBlock(1000, 1.0);
  EXPECT_NEAR(gapped.Estimate(), 0.9, 1e-12);

  gapped.SampledBlock(0, 100);  // ignored
  EXPECT_NEAR(gapped.Estimate(), 0.9, 1e-12);
}

TEST(Ewma, HugeGapsSaturate) {
  Bytes b;
  b.Init(1000);
  b.SampledBlock(1000, 0.25);
  // Gaps past the int64 range must not overflow; they decay the old sample to nothing.
  b.NoSample(INT64_MAX);
  b.NoSample(INT64_MAX);
  b.SampledBlock(INT64_MAX, 0.75);
  EXPECT_DOUBLE_EQ(b.Estimate(), 0.75);
}

}  // namespace
}  // namespace varnel::ewma
