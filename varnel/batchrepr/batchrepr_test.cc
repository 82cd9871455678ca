/*
 * Checks the header's byte order and length limits, the reading of well-formed records, the errors
 * for malformed ones, and the varint edge cases of DecodeStr. Batches are written out as literal
 * bytes and not built by an encoder, so the tests pin the layout itself. Repr puts a zeroed header
 * before the records, and Read skips it. Literals that contain zero bytes use the s suffix,
 * because a plain literal would be cut at the first zero when converted to a string.
 */
#include "varnel/batchrepr/batchrepr.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::batchrepr {
namespace {

namespace errors = platform::errors;
using base::InternalKeyKind;
using namespace std::string_literals;

std::string Repr(std::string records) { return std::string(kHeaderLen, '\0') + records; }

TEST(BatchReprTest, Header) {
  std::string repr = Repr("");
  EXPECT_TRUE(IsEmpty(repr));
  auto r = Read(repr);
  auto n = r.Next();
  ASSERT_OK(n);
  EXPECT_FALSE(n->has_value());

  SetSeqNum(repr, 0x0102030405060708);
  SetCount(repr, 0x0a0b0c0d);
  EXPECT_EQ(repr, "\x08\x07\x06\x05\x04\x03\x02\x01\x0d\x0c\x0b\x0a"s);
  auto h = ReadHeader(repr);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->seq_num, 0x0102030405060708u);
  EXPECT_EQ(h->count, 0x0a0b0c0du);
  EXPECT_EQ(ReadSeqNum(repr), 0x0102030405060708u);
  // 11 bytes are one short of a header, while the next check shows that ReadSeqNum needs just the
  // first 8.
  EXPECT_FALSE(ReadHeader(repr.substr(0, 11)));
  EXPECT_EQ(ReadSeqNum(repr.substr(0, 8)), 0x0102030405060708u);
  EXPECT_FALSE(IsEmpty(repr + "\x00"s));
}

TEST(BatchReprTest, ReadsRecordsInOrder) {
  std::string key128(128, 'k');
  // The RANGEDEL literal is split after \x01 because a hex escape takes as many hex digits as
  // follow, and the key byte "a" is one. The last key's length, 0x80 0x01, is 0 + (1 << 7) = 128.
  std::string repr = Repr(
      "\x01\x01k\x01v"s  // SET k v
      "\x00\x01k"s       // DEL k
      "\x03\x03log"s     // LOGDATA: key only
      "\x0f\x01"
      "a\x01z"s        // RANGEDEL [a, z)
      "\x02\x00\x00"s  // MERGE, empty key and value
      "\x15\x80\x01"s +
      key128 + "\x00"s);  // RANGEKEYSET, 128-byte key
  Reader r = Read(repr);
  struct Want {
    InternalKeyKind kind;
    std::string key;
    std::optional<std::string> value;
  };
  const Want want[] = {
      {InternalKeyKind::kSet, "k", "v"},
      {InternalKeyKind::kDelete, "k", std::nullopt},
      {InternalKeyKind::kLogData, "log", std::nullopt},
      {InternalKeyKind::kRangeDelete, "a", "z"},
      {InternalKeyKind::kMerge, "", ""},
      {InternalKeyKind::kRangeKeySet, key128, ""},
  };
  for (const Want& w : want) {
    auto e = r.Next();
    ASSERT_OK(e);
    ASSERT_TRUE(e->has_value());
    EXPECT_EQ((*e)->kind, w.kind);
    EXPECT_EQ((*e)->key, w.key);
    EXPECT_EQ((*e)->value, w.value);
  }
  auto end = r.Next();
  ASSERT_OK(end);
  EXPECT_FALSE(end->has_value());
}

TEST(BatchReprTest, MalformedRecordsAreCorruption) {
  // The moved flag says whether the failure empties the reader; an unknown kind leaves it in
  // place. The last case has the largest length, 0xffffffff: four groups of 0x7f and a fifth byte
  // of 0x0f, with no bytes behind it.
  const struct {
    std::string records;
    std::string message;
    bool moved;
  } cases[] = {
      {"\x19\x01k"s, "invalid key kind 0x19: varnel: invalid batch", false},
      {"\xff"s, "invalid key kind 0xff: varnel: invalid batch", false},
      {"\x00"s, "decoding user key: varnel: invalid batch", true},
      {"\x00\x02k"s, "decoding user key: varnel: invalid batch", true},
      {"\x01\x80"s, "decoding user key: varnel: invalid batch", true},  // varint ends early
      {"\x01\x01k\x05vvv"s, "decoding SET value: varnel: invalid batch", true},
      {"\x17\x01k"s, "decoding DELSIZED value: varnel: invalid batch", true},
      {"\x01\x01k\xff\xff\xff\xff\x0f"s, "decoding SET value: varnel: invalid batch", true},
  };
  for (const auto& c : cases) {
    // The reader holds views into repr, so the string needs a name that lives through the checks.
    std::string repr = Repr(c.records);
    Reader r = Read(repr);
    auto e = r.Next();
    ASSERT_FALSE(e) << "accepted " << c.message;
    EXPECT_EQ(e.error().Message(), c.message);
    EXPECT_TRUE(base::IsCorruptionError(e.error()));
    EXPECT_TRUE(errors::Is(e.error(), ErrInvalidBatch()));
    platform::Error outer = errors::Wrap(e.error(), "replaying 000004.log");
    EXPECT_TRUE(base::IsCorruptionError(outer)) << "the mark survives wrapping";
    EXPECT_EQ(r.rest().empty(), c.moved);
  }
}

TEST(BatchReprTest, DecodeStr) {
  // The decoded views point into the input, so every input outlives its checks.
  const std::string in1 = "\x80\x01"s + std::string(128, 'x') + "tail";
  auto d = DecodeStr(in1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->str.size(), 128u);
  EXPECT_EQ(d->rest, "tail");
  // Of a fifth varint byte only the low four bits count: 0xf1 contributes 1 << 28.
  const std::string in2 = "\x80\x80\x80\x80\xf1"s;
  EXPECT_FALSE(DecodeStr(in2)) << "a 2^28-byte length cannot fit";
  // The low four bits of 0xf0 are zero, so the length is 0. Its high bit does not ask for a sixth
  // byte, and "abc" is left over.
  const std::string in3 =
      "\x80\x80\x80\x80\xf0"
      "abc"s;
  d = DecodeStr(in3);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->str, "");
  EXPECT_EQ(d->rest, "abc");
  EXPECT_FALSE(DecodeStr(""));
  const std::string in4 = "\x80\x80"s;
  EXPECT_FALSE(DecodeStr(in4));
}

}  // namespace
}  // namespace varnel::batchrepr
