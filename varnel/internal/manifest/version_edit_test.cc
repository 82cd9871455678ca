/*
 * Checks the encoding and decoding of manifest edits from both directions. RandKey, RandTable and
 * RandEdit build valid random edits, which one test sends through Encode and Decode and another
 * damages before decoding. U, B and K write records byte by byte without using Encode, so
 * malformed fields and older table tags can be given to Decode directly. The random tests take
 * their seed from gtest, so the same seed replays the same edits.
 */
#include "varnel/internal/manifest/version_edit.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::manifest {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// Gives 1 to 6 lowercase letters, so a key is never empty but may repeat within an edit.
std::string RandKey(std::mt19937& rng) {
  std::string k;
  for (int n = 1 + int(rng() % 6); n > 0; n--) k.push_back(char('a' + rng() % 26));
  return k;
}

NewTableEntry RandTable(std::mt19937& rng, uint64_t num) {
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = rng() % 100000;
  t->smallest_seq_num = rng() % 100;
  t->largest_seq_num = t->smallest_seq_num + rng() % 100;
  t->largest_seq_num_absolute = t->largest_seq_num;
  std::string a = RandKey(rng), b = RandKey(rng);
  // Ordering the two keys lets a serve as the smallest bound and b as the largest.
  if (b < a) std::swap(a, b);
  // Ranges are forced on when points are off, so each table has at least one kind of key and
  // therefore bounds to encode.
  bool points = rng() % 4 != 0, ranges = !points || rng() % 2 == 0;
  if (points) {
    t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, t->smallest_seq_num, InternalKeyKind::kSet),
                            MakeInternalKey(b, t->largest_seq_num, InternalKeyKind::kDelete));
  }
  if (ranges) {
    t->ExtendRangeKeyBounds(
        Cmp(), MakeInternalKey(RandKey(rng), 3, InternalKeyKind::kRangeKeySet),
        base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, RandKey(rng) + "z"));
  }
  t->marked_for_compaction = rng() % 3 == 0;
  if (rng() % 3 == 0) t->creation_time = int64_t(rng());
  // Levels run from 0 to 6, because Decode refuses level 7 and above.
  NewTableEntry e{int(rng() % 7), t, base::DiskFileNum(0)};
  if (rng() % 3 == 0) {
    t->is_virtual = true;
    // The 1 added keeps the number in 1 to 1000, since 0 would mean a physical table.
    e.backing_file_num = base::DiskFileNum(rng() % 1000 + 1);
    if (rng() % 2) t->synthetic_prefix_and_suffix.prefix = "pre";
    if (rng() % 2) t->synthetic_prefix_and_suffix.suffix = "@7";
  } else {
    t->InitPhysicalBacking();
  }
  if (rng() % 3 == 0) {
    for (int i = 1 + int(rng() % 3); i > 0; i--) {
      t->blob_references.push_back({base::BlobFileID(rng() % 50), rng() % 1000, 0});
    }
    // The depth lies between 1 and the number of references; the loop above has added at least
    // one, so the modulus is never zero.
    t->blob_reference_depth = 1 + int64_t(rng() % t->blob_references.size());
  }
  return e;
}

// Each scalar is set by chance, so the encoder meets both absent and present fields. Sizes taken
// from a bare rng() can reach 32 bits, which makes uvarints of up to five bytes.
VersionEdit RandEdit(std::mt19937& rng) {
  VersionEdit ve;
  if (rng() % 2) ve.comparer_name = "leveldb.BytewiseComparator";
  if (rng() % 2) ve.min_unflushed_log_num = base::DiskFileNum(rng() % 100);
  if (rng() % 4 == 0) ve.obsolete_prev_log_num = rng() % 100;
  if (rng() % 2) ve.next_file_num = rng() % 10000;
  if (rng() % 2) ve.last_seq_num = rng();
  for (int i = int(rng() % 4); i > 0; i--) {
    // Two draws of the same level and number fall on one map key, so the edit may hold fewer
    // deletions than the loop made.
    ve.deleted_tables[{int(rng() % 7), base::TableNum(rng() % 1000)}] = nullptr;
  }
  for (int i = int(rng() % 4); i > 0; i--)
    ve.new_tables.push_back(RandTable(rng, 1000 + rng() % 1000));
  for (int i = int(rng() % 3); i > 0; i--) {
    auto b = std::make_shared<TableBacking>();
    b->disk_file_num = base::DiskFileNum(rng() % 1000);
    b->size = rng();
    ve.created_backing_tables.push_back(b);
  }
  for (int i = int(rng() % 3); i > 0; i--)
    ve.removed_backing_tables.push_back(base::DiskFileNum(rng() % 1000));
  for (int i = int(rng() % 3); i > 0; i--) {
    auto p = std::make_shared<PhysicalBlobFile>();
    p->file_num = base::DiskFileNum(rng() % 1000);
    p->size = rng();
    p->value_size = rng();
    p->creation_time = rng();
    ve.new_blob_files.push_back({base::BlobFileID(rng() % 1000), p});
  }
  for (int i = int(rng() % 3); i > 0; i--) {
    ve.deleted_blob_files[{base::BlobFileID(rng() % 100), base::DiskFileNum(rng() % 100)}] =
        nullptr;
  }
  return ve;
}

TEST(VersionEdit, RandomRoundTrips) {
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  for (int i = 0; i < 2000; i++) {
    VersionEdit ve = RandEdit(rng);
    std::string enc;
    ASSERT_OK(ve.Encode(&enc));
    VersionEdit got;
    Error err = got.Decode(enc);
    ASSERT_OK(err) << err.Message() << "\n" << ve.DebugString(base::FormatBytes);
    EXPECT_EQ(got.DebugString(base::FormatBytes), ve.DebugString(base::FormatBytes));
    std::string again;
    ASSERT_OK(got.Encode(&again));
    EXPECT_EQ(again, enc);
    // These fields are compared on the structs themselves, so a mismatch shows even if the text
    // does not print it. A decoded virtual table has only its backing's number, while a physical
    // one already has a backing object.
    for (size_t j = 0; j < got.new_tables.size(); j++) {
      const NewTableEntry& e = got.new_tables[j];
      EXPECT_EQ(e.meta->is_virtual, e.meta->table_backing == nullptr);
      EXPECT_EQ(e.backing_file_num, ve.new_tables[j].backing_file_num);
      EXPECT_EQ(e.meta->marked_for_compaction, ve.new_tables[j].meta->marked_for_compaction);
      EXPECT_EQ(e.meta->blob_references, ve.new_tables[j].meta->blob_references);
    }
  }
}

TEST(VersionEdit, EdgeEncodings) {
  VersionEdit empty;
  std::string enc;
  ASSERT_OK(empty.Encode(&enc));
  // An edit with nothing set writes no bytes at all, and the empty record is valid input too.
  EXPECT_EQ(enc, "");
  ASSERT_OK(VersionEdit().Decode(""));

  VersionEdit snap;
  snap.comparer_name = "c";
  enc.clear();
  ASSERT_OK(snap.Encode(&enc));
  // The bytes are tag 1, length 1, "c", tag 4, value 0: with a comparer name set, a zero last
  // sequence number is still written. The literal is split because "\x01c" would read as a single
  // hex escape, and the length 5 is given because of the trailing NUL.
  EXPECT_EQ(enc, std::string("\x01\x01"
                             "c\x04\x00",
                             5));

  // Range keys and no custom field: tag 104 with only the end of the block.
  VersionEdit r;
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(5);
  t->ExtendRangeKeyBounds(Cmp(), MakeInternalKey("a", 1, InternalKeyKind::kRangeKeySet),
                          base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "b"));
  t->creation_time = 1700000000;
  r.new_tables.push_back({1, t, {}});
  enc.clear();
  ASSERT_OK(r.Encode(&enc));
  VersionEdit got;
  ASSERT_OK(got.Decode(enc));
  EXPECT_EQ(got.String(),
            "  add-table:     L1 000005:[a#1,RANGEKEYSET-b#inf,RANGEKEYSET] "
            "(2023-11-14T22:13:20Z)\n");
  EXPECT_FALSE(got.new_tables[0].meta->has_point_keys);
  EXPECT_EQ(got.new_tables[0].meta->bound_type_smallest, TableMetadata::kBoundTypeRange);

  // A bad bound type fails and leaves the sink untouched.
  t->bound_type_smallest = 0;
  enc = "x";
  EXPECT_TRUE(r.Encode(&enc));
  EXPECT_EQ(enc, "x");

  // Deleted tables print sorted.
  VersionEdit d;
  // Map order compares the level first and then the number, so 9 on level 3 comes after 20 on
  // level 1.
  d.deleted_tables[{3, base::TableNum(9)}] = nullptr;
  d.deleted_tables[{1, base::TableNum(20)}] = nullptr;
  d.deleted_tables[{1, base::TableNum(4)}] = nullptr;
  EXPECT_EQ(d.String(),
            "  del-table:     L1 000004\n  del-table:     L1 000020\n  del-table:     L3 000009\n");
}

// Writes a uvarint, seven bits at a time from the low end, with the high bit set on every byte but
// the last. For 500 the first byte is 0xF4, v becomes 3, and 0x03 ends it.
std::string U(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(char(v | 0x80));
    v >>= 7;
  }
  s.push_back(char(v));
  return s;
}
std::string B(std::string_view s) { return U(s.size()) + std::string(s); }
// The length prefix covers the user key and the 8-byte trailer, so "a" gives a length of 9.
std::string K(std::string_view user, uint64_t trailer) {
  std::string k(user);
  for (int i = 0; i < 8; i++) k.push_back(char(trailer >> (8 * i)));
  return B(k);
}

TEST(VersionEdit, DamagedRecords) {
  // The prefix stops after the two sequence numbers, so each case must add its own custom fields
  // and the closing tag 1.
  const std::string new_table = U(103) + U(1) + U(7) + U(10) + K("a", 0x101) + K("b", 0x101) +
                                U(1) + U(1);  // then custom fields
  // Custom tags 65 and 70 have bit 0x40 and must fail, while 5 lacks it and is skipped. The blob
  // case claims a billion references but runs out of bytes in the second. Only "\x83", a tag cut
  // off in the middle, expects an error that is not corruption.
  struct Case {
    std::string rec;
    std::string want;  // "" decodes
    bool corruption = true;
  } cases[] = {
      {U(3), "varnel: corrupt manifest: failed to read uvarint"},
      {U(1) + U(5), "varnel: corrupt manifest: failed to read 5 bytes"},
      {U(1) + U(500) + "abc", "varnel: corrupt manifest: failed to read 500 bytes"},
      {U(6) + U(7) + U(1), "varnel: corrupt manifest: level 7 >= 7"},
      {U(104) + U(1) + U(7) + U(10) + "\x02",
       "new-file-4-range-keys: table without point keys has point key bounds: marker=2"},
      {new_table + U(2) + B("\x01\x01") + U(1), "new-file4: need-compaction field wrong size"},
      {new_table + U(6) + B(U(5) + "x") + U(1), "new-file4: invalid file creation time"},
      {new_table + U(65) + U(1), "new-file4: path-id field not supported"},
      {new_table + U(70) + B("x") + U(1), "new-file4: custom field not supported: 70"},
      {new_table + U(5) + B("skip") + U(2) + B("\x02") + U(1), ""},
      {new_table + U(69) + U(1) + U(1000000000) + U(1) + U(2) + U(1),
       "varnel: corrupt manifest: failed to read uvarint"},
      {U(202), "column families are not supported"},
      {U(8), "MANIFEST: unknown tag: 8"},
      {U(101), "MANIFEST: unknown tag: 101"},
      {U(199), "MANIFEST: unknown tag: 199"},
      {"\x83", "unexpected EOF", false},
      {U(102) + U(1) + U(7) + U(9) + U(10) + K("a", 0x101) + B("abcde") + U(1) + U(2), ""},
      {U(7) + U(1) + U(7) + U(10) + K("a", 0x101) + K("b", 0x101), ""},
  };
  for (const Case& c : cases) {
    VersionEdit ve;
    Error err = ve.Decode(c.rec);
    EXPECT_EQ(err.Message(), c.want);
    if (err) {
      EXPECT_EQ(base::IsCorruptionError(err), c.corruption) << c.want;
    }
  }

  VersionEdit ve;
  // This and the lookups below use positions in cases, so a row added or moved above them changes
  // which record is decoded.
  ASSERT_OK(ve.Decode(cases[16].rec));  // tag 102: path id ignored; a 5-byte key
  const TableMetadata& t = *ve.new_tables[0].meta;
  // The path id 9 comes just before the size, so reading 10 shows that it was skipped.
  EXPECT_EQ(t.size, 10u);
  // A key shorter than its 8-byte trailer does not fail the record; it becomes an empty user key
  // with trailer 191.
  EXPECT_EQ(t.point_key_bounds.Largest().user_key, "");
  EXPECT_EQ(t.point_key_bounds.Largest().trailer, 191u);
  EXPECT_EQ(t.table_backing->disk_file_num, base::DiskFileNum(7));
  VersionEdit v7;
  ASSERT_OK(v7.Decode(cases[17].rec));
  // Tag 7 carries no sequence numbers, so they stay zero.
  EXPECT_EQ(v7.new_tables[0].meta->largest_seq_num, 0u);
  VersionEdit marked;
  ASSERT_OK(marked.Decode(cases[9].rec));
  // The mark's value byte is 2 here, and only 1 sets it.
  EXPECT_FALSE(marked.new_tables[0].meta->marked_for_compaction);
}

// Damaged copies of valid records never crash or allocate beyond the record. Run under ASan.
TEST(VersionEdit, MutatedRecordsDecodeSafely) {
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  for (int i = 0; i < 20000; i++) {
    VersionEdit ve = RandEdit(rng);
    std::string enc;
    ASSERT_OK(ve.Encode(&enc));
    // An empty record has nothing to damage, and its size would be a zero modulus below.
    if (enc.empty()) continue;
    switch (rng() % 3) {
      case 0:
        // The new length is always shorter than the old, so at least one byte is lost.
        enc.resize(rng() % enc.size());
        break;
      case 1:
        for (int n = 1 + int(rng() % 4); n > 0; n--) enc[rng() % enc.size()] = char(rng());
        break;
      default:
        // 0xff has the continuation bit set, so inside a uvarint it lengthens the number and
        // shifts what follows.
        enc.insert(rng() % enc.size(), 1, char(0xff));
    }
    VersionEdit got;
    Error err = got.Decode(enc);
    // Damage can still leave a valid record; that edit must then survive Encode, whatever it
    // returns.
    if (!err) {
      std::string again;
      (void)got.Encode(&again);
    }
  }
}

}  // namespace
}  // namespace varnel::manifest
