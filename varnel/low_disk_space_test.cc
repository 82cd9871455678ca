#include "varnel/low_disk_space.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnel {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

TEST(LowDiskSpace, ThresholdsAndRepeats) {
  LowDiskSpaceReporter r;
  std::vector<int64_t> got;
  EventListener l;
  l.low_disk_space = [&](const LowDiskSpaceInfo& i) { got.push_back(i.percent_threshold); };
  const uint64_t total = 100000;
  nanoseconds now = minutes(1);
  // Steps of (free bytes, minutes later, threshold reported or 0).
  struct Step {
    uint64_t avail;
    int after_minutes;
    int64_t want;
  } steps[] = {
      {10001, 0, 0},                // ten percent and a byte: nothing
      {10000, 0, 10},               // exactly ten percent
      {4000, 1, 5},                 // four percent reports five, at once: lower than before
      {4000, 1, 0},                 // the same again within 30 minutes
      {3000, 1, 3},                 // a lower one at once
      {8000, 1, 0},                 // higher within 30 minutes: nothing
      {8000, 30, 10},               // 30 minutes on: reported, and 10 is the reference
      {9000, 1, 0},   {500, 1, 1},  // half a percent reports one
  };
  for (const Step& s : steps) {
    now += minutes(s.after_minutes);
    got.clear();
    r.Report(s.avail, total, &l, now);
    if (s.want == 0) {
      EXPECT_TRUE(got.empty()) << s.avail;
    } else {
      EXPECT_EQ(got, std::vector<int64_t>{s.want}) << s.avail;
    }
  }
}

}  // namespace
}  // namespace varnel
