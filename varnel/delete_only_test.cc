#include "varnel/delete_only.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// A table with point keys only, whose bounds a and b are both included and whose data all has the
// one sequence number seq. That makes it plain on which side of a snapshot or tombstone the table
// lies.
manifest::TablePtr T(int num, std::string_view a, std::string_view b, base::SeqNum seq) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = 100;
  t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = seq;
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, seq, InternalKeyKind::kSet),
                          MakeInternalKey(b, seq, InternalKeyKind::kSet));
  t->InitPhysicalBacking();
  return t;
}

// Cuts as the store's excise does, from the bounds alone: with one-letter keys, the left
// remainder ends at the letter before the span and the right one starts at its end. Numbers
// remainders from 100 on.
struct FakeExcise {
  // Shared by all cuts made through one instance, so remainders are numbered in the order they are
  // made: 100, 101, 102.
  int next = 100;
  int calls = 0;
  // The returned function captures this, so the FakeExcise must outlive every call made through
  // it.
  DeleteOnlyExcise Fn() {
    return [this](const base::UserKeyBounds& b, const manifest::TablePtr& t,
                  int) -> Result<ExciseResult> {
      calls++;
      ExciseResult r;
      const std::string lo(t->Smallest().user_key), hi(t->Largest().user_key);
      auto rem = [&](std::string_view a, std::string_view z) {
        auto m = std::make_shared<manifest::TableMetadata>();
        m->table_num = base::TableNum(next++);
        m->size = 50;
        m->smallest_seq_num = t->smallest_seq_num;
        m->largest_seq_num = m->largest_seq_num_absolute = t->largest_seq_num;
        m->is_virtual = true;
        m->ExtendPointKeyBounds(Cmp(),
                                MakeInternalKey(a, t->smallest_seq_num, InternalKeyKind::kSet),
                                MakeInternalKey(z, t->smallest_seq_num, InternalKeyKind::kSet));
        // The remainder shares the backing of the table it was cut from. A remainder cut a second
        // time therefore still leads to the first file's backing, and the edit needs just one
        // backing for all the pieces.
        m->AttachVirtualBacking(t->table_backing);
        return m;
      };
      const std::string start(*b.start);
      const std::string end(*b.end.key);
      // The left remainder is made before the right one, which fixes their numbers. With table b-h
      // and span c to e, "c" gives the last kept letter "b", so the piece is b-b.
      if (Cmp()(lo, start) < 0) r.left = rem(lo, std::string(1, char(start[0] - 1)));
      // The span's end is excluded, so a table whose largest key equals it still holds that key.
      // Hence <= and not <: a span ending at "h" leaves h-h of table b-h.
      if (Cmp()(end, hi) <= 0) r.right = rem(end, hi);
      return r;
    };
  }
};

// Flattens an edit to one comparable line, such as "deleted: 000010 new: 000100[b-b] backings:1".
// Backings are only counted, so their numbers are not checked.
std::string Nums(const manifest::VersionEdit& ve) {
  std::string out = "deleted:";
  for (const auto& [e, t] : ve.deleted_tables) out += " " + base::String(e.file_num);
  out += " new:";
  for (const auto& nt : ve.new_tables) {
    out += " " + base::String(nt.meta->table_num) + "[" +
           std::string(nt.meta->Smallest().user_key) + "-" +
           std::string(nt.meta->Largest().user_key) + "]";
  }
  out += " backings:" + std::to_string(ve.created_backing_tables.size());
  return out;
}

// A deletion of start up to but not including end, written at sequence number 10 on level 1.
// Tables the tests place on levels 2 and 3 with lower sequence numbers are older data beneath it.
DeleteCompactionHint Hint(const char* start, const char* end,
                          DeleteCompactionHintType type = DeleteCompactionHintType::kPointKeyOnly) {
  DeleteCompactionHint h;
  h.hint_type = type;
  h.start = start;
  h.end = end;
  h.tombstone_level = 1;
  h.tombstone_smallest_seq_num = h.tombstone_largest_seq_num = 10;
  return h;
}

// Each refused case breaks one condition of the first: the table's largest key "d" is the hint's
// excluded end, its data at 10 is not older than the tombstone, a snapshot at 5 still sees data at
// 3 that was deleted at 10, or the hint covers range keys while the table has only point keys.
TEST(CanDeleteOrExcise, Cases) {
  const compact::Snapshots none;
  struct {
    const char* name;
    DeleteCompactionHint h;
    manifest::TablePtr t;
    compact::Snapshots snaps;
    HintOutcome want;
  } cases[] = {
      {"covered", Hint("a", "d"), T(1, "b", "c", 3), none, HintOutcome::kDelete},
      {"end key inside the table", Hint("b", "d"), T(1, "b", "d", 3), none,
       HintOutcome::kDoesNotApply},
      {"data as new as the tombstone", Hint("a", "d"), T(1, "b", "c", 10), none,
       HintOutcome::kDoesNotApply},
      {"snapshot in between", Hint("a", "d"), T(1, "b", "c", 3), compact::Snapshots({5}),
       HintOutcome::kDoesNotApply},
      {"range keys only", Hint("a", "d", DeleteCompactionHintType::kRangeKeyOnly),
       T(1, "b", "c", 3), none, HintOutcome::kDoesNotApply},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanDeleteOrExcise(Cmp(), c.h, *c.t, c.snaps, false), c.want) << c.name;
  }
  // The same pair as the second case, which excising turns from a refusal into a cut: b up to d
  // can go, and d has to stay.
  EXPECT_EQ(CanDeleteOrExcise(Cmp(), Hint("b", "d"), *T(1, "b", "d", 3), none, true),
            HintOutcome::kExcise);
}

// Follows hints from the choice to the edit. For the hint a to d, table 10 (b-c) lies inside,
// table 11 (c1-e) reaches past the end, and table 12 (f-g) is untouched.
TEST(DeleteOnlyCompaction, ReclaimsCoveredTablesOnly) {
  auto v = manifest::NewInitialVersion(base::DefaultComparer());
  std::vector<manifest::TablePtr> l2{T(10, "b", "c", 2), T(11, "c1", "e", 3), T(12, "f", "g", 4)};
  v->levels[2] = manifest::LevelMetadata::Make(Cmp(), 2, l2);

  // A snapshot between the deletion and the data keeps the hint pending.
  auto held =
      CheckDeleteCompactionHints(Cmp(), *v, {Hint("a", "d")}, compact::Snapshots({5}), false);
  EXPECT_TRUE(held.inputs.empty());
  EXPECT_TRUE(held.resolved.empty());
  ASSERT_EQ(held.unresolved.size(), 1u);

  // Released: the covered table goes; the partly covered one stays. A hint that covers nothing
  // is still resolved and leaves the pending list.
  auto c = CheckDeleteCompactionHints(Cmp(), *v, {Hint("a", "d"), Hint("x", "z")},
                                      compact::Snapshots(), false);
  EXPECT_EQ(c.resolved.size(), 2u);
  EXPECT_TRUE(c.unresolved.empty());
  ASSERT_EQ(c.inputs.size(), 1u);
  EXPECT_EQ(c.inputs[0].level, 2);
  EXPECT_EQ(c.inputs[0].files.Len(), 1);

  LevelMetricsDelta m{};
  // The excise callback may be empty here because excising is off.
  auto r =
      RunDeleteOnlyCompaction(Cmp(), c.inputs, c.resolved, compact::Snapshots(), false, {}, &m);
  ASSERT_OK(r);
  const manifest::VersionEdit& ve = r->ve;
  ASSERT_EQ(ve.deleted_tables.size(), 1u);
  EXPECT_EQ(uint64_t(ve.deleted_tables.begin()->first.file_num), 10u);
  EXPECT_EQ(ve.deleted_tables.begin()->second, l2[0]);
  EXPECT_TRUE(ve.new_tables.empty());
  EXPECT_TRUE(r->annotations.empty());
  ASSERT_TRUE(m[2]);
  EXPECT_EQ(m[2]->tables_deleted, 1u);
  v->levels[2].Release(manifest::IgnoreObsoleteFiles());
}

// A pass with excising weighs tables removed against remainders created, and acts on a hint only
// if the number of tables does not grow.
TEST(DeleteOnlyCompaction, ExcisingCountsTheRemaindersEachHintLeaves) {
  auto v = manifest::NewInitialVersion(base::DefaultComparer());
  v->levels[2] = manifest::LevelMetadata::Make(Cmp(), 2, {T(10, "b", "h", 2), T(11, "m", "p", 2)});
  v->levels[3] = manifest::LevelMetadata::Make(Cmp(), 3, {T(20, "c", "d", 1)});
  const compact::Snapshots none;
  // Inside one table: two remainders for one table gone, so nothing is gained.
  auto middle = CheckDeleteCompactionHints(Cmp(), *v, {Hint("x", "z"), Hint("n", "o")}, none, true);
  // Two hints went in and one came out resolved, with none pending. The cut of n to o in table m-p
  // is dropped from both lists, so it is not tried again.
  EXPECT_EQ(middle.resolved.size(), 1u);
  EXPECT_TRUE(middle.unresolved.empty());
  EXPECT_TRUE(middle.inputs.empty());
  // The same cut beside a whole table of a lower level breaks even and is acted on.
  auto even = CheckDeleteCompactionHints(Cmp(), *v, {Hint("c", "e")}, none, true);
  // Table 10 (b-h) becomes b-b and e-h while table 20 (c-d) goes whole: two tables removed, two
  // remainders added.
  ASSERT_EQ(even.resolved.size(), 1u);
  ASSERT_EQ(even.inputs.size(), 2u);
  EXPECT_EQ(even.inputs[0].level, 2);
  EXPECT_EQ(even.inputs[1].level, 3);
  // Excising off, the partly covered table stays out.
  auto off = CheckDeleteCompactionHints(Cmp(), *v, {Hint("c", "e")}, none, false);
  ASSERT_EQ(off.inputs.size(), 1u);
  EXPECT_EQ(off.inputs[0].level, 3);
  // At most ten hints a pass while excising.
  std::vector<DeleteCompactionHint> many(11, Hint("x", "z"));
  auto capped = CheckDeleteCompactionHints(Cmp(), *v, many, none, true);
  EXPECT_EQ(capped.resolved.size(), 10u);
  EXPECT_EQ(capped.unresolved.size(), 1u);
  // Without excising the same eleven hints are all taken in one pass.
  EXPECT_EQ(CheckDeleteCompactionHints(Cmp(), *v, many, none, false).resolved.size(), 11u);
  for (int l : {2, 3}) v->levels[size_t(l)].Release(manifest::IgnoreObsoleteFiles());
}

TEST(DeleteOnlyCompaction, ExcisesLeaveVirtualRemaindersOverTheFile) {
  // The counters follow operations, not the tables in the edit. In the last case a to d leaves 100
  // (d-h), then e to g cuts that into 101 (d-d) and 102 (g-h): two excises, though the edit
  // deletes only table 10 and never mentions 100.
  struct Case {
    const char* name;
    std::vector<DeleteCompactionHint> hints;
    std::string want;
    std::vector<std::string> annotations;
    uint64_t deleted, excised;
  } cases[] = {
      {"middle cut",
       {Hint("c", "e")},
       "deleted: 000010 new: 000100[b-b] 000101[e-h] backings:1",
       {"(excised: 000010)"},
       0,
       1},
      // The second hint deletes what the first left: nothing of it stays in the edit.
      {"remainder deleted by a later hint",
       {Hint("a", "d"), Hint("d", "z")},
       "deleted: 000010 new: backings:0",
       {},
       1,
       1},
      // The second hint cuts the first one's right remainder again.
      {"remainder cut again",
       {Hint("a", "d"), Hint("e", "g")},
       "deleted: 000010 new: 000101[d-d] 000102[g-h] backings:1",
       {"(excised: 000010)"},
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<manifest::TablePtr> l2{T(10, "b", "h", 2)};
    // Built by hand because the hint check would drop the middle cut, which turns one table into
    // two.
    std::vector<CompactionLevel> inputs{
        CompactionLevel{2, manifest::NewLevelSliceKeySorted(Cmp(), l2), {}}};
    FakeExcise fx;
    LevelMetricsDelta m{};
    auto r =
        RunDeleteOnlyCompaction(Cmp(), inputs, c.hints, compact::Snapshots(), true, fx.Fn(), &m);
    ASSERT_OK(r);
    EXPECT_EQ(Nums(r->ve), c.want);
    EXPECT_EQ(r->annotations, c.annotations);
    ASSERT_TRUE(m[2]);
    EXPECT_EQ(m[2]->tables_deleted, c.deleted);
    EXPECT_EQ(m[2]->tables_excised, c.excised);
  }
}

// The hint covers only part of table b-h, so the run has to call the callback. Its message must
// survive behind the run's own prefix.
TEST(DeleteOnlyCompaction, AFailedExciseFailsTheRun) {
  std::vector<manifest::TablePtr> l2{T(10, "b", "h", 2)};
  std::vector<CompactionLevel> inputs{
      CompactionLevel{2, manifest::NewLevelSliceKeySorted(Cmp(), l2), {}}};
  LevelMetricsDelta m{};
  DeleteOnlyExcise fail = [](const base::UserKeyBounds&, const manifest::TablePtr&,
                             int) -> Result<ExciseResult> {
    return platform::Unexpected(platform::errors::New("disk gone"));
  };
  auto r = RunDeleteOnlyCompaction(Cmp(), inputs, {Hint("c", "e")}, compact::Snapshots(), true,
                                   fail, &m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error when running excise for delete-only compaction: disk gone");
}

TEST(DeleteCompactionHint, String) {
  auto t = T(12, "a", "b", 1);
  DeleteCompactionHint h = Hint("c", "f", DeleteCompactionHintType::kPointAndRangeKey);
  // A plain pointer that does not keep the table alive, so t has to stay in scope until String has
  // run.
  h.tombstone_file = t.get();
  h.tombstone_smallest_seq_num = 5;
  h.tombstone_largest_seq_num = 9;
  h.file_smallest_seq_num = 2;
  EXPECT_EQ(h.String(),
            "L1.000012 c-f seqnums(tombstone=5-9, file-smallest=2, type=point-and-range-key)");
  EXPECT_EQ(String(DeleteCompactionHintType::kUnknown), "unknown");
  // The unknown type has a name of its own, but a value outside the enum panics instead of
  // printing something misleading.
  EXPECT_THROW(String(DeleteCompactionHintType(4)), platform::Panic);
}

TEST(DeleteOnlyCompaction, FragmentsListTheHintsCoveringThem) {
  // Kept in a named vector because the fragments point into it.
  std::vector<DeleteCompactionHint> hints{Hint("a", "d"), Hint("b", "f")};
  auto f = FragmentDeleteCompactionHints(Cmp(), hints);
  std::string got;
  for (const auto& x : f) got += x.start + ":" + std::to_string(x.hints.size()) + " ";
  // From b to d both hints apply. The last piece, at f, lists no hints and only marks where the
  // piece before it ends.
  EXPECT_EQ(got, "a:1 b:2 d:1 f:0 ");
}

}  // namespace
}  // namespace varnel
