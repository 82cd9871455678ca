#include "varnel/delete_only.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

manifest::TablePtr T(int num, const char* a, const char* b, base::SeqNum seq) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = seq;
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, seq, InternalKeyKind::kSet),
                          MakeInternalKey(b, seq, InternalKeyKind::kSet));
  return t;
}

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
  EXPECT_EQ(CanDeleteOrExcise(Cmp(), Hint("b", "d"), *T(1, "b", "d", 3), none, true),
            HintOutcome::kExcise);
}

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

  auto ve = RunDeleteOnlyCompaction(Cmp(), c.inputs, c.resolved, compact::Snapshots(), false);
  ASSERT_OK(ve);
  ASSERT_EQ(ve->deleted_tables.size(), 1u);
  EXPECT_EQ(uint64_t(ve->deleted_tables.begin()->first.file_num), 10u);
  EXPECT_EQ(ve->deleted_tables.begin()->second, l2[0]);
  EXPECT_TRUE(ve->new_tables.empty());
  v->levels[2].Release(manifest::IgnoreObsoleteFiles());
}

TEST(DeleteOnlyCompaction, FragmentsListTheHintsCoveringThem) {
  std::vector<DeleteCompactionHint> hints{Hint("a", "d"), Hint("b", "f")};
  auto f = FragmentDeleteCompactionHints(Cmp(), hints);
  std::string got;
  for (const auto& x : f) got += x.start + ":" + std::to_string(x.hints.size()) + " ";
  EXPECT_EQ(got, "a:1 b:2 d:1 f:0 ");
}

}  // namespace
}  // namespace varnel
