#include "varnel/level_iter.h"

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
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/iter_conformance_test.h"
#include "varnel/merging_iter.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using manifest::TableMetadata;
using tabletest::TableDir;

std::string Str(const base::InternalKV* kv) {
  if (kv == nullptr) return ".";
  std::string s = std::string(kv->k.user_key);
  if (kv->IsExclusiveSentinel()) return s + "#inf";
  return s + "#" + std::to_string(uint64_t(kv->SeqNum()));
}

// One layer of the directory's tables, opened through a file cache that counts openings.
class Layer {
 public:
  explicit Layer(TableDir& d) : d_(d) {
    fc_ = FileCache::New(1, 100);
    h_ = fc_->NewHandle(nullptr, d.provider.get(), nullptr, sstable::ReaderOptions{}, nullptr);
  }
  ~Layer() {
    EXPECT_OK(h_->Close());
    fc_->Unref();
  }

  void Init(LevelIter& it, const std::vector<TableMetadata*>& tables,
            std::optional<std::string_view> lower = std::nullopt,
            std::optional<std::string_view> upper = std::nullopt,
            const base::Comparer* comparer = base::DefaultComparer()) {
    std::vector<manifest::TablePtr> ptrs;
    for (TableMetadata* t : tables) {
      for (auto& p : d_.tables) {
        if (p.get() == t) ptrs.push_back(p);
      }
    }
    slices_.push_back(manifest::NewLevelSliceKeySorted(base::DefaultComparer()->Compare, ptrs));
    IterOptions o;
    o.lower_bound = lower;
    o.upper_bound = upper;
    TableNewIters open = [this](base::Context* ctx, const TableMetadata& t, const IterOptions* o,
                                const InternalIterOpts& io, uint8_t kinds) {
      if (kinds & kIterPointKeys) opened.push_back(uint64_t(t.table_num));
      return h_->NewIters(ctx, t, o, io, kinds);
    };
    it.Init(nullptr, o, comparer, open, slices_.back().Iter(), manifest::Level(1),
            InternalIterOpts{});
  }

  std::vector<uint64_t> opened;  // tables opened for points, in order

 private:
  TableDir& d_;
  FileCache* fc_;
  FileCacheHandle* h_;
  std::vector<manifest::LevelSlice> slices_;
};

std::string Forward(base::InternalIterator& it, base::InternalKV* kv) {
  std::string out;
  for (; kv != nullptr; kv = it.Next()) out += Str(kv) + " ";
  return out;
}

std::string Backward(base::InternalIterator& it, base::InternalKV* kv) {
  std::string out;
  for (; kv != nullptr; kv = it.Prev()) out += Str(kv) + " ";
  return out;
}

TEST(LevelIter, WalksTablesBothWaysAndStopsAtTheBound) {
  TableDir d;
  auto* t1 = d.Write(1, {"a.SET.1", "b.SET.1"});
  auto* t2 = d.Write(2, {"c.SET.1", "d.SET.1"});
  auto* t3 = d.Write(3, {"e.SET.1", "f.SET.1"});
  Layer l(d);
  {
    LevelIter it;
    l.Init(it, {t1, t2, t3});
    EXPECT_EQ(Forward(it, it.First()), "a#1 b#1 c#1 d#1 e#1 f#1 ");
    EXPECT_EQ(Backward(it, it.Last()), "f#1 e#1 d#1 c#1 b#1 a#1 ");
    EXPECT_EQ(Str(it.SeekGE("bb", base::kSeekGEFlagsNone)), "c#1");
    EXPECT_EQ(Str(it.SeekLT("c", base::kSeekLTFlagsNone)), "b#1");
    EXPECT_OK(it.Close());
  }
  {
    // An upper bound inside table 2 ends the iteration without opening table 3, and Prev
    // afterwards re-enters from the bound.
    l.opened.clear();
    LevelIter it;
    l.Init(it, {t1, t2, t3}, "b", "d");
    EXPECT_EQ(Forward(it, it.First()), "b#1 c#1 ");
    EXPECT_EQ(l.opened, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(Str(it.Prev()), "c#1");
    EXPECT_EQ(Backward(it, it.Prev()), "b#1 ");
    EXPECT_EQ(Str(it.Next()), "b#1");
    EXPECT_OK(it.Close());
  }
}

TEST(LevelIter, PassesOverTablesThatCannotHoldTheKey) {
  TableDir d;
  // Table 1 ends in a deletion's end at c: a seek to c needs none of it.
  auto* t1 = d.Write(1, {"a.SET.1"}, {"b-c:{(#2,RANGEDEL)}"});
  auto* rk = d.Write(2, {}, {}, {"ca-cb:{(#3,RANGEKEYSET,@1,v)}"});
  auto* t3 = d.Write(3, {"d.SET.1", "e.SET.1"});
  Layer l(d);
  LevelIter it;
  l.Init(it, {t1, rk, t3});
  EXPECT_EQ(Str(it.SeekGE("c", base::kSeekGEFlagsNone)), "d#1");
  EXPECT_EQ(l.opened, (std::vector<uint64_t>{3}));
  // A table of range keys alone is never opened for points, in either direction.
  EXPECT_EQ(Backward(it, it.Last()), "e#1 d#1 a#1 ");
  EXPECT_EQ(l.opened, (std::vector<uint64_t>{3, 1}));  // table 3 stays open
  // A prefix below the next table's smallest key opens nothing.
  l.opened.clear();
  EXPECT_EQ(Str(it.SeekPrefixGE("cz", "cz", base::kSeekGEFlagsNone)), ".");
  EXPECT_TRUE(l.opened.empty());
  EXPECT_OK(it.Close());
}

TEST(LevelIter, OpenFailureIsStickyUntilTheNextSeek) {
  TableDir d;
  auto* t1 = d.Write(1, {"a.SET.1"});
  auto* t2 = d.Write(2, {"b.SET.1"});
  ASSERT_OK(d.fs->Remove("db/000002.sst"));
  Layer l(d);
  LevelIter it;
  l.Init(it, {t1, t2});
  EXPECT_EQ(Str(it.First()), "a#1");
  EXPECT_EQ(Str(it.Next()), ".");
  EXPECT_TRUE(it.Error().Message().starts_with("varnel: backing file 000002 error"))
      << it.Error().Message();
  EXPECT_EQ(Str(it.Next()), ".");
  EXPECT_EQ(Str(it.SeekGE("a", base::kSeekGEFlagsNone)), "a#1");
  EXPECT_OK(it.Error());
  EXPECT_OK(it.Close());
}

// Two levels of tables merged: a deletion in L1's table hides L2's keys, its boundaries keep
// the table open, and a newer point beside the deletion survives.
// Two levels of tables under a merging iterator, each level handing its range deletions to
// the merge.
struct TwoLevels {
  TwoLevels(TableDir& d, const std::vector<TableMetadata*>& upper,
            const std::vector<TableMetadata*>& lower)
      : l1(d), l2(d), levels(2) {
    l1.Init(it1, upper);
    l2.Init(it2, lower);
    it1.InitRangeDel(&levels[0]);
    it2.InitRangeDel(&levels[1]);
    levels[0].iter = levels[0].level_iter = &it1;
    levels[1].iter = levels[1].level_iter = &it2;
    m.Init(nullptr, &stats, base::DefaultComparer()->Compare, base::DefaultComparer()->Split,
           levels);
  }
  Layer l1, l2;
  std::vector<MergingIterLevel> levels;
  LevelIter it1, it2;
  MergingIter m;
  base::InternalIteratorStats stats;
};

TEST(LevelIter, HandsRangeDeletionsToTheMerge) {
  TableDir d;
  auto* a1 = d.Write(1, {"a.SET.8", "f.SET.8"}, {"b-e:{(#15,RANGEDEL)}"});
  auto* b1 = d.Write(2, {"c.SET.5", "d.SET.6"});
  auto* b2 = d.Write(3, {"e.SET.7", "g.SET.1"});
  TwoLevels two(d, {a1}, {b1, b2});
  MergingIter& m = two.m;
  m.SetSnapshot(100);
  EXPECT_EQ(Forward(m, m.First()), "a#8 e#7 f#8 g#1 ");
  EXPECT_EQ(Backward(m, m.Last()), "g#1 f#8 e#7 a#8 ");
  EXPECT_EQ(Str(m.SeekGE("c", base::kSeekGEFlagsNone)), "e#7");
  m.SetSnapshot(10);  // the deletion is invisible
  EXPECT_EQ(Forward(m, m.First()), "a#8 c#5 d#6 e#7 f#8 g#1 ");
  EXPECT_OK(m.Close());
}

// A seek that may step forward after the merge stepped past what a snapshot hides and a
// deletion covers: the level that ran off its end stays there, so the deletion the other level
// passed keeps covering its keys.
TEST(LevelIter, ASteppingSeekLeavesALevelThatRanOffItsEnd) {
  TableDir d;
  auto* a1 = d.Write(1, {"a.SET.5", "b.SET.20"});
  auto* a2 = d.Write(2, {}, {"c-d:{(#8,RANGEDEL)}"});
  auto* a3 = d.Write(3, {"z.SET.9"});
  auto* b1 = d.Write(4, {"c.SET.1"});
  TwoLevels two(d, {a1, a2, a3}, {b1});
  MergingIter& m = two.m;
  LevelIter& it2 = two.it2;
  m.SetSnapshot(10);  // b#20 is hidden, the deletion at 8 is visible
  EXPECT_EQ(Str(m.SeekGE("a", base::kSeekGEFlagsNone)), "a#5");
  EXPECT_EQ(Str(m.Next()), "z#9");
  EXPECT_EQ(Str(m.SeekGE("b", base::kSeekGEFlagsNone.EnableTrySeekUsingNext())), "z#9");
  EXPECT_EQ(Str(m.SeekGE("b", base::kSeekGEFlagsNone)), "z#9");
  // Alone, the level stays past its end on a stepping seek, and a plain seek brings it back.
  EXPECT_EQ(Forward(it2, it2.SeekGE("a", base::kSeekGEFlagsNone)), "c#1 ");
  EXPECT_EQ(Str(it2.SeekGE("b", base::kSeekGEFlagsNone.EnableTrySeekUsingNext())), ".");
  EXPECT_EQ(Str(it2.SeekPrefixGE("c", "c", base::kSeekGEFlagsNone.EnableTrySeekUsingNext())), ".");
  EXPECT_EQ(Str(it2.SeekGE("b", base::kSeekGEFlagsNone)), "c#1");
  EXPECT_OK(m.Close());
}

// A level iterator, or a merge of them, as the harness drives it, values fetched (older
// versions of a key live in value blocks). Table iterators refuse Last under an upper bound:
// like the store's iterator, the adapter seeks below the bound instead.
template <class It>
class TablesUnderTest final : public platform::testutil::IterUnderTest {
 public:
  using IterPos = platform::testutil::IterPos;
  explicit TablesUnderTest(It* it) : it_(it) {}

  IterPos First() override { return Pos(it_->First()); }
  IterPos Last() override { return upper_ ? SeekLT(*upper_) : Pos(it_->Last()); }
  IterPos Next() override { return Pos(it_->Next()); }
  IterPos Prev() override { return Pos(it_->Prev()); }
  IterPos NextPrefix(std::string_view succ) override { return Pos(it_->NextPrefix(succ)); }
  IterPos SeekGE(std::string_view t, bool try_next) override {
    return Pos(it_->SeekGE(t, Flags(try_next)));
  }
  IterPos SeekLT(std::string_view t) override {
    return Pos(it_->SeekLT(t, base::kSeekLTFlagsNone));
  }
  IterPos SeekPrefixGE(std::string_view prefix, std::string_view t, bool try_next) override {
    return Pos(it_->SeekPrefixGE(prefix, t, Flags(try_next)));
  }
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    upper_ = upper;  // the harness keeps its bytes
    it_->SetBounds(lower, upper);
  }
  platform::Error Err() override { return it_->Error(); }

 private:
  static base::SeekGEFlags Flags(bool try_next) {
    return try_next ? base::kSeekGEFlagsNone.EnableTrySeekUsingNext() : base::kSeekGEFlagsNone;
  }
  IterPos Pos(const base::InternalKV* kv) {
    if (kv == nullptr) return std::nullopt;
    platform::Result<base::FetchedValue> v = kv->v.Value(&buf_);
    if (!v)
      return base::InternalIterUnderTest::Entry(kv->k.user_key, kv->SeqNum(), kv->Kind(),
                                                "fetch failed: " + v.error().Message());
    return base::InternalIterUnderTest::Entry(kv->k.user_key, kv->SeqNum(), kv->Kind(), v->value);
  }

  It* it_;
  std::optional<std::string_view> upper_;
  std::string buf_;
};

// Random versions of keys laid out over several tables, split between user keys: the level
// must read as one ordered run across table boundaries, with bounds and prefix seeks that
// start, end or span between tables.
TEST(LevelIter, ConformsToTheOrderedModelAcrossTables) {
  struct Shape {
    uint64_t seed;
    int tables;
    int keys;
  };
  for (const Shape& shape : {Shape{1, 2, 20}, Shape{2, 4, 60}, Shape{3, 6, 40}}) {
    std::mt19937_64 rng(shape.seed);
    std::set<std::string> user_keys;
    while (int(user_keys.size()) < shape.keys) {
      std::string k(1, char('a' + rng() % 8));
      for (size_t n = rng() % 3; n > 0; n--) k += char('0' + rng() % 5);
      user_keys.insert(k);
    }
    // Cut points between user keys, so that no key is in two tables.
    std::set<size_t> cuts;
    while (int(cuts.size()) < shape.tables - 1) cuts.insert(1 + rng() % (user_keys.size() - 1));
    cuts.insert(user_keys.size());
    const char* kinds[] = {"SET", "DEL", "MERGE"};
    const base::InternalKeyKind kind_of[] = {
        base::InternalKeyKind::kSet, base::InternalKeyKind::kDelete, base::InternalKeyKind::kMerge};
    TableDir d;
    d.block_size = 64;  // several blocks per table
    std::vector<TableMetadata*> tables;
    std::vector<platform::testutil::IterEntry> model;
    platform::testutil::IterConformanceOptions opts;
    std::vector<std::string> points;
    uint64_t seq = 1000;
    size_t i = 0;
    for (const std::string& k : user_keys) {
      for (size_t v = 1 + rng() % 3; v > 0; v--) {
        const int kind = int(rng() % 3);
        const std::string value = "v" + std::to_string(seq);
        points.push_back(k + "." + kinds[kind] + "." + std::to_string(seq) + ":" + value);
        model.push_back(
            base::InternalIterUnderTest::Entry(k, base::SeqNum(seq), kind_of[kind], value));
        seq -= 1 + rng() % 3;
      }
      if (cuts.count(++i) != 0) {
        tables.push_back(d.Write(tables.size() + 1, points));
        opts.targets.push_back(k);  // a table's largest key
        points.clear();
      }
    }
    Layer l(d);
    LevelIter it;
    l.Init(it, tables, std::nullopt, std::nullopt, tabletest::PrefixComparer());
    TablesUnderTest<LevelIter> adapter(&it);
    opts.seed = shape.seed;
    opts.bounds = true;
    opts.split = tabletest::PrefixComparer()->Split;
    opts.next_prefix = [](std::string_view k) { return std::string(1, char(k[0] + 1)); };
    EXPECT_TRUE(platform::testutil::CheckIterator(adapter, model, opts))
        << "seed " << shape.seed << ", " << shape.tables << " tables";
    EXPECT_OK(it.Close());
  }
}

// Two levels of tables with range deletions inside tables, merged: the deletions reach the
// merge as the level iterators move between tables, and the merge must hide exactly the
// points they cover, across table boundaries and bounds.
TEST(LevelIter, MergeOfLevelsWithRangeDeletionsConformsToTheModel) {
  for (uint64_t seed : {1, 2, 3}) {
    std::mt19937_64 rng(seed);
    TableDir d;
    d.block_size = 64;
    std::vector<std::vector<TableMetadata*>> layers(2);
    // (key, seq, level) of every point, (start, end, seq, level) of every deletion.
    std::vector<std::tuple<std::string, uint64_t, int>> points;
    std::vector<std::tuple<std::string, std::string, uint64_t, int>> dels;
    uint64_t num = 1;
    for (int l = 0; l < 2; l++) {
      std::set<std::string> keys;
      while (keys.size() < 30) {
        std::string k(1, char('a' + rng() % 6));
        for (size_t n = rng() % 3; n > 0; n--) k += char('0' + rng() % 4);
        keys.insert(k);
      }
      const std::vector<std::string> sorted(keys.begin(), keys.end());
      std::set<uint64_t> seqs;
      auto seq = [&] {
        uint64_t s;
        do s = uint64_t(2 - l) * 1000 + 1 + rng() % 999;
        while (!seqs.insert(s).second);
        return s;
      };
      // Three tables of ten user keys each; most hold a deletion between two of their keys.
      for (size_t t = 0; t < 3; t++) {
        std::vector<std::pair<std::string, uint64_t>> versions;
        for (size_t i = t * 10; i < t * 10 + 10; i++) {
          for (size_t v = 1 + rng() % 2; v > 0; v--) versions.emplace_back(sorted[i], seq());
        }
        std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
          return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<std::string> texts, spans;
        for (const auto& [k, s] : versions) {
          texts.push_back(k + ".SET." + std::to_string(s) + ":v" + std::to_string(s));
          points.emplace_back(k, s, l);
        }
        if (rng() % 4 != 0) {
          const size_t a = t * 10 + rng() % 9, b = a + 1 + rng() % (t * 10 + 9 - a);
          const uint64_t s = seq();
          spans.push_back(sorted[a] + "-" + sorted[b] + ":{(#" + std::to_string(s) + ",RANGEDEL)}");
          dels.emplace_back(sorted[a], sorted[b], s, l);
        }
        layers[l].push_back(d.Write(num++, texts, spans));
      }
    }
    std::vector<std::tuple<std::string, uint64_t>> visible;
    for (const auto& [k, s, l] : points) {
      bool covered = false;
      for (const auto& [start, end, ds, dl] : dels) {
        covered |= dl <= l && ds > s && start <= k && k < end;
      }
      if (!covered) visible.emplace_back(k, s);
    }
    std::sort(visible.begin(), visible.end(), [](const auto& a, const auto& b) {
      return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b)
                                              : std::get<1>(a) > std::get<1>(b);
    });
    std::vector<platform::testutil::IterEntry> model;
    for (const auto& [k, s] : visible) {
      model.push_back(base::InternalIterUnderTest::Entry(
          k, base::SeqNum(s), base::InternalKeyKind::kSet, "v" + std::to_string(s)));
    }
    Layer l1(d), l2(d);
    std::vector<MergingIterLevel> levels(2);
    LevelIter its[2];
    l1.Init(its[0], layers[0], std::nullopt, std::nullopt, tabletest::PrefixComparer());
    l2.Init(its[1], layers[1], std::nullopt, std::nullopt, tabletest::PrefixComparer());
    for (int i = 0; i < 2; i++) {
      its[i].InitRangeDel(&levels[i]);
      levels[i].iter = &its[i];
      levels[i].level_iter = &its[i];
    }
    MergingIter m;
    m.Init(nullptr, nullptr, base::DefaultComparer()->Compare, tabletest::PrefixComparer()->Split,
           levels);
    TablesUnderTest<MergingIter> adapter(&m);
    platform::testutil::IterConformanceOptions opts;
    opts.seed = seed;
    opts.bounds = true;
    opts.split = tabletest::PrefixComparer()->Split;
    opts.next_prefix = [](std::string_view k) { return std::string(1, char(k[0] + 1)); };
    EXPECT_TRUE(platform::testutil::CheckIterator(adapter, model, opts)) << "seed " << seed;
    EXPECT_OK(m.Close());
  }
}

// A stored span whose keys are not newest first is refused as corruption, not trusted.
TEST(LevelIter, SpanKeysOutOfOrderAreCorruption) {
  TableDir d;
  keyspan::Span span("b", "c");
  span.keys = {keyspan::Key(base::MakeTrailer(3, base::InternalKeyKind::kRangeDelete)),
               keyspan::Key(base::MakeTrailer(5, base::InternalKeyKind::kRangeDelete))};
  d.raw_spans.push_back(span);
  auto* t = d.Write(1, {"a.SET.9", "d.SET.9"});
  Layer l(d);
  std::vector<MergingIterLevel> levels(1);
  LevelIter it;
  l.Init(it, {t});
  it.InitRangeDel(&levels[0]);
  levels[0].iter = &it;
  MergingIter m;
  m.Init(nullptr, nullptr, base::DefaultComparer()->Compare, base::DefaultComparer()->Split,
         levels);
  EXPECT_EQ(Str(m.SeekGE("b", base::kSeekGEFlagsNone)), ".");
  EXPECT_TRUE(base::IsCorruptionError(m.Error())) << m.Error().Message();
  EXPECT_EQ(Str(m.First()), ".");
  EXPECT_TRUE(base::IsCorruptionError(m.Error())) << m.Error().Message();
  (void)m.Close();
}

}  // namespace
}  // namespace varnel
