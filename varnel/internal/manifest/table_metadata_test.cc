/*
 * Exercises the in-memory description of a table: how point and range key bounds combine, how
 * sorted tables are sought and filtered by key type, how backings and blob files are counted down,
 * and which inconsistencies Validate reports. Tables are built by hand from one-letter keys under
 * the default comparer. Tests that drop references pass in their own obsolete set, so they see
 * exactly what arrives there and when. Iterator checks compare table numbers instead of pointers.
 */
#include "varnel/internal/manifest/table_metadata.h"

#include <gtest/gtest.h>

#include <functional>

#include "varnel/internal/base/error.h"
#include "varnel/internal/manifest/level_metadata.h"

namespace varnel::manifest {
namespace {

using base::InternalKeyKind;
using base::MakeExclusiveSentinelKey;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

TEST(LayerTest, String) {
  EXPECT_EQ(Level(3).String(), "L3");
  EXPECT_EQ(L0Sublevel(2).String(), "L0.2");
  EXPECT_EQ(FlushableIngestsLayer().String(), "flushable-ingests");
  EXPECT_EQ((Layer{9, 1}).String(), "unknown");
}

TEST(TableMetadataTest, BoundsByType) {
  TableMetadata t;
  t.ExtendPointKeyBounds(Cmp(), MakeInternalKey("c", 5, InternalKeyKind::kSet),
                         MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "f"));
  EXPECT_TRUE(t.HasPointKeys());
  EXPECT_FALSE(t.HasRangeKeys());
  EXPECT_EQ(t.UserKeyBounds().String(), "[c, f)");
  EXPECT_FALSE(t.UserKeyBoundsByType(KeyType::kRange).start.has_value());
  // The range keys start before the point keys and end inside them, so the overall bounds take one
  // end from each type: [a, d) and [c, f) give [a, f).
  t.ExtendRangeKeyBounds(Cmp(), MakeInternalKey("a", 3, InternalKeyKind::kRangeKeySet),
                         MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "d"));
  EXPECT_EQ(t.UserKeyBounds().String(), "[a, f)");
  EXPECT_EQ(t.UserKeyBoundsByType(KeyType::kRange).String(), "[a, d)");
  EXPECT_EQ(t.UserKeyBoundsByType(KeyType::kPoint).String(), "[c, f)");
  // The old largest key is an exclusive sentinel at f and the new one a real key at f. The
  // inclusive end is the wider one, so f) becomes f].
  t.ExtendPointKeyBounds(Cmp(), MakeInternalKey("d", 5, InternalKeyKind::kSet),
                         MakeInternalKey("f", 5, InternalKeyKind::kSet));
  EXPECT_EQ(t.UserKeyBounds().String(), "[a, f]");
}

// Tables a-c (point), d-f (range only), g-i (point and range, range keys g-h).
struct Level3 {
  Level3() {
    t[0]->ExtendPointKeyBounds(Cmp(), MakeInternalKey("a", 1, InternalKeyKind::kSet),
                               MakeInternalKey("c", 1, InternalKeyKind::kSet));
    t[1]->ExtendRangeKeyBounds(Cmp(), MakeInternalKey("d", 1, InternalKeyKind::kRangeKeySet),
                               MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "f"));
    t[2]->ExtendPointKeyBounds(Cmp(), MakeInternalKey("g", 1, InternalKeyKind::kSet),
                               MakeInternalKey("i", 1, InternalKeyKind::kSet));
    t[2]->ExtendRangeKeyBounds(Cmp(), MakeInternalKey("g", 1, InternalKeyKind::kRangeKeySet),
                               MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "h"));
    for (int i = 0; i < 3; i++) t[i]->table_num = base::TableNum(i + 1);
  }
  // Must stay declared before t: members are initialised in declaration order, and t takes its
  // pointers from here. Both are ready when the constructor body sets the bounds.
  std::vector<TablePtr> tables{std::make_shared<TableMetadata>(), std::make_shared<TableMetadata>(),
                               std::make_shared<TableMetadata>()};
  TableMetadata* t[3] = {tables[0].get(), tables[1].get(), tables[2].get()};
};

// The tables here are numbered from 1, which leaves 0 free to mean a null table.
int Num(const TableMetadata* t) { return t == nullptr ? 0 : int(t->table_num); }

TEST(LevelIteratorTest, FilterAndSeeks) {
  Level3 l;
  LevelIterator all = NewLevelSliceKeySorted(Cmp(), l.tables).Iter();
  EXPECT_EQ(Num(all.SeekGE(Cmp(), "c")), 1);
  EXPECT_EQ(Num(all.SeekGE(Cmp(), "f")), 3);  // the exclusive end f does not count
  // Table 2 starts at d itself and so is not before d, which leaves table 1.
  EXPECT_EQ(Num(all.SeekLT(Cmp(), "d")), 1);
  EXPECT_EQ(Num(all.SeekLT(Cmp(), "a")), 0);
  EXPECT_EQ(Num(all.Next()), 1);  // after running off the start

  // Table 2 has range keys only, so the point iterator steps from 1 straight to 3.
  LevelIterator points = all.Filter(KeyType::kPoint);
  EXPECT_EQ(Num(points.First()), 1);
  EXPECT_EQ(Num(points.Next()), 3);
  EXPECT_EQ(Num(points.Next()), 0);
  EXPECT_EQ(Num(points.Prev()), 3);  // after running off the end
  EXPECT_EQ(Num(points.SeekGE(Cmp(), "d")), 3);
  EXPECT_EQ(Num(points.SeekLT(Cmp(), "g")), 1);

  LevelIterator ranges = all.Filter(KeyType::kRange);
  EXPECT_EQ(Num(ranges.First()), 2);
  EXPECT_EQ(Num(ranges.Last()), 3);
  // Table 3's range keys end at h (exclusive), though the table reaches i.
  EXPECT_EQ(Num(ranges.SeekGE(Cmp(), "h")), 0);
  EXPECT_EQ(Num(ranges.SeekGE(Cmp(), "a")), 2);
  // Table 3's range keys start at g, so the last table with range keys before g is 2.
  EXPECT_EQ(Num(ranges.SeekLT(Cmp(), "g")), 2);
  EXPECT_EQ(Num(ranges.SeekLT(Cmp(), "d")), 0);
}

// Records what reaches the obsolete set.
struct Collect final : ObsoleteFilesSet {
  std::vector<base::DiskFileNum> backings;
  void AddBacking(std::shared_ptr<TableBacking> b) override {
    backings.push_back(b->disk_file_num);
  }
  void AddBlob(std::shared_ptr<PhysicalBlobFile>) override {}
};

// Makes a physical table whose point keys run from a to b, both ends included. The backing is
// needed because Validate reports a table without one.
TablePtr Physical(uint64_t num, const char* a, const char* b) {
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = 100;
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, 1, InternalKeyKind::kSet),
                          MakeInternalKey(b, 1, InternalKeyKind::kSet));
  t->InitPhysicalBacking();
  return t;
}

TEST(TableMetadataTest, MarkerSentinelsAndSeqNums) {
  TableMetadata r;
  r.ExtendRangeKeyBounds(Cmp(), MakeInternalKey("b", 3, InternalKeyKind::kRangeKeySet),
                         MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "e"));
  // Marker bit 1 says that the table has point keys, bit 2 that its smallest bound is a point key
  // and bit 4 that its largest is. Range keys alone give 0.
  EXPECT_EQ(*r.BoundsMarker(), 0);
  EXPECT_EQ(r.bound_type_smallest, TableMetadata::kBoundTypeRange);
  r.ExtendPointKeyBounds(Cmp(), MakeInternalKey("c", 3, InternalKeyKind::kSet),
                         MakeInternalKey("d", 3, InternalKeyKind::kSet));
  // The point keys c to d lie inside [b, e), so only bit 1 is added and both outer bounds stay
  // range keys.
  EXPECT_EQ(*r.BoundsMarker(), 1);

  // Equal bounds keep their type.
  TableMetadata p;
  p.ExtendPointKeyBounds(Cmp(), MakeInternalKey("a", 3, InternalKeyKind::kSet),
                         MakeInternalKey("z", 3, InternalKeyKind::kSet));
  p.ExtendPointKeyBounds(Cmp(), MakeInternalKey("a", 3, InternalKeyKind::kSet),
                         MakeInternalKey("z", 3, InternalKeyKind::kSet));
  // Point keys supply both outer bounds: 1 + 2 + 4 = 7.
  EXPECT_EQ(*p.BoundsMarker(), 7);

  TableMetadata s;
  s.ExtendPointKeyBounds(Cmp(), MakeInternalKey("a", 3, InternalKeyKind::kSet),
                         MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "k"));
  EXPECT_EQ(s.UserKeyBounds().String(), "[a, k)");
  // The span's end is exclusive. A table ending at the sentinel for k fits in it, while p, which
  // holds a real key z, does not fit in a span ending at z.
  EXPECT_TRUE(s.ContainedWithinSpan(Cmp(), "a", "k"));
  EXPECT_FALSE(p.ContainedWithinSpan(Cmp(), "a", "z"));
  EXPECT_FALSE(r.SmallestBound(KeyType::kRange).second == false);
  EXPECT_FALSE(p.SmallestBound(KeyType::kRange).second);
  EXPECT_FALSE(p.UserKeyBoundsByType(KeyType::kRange).start.has_value());
  EXPECT_THROW(p.ContainsKeyType(KeyType(5)), platform::Panic);

  s.smallest_seq_num = 5;
  s.largest_seq_num = 9;
  // Only a table whose smallest and largest sequence numbers agree has a synthetic one: 5 to 9
  // gives 0, 7 to 7 gives 7.
  EXPECT_EQ(s.SyntheticSeqNum(), 0u);
  s.smallest_seq_num = s.largest_seq_num = 7;
  EXPECT_EQ(s.SyntheticSeqNum(), 7u);

  TableMetadata none;
  auto m = none.BoundsMarker();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::IsCorruptionError(m.error()));
  EXPECT_EQ(m.error().Message(), "file 000000 has neither point nor range key as smallest key");
}

TEST(TableMetadataTest, TwoTablesOnOneBackingHandItOverOnce) {
  auto b = std::make_shared<TableBacking>();
  b->disk_file_num = base::DiskFileNum(9);
  TableMetadata x, y;
  for (TableMetadata* t : {&x, &y}) {
    t->is_virtual = true;
    t->ExtendPointKeyBounds(Cmp(), MakeInternalKey("a", 1, InternalKeyKind::kSet),
                            MakeInternalKey("b", 1, InternalKeyKind::kSet));
    t->AttachVirtualBacking(b);
  }
  Collect c;
  x.Ref();
  x.Ref();
  // The backing counts the tables that use it, not their references: x's second Ref leaves it at
  // 1, and y's first makes it 2.
  EXPECT_EQ(b->refs, 1);
  y.Ref();
  EXPECT_EQ(b->refs, 2);
  x.Unref(c);
  x.Unref(c);
  // x has lost its last reference, but y still holds the backing, so nothing is obsolete yet.
  EXPECT_TRUE(c.backings.empty());
  y.Unref(c);
  EXPECT_EQ(c.backings, std::vector<base::DiskFileNum>{base::DiskFileNum(9)});
  EXPECT_THROW(b->MustHaveRefs(), platform::Panic);
  EXPECT_THROW(x.InitPhysicalBacking(), platform::Panic);
}

TEST(TableMetadataTest, BlobFileReleasedOnceTooOften) {
  auto p = std::make_shared<PhysicalBlobFile>();
  p->file_num = base::DiskFileNum(5);
  const BlobFileMetadata m{base::BlobFileID(5), p};
  struct : ObsoleteFilesSet {
    int blobs = 0;
    void AddBacking(std::shared_ptr<TableBacking>) override {}
    void AddBlob(std::shared_ptr<PhysicalBlobFile>) override { blobs++; }
  } c;
  m.Ref();
  m.Unref(c);
  EXPECT_EQ(c.blobs, 1);
  // The count is already 0, so this release takes it to -1 and must panic. ADD_FAILURE is reached
  // only when it does not.
  try {
    m.Unref(c);
    ADD_FAILURE() << "a second release passed";
  } catch (const platform::Panic& e) {
    EXPECT_NE(e.message.find("varnel: refs for blob file 000005 equal to -1"), std::string::npos)
        << e.message;
  }
  // The failed release must not hand the file over a second time.
  EXPECT_EQ(c.blobs, 1);
}

TEST(TableMetadataTest, Validate) {
  // Each case changes one thing in a newly built valid table and gives the message Validate must
  // return; an empty message stands for success.
  struct Case {
    std::function<void(TableMetadata&)> damage;
    std::string want;
  } cases[] = {
      {[](TableMetadata&) {}, ""},
      {[](TableMetadata& t) { t.smallest_seq_num = 3; },
       "file 000004 has inconsistent seqnum bounds: 3 vs 1"},
      {[](TableMetadata& t) { t.largest_seq_num_absolute = 0; },
       "file 000004 has inconsistent absolute largest seqnum bounds: 0 vs 1"},
      {[](TableMetadata& t) { t.blob_references.push_back({}); },
       "table 000004 with 1 blob refs but 0 blob ref depth"},
      {[](TableMetadata& t) {
         // A depth can be wrong at either end: 0 with a reference present in the case above, more
         // than the number of references here.
         t.blob_references.resize(2);
         t.blob_reference_depth = 3;
       },
       "table 000004 with 2 blob refs but 3 blob ref depth"},
      {[](TableMetadata& t) { t.synthetic_prefix_and_suffix.prefix = "p"; },
       "non-virtual file with synthetic prefix"},
      {[](TableMetadata& t) { t.table_backing.reset(); }, "table metadata TableBacking not set"},
  };
  for (const Case& c : cases) {
    TablePtr t = Physical(4, "a", "b");
    // All three sequence bounds start equal, so a case needs to change just one of them to break
    // the order.
    t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 1;
    c.damage(*t);
    Error err = t->Validate(Cmp(), base::FormatBytes);
    EXPECT_EQ(err.Message(), c.want);
    // Comparing the two booleans covers both outcomes: a failure must be a corruption error, and
    // success must not pass for one.
    EXPECT_EQ(bool(err), base::IsCorruptionError(err));
  }
}

}  // namespace
}  // namespace varnel::manifest
