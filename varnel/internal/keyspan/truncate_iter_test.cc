/*
 * Cuts two spans to bounds and reads the result forward, backward and by seeks, then tries an
 * inclusive end placed before, at and past the start of a span.
 */
#include "varnel/internal/keyspan/truncate_iter.h"

#include <gtest/gtest.h>

#include "varnel/internal/keyspan/testutil_test.h"

namespace varnel::keyspan {
namespace {

TEST(TruncateIterTest, CutsToBounds) {
  Spans spans({"a-d:{(#1,RANGEDEL)}", "e-h:{(#1,RANGEDEL)}"});
  FragmentIteratorPtr t =
      Truncate(Cmp(), NewIter(Cmp(), spans.list), base::UserKeyBoundsEndExclusive("c", "f"));
  EXPECT_EQ(Forward(t.get()), "c-d:{(#1,RANGEDEL)} e-f:{(#1,RANGEDEL)}");
  EXPECT_EQ(Backward(t.get()), "e-f:{(#1,RANGEDEL)} c-d:{(#1,RANGEDEL)}");
  EXPECT_EQ(Str(t->SeekGE("f")), "-");
  // "d" is the exclusive end of c-d, so the seek lands on the next span.
  EXPECT_EQ(Str(t->SeekGE("d")), "e-f");
  EXPECT_EQ(Str(t->SeekLT("c")), "-");
  EXPECT_EQ(Str(t->SeekLT("e")), "c-d");

  struct Case {
    std::string_view span;
    std::string want;
  } inclusive[] = {
      {"e-h:{(#1,RANGEDEL)}", "error: inclusive upper bound \"f\" inside span e-h:{(#1,RANGEDEL)}"},
      {"f-h:{(#1,RANGEDEL)}", "error: inclusive upper bound \"f\" inside span f-h:{(#1,RANGEDEL)}"},
      {"g-h:{(#1,RANGEDEL)}", "-"},
  };
  // f-h fails just like e-h, because keeping the single key "f" would mean cutting right after it;
  // g-h starts beyond the bound and is skipped.
  for (const Case& c : inclusive) {
    Spans one({c.span});
    FragmentIteratorPtr ti =
        Truncate(Cmp(), NewIter(Cmp(), one.list), base::UserKeyBoundsInclusive("c", "f"));
    EXPECT_EQ(Str(ti->First()), c.want);
  }
}

}  // namespace
}  // namespace varnel::keyspan
