/*
 * Checks spans and keys as values: the text form, visibility at a snapshot, the sequence-number
 * queries, deep copies and the sorts. Most cases build a span with ParseSpan or from literals,
 * apply one operation and compare the resulting text, so a fault in String or ParseSpan can
 * surface in tests of other operations. Misuse is expected to raise platform::Panic, which the
 * tests catch or assert.
 */
#include "varnel/internal/keyspan/span.h"

#include <gtest/gtest.h>

namespace varnel::keyspan {
namespace {

using base::InternalKeyKind;

// Suffix and value are borrowed, so callers pass literals or strings that outlive the key.
Key K(base::SeqNum s, InternalKeyKind kind, std::string_view suffix = {},
      std::string_view value = {}) {
  return Key{base::MakeTrailer(s, kind), suffix, value};
}

// Keeps the batch bit in each number, so a batch key stays distinct from a committed one when
// lists are compared.
std::vector<base::SeqNum> Seqs(const Span& s) {
  std::vector<base::SeqNum> out;
  for (const Key& k : s.keys) out.push_back(k.SeqNum());
  return out;
}

TEST(SpanTest, TextFormRoundTrips) {
  for (std::string_view text : {
           "a-c:{(#5,RANGEKEYSET,t5,v) (#3,RANGEDEL)}",
           "a-c:{}",
           "b-d:{(#7,RANGEKEYUNSET,t2) (#7,RANGEKEYDEL)}",
           "a-c:{(#5,RANGEKEYSET,,v)}",
       }) {
    EXPECT_EQ(ParseSpan(text).String(), text);
  }
  Span s = ParseSpan("a-c:{(#5,RANGEKEYSET,t5,v) (#3,RANGEDEL)}");
  EXPECT_EQ(*s.start, "a");
  EXPECT_EQ(*s.end, "c");
  ASSERT_EQ(s.keys.size(), 2u);
  EXPECT_EQ(s.keys[0].Kind(), InternalKeyKind::kRangeKeySet);
  EXPECT_EQ(s.keys[0].suffix, "t5");
  EXPECT_EQ(s.keys[0].value, "v");
  EXPECT_EQ(s.keys[1].trailer, base::MakeTrailer(3, InternalKeyKind::kRangeDelete));

  // "#inf" parses to the largest sequence number and "#b3" to 3 with the batch bit set; in this
  // order the trailers descend, as the parser demands.
  Span batch = ParseSpan("a-b:{(#inf,RANGEDEL) (#b3,RANGEDEL)}");
  EXPECT_EQ(batch.keys[1].SeqNum(), base::kSeqNumBatchBit | 3);
  EXPECT_EQ(batch.keys[0].SeqNum(), base::kSeqNumMax);
  Span invalid;
  EXPECT_EQ(invalid.String(), "<invalid>");
}

TEST(SpanTest, ParseSpanRefusesBadText) {
  try {
    // Sequence number 3 ahead of 5 breaks the newest-first order, and the panic message quotes the
    // keys as written.
    ParseSpan("a-c:{(#3,RANGEDEL) (#5,RANGEKEYSET,t5,v)}");
    FAIL() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "span keys not sorted: (#3,RANGEDEL) (#5,RANGEKEYSET,t5,v)");
  }
  EXPECT_THROW(ParseSpan("a"), platform::Panic);
  EXPECT_THROW(ParseSpan("a-c:{(#3)}"), platform::Panic);
  EXPECT_THROW(ParseSpan("a-c:{(#x,RANGEDEL)}"), platform::Panic);
  EXPECT_THROW(ParseSpan("a-c:{(#3,NOPE)}"), platform::Panic);
}

TEST(SpanTest, Visible) {
  // Everything below is read at snapshot 10, where a key stays if its number is under 10 or
  // carries the batch bit. In the first case 12 and 11 drop out of the middle, so the visible keys
  // need not be one contiguous run.
  const base::SeqNum b = base::kSeqNumBatchBit;
  struct Case {
    std::vector<base::SeqNum> in, want;
  } cases[] = {
      {{b | 2, b | 1, 12, 11, 9, 8}, {b | 2, b | 1, 9, 8}},
      {{12, 9}, {9}},
      {{b | 1, 12}, {b | 1}},
      {{9, 8}, {9, 8}},
      {{12, 11}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Span s("a", "b");
    for (base::SeqNum q : c.in) s.keys.push_back(K(q, InternalKeyKind::kRangeDelete));
    Span v = s.Visible(10);
    EXPECT_EQ(Seqs(v), c.want);
    EXPECT_EQ(*v.start, "a");
    // VisibleAt must agree with Visible: true exactly when at least one key survives.
    EXPECT_EQ(s.VisibleAt(10), !c.want.empty());
  }
  Span only_batch("a", "b", {K(b | 50, InternalKeyKind::kRangeDelete)});
  EXPECT_TRUE(only_batch.VisibleAt(1));
  // The batch key counts as visible even at snapshot 1, and its number comes back with the batch
  // bit still set.
  EXPECT_EQ(only_batch.LargestVisibleSeqNum(1), b | 50);
  EXPECT_EQ(LargestVisibleSeqNum(nullptr, 10), std::nullopt);
  // A null span yields nullopt, but a real span without keys is a caller error and panics.
  EXPECT_THROW(Span("a", "b").LargestVisibleSeqNum(10), platform::Panic);
}

TEST(SpanTest, KeysAndSeqNums) {
  Span s = ParseSpan("a-c:{(#9,RANGEKEYSET,t,v) (#4,RANGEDEL)}");
  EXPECT_EQ(s.SmallestKey().trailer, base::MakeTrailer(9, InternalKeyKind::kRangeKeySet));
  base::InternalKey largest = s.LargestKey();
  EXPECT_EQ(largest.user_key, "c");
  // The upper 56 bits are all ones, the exclusive sentinel, and the low byte is the kind of the
  // last key, RANGEDEL, rather than that of the first.
  EXPECT_EQ(largest.trailer, 0xFFFFFFFFFFFFFF00ull | 15);
  EXPECT_EQ(s.SmallestSeqNum(), 4u);
  EXPECT_EQ(s.LargestSeqNum(), 9u);
  EXPECT_TRUE(s.Covers(8));
  // Covering is strict: the newest key, 9, is newer than 8 but not newer than 9.
  EXPECT_FALSE(s.Covers(9));
  // At snapshot 5 only #4 is visible, so it decides.
  EXPECT_TRUE(s.CoversAt(5, 3));
  EXPECT_FALSE(s.CoversAt(5, 4));
  // Snapshot 4 hides #4 as well, since visibility needs a smaller number, so no key is left to
  // cover anything.
  EXPECT_FALSE(s.CoversAt(4, 0));
  EXPECT_TRUE(s.Contains(base::DefaultComparer()->Compare, "a"));
  EXPECT_FALSE(s.Contains(base::DefaultComparer()->Compare, "c"));
  EXPECT_EQ(s.Bounds().String(), "[a, c)");

  EXPECT_THROW(Span("a", "b").SmallestKey(), platform::Panic);
  // Queries that take the first key as the newest rely on trailer order, so switching the order
  // tag alone is enough to make Covers panic.
  s.keys_order = KeysOrder::kSuffixOrder;
  try {
    s.Covers(1);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "varnel: span's keys unexpectedly not in trailer order");
  }
}

TEST(SpanTest, CloneAndCopyFromOwnTheirBytes) {
  std::string start = "a", end = "c", suffix = "t1", value = "v1";
  Span src(start, end,
           {Key{base::MakeTrailer(3, InternalKeyKind::kRangeKeySet), suffix, value},
            Key{base::MakeTrailer(2, InternalKeyKind::kRangeKeyDelete), "", ""}});
  Span clone = src.Clone();
  Span copy;
  copy.CopyFrom(ParseSpan("x-y:{(#1,RANGEDEL)}"));  // gives copy a buffer to reuse
  copy.CopyFrom(src);
  // Overwriting the source strings in place changes what src sees; the clone and the copy must
  // still read the old bytes from their own memory.
  start[0] = end[0] = suffix[0] = value[0] = 'z';
  for (const Span* s : {&clone, &copy}) {
    EXPECT_EQ(s->String(), "a-c:{(#3,RANGEKEYSET,t1,v1) (#2,RANGEKEYDEL)}");
  }
  // Copying a span over itself through a copy that borrows its bytes keeps them intact.
  Span alias = copy;
  copy.CopyFrom(alias);
  EXPECT_EQ(copy.String(), "a-c:{(#3,RANGEKEYSET,t1,v1) (#2,RANGEKEYDEL)}");

  // A source whose views point into the destination's own buffer (here a span rebuilt from the
  // destination's bounds) is read before that buffer goes.
  copy.CopyFrom(Span(*copy.start, *copy.end));
  EXPECT_EQ(copy.String(), "a-c:{}");
  Key own_view;
  own_view.CopyFrom(Key{base::MakeTrailer(4, InternalKeyKind::kRangeKeySet), "sfx", "val"});
  // Suffix and value are swapped views of the key's own bytes, so writing straight over the buffer
  // could destroy one before it is read.
  own_view.CopyFrom(Key{own_view.trailer, own_view.value, own_view.suffix});
  EXPECT_EQ(own_view.String(), "(#4,RANGEKEYSET,val,sfx)");

  Span empty_start;
  // A present but empty start must not turn into an absent one when cloned, while the end that was
  // never set stays absent.
  empty_start.start = std::string_view();
  Span c = empty_start.Clone();
  EXPECT_TRUE(c.start.has_value());
  EXPECT_TRUE(c.start->empty());
  EXPECT_FALSE(c.end.has_value());

  Key k = Key{base::MakeTrailer(5, InternalKeyKind::kRangeKeySet), "", "v"};
  EXPECT_EQ(k.String(), "(#5,RANGEKEYSET,,v)");
  Key kc = k.Clone();
  EXPECT_TRUE(kc.Equal(base::DefaultComparer()->CompareRangeSuffixes, k));
  Key kcopy;
  kcopy.CopyFrom(k);
  EXPECT_EQ(kcopy.String(), "(#5,RANGEKEYSET,,v)");
}

TEST(SpanTest, Sorting) {
  std::vector<Key> keys = {
      K(3, InternalKeyKind::kRangeKeySet, "b"), K(5, InternalKeyKind::kRangeDelete),
      K(3, InternalKeyKind::kRangeKeySet, "a"), K(5, InternalKeyKind::kRangeKeySet)};
  // Equal trailers fall back to the suffix, putting a before b at #3; at #5 the larger kind,
  // RANGEKEYSET, goes ahead of RANGEDEL.
  SortKeysByTrailerAndSuffix(base::DefaultComparer()->CompareRangeSuffixes, keys);
  Span s("a", "b", keys);
  EXPECT_EQ(s.String(),
            "a-b:{(#5,RANGEKEYSET) (#5,RANGEDEL) (#3,RANGEKEYSET,a) (#3,RANGEKEYSET,b)}");
  // The starts are all equal, so the end keys alone decide the order.
  std::vector<Span> spans = {Span("a", "d"), Span("a", "b"), Span("a", "c")};
  SortSpansByEndKey(base::DefaultComparer()->Compare, spans);
  EXPECT_EQ(*spans[0].end, "b");
  EXPECT_EQ(*spans[2].end, "d");
}

}  // namespace
}  // namespace varnel::keyspan
