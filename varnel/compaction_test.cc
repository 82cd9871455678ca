/*
 * Checks the records that describe a job before it runs: table compactions built from a picker's
 * plan, delete-only compactions and flushes of memtables. Each test lays out a small tree with
 * PickerFixture, takes an extra reference on its version, builds a record and compares its kind,
 * bounds, text, event info and profiler labels with that tree. Each record built must be given
 * back with ReleaseVersionLocked, which is why the extra reference comes first.
 */
#include "varnel/compaction.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/batch.h"
#include "varnel/compaction_scheduler.h"
#include "varnel/mem_table.h"
#include "varnel/picker_testutil.h"

namespace varnel {
namespace {

using testutil::PickerFixture;

Options TestOptions() {
  Options o;
  o.EnsureDefaults();
  return o;
}

// A plan of one start table and the given output tables; the fixture's version keeps a
// reference of the test's own so that the record's release does not free it.
std::unique_ptr<PickedTableCompaction> Plan(PickerFixture& f, CompactionKind kind, int start,
                                            int output_level, std::vector<int> outputs) {
  const int level = f.LevelOf(start);
  auto pc = std::make_unique<PickedTableCompaction>(f.opts, f.version(), f.l0(), level,
                                                    output_level, /*base_level=*/1);
  pc->kind = kind;
  pc->StartLevel().files = manifest::NewLevelSliceKeySorted(f.opts.Cmp(), {f.Ptr(start)});
  std::vector<manifest::TablePtr> out;
  for (int n : outputs) out.push_back(f.Ptr(n));
  pc->OutputLevel().files = manifest::NewLevelSliceKeySorted(f.opts.Cmp(), out);
  // The bounds come from the start table alone; output tables do not widen them. Starting from
  // table 2 with output table 10, they stay a-b rather than a-m.
  pc->bounds = f[start]->UserKeyBounds();
  pc->max_overlap_bytes = 10 << 20;
  // One score per input level, start level first; MakeInfo is later expected to report the 2.5 for
  // L4.
  pc->picker_metrics.scores = {2.5, 0};
  return pc;
}

TEST(TableCompactionTest, NewCompactionSwitchesKindsAndDescribesItself) {
  PickerFixture f(R"(
L4
  1: c-e size=1M
L5
  2: a-b size=1M
  3: f-g size=1M
L6
  10: a-m size=10M
)");
  f.version()->Ref();
  const Options opts = TestOptions();
  struct Case {
    CompactionKind kind;
    int start, output_level;
    std::vector<int> outputs;
    uint64_t max_overlap;
    CompactionKind want;
  };
  // A plan without output tables may become a move if the data beneath its output level stays
  // within max_overlap. Table 1 (c-e) going to L5 lies over L6's table 10 (a-m, 10 MiB): a limit
  // of 10 << 20 still allows the move, so the limit is inclusive. Table 2 has an output table to
  // merge with and is rewritten. The tombstone-density plan follows the same rule into L5, but the
  // one into L6 keeps its kind even with no output tables.
  const Case cases[] = {
      {CompactionKind::kDefault, 1, 5, {}, 10 << 20, CompactionKind::kMove},
      // L6's 10 MiB beneath, one byte over the limit: rewritten.
      {CompactionKind::kDefault, 1, 5, {}, (10 << 20) - 1, CompactionKind::kDefault},
      {CompactionKind::kDefault, 2, 6, {10}, 10 << 20, CompactionKind::kDefault},
      {CompactionKind::kTombstoneDensity, 1, 5, {}, 10 << 20, CompactionKind::kMove},
      {CompactionKind::kTombstoneDensity, 3, 6, {}, 10 << 20, CompactionKind::kTombstoneDensity},
  };
  NoopGrantHandle grant;
  for (const Case& tc : cases) {
    auto pc = Plan(f, tc.kind, tc.start, tc.output_level, tc.outputs);
    // Replaces the 10 MiB that Plan sets, so each case tests its own limit.
    pc->max_overlap_bytes = tc.max_overlap;
    auto c = NewCompaction(*pc, opts, std::chrono::system_clock::now(), nullptr, &grant,
                           sstable::TableFormat::kVarnelV7, nullptr);
    EXPECT_EQ(c->kind, tc.want) << tc.start << "->L" << tc.output_level;
    EXPECT_EQ(c->obj_create_opts.write_category, "varnel-compaction");
    EXPECT_FALSE(c->obj_create_opts.prefer_shared_storage);
    c->ReleaseVersionLocked();
  }

  // Same plan as the first case, now examined in detail after it has turned into a move.
  auto pc = Plan(f, CompactionKind::kDefault, 1, 5, {});
  auto c = NewCompaction(*pc, opts, std::chrono::system_clock::now(), nullptr, &grant,
                         sstable::TableFormat::kVarnelV7, nullptr);
  // Table 10 in L6 is the one table below the output level that overlaps c-e.
  EXPECT_EQ(c->grandparents.Len(), 1);
  EXPECT_EQ(c->Bounds().String(), "[c, e]");
  EXPECT_EQ(c->String(), "4: 000001:c#1,SET-e#1,SET\n5:\n");
  const CompactionInfo info = c->MakeInfo(7);
  // The reason follows the kind chosen by NewCompaction, not the kDefault the plan asked for.
  EXPECT_EQ(info.reason, "move");
  // The empty output level is still listed as an input, so the event shows both levels.
  ASSERT_EQ(info.input.size(), 2);
  EXPECT_EQ(info.input[0].level, 4);
  EXPECT_EQ(info.input[0].tables.size(), 1);
  EXPECT_EQ(info.input[0].score, 2.5);
  EXPECT_EQ(info.input[1].level, 5);
  EXPECT_TRUE(info.input[1].tables.empty());
  EXPECT_EQ(info.output.level, 5);
  EXPECT_TRUE(info.annotations.empty());
  EXPECT_EQ(c->PprofLabels(nullptr), (std::vector<std::pair<std::string, std::string>>{
                                         {"varnel", "compact"}, {"output-level", "L5"}}));
  EXPECT_EQ(c->Info().output_level, 5);
  c->Cancel();
  EXPECT_TRUE(c->Cancelled());
  c->ReleaseVersionLocked();
}

TEST(TableCompactionTest, DeleteOnlyHasNoOutputLevel) {
  PickerFixture f(R"(
L5
  1: c-e
L6
  2: a-b
  3: x-z
)");
  f.version()->Ref();
  std::vector<CompactionLevel> inputs{
      {5, manifest::NewLevelSliceKeySorted(f.opts.Cmp(), {f.Ptr(1)}), {}},
      {6, manifest::NewLevelSliceKeySorted(f.opts.Cmp(), {f.Ptr(2), f.Ptr(3)}), {}}};
  auto c = NewDeleteOnlyCompaction(TestOptions(), f.version(), inputs,
                                   std::chrono::system_clock::now(), {}, false);
  // The bounds span the tables of both levels: a comes from table 2 and z from table 3, while the
  // L5 table c-e lies inside.
  EXPECT_EQ(c->Bounds().String(), "[a, z]");
  // With no output level the number is -1 and the profiler label reads "L?", yet MakeInfo reports
  // L6, the lower input level, as the output.
  EXPECT_EQ(c->OutputLevelNum(), -1);
  const CompactionInfo info = c->MakeInfo(1);
  EXPECT_EQ(info.reason, "delete-only");
  EXPECT_EQ(info.output.level, 6);
  EXPECT_EQ(info.input.size(), 2);
  EXPECT_EQ(c->PprofLabels(nullptr)[1].second, "L?");

  std::vector<std::string> seen;
  c->Tables([&](int level, manifest::TableMetadata* t) {
    seen.push_back(std::to_string(level) + ":" + base::String(t->table_num));
    // Returning false ends the walk. After the first table seen.size() is 1 and it goes on; after
    // the second it is 2 and it stops, so table 3 is not visited.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"5:000001", "6:000002"}));
  c->ReleaseVersionLocked();
}

TEST(TableCompactionTest, NewFlushCoversItsMemtables) {
  MemTableOptions mo;
  mo.comparer = base::DefaultComparer();
  mo.size = 1 << 20;
  auto m = std::make_shared<MemTable>(mo);
  // One point and one range deletion, so that the flush has to take its bounds from both kinds of
  // keys.
  Batch b;
  ASSERT_OK(b.Set("m", "1"));
  ASSERT_OK(b.DeleteRange("a", "c"));
  ASSERT_OK(m->Prepare(&b));
  b.SetSeqNum(10);
  ASSERT_OK(m->Apply(&b, 10));
  m->WriterUnref();
  std::vector<std::shared_ptr<FlushableEntry>> entries{
      NewFlushableEntry(m, base::DiskFileNum(1), 10)};

  PickerFixture f("L6\n  5: a-z size=1G\n");
  f.version()->Ref();
  Options opts = TestOptions();
  // Any nonzero value will do here; the checks below expect the L0 target file size and the
  // overlapping L6 table as grandparent.
  opts.flush_split_bytes = 1;
  auto c = NewFlush(opts, f.version(), *f.l0(), 6, entries, sstable::TableFormat::kVarnelV7,
                    nullptr, std::chrono::system_clock::now());
  ASSERT_OK(c);
  EXPECT_EQ((*c)->kind, CompactionKind::kFlush);
  EXPECT_TRUE((*c)->IsFlush());
  EXPECT_EQ((*c)->String(), "flush\n");
  // The start comes from the deletion [a, c) and the end from the point m, which reaches further.
  EXPECT_EQ((*c)->Bounds().String(), "[a, m]");
  EXPECT_EQ((*c)->obj_create_opts.write_category, "varnel-memtable-flush");
  EXPECT_EQ((*c)->max_output_file_size, uint64_t(opts.target_file_sizes[0]));
  EXPECT_EQ((*c)->grandparents.Len(), 1);
  // A flush must keep its tombstones, since older versions of the keys may lie in the levels
  // below.
  EXPECT_TRUE((*c)->del_elision.ElidesNothing());
  EXPECT_EQ((*c)->PprofLabels(nullptr)[0].second, "flush");
  EXPECT_EQ((*c)->PprofLabels(nullptr)[1].second, "L0");

  auto in = (*c)->NewInputIters(nullptr, {});
  ASSERT_OK(in);
  ASSERT_NE((*in)->points, nullptr);
  // The DeleteRange gives a range-deletion iterator; no range key was written, so that iterator is
  // null and callers must check for it.
  EXPECT_NE((*in)->range_dels, nullptr);
  EXPECT_EQ((*in)->range_keys, nullptr);
  // The iterators read the memtable, so they are closed before the record is released.
  EXPECT_OK((*in)->points->Close());
  (*in)->range_dels->Close();
  (*c)->ReleaseVersionLocked();
}

}  // namespace
}  // namespace varnel
