#include "varnel/merging_iter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using tabletest::ListIter;
using tabletest::SpanList;

std::string Str(const base::InternalKV* kv) {
  if (kv == nullptr) return ".";
  return std::string(kv->k.user_key) + "#" + std::to_string(uint64_t(kv->SeqNum()));
}

// Levels newest first, each "points | spans".
struct Merge {
  struct Level {
    Level(std::vector<std::string> p, std::vector<std::string> r = {})
        : points(std::move(p)), range_dels(std::move(r)) {}
    std::vector<std::string> points;
    std::vector<std::string> range_dels;
  };
  explicit Merge(std::vector<Level> ls, base::SeqNum snapshot = base::kSeqNumMax) {
    for (auto& l : ls) {
      lists.push_back(std::make_unique<ListIter>(l.points));
      spans.push_back(std::make_unique<SpanList>(l.range_dels));
    }
    levels.resize(ls.size());
    for (size_t i = 0; i < ls.size(); i++) {
      levels[i].iter = lists[i].get();
      if (!ls[i].range_dels.empty()) levels[i].range_del_iter = spans[i]->NewIter();
    }
    m.Init(nullptr, &stats, base::DefaultComparer()->Compare, base::DefaultComparer()->Split,
           levels);
    m.SetSnapshot(snapshot);
  }
  ~Merge() { EXPECT_OK(m.Close()); }

  std::string Forward(base::InternalKV* kv) {
    std::string out;
    for (; kv != nullptr; kv = m.Next()) out += Str(kv) + " ";
    return out;
  }
  std::string Backward(base::InternalKV* kv) {
    std::string out;
    for (; kv != nullptr; kv = m.Prev()) out += Str(kv) + " ";
    return out;
  }

  std::vector<std::unique_ptr<ListIter>> lists;
  std::vector<std::unique_ptr<SpanList>> spans;
  std::vector<MergingIterLevel> levels;
  base::InternalIteratorStats stats;
  MergingIter m;
};

TEST(MergingIter, OrdersVersionsAcrossLevels) {
  Merge t({{{"a.SET.9", "c.SET.9"}}, {{"a.SET.4", "b.SET.4", "c.SET.4"}}});
  EXPECT_EQ(t.Forward(t.m.First()), "a#9 a#4 b#4 c#9 c#4 ");
  EXPECT_EQ(t.Backward(t.m.Last()), "c#4 c#9 b#4 a#4 a#9 ");
  // Turning round on a key with versions in two levels goes strictly past the current entry.
  EXPECT_EQ(Str(t.m.SeekGE("a", base::kSeekGEFlagsNone)), "a#9");
  EXPECT_EQ(Str(t.m.Next()), "a#4");
  EXPECT_EQ(Str(t.m.Prev()), "a#9");
  EXPECT_EQ(Str(t.m.Next()), "a#4");
  EXPECT_EQ(Str(t.m.Next()), "b#4");
  EXPECT_EQ(Str(t.m.SeekLT("c", base::kSeekLTFlagsNone)), "b#4");
  EXPECT_EQ(Str(t.m.Next()), "c#9");
}

// [b,e)#10 in the newest level over c#5 and f#3 below: the older level is sought to e, once.
TEST(MergingIter, RangeDeletionReseeksOlderLevels) {
  struct Case {
    base::SeqNum snapshot;
    std::string want;
    int seeks;
    uint64_t covered;
  };
  for (const Case& c : {Case{20, "f#3 ", 2, 1}, Case{10, "c#5 f#3 ", 1, 0}}) {
    Merge t({{{}, {"b-e:{(#10,RANGEDEL)}"}}, {{"c.SET.5", "f.SET.3"}}}, c.snapshot);
    EXPECT_EQ(t.Forward(t.m.SeekGE("a", base::kSeekGEFlagsNone)), c.want) << c.snapshot;
    EXPECT_EQ(t.lists[1]->seeks, c.seeks);
    EXPECT_EQ(t.lists[1]->steps <= 2, true);
    EXPECT_EQ(t.stats.points_covered_by_range_tombstones, c.covered);
    // Backwards the deletion hides c as well.
    EXPECT_EQ(t.Backward(t.m.Last()), c.snapshot > 10 ? "f#3 " : "f#3 c#5 ");
  }
}

TEST(MergingIter, RangeDeletionInItsOwnLevelOnlyDeletesOlderKeys) {
  for (auto [point, want] : {std::pair{"c.SET.12", "c#12 "}, std::pair{"c.SET.8", ""}}) {
    Merge t({{{point}, {"b-e:{(#10,RANGEDEL)}"}}}, 20);
    EXPECT_EQ(t.Forward(t.m.First()), want) << point;
    EXPECT_EQ(t.Backward(t.m.Last()), want) << point;
  }
  // A batch-local deletion is visible at any snapshot.
  std::string batch_del =
      "b-e:{(#" + std::to_string(uint64_t(base::kSeqNumBatchBit) | 3) + ",RANGEDEL)}";
  Merge t({{{}, {batch_del}}, {{"c.SET.5", "f.SET.3"}}}, 1);
  EXPECT_EQ(t.Forward(t.m.First()), "");
}

TEST(MergingIter, PrefixSeekUnderADeletionPastThePrefixStopsWithoutStepping) {
  Merge t({{{"a.SET.30"}, {"b-d:{(#20,RANGEDEL)}"}},
           {{"bb.SET.5", "bb.SET.4", "bb.SET.3", "bc.SET.2", "e.SET.1"}}});
  EXPECT_EQ(Str(t.m.SeekPrefixGE("bb", "bb", base::kSeekGEFlagsNone)), ".");
  EXPECT_EQ(t.lists[1]->steps, 0);
  EXPECT_OK(t.m.Error());
  // An entry beyond the prefix is never returned, even when it is the smallest of the merge.
  Merge u({{{"x.SET.1"}}, {{"y.SET.1"}}});
  EXPECT_EQ(Str(u.m.SeekPrefixGE("w", "w", base::kSeekGEFlagsNone)), ".");
  // Reverse prefix iteration is refused until the next absolute positioning.
  EXPECT_EQ(Str(u.m.SeekPrefixGE("x", "x", base::kSeekGEFlagsNone)), "x#1");
  EXPECT_EQ(Str(u.m.Prev()), ".");
  EXPECT_EQ(u.m.Error().Message(), "varnel: unsupported reverse prefix iteration");
  EXPECT_EQ(Str(u.m.SeekGE("a", base::kSeekGEFlagsNone)), "x#1");
  EXPECT_OK(u.m.Error());
}

TEST(MergingIter, StopsAtASentinelAtTheUpperBound) {
  // The newest level stands for a level iterator interleaving a table's deletion end.
  Merge t({{{"c.SET.5", "m.RANGEDEL.72057594037927935"}}, {{"n.SET.1", "z.SET.1"}}});
  t.m.SetBounds(std::nullopt, "m");
  EXPECT_EQ(t.Forward(t.m.First()), "c#5 ");
  EXPECT_EQ(t.lists[1]->steps, 0);
}

TEST(MergingIter, NextPrefixSkipsTheRestOfAPrefixInEveryLevel) {
  Merge t({{{"a1.SET.5", "a2.SET.5", "b1.SET.5"}}, {{"a1.SET.3", "a3.SET.3", "c1.SET.3"}}});
  EXPECT_EQ(Str(t.m.First()), "a1#5");
  EXPECT_EQ(t.Forward(t.m.NextPrefix("b")), "b1#5 c1#3 ");
  t.m.SeekLT("z", base::kSeekLTFlagsNone);
  EXPECT_THROW(t.m.NextPrefix("b"), platform::Panic);
}

TEST(MergingIter, ErrorsAreStickyAndCloseReportsTheFirst) {
  Merge t({{{"a.SET.1"}}, {{"b.SET.1"}}, {{"c.SET.1"}}});
  t.lists[1]->err = platform::errors::Newf("level one failed");
  EXPECT_EQ(Str(t.m.First()), ".");
  EXPECT_EQ(t.m.Error().Message(), "level one failed");
  EXPECT_EQ(Str(t.m.Next()), ".");
  t.lists[1]->err = platform::Error();
  EXPECT_EQ(Str(t.m.First()), "a#1");
  t.lists[2]->err = platform::errors::Newf("level two failed");
  t.lists[1]->err = platform::errors::Newf("level one failed");
  EXPECT_EQ(t.m.Close().Message(), "level one failed");
  t.lists[1]->err = t.lists[2]->err = platform::Error();
  t.m.Init(nullptr, nullptr, base::DefaultComparer()->Compare, base::DefaultComparer()->Split, {});
}

}  // namespace
}  // namespace varnel
