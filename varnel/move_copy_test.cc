/*
 * Checks when a picked compaction turns into a move or a copy, and the version edit each of them
 * yields. T and Levels build bare metadata, which is enough for the choice and for a move, since
 * neither is given a file system. The copy test works on a real table directory instead, so that
 * it can look the new objects up in the provider and make a directory sync fail.
 */
#include "varnel/move_copy.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

manifest::TablePtr T(int num, const char* a, const char* b) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = 100;
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, 1, InternalKeyKind::kSet),
                          MakeInternalKey(b, 1, InternalKeyKind::kSet));
  t->InitPhysicalBacking();
  return t;
}

// Start level first and the empty output level last, the order in which a move finds its output.
// Callers pass ts in key order.
std::vector<CompactionLevel> Levels(int start, std::vector<manifest::TablePtr> ts, int out) {
  return {CompactionLevel{start, manifest::NewLevelSliceKeySorted(Cmp(), ts), {}},
          CompactionLevel{out, manifest::NewLevelSliceKeySorted(Cmp(), {}), {}}};
}

TEST(MoveOrCopy, KindSwitch) {
  auto one = Levels(4, {T(1, "a", "b")}, 5);
  struct {
    const char* name;
    std::vector<CompactionLevel> in;
    CompactionKind kind;
    // Held against the fixed limit of 10 passed below: 10 still allows a move, 11 keeps the kind.
    uint64_t gp;
    bool shared;
    // The two tombstone density cases differ in their levels alone: into level 5 the kind becomes
    // a move, into level 6 it stays.
    CompactionKind want;
  } cases[] = {
      {"one table", one, CompactionKind::kDefault, 10, false, CompactionKind::kMove},
      {"too much beneath", one, CompactionKind::kDefault, 11, false, CompactionKind::kDefault},
      {"two tables", Levels(4, {T(1, "a", "b"), T(2, "c", "d")}, 5), CompactionKind::kDefault, 0,
       false, CompactionKind::kDefault},
      {"tombstone density into L5", one, CompactionKind::kTombstoneDensity, 0, false,
       CompactionKind::kMove},
      {"tombstone density into L6", Levels(5, {T(1, "a", "b")}, 6),
       CompactionKind::kTombstoneDensity, 0, false, CompactionKind::kTombstoneDensity},
      {"local to shared", one, CompactionKind::kDefault, 0, true, CompactionKind::kCopy},
  };
  for (const auto& c : cases) {
    // The null provider makes the table count as local, so preferring shared storage asks for a
    // copy in place of a move.
    EXPECT_EQ(MaybeSwitchToMoveOrCopy(c.in, c.kind, c.gp, 10, c.shared, nullptr), c.want) << c.name;
  }
}

TEST(MoveOrCopy, MoveReparentsTheTable) {
  auto t = T(7, "a", "b");
  auto ve = RunMoveCompaction(Levels(4, {t}, 5), nullptr);
  ASSERT_OK(ve);
  ASSERT_EQ(ve->deleted_tables.size(), 1u);
  EXPECT_EQ(ve->deleted_tables.begin()->first.level, 4);
  ASSERT_EQ(ve->new_tables.size(), 1u);
  EXPECT_EQ(ve->new_tables[0].level, 5);
  // Compares pointers: the edit must carry the same metadata object, not an equal one.
  EXPECT_EQ(ve->new_tables[0].meta, t);

  auto two = RunMoveCompaction(Levels(4, {T(1, "a", "b"), T(2, "c", "d")}, 5), nullptr);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "got more than one file for a move compaction");
  std::atomic<bool> cancel{true};
  auto c = RunMoveCompaction(Levels(4, {t}, 5), &cancel);
  ASSERT_FALSE(c);
  EXPECT_TRUE(platform::errors::Is(c.error(), ErrCancelledCompaction()));
}

TEST(MoveOrCopy, CopyLinksTheFileUnderANewNumber) {
  tabletest::TableDir d;
  d.Write(3, {"a.SET.4:x", "c.SET.5:y"});
  manifest::TablePtr src = d.tables[0];
  // Each copy draws one number: 20 for the first, 21 for the one that fails, which the last lookup
  // relies on.
  uint64_t next = 20;
  CopyEnv env;
  env.comparer = base::DefaultComparer();
  env.provider = d.provider.get();
  env.fs = d.fs.get();
  env.next_file_num = [&] { return base::DiskFileNum(next++); };
  auto ve = RunCopyCompaction(env, Levels(5, {src}, 6));
  ASSERT_OK(ve);
  ASSERT_EQ(ve->new_tables.size(), 1u);
  const manifest::TableMetadata& t = *ve->new_tables[0].meta;
  EXPECT_EQ(uint64_t(t.table_num), 20u);
  EXPECT_EQ(t.Smallest().String(), src->Smallest().String());
  EXPECT_EQ(t.Largest().String(), src->Largest().String());
  // The local file is taken whole, so the size cannot change.
  EXPECT_EQ(t.size, src->size);
  ASSERT_OK(d.provider->Lookup(base::FileType::kTable, base::DiskFileNum(20)));

  // A failed sync leaves no new object behind.
  auto rule = d.fs->Inject({vfs::vfstest::Op::kDirSync, vfs::vfstest::Effect::kEIO, "*", 1, true});
  auto failed = RunCopyCompaction(env, Levels(5, {src}, 6));
  // Cleared before the checks, so that the fault covers the failing call alone.
  d.fs->Clear(rule);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(d.provider->Lookup(base::FileType::kTable, base::DiskFileNum(21)));
}

}  // namespace
}  // namespace varnel
