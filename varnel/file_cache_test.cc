/*
 * Exercises the file cache through handles: iterators opened by kind, hit and miss counts, failed
 * and corrupt opens, eviction, closing with an iterator still open, and many threads at once.
 * Tests write small tables into a TableDir, pass their metadata to NewIters and compare the keys
 * read back. The fixture holds one cache reference and collects the tables named in corruption
 * reports. Iterators are closed before their handle, except where the leak itself is tested.
 */
#include "varnel/file_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/error_iter.h"
#include "varnel/internal/base/error.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using tabletest::TableDir;

// Returns the user keys in iteration order, ending at the first null pair. It does not ask the
// iterator for an error, so tests compare the whole list and check CloseAll as well.
std::vector<std::string> Keys(base::InternalIterator* it) {
  std::vector<std::string> out;
  for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
    out.push_back(std::string(kv->k.user_key));
  }
  return out;
}

class FileCacheTest : public ::testing::Test {
 protected:
  // A null fc selects the fixture's cache. The callback captures this and the handle is given d's
  // provider as a raw pointer, so the handle must not be used after either is gone.
  FileCacheHandle* NewHandle(TableDir& d, FileCache* fc = nullptr) {
    if (fc == nullptr) fc = fc_;
    return fc->NewHandle(nullptr, d.provider.get(), nullptr, sstable::ReaderOptions{},
                         [this](const CorruptObject& o, const platform::Error& err) {
                           reported_.push_back(o.table);
                           return err;
                         });
  }
  // Drops the creator's reference. A test that drops it early must put another cache in fc_, or
  // this would release the same reference twice.
  void TearDown() override { fc_->Unref(); }

  FileCache* fc_ = FileCache::New(2, 100);
  std::vector<const manifest::TableMetadata*> reported_;
};

TEST(FileCacheNew, RefusesEmptySizes) {
  for (auto [shards, size, msg] :
       {std::tuple{1, 0, "varnel: cannot create a file cache of size 0"},
        std::tuple{0, 10, "varnel: cannot create a file cache with 0 shards"}}) {
    try {
      FileCache::New(shards, size);
      ADD_FAILURE() << msg;
    } catch (const platform::Panic& p) {
      EXPECT_EQ(p.message, msg);
    }
  }
}

TEST_F(FileCacheTest, OpensOnceAndHandsOutTheAskedKinds) {
  TableDir d;
  auto* t = d.Write(5, {"a.SET.3:1", "b.SET.3:2"}, {"c-d:{(#4,RANGEDEL)}"});
  auto* only_ranges = d.Write(6, {}, {}, {"a-b:{(#4,RANGEKEYSET,@1,v)}"});
  FileCacheHandle* h = NewHandle(d);

  auto s = h->NewIters(nullptr, *t, nullptr, InternalIterOpts{},
                       kIterPointKeys | kIterRangeDeletions | kIterRangeKeys);
  ASSERT_OK(s);
  EXPECT_EQ(Keys(s->point.get()), (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(s->range_deletion, nullptr);
  EXPECT_EQ(s->range_key, nullptr);  // the table has none
  EXPECT_EQ(s->RangeKey(), EmptyKeyspanIter());
  // One NewIters call counts once: the point and range deletion iterators of s share a single
  // count.
  EXPECT_EQ(h->IterCount(), 1);

  // A table of range keys alone has no range deletions to open.
  auto r = h->NewIters(nullptr, *only_ranges, nullptr, InternalIterOpts{},
                       kIterRangeDeletions | kIterRangeKeys);
  ASSERT_OK(r);
  EXPECT_EQ(r->range_deletion, nullptr);
  ASSERT_NE(r->range_key, nullptr);
  EXPECT_EQ(r->Point(), EmptyIter());
  EXPECT_EQ(h->IterCount(), 1);  // no point iterator: the entry was given back at once

  auto again = h->NewIters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_OK(again);
  // Three opens so far: t and only_ranges each missed once, and the second open of t hit, giving 2
  // misses, 1 hit and 2 tables held.
  FileCacheMetrics m = h->Metrics();
  EXPECT_EQ(m.table_count, 2);
  EXPECT_EQ(m.misses, 2);
  EXPECT_EQ(m.hits, 1);

  EXPECT_OK(s->CloseAll());
  EXPECT_OK(r->CloseAll());
  EXPECT_OK(again->CloseAll());
  EXPECT_EQ(h->IterCount(), 0);
  EXPECT_OK(h->Close());
  // The handle's files are evicted at close.
  FileCacheHandle* other = NewHandle(d);
  EXPECT_EQ(other->Metrics().table_count, 0);
  EXPECT_OK(other->Close());
}

TEST_F(FileCacheTest, CloseWithAnOpenIteratorReportsAndStaysSafe) {
  TableDir d;
  auto* t = d.Write(5, {"a.SET.3:1", "b.SET.3:2"});
  FileCacheHandle* h = NewHandle(d);
  auto s = h->NewIters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_OK(s);
  // Close returns the leak as an error rather than panicking; the 1 is the point iterator s still
  // holds.
  platform::Error err = h->Close();
  EXPECT_EQ(err.Message(), "leaked iterators: 1");
  // The cache's creator goes first: the leaked iterator alone keeps everything alive.
  fc_->Unref();
  // Gives TearDown a reference to drop, since the fixture's first one is already gone.
  fc_ = FileCache::New(1, 1);
  EXPECT_EQ(Keys(s->point.get()), (std::vector<std::string>{"a", "b"}));
  EXPECT_OK(s->CloseAll());
}

TEST_F(FileCacheTest, FailedOpenIsReportedAndRetried) {
  TableDir d;
  manifest::TableMetadata missing;
  missing.table_num = base::TableNum{123};
  missing.has_point_keys = true;
  missing.InitPhysicalBacking();
  FileCacheHandle* h = NewHandle(d);
  auto s = h->NewIters(nullptr, missing, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("varnel: backing file 000123 error: "))
      << s.error().Message();

  // The failed entry is not kept: once the file exists it opens.
  auto* t = d.Write(123, {"k.SET.1:v"});
  s = h->NewIters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_OK(s);
  EXPECT_EQ(Keys(s->point.get()), (std::vector<std::string>{"k"}));
  EXPECT_OK(s->CloseAll());
  EXPECT_OK(h->Close());
}

TEST_F(FileCacheTest, DamagedTableIsReportedAsCorruption) {
  TableDir d;
  auto* t = d.Write(7, {"a.SET.3:1"});
  {
    // Zero the footer's last bytes, where the magic number lives.
    auto f = d.fs->OpenReadWrite("db/000007.sst", "test");
    ASSERT_OK(f);
    std::string zeros(8, '\0');
    // Starts 8 bytes before the end, so the 8 zeros replace the tail without changing the file's
    // size: in a 1000-byte file, bytes 992 to 999 are overwritten.
    ASSERT_OK((*f)->WriteAt(zeros, int64_t(t->size) - 8).err);
    ASSERT_OK((*f)->Close());
  }
  FileCacheHandle* h = NewHandle(d);
  auto s = h->NewIters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::IsCorruptionError(s.error())) << s.error().Message();
  // Compares pointers: the report must carry the very metadata object passed to NewIters, and
  // exactly once.
  EXPECT_EQ(reported_, (std::vector<const manifest::TableMetadata*>{t}));
  EXPECT_OK(h->Close());
}

// Handles are told apart by id, never by address: a handle made after another was freed,
// possibly at the same address, opens its own store's file of the same number.
TEST_F(FileCacheTest, HandlesNeverShareEntries) {
  TableDir d1, d2;
  // Both stores use file number 5 but different keys, so the key read back shows whose file was
  // opened.
  auto* t1 = d1.Write(5, {"one.SET.1:v"});
  auto* t2 = d2.Write(5, {"two.SET.1:v"});
  for (int round = 0; round < 3; round++) {
    FileCacheHandle* h1 = NewHandle(d1);
    auto s1 = h1->NewIters(nullptr, *t1, nullptr, InternalIterOpts{}, kIterPointKeys);
    ASSERT_OK(s1);
    EXPECT_EQ(Keys(s1->point.get()), (std::vector<std::string>{"one"}));
    EXPECT_OK(s1->CloseAll());
    EXPECT_OK(h1->Close());

    FileCacheHandle* h2 = NewHandle(d2);
    auto s2 = h2->NewIters(nullptr, *t2, nullptr, InternalIterOpts{}, kIterPointKeys);
    ASSERT_OK(s2);
    EXPECT_EQ(Keys(s2->point.get()), (std::vector<std::string>{"two"}));
    EXPECT_OK(s2->CloseAll());
    EXPECT_OK(h2->Close());
  }
}

// Readers on many threads share a cache too small for every table, so entries are evicted and
// reopened while others read.
TEST(FileCacheConcurrency, ManyReadersShareTheCache) {
  TableDir d;
  std::vector<manifest::TableMetadata*> tables;
  for (uint64_t n = 1; n <= 6; n++) {
    tables.push_back(d.Write(n, {"a.SET.1:" + std::to_string(n), "b.SET.1:x"}));
  }
  FileCache* fc = FileCache::New(2, 3);
  FileCacheHandle* h = fc->NewHandle(nullptr, d.provider.get(), nullptr, {}, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Since 7 mod 6 is 1, thread t starts at index t mod 6 and steps one table at a time;
        // threads 0 to 5 start on different tables, and 6 and 7 repeat indexes 0 and 1.
        manifest::TableMetadata* table = tables[(t * 7 + i) % tables.size()];
        auto s = h->NewIters(nullptr, *table, nullptr, InternalIterOpts{},
                             kIterPointKeys | kIterRangeDeletions);
        if (!s) {
          failures++;
          continue;
        }
        if (Keys(s->point.get()) != std::vector<std::string>{"a", "b"}) failures++;
        if (s->CloseAll()) failures++;
        if (i % 10 == 0 && !h->GetTableProperties(*table)) failures++;
      }
    });
  }
  // The workers use h and tables by reference, so they must be joined before the counts are read
  // and the handle is closed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h->IterCount(), 0);
  EXPECT_FALSE(h->Close());
  fc->Unref();
}

TEST_F(FileCacheTest, EvictingAnOpenFilePanics) {
  TableDir d;
  auto* t = d.Write(9, {"a.SET.3:1"});
  FileCacheHandle* h = NewHandle(d);
  auto s = h->NewIters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_OK(s);
  try {
    // s still holds a reference to the entry, which is what makes this call panic.
    h->Evict(base::DiskFileNum{9}, base::FileType::kTable);
    ADD_FAILURE();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message,
              "varnel: evicting in-use file 000009(sstable): element has outstanding "
              "references");
  }
  EXPECT_OK(s->CloseAll());
  EXPECT_OK(h->Close());
}

}  // namespace
}  // namespace varnel
