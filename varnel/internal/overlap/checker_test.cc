/*
 * Runs the overlap checker against tables held in memory. Store is the iterator factory: Add
 * records a table's keys and builds metadata whose bounds follow from them, and the checker later
 * comes back through the factory methods with that metadata to read the keys. Points serves the
 * point keys, while keyspan iterators serve range deletions and range keys. Tests place the tables
 * in a hand-built Version, call the checker and compare the result as the string that Text makes
 * of it.
 */
#include "varnel/internal/overlap/checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "platform/testutil/testutil.h"
#include "varnel/internal/keyspan/iter.h"

namespace varnel::overlap {
namespace {

using base::InternalKeyKind;
using base::InternalKV;
using keyspan::ParseSpan;
using keyspan::Span;
using manifest::TableMetadata;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// Point keys of one table, in order.
class Points final : public base::InternalIterator {
 public:
  // Keys are taken in the order given and not sorted here, so a test must list them in ascending
  // order for SeekGE to work.
  explicit Points(const std::vector<std::string>* keys) {
    for (const std::string& k : *keys)
      kvs_.push_back(InternalKV{base::MakeInternalKey(k, 1, InternalKeyKind::kSet), {}});
  }
  platform::Error Close() override { return platform::Error(); }
  void DebugTree(treeprinter::Node) override {}
  platform::Error Error() override { return platform::Error(); }
  InternalKV* First() override { return At(0); }
  InternalKV* Last() override { return At(kvs_.size() - 1); }
  InternalKV* Next() override { return At(i_ + 1); }
  // The checker positions point iterators with First and SeekGE alone, so the moves it does not
  // use can simply return null.
  InternalKV* NextPrefix(std::string_view) override { return nullptr; }
  InternalKV* Prev() override { return At(i_ - 1); }
  InternalKV* SeekGE(std::string_view k, base::SeekGEFlags) override {
    // A linear scan in plain byte order, enough for a handful of short keys.
    size_t i = 0;
    while (i < kvs_.size() && kvs_[i].k.user_key < k) i++;
    return At(i);
  }
  InternalKV* SeekLT(std::string_view, base::SeekLTFlags) override { return nullptr; }
  InternalKV* SeekPrefixGE(std::string_view, std::string_view k, base::SeekGEFlags f) override {
    return SeekGE(k, f);
  }
  void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) override {}
  void SetContext(const base::Context*) override {}
  std::string String() override { return "points"; }

 private:
  // The index is unsigned, so stepping before the first key, or asking for the last key of an
  // empty list, wraps to a huge value and gives null like any position past the end.
  InternalKV* At(size_t i) {
    i_ = i;
    return i < kvs_.size() ? &kvs_[i] : nullptr;
  }
  std::vector<InternalKV> kvs_;
  size_t i_ = 0;
};

// Tables given as point keys, range deletions and range keys; metadata bounds follow them.
struct Store final : IteratorFactory {
  struct Table {
    std::vector<std::string> points;
    std::vector<Span> dels, keys;
  };
  // Point keys are strings, spans use the ParseSpan text form, such as "l-m:{(#3,RANGEDEL)}".
  manifest::TablePtr Add(std::vector<std::string> points, std::vector<std::string> dels = {},
                         std::vector<std::string> keys = {}) {
    Table& t = tables.emplace_back();
    t.points = std::move(points);
    for (const std::string& s : dels) t.dels.push_back(ParseSpan(s));
    for (const std::string& s : keys) t.keys.push_back(ParseSpan(s));
    manifest::TablePtr mp = metas.emplace_back(std::make_shared<TableMetadata>());
    TableMetadata& m = *mp;
    // Numbers start at 1 and follow the order of Add, so the first table prints as 000001 and Of
    // finds its contents by subtracting one.
    m.table_num = base::TableNum(metas.size());
    for (const std::string& p : t.points) {
      m.ExtendPointKeyBounds(Cmp(), base::MakeInternalKey(p, 1, InternalKeyKind::kSet),
                             base::MakeInternalKey(p, 1, InternalKeyKind::kSet));
    }
    // Range deletions widen the point bounds, as in the checker's view of a table, where they are
    // looked up only if those bounds overlap the region.
    for (const Span& s : t.dels) m.ExtendPointKeyBounds(Cmp(), s.SmallestKey(), s.LargestKey());
    for (const Span& s : t.keys) {
      // The end of a range key is exclusive, so its bound is a sentinel at the end key and not a
      // key that exists there.
      m.ExtendRangeKeyBounds(Cmp(), base::InternalKey{*s.start, 0},
                             base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, *s.end));
    }
    return mp;
  }
  const Table& Of(const TableMetadata* m) { return tables[int(m->table_num) - 1]; }
  platform::Result<std::unique_ptr<base::InternalIterator>> Points(
      const base::Context*, const TableMetadata* m) override {
    // Counts requests for point iterators only; tests use it to show that a verdict came from
    // bounds alone.
    opened++;
    // Null tells the checker that the table has no keys of this kind, which is not an error.
    if (Of(m).points.empty()) return nullptr;
    // The qualifier is needed because inside Store the plain name means this method, not the
    // iterator class.
    return std::make_unique<overlap::Points>(&Of(m).points);
  }
  platform::Result<keyspan::FragmentIteratorPtr> RangeDels(const base::Context*,
                                                           const TableMetadata* m) override {
    if (Of(m).dels.empty()) return keyspan::FragmentIteratorPtr();
    return keyspan::NewIter(Cmp(), Of(m).dels);
  }
  platform::Result<keyspan::FragmentIteratorPtr> RangeKeys(const base::Context*,
                                                           const TableMetadata* m) override {
    // Failure is limited to range keys, the last kind the checker opens, so the error has to
    // travel up after the point keys were read without trouble.
    if (fail) return platform::Unexpected(platform::errors::New("open failed"));
    if (Of(m).keys.empty()) return keyspan::FragmentIteratorPtr();
    return keyspan::NewIter(Cmp(), Of(m).keys);
  }
  // Deques keep references to their elements valid when more are added at the end, so iterators
  // and metadata users may hold on to earlier tables.
  std::deque<Table> tables;
  std::deque<manifest::TablePtr> metas;
  int opened = 0;
  bool fail = false;
};

// One digit per level from L0 to L6, the numeric value of Kind, followed by the split table's
// number if there is one: "1 1 1 2(000001) 1 1 1 " is a boundary overlap in L3 and none elsewhere.
std::string Text(const WithLSM& r) {
  std::string out;
  for (const WithLevel& l : r) {
    out += std::to_string(int(l.result));
    if (l.split_file != nullptr) out += "(" + base::String(l.split_file->table_num) + ")";
    out += " ";
  }
  return out;
}

TEST(OverlapTest, EmptyVersion) {
  Store store;
  Checker c(Cmp(), &store);
  manifest::Version v;
  auto r = c.LSMOverlap(nullptr, base::UserKeyBoundsInclusive("a", "z"), v);
  ASSERT_OK(r);
  EXPECT_EQ(Text(*r), "1 1 1 1 1 1 1 ");
}

// The table sits alone in L3, so the first three digits stay 1. A data overlap there turns the
// remaining levels to 0, while a boundary overlap lets them be examined and give 1.
TEST(OverlapTest, BoundaryAndDataOverlap) {
  struct Case {
    std::vector<std::string> points, dels, keys;
    base::UserKeyBounds region;
    std::string want;
  } cases[] = {
      // Strictly inside the table's bounds, no keys there: the table would be split.
      {{"a", "z"}, {}, {}, base::UserKeyBoundsInclusive("m", "n"), "1 1 1 2(000001) 1 1 1 "},
      // One point key inside: data; deeper levels are not examined.
      {{"a", "m", "z"}, {}, {}, base::UserKeyBoundsInclusive("m", "n"), "1 1 1 3 0 0 0 "},
      // An exclusive end at the only key inside is no overlap with it.
      {{"a", "n", "z"},
       {},
       {},
       base::UserKeyBoundsEndExclusive("m", "n"),
       "1 1 1 2(000001) 1 1 1 "},
      {{"a", "n", "z"}, {}, {}, base::UserKeyBoundsInclusive("m", "n"), "1 1 1 3 0 0 0 "},
      // A range deletion or range key covering part of the region is data.
      {{"a", "z"},
       {"l-mm:{(#3,RANGEDEL)}"},
       {},
       base::UserKeyBoundsInclusive("m", "n"),
       "1 1 1 3 0 0 0 "},
      {{"a", "z"},
       {},
       {"mm-p:{(#3,RANGEKEYSET,t,v)}"},
       base::UserKeyBoundsInclusive("m", "n"),
       "1 1 1 3 0 0 0 "},
      // A range deletion ending exactly at the region's start does not reach it.
      {{"a", "z"},
       {"l-m:{(#3,RANGEDEL)}"},
       {},
       base::UserKeyBoundsInclusive("m", "n"),
       "1 1 1 2(000001) 1 1 1 "},
      // Regions at the table's bounds overlap data.
      {{"a", "z"}, {}, {}, base::UserKeyBoundsInclusive("0", "a"), "1 1 1 3 0 0 0 "},
      {{"a", "z"}, {}, {}, base::UserKeyBoundsEndExclusive("0", "a"), "1 1 1 1 1 1 1 "},
      {{"a", "z"}, {}, {}, base::UserKeyBoundsInclusive("y", "zz"), "1 1 1 3 0 0 0 "},
  };
  for (const Case& tc : cases) {
    // A fresh store for each case keeps the table number at 1, which the expected strings rely on.
    Store store;
    manifest::TablePtr t = store.Add(tc.points, tc.dels, tc.keys);
    manifest::Version v;
    v.levels[3] = manifest::LevelMetadata::Make(Cmp(), 1, {t});
    Checker c(Cmp(), &store);
    auto r = c.LSMOverlap(nullptr, tc.region, v);
    ASSERT_OK(r);
    EXPECT_EQ(Text(*r), tc.want) << tc.region.String();
  }
}

TEST(OverlapTest, ExclusiveSentinelEndIsNoOverlap) {
  Store store;
  // The table's largest key is the RANGEDEL sentinel at c.
  manifest::TablePtr t = store.Add({"a"}, {"b-c:{(#3,RANGEDEL)}"});
  // The point key a and the deletion of b up to c together give bounds that exclude c itself.
  EXPECT_EQ(t->UserKeyBounds().String(), "[a, c)");
  manifest::Version v;
  v.levels[1] = manifest::LevelMetadata::Make(Cmp(), 1, {t});
  Checker c(Cmp(), &store);
  // The region starts exactly where the table's exclusive end lies, so the two touch without
  // sharing a key.
  auto r = c.LSMOverlap(nullptr, base::UserKeyBoundsInclusive("c", "d"), v);
  ASSERT_OK(r);
  EXPECT_EQ(Text(*r), "1 1 1 1 1 1 1 ");
}

TEST(OverlapTest, L0DataOverlapStopsEverything) {
  Store store;
  manifest::TablePtr hit = store.Add({"m"});
  manifest::TablePtr around = store.Add({"a", "z"});
  // Separate sub-levels because the two tables overlap each other, and the tables within one
  // sub-level must not.
  std::vector<manifest::TablePtr> sub0 = {hit}, sub1 = {around};
  manifest::Version v;
  v.l0_sublevel_files = {manifest::NewLevelSliceKeySorted(Cmp(), sub0),
                         manifest::NewLevelSliceKeySorted(Cmp(), sub1)};
  v.levels[2] = manifest::LevelMetadata::Make(Cmp(), 1, {around});
  Checker c(Cmp(), &store);
  auto r = c.LSMOverlap(nullptr, base::UserKeyBoundsInclusive("m", "n"), v);
  ASSERT_OK(r);
  EXPECT_EQ(Text(*r), "3 0 0 0 0 0 0 ");
  // The region starts at the first table's only key, so bounds settle it. The second sub-level,
  // which would have needed a read, is not reached.
  EXPECT_EQ(store.opened, 0);

  // A boundary overlap in L0 keeps going, without the split table.
  manifest::Version v2;
  // Only the wide table is left: [m, n] lies strictly between a and z, so this time the table is
  // read and found empty there.
  v2.l0_sublevel_files = {manifest::NewLevelSliceKeySorted(Cmp(), sub1)};
  auto r2 = c.LSMOverlap(nullptr, base::UserKeyBoundsInclusive("m", "n"), v2);
  ASSERT_OK(r2);
  EXPECT_EQ(Text(*r2), "2 1 1 1 1 1 1 ");
}

TEST(OverlapTest, ErrorsAreReturned) {
  Store store;
  // The range keys lie outside the region, but their joint bounds run from a to y and cover it.
  // The checker must therefore open them, and meets the failure.
  manifest::TablePtr t =
      store.Add({"a", "z"}, {}, {"a-b:{(#1,RANGEKEYDEL)}", "x-y:{(#1,RANGEKEYDEL)}"});
  store.fail = true;
  manifest::Version v;
  v.levels[5] = manifest::LevelMetadata::Make(Cmp(), 1, {t});
  Checker c(Cmp(), &store);
  auto r = c.LSMOverlap(nullptr, base::UserKeyBoundsInclusive("m", "n"), v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open failed");

  Store bad;
  // A span without keys breaks what fragment iterators promise. It covers the region, so the seek
  // to m lands on it.
  manifest::TablePtr b = bad.Add({"a", "z"}, {}, {"l-o:{}"});
  auto e =
      Checker(Cmp(), &bad).EmptyRegion(nullptr, base::UserKeyBoundsInclusive("m", "n"), b.get());
  // The checker must report the broken span as an assertion failure rather than treat it as empty
  // space or as data.
  ASSERT_FALSE(e);
  EXPECT_TRUE(platform::errors::IsAssertionFailure(e.error()));
  EXPECT_EQ(e.error().Message(), "fragment iterator produced empty span");
}

}  // namespace
}  // namespace varnel::overlap
