/*
 * Compares cached aggregates with plain walks over the tables, through clones, edits, partial
 * ranges, statistics that load late and concurrent readers. T builds tables whose key ranges
 * follow from their numbers, so tables of different numbers never overlap and a range picks out a
 * known set. Some checks count how often tables are folded or compare the returned pointers, which
 * shows whether a cache was used and not just whether the value is right. Levels are released at
 * the end of the tests that fill them.
 */
#include "varnel/internal/manifest/annotator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/testutil/testutil.h"

namespace varnel::manifest {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// Zero padding makes byte order agree with number order, so Key(9) sorts before Key(10).
std::string Key(int i) { return platform::errors::Format("k%05d", i); }

// Table num over [Key(2 num), Key(2 num + 1)].
TablePtr T(int num, uint64_t size = 0, uint64_t seq = 1) {
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(num);
  // A size of 0 means the table's number, so that sums tell tables apart; T(0) really has size 0.
  t->size = size != 0 ? size : uint64_t(num);
  t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = seq;
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(Key(2 * num), seq, InternalKeyKind::kSet),
                          MakeInternalKey(Key(2 * num + 1), seq, InternalKeyKind::kSet));
  t->InitPhysicalBacking();
  return t;
}

// Counts the tables it folds in.
struct CountingSum final : AnnotationAggregator<uint64_t> {
  // Tests reset this before a question to see how many tables it folded; a node answered from its
  // cache adds nothing.
  std::atomic<int> calls{0};
  bool Accumulate(const TableMetadata& t, uint64_t* dst) override {
    calls++;
    *dst += t.size;
    return true;
  }
  void Merge(const uint64_t& src, uint64_t* dst) override { *dst += src; }
  void Zero(uint64_t* dst) override { *dst = 0; }
};

// The expected value, found without any cache: with b, a table that overlaps it even in part
// counts with its full size, as CountingSum has no partial share.
uint64_t SumOf(const LevelMetadata& m, const base::UserKeyBounds* b = nullptr) {
  uint64_t n = 0;
  m.All([&](TableMetadata* t) {
    if (b == nullptr || t->Overlaps(Cmp(), *b)) n += t->size;
    return true;
  });
  return n;
}

TEST(AnnotatorTest, CachedAggregatesMatchRecomputationAcrossClonesAndEdits) {
  auto* agg = new CountingSum;
  Annotator<uint64_t> a{std::unique_ptr<AnnotationAggregator<uint64_t>>(agg)};
  std::mt19937_64 rng(7);
  std::vector<TablePtr> in;
  // Only even numbers, which leaves a gap for each odd-numbered table inserted later.
  for (int i = 0; i < 2000; i += 2) in.push_back(T(i));
  std::vector<LevelMetadata> versions{LevelMetadata::Make(Cmp(), 1, in)};
  std::vector<uint64_t> want{SumOf(versions[0])};
  EXPECT_EQ(*a.LevelAnnotation(versions[0]), want[0]);
  EXPECT_EQ(agg->calls.load(), 1000);
  agg->calls = 0;
  EXPECT_EQ(*a.LevelAnnotation(versions[0]), want[0]);
  EXPECT_EQ(agg->calls.load(), 0);

  for (int round = 0; round < 30; round++) {
    // Starting from any earlier version, not just the last, gives branches that share nodes and
    // their caches.
    LevelMetadata next = versions[rng() % versions.size()].Clone();
    for (int k = 0; k < 5; k++) {
      if (rng() % 2 == 0) {
        ASSERT_OK(next.Insert(T(2 * int(rng() % 1000) + 1)));  // odd numbers: new tables
      } else if (!next.Empty()) {
        // pick counts down in the walk: at 2, the third table is taken and the walk stops once
        // pick is -1.
        int64_t pick = int64_t(rng() % uint64_t(next.Len()));
        TablePtr victim;
        next.tree().All([&](const TablePtr& t) {
          if (pick-- == 0) victim = t;
          return pick >= 0;
        });
        next.Remove(victim);
      }
    }
    // A full fold would take at least 850 calls, since 30 rounds can remove no more than 150 of
    // the 1000 tables.
    agg->calls = 0;
    EXPECT_EQ(*a.LevelAnnotation(next), SumOf(next));
    // Only the copied nodes are folded again.
    EXPECT_LT(agg->calls.load(), 400) << round;
    versions.push_back(next);
    want.push_back(SumOf(next));
    // Editing a clone must leave the older versions' answers as they were, although they share
    // nodes with it.
    for (size_t v = 0; v < versions.size(); v++) {
      ASSERT_EQ(*a.LevelAnnotation(versions[v]), want[v]) << round << " " << v;
    }
    for (int q = 0; q < 5; q++) {
      int x = int(rng() % 4100), y = int(rng() % 4100);
      if (y < x) std::swap(x, y);
      std::string sx = Key(x), sy = Key(y);
      for (bool incl : {true, false}) {
        base::UserKeyBounds b = base::UserKeyBoundsEndExclusiveIf(sx, sy, !incl);
        ASSERT_EQ(*a.LevelRangeAnnotation(Cmp(), next, b), SumOf(next, &b)) << b.String();
      }
    }
  }
  // A whole-level question over a released version's sibling still reads its own tree.
  for (LevelMetadata& m : versions) m.Release(IgnoreObsoleteFiles());
}

TEST(AnnotatorTest, EmptyLevelsAndMultiLevel) {
  LevelMetadata empty = LevelMetadata::Make(Cmp(), 1, {});
  EXPECT_EQ(*DeletionCounter().LevelAnnotation(empty), 0u);
  EXPECT_EQ(*ElisionCandidatePicker().LevelAnnotation(empty), nullptr);
  EXPECT_EQ(*CompressionCounter().LevelAnnotation(empty), CompressionTypes{});
  EXPECT_EQ(*DeletionCounter().MultiLevelAnnotation({&empty, &empty}), 0u);

  TablePtr a = T(1), b = T(2);
  a->stats.num_deletions = 3;
  b->stats.num_deletions = 4;
  LevelMetadata l1 = LevelMetadata::Make(Cmp(), 1, {a});
  LevelMetadata l2 = LevelMetadata::Make(Cmp(), 2, {b});
  // Statistics not loaded: not counted, and the aggregate is kept only until some table's
  // statistics load.
  EXPECT_EQ(*DeletionCounter().LevelAnnotation(l1), 0u);
  // Pointers are compared: no statistics load between the two questions, so both return the one
  // cached aggregate.
  EXPECT_EQ(DeletionCounter().LevelAnnotation(l1), DeletionCounter().LevelAnnotation(l1));
  a->stats.num_deletions = 5;
  // Loading moves the statistics generation, so the zero cached above no longer holds and the sum
  // is 5 + 4.
  a->StatsMarkValid();
  b->StatsMarkValid();
  EXPECT_EQ(*DeletionCounter().MultiLevelAnnotation({&l1, &empty, &l2}), 9u);
  auto cached = DeletionCounter().LevelAnnotation(l1);
  EXPECT_EQ(DeletionCounter().LevelAnnotation(l1), cached);  // the cached aggregate itself
  // Invalidation forces a recomputation, which sees the changed statistics.
  a->stats.num_deletions = 6;
  // The cached 5 was settled, so the changed field goes unnoticed.
  EXPECT_EQ(*DeletionCounter().LevelAnnotation(l1), 5u);
  DeletionCounter().InvalidateLevelAnnotation(l1);
  EXPECT_EQ(*DeletionCounter().LevelAnnotation(l1), 6u);
  l1.Release(IgnoreObsoleteFiles());
  l2.Release(IgnoreObsoleteFiles());
}

TEST(AnnotatorTest, StatisticsNotLoadedAreNotCached) {
  std::vector<TablePtr> ts;
  for (int i = 0; i < 200; i++) {
    ts.push_back(T(i));
    ts.back()->stats.value_blocks_size = 1;
    // Table 150 alone stays unloaded, which leaves a sum of 199.
    if (i != 150) ts.back()->StatsMarkValid();
  }
  LevelMetadata l = LevelMetadata::Make(Cmp(), 1, ts);
  // A table whose statistics are still loading counts nothing (its fields may be being
  // written), and keeps the aggregates of its path from being cached.
  EXPECT_EQ(*ValueBlockBytesSum().LevelAnnotation(l), 199u);
  ts[150]->stats.value_blocks_size = 11;
  EXPECT_EQ(*ValueBlockBytesSum().LevelAnnotation(l), 199u);
  // The aggregates kept under the earlier generation are now stale; folding again gives 199 + 11 =
  // 210, which is settled and stays cached.
  ts[150]->StatsMarkValid();
  auto first = ValueBlockBytesSum().LevelAnnotation(l);
  EXPECT_EQ(*first, 210u);
  EXPECT_EQ(ValueBlockBytesSum().LevelAnnotation(l), first);
  l.Release(IgnoreObsoleteFiles());
}

TEST(AnnotatorTest, Pickers) {
  std::vector<TablePtr> ts;
  for (int i = 0; i < 100; i++) {
    // The numbers used below, 13, 20, 27, 34 and 90, all leave 6 when divided by 7, so their
    // sequence number is 56.
    ts.push_back(T(i, 100, uint64_t(50 + i % 7)));
    ts.back()->StatsMarkValid();
  }
  LevelMetadata l = LevelMetadata::Make(Cmp(), 6, ts);
  EXPECT_EQ(*RewriteCandidatePicker().LevelAnnotation(l), nullptr);
  EXPECT_EQ(*ElisionCandidatePicker().LevelAnnotation(l), nullptr);
  // Equal sequence numbers: the first in key order.
  for (int i : {90, 20, 13}) ts[size_t(i)]->marked_for_compaction = true;
  // The question above cached "none" as settled, so the new marks are seen only after this.
  RewriteCandidatePicker().InvalidateLevelAnnotation(l);
  EXPECT_EQ(*RewriteCandidatePicker().LevelAnnotation(l), ts[13].get());  // all three at 56
  ts[90]->largest_seq_num = 10;
  RewriteCandidatePicker().InvalidateLevelAnnotation(l);
  EXPECT_EQ(*RewriteCandidatePicker().LevelAnnotation(l), ts[90].get());
  ts[20]->stats.range_deletions_bytes_estimate = 10;  // 10 × 10 >= 100
  ts[27]->stats.num_entries = 10;
  ts[27]->stats.num_deletions = 2;  // 20 > 10
  ts[34]->stats.range_deletions_bytes_estimate = 10;
  ts[34]->compaction_state = CompactionState::kCompacting;  // 34 has seq 56, not eligible
  ElisionCandidatePicker().InvalidateLevelAnnotation(l);
  EXPECT_EQ(*ElisionCandidatePicker().LevelAnnotation(l), ts[20].get());  // 20 and 27: seq 56
  l.Release(IgnoreObsoleteFiles());
}

TEST(AnnotatorTest, CompressionCounts) {
  // LZ4 has no counter of its own and lands in unknown; ZSTD appears twice.
  const char* names[] = {"Snappy", "ZSTD", "MinLZ", "NoCompression", "LZ4", "ZSTD"};
  std::vector<TablePtr> ts;
  for (int i = 0; i < 6; i++) {
    ts.push_back(T(i));
    ts.back()->stats.compression_type = names[i];
    ts.back()->StatsMarkValid();
  }
  LevelMetadata l = LevelMetadata::Make(Cmp(), 1, ts);
  EXPECT_EQ(*CompressionCounter().LevelAnnotation(l), (CompressionTypes{1, 2, 1, 1, 1}));
  l.Release(IgnoreObsoleteFiles());
}

TEST(AnnotatorTest, FileSizeRangesCountPartialOverlaps) {
  // Tables i over [k(2i), k(2i+1)] of 1000 bytes; half the bytes of a partly covered table are
  // in range, and 40 reference bytes scale with them.
  std::vector<TablePtr> ts;
  for (int i = 0; i < 100; i++) {
    ts.push_back(T(i, 1000));
    // A whole table thus counts 1000 + 40 = 1040 and a partly covered one 500 + 20 = 520.
    ts.back()->blob_references.push_back({base::BlobFileID(1), 0, 40});
  }
  ts[50]->size = 0;  // would divide its share by zero
  LevelMetadata l = LevelMetadata::Make(Cmp(), 1, ts);
  auto est = [](const TableMetadata& t, std::string_view, std::string_view) -> Result<uint64_t> {
    if (int(t.table_num) == 60) return Unexpected(platform::errors::New("no estimate"));
    return t.size / 2;
  };
  auto all = NewFileSizeAnnotator([](const TableMetadata&) { return true; }, est);
  auto odd =
      NewFileSizeAnnotator([](const TableMetadata& t) { return int(t.table_num) % 2 == 1; }, est);
  // In the first case tables 11 to 19 lie wholly inside, five of them odd; tables 10 and 20 are
  // cut and even, so odd adds no halves. In the third the end is the first key of table 11, which
  // is enough to count it in part.
  struct Case {
    std::string start, end;
    bool incl;
    uint64_t all, odd;
  } cases[] = {
      // Inside table 10 to inside table 20: two halves and nine whole tables.
      {Key(20) + "a", Key(40) + "a", true, 2 * 520 + 9 * 1040, 5 * 1040},
      // Table 10 whole; an exclusive end at table 11's start leaves 11 out.
      {Key(20), Key(22), false, 1040, 0},
      {Key(20), Key(22), true, 1040 + 520, 520},
      // Table 50 has no size to scale by; table 60 has no estimate.
      {Key(100) + "a", Key(100) + "b", true, 0, 0},
      {Key(120) + "a", Key(120) + "b", true, 0, 0},
  };
  for (const Case& c : cases) {
    auto b = base::UserKeyBoundsEndExclusiveIf(c.start, c.end, !c.incl);
    EXPECT_EQ(*all->LevelRangeAnnotation(Cmp(), l, b), c.all) << b.String();
    EXPECT_EQ(*odd->LevelRangeAnnotation(Cmp(), l, b), c.odd) << b.String();
  }
  // Through a version: L1 and an L0 sub-level.
  Version v;
  v.levels[1] = l;
  std::vector<TablePtr> l0{T(200, 1000)};
  LevelMetadata l0m = LevelMetadata::Make(Cmp(), 0, l0);
  v.l0_sublevel_files.push_back(NewLevelSliceKeySorted(Cmp(), l0));
  const std::string k0 = Key(0), k500 = Key(500);
  // These bounds cover the tables whole, so the estimate is not asked for: table 60 counts 1040,
  // and table 50 just its 40 reference bytes. The L0 table has no references and adds 1000.
  auto b = base::UserKeyBoundsInclusive(k0, k500);
  EXPECT_EQ(*all->LevelRangeAnnotation(Cmp(), l, b), 99 * 1040 + 40);
  EXPECT_EQ(*all->LevelAnnotation(l), 99 * 1040 + 40);
  EXPECT_EQ(*all->VersionRangeAnnotation(Cmp(), v, b), 99 * 1040 + 40 + 1000);
  l0m.Release(IgnoreObsoleteFiles());
  l.Release(IgnoreObsoleteFiles());
}

TEST(AnnotatorTest, ConcurrentQuestionsWhileACloneIsEdited) {
  std::vector<TablePtr> ts;
  for (int i = 0; i < 3000; i += 2) ts.push_back(T(i));
  LevelMetadata l = LevelMetadata::Make(Cmp(), 1, ts);
  auto sum = SumAnnotator([](const TableMetadata& t) { return std::pair{t.size, true}; });
  const uint64_t want = SumOf(l);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    // The readers' ranges overlap, so threads may meet on nodes that are not cached yet.
    readers.emplace_back([&, r] {
      std::string s = Key(100 * r), e = Key(100 * r + 2000);
      auto b = base::UserKeyBoundsInclusive(s, e);
      const uint64_t want_range = SumOf(l, &b);
      while (!stop.load()) {
        EXPECT_EQ(*sum->LevelAnnotation(l), want);
        EXPECT_EQ(*sum->LevelRangeAnnotation(Cmp(), l, b), want_range);
      }
    });
  }
  for (int round = 0; round < 50; round++) {
    // The clone shares nodes with l while the readers use them; the insert must change its own
    // copies alone.
    LevelMetadata c = l.Clone();
    ASSERT_OK(c.Insert(T(2 * round + 1)));
    EXPECT_EQ(*sum->LevelAnnotation(c), want + uint64_t(2 * round + 1));
    c.Release(IgnoreObsoleteFiles());
  }
  stop = true;
  // Readers walk l's tree, so they must be finished before l is released.
  for (auto& t : readers) t.join();
  l.Release(IgnoreObsoleteFiles());
}

}  // namespace
}  // namespace varnel::manifest
