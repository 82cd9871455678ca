/*
 * Checks range key encoding, decoding, coalescing and sequence number rewriting on spans written
 * as text. Encoded pairs are fed back through Decode and DecodeIntoSpan, so encoder and decoder
 * are held to one byte layout. Hand-made byte strings exercise the refusals, and the reduction
 * tests compare the text form of the surviving keys.
 */
#include "varnel/internal/rangekey/rangekey.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::rangekey {
namespace {

using base::InternalKeyKind;
using keyspan::Key;
using keyspan::ParseSpan;
using keyspan::Span;

const base::Compare& SuffixCmp() { return base::DefaultComparer()->CompareRangeSuffixes; }

struct Pair {
  std::string key;  // the internal key's text
  base::InternalKeyTrailer trailer;
  std::string value;
};

// Runs the encoder with a callback that records pairs in emission order. The value arrives as a
// view, so it is copied into a string that can outlive the callback.
std::vector<Pair> EncodeAll(const Span& s) {
  std::vector<Pair> out;
  Encoder e;
  e.emit = [&](const base::InternalKey& k, std::string_view v) {
    out.push_back({k.String(), k.trailer, std::string(v)});
    return platform::Error();
  };
  EXPECT_OK(e.Encode(s));
  return out;
}

TEST(RangeKeyTest, EncodeGroupsBySeqNumInKindOrder) {
  Span s = ParseSpan(
      "a-c:{(#9,RANGEKEYSET,a,x) (#9,RANGEKEYUNSET,b) (#9,RANGEKEYDEL) (#5,RANGEKEYSET,a,y)}");
  std::vector<Pair> pairs = EncodeAll(s);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].key, "a#9,RANGEKEYSET");
  EXPECT_EQ(pairs[1].key, "a#9,RANGEKEYUNSET");
  EXPECT_EQ(pairs[2].key, "a#9,RANGEKEYDEL");
  EXPECT_EQ(pairs[3].key, "a#5,RANGEKEYSET");
  // Layout of a set: length 1 and end key c, then length 1 and suffix a, then length 1 and value
  // x. The literals are split because "\x01c" in one piece would be read as a single hex escape.
  EXPECT_EQ(pairs[0].value, std::string("\x01"
                                        "c"
                                        "\x01"
                                        "a"
                                        "\x01"
                                        "x"));
  // An unset lists suffixes without values. The delete below has nothing after its end key, so
  // that key stands bare, without a length.
  EXPECT_EQ(pairs[1].value, std::string("\x01"
                                        "c"
                                        "\x01"
                                        "b"));
  EXPECT_EQ(pairs[2].value, "c");

  // Decoding every pair gives the span's keys back.
  Span assembled;
  for (const Pair& p : pairs) {
    base::InternalKey k{"a", p.trailer};
    // The first pair creates the span; later ones are merged into it, which requires a matching
    // end key.
    if (!assembled.Valid()) {
      auto d = Decode(k, p.value);
      ASSERT_OK(d);
      assembled = d->Clone();
    } else {
      ASSERT_OK(DecodeIntoSpan(base::DefaultComparer()->Compare, k, p.value, &assembled));
    }
  }
  EXPECT_EQ(assembled.String(), s.String());

  Span bad = ParseSpan("a-c:{(#9,RANGEDEL)}");
  Encoder e;
  e.emit = [](const base::InternalKey&, std::string_view) { return platform::Error(); };
  platform::Error err = e.Encode(bad);
  EXPECT_EQ(err.Message(), "varnel: RANGEDEL key kind is not a range key");
  EXPECT_TRUE(base::IsCorruptionError(err));
}

TEST(RangeKeyTest, DecodeRefusesDamagedValues) {
  struct Case {
    InternalKeyKind kind;
    std::string value;
    std::string err;
  } cases[] = {
      // The end key is the last thing in the value: no pair follows.
      {InternalKeyKind::kRangeKeySet, "\x01z",
       "varnel: unable to decode range key end from RANGEKEYSET"},
      // The end key's length runs past the value.
      {InternalKeyKind::kRangeKeySet, "\x05zz",
       "varnel: unable to decode range key end from RANGEKEYSET"},
      {InternalKeyKind::kRangeKeyUnset, "",
       "varnel: unable to decode range key end from RANGEKEYUNSET"},
      {InternalKeyKind::kRangeKeySet, std::string("\x01z\x01s\x05v", 6),
       "varnel: unable to decode range key suffix-value tuple"},
      {InternalKeyKind::kRangeKeySet, std::string("\x01z\x01s", 4),
       "varnel: unable to decode range key suffix-value tuple"},
      {InternalKeyKind::kRangeKeyUnset, std::string("\x01z\x03s", 4),
       "varnel: unable to decode range key unset suffix"},
      {InternalKeyKind::kRangeKeyUnset,
       std::string("\x01z\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 12),
       "varnel: unable to decode range key unset suffix"},
  };
  // In the hand-made values, \x05v claims five bytes where one is left, and \x03s claims three
  // where one is left. The nine \xff bytes followed by \x7f form a varint too large for 64 bits,
  // which must be refused rather than wrap.
  for (const Case& c : cases) {
    auto d = Decode(base::InternalKey{"a", base::MakeTrailer(1, c.kind)}, c.value);
    ASSERT_FALSE(d) << c.err;
    EXPECT_EQ(d.error().Message(), c.err);
    EXPECT_TRUE(base::IsCorruptionError(d.error()));
  }
  auto del = DecodeEndKey(InternalKeyKind::kRangeKeyDelete, "zz");
  ASSERT_OK(del);
  EXPECT_EQ(del->first, "zz");
  // A point key kind here is a caller's mistake, so it is reported as an assertion failure and not
  // as corruption.
  auto not_rk = DecodeEndKey(InternalKeyKind::kSet, "zz");
  ASSERT_FALSE(not_rk);
  EXPECT_TRUE(platform::errors::IsAssertionFailure(not_rk.error()));
  EXPECT_EQ(not_rk.error().Message(), "key kind SET is not a range key kind");

  // The span ends at c but the new pair says d. Fragments with one start key must share their end,
  // so the pair is refused and the span must stay as it was.
  Span s = ParseSpan("a-c:{(#3,RANGEKEYDEL)}");
  platform::Error err = DecodeIntoSpan(
      base::DefaultComparer()->Compare,
      base::InternalKey{"a", base::MakeTrailer(2, InternalKeyKind::kRangeKeyDelete)}, "d", &s);
  EXPECT_EQ(err.Message(), "varnel: corrupt range key fragmentation");
  EXPECT_EQ(s.String(), "a-c:{(#3,RANGEKEYDEL)}");
}

std::string KeysText(const std::vector<Key>& keys) {
  Span s("a", "b", keys);
  return s.String();
}

TEST(RangeKeyTest, CoalesceDropsShadowedAndDeletedKeys) {
  Span s = ParseSpan(
      "a-b:{(#9,RANGEKEYSET,a,x) (#8,RANGEKEYSET,a,y) (#7,RANGEKEYUNSET,b) (#6,RANGEKEYDEL) "
      "(#5,RANGEKEYSET,c,z)}");
  std::vector<Key> dst;
  // #9 hides #8 on suffix a, and the delete at #6 hides the older set of c at #5. The unset and
  // the delete themselves are kept.
  Coalesce(SuffixCmp(), s.keys, &dst);
  EXPECT_EQ(KeysText(dst), "a-b:{(#9,RANGEKEYSET,a,x) (#7,RANGEKEYUNSET,b) (#6,RANGEKEYDEL)}");

  // Keys at or above the snapshot are invisible: #9 is skipped, #8 shows.
  CoalesceInto(SuffixCmp(), &dst, 9, s.keys);
  EXPECT_EQ(KeysText(dst), "a-b:{(#8,RANGEKEYSET,a,y) (#7,RANGEKEYUNSET,b) (#6,RANGEKEYDEL)}");

  // In place over the span's own key list; suffix order differs from trailer order and the
  // batch key counts as visible.
  Span t = ParseSpan(
      "a-b:{(#b1,RANGEKEYUNSET,a) (#9,RANGEKEYSET,c,x) (#8,RANGEKEYSET,a,y) (#7,RANGEKEYSET,c,z)}");
  // Input and output are the same vector here. #9 is not below the snapshot, so #7 is the newest
  // visible set of c, and the batch unset of a hides #8.
  CoalesceInto(SuffixCmp(), &t.keys, 9, t.keys);
  EXPECT_EQ(KeysText(t.keys), "a-b:{(#" + std::to_string(base::kSeqNumBatchBit | 1) +
                                  ",RANGEKEYUNSET,a) (#7,RANGEKEYSET,c,z)}");
}

TEST(RangeKeyTest, ForeignSSTTransformerRewritesSeqNums) {
  Span in = ParseSpan("a-b:{(#9,RANGEKEYSET,a,x) (#8,RANGEKEYUNSET,b) (#7,RANGEKEYSET,a,y)}");
  ForeignSSTTransformer t(3);
  Span out;
  // #7 is shadowed by #9 on suffix a and drops out; the two survivors both take sequence number 3.
  ASSERT_OK(t.Transform(SuffixCmp(), in, &out));
  EXPECT_EQ(out.String(), "a-b:{(#3,RANGEKEYSET,a,x) (#3,RANGEKEYUNSET,b)}");
  Span bad = ParseSpan("a-b:{(#9,RANGEDEL)}");
  EXPECT_EQ(t.Transform(SuffixCmp(), bad, &out).Message(),
            "varnel: unrecognized range key kind RANGEDEL");
}

}  // namespace
}  // namespace varnel::rangekey
