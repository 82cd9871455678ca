#include "varnel/level_iter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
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
            std::optional<std::string_view> upper = std::nullopt) {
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
    it.Init(nullptr, o, base::DefaultComparer(), open, slices_.back().Iter(), manifest::Level(1),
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
TEST(LevelIter, HandsRangeDeletionsToTheMerge) {
  TableDir d;
  auto* a1 = d.Write(1, {"a.SET.8", "f.SET.8"}, {"b-e:{(#15,RANGEDEL)}"});
  auto* b1 = d.Write(2, {"c.SET.5", "d.SET.6"});
  auto* b2 = d.Write(3, {"e.SET.7", "g.SET.1"});
  Layer l1(d), l2(d);
  std::vector<MergingIterLevel> levels(2);
  LevelIter it1, it2;
  l1.Init(it1, {a1});
  l2.Init(it2, {b1, b2});
  it1.InitRangeDel(&levels[0]);
  it2.InitRangeDel(&levels[1]);
  levels[0].iter = &it1;
  levels[0].level_iter = &it1;
  levels[1].iter = &it2;
  levels[1].level_iter = &it2;
  MergingIter m;
  base::InternalIteratorStats stats;
  m.Init(nullptr, &stats, base::DefaultComparer()->Compare, base::DefaultComparer()->Split, levels);
  m.SetSnapshot(100);
  EXPECT_EQ(Forward(m, m.First()), "a#8 e#7 f#8 g#1 ");
  EXPECT_EQ(Backward(m, m.Last()), "g#1 f#8 e#7 a#8 ");
  EXPECT_EQ(Str(m.SeekGE("c", base::kSeekGEFlagsNone)), "e#7");
  m.SetSnapshot(10);  // the deletion is invisible
  EXPECT_EQ(Forward(m, m.First()), "a#8 c#5 d#6 e#7 f#8 g#1 ");
  EXPECT_OK(m.Close());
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
