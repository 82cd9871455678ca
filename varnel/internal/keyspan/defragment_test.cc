/*
 * Checks joining on small hand-written span lists, walked both ways and by seeks, and on random
 * lists compared with a simple model. Defrag bundles the fragments, buffers and iterator that a
 * case needs. The fixed cases cover reversals, gaps, keyless spans, the copy made of a joined span
 * and the limits on kept buffers.
 */
#include "varnel/internal/keyspan/defragment.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/testutil/iter_conformance.h"
#include "varnel/internal/keyspan/testutil_test.h"

namespace varnel::keyspan {
namespace {

struct Defrag {
  explicit Defrag(std::initializer_list<std::string_view> texts) : spans(texts) {
    it.Init(base::DefaultComparer(), NewIter(Cmp(), spans.list), &DefragmentIdenticalKeys(),
            KeepCurrentKeysReducer(), &bufs);
  }
  // The order matters: members are destroyed in reverse, so the iterator goes first and can still
  // hand its key list back to bufs.
  Spans spans;
  DefragmentingBuffers bufs;
  DefragmentingIter it;
};

TEST(DefragmentingIterTest, JoinsAbuttingEqualSpans) {
  // The first two touch and have equal keys; the third touches as well, but its trailer differs,
  // so it stays apart.
  Defrag d(
      {"a-b:{(#1,RANGEKEYSET,t,v)}", "b-c:{(#1,RANGEKEYSET,t,v)}", "c-d:{(#2,RANGEKEYSET,t,v)}"});
  EXPECT_EQ(Forward(&d.it), "a-c:{(#1,RANGEKEYSET,t,v)} c-d:{(#2,RANGEKEYSET,t,v)}");
  EXPECT_EQ(Backward(&d.it), "c-d:{(#2,RANGEKEYSET,t,v)} a-c:{(#1,RANGEKEYSET,t,v)}");
  // b is the seam between two fragments: SeekGE lands on b-c and SeekLT on a-b, yet both must
  // return the whole a-c.
  EXPECT_EQ(Full(d.it.SeekGE("b")), "a-c:{(#1,RANGEKEYSET,t,v)}");
  EXPECT_EQ(Full(d.it.SeekLT("b")), "a-c:{(#1,RANGEKEYSET,t,v)}");
  // c is the exclusive end of a-c, so SeekGE goes on to c-d while SeekLT still finds a-c.
  EXPECT_EQ(Full(d.it.SeekGE("c")), "c-d:{(#2,RANGEKEYSET,t,v)}");
  EXPECT_EQ(Full(d.it.SeekLT("c")), "a-c:{(#1,RANGEKEYSET,t,v)}");

  // Direction changes pass over the joined span once more.
  EXPECT_EQ(Str(d.it.First()), "a-c");
  EXPECT_EQ(Str(d.it.Prev()), "-");
  EXPECT_EQ(Str(d.it.Next()), "a-c");
  EXPECT_EQ(Str(d.it.Last()), "c-d");
  EXPECT_EQ(Str(d.it.Prev()), "a-c");
  EXPECT_EQ(Str(d.it.Next()), "c-d");
  EXPECT_EQ(Str(d.it.Next()), "-");
  // After running off the end, a step back must give the last span, not skip it.
  EXPECT_EQ(Str(d.it.Prev()), "c-d");
  d.it.Close();
}

TEST(DefragmentingIterTest, GapsAndKeylessSpansKeepSpansApart) {
  Defrag gap({"a-b:{(#1,RANGEDEL)}", "c-d:{(#1,RANGEDEL)}"});
  EXPECT_EQ(Forward(&gap.it), "a-b:{(#1,RANGEDEL)} c-d:{(#1,RANGEDEL)}");
  EXPECT_EQ(Backward(&gap.it), "c-d:{(#1,RANGEDEL)} a-b:{(#1,RANGEDEL)}");
  Defrag keyless({"a-b:{(#1,RANGEDEL)}", "b-c:{}", "c-d:{(#1,RANGEDEL)}"});
  EXPECT_EQ(Forward(&keyless.it), "a-b:{(#1,RANGEDEL)} b-c:{} c-d:{(#1,RANGEDEL)}");
  EXPECT_EQ(Backward(&keyless.it), "c-d:{(#1,RANGEDEL)} b-c:{} a-b:{(#1,RANGEDEL)}");
  // A keyless span is returned without look-ahead, so these steps go from iter_pos_ 0 to +1 and,
  // through a reversal, back to 0.
  EXPECT_EQ(Str(keyless.it.SeekGE("b")), "b-c");
  EXPECT_EQ(Str(keyless.it.Next()), "c-d");
  EXPECT_EQ(Str(keyless.it.Prev()), "b-c");
  EXPECT_EQ(Str(keyless.it.Prev()), "a-b");
}

TEST(DefragmentingIterTest, JoinedSpanOutlivesTheWrappedIterator) {
  // The joined span is a copy: the wrapped span's memory may change under it.
  std::vector<Span> spans = {ParseSpan("a-b:{(#1,RANGEKEYSET,t,v)}"),
                             ParseSpan("b-c:{(#1,RANGEKEYSET,t,v)}")};
  DefragmentingBuffers bufs;
  DefragmentingIter it;
  it.Init(base::DefaultComparer(), NewIter(Cmp(), spans), &DefragmentIdenticalKeys(),
          KeepCurrentKeysReducer(), &bufs);
  SpanResult r = it.First();
  // r points at the iterator's own copy, so it must print the same once the source list is
  // emptied.
  spans.clear();
  EXPECT_EQ(Full(r), "a-c:{(#1,RANGEKEYSET,t,v)}");
}

TEST(DefragmentingIterTest, PrepareForReuseThresholds) {
  DefragmentingBuffers b;
  // Buffers at the limits are kept; one key or one byte more and they are dropped.
  b.keys_buf.reserve(100);
  b.curr_buf.reserve(10240);
  b.PrepareForReuse();
  EXPECT_GE(b.keys_buf.capacity(), 100u);
  EXPECT_GE(b.curr_buf.capacity(), 10240u);
  b.keys_buf.reserve(101);
  b.key_buf.reserve(10241);
  b.PrepareForReuse();
  EXPECT_EQ(b.keys_buf.capacity(), 0u);
  // An empty std::string may still report a small inline capacity, so the test does not ask for 0.
  EXPECT_LT(b.key_buf.capacity(), 10241u);
}

// Compares the iterator with the joined list built directly: runs of abutting fragments with
// equal keys become one span; keyless fragments and gaps break runs.
TEST(DefragmentingIterTest, RandomizedAgainstModel) {
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  // The third set is the beginning of the fourth, so a comparison that ignored the number of keys
  // would join them wrongly.
  const char* key_sets[] = {":{}", ":{(#2,RANGEKEYSET,t,v)}", ":{(#3,RANGEKEYSET,t,w)}",
                            ":{(#3,RANGEKEYSET,t,w) (#1,RANGEDEL)}"};
  for (int round = 0; round < 300; round++) {
    std::vector<Span> frags;
    // Fragments are one or two letters long, and about one in four is followed by a one-letter
    // gap. The last can start at q and end at s, so each bound is a single letter.
    for (char c = 'a'; c < 'r';) {
      char end = char(c + 1 + rng() % 2);
      frags.push_back(
          ParseSpan(std::string(1, c) + "-" + std::string(1, end) + key_sets[rng() % 4]));
      c = char(end + (rng() % 4 == 0 ? 1 : 0));
    }
    std::vector<platform::testutil::IterEntry> joined;
    for (size_t i = 0; i < frags.size();) {
      size_t j = i + 1;
      if (!frags[i].keys.empty()) {
        // With one-letter bounds, the text from position 3 on, after a-b, is just the keys, so
        // equal text stands for equal keys.
        while (j < frags.size() && *frags[j].start == *frags[j - 1].end &&
               frags[j].String().substr(3) == frags[i].String().substr(3)) {
          j++;
        }
      }
      Span s = frags[i];
      // The model keeps the first fragment's start and keys and takes the last one's end, matching
      // KeepCurrentKeysReducer.
      s.end = frags[j - 1].end;
      joined.push_back(SpanIterUnderTest::Entry(s));
      i = j;
    }
    DefragmentingBuffers bufs;
    DefragmentingIter it;
    it.Init(base::DefaultComparer(), NewIter(Cmp(), frags), &DefragmentIdenticalKeys(),
            KeepCurrentKeysReducer(), &bufs);
    SpanIterUnderTest adapter(&it);
    platform::testutil::IterConformanceOptions opts;
    opts.seed = rng();
    opts.ops = 60;
    opts.spans = true;
    opts.step_off_the_end = true;
    opts.targets = LetterTargets('s');
    ASSERT_TRUE(platform::testutil::CheckIterator(adapter, joined, opts));
    it.Close();
  }
}

}  // namespace
}  // namespace varnel::keyspan
