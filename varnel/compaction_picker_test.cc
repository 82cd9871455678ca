#include "varnel/compaction_picker.h"

#include <gtest/gtest.h>

#include "varnel/picker_testutil.h"

namespace varnel {
namespace {

using testutil::LevelTargets;
using testutil::PickerFixture;
using testutil::Plan;
using testutil::Scores;

constexpr uint64_t kMiB = 1 << 20;

TEST(LevelTargetsTest, Examples) {
  struct Case {
    const char* name;
    const char* lsm;
    std::string targets;
  };
  const Case cases[] = {
      {"empty store", "", "base=6"},
      {"only L0", "L0\n 1: a-b\n 2: c-d\n", "base=6"},
      {"only L6 10 GiB", "L6\n 1: a-z size=10G\n",
       "base=3 L3=67108864 L4=351749956 L5=1843691338 L6=9663676416"},
      {"only L6 100 MiB", "L6\n 1: a-z size=100M\n", "base=5 L5=67108864 L6=94371840"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PickerFixture f(c.lsm);
    EXPECT_EQ(LevelTargets(f.Picker()), c.targets);
  }
  // A running compaction out of L0 claims its output level.
  PickerFixture f("L0\n 1: a-b\n 2: c-d\n");
  f.env.in_progress_compactions.push_back(f.Running({1}, 4));
  EXPECT_EQ(LevelTargets(f.Picker()), "base=4");
}

TEST(LevelScoresTest, Examples) {
  PickerFixture empty("");
  EXPECT_EQ(Scores(empty.Picker(), {}), "none");
  EXPECT_EQ(CalculateL0FillFactor(empty.version(), empty.l0(), empty.opts, {}), 0);

  // L0 at depth 8 (fill factor 2 × 8 / 4 = 4) over an empty base level is divided by 0.01;
  // L6 over its target is scored by its fill factor, undivided.
  std::string l0 = "L0\n";
  for (int i = 1; i <= 8; i++) l0 += " " + std::to_string(i) + ": a-c size=1K\n";
  PickerFixture f(l0 + "L6\n 10: a-z size=100M\n");
  // Base level 5: L5 target 64 MiB, L6 target 0.9 × (100 MiB + 8 KiB).
  EXPECT_EQ(Scores(f.Picker(), {}), "L0:400.00 L6:1.11");

  // The compensated fill factor of L5 reaches 1 (1 MiB plus 251 MiB of deletion estimates over
  // a 240 MiB target) but falls below 1 after division by L6's fill factor of 1.11: no score.
  // With a larger estimate it needs work, ranked by its uncompensated score.
  PickerFixture a("L5\n 1: a-b size=1M range-del-est=251M\nL6\n 2: a-z size=1000M\n");
  EXPECT_EQ(LevelTargets(a.Picker()), "base=4 L4=67108864 L5=251784038 L6=944662119");
  EXPECT_EQ(Scores(a.Picker(), {}), "L6:1.11");
  PickerFixture b("L5\n 1: a-b size=1M range-del-est=300M\nL6\n 2: a-z size=1000M\n");
  EXPECT_EQ(Scores(b.Picker(), {}), "L6:1.11 L5:0.00");
}

TEST(LevelScoresTest, SizeAdjustments) {
  PickerFixture f("L5\n 1: a-b size=3M point-del-est=1M\n 2: c-d size=4M\nL6\n 3: a-z size=10M\n");
  InProgressCompaction c = f.Running({1}, 6, {3});
  auto adj = f.Picker().CalculateSizeAdjust({c});
  EXPECT_EQ(adj[5].out_bytes, 3 * kMiB);
  EXPECT_EQ(adj[5].out_compensated_bytes, 4 * kMiB);
  EXPECT_EQ(adj[6].in_bytes, 3 * kMiB);  // the output level's own tables move nothing
  EXPECT_EQ(adj[6].out_bytes, 0u);
  EXPECT_EQ(f.version()->levels[5].AggregateSize() + adj[5].actual(), 4 * kMiB);
  c.version_edit_applied = true;
  adj = f.Picker().CalculateSizeAdjust({c});
  EXPECT_EQ(adj[5].out_bytes + adj[6].in_bytes, 0u);
}

TEST(CompactionConcurrencyTest, Backlog) {
  std::string l0 = "L0\n";
  for (int i = 1; i <= 20; i++) l0 += " " + std::to_string(i) + ": a-c size=1K\n";
  PickerFixture f(l0);
  f.opts.concurrency_lower = 1;
  f.opts.concurrency_upper = 4;
  EXPECT_EQ(f.Picker().GetCompactionConcurrency(), 3);  // depth 20 / 10 more
  f.opts.concurrency_upper = 1;
  EXPECT_EQ(f.Picker().GetCompactionConcurrency(), 1);
  f.opts.concurrency_lower = 3;
  f.opts.concurrency_upper = 2;
  EXPECT_EQ(f.Picker().GetCompactionConcurrency(), 2);

  // Deletion estimates of 30% of the store with a garbage fraction of 0.4: 0.75 × 3 more.
  PickerFixture g("L6\n 1: a-b size=70M\n 2: c-d size=30M point-del-est=30M\n");
  g.opts.concurrency_lower = 1;
  g.opts.concurrency_upper = 4;
  EXPECT_EQ(g.Picker().GetCompactionConcurrency(), 3);
  PickerFixture none("");
  none.opts.concurrency_upper = 4;
  EXPECT_EQ(none.Picker().GetCompactionConcurrency(), 1);
}

TEST(CompactionDebtTest, HandComputed) {
  // Base level 5 with a 64 MiB target: L0 + L5 = 80 MiB is owed, and the 16 MiB carried over
  // the target are rewritten with L6 as 16 × (100 / 80 + 1) = 36 MiB more.
  PickerFixture f("L0\n 1: a-b size=10M\nL5\n 2: a-b size=70M\nL6\n 3: a-z size=100M\n");
  EXPECT_EQ(f.Picker().GetBaseLevel(), 5);
  EXPECT_EQ(f.Picker().EstimatedCompactionDebt(), 116 * kMiB);
  PickerFixture g("L0\n 1: a-b size=10M\nL6\n 3: a-z size=100M\n");
  EXPECT_EQ(g.Picker().EstimatedCompactionDebt(), 0u);
}

std::string Seed(PickerFixture& f, int level, base::SeqNum snapshot = UINT64_MAX) {
  manifest::LevelFile lf =
      PickCompactionSeedFile(f.version(), nullptr, f.opts, level, level + 1, snapshot, nullptr);
  return lf ? std::to_string(int(lf->table_num)) : "none";
}

TEST(SeedFileTest, Choice) {
  {
    // No overlap is ratio 0; the first such table in key order wins.
    PickerFixture f("L5\n 1: a-b\n 2: c-d\n 3: e-f\nL6\n 4: a-b\n");
    EXPECT_EQ(Seed(f, 5), "2");
    f.SetCompacting({2, 3});
    EXPECT_EQ(Seed(f, 5), "1");
    f.SetCompacting({4});
    EXPECT_EQ(Seed(f, 5), "none");
  }
  {
    // An L6 table older than every snapshot counts less its own range-deletion estimate.
    PickerFixture f(
        "L5\n 1: a-b size=1M\n 2: c-d size=1M\n"
        "L6\n 3: a-b size=4M seq=5 range-del-est=3M\n 4: c-d size=2M seq=6\n");
    EXPECT_EQ(Seed(f, 5), "1");
    EXPECT_EQ(Seed(f, 5, 5), "2");
  }
  {
    // An estimate larger than the overlap summed so far stops it at zero instead of wrapping
    // it into the largest ratio.
    PickerFixture f(
        "L5\n 1: a-b size=1M\n 2: c-d size=1M\n"
        "L6\n 3: a-b size=1M seq=5 range-del-est=5M\n 4: c-d size=2M seq=6\n");
    EXPECT_EQ(Seed(f, 5), "1");
  }
  {
    // An output table spanning two tables of the level counts for both.
    PickerFixture f("L4\n 1: a-b size=1M\n 2: c-d size=1M\n 3: x-y size=4M\nL5\n 4: b-c size=3M\n");
    EXPECT_EQ(Seed(f, 4), "3");
  }
}

TEST(SeedFileTest, VirtualGarbage) {
  manifest::VirtualBackings vb;
  std::vector<manifest::TablePtr> ts;
  auto backing = std::make_shared<manifest::TableBacking>();
  backing->disk_file_num = base::DiskFileNum(1);
  backing->size = 200;
  vb.AddAndRef(backing);
  for (int i = 0; i < 4; i++) {
    auto t = std::make_shared<manifest::TableMetadata>();
    t->is_virtual = true;
    t->size = 25;
    t->ExtendPointKeyBounds(base::DefaultComparer()->Compare,
                            base::MakeInternalKey("a", 1, base::InternalKeyKind::kSet),
                            base::MakeInternalKey("b", 1, base::InternalKeyKind::kSet));
    t->AttachVirtualBacking(backing);
    vb.AddTable(*t);
    ts.push_back(t);
  }
  EXPECT_EQ(ResponsibleForGarbageBytes(&vb, *ts[0]), 25u);
  EXPECT_EQ(ResponsibleForGarbageBytes(&vb, manifest::TableMetadata()), 0u);
  for (auto& t : ts) vb.RemoveTable(*t);
  EXPECT_THROW(ResponsibleForGarbageBytes(&vb, *ts[0]), platform::Panic);
}

TEST(PickAutoScoreTest, ConflictsYieldAndL6NeverSeeds) {
  std::string l0 = "L0\n";
  for (int i = 1; i <= 8; i++) l0 += " " + std::to_string(i) + ": a-c size=1M\n";
  PickerFixture f(l0 + "L5\n 9: x-z size=300M\nL6\n 10: a-z size=1000M\n");
  f.env.disk_avail_bytes = uint64_t{1} << 40;
  f.env.earliest_unflushed_seq_num = 100;
  EXPECT_EQ(Scores(f.Picker(), {}), "L0:400.00 L5:1.29");
  auto pc = f.Picker().PickAutoScore(f.env);
  EXPECT_EQ(Plan(pc.get()),
            "default L0 000001 000002 000003 000004 000005 000006 000007 000008 -> L4");
  auto* t = static_cast<PickedTableCompaction*>(pc.get());
  EXPECT_DOUBLE_EQ(t->score, 400);
  EXPECT_EQ(t->picker_metrics.scores, (std::vector<double>{400, 0}));

  // Something else writes L4 over the L0 plan's keys: L5 is picked instead.
  InProgressCompaction c;
  c.inputs = {CompactionLevel{3, {}, {}}, CompactionLevel{4, {}, {}}};
  c.output_level = 4;
  c.version_edit_applied = true;
  c.bounds = base::UserKeyBoundsInclusive("a", "z");
  f.env.in_progress_compactions.push_back(c);
  pc = f.Picker().PickAutoScore(f.env);
  EXPECT_EQ(Plan(pc.get()), "default L5 000009 -> L6 000010");

  // Only L6 needs work: no score pick.
  PickerFixture g("L5\n 1: a-b size=1M range-del-est=251M\nL6\n 2: a-z size=1000M\n");
  EXPECT_EQ(Plan(g.Picker().PickAutoScore(g.env).get()), "none");
  PickerFixture h("L5\n 1: a-b size=1M range-del-est=300M\nL6\n 2: a-z size=1000M\n");
  h.env.disk_avail_bytes = uint64_t{1} << 40;
  EXPECT_EQ(Plan(h.Picker().PickAutoScore(h.env).get()), "default L5 000001 -> L6 000002");
}

TEST(PickAutoNonScoreTest, ElisionOnly) {
  PickerFixture f(
      "L6\n 1: a-b entries=1000 dels=100 seq=3\n 2: c-d entries=1000 dels=101 seq=9\n"
      " 3: e-f entries=1000 dels=0 range-del-est=103K size=1M seq=7\n");
  EXPECT_EQ(Plan(f.Picker().PickElisionOnlyCompaction(f.env).get()),
            "elision-only L6 000003 -> L6");
  f.env.earliest_snapshot_seq_num = 7;
  EXPECT_EQ(Plan(f.Picker().PickElisionOnlyCompaction(f.env).get()), "none");
  f.opts.disable_elision_only_compactions = true;
  f.env.earliest_snapshot_seq_num = UINT64_MAX;
  EXPECT_EQ(Plan(f.Picker().PickElisionOnlyCompaction(f.env).get()), "none");
}

TEST(PickAutoNonScoreTest, TombstoneDensity) {
  PickerFixture f(
      "L4\n 1: a-b tombstone-dense=0.9\nL5\n 2: a-b tombstone-dense=0.2\n 3: c-d "
      "tombstone-dense=0.5\nL6\n 4: a-d size=30M\n 5: x-y size=50M\n");
  // The deepest level with a candidate wins, and within it the densest table.
  EXPECT_EQ(Plan(f.Picker().PickTombstoneDensityCompaction(f.env).get()),
            "tombstone-density L5 000003 -> L6 000004");
  f.opts.tombstone_dense_compaction_threshold = -1;
  EXPECT_EQ(Plan(f.Picker().PickTombstoneDensityCompaction(f.env).get()), "none");
  // More than 40 times its size beneath: skipped.
  PickerFixture g("L5\n 1: a-b size=1M tombstone-dense=0.5\nL6\n 2: a-b size=41M\n");
  EXPECT_EQ(Plan(g.Picker().PickTombstoneDensityCompaction(g.env).get()), "none");
}

TEST(PickAutoNonScoreTest, ReadTriggered) {
  PickerFixture f("L5\n 1: a-b size=1M\n 2: c-d size=1M\nL6\n 3: a-b size=30M\n 4: c-d size=36M\n");
  ReadCompactionQueue q;
  bool reschedule = false;
  f.env.read_compaction_env = {&reschedule, &q, false};
  const base::Compare& cmp = f.opts.Cmp();
  q.Add(ReadCompaction{5, "c", "d", base::TableNum(2)}, cmp);   // 36 × more beneath: refused
  q.Add(ReadCompaction{5, "e", "f", base::TableNum(77)}, cmp);  // compacted away
  q.Add(ReadCompaction{5, "a", "b", base::TableNum(1)}, cmp);
  auto pc = f.Picker().PickAutoNonScore(f.env);
  EXPECT_EQ(Plan(pc.get()), "read L5 000001 -> L6 000003");
  EXPECT_EQ(q.Size(), 0);
  EXPECT_TRUE(pc->WaitingCompaction().optional);
  EXPECT_FALSE(reschedule);

  q.Add(ReadCompaction{5, "a", "b", base::TableNum(1)}, cmp);
  f.env.read_compaction_env.flushing = true;
  EXPECT_EQ(Plan(f.Picker().PickAutoNonScore(f.env).get()), "none");
  EXPECT_TRUE(reschedule);
  EXPECT_EQ(q.Size(), 1);
}

TEST(PickAutoNonScoreTest, MarkedTablesFromL6Up) {
  PickerFixture f("L5\n 1: a-b marked\nL6\n 2: c-d marked seq=9\n 3: e-f marked seq=4\n");
  EXPECT_EQ(Plan(f.Picker().PickAutoNonScore(f.env).get()), "rewrite L6 000003 -> L6");
  f.SetCompacting({3});
  EXPECT_EQ(Plan(f.Picker().PickAutoNonScore(f.env).get()), "rewrite L5 000001 -> L5");
}

}  // namespace
}  // namespace varnel
