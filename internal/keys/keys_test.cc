/*
 * Pins the key layout by comparing builder output with hand-written hex, then checks sort order,
 * prefix bounds, parser limits and name folding. The refusal cases are mostly chosen to break one
 * condition at a time, so that a loosened check shows up.
 */
#include "internal/keys/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testutil/testutil.h"

namespace korvane::keys {
namespace {

// Iterates as unsigned char so that c >> 4 stays within 0 to 15; a negative char would index
// before the digit table.
std::string Hex(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Takes ints so that values such as 0xFF need no cast at the call, and zero bytes are kept where a
// C string would end.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Changing an expected string here means changing the stored key format. Integers appear at full
// width: 3600000 is 36ee80 in hex, padded to 8 bytes.
TEST(KeysTest, BuildersLayOutEveryKeyspace) {
  const std::string uuid(16, '\x11');
  struct Case {
    std::string got;
    std::string want_hex;
  } cases[] = {
      {NamespacePrefix(), "016e"},
      {Namespace("game"), "016e" + Hex("game")},
      {Collection(256, "stats"), "016300000100" + Hex("stats")},
      {RecordPrefix(1, 2), "020000000100000002"},
      {Record(1, 2, "id"), "020000000100000002" + Hex("id")},
      {IndexEntry(1, 2, "coins", 0x8000000000000005, "k"),
       "03000000010000000205" + Hex("coins") + "8000000000000005" + Hex("k")},
      {Token("abc"), "04" + Hex("abc")},
      {Meta("format"), "05" + Hex("format")},
      {Lease(uuid), "06" + Hex(uuid)},
      {Transaction("tx"), "0774" + Hex("tx")},
      {TransactionExpiry(258, ""), "07650000000000000102"},
      {Change(0x0102), "080000000000000102"},
      {AppendChange("ab", 1), Hex("ab") + "080000000000000001"},
      {HistoryEntry(1, 2, "id", 3), "0900000001000000020002" + Hex("id") + "0000000000000003"},
      {HistoryHours(1, 3600000), "0a01000000000036ee80"},
      {Field(1, 2, "id", "f"), "0c00000001000000020002" + Hex("id") + Hex("f")},
      {PlayerEntry(uuid), "0d70" + Hex(uuid)},
      {PlayerName("Steve", uuid), "0d6e" + Hex("steve") + "00" + Hex(uuid)},
      {PlayerNamePrefix("STe"), "0d6e" + Hex("ste")},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), c.want_hex);

  // A 512-byte suffix carries the length 02 00.
  std::string long_suffix(512, 'x');
  // Offset 9 follows the keyspace byte and the two 4-byte ids.
  EXPECT_EQ(Hex(HistoryPrefix(1, 2, long_suffix).substr(9, 2)), "0200");
  EXPECT_EQ(Hex(FieldPrefix(1, 2, long_suffix).substr(9, 2)), "0200");
}

TEST(KeysTest, IdsSortBigEndian) {
  // Collection 1 of namespace 256 sorts after every collection of namespace 255.
  EXPECT_LT(RecordPrefix(255, 0xFFFFFFFF), RecordPrefix(256, 1));
  // Each byte is two hex digits, so digits 2 to 9 are key bytes 1 to 4, the namespace id.
  EXPECT_EQ(Hex(RecordPrefix(256, 1)).substr(2, 8), "00000100");
}

TEST(KeysTest, HistoryHourAndHeadDropTheKeyspaceByte) {
  std::string rec = Record(1, 2, "id");
  auto hour = HistoryHour(kTierDownsampled, 7200000, rec);
  ASSERT_OK(hour);
  EXPECT_EQ(Hex(*hour),
            "0a01"
            "00000000006ddd00" +
                Hex(rec.substr(1)));
  auto parts = ParseHistoryHour(*hour);
  ASSERT_OK(parts);
  EXPECT_EQ(parts->hour_ms, 7200000);
  // The parser puts back the 02 byte that the mark left out, so the whole record key returns.
  EXPECT_EQ(parts->record_key, rec);

  auto head = HistoryHead(rec);
  ASSERT_OK(head);
  EXPECT_EQ(Hex(*head), "0b" + Hex(rec.substr(1)));

  // An empty record key has no tail to keep.
  EXPECT_FALSE(HistoryHour(0, 0, "").has_value());
  EXPECT_FALSE(HistoryHead("").has_value());
}

// Covers a plain increment, trailing FF bytes that are dropped (05 FF FF gives 06), and prefixes
// with no upper bound.
TEST(KeysTest, PrefixEnd) {
  struct Case {
    std::string prefix;
    std::optional<std::string> want;
  } cases[] = {
      {Bytes({0x08}), Bytes({0x09})},
      {Bytes({0x01, 0x63}), Bytes({0x01, 0x64})},
      {Bytes({0x01, 0x6e}), Bytes({0x01, 0x6f})},
      {Bytes({0x05, 0x72, 0xFF}), Bytes({0x05, 0x73})},
      {Bytes({0x05, 0xFF, 0xFF}), Bytes({0x06})},
      {Bytes({0xFF}), std::nullopt},
      {Bytes({0xFF, 0xFF}), std::nullopt},
      {"", std::nullopt},
  };
  // The hex of the prefix names the failing case, since the raw bytes are hard to read in test
  // output.
  for (const Case& c : cases) EXPECT_EQ(PrefixEnd(c.prefix), c.want) << Hex(c.prefix);
}

TEST(KeysTest, ParsersAcceptTheirKeysAndRefuseOthers) {
  // A bare 9-byte record prefix has an empty suffix; 8 bytes or another keyspace fail.
  auto suffix = RecordKeyFrom(RecordPrefix(1, 2));
  ASSERT_OK(suffix);
  // Only the view's size is read, because the temporary key it pointed into is already gone.
  EXPECT_TRUE(suffix->empty());
  // The parsed parts are views into the key, which must outlive them.
  const std::string record = Record(7, 9, "abc");
  auto split = SplitRecord(record);
  ASSERT_OK(split);
  EXPECT_EQ(split->ns, 7u);
  EXPECT_EQ(split->coll, 9u);
  EXPECT_EQ(split->suffix, "abc");
  // The first key is one byte too short; the second is 10 bytes long and fails only on its
  // keyspace byte.
  for (const std::string& bad : {RecordPrefix(1, 2).substr(0, 8), Token("123456789")}) {
    EXPECT_EQ(RecordKeyFrom(bad).error().Message(), "keys: not a record key");
    EXPECT_EQ(SplitRecord(bad).error().Message(), "keys: not a record key");
  }

  std::string prefix = IndexPrefix(1, 2, "coins");
  const std::string index_entry = IndexEntry(1, 2, "coins", 42, "");
  auto entry = ParseIndexEntry(prefix.size(), index_entry);
  ASSERT_OK(entry);
  EXPECT_EQ(entry->value, 42u);
  EXPECT_TRUE(entry->suffix.empty());
  // Seven bytes after the prefix are one short of a value.
  EXPECT_EQ(ParseIndexEntry(prefix.size(), prefix + std::string(7, '\0')).error().Message(),
            "keys: short index entry");
  // A key shorter than the prefix itself must be refused before any subtraction of lengths.
  EXPECT_FALSE(ParseIndexEntry(prefix.size(), "x").has_value());

  EXPECT_EQ(*ChangeSeq(Change(77)), 77u);
  // One extra byte is enough to refuse the key, because the length must be exactly 9.
  EXPECT_EQ(ChangeSeq(Change(77) + "x").error().Message(), "keys: not a change log key");

  EXPECT_EQ(*HistoryEntryNumber(HistoryEntry(1, 2, "", 5)), 5u);
  // An empty suffix makes the shortest accepted key, 19 bytes, so 18 is just below the limit.
  EXPECT_EQ(HistoryEntryNumber(HistoryEntry(1, 2, "", 5).substr(0, 18)).error().Message(),
            "keys: not a history key");
  // This key has the right keyspace byte but only 10 bytes, with no record tail.
  EXPECT_EQ(ParseHistoryHour(HistoryHours(0, 1)).error().Message(),
            "keys: not a history hour mark");

  auto id = TransactionIDFromExpiry(TransactionExpiry(5, ""));
  ASSERT_OK(id);
  EXPECT_TRUE(id->empty());
  // The temporary key lives until the comparison ends, so the view is still valid here.
  EXPECT_EQ(*TransactionIDFromExpiry(TransactionExpiry(5, "tx")), "tx");
  // Twelve bytes in the right keyspace: only the 't' in second place causes the refusal.
  EXPECT_EQ(TransactionIDFromExpiry(Transaction("0123456789")).error().Message(),
            "keys: not a transaction expiry key");
}

TEST(KeysTest, PlayerNamesFoldCaseButKeepUuidsApart) {
  std::string a(16, '\x01'), b(16, '\x02');
  // Eight bytes cover the two leading bytes, five folded letters and the zero byte; the players
  // differ from the next byte on.
  EXPECT_EQ(PlayerName("Notch", a).substr(0, 8), PlayerName("nOTCH", b).substr(0, 8));
  EXPECT_NE(PlayerName("Notch", a), PlayerName("nOTCH", b));
  EXPECT_TRUE(PlayerName("Notch", a).starts_with(PlayerNamePrefix("NO")));
}

}  // namespace
}  // namespace korvane::keys
