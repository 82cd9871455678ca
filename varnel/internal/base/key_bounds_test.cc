/*
 * Pins down the bounds at their ties, where two keys are equal and only the boundary kind or an
 * exclusive sentinel decides. Most checks come in pairs that differ in that one property, so a
 * changed comparison flips one of the two. The later tests cover how bounds are built, joined,
 * copied and printed, and how absent keys behave.
 */
#include "varnel/internal/base/key_bounds.h"

#include <gtest/gtest.h>

namespace varnel::base {
namespace {

const Compare& Cmp() { return DefaultComparer()->Compare; }
// Both helpers keep views of their arguments; the tests pass literals, whose bytes live as long as
// the program.
UserKeyBounds Incl(std::string_view a, std::string_view b) { return UserKeyBoundsInclusive(a, b); }
UserKeyBounds Excl(std::string_view a, std::string_view b) {
  return UserKeyBoundsEndExclusive(a, b);
}

TEST(UserKeyBounds, OverlapValidContains) {
  // The ranges touch at c, which the exclusive end leaves out. The swapped call below must agree,
  // since overlap is symmetric.
  EXPECT_FALSE(Excl("a", "c").Overlaps(Cmp(), Incl("c", "d")));
  EXPECT_FALSE(Incl("c", "d").Overlaps(Cmp(), Excl("a", "c")));
  EXPECT_TRUE(Incl("a", "c").Overlaps(Cmp(), Incl("c", "d")));
  EXPECT_FALSE(Incl("a", "b").Overlaps(Cmp(), Incl("c", "d")));

  EXPECT_FALSE(Excl("b", "b").Valid(Cmp()));
  EXPECT_TRUE(Incl("b", "b").Valid(Cmp()));
  EXPECT_FALSE(Incl("c", "b").Valid(Cmp()));

  // The start keys match, so the end decides: [a, c) lacks the key c that [a, c] holds. The
  // reverse holds, as an inclusive end covers an exclusive one at the same key.
  EXPECT_FALSE(Excl("a", "c").ContainsBounds(Cmp(), Incl("a", "c")));
  EXPECT_TRUE(Incl("a", "c").ContainsBounds(Cmp(), Excl("a", "c")));
  EXPECT_TRUE(Excl("a", "c").ContainsBounds(Cmp(), Excl("b", "c")));
  EXPECT_FALSE(Incl("b", "c").ContainsBounds(Cmp(), Incl("a", "c")));

  EXPECT_TRUE(Excl("a", "c").ContainsUserKey(Cmp(), "b"));
  EXPECT_FALSE(Excl("a", "c").ContainsUserKey(Cmp(), "c"));
  EXPECT_TRUE(Incl("a", "c").ContainsUserKey(Cmp(), "c"));

  InternalKey sentinel_c = MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "c");
  InternalKey sentinel_a = MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "a");
  // The sentinel at c marks an exclusive end at c, so it fits under the end of [a, c), whereas the
  // ordinary key c#5 below does not.
  EXPECT_TRUE(Excl("a", "c").ContainsInternalKey(Cmp(), sentinel_c));
  EXPECT_FALSE(
      Excl("a", "c").ContainsInternalKey(Cmp(), MakeInternalKey("c", 5, InternalKeyKind::kSet)));
  // At the start key the roles swap: something that ends just before a has no part in [a, c), but
  // the ordinary key a#5 does.
  EXPECT_FALSE(Excl("a", "c").ContainsInternalKey(Cmp(), sentinel_a));
  EXPECT_TRUE(
      Excl("a", "c").ContainsInternalKey(Cmp(), MakeInternalKey("a", 5, InternalKeyKind::kSet)));
}

TEST(UserKeyBoundary, UpperBounds) {
  UserKeyBoundary excl{"c", BoundaryKind::kExclusive}, incl{"c", BoundaryKind::kInclusive};
  // On equal keys the result is exactly 1 or -1. With different keys cmp's own result is passed
  // through, so the check against d looks only at the sign.
  EXPECT_EQ(incl.CompareUpperBounds(Cmp(), excl), 1);
  EXPECT_EQ(excl.CompareUpperBounds(Cmp(), incl), -1);
  EXPECT_EQ(excl.CompareUpperBounds(Cmp(), excl), 0);
  EXPECT_LT(excl.CompareUpperBounds(Cmp(), UserKeyBoundary{"d", BoundaryKind::kExclusive}), 0);
  EXPECT_TRUE(excl.IsUpperBoundForInternalKey(
      Cmp(), MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "c")));
  EXPECT_FALSE(
      excl.IsUpperBoundForInternalKey(Cmp(), MakeInternalKey("c", 5, InternalKeyKind::kSet)));
  EXPECT_TRUE(
      incl.IsUpperBoundForInternalKey(Cmp(), MakeInternalKey("c", 5, InternalKeyKind::kSet)));
}

TEST(UserKeyBounds, FromInternalUnionCloneFormat) {
  // The largest key is a sentinel at d, so the end becomes exclusive. The ordinary key d#1 in the
  // next check gives an inclusive end instead.
  UserKeyBounds b =
      UserKeyBoundsFromInternal(MakeInternalKey("a", 1, InternalKeyKind::kSet),
                                MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "d"));
  EXPECT_EQ(b.String(), "[a, d)");
  EXPECT_EQ(UserKeyBoundsFromInternal(MakeInternalKey("a", 1, InternalKeyKind::kSet),
                                      MakeInternalKey("d", 1, InternalKeyKind::kSet))
                .String(),
            "[a, d]");

  EXPECT_EQ(UserKeyBounds{}.Union(Cmp(), Excl("b", "c")).String(), "[b, c)");
  EXPECT_EQ(Excl("a", "c").Union(Cmp(), Incl("b", "c")).String(), "[a, c]");
  // The start comes from one operand and the end from the other: a is the smaller start, and the
  // inclusive c outranks the exclusive c.
  EXPECT_EQ(Incl("b", "c").Union(Cmp(), Excl("a", "c")).String(), "[a, c]");
  EXPECT_EQ(Excl("b", "c").Union(Cmp(), Excl("a", "e")).String(), "[a, e)");

  std::string storage;
  UserKeyBounds cl;
  {
    // Both strings die with this scope, so the check after it passes only if the copy views
    // storage. That holds the keys back to back, the first 5 bytes being the start and the
    // remaining 4 the end.
    std::string s = "start", e = "end\x01";
    cl = UserKeyBoundsInclusive(s, e).Clone(&storage);
  }
  EXPECT_EQ(cl.Format([](std::string_view k) { return "<" + std::string(k) + ">"; }),
            "[<start>, <end\x01>]");
  // The start is present but empty and the end is absent; cloning must keep the two apart. Reusing
  // storage here ends the life of cl's views, which are no longer needed.
  UserKeyBounds partial{std::string_view(), {std::nullopt, BoundaryKind::kExclusive}};
  UserKeyBounds pc = partial.Clone(&storage);
  EXPECT_TRUE(pc.start.has_value());
  EXPECT_TRUE(pc.start->empty());
  EXPECT_FALSE(pc.end.key.has_value());
}

TEST(KeyRange, ContainsAndOverlaps) {
  KeyRange r{"a", "c"};
  EXPECT_TRUE(r.Valid());
  EXPECT_FALSE((KeyRange{"a", std::nullopt}).Valid());
  EXPECT_TRUE(r.Contains(Cmp(), MakeInternalKey("b", 7, InternalKeyKind::kSet)));
  EXPECT_TRUE(r.Contains(Cmp(), MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "c")));
  EXPECT_FALSE(r.Contains(Cmp(), MakeInternalKey("c", 7, InternalKeyKind::kSet)));
  EXPECT_TRUE(r.OverlapsKeyRange(Cmp(), KeyRange{"b", "d"}));
  EXPECT_FALSE(r.OverlapsKeyRange(Cmp(), KeyRange{"c", "d"}));
  // The range [c, d] begins where r ends, so nothing is shared. In the next check the inclusive
  // end a meets r's inclusive start.
  EXPECT_FALSE(r.OverlapsInternalKeyRange(Cmp(), MakeInternalKey("c", 1, InternalKeyKind::kSet),
                                          MakeInternalKey("d", 1, InternalKeyKind::kSet)));
  EXPECT_TRUE(r.OverlapsInternalKeyRange(Cmp(), MakeInternalKey("0", 1, InternalKeyKind::kSet),
                                         MakeInternalKey("a", 1, InternalKeyKind::kSet)));
}

TEST(MinUserKey, AbsentCountsAsNone) {
  EXPECT_EQ(MinUserKey(Cmp(), std::nullopt, "b"), std::optional<std::string_view>("b"));
  EXPECT_EQ(MinUserKey(Cmp(), std::nullopt, std::nullopt), std::nullopt);
  // If the absent key were compared as an empty string it would sort before a and win; it must be
  // passed over.
  EXPECT_EQ(MinUserKey(Cmp(), "a", std::nullopt), std::optional<std::string_view>("a"));
  EXPECT_EQ(MinUserKey(Cmp(), "c", "b"), std::optional<std::string_view>("b"));
}

}  // namespace
}  // namespace varnel::base
