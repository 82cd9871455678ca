/*
 * Checks the order, encoding, visibility, text forms, sentinels and copying of internal keys, plus
 * the atomic sequence number, against literal expected values. The tests share no state. Ordering
 * and bounds go through DefaultComparer, so the expected separators and successors depend on its
 * rules as well as on InternalKey's own checks.
 */
#include "varnel/internal/base/internal_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace varnel::base {
namespace {

int ICmp(const InternalKey& a, const InternalKey& b) {
  return InternalCompare(DefaultComparer()->Compare, a, b);
}

// Covers both levels of the order. Within "k" the larger trailer comes first: the search key (kind
// 24) precedes the range-delete sentinel (kind 15) at the same maximum sequence number, and at 5
// SET (1) precedes DEL (0). "k\0" follows all versions of "k", even with a newer sequence number,
// because the user key decides first.
TEST(InternalKey, Order) {
  using K = InternalKeyKind;
  // Each key sorts strictly before the next.
  std::vector<InternalKey> keys = {
      MakeSearchKey("a"),
      MakeInternalKey("b", kSeqNumMax, K::kSeparator),
      MakeSearchKey("k"),
      MakeExclusiveSentinelKey(K::kRangeDelete, "k"),
      MakeInternalKey("k", 6, K::kDelete),
      MakeInternalKey("k", 5, K::kSet),
      MakeInternalKey("k", 5, K::kDelete),
      MakeInternalKey("k", 1, K::kSet),
      MakeInternalKey(std::string_view("k\0", 2), 9, K::kSet),
      MakeInternalKey("l", 100, K::kSet),
  };
  // Comparing all pairs in both directions, not just neighbours, also catches an order that is not
  // transitive.
  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(ICmp(keys[i], keys[i]), 0);
    for (size_t j = i + 1; j < keys.size(); j++) {
      EXPECT_LT(ICmp(keys[i], keys[j]), 0) << keys[i].String() << " vs " << keys[j].String();
      EXPECT_GT(ICmp(keys[j], keys[i]), 0);
    }
  }
}

TEST(InternalKey, EncodeDecode) {
  InternalKey k = MakeInternalKey("a", 1, InternalKeyKind::kSet);
  std::string buf(k.Size(), '\0');
  k.Encode(buf.data());
  // The trailer is (1 << 8) | 1 = 0x0101, hence two 0x01 bytes and six zeros in little-endian
  // order. The explicit length 9 keeps the embedded zeros, which would otherwise end the literal.
  EXPECT_EQ(buf, std::string("a\x01\x01\0\0\0\0\0\0", 9));
  std::string appended;
  k.AppendEncoded(&appended);
  EXPECT_EQ(appended, buf);

  InternalKey d = DecodeInternalKey(buf);
  EXPECT_EQ(d.user_key, "a");
  EXPECT_EQ(d.trailer, k.trailer);

  InternalKey big = MakeInternalKey("xyz", kSeqNumMax - 1, InternalKeyKind::kExcise);
  big.AppendEncoded(&appended);
  // AppendEncoded added to the 9 bytes already in the string, so the second key starts at offset
  // 9.
  InternalKey d2 = DecodeInternalKey(std::string_view(appended).substr(9));
  EXPECT_EQ(d2.user_key, "xyz");
  EXPECT_EQ(d2.SeqNum(), kSeqNumMax - 1);
  EXPECT_EQ(d2.Kind(), InternalKeyKind::kExcise);

  // One byte short of a trailer: the result is the invalid key, which views nothing from the
  // temporary string.
  InternalKey short7 = DecodeInternalKey(std::string(7, '\x01'));
  EXPECT_TRUE(short7.user_key.empty());
  EXPECT_EQ(short7.SeqNum(), 0u);
  EXPECT_EQ(short7.Kind(), InternalKeyKind::kInvalid);
  EXPECT_FALSE(short7.Valid());

  // Exactly a trailer and no user key: 0x0201 splits into sequence number 2 and kind 1.
  InternalKey eight = DecodeInternalKey(std::string("\x01\x02\0\0\0\0\0\0", 8));
  EXPECT_TRUE(eight.user_key.empty());
  EXPECT_EQ(eight.SeqNum(), 2u);
  EXPECT_EQ(eight.Kind(), InternalKeyKind::kSet);
}

TEST(InternalKey, Visibility) {
  EXPECT_TRUE(Visible(9, 10, 0));
  // The snapshot is an exclusive bound: a record at 10 is hidden from a reader at 10.
  EXPECT_FALSE(Visible(10, 10, 0));
  EXPECT_TRUE(Visible(kSeqNumMax, 10, 0));
  // Batch-local records: visible below the batch snapshot, whatever the plain snapshot.
  const SeqNum b3 = kSeqNumBatchBit | 3;
  EXPECT_TRUE(Visible(b3, 1, kSeqNumBatchBit | 4));
  EXPECT_FALSE(Visible(b3, 1, kSeqNumBatchBit | 3));
  // A batch snapshot of 0 hides uncommitted batch records, since no sequence number is below it.
  EXPECT_FALSE(Visible(b3, 1, 0));
  EXPECT_TRUE(MakeInternalKey("a", 9, InternalKeyKind::kSet).Visible(10, 0));
}

TEST(InternalKey, TextForms) {
  EXPECT_EQ(SeqNumString(kSeqNumBatchBit | 7), "b7");
  EXPECT_EQ(SeqNumString(kSeqNumMax), "inf");
  EXPECT_EQ(SeqNumString(42), "42");
  // 4 is a gap inside the name table and gives an empty name; 200 lies above kInvalid (191) and
  // prints its number.
  EXPECT_EQ(KindString(InternalKeyKind{4}), "");
  EXPECT_EQ(KindString(InternalKeyKind{200}), "UNKNOWN:200");
  EXPECT_EQ(KindString(InternalKeyKind::kInvalid), "INVALID");
  EXPECT_EQ(TrailerString(MakeTrailer(5, InternalKeyKind::kRangeKeySet)), "5,RANGEKEYSET");
  EXPECT_EQ(MakeInternalKey("a\xff", 3, InternalKeyKind::kMerge).String(), "a\\xff#3,MERGE");
  EXPECT_EQ(MakeInternalKey("a", 3, InternalKeyKind::kSet).Pretty([](std::string_view k) {
    return "<" + std::string(k) + ">";
  }),
            "<a>#3,SET");
}

TEST(InternalKey, Parsers) {
  EXPECT_EQ(ParseSeqNum("inf"), kSeqNumMax);
  EXPECT_EQ(ParseSeqNum("b7"), kSeqNumBatchBit | 7);
  EXPECT_EQ(ParseSeqNum("123"), 123u);
  for (const char* name : {"DEL", "SET", "MERGE", "LOGDATA", "SINGLEDEL", "RANGEDEL", "SEPARATOR",
                           "SETWITHDEL", "RANGEKEYDEL", "RANGEKEYUNSET", "RANGEKEYSET", "INGESTSST",
                           "DELSIZED", "EXCISE", "INVALID"}) {
    // A round trip through both functions shows that the table and the enum agree on the names
    // listed.
    EXPECT_EQ(KindString(ParseKind(name)), name);
  }
  try {
    ParseSeqNum("");
    FAIL();
  } catch (const platform::Panic& p) {
    // Only the prefix is compared, so the reason that follows the colon may change without failing
    // the test.
    EXPECT_EQ(p.message.rfind("error parsing \"\" as seqnum: ", 0), 0u) << p.message;
  }
  EXPECT_THROW(ParseSeqNum("12x"), platform::Panic);
  try {
    ParseKind("PUT");
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "unknown kind: \"PUT\"");
  }
}

TEST(InternalKey, Sentinels) {
  InternalKeyTrailer t = MakeTrailer(kSeqNumMax, InternalKeyKind::kSet);
  EXPECT_TRUE(TrailerIsExclusiveSentinel(t));
  // The trailer check ignores the kind, while the key's check also needs a range kind, which SET
  // is not.
  EXPECT_FALSE((InternalKey{"a", t}).IsExclusiveSentinel());
  // The low byte is the kind, 15 = 0x0F, under 56 one bits. The search key below ends in 0x18 =
  // 24, the largest valid kind.
  EXPECT_EQ(MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "a").trailer,
            0xFFFFFFFFFFFFFF0Fu);
  EXPECT_EQ(MakeSearchKey("a").trailer, 0xFFFFFFFFFFFFFF18u);
  for (auto k : {InternalKeyKind::kRangeDelete, InternalKeyKind::kRangeKeyDelete,
                 InternalKeyKind::kRangeKeyUnset, InternalKeyKind::kRangeKeySet}) {
    EXPECT_TRUE(MakeExclusiveSentinelKey(k, "a").IsExclusiveSentinel());
  }
  const auto& cmp = DefaultComparer()->Compare;
  InternalKey s = MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "c");
  EXPECT_TRUE(s.IsUpperBoundFor(cmp, "b"));
  // A sentinel at "c" ends a range just before "c", so it does not cover "c" itself; an ordinary
  // key at "c" does.
  EXPECT_FALSE(s.IsUpperBoundFor(cmp, "c"));
  EXPECT_TRUE(MakeInternalKey("c", 1, InternalKeyKind::kSet).IsUpperBoundFor(cmp, "c"));
}

TEST(InternalKey, SeparatorSuccessorAndCopies) {
  const Comparer* c = DefaultComparer();
  InternalKey k = MakeInternalKey("abc", 5, InternalKeyKind::kSet);
  std::string buf;
  InternalKey s =
      k.Separator(c->Compare, c->Separator, &buf, MakeInternalKey("abe", 9, InternalKeyKind::kSet));
  EXPECT_EQ(s.String(), "abd#inf,SEPARATOR");

  // A separator longer than the key leaves the key as it is.
  Separator longer = [](std::string* dst, std::string_view a, std::string_view) {
    dst->append(a);
    dst->push_back('z');
  };
  // The separator and successor functions append, so leftovers from the previous call would become
  // part of the next candidate.
  buf.clear();
  // The candidate "abcz" has 4 bytes against 3 for "abc", so the key comes back with its original
  // trailer.
  EXPECT_EQ(
      k.Separator(c->Compare, longer, &buf, MakeInternalKey("b", 1, InternalKeyKind::kSet)).trailer,
      k.trailer);

  buf.clear();
  EXPECT_EQ(k.Successor(c->Compare, c->Successor, &buf).String(), "b#inf,SEPARATOR");
  // An empty key takes the successor whatever its length.
  Successor two = [](std::string* dst, std::string_view) { dst->append("xy"); };
  buf.clear();
  EXPECT_EQ((InternalKey{"", k.trailer}).Successor(c->Compare, two, &buf).String(),
            "xy#inf,SEPARATOR");

  std::string storage;
  InternalKey cl;
  {
    // src is destroyed at the end of this block, so the clone's bytes must come from storage.
    std::string src = "temp";
    cl = MakeInternalKey(src, 1, InternalKeyKind::kSet).Clone(&storage);
  }
  EXPECT_EQ(cl.user_key, "temp");
  InternalKey to;
  std::string own;
  to.CopyFrom(MakeInternalKey("other", 2, InternalKeyKind::kDelete), &own);
  EXPECT_EQ(to.String(), "other#2,DEL");
  // Comparing addresses proves that the key views own, not merely equal bytes elsewhere.
  EXPECT_EQ(to.user_key.data(), own.data());
}

TEST(AtomicSeqNum, Operations) {
  AtomicSeqNum a(5);
  EXPECT_EQ(a.Add(3), 8u);
  // The failed swap must leave 8 in place, which the next swap relies on.
  EXPECT_FALSE(a.CompareAndSwap(5, 1));
  EXPECT_TRUE(a.CompareAndSwap(8, 1));
  a.Store(9);
  EXPECT_EQ(a.Load(), 9u);
}

}  // namespace
}  // namespace varnel::base
