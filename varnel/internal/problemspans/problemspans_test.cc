/*
 * Runs a per-level set of key spans, each with a time after which it no longer counts, through
 * additions, overlap queries, expiry and removal. Time comes from a counter in the fixture that
 * moves only when a test advances it, so expiry can be checked to the exact instant without
 * sleeping. Several checks compare the text form of the whole set, which shows both the bounds of
 * the pieces and the time each has left.
 */
#include "varnel/internal/problemspans/problemspans.h"

#include <gtest/gtest.h>

namespace varnel::problemspans {
namespace {

using base::UserKeyBoundsEndExclusive;
using base::UserKeyBoundsInclusive;
using std::chrono::minutes;
using std::chrono::seconds;

struct Fixture {
  Fixture() {
    // The lambda reads now through this, so a Fixture must stay where it was built: a copy would
    // still follow the first one's clock.
    spans.InitForTesting(7, base::BytewiseCompare, [this] { return now; });
  }
  void Advance(std::chrono::nanoseconds d) { now += d.count(); }
  int64_t now = 1000;
  ByLevel spans;
};

TEST(ProblemSpansTest, ExpiryAndLevels) {
  Fixture f;
  EXPECT_TRUE(f.spans.IsEmpty());
  f.spans.Add(1, UserKeyBoundsEndExclusive("a", "c"), seconds(30));
  EXPECT_FALSE(f.spans.IsEmpty());
  EXPECT_TRUE(f.spans.Overlaps(1, UserKeyBoundsInclusive("b", "b")));
  EXPECT_FALSE(f.spans.Overlaps(2, UserKeyBoundsInclusive("b", "b")));
  EXPECT_EQ(f.spans.Len(), 1);
  f.Advance(seconds(29));
  EXPECT_TRUE(f.spans.Overlaps(1, UserKeyBoundsInclusive("a", "z")));
  f.Advance(seconds(1));  // expiring exactly now has expired
  EXPECT_FALSE(f.spans.Overlaps(1, UserKeyBoundsInclusive("a", "z")));
  EXPECT_TRUE(f.spans.IsEmpty());
  EXPECT_EQ(f.spans.Len(), 0);
  EXPECT_EQ(f.spans.String(), "<empty>");
}

TEST(ProblemSpansTest, LaterExpiryWins) {
  Fixture f;
  f.spans.Add(0, UserKeyBoundsEndExclusive("a", "c"), minutes(5));
  f.spans.Add(0, UserKeyBoundsEndExclusive("a", "c"), seconds(30));
  f.Advance(seconds(1));
  // 30s is sooner than the 5m already there, so the second Add changes nothing: 5m less the 1s
  // advanced is 4m59s.
  EXPECT_EQ(f.spans.String(), "L0:\n  [a, c)  expires in: 4m59s\n");
  // A longer span over part of it raises only that part.
  f.spans.Add(0, UserKeyBoundsEndExclusive("b", "d"), minutes(10));
  EXPECT_EQ(f.spans.Len(), 2);
  // [b, c) rises to 10m and joins the new [c, d), since both expire at the same time.
  EXPECT_EQ(f.spans.String(), "L0:\n  [a, b)  expires in: 4m59s\n  [b, d)  expires in: 10m0s\n");
}

TEST(ProblemSpansTest, BoundKinds) {
  Fixture f;
  f.spans.Add(3, UserKeyBoundsInclusive("a", "c"), seconds(30));
  f.spans.Add(4, UserKeyBoundsEndExclusive("a", "c"), seconds(30));
  EXPECT_TRUE(f.spans.Overlaps(3, UserKeyBoundsInclusive("c", "d")));
  EXPECT_FALSE(f.spans.Overlaps(4, UserKeyBoundsInclusive("c", "d")));
  // This query stops just short of a, where the span starts; the next one includes a and so meets
  // it.
  EXPECT_FALSE(f.spans.Overlaps(3, UserKeyBoundsEndExclusive("0", "a")));
  EXPECT_TRUE(f.spans.Overlaps(3, UserKeyBoundsInclusive("0", "a")));
  f.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(f.spans.String(),
            "L3:\n  [a, c]  expires in: 29.5s\nL4:\n  [a, c)  expires in: 29.5s\n");
}

TEST(ProblemSpansTest, Excise) {
  Fixture f;
  f.spans.Add(1, UserKeyBoundsEndExclusive("a", "z"), seconds(30));
  f.spans.Add(2, UserKeyBoundsEndExclusive("m", "p"), seconds(30));
  f.spans.Excise(UserKeyBoundsInclusive("m", "n"));
  EXPECT_EQ(f.spans.Len(), 3);  // two pieces at L1, the rest of L2
  EXPECT_EQ(f.spans.String(),
            "L1:\n  [a, m)  expires in: 30s\n  (n, z)  expires in: 30s\n"
            "L2:\n  (n, p)  expires in: 30s\n");
  EXPECT_FALSE(f.spans.Overlaps(1, UserKeyBoundsInclusive("m", "n")));
  // n followed by a 1 byte sorts after n, so it lies inside the remaining (n, z).
  EXPECT_TRUE(f.spans.Overlaps(1, UserKeyBoundsInclusive("n\x01", "n\x01")));
  f.spans.Excise(UserKeyBoundsInclusive("a", "z"));
  EXPECT_TRUE(f.spans.IsEmpty());
  // An add after the set was found empty is seen again.
  f.spans.Add(5, UserKeyBoundsInclusive("k", "k"), seconds(1));
  EXPECT_TRUE(f.spans.Overlaps(5, UserKeyBoundsInclusive("a", "k")));
}

}  // namespace
}  // namespace varnel::problemspans
