/*
 * Checks the span iterator over an in-memory list and the wrappers stacked on it, comparing text
 * forms of the results, where "-" means no span. Calls within a test depend on their order: each
 * relative step starts where the previous call, exhausted or not, left the iterator. For the
 * wrappers, the expectations pin down which spans are dropped and whether a span left without keys
 * is skipped or still returned.
 */
#include "varnel/internal/keyspan/iter.h"

#include <gtest/gtest.h>

#include "varnel/internal/keyspan/bounded_iter.h"
#include "varnel/internal/keyspan/filter_iter.h"
#include "varnel/internal/keyspan/testutil_test.h"

namespace varnel::keyspan {
namespace {

TEST(IterTest, SeeksAndDirectionChanges) {
  Spans spans({"a-c:{(#1,RANGEDEL)}", "e-g:{(#1,RANGEDEL)}"});
  Iter it(Cmp(), spans.list);
  // Ends are exclusive: a-c does not contain c, so the seek goes on to e-g, while b falls inside
  // a-c and returns it whole.
  EXPECT_EQ(Str(it.SeekGE("c")), "e-g");
  EXPECT_EQ(Str(it.SeekGE("b")), "a-c");
  EXPECT_EQ(Str(it.SeekGE("g")), "-");
  // Running off the end is not final: one step back returns to the last span.
  EXPECT_EQ(Str(it.Prev()), "e-g");
  EXPECT_EQ(Str(it.SeekLT("e")), "a-c");
  EXPECT_EQ(Str(it.SeekLT("a")), "-");
  EXPECT_EQ(Str(it.Next()), "a-c");
  EXPECT_EQ(Str(it.Last()), "e-g");
  EXPECT_EQ(Str(it.Next()), "-");
  EXPECT_EQ(Str(it.Next()), "-");
  EXPECT_EQ(Str(it.Prev()), "e-g");

  // Get wants a span containing the key, so d in the gap gives none; SeekLE accepts the closest
  // span starting at or before d, which is a-c.
  EXPECT_EQ(Str(Get(Cmp(), &it, "d")), "-");
  EXPECT_EQ(Str(Get(Cmp(), &it, "a")), "a-c");
  EXPECT_EQ(Str(SeekLE(Cmp(), &it, "d")), "a-c");
  EXPECT_EQ(Str(SeekLE(Cmp(), &it, "z")), "e-g");
  EXPECT_EQ(Str(SeekLE(Cmp(), &it, "e")), "e-g");
  EXPECT_EQ(Str(SeekLE(Cmp(), &it, "0")), "-");

  Iter empty(Cmp(), {});
  EXPECT_EQ(Str(empty.First()), "-");
  EXPECT_EQ(Str(empty.Last()), "-");
  EXPECT_EQ(Str(empty.SeekGE("a")), "-");
}

TEST(BoundedIterTest, BoundsStopWithoutCutting) {
  Spans spans({"a-c:{(#1,RANGEDEL)}", "e-g:{(#1,RANGEDEL)}", "h-k:{(#1,RANGEDEL)}"});
  CountingIter* counting = new CountingIter(spans.list);
  BoundedIter b;
  b.Init(Cmp(), base::DefaultComparer()->Split, MakeOwned(counting), std::nullopt,
         std::string_view("f"), nullptr, nullptr);
  EXPECT_EQ(Str(b.First()), "a-c");
  EXPECT_EQ(Str(b.Next()), "e-g");
  // e-g already reaches past the upper bound f, so no later span can start before f.
  int calls = counting->calls;
  EXPECT_EQ(Str(b.Next()), "-");
  EXPECT_EQ(counting->calls, calls);  // stopped at the bound without moving the child
  EXPECT_EQ(Str(b.Prev()), "e-g");
  EXPECT_EQ(Str(b.Prev()), "a-c");

  b.SetBounds(std::string_view("d"), std::nullopt);
  EXPECT_EQ(Str(b.Last()), "h-k");
  EXPECT_EQ(Str(b.Prev()), "e-g");
  EXPECT_EQ(Str(b.Prev()), "-");  // a-c ends before the lower bound
  EXPECT_EQ(Str(b.Next()), "e-g");
  b.Close();
}

TEST(BoundedIterTest, PrefixChecks) {
  Spans spans({"a-b:{(#1,RANGEDEL)}", "b-c:{(#1,RANGEDEL)}", "c-d:{(#1,RANGEDEL)}"});
  // Init receives pointers to these two variables, so changing has_prefix later takes effect
  // without another Init.
  bool has_prefix = true;
  std::string_view prefix = "b";
  BoundedIter b;
  b.Init(Cmp(), base::DefaultComparer()->Split, NewIter(Cmp(), spans.list), std::nullopt,
         std::nullopt, &has_prefix, &prefix);
  EXPECT_EQ(Str(b.SeekGE("b")), "b-c");
  EXPECT_EQ(Str(b.Next()), "-");       // c-d starts after the prefix
  EXPECT_EQ(Str(b.SeekLT("b")), "-");  // a-b ends at the prefix
  EXPECT_EQ(Str(b.SeekGE("c")), "-");  // c-d dropped by the prefix-start check
  has_prefix = false;
  EXPECT_EQ(Str(b.SeekGE("c")), "c-d");
  EXPECT_EQ(Str(b.SeekLT("b")), "a-b");

  Spans wide({"a-c:{(#1,RANGEDEL)}"});
  BoundedIter w;
  has_prefix = true;
  w.Init(Cmp(), base::DefaultComparer()->Split, NewIter(Cmp(), wide.list), std::nullopt,
         std::nullopt, &has_prefix, &prefix);
  // a-c starts before the prefix b but covers it, so it must not be dropped.
  EXPECT_EQ(Str(w.SeekGE("b")), "a-c");
}

TEST(FilterIterTest, SkipsSpansLeftWithoutKeys) {
  Spans spans({"a-b:{(#3,RANGEKEYDEL)}", "b-c:{(#2,RANGEKEYSET,t,v)}",
               "c-d:{(#5,RANGEKEYSET,t,v) (#4,RANGEKEYDEL)}", "d-e:{(#1,RANGEDEL)}"});
  auto keep_dels = [](const Span& s, std::vector<Key>* keys) {
    for (const Key& k : s.keys) {
      if (k.Kind() == base::InternalKeyKind::kRangeKeyDelete) keys->push_back(k);
    }
  };
  FragmentIteratorPtr f = Filter(NewIter(Cmp(), spans.list), keep_dels, Cmp());
  EXPECT_EQ(Forward(f.get()), "a-b:{(#3,RANGEKEYDEL)} c-d:{(#4,RANGEKEYDEL)}");
  EXPECT_EQ(Backward(f.get()), "c-d:{(#4,RANGEKEYDEL)} a-b:{(#3,RANGEKEYDEL)}");
  // b-c filters down to nothing, so a seek landing on it continues in its own direction: forward
  // to c-d, backward to a-b.
  EXPECT_EQ(Str(f->SeekGE("b")), "c-d");
  EXPECT_EQ(Str(f->SeekLT("c")), "a-b");
  // A null filter drops nothing: d-e, which keep_dels removes, is returned.
  FragmentIteratorPtr none = Filter(NewIter(Cmp(), spans.list), nullptr, Cmp());
  EXPECT_EQ(Str(none->SeekGE("d")), "d-e");
}

TEST(TransformerIterTest, RewritesEverySpan) {
  Spans spans({"a-b:{(#12,RANGEDEL) (#9,RANGEDEL)}", "b-c:{(#11,RANGEDEL)}"});
  // With 10 as the limit, 12 and 11 go and 9 stays. Unlike the filter, the transformer still
  // returns b-c, now without keys.
  TransformerFunc visible = VisibleTransform(10);
  TransformerIter t(NewIter(Cmp(), spans.list), &visible,
                    base::DefaultComparer()->CompareRangeSuffixes);
  EXPECT_EQ(Forward(&t), "a-b:{(#9,RANGEDEL)} b-c:{}");
  TransformerFunc failing(
      [](const SuffixCmp&, const Span&, Span*) { return platform::errors::New("boom"); });
  TransformerIter f(NewIter(Cmp(), spans.list), &failing,
                    base::DefaultComparer()->CompareRangeSuffixes);
  EXPECT_EQ(Str(f.First()), "error: boom");
}

}  // namespace
}  // namespace varnel::keyspan
