/*
 * Checks BTree of tables with random edits replayed on a std::set model, and with fixed cases for
 * node splits, key collisions, sequence-number order, iterator comparison and concurrent readers.
 * Tables are built from a small integer that serves as table number and as key, so a tree's
 * contents can be compared with plain lists of ints. Much of the checking concerns references: a
 * clone and its original hold the same tables, and a backing may reach the obsolete-files sink
 * only once no tree holds it. The trees are therefore released explicitly, into a counting sink
 * where the numbers matter.
 */
#include "varnel/internal/manifest/btree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/errors/errors.h"
#include "platform/testutil/testutil.h"

namespace varnel::manifest {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// Zero padding makes string order equal numeric order, so tables sorted by key match the ascending
// ints of a std::set.
std::string Key(int i) { return platform::errors::Format("k%06d", i); }

// The bounds run from the key to the key plus "z", so different numbers never overlap: "k000005z"
// still sorts before "k000006".
TablePtr Table(int i) {
  auto t = std::make_shared<TableMetadata>();
  t->table_num = base::TableNum(i);
  std::string k = Key(i);
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(k, 1, InternalKeyKind::kSet),
                          MakeInternalKey(k + "z", 1, InternalKeyKind::kSet));
  t->InitPhysicalBacking();
  return t;
}

// Counts how often each backing is handed over, so that a double release shows up as 2 instead of
// being lost.
struct Counting final : ObsoleteFilesSet {
  std::map<uint64_t, int> backings;
  void AddBacking(std::shared_ptr<TableBacking> b) override {
    backings[uint64_t(b->disk_file_num)]++;
  }
  void AddBlob(std::shared_ptr<PhysicalBlobFile>) override {}
};

std::vector<int> Items(const BTree<TablePtr>& t) {
  std::vector<int> out;
  t.All([&](const TablePtr& x) {
    out.push_back(int(x->table_num));
    return true;
  });
  return out;
}

// Checks counts, order and positions of a tree against a model.
void CheckAgainst(const BTree<TablePtr>& t, const std::set<int>& model) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(t.Count(), int64_t(model.size()));
  EXPECT_EQ(Items(t), std::vector<int>(model.begin(), model.end()));
  auto it = t.Iter();
  int64_t pos = 0;
  // CountLeft is the number of tables before the iterator, so it is 0 on the first one.
  for (it.First(); it.Valid(); it.Next(), pos++) ASSERT_EQ(it.CountLeft(), pos);
  // Backwards too.
  pos = int64_t(model.size()) - 1;
  for (it.Last(); it.Valid(); it.Prev(), pos--) {
    ASSERT_EQ(it.CountLeft(), pos);
    ASSERT_EQ(int(it.Cur()->table_num), *std::next(model.begin(), pos));
  }
  // An empty model starts at -1 and the loop never runs, so the same check covers it.
  EXPECT_EQ(pos, -1);
}

TEST(BTree, CloneEditAgainstModel) {
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < 20; round++) {
    Counting obsolete;
    std::map<int, TablePtr> all;
    // Hands out one shared object per number. Both trees must hold the same table for its
    // reference counts to mean anything.
    auto get = [&](int i) -> TablePtr& {
      TablePtr& t = all[i];
      if (!t) t = Table(i);
      return t;
    };
    BTree<TablePtr> orig(BTreeCmpSmallestKey(Cmp()));
    std::set<int> orig_model;
    // Up to 600 draws out of 2000 numbers; repeats are dropped by the model, so the tree may hold
    // fewer than n tables.
    int n = 1 + int(rng() % 600);
    for (int i = 0; i < n; i++) {
      int k = int(rng() % 2000);
      if (orig_model.insert(k).second) {
        ASSERT_OK(orig.Insert(get(k)));
      }
    }
    CheckAgainst(orig, orig_model);
    // Compared again after the clone was edited, to show that nodes shared with the original were
    // not written to.
    const std::string orig_text = orig.String();

    BTree<TablePtr> clone = orig.Clone();
    std::set<int> model = orig_model, deleted;  // a deleted table never comes back
    for (int op = 0; op < 500; op++) {
      int k = int(rng() % 2000);
      if (rng() % 2 == 0) {
        if (!deleted.contains(k) && model.insert(k).second) {
          ASSERT_OK(clone.Insert(get(k)));
        }
      } else if (model.erase(k) == 1) {
        deleted.insert(k);
        clone.Delete(get(k), obsolete);
      }
    }
    CheckAgainst(clone, model);
    CheckAgainst(orig, orig_model);
    EXPECT_EQ(orig.String(), orig_text);

    // Tables deleted from the clone only are still held by the original.
    for (const auto& [num, count] : obsolete.backings) {
      EXPECT_FALSE(orig_model.contains(int(num))) << num;
    }
    orig.Release(obsolete);
    clone.Release(obsolete);
    std::set<int> ever;
    for (const auto& [k, t] : all) {
      if (t->table_backing->refs == 0 && (orig_model.contains(k) || model.contains(k) ||
                                          obsolete.backings.contains(uint64_t(k)))) {
        ever.insert(k);
      }
    }
    // Indexing creates a zero for a number that was never reported, so a missed release fails here
    // just as a double one does.
    for (int k : ever) EXPECT_EQ(obsolete.backings[uint64_t(k)], 1) << k;
    for (const auto& [k, t] : all) EXPECT_EQ(t->Refs(), 0);
  }
}

TEST(BTree, SplitsMergesAndEmpty) {
  BTree<TablePtr> t(BTreeCmpSmallestKey(Cmp()));
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.String(), ";");
  EXPECT_EQ(Items(t), std::vector<int>{});
  t.Delete(Table(1), AssertNoObsoleteFiles());
  auto it = t.Iter();
  it.First();
  EXPECT_FALSE(it.Valid());
  EXPECT_EQ(it.CountLeft(), 0);

  std::vector<TablePtr> ts;
  for (int i = 1; i <= 32; i++) ts.push_back(Table(i));
  // A leaf holds 31 tables. The 32nd insert splits it into 15 and 16 with one table moved up to
  // the root: 15 + 1 + 16 = 32.
  for (int i = 0; i < 31; i++) ASSERT_OK(t.Insert(ts[i]));
  EXPECT_TRUE(t.root()->leaf);
  ASSERT_OK(t.Insert(ts[31]));
  ASSERT_FALSE(t.root()->leaf);
  EXPECT_EQ(t.root()->count, 1);
  EXPECT_EQ(t.root()->child(0)->count, 15);
  EXPECT_EQ(t.root()->child(1)->count, 16);
  EXPECT_EQ(t.Count(), 32);

  // A collision keeps the tree valid and the reference taken.
  TablePtr dup = Table(5);
  dup->table_num = base::TableNum(99);
  Error err = t.Insert(dup);
  EXPECT_EQ(err.Message(),
            "files " + dup->String() + " and " + ts[4]->String() + " collided on sort keys");
  EXPECT_EQ(dup->Refs(), 1);
  EXPECT_EQ(t.Count(), 32);

  Counting obsolete;
  // The pointers in ts do not keep a backing from being reported; only the references held by the
  // tree count.
  for (const TablePtr& x : ts) t.Delete(x, obsolete);
  EXPECT_EQ(t.root(), nullptr);
  EXPECT_EQ(obsolete.backings.size(), 32u);
}

TEST(BTree, TextAndSeqNumOrder) {
  BTree<TablePtr> t(BTreeCmpSeqNum());
  std::vector<TablePtr> ts;
  for (int i : {3, 1, 2}) {
    auto x = Table(i);
    x->smallest_seq_num = x->largest_seq_num = 10;  // ties broken by table number
    ts.push_back(x);
    ASSERT_OK(t.Insert(x));
  }
  EXPECT_EQ(Items(t), (std::vector<int>{1, 2, 3}));
  // ts is in insertion order 3, 1, 2, so ts[1], ts[2], ts[0] are tables 1, 2, 3.
  EXPECT_EQ(t.String(), ts[1]->String() + "," + ts[2]->String() + "," + ts[0]->String());
  t.Release(IgnoreObsoleteFiles());
}

TEST(BTree, IteratorComparison) {
  auto a = MakeBTree(BTreeCmpSmallestKey(Cmp()), std::vector<TablePtr>{Table(1), Table(2)});
  auto b = MakeBTree(BTreeCmpSmallestKey(Cmp()), std::vector<TablePtr>{Table(1)});
  auto i = a.Iter(), j = a.Iter(), k = b.Iter();
  i.First();
  j.First();
  EXPECT_EQ(CmpIter(i, j), 0);
  j.Next();
  EXPECT_EQ(CmpIter(i, j), -1);
  // Positions in different trees have no common order, so comparing them panics instead of
  // returning a number.
  EXPECT_THROW(CmpIter(i, k), platform::Panic);
  EXPECT_FALSE(i.Find(Table(7)));
  a.Release(IgnoreObsoleteFiles());
  b.Release(IgnoreObsoleteFiles());
}

// Readers walk an old tree while a clone of it is edited.
TEST(BTree, ReadersOfOldTreeWhileCloneChanges) {
  std::vector<TablePtr> ts;
  for (int i = 0; i < 2000; i += 2) ts.push_back(Table(i));
  auto orig = MakeBTree(BTreeCmpSmallestKey(Cmp()), ts);
  std::vector<std::thread> readers;
  std::atomic<bool> bad{false};
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      for (int pass = 0; pass < 50; pass++) {
        if (Items(orig).size() != ts.size()) bad = true;
      }
    });
  }
  BTree<TablePtr> clone = orig.Clone();
  std::vector<TablePtr> extra;
  for (int i = 1; i < 2000; i += 2) {
    extra.push_back(Table(i));
    ASSERT_OK(clone.Insert(extra.back()));
    // ts holds the even tables, so i = 9 deletes ts[4], which is table 8. The original still
    // references it, hence no file may become obsolete.
    if (i % 3 == 0) clone.Delete(ts[size_t(i / 2)], AssertNoObsoleteFiles());
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad);
  clone.Release(IgnoreObsoleteFiles());
  orig.Release(IgnoreObsoleteFiles());
}

}  // namespace
}  // namespace varnel::manifest
