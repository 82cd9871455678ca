#include "varnel/deletion_pacer.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr int64_t kSecond = 1'000'000'000;

TEST(DeletionPacer, DelayRisesWithBacklogLowFreeSpaceAndObsoleteBytes) {
  const uint64_t threshold = DeletionPacingOptions::kDefaultFreeSpaceThresholdBytes;
  struct Case {
    const char* name;
    int64_t target;
    uint64_t reported;  // bytes queued in the window, besides nothing else
    DeletionPacerInfo info;
    double want;  // seconds for a 64 MiB file
  };
  const Case cases[] = {
      {"pacing off", 0, 64 * kMiB, {0, 90 * kGiB, 100 * kGiB}, 0},
      {"target rate", int64_t(kMiB), 64 * kMiB, {threshold + 1, 10 * kGiB, 100 * kGiB}, 64},
      // 600 MiB queued in 300 s is 2 MiB/s, above the target.
      {"backlog", int64_t(kMiB), 600 * kMiB, {threshold + 1, 10 * kGiB, 100 * kGiB}, 32},
      // The 1 GiB shortfall is to be freed within 10 s: 102.4 MiB/s more.
      {"low free space",
       int64_t(kMiB),
       64 * kMiB,
       {threshold - kGiB, 10 * kGiB, 100 * kGiB},
       64.0 / (1 + 102.4)},
      // 0.1 above the ratio of 100 GiB live is to go within 300 s.
      {"obsolete bytes",
       int64_t(kMiB),
       64 * kMiB,
       {threshold + 1, 30 * kGiB, 100 * kGiB},
       64.0 * kMiB / (kMiB + 0.1 * 100 * kGiB / 300)},
      // The larger of the two extra rates counts, not their sum.
      {"both",
       int64_t(kMiB),
       64 * kMiB,
       {threshold - kGiB, 30 * kGiB, 100 * kGiB},
       64.0 / (1 + 102.4)},
      {"no live bytes", int64_t(kMiB), 64 * kMiB, {0, 10 * kGiB, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionPacingOptions opts;
    opts.target_byte_deletion_rate = c.target;
    DeletionPacerInfo info = c.info;
    int64_t now = 1000 * kSecond;
    DeletionPacer p(now, opts, [&] { return info; });
    p.ReportDeletion(now, c.reported);
    EXPECT_NEAR(p.PacingDelay(now + kSecond, 64 * kMiB), c.want, 1e-9);
  }
}

TEST(DeletionPacer, ReportedBytesAgeOutOfTheWindow) {
  DeletionPacingOptions opts;
  opts.target_byte_deletion_rate = 1;  // so that the recent rate decides
  DeletionPacer p(0, opts, [] { return DeletionPacerInfo{UINT64_MAX, 0, 1}; });
  p.ReportDeletion(0, 300);  // 1 byte per second over the window
  p.ReportDeletion(10 * kSecond, 3000);
  // At 297 s everything reported counts: 3300 bytes / 300 s.
  EXPECT_DOUBLE_EQ(p.PacingDelay(297 * kSecond - 1, 1100), 100);
  // From 300 s on the first report is gone; the second is 3000 / 300 = 10 bytes/s.
  EXPECT_DOUBLE_EQ(p.PacingDelay(300 * kSecond, 100), 10);
  // After a long pause nothing remains, and reports count again from a clean ring.
  EXPECT_DOUBLE_EQ(p.PacingDelay(10'000 * kSecond, 100), 100);
  p.ReportDeletion(10'001 * kSecond, 600);
  EXPECT_DOUBLE_EQ(p.PacingDelay(10'002 * kSecond, 100), 50);
}

TEST(DeletionPacingOptions, ZeroSettingsTakeDefaults) {
  DeletionPacingOptions o;
  o.free_space_threshold_bytes = 0;
  o.free_space_timeframe = {};
  o.obsolete_bytes_max_ratio = 0;
  o.obsolete_bytes_timeframe = {};
  o.EnsureDefaults();
  EXPECT_EQ(o.free_space_threshold_bytes, 17179869184u);
  EXPECT_EQ(o.free_space_timeframe, std::chrono::seconds(10));
  EXPECT_EQ(o.obsolete_bytes_max_ratio, 0.2);
  EXPECT_EQ(o.obsolete_bytes_timeframe, std::chrono::seconds(300));
  EXPECT_EQ(o.target_byte_deletion_rate, 0);
}

}  // namespace
}  // namespace varnel
