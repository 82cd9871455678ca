#include "varnel/compaction_picker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/problemspans/problemspans.h"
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
    // Ratios remembered from an earlier question follow the statistics that load later and
    // the snapshot.
    PickerFixture f(
        "L5\n 1: a-b size=1M entries=1\n 2: c-d size=1M entries=1\n 5: e-f size=1M entries=1\n"
        "L6\n 3: a-b size=3M seq=5 range-del-est=2M\n 4: c-d size=2M seq=6\n"
        " 6: e-f size=4M seq=7 entries=1\n");
    EXPECT_EQ(Seed(f, 5), "1");  // 1M, 2M and 4M over 1M
    f[4]->stats.range_deletions_bytes_estimate = 2 * kMiB;
    f[4]->StatsMarkValid();
    EXPECT_EQ(Seed(f, 5), "2");     // 0 for table 2
    EXPECT_EQ(Seed(f, 5, 6), "1");  // table 4 no older than the snapshot: 2M
    EXPECT_EQ(Seed(f, 5, 5), "2");  // table 3 neither: 3M
    PickerFixture g(
        "L5\n 1: a-b size=1M entries=1\n 2: c-d size=1M\n"
        "L6\n 3: a-b size=2M entries=1\n 4: c-d size=3M entries=1\n");
    EXPECT_EQ(Seed(g, 5), "1");
    g[2]->stats.point_deletions_bytes_estimate = 2 * kMiB;
    g[2]->StatsMarkValid();
    EXPECT_EQ(Seed(g, 5), "2");  // 3M over a compensated 3M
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

// A virtual table's garbage share changes without a new version (another table joins its
// backing): the search follows it on the same version.
TEST(SeedFileTest, VirtualGarbageChangesOnTheSameVersion) {
  const base::Comparer& cmp = *base::DefaultComparer();
  auto table = [&](int num, const char* a, const char* b, uint64_t size) {
    auto t = std::make_shared<manifest::TableMetadata>();
    t->table_num = base::TableNum(num);
    t->size = size;
    t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 1;
    t->ExtendPointKeyBounds(cmp.Compare, base::MakeInternalKey(a, 1, base::InternalKeyKind::kSet),
                            base::MakeInternalKey(b, 1, base::InternalKeyKind::kSet));
    t->StatsMarkValid();
    return t;
  };
  manifest::VirtualBackings vb;
  auto backing = std::make_shared<manifest::TableBacking>();
  backing->disk_file_num = base::DiskFileNum(100);
  backing->size = 1000;
  vb.AddAndRef(backing);
  // Table 1 overlaps 100 bytes over 100 of its own; the virtual table 2 twice as many over 100
  // of its own and 900 of garbage, while it has the backing alone.
  auto t1 = table(1, "a", "b", 100), t2 = table(2, "c", "d", 100), extra = table(9, "x", "y", 900);
  t1->InitPhysicalBacking();
  for (auto& t : {t2, extra}) {
    t->is_virtual = true;
    t->AttachVirtualBacking(backing);
  }
  vb.AddTable(*t2);
  auto o1 = table(3, "a", "b", 100), o2 = table(4, "c", "d", 200);
  for (auto& t : {o1, o2}) t->InitPhysicalBacking();
  auto v = manifest::NewInitialVersion(&cmp);
  for (int l = 0; l < manifest::kNumLevels; l++) {
    v->levels[size_t(l)] = manifest::LevelMetadata::Make(cmp.Compare, l, {});
  }
  v->levels[4] = manifest::LevelMetadata::Make(cmp.Compare, 4, {t1, t2});
  v->levels[5] = manifest::LevelMetadata::Make(cmp.Compare, 5, {o1, o2});
  PickerOptions opts;
  SetSeedSearchMinBudgetForTesting(int64_t{1} << 40);
  for (int asked = 0; asked < 2; asked++) {
    EXPECT_EQ(PickCompactionSeedFile(v.get(), &vb, opts, 4, 5, base::kSeqNumMax, nullptr).get(),
              t2.get());
  }
  vb.AddTable(*extra);  // the backing's bytes are all in use now
  EXPECT_EQ(PickCompactionSeedFileLinear(v.get(), &vb, opts, 4, 5, base::kSeqNumMax, nullptr).get(),
            t1.get());
  EXPECT_EQ(PickCompactionSeedFile(v.get(), &vb, opts, 4, 5, base::kSeqNumMax, nullptr).get(),
            t1.get());
  SetSeedSearchMinBudgetForTesting(64);
  vb.RemoveTable(*extra);
  vb.RemoveTable(*t2);
  for (auto& lm : v->levels) lm.Release(manifest::IgnoreObsoleteFiles());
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

// Random versions, each derived from an earlier one (so that versions share B-tree nodes and
// their cached seed ratios, siblings included), with compacting tables, tables marked for
// compaction, statistics loading between questions, problem spans, range-deletion estimates
// that saturate the overlap, and snapshots on either side of the tables' sequence numbers: the
// cached search answers as the walk over both levels does.
TEST(SeedFileTest, CachedSearchMatchesLinearWalk) {
  const base::Comparer& cmp = *base::DefaultComparer();
  std::mt19937_64 rng(testing::UnitTest::GetInstance()->random_seed());
  auto rnd = [&](uint64_t n) { return rng() % n; };
  auto key = [](uint64_t k) { return platform::errors::Format("k%07llu", (unsigned long long)k); };
  constexpr uint64_t kKeys = 1000000;
  int next_num = 1;
  std::vector<manifest::TablePtr> all;
  // Virtual tables share backings with garbage; their shares change as tables join a backing.
  manifest::VirtualBackings vb;
  std::vector<std::shared_ptr<manifest::TableBacking>> backings;
  std::vector<manifest::TablePtr> virtuals;
  // Over the given backing, or a random one, or a new one.
  auto make_virtual = [&](manifest::TableMetadata* t,
                          std::shared_ptr<manifest::TableBacking> backing) {
    if (backing == nullptr && (backings.empty() || rnd(3) == 0)) {
      backing = std::make_shared<manifest::TableBacking>();
      backing->disk_file_num = base::DiskFileNum(next_num++);
      backing->size = t->size + rnd(256 << 20);
      vb.AddAndRef(backing);
      backings.push_back(backing);
    } else if (backing == nullptr) {
      backing = backings[rnd(backings.size())];
    }
    t->is_virtual = true;
    t->AttachVirtualBacking(backing);
    vb.AddTable(*t);
  };
  // A table over [a, b] whose largest key is now and then an exclusive sentinel; now and then
  // virtual.
  auto make_table = [&](uint64_t a, uint64_t b) {
    auto t = std::make_shared<manifest::TableMetadata>();
    t->table_num = base::TableNum(next_num++);
    const uint64_t sizes[] = {0, 1000, 1 + rnd(8 << 20), 1 + rnd(64 << 20)};
    t->size = sizes[rnd(20) == 0 ? rnd(2) : 2 + rnd(2)];
    t->smallest_seq_num = 1 + rnd(50);
    t->largest_seq_num = t->largest_seq_num_absolute = t->smallest_seq_num + rnd(50);
    const bool sentinel = rnd(8) == 0;
    const std::string smallest = key(a), largest = key(sentinel ? b + 1 : b);
    t->ExtendPointKeyBounds(
        cmp.Compare, base::MakeInternalKey(smallest, 1, base::InternalKeyKind::kSet),
        sentinel ? base::MakeExclusiveSentinelKey(base::InternalKeyKind::kRangeDelete, largest)
                 : base::MakeInternalKey(largest, 1, base::InternalKeyKind::kSet));
    if (rnd(10) == 0) {
      make_virtual(t.get(), nullptr);
      virtuals.push_back(t);
    } else {
      t->InitPhysicalBacking();
    }
    t->Ref();  // the test's own, so that an edit may drop a table it just added
    t->marked_for_compaction = rnd(10) == 0;
    t->compaction_state = rnd(12) == 0 ? manifest::CompactionState::kCompacting
                                       : manifest::CompactionState::kNotCompacting;
    all.push_back(t);
    return t;
  };
  auto load_stats = [&](manifest::TableMetadata* t) {
    const uint64_t ests[] = {0, uint64_t(rnd(1 << 20)), uint64_t(rnd(64 << 20)), uint64_t{1} << 40};
    t->stats.range_deletions_bytes_estimate = ests[rnd(8) == 0 ? 3 : rnd(3)];
    t->stats.point_deletions_bytes_estimate = ests[rnd(3)];
    t->StatsMarkValid();
  };
  std::vector<manifest::TablePtr> unloaded;
  // Fills [lo, hi) of a level with tables in order, with small gaps and now and then a wide one.
  auto fill = [&](manifest::LevelMetadata* lm, uint64_t lo, uint64_t hi, uint64_t width) {
    for (uint64_t k = lo + rnd(width); k + 1 < hi;) {
      const uint64_t b = std::min(hi - 2, k + rnd(width));
      auto t = make_table(k, b);
      if (rnd(50) != 0) {
        load_stats(t.get());
      } else {
        unloaded.push_back(t);
      }
      ASSERT_OK(lm->Insert(t));
      k = b + 2 + (rnd(10) == 0 ? rnd(width) : rnd(width / 20));
    }
  };
  std::vector<std::unique_ptr<manifest::Version>> versions;
  auto v0 = manifest::NewInitialVersion(&cmp);
  const uint64_t widths[] = {0, 200000, 60000, 20000, 6000, 2000, 600};
  for (int l = 1; l < manifest::kNumLevels; l++) {
    v0->levels[size_t(l)] = manifest::LevelMetadata::Make(cmp.Compare, l, {});
    fill(&v0->levels[size_t(l)], 0, kKeys, widths[l]);
  }
  versions.push_back(std::move(v0));

  problemspans::ByLevel spans;
  spans.InitForTesting(manifest::kNumLevels, cmp.Compare, [] { return int64_t{0}; });
  PickerOptions opts;
  int checked = 0, found = 0, virtual_found = 0;
  std::shared_ptr<manifest::TableBacking> chosen_backing;
  for (int round = 0; round < 300; round++) {
    // A new version from a random earlier one: in a few levels, the tables of a key range are
    // replaced by others.
    const manifest::Version& parent = *versions[rnd(versions.size())];
    auto v = manifest::NewInitialVersion(&cmp);
    for (int l = 0; l < manifest::kNumLevels; l++) {
      v->levels[size_t(l)] = parent.levels[size_t(l)].Clone();
    }
    for (int edits = 1 + int(rnd(3)); edits > 0; edits--) {
      const int l = 1 + int(rnd(6));
      manifest::LevelMetadata& lm = v->levels[size_t(l)];
      const uint64_t lo = rnd(kKeys), hi = std::min(kKeys, lo + rnd(widths[l] * 8));
      std::vector<manifest::TablePtr> gone;
      lm.tree().All([&](const manifest::TablePtr& t) {
        const uint64_t a = std::stoull(std::string(t->Smallest().user_key.substr(1)));
        const uint64_t b = std::stoull(std::string(t->Largest().user_key.substr(1)));
        if (b + 1 >= lo && a <= hi) gone.push_back(t);
        return true;
      });
      for (const auto& t : gone) lm.Remove(t);
      if (rnd(4) != 0) fill(&lm, lo + 2, hi, widths[l]);
    }
    ASSERT_OK(v->CheckOrdering());
    versions.push_back(std::move(v));

    // Questions on this version and on a random earlier one, with the tables' state changing
    // in between as it does without a new version.
    for (int q = 0; q < 6; q++) {
      const manifest::Version* qv =
          q % 2 == 0 ? versions.back().get() : versions[rnd(versions.size())].get();
      switch (rnd(6)) {
        case 0: {
          auto& t = all[rnd(all.size())];
          t->compaction_state = t->IsCompacting() ? manifest::CompactionState::kNotCompacting
                                                  : manifest::CompactionState::kCompacting;
          break;
        }
        case 1:
          for (int i = 0; i < 3 && !unloaded.empty(); i++) {
            std::swap(unloaded[rnd(unloaded.size())], unloaded.back());
            load_stats(unloaded.back().get());
            unloaded.pop_back();
          }
          break;
        case 2: {
          const uint64_t a = rnd(kKeys);
          spans.Add(1 + int(rnd(6)), base::UserKeyBoundsInclusive(key(a), key(a + rnd(5000))),
                    std::chrono::hours(1));
          break;
        }
        case 3: {
          // A table as large as a backing joins it outside the levels asked about: the garbage
          // shares of its virtual tables fall to nothing.
          if (backings.empty()) break;
          auto t = std::make_shared<manifest::TableMetadata>();
          t->table_num = base::TableNum(next_num++);
          // Most often the backing of a virtual table chosen before.
          std::shared_ptr<manifest::TableBacking> backing = chosen_backing != nullptr && rnd(4) != 0
                                                                ? chosen_backing
                                                                : backings[rnd(backings.size())];
          t->size = backing->size;
          t->ExtendPointKeyBounds(cmp.Compare,
                                  base::MakeInternalKey(key(0), 1, base::InternalKeyKind::kSet),
                                  base::MakeInternalKey(key(1), 1, base::InternalKeyKind::kSet));
          make_virtual(t.get(), backing);
          virtuals.push_back(t);
          break;
        }
        default:
          break;
      }
      const base::SeqNum snaps[] = {UINT64_MAX, 1 + rnd(110), 0};
      const base::SeqNum snap = snaps[rnd(3)];
      problemspans::ByLevel* ps = rnd(2) == 0 ? &spans : nullptr;
      for (int l = 1; l < manifest::kNumLevels - 1; l++) {
        const manifest::LevelFile want =
            PickCompactionSeedFileLinear(qv, &vb, opts, l, l + 1, snap, ps);
        // A search that gives up and lets the walk answer keeps what it completed: asked
        // again, it answers from more of its cache. Most questions may spend what they need,
        // so that these small levels are answered from the cache.
        SetSeedSearchMinBudgetForTesting(rnd(3) == 0 ? 64 : int64_t{1} << 40);
        manifest::LevelFile got;
        for (int again = 0; again < 4; again++) {
          got = PickCompactionSeedFile(qv, &vb, opts, l, l + 1, snap, ps);
          ASSERT_EQ(got.get(), want.get())
              << "round " << round << " L" << l << " snapshot " << snap << " asked " << again + 1
              << ": got " << (got ? got->String() : "none") << ", want "
              << (want ? want->String() : "none");
        }
        if (got) {
          ASSERT_EQ(got.Slice().Len(), 1);
          ASSERT_EQ(got.Slice().Iter().First(), got.get());
          found++;
          if (got->is_virtual) {
            virtual_found++;
            chosen_backing = got->table_backing;
          }
        }
        checked++;
      }
    }
  }
  SetSeedSearchMinBudgetForTesting(64);
  EXPECT_GT(found, checked / 2);
  EXPECT_GT(virtual_found, 0);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    for (auto& lm : (*it)->levels) lm.Release(manifest::IgnoreObsoleteFiles());
  }
  for (auto& t : virtuals) vb.RemoveTable(*t);
  for (auto& t : all) t->Unref(manifest::IgnoreObsoleteFiles());
}

}  // namespace
}  // namespace varnel
