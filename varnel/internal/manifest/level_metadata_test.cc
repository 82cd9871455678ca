/*
 * Tests the level container over a small hand-built set of tables. The fixture lays out four
 * tables with a gap, an exclusive end that touches the next table's start, and one virtual table,
 * so each seek or overlap query has an answer that can be read off by hand. The first test goes
 * through iterators, bounded slices and reslicing. The second covers a level without tables,
 * removal from a clone, and reference counts around a temporary slice.
 */
#include "varnel/internal/manifest/level_metadata.h"

#include <gtest/gtest.h>

namespace varnel::manifest {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// The size is ten times the number, so a sum of sizes tells which tables were counted: 1 to 4 give
// 10 + 20 + 30 + 40 = 100. No backing is attached.
TablePtr T(int num, const char* a, base::InternalKey largest, bool is_virtual = false) {
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = 10 * uint64_t(num);
  t->is_virtual = is_virtual;
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, 1, InternalKeyKind::kSet), largest);
  return t;
}
TablePtr T(int num, const char* a, const char* b) {
  return T(num, a, MakeInternalKey(b, 1, InternalKeyKind::kSet));
}

// Zero can stand for "no table" because the tests number their tables from 1.
int Num(const TableMetadata* t) { return t == nullptr ? 0 : int(t->table_num); }

// Tables 1 [a-c], 2 [e-g) (range-deletion sentinel end), 3 [g-i], 4 [k-m].
struct Fixture {
  std::vector<TablePtr> ts{
      T(1, "a", "c"), T(2, "e", base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, "g")),
      T(3, "g", "i"), T(4, "k", MakeInternalKey("m", 1, InternalKeyKind::kSet), true)};
  LevelMetadata l = LevelMetadata::Make(Cmp(), 1, ts);
  // The level needs an explicit release, which runs here before the members are destroyed.
  ~Fixture() { l.Release(IgnoreObsoleteFiles()); }
};

TEST(LevelMetadata, SeeksAndOverlaps) {
  Fixture f;
  EXPECT_EQ(f.l.Len(), 4);
  EXPECT_EQ(f.l.TableSize(), 100u);
  EXPECT_EQ(f.l.num_virtual(), 1u);
  LevelIterator it = f.l.Iter();
  EXPECT_EQ(Num(it.SeekGE(Cmp(), "c")), 1);
  EXPECT_EQ(Num(it.SeekGE(Cmp(), "g")), 3);  // table 2's end at g is exclusive
  EXPECT_EQ(Num(it.SeekGE(Cmp(), "z")), 0);
  // The failed seek left the iterator past the end, so one step back lands on the last table.
  EXPECT_EQ(Num(it.Prev()), 4);
  EXPECT_EQ(Num(it.SeekLT(Cmp(), "e")), 1);
  EXPECT_EQ(Num(it.SeekLT(Cmp(), "a")), 0);

  struct Case {
    base::UserKeyBounds b;
    std::string want;
  } cases[] = {
      {base::UserKeyBoundsEndExclusive("c", "g"), "1 2"},
      {base::UserKeyBoundsInclusive("c", "g"), "1 2 3"},
      {base::UserKeyBoundsInclusive("g", "g"), "3"},
      {base::UserKeyBoundsInclusive("d", "d"), ""},
      {base::UserKeyBoundsInclusive("n", "z"), ""},
      {base::UserKeyBoundsInclusive("0", "z"), "1 2 3 4"},
  };
  for (const Case& c : cases) {
    LevelSlice s = f.l.Slice().Overlaps(Cmp(), c.b);
    std::string got;
    s.All([&](TableMetadata* t) {
      got += (got.empty() ? "" : " ") + std::to_string(Num(t));
      return true;
    });
    EXPECT_EQ(got, c.want) << c.b.String();
    // Table numbers have one digit, so "1 2 3" has 5 characters and (5 + 1) / 2 = 3 tables. A
    // two-digit number would break this count.
    EXPECT_EQ(s.Len(), int64_t(c.want.empty() ? 0 : (c.want.size() + 1) / 2)) << c.b.String();
  }

  // A bounded slice keeps its iterators inside.
  LevelSlice mid = f.l.Slice().Overlaps(Cmp(), base::UserKeyBoundsInclusive("f", "h"));
  LevelIterator m = mid.Iter();
  EXPECT_EQ(Num(m.SeekGE(Cmp(), "a")), 2);
  EXPECT_EQ(Num(m.SeekGE(Cmp(), "z")), 0);
  EXPECT_EQ(Num(m.Prev()), 3);
  EXPECT_EQ(mid.TableSizeSum(), 50u);
  EXPECT_EQ(mid.String(), "2 files:  " + f.ts[1]->String() + " " + f.ts[2]->String());

  LevelIterator take = f.l.Iter();
  EXPECT_THROW(take.Take(), platform::Panic);
  take.First();
  EXPECT_EQ(take.Take().Slice().Len(), 1);
  EXPECT_EQ(f.l.Find(f.ts[2]).Len(), 1);
  EXPECT_EQ(f.l.Find(T(9, "z", "z")).Len(), 0);

  // Reslice widens by one on each side.
  LevelSlice wide = mid.Reslice([](LevelIterator& a, LevelIterator& b) {
    a.Prev();
    b.Next();
  });
  EXPECT_EQ(wide.Len(), 4);
  // The start moves from table 2 to 4 and the end from 3 to 2; crossed ends must give an empty
  // slice.
  LevelSlice empty = mid.Reslice([](LevelIterator& a, LevelIterator& b) {
    a.Next();
    a.Next();
    b.Prev();
  });
  EXPECT_EQ(empty.Len(), 0);
  EXPECT_TRUE(empty.Empty());
}

TEST(LevelMetadata, EmptyLevelAndRemove) {
  LevelMetadata e = LevelMetadata::Make(Cmp(), 2, {});
  EXPECT_TRUE(e.Empty());
  EXPECT_EQ(e.Slice().Len(), 0);
  EXPECT_EQ(e.Iter().SeekGE(Cmp(), "a"), nullptr);
  EXPECT_EQ(e.Slice().Overlaps(Cmp(), base::UserKeyBoundsInclusive("a", "b")).Len(), 0);

  Fixture f;
  // Table 4 is left out because InitPhysicalBacking panics on a virtual table.
  for (int i = 0; i < 3; i++) f.ts[i]->InitPhysicalBacking();
  LevelMetadata next = f.l.Clone();
  next.Remove(f.ts[3]);
  EXPECT_EQ(next.num_virtual(), 0u);
  EXPECT_EQ(next.TableSize(), 60u);
  // Removing from the clone must leave the level it came from unchanged.
  EXPECT_EQ(f.l.Len(), 4);
  next.Release(IgnoreObsoleteFiles());

  // makeLevelSlice leaves reference counts as they were.
  auto x = T(7, "a", "b");
  LevelSlice s = NewLevelSliceKeySorted(Cmp(), {x});
  EXPECT_EQ(x->Refs(), 0);
  EXPECT_EQ(Num(s.Iter().First()), 7);
}

}  // namespace
}  // namespace varnel::manifest
