/*
 * Checks that a range-deletion span survives being split into stored pairs and joined again, and
 * that encoding stops at the first key or callback that fails. Decode makes the span from the
 * first pair, and DecodeIntoSpan adds the second to it.
 */
#include "varnel/internal/rangedel/rangedel.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::rangedel {
namespace {

using keyspan::ParseSpan;

TEST(RangeDelTest, EncodeDecodeRoundTrip) {
  keyspan::Span s = ParseSpan("a-c:{(#9,RANGEDEL) (#4,RANGEDEL)}");
  std::vector<std::pair<base::InternalKey, std::string>> pairs;
  ASSERT_OK(Encode(s, [&](const base::InternalKey& k, std::string_view v) {
    // The value's view ends with the call, so its bytes are copied; d below borrows from pairs,
    // which has to outlive it.
    pairs.emplace_back(k, std::string(v));
    return platform::Error();
  }));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first.String(), "a#9,RANGEDEL");
  EXPECT_EQ(pairs[0].second, "c");
  keyspan::Span d = Decode(pairs[0].first, pairs[0].second);
  ASSERT_OK(DecodeIntoSpan(base::DefaultComparer()->Compare, pairs[1].first, pairs[1].second, &d));
  EXPECT_EQ(d.String(), s.String());

  // The span ends at c, so a pair ending at d is refused, and the two keys joined earlier stay.
  platform::Error err = DecodeIntoSpan(base::DefaultComparer()->Compare, pairs[1].first, "d", &d);
  EXPECT_EQ(err.Message(), "varnel: corrupt range key fragmentation");
  EXPECT_TRUE(base::IsCorruptionError(err));
  EXPECT_EQ(d.keys.size(), 2u);
}

TEST(RangeDelTest, EncodeStopsOnWrongKindOrEmitError) {
  keyspan::Span mixed = ParseSpan("a-c:{(#9,RANGEDEL) (#4,RANGEKEYSET,t,v)}");
  int emitted = 0;
  auto count = [&](const base::InternalKey&, std::string_view) {
    emitted++;
    return platform::Error();
  };
  platform::Error err = Encode(mixed, count);
  EXPECT_EQ(err.Message(), "varnel: rangedel.Encode cannot encode RANGEKEYSET key");
  EXPECT_TRUE(base::IsCorruptionError(err));
  // The RANGEDEL at #9 goes out before the loop reaches the RANGEKEYSET at #4, hence one pair and
  // not zero.
  EXPECT_EQ(emitted, 1);
  platform::Error boom = platform::errors::New("boom");
  EXPECT_EQ(Encode(ParseSpan("a-c:{(#9,RANGEDEL) (#4,RANGEDEL)}"),
                   [&](const base::InternalKey&, std::string_view) { return boom; }),
            boom);
}

}  // namespace
}  // namespace varnel::rangedel
