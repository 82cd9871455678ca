#include "varnel/internal/manifest/l0_sublevels.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/problemspans/problemspans.h"

namespace varnel::manifest {
namespace {

using base::InternalKeyKind;
using base::MakeExclusiveSentinelKey;
using base::MakeInternalKey;

const base::Comparer& C() { return *base::DefaultComparer(); }
const base::Compare& Cmp() { return C().Compare; }

// Table num over [a, b] (b an exclusive range-deletion end when excl) with sequence numbers
// [s, l] and a size.
TablePtr T(int num, std::string a, std::string b, uint64_t s, uint64_t l, uint64_t size = 100,
           bool excl = false) {
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = size;
  t->smallest_seq_num = s;
  t->largest_seq_num = l;
  t->largest_seq_num_absolute = l;
  base::InternalKey largest = excl ? MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, b)
                                   : MakeInternalKey(b, l, InternalKeyKind::kSet);
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, l, InternalKeyKind::kSet), largest);
  t->InitPhysicalBacking();
  return t;
}

// An L0 level over tables, released at the end.
struct L0 {
  LevelMetadata m;
  explicit L0(const std::vector<TablePtr>& ts) : m(LevelMetadata::Make(Cmp(), 0, ts)) {}
  ~L0() { m.Release(IgnoreObsoleteFiles()); }
};

std::unique_ptr<L0Sublevels> Build(const LevelMetadata& l0, int64_t flush_split_bytes = 0) {
  auto s = L0Sublevels::Make(l0, Cmp(), C().FormatKey, flush_split_bytes);
  EXPECT_OK(s) << (s ? "" : s.error().Message());
  return std::move(*s);
}

std::string Nums(const std::vector<TableMetadata*>& files) {
  std::string s;
  for (const TableMetadata* t : files)
    s += (s.empty() ? "" : " ") + std::to_string(int(t->table_num));
  return s;
}

std::string Ranges(const std::vector<base::UserKeyBounds>& rs) {
  std::string s;
  for (const auto& r : rs) s += (s.empty() ? "" : " ") + r.String();
  return s;
}

TEST(L0SublevelsTest, EmptyL0) {
  L0 l0({});
  auto s = Build(l0.m, 100);
  EXPECT_EQ(s->ReadAmplification(), 0);
  EXPECT_EQ(s->MaxDepthAfterOngoingCompactions(), 0);
  EXPECT_TRUE(s->Levels().empty());
  EXPECT_TRUE(s->FlushSplitKeys().empty());
  EXPECT_TRUE(s->InUseKeyRanges("a", "z").empty());
  EXPECT_EQ(s->String(),
            "file count: 0, sublevels: 0, intervals: 0\nflush split keys(0): []\n"
            "compacting file count: 0, base compacting intervals: none\n");
}

TEST(L0SublevelsTest, Stacking) {
  // 1 [a-e], 2 [d-h] overlap; 3 [a-b] overlaps only 1 -> 0.1; 4 [g-j] overlaps 2 -> 0.2;
  // 5 [k-m) ends at a sentinel, 6 [m-n] starts there and may share 5's sub-level; 7 [n-p]
  // starts at 6's inclusive end and is stacked on it.
  L0 l0({T(1, "a", "e", 1, 1), T(2, "d", "h", 2, 2), T(3, "a", "b", 3, 3), T(4, "g", "j", 4, 4),
         T(5, "k", "m", 5, 5, 100, true), T(6, "m", "n", 6, 6), T(7, "n", "p", 7, 7)});
  auto s = Build(l0.m);
  std::vector<std::pair<int, int64_t>> want = {{1, 0}, {2, 1}, {3, 1}, {4, 2},
                                               {5, 0}, {6, 0}, {7, 1}};
  l0.m.All([&](TableMetadata* t) {
    for (auto [num, sub] : want) {
      if (int(t->table_num) == num) {
        EXPECT_EQ(t->sub_level, sub) << num;
      }
    }
    return true;
  });
  EXPECT_EQ(s->ReadAmplification(), 2);
  ASSERT_EQ(s->Levels().size(), 3u);
  EXPECT_EQ(s->Levels()[1].Len(), 3);
  EXPECT_EQ(Ranges(s->InUseKeyRanges("a", "z")), "[a, j] [k, p]");
  // Only the occupied runs that the keys reach; an interval starting just after h begins at h.
  EXPECT_EQ(Ranges(s->InUseKeyRanges("l", "l")), "[k, m)");
  EXPECT_EQ(Ranges(s->InUseKeyRanges("i", "j")), "[h, j]");
  EXPECT_EQ(Ranges(s->InUseKeyRanges("c", "c")), "[b, e]");
  EXPECT_EQ(Ranges(s->InUseKeyRanges("ja", "jz")), "");
}

TEST(L0SublevelsTest, InUseKeyRangesOfOneTable) {
  for (bool excl : {false, true}) {
    L0 l0({T(1, "b", "y", 1, 1, 100, excl)});
    auto s = Build(l0.m);
    const char* want = excl ? "[b, y)" : "[b, y]";
    EXPECT_EQ(Ranges(s->InUseKeyRanges("c", "d")), want);
    EXPECT_EQ(Ranges(s->InUseKeyRanges("a", "z")), want);
    EXPECT_EQ(Ranges(s->InUseKeyRanges("a", "a")), "");
    EXPECT_EQ(Ranges(s->InUseKeyRanges("z", "zz")), "");
  }
}

TEST(L0SublevelsTest, FlushSplitKeys) {
  // Five tables [a-b] .. [i-j] of 100 bytes: each covers the interval at its start, and the
  // empty interval after its inclusive end is where a split can fall.
  std::vector<TablePtr> ts;
  const char* keys[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (int i = 0; i < 5; i++) ts.push_back(T(i + 1, keys[2 * i], keys[2 * i + 1], 1, 1, 100));
  L0 one(ts);
  struct Case {
    int64_t split;
    std::string want;
  } cases[] = {{0, ""}, {-1, ""}, {99, "b d f h j"}, {100, "d h"}, {150, "d h"}, {200, "f"}};
  for (const Case& c : cases) {
    auto s = Build(one.m, c.split);
    std::string got;
    for (auto k : s->FlushSplitKeys()) got += (got.empty() ? "" : " ") + std::string(k);
    EXPECT_EQ(got, c.want) << c.split;
  }
  ts.push_back(T(6, "a", "j", 2, 2, 1000));  // a second sub-level over all of it
  L0 two(ts);
  // Two sub-levels: 200 bytes of threshold; the wide table adds 1000/9 to each of its intervals.
  auto s = Build(two.m, 100);
  std::string got;
  for (auto k : s->FlushSplitKeys()) got += (got.empty() ? "" : " ") + std::string(k);
  EXPECT_EQ(got, "b d f h j");
}

TEST(L0SublevelsTest, TableCoveringNoIntervalIsCorruption) {
  // A table whose exclusive end equals its start (never written, but readable from a damaged
  // MANIFEST) would cover no interval and divide its size by zero.
  TablePtr bad = T(2, "k", "k", 2, 2, 100, true);
  L0 l0({T(1, "a", "c", 1, 1), bad});
  auto s = L0Sublevels::Make(l0.m, Cmp(), C().FormatKey, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::IsCorruptionError(s.error())) << s.error().Message();

  L0Organizer org(C(), 0);
  L0 good({T(1, "a", "c", 1, 1)});
  std::vector<TablePtr> added;
  good.m.tree().All([&](const TablePtr& t) {
    added.push_back(t);
    return true;
  });
  auto u = org.PrepareUpdate(added, 0, good.m);
  ASSERT_OK(u);
  org.PerformUpdate(std::move(*u), good.m);
  // The incremental path refuses it too, before anything changes.
  auto u2 = org.PrepareUpdate({bad}, 0, l0.m);
  ASSERT_FALSE(u2.has_value());
  EXPECT_TRUE(base::IsCorruptionError(u2.error()));
  EXPECT_EQ(org.sublevels().NumFiles(), 1u);
}

TEST(L0SublevelsTest, CompactingStateAndText) {
  L0 l0({T(1, "a", "e", 1, 1), T(2, "d", "h", 2, 2), T(3, "m", "p", 3, 3)});
  auto s = Build(l0.m);
  TablePtr t1 = s->Table(0);
  t1->compaction_state = CompactionState::kCompacting;
  s->InitCompactingFileInfo({});
  EXPECT_EQ(s->MaxDepthAfterOngoingCompactions(), 1);  // [d, e] holds 1 and 2
  EXPECT_EQ(s->String(),
            "file count: 3, sublevels: 2, intervals: 6\nflush split keys(0): []\n"
            "0.1: file count: 1, bytes: 100, width (mean, max): 2.0, 2, interval range: [1, 2]\n"
            "0.0: file count: 2, bytes: 200, width (mean, max): 1.5, 2, interval range: [0, 4]\n"
            "compacting file count: 1, base compacting intervals: [0, 1]\n");
  // A base compaction over [m, p] marks its intervals without any compacting table.
  s->InitCompactingFileInfo({{base::UserKeyBoundsInclusive("m", "p"), false},
                             {base::UserKeyBoundsInclusive("a", "z"), true}});
  EXPECT_NE(s->String().find("base compacting intervals: [0, 1], [4, 5]"), std::string::npos)
      << s->String();
  t1->compaction_state = CompactionState::kNotCompacting;
  s->InitCompactingFileInfo({});
  EXPECT_EQ(s->MaxDepthAfterOngoingCompactions(), 2);
  EXPECT_NE(s->String().find("intervals: none"), std::string::npos);

  // A started compaction of table 2 into the base level.
  s->Table(1)->compaction_state = CompactionState::kCompacting;
  ASSERT_OK(s->UpdateStateForStartedCompaction({l0.m.Find(s->Table(1))}, true));
  // The empty interval after h closes no run; the run ends before m.
  EXPECT_NE(s->String().find("intervals: [1, 3]"), std::string::npos) << s->String();
  EXPECT_TRUE(s->OrderedIntervals()[0].interval_range_is_base_compacting);
  EXPECT_EQ(s->OrderedIntervals()[1].compacting_file_count, 1);
  s->Table(1)->compaction_state = CompactionState::kNotCompacting;
}

// Everything the placement decides, for comparing two builds over the same tables.
std::string Layout(const L0Sublevels& s) {
  std::string out = s.Describe(true);
  for (const FileInterval& iv : s.OrderedIntervals()) {
    out += platform::errors::Format(
        "%lld %s%c [%lld,%lld] %llu {%s}\n", (long long)iv.index,
        std::string(iv.start_key.key).c_str(), iv.start_key.is_inclusive_end_bound ? '+' : '-',
        (long long)iv.files_min_interval_index, (long long)iv.files_max_interval_index,
        (unsigned long long)iv.estimated_bytes, Nums(iv.files.get()).c_str());
  }
  for (size_t i = 0; i < s.NumFiles(); i++) {
    const TableMetadata& t = *s.Table(int64_t(i));
    out += platform::errors::Format(
        "t%d l0=%lld sub=%lld [%lld,%lld]\n", int(t.table_num), (long long)t.l0_index,
        (long long)t.sub_level, (long long)t.min_interval_index, (long long)t.max_interval_index);
  }
  for (const LevelSlice& l : s.Levels()) out += l.String() + "\n";
  for (auto k : s.FlushSplitKeys()) out += std::string(k) + ",";
  return out;
}

std::string RandKey(std::mt19937_64& rng) {
  return std::string(1, char('a' + rng() % 20)) + std::string(1, char('a' + rng() % 4));
}

TEST(L0SublevelsTest, IncrementalEqualsRebuild) {
  for (uint64_t seed = 1; seed <= 60; seed++) {
    std::mt19937_64 rng(seed);
    const int64_t split = int64_t(rng() % 3) * 150;
    L0Organizer org(C(), split);
    LevelMetadata cur = LevelMetadata::Make(Cmp(), 0, {});
    uint64_t seq = 1;
    int num = 1;
    for (int step = 0; step < 15; step++) {
      LevelMetadata next = cur.Clone();
      std::vector<TablePtr> added;
      size_t deleted = 0;
      if (step > 3 && rng() % 5 == 0) {
        // A compaction out of L0: the next update rebuilds.
        TablePtr victim;
        int64_t pick = int64_t(rng() % uint64_t(cur.Len()));
        cur.tree().All([&](const TablePtr& t) {
          if (pick-- == 0) victim = t;
          return pick >= 0;
        });
        next.Remove(victim);
        deleted = 1;
      } else {
        const int n = 1 + int(rng() % 4);
        for (int k = 0; k < n; k++) {
          std::string a = RandKey(rng), b = RandKey(rng);
          if (b < a) std::swap(a, b);
          const bool excl = a != b && rng() % 4 == 0;
          const uint64_t s = seq++;
          added.push_back(T(num++, a, b, s, s, 1 + rng() % 500, excl));
          ASSERT_OK(next.Insert(added.back()));
        }
      }
      auto u = org.PrepareUpdate(added, deleted, next);
      ASSERT_OK(u);
      EXPECT_EQ(u->add_l0_files.has_value(), deleted == 0);
      org.PerformUpdate(std::move(*u), next);
      cur.Release(IgnoreObsoleteFiles());
      cur = next;
      const std::string incremental = Layout(org.sublevels());
      auto scratch = L0Sublevels::Make(cur, Cmp(), C().FormatKey, split);
      ASSERT_OK(scratch);
      ASSERT_EQ(incremental, Layout(**scratch)) << "seed " << seed << " step " << step;
    }
    cur.Release(IgnoreObsoleteFiles());
  }
}

std::vector<TablePtr> All(const LevelMetadata& m) {
  std::vector<TablePtr> out;
  m.tree().All([&](const TablePtr& t) {
    out.push_back(t);
    return true;
  });
  return out;
}

TEST(L0OrganizerTest, UpdatePaths) {
  L0Organizer org(C(), 0);
  L0 a({T(1, "a", "c", 1, 1), T(2, "b", "d", 2, 2)});
  auto u = org.PrepareUpdate(All(a.m), 0, a.m);
  ASSERT_OK(u);
  ASSERT_TRUE(u->add_l0_files.has_value());
  org.PerformUpdate(std::move(*u), a.m);
  EXPECT_EQ(org.generation(), 1);

  // No L0 change keeps the structure.
  const L0Sublevels* before = &org.sublevels();
  u = org.PrepareUpdate({}, 0, a.m);
  ASSERT_OK(u);
  EXPECT_EQ(u->new_sublevels.get(), before);
  Version v;
  v.levels[0] = a.m;
  org.PerformUpdate(std::move(*u), &v);
  EXPECT_EQ(&org.sublevels(), before);
  EXPECT_EQ(v.l0_sublevel_files.size(), 2u);

  // Tables that are not the newest end of the new L0 (an ingestion below flushed tables) and
  // deletions rebuild.
  TablePtr old_seq = T(3, "x", "y", 0, 0);
  LevelMetadata b = a.m.Clone();
  ASSERT_OK(b.Insert(old_seq));
  u = org.PrepareUpdate({old_seq}, 0, b);
  ASSERT_OK(u);
  EXPECT_FALSE(u->add_l0_files.has_value());
  u = org.PrepareUpdate({}, 1, b);
  ASSERT_OK(u);
  EXPECT_FALSE(u->add_l0_files.has_value());

  // An update prepared before another one was performed.
  auto stale = org.PrepareUpdate({}, 1, b);
  ASSERT_OK(stale);
  org.PerformUpdate(std::move(*u), b);
  EXPECT_EQ(org.sublevels().NumFiles(), 3u);
  try {
    org.PerformUpdate(std::move(*stale), b);
    ADD_FAILURE() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "invalid L0 update generation");
  }
  b.Release(IgnoreObsoleteFiles());
}

TEST(L0SublevelsTest, SecondSuccessorPanics) {
  L0 a({T(1, "a", "c", 1, 1)});
  auto s = Build(a.m);
  TablePtr t2 = T(2, "b", "d", 2, 2);
  LevelMetadata b = a.m.Clone();
  ASSERT_OK(b.Insert(t2));
  ASSERT_TRUE(s->CanUseAddL0Files({t2}, b).has_value());
  auto next = s->AddL0Files({t2}, 0, b);
  ASSERT_OK(next);
  EXPECT_FALSE(s->CanUseAddL0Files({t2}, b).has_value());
  EXPECT_THROW((void)s->AddL0Files({t2}, 0, b), platform::Panic);
  b.Release(IgnoreObsoleteFiles());
}

TEST(CalculateInuseKeyRangesTest, MergesAcrossLevels) {
  L0 l0({T(1, "a", "c", 9, 9)});
  L0Organizer org(C(), 0);
  auto u = org.PrepareUpdate(All(l0.m), 0, l0.m);
  ASSERT_OK(u);
  org.PerformUpdate(std::move(*u), l0.m);
  std::array<LevelMetadata, kNumLevels> levels;
  levels[1] = LevelMetadata::Make(Cmp(), 1, {T(2, "b", "d", 5, 5), T(3, "f", "g", 5, 5)});
  // [g, h) touches L1's [f, g] at g, and [h, i] touches it at h.
  levels[2] = LevelMetadata::Make(
      Cmp(), 2, {T(4, "g", "h", 1, 1, 100, true), T(5, "h", "i", 1, 1), T(6, "j", "k", 1, 1)});
  struct Case {
    int level, max_level;
    const char *smallest, *largest, *want;
  } cases[] = {
      {0, 2, "a", "z", "[a, d] [f, i] [j, k]"},
      {0, 6, "a", "z", "[a, d] [f, i] [j, k]"},  // empty levels change nothing
      {1, 1, "a", "z", "[b, d] [f, g]"},
      {2, 2, "h", "h", "[h, i]"},  // [g, h) ends before h
      // With nothing from the level above, a level's own tables are not merged.
      {1, 2, "ga", "ha", "[g, h) [h, i]"},
      {0, 2, "x", "z", ""},
      {0, 0, "b", "b", "[a, c]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ranges(CalculateInuseKeyRanges(levels, org, c.level, c.max_level, c.smallest,
                                             c.largest, Cmp())),
              c.want)
        << c.level << "-" << c.max_level << " " << c.smallest << " " << c.largest;
  }
  for (LevelMetadata& m : levels) m.Release(IgnoreObsoleteFiles());
}

}  // namespace
}  // namespace varnel::manifest
