/*
 * Takes one JobBackoff through a failure streak, a success and a new failure on invented time
 * points, so nothing sleeps.
 */
#include "varnel/job_backoff.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(JobBackoff, DoublesUntilSuccessAndReportsOncePerStreak) {
  JobBackoff b;
  const auto t0 = JobBackoff::Clock::time_point() + seconds(1000);
  EXPECT_TRUE(b.Ready(t0));

  auto f1 = b.OnFailure(t0);
  EXPECT_TRUE(f1.report);
  EXPECT_TRUE(f1.log);
  EXPECT_EQ(f1.delay, milliseconds(100));
  EXPECT_FALSE(b.Ready(t0 + milliseconds(99)));
  EXPECT_TRUE(b.Ready(t0 + milliseconds(100)));

  auto f2 = b.OnFailure(t0 + milliseconds(100));
  EXPECT_FALSE(f2.report);
  EXPECT_FALSE(f2.log);
  EXPECT_EQ(f2.delay, milliseconds(200));

  // A full disk for a minute: attempts thin out to the cap, one report, a few log lines.
  auto now = t0 + milliseconds(300);
  int attempts = 2, reports = 1, logs = 1;
  // Failures fall 0.3, 0.7, 1.5, 3.1, 6.3, 12.7, 25.5 and 51.1 s after t0, ten attempts in all;
  // those at 12.7, 25.5 and 51.1 s log again.
  while (now < t0 + seconds(60)) {
    auto f = b.OnFailure(now);
    attempts++;
    reports += f.report;
    logs += f.log;
    EXPECT_LE(f.delay, seconds(30));
    now = b.next_attempt();
  }
  EXPECT_EQ(reports, 1);
  EXPECT_LT(attempts, 15);
  EXPECT_LE(logs, 7);

  b.OnSuccess();
  EXPECT_TRUE(b.Ready(now));
  auto again = b.OnFailure(now);
  // The success reset the count, so this failure opens a new streak.
  EXPECT_TRUE(again.report);
  EXPECT_EQ(again.delay, milliseconds(100));
}

}  // namespace
}  // namespace varnel
