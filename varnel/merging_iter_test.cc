#include "varnel/merging_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testutil/iter_conformance.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/iter_conformance_test.h"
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
  explicit Merge(std::vector<Level> ls, base::SeqNum snapshot = base::kSeqNumMax,
                 base::Split split = base::DefaultComparer()->Split) {
    for (auto& l : ls) {
      lists.push_back(std::make_unique<ListIter>(l.points));
      spans.push_back(std::make_unique<SpanList>(l.range_dels));
    }
    levels.resize(ls.size());
    for (size_t i = 0; i < ls.size(); i++) {
      levels[i].iter = lists[i].get();
      if (!ls[i].range_dels.empty()) levels[i].range_del_iter = spans[i]->NewIter();
    }
    m.Init(nullptr, &stats, base::DefaultComparer()->Compare, split, levels);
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

// Random levels, newest first with the newest sequence numbers, several versions of a key
// across levels and within one, and range deletions in some levels: the merge must yield
// every point no visible deletion covers, in internal-key order, whatever the operations.
TEST(MergingIter, ConformsToTheOrderedModelOfTheMerge) {
  struct Shape {
    uint64_t seed;
    int levels;
    bool range_dels;
  };
  for (const Shape& shape :
       {Shape{1, 2, false}, Shape{2, 3, true}, Shape{3, 5, true}, Shape{4, 4, false}}) {
    std::mt19937_64 rng(shape.seed);
    auto key = [&] {
      std::string k(1, char('a' + rng() % 6));
      for (size_t n = rng() % 3; n > 0; n--) k += char('0' + rng() % 4);
      return k;
    };
    const base::InternalKeyKind kinds[] = {
        base::InternalKeyKind::kSet, base::InternalKeyKind::kDelete, base::InternalKeyKind::kMerge};
    std::vector<Merge::Level> levels;
    // (user key, seq, kind, value) of every point, and [start, end, seq) of every deletion
    // with the level it is in.
    std::vector<std::tuple<std::string, base::SeqNum, base::InternalKeyKind, int>> points;
    std::vector<std::tuple<std::string, std::string, base::SeqNum, int>> dels;
    for (int l = 0; l < shape.levels; l++) {
      const uint64_t base_seq = uint64_t(shape.levels - l) * 1000;
      std::set<uint64_t> seqs;
      auto seq = [&] {
        uint64_t s;
        do s = base_seq + 1 + rng() % 999;
        while (!seqs.insert(s).second);
        return base::SeqNum(s);
      };
      std::vector<std::string> texts;
      for (int n = 10 + int(rng() % 30); n > 0; n--) {
        const std::string k = key();
        for (size_t v = 1 + (rng() % 4 == 0 ? 1 : 0); v > 0; v--) {
          const base::SeqNum s = seq();
          const base::InternalKeyKind kind = kinds[rng() % 3];
          points.emplace_back(k, s, kind, l);
          texts.push_back(k + "." +
                          (kind == base::InternalKeyKind::kSet      ? "SET"
                           : kind == base::InternalKeyKind::kDelete ? "DEL"
                                                                    : "MERGE") +
                          "." + std::to_string(uint64_t(s)) + ":v" + std::to_string(uint64_t(s)));
        }
      }
      std::vector<std::string> spans;
      if (shape.range_dels && rng() % 3 != 0) {
        // Up to two disjoint deletions, each one fragment with one key.
        std::vector<std::string> ends = {key(), key(), key(), key()};
        std::sort(ends.begin(), ends.end());
        for (size_t i = 0; i + 1 < ends.size(); i += 2) {
          if (ends[i] == ends[i + 1] || (i > 0 && ends[i] == ends[i - 1])) continue;
          const base::SeqNum s = seq();
          dels.emplace_back(ends[i], ends[i + 1], s, l);
          spans.push_back(ends[i] + "-" + ends[i + 1] + ":{(#" + std::to_string(uint64_t(s)) +
                          ",RANGEDEL)}");
        }
      }
      levels.emplace_back(texts, spans);
    }
    // A deletion covers the points of its span older than it: every point of an older level,
    // and those of its own level with a smaller sequence number.
    std::vector<std::tuple<std::string, base::SeqNum, base::InternalKeyKind>> visible;
    for (const auto& [k, s, kind, l] : points) {
      bool covered = false;
      for (const auto& [start, end, ds, dl] : dels) {
        covered |= dl <= l && ds > s && start <= k && k < end;
      }
      if (!covered) visible.emplace_back(k, s, kind);
    }
    std::sort(visible.begin(), visible.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
      return std::get<1>(a) > std::get<1>(b);
    });
    std::vector<platform::testutil::IterEntry> model;
    for (const auto& [k, s, kind] : visible) {
      model.push_back(
          base::InternalIterUnderTest::Entry(k, s, kind, "v" + std::to_string(uint64_t(s))));
    }
    Merge t(levels, base::kSeqNumMax, tabletest::PrefixComparer()->Split);
    base::InternalIterUnderTest adapter(&t.m);
    platform::testutil::IterConformanceOptions opts;
    opts.seed = shape.seed;
    opts.bounds = true;
    opts.split = tabletest::PrefixComparer()->Split;
    opts.next_prefix = [](std::string_view k) { return std::string(1, char(k[0] + 1)); };
    EXPECT_TRUE(platform::testutil::CheckIterator(adapter, model, opts))
        << "seed " << shape.seed << ", " << shape.levels << " levels";
  }
}

}  // namespace
}  // namespace varnel
