/*
 * Pins down how table properties are encoded, stored and read back, with byte-exact expectations
 * for each entry checked. The encoding tests call AccumulateProps and look entries up by name
 * through Value, while the round trip writes the same sample through a row or a columnar block,
 * depending on the table format. The remaining tests feed single entries to LoadEntry, compare
 * printed text, scale counts for virtual tables and check attribute bit sets. A recurring concern
 * is telling a stored zero from an entry that is absent.
 */
#include "varnel/sstable/properties.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/rowblk/iter.h"

namespace varnel::sstable {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Scans in order and returns the first match. A missing name gives a marker instead of an empty
// string, so a test can tell an absent entry from one stored with an empty value.
std::string Value(const Entries& e, std::string_view name) {
  for (const auto& [k, v] : e) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Mixes the cases the encoders treat differently: a count above 127 that needs two varint bytes, a
// zero that is still stored (top_level_index_size), and zeros left at their defaults that are
// dropped.
Properties Sample() {
  Properties p;
  p.num_entries = 300;
  p.raw_key_size = 5000;
  p.raw_value_size = 1;
  p.num_deletions = 7;
  p.num_range_deletions = 2;
  p.num_sized_deletions = 1;
  p.raw_point_tombstone_key_size = 40;
  p.raw_point_tombstone_value_size = 9;
  p.num_data_blocks = 3;
  p.index_type = kIndexTypeTwoLevel;
  p.index_partitions = 3;
  p.top_level_index_size = 0;
  p.comparer_name = "leveldb.BytewiseComparator";
  p.merger_name = "varnel.concatenate";
  p.is_strict_obsolete = true;
  p.num_values_in_value_blocks = 5;
  p.compression_name = "Snappy";
  p.user_properties["obsolete-key"] = std::string(1, '\0');
  // Shares its name with a built-in property, so the accumulated entries must resolve the clash.
  p.user_properties["rocksdb.num.entries"] = "collector's";
  return p;
}

TEST(Properties, Encodings) {
  const Entries e = Sample().AccumulateProps(TableFormat::kVarnelV7);
  EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));
  // Varints put the low seven bits first: 300 is 2 * 128 + 44, so the bytes are 44 | 0x80 = 0xac,
  // then 0x02.
  EXPECT_EQ(Value(e, "rocksdb.num.entries"), "\xac\x02");  // the built-in value wins
  // The index type is a fixed four-byte little-endian number, not a varint. The explicit length
  // keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(Value(e, "rocksdb.block.based.table.index.type"), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(Value(e, "varnel.obsolete.is_strict"), "1");
  // Stored although zero, because the sample has a partitioned two-level index.
  // RangeKeysAndIndexShape checks that the same zero is left out when no such index is set.
  EXPECT_EQ(Value(e, "rocksdb.top-level.index.size"), std::string(1, '\0'));
  EXPECT_EQ(Value(e, "rocksdb.index.partitions"), "\x03");
  EXPECT_EQ(Value(e, "varnel.raw.point-tombstone.key.size"), "\x28");
  EXPECT_EQ(Value(e, "obsolete-key"), std::string(1, '\0'));
  // Zero-valued optional properties are not stored; zero counts that are always stored are.
  EXPECT_EQ(Value(e, "varnel.num.value-blocks"), "<absent>");
  EXPECT_EQ(Value(e, "rocksdb.merge.operands"), std::string(1, '\0'));
  EXPECT_EQ(Value(e, "varnel.num.range-key-sets"), "<absent>");
  EXPECT_EQ(Value(e, "rocksdb.column.family.id"), "<absent>");
}

TEST(Properties, RangeKeysAndIndexShape) {
  Properties p;
  p.num_range_key_sets = 1;
  const Entries e = p.AccumulateProps(TableFormat::kVarnelV7);
  // One range key set is enough to store the whole group, so the four properties that are still
  // zero must be present too.
  for (const char* n :
       {"varnel.num.range-key-dels", "varnel.num.range-key-sets", "varnel.num.range-key-unsets",
        "varnel.raw.range-key.key.size", "varnel.raw.range-key.value.size"}) {
    EXPECT_NE(Value(e, n), "<absent>") << n;
  }
  EXPECT_EQ(Value(e, "rocksdb.index.partitions"), "<absent>");
  EXPECT_EQ(Value(e, "rocksdb.top-level.index.size"), "<absent>");
  EXPECT_EQ(p.ToAttributes().String(), "[RangeKeySets]");
}

TEST(Properties, CompatibilityEntriesOfRowFormats) {
  Properties p;
  p.raw_point_tombstone_key_size = 4;
  p.raw_point_tombstone_value_size = 8;
  for (TableFormat f : {TableFormat::kLevelDB, TableFormat::kRocksDBv2}) {
    // Both formats drop the tombstone key size but keep the value size, and add compatibility
    // entries that kVarnelV1 no longer has.
    const Entries e = p.AccumulateProps(f);
    EXPECT_EQ(Value(e, "varnel.raw.point-tombstone.key.size"), "<absent>");
    EXPECT_EQ(Value(e, "varnel.raw.point-tombstone.value.size"), "\x08");
    // A varint of 2147483647: four bytes of 0xff carry 28 one bits and the final 0x07 carries
    // three more, 31 in all.
    EXPECT_EQ(Value(e, "rocksdb.column.family.id"), "\xff\xff\xff\xff\x07");
    EXPECT_EQ(Value(e, "rocksdb.format.version"), std::string(1, '\0'));
    // Loading them back adds nothing to the user properties.
    Properties l;
    for (const auto& [k, v] : e) l.LoadEntry(k, v);
    EXPECT_TRUE(l.user_properties.empty());
  }
  EXPECT_EQ(Value(p.AccumulateProps(TableFormat::kVarnelV1), "rocksdb.column.family.id"),
            "<absent>");
}

TEST(Properties, RoundTripRowAndColumnar) {
  const Properties p = Sample();
  // One format from each side of the switch at kVarnelV7, so both the row and the columnar writer
  // and loader are exercised.
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    Properties l;
    if (f < TableFormat::kVarnelV7) {
      rowblk::Writer w;
      w.restart_interval = kPropertiesBlockRestartInterval;
      ASSERT_OK(p.SaveToRowWriter(f, &w));
      ASSERT_OK(l.LoadFromRowBlock(w.Finish()));
    } else {
      colblk::KeyValueBlockWriter w;
      w.Init();
      p.SaveToColWriter(f, &w);
      ASSERT_OK(l.LoadFromColumnarBlock(w.Finish(w.Rows())));
    }
    EXPECT_EQ(l.num_entries, 300u);
    EXPECT_EQ(l.raw_key_size, 5000u);
    EXPECT_EQ(l.index_type, kIndexTypeTwoLevel);
    EXPECT_TRUE(l.is_strict_obsolete);
    EXPECT_EQ(l.comparer_name, "leveldb.BytewiseComparator");
    EXPECT_EQ(l.num_values_in_value_blocks, 5u);
    // Only the name without a clash comes back as a user property; "rocksdb.num.entries" was
    // written with the built-in value and is loaded into num_entries.
    EXPECT_EQ(
        l.user_properties,
        (std::map<std::string, std::string, std::less<>>{{"obsolete-key", std::string(1, '\0')}}));
    // The loaded bit records that an entry was present, even with value zero. The zero
    // num_value_blocks was never written, so its bit stays clear.
    EXPECT_TRUE(l.loaded.test(static_cast<size_t>(PropField::kTopLevelIndexSize)));
    EXPECT_FALSE(l.loaded.test(static_cast<size_t>(PropField::kNumValueBlocks)));
    // A loaded zero prints; the same zero set in memory does not.
    EXPECT_NE(l.String().find("rocksdb.top-level.index.size: 0\n"), std::string::npos);
    EXPECT_EQ(p.String().find("rocksdb.top-level.index.size"), std::string::npos);
  }
}

// A columnar block whose header claims billions of rows stored in no bytes loads at once, as the
// one empty pair all its rows are.
TEST(Properties, ColumnarBlockOfManyEmptyRows) {
  colblk::KeyValueBlockWriter w;
  w.Init();
  w.AddKV("", "");
  const std::string one_row(w.Finish(w.Rows()));
  std::string b = one_row;
  // Only the row count in the header is patched; the column data still describes a single empty
  // pair. A loader that visited each claimed row would take two billion steps.
  colblk::Header h = colblk::Header::Decode(b.data());
  h.rows = 2'000'000'000;
  h.Encode(b.data());
  Properties one, many;
  ASSERT_OK(one.LoadFromColumnarBlock(one_row));
  ASSERT_OK(many.LoadFromColumnarBlock(b));
  EXPECT_EQ(many.String(), one.String());
  EXPECT_EQ(many.user_properties, one.user_properties);
}

TEST(Properties, LoadDecoding) {
  struct Case {
    std::string name, value;
    std::function<bool(const Properties&)> check;
  };
  // Malformed varints decode to zero: an empty value, a lone 0x80 whose continuation is missing,
  // and eleven 0xff bytes, more than a 64-bit varint can have. Bytes after a complete number are
  // ignored, so "\x05zz" is 5. The index type needs four bytes, so a single one gives 0. Only "1"
  // counts as true, and a recognized name such as "rocksdb.creation.time" does not end up among
  // the user properties.
  const std::vector<Case> cases = {
      {"varnel.obsolete.is_strict", "true", [](auto& p) { return !p.is_strict_obsolete; }},
      {"varnel.obsolete.is_strict", "1", [](auto& p) { return p.is_strict_obsolete; }},
      {"rocksdb.num.entries", "", [](auto& p) { return p.num_entries == 0; }},
      {"rocksdb.num.entries", "\x80", [](auto& p) { return p.num_entries == 0; }},
      {"rocksdb.num.entries", std::string(11, '\xff'), [](auto& p) { return p.num_entries == 0; }},
      {"rocksdb.num.entries", "\x05zz", [](auto& p) { return p.num_entries == 5; }},
      {"rocksdb.block.based.table.index.type", "\x02", [](auto& p) { return p.index_type == 0; }},
      {"rocksdb.block.based.table.index.type", std::string("\x02\0\0\0\x09", 5),
       [](auto& p) { return p.index_type == 2; }},
      {"rocksdb.creation.time", "x", [](auto& p) { return p.user_properties.empty(); }},
      {"my.prop", "v", [](auto& p) { return p.user_properties.at("my.prop") == "v"; }},
  };
  for (const Case& c : cases) {
    Properties p;
    // Starts away from zero, so the malformed cases show that loading overwrites the field instead
    // of leaving it alone.
    p.num_entries = 99;
    p.LoadEntry(c.name, c.value);
    EXPECT_TRUE(c.check(p)) << c.name << " " << c.value;
  }
}

TEST(Properties, String) {
  Properties set;
  set.num_entries = 0;
  set.data_size = 12;
  set.user_properties["b"] = "text";
  // Not printable text, so it is expected as hex. User properties follow the built-in ones in name
  // order, hence "a" before "b" although "b" was added first.
  set.user_properties["a"] = std::string("\x01\xff", 2);
  EXPECT_EQ(set.String(), "rocksdb.data.size: 12\na: hex:01ff\nb: text\n");
  Properties loaded;
  // Unlike the zero assigned to num_entries above, this one arrives through LoadEntry, which marks
  // it as loaded and makes it print.
  loaded.LoadEntry("rocksdb.num.entries", std::string(1, '\0'));
  loaded.LoadEntry("varnel.obsolete.is_strict", "0");
  EXPECT_EQ(loaded.String(), "rocksdb.num.entries: 0\nvarnel.obsolete.is_strict: false\n");
  CommonProperties c;
  c.num_entries = 3;
  c.compression_name = "Snappy";
  EXPECT_EQ(c.String(), "rocksdb.num.entries: 3\nrocksdb.compression: Snappy\n");
}

TEST(Properties, ScaledDeletionsCountEachKindOnce) {
  Properties p;
  p.num_entries = 1000;
  p.num_deletions = 100;  // 70 point (10 of them sized) and 30 range deletions
  p.num_range_deletions = 30;
  p.num_sized_deletions = 10;
  p.num_data_blocks = 1;
  p.compression_name = "Snappy";
  // A virtual table as large as its backing leaves every count unchanged.
  for (auto [backing, size] : {std::pair<uint64_t, uint64_t>{100, 100}, {50, 100}}) {
    CommonProperties c = p.GetScaledProperties(backing, size);
    EXPECT_EQ(c.num_deletions, 100u);
    EXPECT_EQ(c.num_entries, 1000u);
    EXPECT_EQ(c.compression_name, "Snappy");
  }
  // A tenth: 7 point + 3 range deletions; a non-zero count never scales to zero.
  CommonProperties c = p.GetScaledProperties(1000, 100);
  // Point and range deletions are scaled apart and then added: (100 - 30) / 10 = 7 and 30 / 10 =
  // 3. Adding num_range_deletions to an unreduced num_deletions would give 13.
  EXPECT_EQ(c.num_deletions, 10u);
  EXPECT_EQ(c.num_sized_deletions, 1u);
  // One block scaled by a tenth would round down to 0, but is held at 1.
  EXPECT_EQ(c.num_data_blocks, 1u);
  EXPECT_EQ(p.GetScaledProperties(1000, 0).num_entries, 1u);  // size 0 counts as 1
}

TEST(Attributes, Ops) {
  // Two bits are set, 0x10 and 0x01. Has needs all the bits asked for, so 0x03 fails on the
  // missing 0x02, while Intersects is content with the shared 0x01.
  const Attributes a(0x11);
  EXPECT_EQ(a.String(), "[ValueBlocks,RangeDels]");
  EXPECT_EQ(Attributes().String(), "[]");
  EXPECT_TRUE(a.Has(Attributes(0x01)));
  EXPECT_FALSE(a.Has(Attributes(0x03)));
  EXPECT_TRUE(a.Intersects(Attributes(0x03)));
  EXPECT_EQ(Sample().ToAttributes().String(), "[ValueBlocks,RangeDels,TwoLevelIndex,PointKeys]");
}

}  // namespace
}  // namespace varnel::sstable
