/*
 * Checks PointGet against hand-built memtables and tables, where the text of each entry gives its
 * key, kind, sequence number and value. Each test fills a Store, reads through Store::Get, and
 * compares the one string that stands for a value, a miss or an error. Several tests also look at
 * the counts of opened sources, because stopping early is part of the behavior under test. These
 * counters add up across reads, so a test resets tables_opened before the reads it wants to
 * measure. The last two tests force a failure in a value fetch and in a table open, and expect the
 * error's text instead of a value.
 */
#include "varnel/get_iter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using manifest::TableMetadata;
using tabletest::HandStore;
using tabletest::ListFlushable;
using tabletest::ListIter;
using tabletest::SpanList;
using tabletest::TableDir;

// A store of hand-built sources with Get: "value", "not found" or the error's text.
class Store : public HandStore {
 public:
  // The default number 1000 is above every sequence number written in these tests, so a plain Get
  // sees all entries. Pass a smaller number to read as of an earlier point.
  std::string Get(std::string_view key, base::SeqNum seq = 1000) {
    GetSources s;
    s.comparer = base::DefaultComparer();
    s.new_iters = NewIters();
    s.seq_num = seq;
    s.mem = mem;
    s.version = &version;
    std::unique_ptr<Iterator> closer;
    auto v = PointGet(std::move(s), key, &closer);
    if (!v) {
      if (platform::errors::Is(v.error(), base::ErrNotFound())) return "not found";
      return v.error().Message();
    }
    // The value is copied out before closer is closed, since *v may view memory that the iterator
    // holds.
    std::string out(*v);
    EXPECT_OK(closer->Close());
    return out;
  }
};

TEST(PointGet, ReadsNewestFirstAcrossSources) {
  Store s;
  s.SetLevel(0, {s.dir.Write(1, {"a.SET.20:l0", "m.MERGE.21:2"})});
  s.SetLevel(6, {s.dir.Write(2, {"a.SET.1:l6", "b.SET.2:l6", "m.SET.3:1", "z.SET.4:l6"})});
  s.AddMem({"b.DEL.30", "c.SET.31:mem"});
  s.AddMem({"a.SET.40:newest", "c.SET.41:newer"}, {}, 35);
  EXPECT_EQ(s.Get("a"), "newest");
  EXPECT_EQ(s.Get("b"), "not found");  // a deletion hides the older value below it
  EXPECT_EQ(s.Get("c"), "newer");
  // The operand "2" at number 21 in L0 lands on the base "1" at number 3 in L6. Older comes first,
  // so the result is "12" and not "21".
  EXPECT_EQ(s.Get("m"), "12");  // merged across L0 and L6
  EXPECT_EQ(s.Get("z"), "l6");
  // At an older number the newest memtable is not read and the older values show.
  EXPECT_EQ(s.Get("a", 35), "l0");
  EXPECT_EQ(s.Get("c", 35), "mem");
  // At number 5 the entries at 20 and 40 are both too new, which leaves only a.SET.1 in L6.
  EXPECT_EQ(s.Get("a", 5), "l6");
  // Outside every table's bounds nothing is opened.
  s.tables_opened = 0;
  EXPECT_EQ(s.Get("0"), "not found");
  EXPECT_EQ(s.tables_opened, 0);
}

TEST(PointGet, RangeDeletionStopsTheDescent) {
  Store s;
  s.SetLevel(1, {s.dir.Write(1, {"k.SET.1:old", "l.SET.1:old"})});
  // The deletion hides older values below it but not the newer point beside it.
  ListFlushable* m = s.AddMem({"l.SET.12:beside"}, {"j-m:{(#10,RANGEDEL)}"});
  s.tables_opened = 0;
  EXPECT_EQ(s.Get("k"), "not found");
  EXPECT_EQ(s.Get("l"), "beside");
  EXPECT_EQ(s.tables_opened, 0);
  EXPECT_EQ(m->opened, 2);
  // Invisible at an older number: the table is read.
  EXPECT_EQ(s.Get("k", 10), "old");
  EXPECT_EQ(s.tables_opened, 1);
}

// An entry whose value lives elsewhere and cannot be fetched.
class UnfetchableFlushable final : public Flushable {
 public:
  // Holds the single key "k". Positioning calls return a pointer to the member kv_, so the result
  // lives only as long as the iterator.
  class It final : public base::InternalIterator {
   public:
    It() {
      fetcher_.fetcher = base::ErrValueFetcher();
      kv_.k = base::MakeInternalKey("k", base::SeqNum(5), base::InternalKeyKind::kSet);
      // The lazy value points at the sibling member fetcher_, so an It must stay where it was
      // built. A copy or move would leave the pointer aimed at the old object.
      kv_.v = base::InternalValue(base::LazyValue{"handle", &fetcher_});
    }
    platform::Error Close() override { return {}; }
    void DebugTree(treeprinter::Node) override {}
    platform::Error Error() override { return {}; }
    base::InternalKV* First() override { return &kv_; }
    base::InternalKV* Last() override { return &kv_; }
    base::InternalKV* Next() override { return nullptr; }
    base::InternalKV* NextPrefix(std::string_view) override { return nullptr; }
    base::InternalKV* Prev() override { return nullptr; }
    base::InternalKV* SeekGE(std::string_view k, base::SeekGEFlags) override {
      return k <= "k" ? &kv_ : nullptr;
    }
    base::InternalKV* SeekLT(std::string_view, base::SeekLTFlags) override { return nullptr; }
    base::InternalKV* SeekPrefixGE(std::string_view, std::string_view k,
                                   base::SeekGEFlags f) override {
      return SeekGE(k, f);
    }
    void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) override {}
    void SetContext(const base::Context*) override {}
    std::string String() override { return "unfetchable"; }

   private:
    base::LazyFetcher fetcher_;
    base::InternalKV kv_;
  };
  void ComputePossibleOverlaps(const std::function<bool(size_t)>&,
                               std::span<const base::UserKeyBounds>) override {}
  bool ContainsRangeKeys() override { return false; }
  uint64_t InuseBytes() override { return 0; }
  std::unique_ptr<base::InternalIterator> NewFlushIter(const IterOptions*) override {
    return nullptr;
  }
  std::unique_ptr<base::InternalIterator> NewIter(const IterOptions*) override {
    return std::make_unique<It>();
  }
  keyspan::FragmentIteratorPtr NewRangeDelIter(const IterOptions*) override { return nullptr; }
  keyspan::FragmentIteratorPtr NewRangeKeyIter(const IterOptions*) override { return nullptr; }
  bool ReadyForFlush() override { return true; }
  uint64_t TotalBytes() override { return 0; }
};

TEST(PointGet, AValueThatCannotBeFetchedIsAnError) {
  Store s;
  // Goes straight into mem because AddMem builds list-backed sources. The entry's number 5 lies
  // below the default read number, so the read does reach the value.
  s.mem.push_back(
      NewFlushableEntry(std::make_shared<UnfetchableFlushable>(), base::DiskFileNum{1}, 1));
  // Never an empty value with no error.
  EXPECT_TRUE(s.Get("k").starts_with("unexpected blob value")) << s.Get("k");
}

TEST(PointGet, TableErrorsEndTheRead) {
  Store s;
  s.SetLevel(2, {s.dir.Write(7, {"k.SET.1:v"})});
  // The file goes away after the version already lists the table, so the failure appears when the
  // read opens the table and not during setup.
  ASSERT_OK(s.dir.fs->Remove("db/000007.sst"));
  EXPECT_TRUE(s.Get("k").starts_with("varnel: backing file 000007 error")) << s.Get("k");
}

}  // namespace
}  // namespace varnel
