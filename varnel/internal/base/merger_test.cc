/*
 * Checks the concatenating merger, the two metric records and the filter policy that rejects
 * nothing, using small values worked out by hand.
 */
#include "varnel/internal/base/merger.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/metrics.h"

namespace varnel::base {
namespace {

TEST(DefaultMerger, ConcatenatesOldestFirst) {
  EXPECT_EQ(DefaultMerger()->Name, "varnel.concatenate");
  // Operands a (oldest), b, c (newest).
  auto m = DefaultMerger()->Merge("k", "c");
  ASSERT_OK(m);
  // Operands arrive newest to oldest, so each goes in front: c, bc, abc.
  ASSERT_OK((*m)->MergeOlder("b"));
  ASSERT_OK((*m)->MergeOlder("a"));
  EXPECT_EQ((*m)->Finish(true).value(), "abc");

  std::string first = "a";
  auto n = DefaultMerger()->Merge("k", first);
  first = "z";  // the merger holds its own copy
  ASSERT_OK((*n)->MergeNewer("b"));
  ASSERT_OK((*n)->MergeNewer("c"));
  EXPECT_EQ((*n)->Finish(false).value(), "abc");
}

TEST(Metrics, ThroughputAndGauge) {
  constexpr int64_t kSec = 1'000'000'000;
  // 10,000,000 bytes in 2 s of work is 5,000,000 a second; over all 10 s it is 1,000,000, and 2 s
  // of 10 s is 0.2.
  ThroughputMetric t{10'000'000, 2 * kSec, 8 * kSec};
  EXPECT_EQ(t.PeakRate(), 5'000'000);
  EXPECT_EQ(t.Rate(), 1'000'000);
  EXPECT_DOUBLE_EQ(t.Utilization(), 0.2);
  ThroughputMetric z{5, 0, 0};
  EXPECT_EQ(z.PeakRate(), 0);  // no time recorded
  EXPECT_EQ(z.Rate(), 0);
  EXPECT_EQ(z.Utilization(), 0);
  // Each field is added on its own, so merging a record into itself doubles it; work becomes 4 s,
  // and the subtraction brings it back to 2 s.
  t.Merge(t);
  EXPECT_EQ(t.bytes, 20'000'000);
  t.Subtract(ThroughputMetric{10'000'000, 2 * kSec, 8 * kSec});
  EXPECT_EQ(t.work_duration, 2 * kSec);

  GaugeSampleMetric g;
  EXPECT_EQ(g.Mean(), 0);
  g.AddSample(1);
  g.AddSample(4);
  EXPECT_DOUBLE_EQ(g.Mean(), 2.5);
  GaugeSampleMetric h;
  h.AddSample(4);
  // The sum drops from 5 to 1 and the count from 2 to 1.
  g.Subtract(h);
  EXPECT_DOUBLE_EQ(g.Mean(), 1);
}

TEST(NoFilter, ContainsEverything) {
  FilterPolicy* f = NoFilterPolicy();
  EXPECT_EQ(f->Name(), "none");
  EXPECT_TRUE(f->MayContain(FilterType::kTableFilter, "", "k"));
  EXPECT_THROW(f->NewWriter(FilterType::kTableFilter), platform::Panic);
  EXPECT_EQ(String(FilterType{1}), "unknown");
}

}  // namespace
}  // namespace varnel::base
