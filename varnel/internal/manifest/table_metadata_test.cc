#include "varnel/internal/manifest/table_metadata.h"

#include <gtest/gtest.h>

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
  t.ExtendRangeKeyBounds(Cmp(), MakeInternalKey("a", 3, InternalKeyKind::kRangeKeySet),
                         MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "d"));
  EXPECT_EQ(t.UserKeyBounds().String(), "[a, f)");
  EXPECT_EQ(t.UserKeyBoundsByType(KeyType::kRange).String(), "[a, d)");
  EXPECT_EQ(t.UserKeyBoundsByType(KeyType::kPoint).String(), "[c, f)");
  t.ExtendPointKeyBounds(Cmp(), MakeInternalKey("d", 5, InternalKeyKind::kSet),
                         MakeInternalKey("f", 5, InternalKeyKind::kSet));
  EXPECT_EQ(t.UserKeyBounds().String(), "[a, f]");
}

// Tables a-c (point), d-f (range only), g-i (point and range, range keys g-h).
struct Level3 {
  Level3() {
    t[0].ExtendPointKeyBounds(Cmp(), MakeInternalKey("a", 1, InternalKeyKind::kSet),
                              MakeInternalKey("c", 1, InternalKeyKind::kSet));
    t[1].ExtendRangeKeyBounds(Cmp(), MakeInternalKey("d", 1, InternalKeyKind::kRangeKeySet),
                              MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "f"));
    t[2].ExtendPointKeyBounds(Cmp(), MakeInternalKey("g", 1, InternalKeyKind::kSet),
                              MakeInternalKey("i", 1, InternalKeyKind::kSet));
    t[2].ExtendRangeKeyBounds(Cmp(), MakeInternalKey("g", 1, InternalKeyKind::kRangeKeySet),
                              MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "h"));
    for (int i = 0; i < 3; i++) {
      t[i].table_num = base::TableNum(i + 1);
      tables.push_back(&t[i]);
    }
  }
  TableMetadata t[3];
  std::vector<const TableMetadata*> tables;
};

int Num(const TableMetadata* t) { return t == nullptr ? 0 : int(t->table_num); }

TEST(LevelIteratorTest, FilterAndSeeks) {
  Level3 l;
  LevelIterator all = LevelSlice(l.tables).Iter();
  EXPECT_EQ(Num(all.SeekGE(Cmp(), "c")), 1);
  EXPECT_EQ(Num(all.SeekGE(Cmp(), "f")), 3);  // the exclusive end f does not count
  EXPECT_EQ(Num(all.SeekLT(Cmp(), "d")), 1);
  EXPECT_EQ(Num(all.SeekLT(Cmp(), "a")), 0);
  EXPECT_EQ(Num(all.Next()), 1);  // after running off the start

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
  EXPECT_EQ(Num(ranges.SeekLT(Cmp(), "g")), 2);
  EXPECT_EQ(Num(ranges.SeekLT(Cmp(), "d")), 0);
}

}  // namespace
}  // namespace varnel::manifest
