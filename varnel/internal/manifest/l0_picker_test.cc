#include <gtest/gtest.h>

#include <chrono>

#include "platform/testutil/testutil.h"
#include "varnel/internal/manifest/l0_sublevels.h"
#include "varnel/internal/problemspans/problemspans.h"

namespace varnel::manifest {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Comparer& C() { return *base::DefaultComparer(); }
const base::Compare& Cmp() { return C().Compare; }
constexpr uint64_t kMiB = 1 << 20;

TablePtr T(int num, const char* a, const char* b, uint64_t seq, uint64_t size = 100) {
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(num);
  t->size = size;
  t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = seq;
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, seq, InternalKeyKind::kSet),
                          MakeInternalKey(b, seq, InternalKeyKind::kSet));
  t->InitPhysicalBacking();
  return t;
}

// An L0 and its sub-levels over tables, with lookups by table number.
struct Fixture {
  std::vector<TablePtr> ts;
  LevelMetadata l0;
  std::unique_ptr<L0Sublevels> s;
  explicit Fixture(std::vector<TablePtr> tables)
      : ts(std::move(tables)), l0(LevelMetadata::Make(Cmp(), 0, ts)) {
    auto r = L0Sublevels::Make(l0, Cmp(), C().FormatKey, 0);
    EXPECT_OK(r);
    s = std::move(*r);
  }
  ~Fixture() { l0.Release(IgnoreObsoleteFiles()); }
  TableMetadata* operator[](int num) const {
    for (const TablePtr& t : ts) {
      if (int(t->table_num) == num) return t.get();
    }
    return nullptr;
  }
  // Marks tables compacting (into the base level unless intra) and recomputes the state.
  void Compacting(std::initializer_list<int> nums, bool intra = false) {
    for (int n : nums) {
      (*this)[n]->compaction_state = CompactionState::kCompacting;
      (*this)[n]->is_intra_l0_compacting = intra;
    }
    s->InitCompactingFileInfo({});
  }
};

std::string Files(const std::optional<L0CompactionFiles>& c) {
  if (!c) return "none";
  std::string s;
  for (const TableMetadata* t : c->files)
    s += (s.empty() ? "" : " ") + std::to_string(int(t->table_num));
  return s;
}

struct RecordingLogger final : base::Logger {
  std::vector<std::string> errors;
  void LogFatal(std::string_view) override {}
  void LogError(std::string_view m) override { errors.emplace_back(m); }
  void LogInfo(std::string_view) override {}
};

// 1 [a-c] and 2 [b-d] stack over [b, c]; 3 [x-z] stands alone.
std::vector<TablePtr> Basic() { return {T(1, "a", "c", 1), T(2, "b", "d", 2), T(3, "x", "z", 3)}; }

TEST(L0PickerTest, BaseCompaction) {
  RecordingLogger log;
  {
    Fixture f(Basic());
    auto c = f.s->PickBaseCompaction(&log, 1, LevelSlice(), 1, nullptr);
    EXPECT_EQ(Files(c), "1 2");
    EXPECT_EQ(c->seed_interval_stack_depth_reduction, 2);
    EXPECT_EQ(c->file_bytes, 200u);
    EXPECT_TRUE(c->files_included[0] && c->files_included[1] && !c->files_included[2]);
    // Deeper than any interval: nothing, for either picker.
    EXPECT_EQ(Files(f.s->PickBaseCompaction(&log, 3, LevelSlice(), 1, nullptr)), "none");
    EXPECT_EQ(Files(f.s->PickIntraL0Compaction(100, 3, nullptr)), "none");

    // A problem span of the base level over [a, d] leaves only 3.
    problemspans::ByLevel spans;
    spans.Init(7, Cmp());
    spans.Add(1, base::UserKeyBoundsInclusive("a", "d"), std::chrono::hours(1));
    EXPECT_EQ(Files(f.s->PickBaseCompaction(&log, 1, LevelSlice(), 1, &spans)), "3");
    EXPECT_EQ(Files(f.s->PickBaseCompaction(&log, 1, LevelSlice(), 2, &spans)), "1 2");
  }
  {
    // A base table being compacted inside the candidate's range drops it; the next interval
    // is tried (its seed 2 takes 1 along, and conflicts too).
    Fixture f(Basic());
    TablePtr base_table = T(10, "c", "c", 1);
    base_table->compaction_state = CompactionState::kCompacting;
    LevelMetadata l1 = LevelMetadata::Make(Cmp(), 1, {base_table});
    EXPECT_EQ(Files(f.s->PickBaseCompaction(&log, 1, l1.Slice(), 1, nullptr)), "3");
    base_table->compaction_state = CompactionState::kNotCompacting;
    EXPECT_EQ(Files(f.s->PickBaseCompaction(&log, 1, l1.Slice(), 1, nullptr)), "1 2");
    l1.Release(IgnoreObsoleteFiles());
  }
  EXPECT_TRUE(log.errors.empty());
}

TEST(L0PickerTest, CompactingSeeds) {
  struct Case {
    bool intra;
    size_t log_lines;
  } cases[] = {{true, 0}, {false, 1}};
  for (const Case& k : cases) {
    // The compacting state is out of date: table 1 is marked but no interval knows it.
    Fixture f(Basic());
    f[1]->compaction_state = CompactionState::kCompacting;
    f[1]->is_intra_l0_compacting = k.intra;
    RecordingLogger log;
    // Seed 1 is skipped; seed 2 cannot stack over the compacting 1.
    EXPECT_EQ(Files(f.s->PickBaseCompaction(&log, 1, LevelSlice(), 1, nullptr)), "3");
    ASSERT_EQ(log.errors.size(), k.log_lines);
    if (k.log_lines > 0) {
      EXPECT_EQ(log.errors[0], "seed file 000001 should not be compacting");
    }
  }
}

TEST(L0PickerTest, StackingStopsAtCompactingOlderTable) {
  // Sub-level 0: 4 [d-e], 1 [a-b]; 1: 2 [a-c]; 2: 3 [a-e], which also covers the compacting 4.
  Fixture f({T(4, "d", "e", 1), T(1, "a", "b", 2), T(2, "a", "c", 3), T(3, "a", "e", 4)});
  ASSERT_EQ(f[3]->sub_level, 2);
  f.Compacting({4});
  EXPECT_EQ(Files(f.s->PickBaseCompaction(nullptr, 1, LevelSlice(), 1, nullptr)), "1 2");
  EXPECT_EQ(Files(f.s->PickBaseCompaction(nullptr, 3, LevelSlice(), 1, nullptr)), "none");
}

TEST(L0PickerTest, SizeRule) {
  struct Case {
    uint64_t first, second;
    int min_depth;
    std::string want;
  } cases[] = {
      {60 * kMiB, 100 * kMiB, 1, "1"},    // 160 MiB is over 1.5 times 60
      {60 * kMiB, 100 * kMiB, 2, "1 2"},  // 60 MiB alone is too shallow
      {80 * kMiB, 40 * kMiB, 1, "1 2"},   // 120 MiB is within 1.5 times 80
      {400 * kMiB, 150 * kMiB, 1, "1"},   // past 500 MiB
      {600 * kMiB, 10 * kMiB, 1, "1"},    // the first is taken whatever its size
      {10 * kMiB, 20 * kMiB, 1, "1 2"},   // below 100 MiB anything goes
  };
  for (const Case& k : cases) {
    Fixture f({T(1, "a", "b", 1, k.first), T(2, "a", "b", 2, k.second)});
    EXPECT_EQ(Files(f.s->PickBaseCompaction(nullptr, k.min_depth, LevelSlice(), 1, nullptr)),
              k.want)
        << k.first / kMiB << " " << k.second / kMiB << " " << k.min_depth;
  }
}

TEST(L0PickerTest, IntraL0) {
  // Five stacked tables over [a, b] with sequence numbers 1..5, and 6 [b-c] over the top two.
  std::vector<TablePtr> ts;
  for (int i = 1; i <= 5; i++) ts.push_back(T(i, "a", "b", uint64_t(i)));
  struct Case {
    base::SeqNum earliest_unflushed;
    std::string want;
  } cases[] = {
      {4, "none"},     // two too new: the remaining depth falls to 3
      {5, "4 3 2 1"},  // the newest is too new and never taken
      {6, "5 4 3 2 1"},
  };
  for (const Case& k : cases) {
    Fixture f(ts);
    auto c = f.s->PickIntraL0Compaction(k.earliest_unflushed, 4, nullptr);
    EXPECT_EQ(Files(c), k.want) << k.earliest_unflushed;
    if (c) {
      EXPECT_TRUE(c->is_intra_l0);
      for (const TableMetadata* t : c->files) EXPECT_LT(t->largest_seq_num, k.earliest_unflushed);
    }
  }
  // Extension over newer sub-levels skips tables that are too new.
  std::vector<TablePtr> wide = ts;
  wide.push_back(T(6, "b", "c", 6));
  wide.push_back(T(7, "a", "c", 7));
  Fixture f(wide);
  auto c = f.s->PickIntraL0Compaction(7, 4, nullptr);
  EXPECT_NE(Files(c).find("6"), std::string::npos) << Files(c);
  EXPECT_EQ(Files(c).find("7"), std::string::npos) << Files(c);
  // A compacting table in the stack ends the seed search from above.
  f.Compacting({7}, true);
  EXPECT_EQ(Files(f.s->PickIntraL0Compaction(100, 4, nullptr)), "none");
}

L0CompactionFiles Candidate(const L0Sublevels& s, std::initializer_list<TableMetadata*> ts) {
  L0CompactionFiles c;
  c.files_included = BitSet(s.NumFiles());
  c.min_interval_index = INT64_MAX;
  c.max_interval_index = INT64_MIN;
  for (TableMetadata* t : ts) c.AddFile(t);
  return c;
}

TEST(L0PickerTest, ExtendForBaseCompaction) {
  const base::InternalKey none = MakeInternalKey("", 0, InternalKeyKind::kInvalid);
  {
    // 1 [a-b] under 4 [a-b]; 2 [c-d] and 3 [e-f] beside them in sub-level 0.
    Fixture f({T(1, "a", "b", 1), T(2, "c", "d", 2), T(3, "e", "f", 3), T(4, "a", "b", 4)});
    auto c = f.s->PickBaseCompaction(nullptr, 1, LevelSlice(), 1, nullptr);
    ASSERT_EQ(Files(c), "1 4");
    L0CompactionFiles before = *c;
    EXPECT_FALSE(f.s->ExtendL0ForBaseCompactionTo(MakeInternalKey("e", 1, InternalKeyKind::kSet),
                                                  MakeInternalKey("c", 1, InternalKeyKind::kSet),
                                                  &*c));
    EXPECT_EQ(Files(c), "1 4");
    // Up to a base neighbour starting at e: 2 may join, 3 may not.
    EXPECT_TRUE(f.s->ExtendL0ForBaseCompactionTo(
        none, MakeInternalKey("e", 1, InternalKeyKind::kSet), &before));
    EXPECT_EQ(Files(before), "1 4 2");
    EXPECT_TRUE(f.s->ExtendL0ForBaseCompactionTo(none, none, &*c));
    EXPECT_EQ(Files(c), "1 4 2 3");
    EXPECT_EQ(c->pre_extension_max_interval, 0);
  }
  {
    // Sub-level 0 split by the compacting 3 into the runs 1 2 and 4 5 6.
    Fixture f({T(1, "a", "b", 1), T(2, "c", "d", 2), T(3, "e", "f", 3), T(4, "g", "h", 4),
               T(5, "i", "j", 5), T(6, "k", "l", 6), T(7, "a", "y", 7)});
    f.Compacting({3});
    struct Case {
      std::vector<int> in;
      std::string want;
    } cases[] = {
        {{7}, "7 4 5 6"},   // the longer run
        {{7, 2}, "7 2 1"},  // only the shorter run holds a table already in
        {{1, 5}, "1 5 2"},  // both do: the earlier one
        {{5}, "5 4 6"},
    };
    for (const Case& k : cases) {
      L0CompactionFiles c = Candidate(*f.s, {});
      for (int n : k.in) c.AddFile(f[n]);
      EXPECT_TRUE(f.s->ExtendL0ForBaseCompactionTo(none, none, &c));
      EXPECT_EQ(Files(c), k.want);
    }
  }
  {
    // Runs of equal length: the earlier one.
    Fixture f({T(1, "a", "b", 1), T(2, "c", "d", 2), T(3, "e", "f", 3), T(4, "g", "h", 4),
               T(5, "i", "j", 5), T(7, "a", "y", 7)});
    f.Compacting({3});
    L0CompactionFiles c = Candidate(*f.s, {f[7]});
    EXPECT_TRUE(f.s->ExtendL0ForBaseCompactionTo(none, none, &c));
    EXPECT_EQ(Files(c), "7 1 2");
  }
}

}  // namespace
}  // namespace varnel::manifest
