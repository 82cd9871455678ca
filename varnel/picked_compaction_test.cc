/*
 * Draws small LSM trees as text, plans compactions over them and compares each plan with the
 * one-line text that Plan prints. PlanOf sets up a plan from chosen start tables; later tests
 * extend it to a third level, clone it, or check it against running compactions, while others call
 * the manual, download and L0 pickers directly. Table states live in the fixture's shared tables,
 * so a SetCompacting call also affects plans built earlier. Several tests reuse one fixture and
 * environment across steps, so the order of steps and the resets between them matter.
 */
#include "varnel/picked_compaction.h"

#include <gtest/gtest.h>

#include "varnel/internal/problemspans/problemspans.h"
#include "varnel/picker_testutil.h"

namespace varnel {
namespace {

using testutil::PickerFixture;
using testutil::Plan;

constexpr uint64_t kMiB = 1 << 20;

// A plan of the given start tables, set up with plenty of disk space.
std::unique_ptr<PickedTableCompaction> PlanOf(PickerFixture& f, std::vector<int> start,
                                              int output_level, int base_level, bool* ok = nullptr,
                                              problemspans::ByLevel* spans = nullptr) {
  // The first start table decides the level, so the list must not be empty and its tables must
  // share one level.
  const int level = f.LevelOf(start[0]);
  auto pc = std::make_unique<PickedTableCompaction>(f.opts, f.version(), f.l0(), level,
                                                    output_level, base_level);
  std::vector<manifest::TablePtr> ts;
  for (int n : start) ts.push_back(f.Ptr(n));
  // L0 tables may overlap in keys and are ordered by sequence number; deeper levels hold disjoint
  // tables and are ordered by key.
  pc->StartLevel().files = level == 0 ? manifest::NewLevelSliceSeqSorted(ts)
                                      : manifest::NewLevelSliceKeySorted(f.opts.Cmp(), ts);
  // With 1 TiB free, the disk half of the growth limit is 512 GiB, far above 25 times the largest
  // default target file size (3200 MiB), so disk space never decides here.
  bool r = pc->SetupInputs(f.opts, uint64_t{1} << 40, 0, spans);
  // The plan is returned even when set-up fails. A caller that expects failure has to pass ok,
  // since the pointer is non-null either way.
  if (ok != nullptr) *ok = r;
  return pc;
}

// Each case starts from one L5 table and checks whether set-up adds its L5 neighbour. In the third
// case table 2 (c-f) would also need table 4 (e-g) in L6, so the plan stays with table 1.
TEST(SetupInputsTest, Growth) {
  struct Case {
    const char* name;
    const char* lsm;
    std::vector<int> start;
    uint64_t disk;  // 0: plenty
    std::string want;
  };
  // In the last two cases the output level is 6 and the base level 5, which selects target file
  // size [2], 8 MiB. Its 25-fold limit of 200 MiB is well above the disk limit, so the disk limit
  // decides. Two extra bytes of disk raise that limit to 3 MiB + 1, just above the 3 MiB of
  // inputs.
  const Case cases[] = {
      {"no overlap, no growth",
       "L5\n 1: a-b\n 2: c-d\nL6\n 3: x-y\n",
       {1},
       0,
       "default L5 000001 -> L6"},
      {"grows within the same output tables",
       "L5\n 1: a-b\n 2: c-d\nL6\n 3: a-e\n",
       {1},
       0,
       "default L5 000001 000002 -> L6 000003"},
      {"growth that pulls in more output is refused",
       "L5\n 1: a-b\n 2: c-f\nL6\n 3: a-d\n 4: e-g\n",
       {1},
       0,
       "default L5 000001 -> L6 000003"},
      // 3 MiB of inputs; the limit is (6 MiB / 2) / 1 = 3 MiB, which is already too much.
      {"growth to exactly the limit is refused",
       "L5\n 1: a-b size=1M\n 2: c-d size=1M\nL6\n 3: a-e size=1M\n",
       {1},
       6 * kMiB,
       "default L5 000001 -> L6 000003"},
      {"growth below the limit",
       "L5\n 1: a-b size=1M\n 2: c-d size=1M\nL6\n 3: a-e size=1M\n",
       {1},
       6 * kMiB + 2,
       "default L5 000001 000002 -> L6 000003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PickerFixture f(c.lsm);
    // Built by hand instead of through PlanOf, which has no way to pass the free disk size that
    // the cases vary.
    auto pc = std::make_unique<PickedTableCompaction>(f.opts, f.version(), f.l0(), 5, 6, 5);
    pc->StartLevel().files = f.version()->levels[5].Find(f.Ptr(c.start[0]));
    // Zero in the table is swapped for 1 TiB, because a real zero would make the limit zero.
    // Set-up must succeed in the refused cases too: declining to grow leaves a valid smaller plan.
    ASSERT_TRUE(pc->SetupInputs(f.opts, c.disk ? c.disk : uint64_t{1} << 40, 0, nullptr));
    EXPECT_EQ(Plan(pc.get()), c.want);
  }
}

// Set-up has to fail when a start table or an overlapped output table is already compacting, or
// when a problem span in the output level touches the plan.
TEST(SetupInputsTest, CompactingTablesAndProblemSpans) {
  PickerFixture f("L5\n 1: a-b\n 2: c-d\nL6\n 3: a-b\n");
  bool ok = true;
  f.SetCompacting({1});
  PlanOf(f, {1}, 6, 5, &ok);
  EXPECT_FALSE(ok);
  // Table 1 is released before table 3 is marked, so that the second failure can only come from
  // the output level.
  f.SetCompacting({1}, false);
  f.SetCompacting({3});
  PlanOf(f, {1}, 6, 5, &ok);
  EXPECT_FALSE(ok);
  f.SetCompacting({3}, false);

  problemspans::ByLevel spans;
  spans.Init(7, f.opts.Cmp());
  // The span covers just the key b in L6, which is the last key of tables 1 and 3. An hour is long
  // enough that it cannot expire during the test.
  spans.Add(6, base::UserKeyBoundsInclusive("b", "b"), std::chrono::hours(1));
  PlanOf(f, {1}, 6, 5, &ok, &spans);
  EXPECT_FALSE(ok);
  // Table 2 covers c-d and misses the span at b, so the same set of spans lets this plan through.
  PlanOf(f, {2}, 6, 5, &ok, &spans);
  EXPECT_TRUE(ok);
  // Passing null turns the span check off: the plan refused above now succeeds with nothing else
  // changed.
  PlanOf(f, {1}, 6, 5, &ok, nullptr);
  EXPECT_TRUE(ok);
}

TEST(SetupInputsTest, SublevelInfo) {
  // 1, 2 and 3 stack over [c, d]; 4 lies beside them in sub-level 0.
  PickerFixture f("L0\n 1: a-d\n 2: c-e\n 3: b-f\n 4: x-z\n");
  // Table 2 is left out on purpose. It alone fills sub-level 1, so the plan should list sub-levels
  // 0 (tables 1 and 4) and 2 (table 3) and no empty entry between them.
  auto pc = PlanOf(f, {1, 3, 4}, 0, 1);
  const auto& info = pc->StartLevel().l0_sublevel_info;
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].sublevel.String(), "L0.0");
  EXPECT_EQ(info[0].slice.Len(), 2);
  EXPECT_EQ(info[1].sublevel.String(), "L0.2");
  EXPECT_EQ(info[1].String(), "Sublevel L0.2; Levels " + info[1].slice.String());
  // L1 has no tables in this tree, so the bounds come from the start tables alone: a from table 1
  // and z from table 4.
  EXPECT_EQ(pc->OutputLevel().files.Len(), 0);
  EXPECT_EQ(pc->bounds.String(), "[a, z]");
}

// The overlapping ratio is the bytes in the lowest input level divided by the bytes in the levels
// above it. It is 100/10 = 10 for L4 to L5, and 100/(10 + 100), about 0.91, once L6 is added, so
// the wider plan wins.
TEST(MultiLevelTest, WriteAmpHeuristic) {
  const char* lsm = "L4\n 1: b-c size=10M\nL5\n 2: a-d size=100M\nL6\n 3: a-e size=100M\n";
  {
    PickerFixture f(lsm);
    auto pc = PlanOf(f, {1}, 5, 4);
    pc = PickedTableCompaction::MaybeAddLevel(std::move(pc), f.opts, uint64_t{1} << 40);
    EXPECT_EQ(Plan(pc.get()), "default L4 000001 -> L5 000002 -> L6 000003");
    EXPECT_DOUBLE_EQ(pc->picker_metrics.single_level_overlapping_ratio, 10);
    EXPECT_DOUBLE_EQ(pc->picker_metrics.multi_level_overlapping_ratio, 100.0 / 110.0);
    // Table 3 reaches to e, so adding its level has to widen the bounds from [a, d].
    EXPECT_EQ(pc->bounds.String(), "[a, e]");
  }
  {
    PickerFixture f(lsm);
    NoMultiLevel none;
    // The options hold a bare pointer, so the heuristic must stay alive for as long as calls use
    // these options.
    f.opts.multi_level_heuristic = &none;
    auto pc = PlanOf(f, {1}, 5, 4);
    pc = PickedTableCompaction::MaybeAddLevel(std::move(pc), f.opts, uint64_t{1} << 40);
    EXPECT_EQ(Plan(pc.get()), "default L4 000001 -> L5 000002");
    EXPECT_DOUBLE_EQ(pc->picker_metrics.single_level_overlapping_ratio, 10);
    // Zero means that no three-level candidate was weighed; the single-level ratio is recorded all
    // the same.
    EXPECT_EQ(pc->picker_metrics.multi_level_overlapping_ratio, 0);
  }
  {
    // A compacting table in the added level keeps the two-level plan, ratio unset.
    PickerFixture f(lsm);
    f.SetCompacting({3});
    auto pc = PlanOf(f, {1}, 5, 4);
    pc = PickedTableCompaction::MaybeAddLevel(std::move(pc), f.opts, uint64_t{1} << 40);
    EXPECT_EQ(Plan(pc.get()), "default L4 000001 -> L5 000002");
    EXPECT_EQ(pc->picker_metrics.multi_level_overlapping_ratio, 0);
  }
  {
    // A worse write amplification with the third level keeps two levels, but records the
    // candidate's ratio.
    PickerFixture f("L4\n 1: b-c size=100M\nL5\n 2: a-d size=10M\nL6\n 3: a-e size=500M\n");
    // Here the two-level ratio is 10/100 = 0.1 and the three-level one 500/110, about 4.5. With a
    // propensity of 0 the third level is therefore turned down.
    auto pc = PlanOf(f, {1}, 5, 1);
    pc = PickedTableCompaction::MaybeAddLevel(std::move(pc), f.opts, uint64_t{1} << 40);
    EXPECT_EQ(Plan(pc.get()), "default L4 000001 -> L5 000002");
    EXPECT_DOUBLE_EQ(pc->picker_metrics.multi_level_overlapping_ratio, 500.0 / 110.0);
  }
  {
    // The default heuristic never extends an L0 plan; AllowL0 may.
    PickerFixture f("L0\n 1: b-c size=1M\nL5\n 2: a-d size=10M\nL6\n 3: a-e size=10M\n");
    // By size alone this plan would gain from L6, since the ratio falls from 10/1 to 10/11. Only
    // the rule about L0 can hold it back, which the second half shows by lifting that rule.
    auto pc = PlanOf(f, {1}, 5, 5);
    pc = PickedTableCompaction::MaybeAddLevel(std::move(pc), f.opts, uint64_t{1} << 40);
    EXPECT_EQ(Plan(pc.get()), "default L0 000001 -> L5 000002");
    WriteAmpHeuristic allow(0, true);
    f.opts.multi_level_heuristic = &allow;
    // A fresh plan is needed because the first one was moved into MaybeAddLevel.
    pc = PlanOf(f, {1}, 5, 5);
    pc = PickedTableCompaction::MaybeAddLevel(std::move(pc), f.opts, uint64_t{1} << 40);
    EXPECT_EQ(Plan(pc.get()), "default L0 000001 -> L5 000002 -> L6 000003");
  }
  EXPECT_EQ(DefaultMultiLevelHeuristic()->String(), "wamp(0.00, false)");
  EXPECT_EQ(NoMultiLevel().String(), "none");
}

// Changes to a clone's inputs must not reach the plan it came from. The manual id is the one value
// checked here that the clone does not take over.
TEST(PickedCompactionTest, CloneIsIndependentAndWaitingCompaction) {
  PickerFixture f("L4\n 1: b-c\nL5\n 2: a-d\n");
  auto pc = PlanOf(f, {1}, 5, 4);
  pc->manual_id = 7;
  pc->kind = CompactionKind::kRead;
  auto c = pc->Clone();
  EXPECT_EQ(c->manual_id, 0u);
  // One change replaces a slice and the other lengthens the list, so sharing at either depth would
  // show up in the text of the original plan.
  c->inputs[1].files = manifest::LevelSlice();
  c->inputs.push_back(CompactionLevel{6, {}, {}});
  EXPECT_EQ(Plan(pc.get()), "read L4 000001 -> L5 000002");
  EXPECT_EQ(c->bounds.String(), pc->bounds.String());

  // The manual id outranks the kind: with id 7 the read plan is required and has priority 70,
  // while the clone, with id 0, is judged as a read compaction and is optional at 30.
  WaitingCompaction w = pc->WaitingCompaction();
  EXPECT_FALSE(w.optional);
  EXPECT_EQ(w.priority, 70);
  w = c->WaitingCompaction();
  EXPECT_TRUE(w.optional);
  EXPECT_EQ(w.priority, 30);
  // A flush has no place among waiting compactions, so asking for its priority panics.
  c->kind = CompactionKind::kFlush;
  EXPECT_THROW(c->WaitingCompaction(), platform::Panic);
}

TEST(PickedCompactionTest, ConstructionInvariants) {
  PickerFixture f("L5\n 1: a-b\n");
  // Base level 0 is refused, because the base level is the one that L0 compacts into and must lie
  // below it.
  EXPECT_THROW(PickedTableCompaction(f.opts, f.version(), f.l0(), 0, 1, 0), platform::Panic);
  // A start level other than L0 must not be above the base level; here 3 is above 5.
  EXPECT_THROW(PickedTableCompaction(f.opts, f.version(), f.l0(), 3, 4, 5), platform::Panic);
  // An output level below the base level has no target size.
  EXPECT_THROW(PickedTableCompaction(f.opts, f.version(), f.l0(), 0, 3, 5), platform::Panic);
}

TEST(CompactionInfoTest, String) {
  PickerFixture f("L0\n 9: a-b\nL4\n 12: a-b\n 15: c-d\nL5\n 20: a-d\n");
  EXPECT_EQ(f.Running({12, 15}, 5, {20}).String(), "L4 000012 000015 -> L5 000020");
  InProgressCompaction intra = f.Running({9}, 0);
  EXPECT_EQ(intra.String(), "L0 000009 -> L0");
  // Running adds an output entry even when it has no tables. Without that entry the text must stay
  // the same, so the output level has to come from output_level.
  intra.inputs.pop_back();
  EXPECT_EQ(intra.String(), "L0 000009 -> L0");
}

// Two things block a plan: a running compaction into the same output level with overlapping
// bounds, or an input table that is itself compacting.
TEST(ConflictTest, InputRangeAlreadyCompacting) {
  PickerFixture f("L4\n 1: a-c\n 2: e-g\nL5\n 3: a-b\n 4: c-d\n 5: e-f\n");
  auto pc = PlanOf(f, {2}, 5, 4);
  ASSERT_EQ(Plan(pc.get()), "default L4 000002 -> L5 000005");
  CompactionEnv env;
  EXPECT_FALSE(InputRangeAlreadyCompacting(f.opts.Cmp(), env, *pc));
  // A running compaction into L5 whose bounds end at the plan's first key overlaps it.
  InProgressCompaction c = f.Running({1}, 5, {3, 4});
  c.bounds = base::UserKeyBoundsInclusive("a", "e");
  env.in_progress_compactions.push_back(c);
  EXPECT_TRUE(InputRangeAlreadyCompacting(f.opts.Cmp(), env, *pc));
  // Exclusive at e: they only touch.
  env.in_progress_compactions[0].bounds = base::UserKeyBoundsEndExclusive("a", "e");
  EXPECT_FALSE(InputRangeAlreadyCompacting(f.opts.Cmp(), env, *pc));
  // A compacting input table blocks whatever runs.
  env.in_progress_compactions.clear();
  f.SetCompacting({5});
  EXPECT_TRUE(InputRangeAlreadyCompacting(f.opts.Cmp(), env, *pc));
}

// Running compactions that write to L0 do not conflict by key range with a plan into L6, even if
// their bounds [a, z] cover it and there are two of them. A compacting input table still blocks
// the plan.
TEST(ConflictTest, IntraL0IgnoresRunningL0Bounds) {
  PickerFixture f("L0\n 1: a-c\n 2: b-d\n 3: x-y\n 4: x-z\n");
  auto pc = PlanOf(f, {1, 2}, 0, 6);
  CompactionEnv env;
  env.in_progress_compactions.push_back(f.Running({3}, 0));
  env.in_progress_compactions[0].bounds = base::UserKeyBoundsInclusive("a", "z");
  env.in_progress_compactions.push_back(env.in_progress_compactions[0]);
  EXPECT_FALSE(InputRangeAlreadyCompacting(f.opts.Cmp(), env, *pc));
  f.SetCompacting({2});
  EXPECT_TRUE(InputRangeAlreadyCompacting(f.opts.Cmp(), env, *pc));
}

// The blocks share one fixture and environment, so each undoes what it changed. The last one
// leaves table 4 compacting and has to stay last.
TEST(ManualPickTest, Cases) {
  const char* lsm = "L0\n 1: a-z\nL5\n 2: b-d\n 3: f-g\nL6\n 4: a-e\n";
  auto manual = [](int level, const char* a, const char* b) {
    ManualCompaction m;
    m.id = 9;
    m.level = level;
    m.start = a;
    m.end = b;
    return m;
  };
  PickerFixture f(lsm);
  CompactionEnv& env = f.env;
  env.disk_avail_bytes = uint64_t{1} << 40;
  {
    // L3 above the base level: nothing to do.
    ManualCompaction m = manual(3, "a", "z");
    // A null plan has two meanings, told apart by retry_later: false when there is nothing to
    // compact, true when the request has to wait for other work.
    ManualPick p = NewPickedManualCompaction(f.version(), f.l0(), f.opts, env, 5, &m);
    EXPECT_FALSE(p.pc);
    EXPECT_FALSE(p.retry_later);
  }
  {
    ManualCompaction m = manual(5, "h", "k");  // no tables in range
    ManualPick p = NewPickedManualCompaction(f.version(), f.l0(), f.opts, env, 5, &m);
    EXPECT_FALSE(p.pc);
    EXPECT_FALSE(p.retry_later);
  }
  {
    ManualCompaction m = manual(5, "b", "d");
    ManualPick p = NewPickedManualCompaction(f.version(), f.l0(), f.opts, env, 5, &m);
    EXPECT_EQ(Plan(p.pc.get()), "default L5 000002 -> L6 000004");
    EXPECT_EQ(p.pc->manual_id, 9u);
    // The picker writes the level it chose back into the request, which is why the request is
    // passed by pointer.
    EXPECT_EQ(m.output_level, 6);
  }
  {
    // The request covers only [a, b], but table 1 spans a-z, so both L5 tables are drawn in. L0
    // goes to the base level 5, not to L1.
    ManualCompaction m = manual(0, "a", "b");
    ManualPick p = NewPickedManualCompaction(f.version(), f.l0(), f.opts, env, 5, &m);
    EXPECT_EQ(Plan(p.pc.get()), "default L0 000001 -> L5 000002 000003");
    EXPECT_EQ(m.output_level, 5);
  }
  {
    // A running compaction into L6 over [a, b] touches [b, d] at b: wait, with either end kind.
    for (bool exclusive : {false, true}) {
      InProgressCompaction c = f.Running({3}, 6);
      c.bounds = base::UserKeyBoundsEndExclusiveIf("a", "b", exclusive);
      env.in_progress_compactions = {c};
      ManualCompaction m = manual(5, "b", "d");
      ManualPick p = NewPickedManualCompaction(f.version(), f.l0(), f.opts, env, 5, &m);
      EXPECT_FALSE(p.pc);
      EXPECT_TRUE(p.retry_later);
    }
    env.in_progress_compactions.clear();
  }
  {
    // Problem spans never hold back a manual compaction.
    problemspans::ByLevel spans;
    spans.Init(7, f.opts.Cmp());
    spans.Add(5, base::UserKeyBoundsInclusive("a", "z"), std::chrono::hours(1));
    env.problem_spans = &spans;
    ManualCompaction m = manual(5, "b", "d");
    ManualPick p = NewPickedManualCompaction(f.version(), f.l0(), f.opts, env, 5, &m);
    EXPECT_TRUE(p.pc);
    // The spans are local to this block, so the pointer is cleared before they go out of scope.
    env.problem_spans = nullptr;
  }
  {
    // The overlapped L6 table is busy, a state that can pass, so the pick asks for a retry and
    // does not give up.
    f.SetCompacting({4});
    ManualCompaction m = manual(5, "b", "d");
    ManualPick p = NewPickedManualCompaction(f.version(), f.l0(), f.opts, env, 5, &m);
    EXPECT_FALSE(p.pc);
    EXPECT_TRUE(p.retry_later);
  }
}

TEST(DownloadPickTest, Cases) {
  PickerFixture f("L0\n 1: a-c\n 2: b-d\nL6\n 3: a-e\n");
  // A download plan rewrites one table in its own level, so L6 is both start and output.
  auto pc = PickDownloadCompaction(f.version(), f.l0(), f.opts, f.env, 6, CompactionKind::kCopy, 6,
                                   f.Ptr(3));
  EXPECT_EQ(Plan(pc.get()), "copy L6 000003 -> L6");
  // For an L0 table the sub-level details must be filled in as well, with one entry for its single
  // table.
  pc = PickDownloadCompaction(f.version(), f.l0(), f.opts, f.env, 6, CompactionKind::kRewrite, 0,
                              f.Ptr(2));
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->StartLevel().l0_sublevel_info.size(), 1u);
  // Only the download kinds are accepted; a default compaction here is a caller error and panics.
  EXPECT_THROW(PickDownloadCompaction(f.version(), f.l0(), f.opts, f.env, 6,
                                      CompactionKind::kDefault, 6, f.Ptr(3)),
               platform::Panic);
  f.SetCompacting({3});
  EXPECT_FALSE(PickDownloadCompaction(f.version(), f.l0(), f.opts, f.env, 6, CompactionKind::kCopy,
                                      6, f.Ptr(3)));
}

// PickL0 first tries to compact into the base level and falls back to merging tables within L0.
TEST(PickL0Test, BaseThenIntraL0) {
  // Four stacked tables over [b, c] and an L6 table below them.
  const char* lsm = "L0\n 1: a-c\n 2: b-d\n 3: b-c\n 4: a-c\nL6\n 5: a-z\n";
  {
    PickerFixture f(lsm);
    f.env.disk_avail_bytes = uint64_t{1} << 40;
    f.env.earliest_unflushed_seq_num = 100;
    auto pc = PickL0(f.env, f.opts, f.version(), f.l0(), 6);
    EXPECT_EQ(Plan(pc.get()), "default L0 000001 000002 000003 000004 -> L6 000005");
    EXPECT_TRUE(pc->lcf.has_value());
  }
  {
    // The base table is compacting: the base candidate cannot be set up, intra-L0 is tried.
    PickerFixture f(lsm);
    f.env.disk_avail_bytes = uint64_t{1} << 40;
    f.env.earliest_unflushed_seq_num = 100;
    f.SetCompacting({5});
    auto pc = PickL0(f.env, f.opts, f.version(), f.l0(), 6);
    ASSERT_TRUE(pc);
    // The output becomes L0 while base_level still names L6. The bounds must then come from the L0
    // inputs alone, without the busy L6 table.
    EXPECT_EQ(pc->OutputLevel().level, 0);
    EXPECT_EQ(pc->base_level, 6);
    EXPECT_GE(pc->StartLevel().files.Len(), 2);
    EXPECT_EQ(pc->bounds.String(),
              manifest::KeyRange(f.opts.Cmp(), {pc->StartLevel().files}).String());
  }
  {
    // Only flushed tables take part in an intra-L0 compaction; one table is not enough.
    PickerFixture f(lsm);
    f.env.disk_avail_bytes = uint64_t{1} << 40;
    // Sequence numbers default to table numbers, so only table 1 lies below 2. One table cannot
    // form an intra-L0 compaction, so nothing is picked.
    f.env.earliest_unflushed_seq_num = 2;
    f.SetCompacting({5});
    EXPECT_FALSE(PickL0(f.env, f.opts, f.version(), f.l0(), 6));
  }
}

// The queue holds at most five requests, oldest first. A new request pushes out those it overlaps,
// including at a shared end key, and joins at the back.
TEST(ReadCompactionQueueTest, AddAndCombine) {
  const base::Compare& cmp = base::DefaultComparer()->Compare;
  auto rc = [](const char* a, const char* b, int num) {
    return ReadCompaction{1, a, b, base::TableNum(num)};
  };
  auto text = [](const ReadCompactionQueue& q) {
    // Table numbers are joined without a separator, so 678910 stands for 6, 7, 8, 9 and 10.
    std::string s;
    for (int i = 0; i < q.Size(); i++) s += std::to_string(int(q.At(i).table_num));
    return s;
  };
  ReadCompactionQueue q;
  // Tables 1 to 5 get the single keys a, c, e, g and i. The gaps keep them from overlapping, so
  // all five stay.
  for (int i = 0; i < 5; i++) {
    std::string k(1, char('a' + 2 * i));
    q.Add(rc(k.c_str(), k.c_str(), i + 1), cmp);
  }
  EXPECT_EQ(text(q), "12345");
  q.Add(rc("x", "y", 6), cmp);  // a sixth request drops the oldest
  EXPECT_EQ(text(q), "23456");
  q.Add(rc("c", "e", 7), cmp);  // overlaps 2 ([c, c]) and 3 ([e, e]): they leave
  EXPECT_EQ(text(q), "4567");
  q.Add(rc("g", "g", 8), cmp);  // touches 4 at g
  EXPECT_EQ(text(q), "5678");
  ReadCompactionQueue newer;
  newer.Add(rc("i", "i", 9), cmp);
  newer.Add(rc("m", "n", 10), cmp);
  // Request 9 covers i and so removes 5. That leaves 6, 7 and 8, and with 9 and 10 the queue is
  // exactly full, so nothing else is dropped.
  q.Combine(newer, cmp);
  EXPECT_EQ(text(q), "678910");
  EXPECT_EQ(int(q.Remove()->table_num), 6);
  EXPECT_EQ(text(q), "78910");
}

}  // namespace
}  // namespace varnel
