// Reads through an open store: its file cache, point reads, iterators and snapshots over the
// memtables, the queue and tables in levels.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/options.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

constexpr const char* kDir = "db";

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

Options MemOptions(std::shared_ptr<vfs::FS> fs) {
  Options o;
  o.fs = std::move(fs);
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  return o;
}

DB* MustOpen(const Options& o, const std::string& dir = kDir) {
  Result<DB*> db = Open(dir, &o);
  EXPECT_OK(db);
  return db ? *db : nullptr;
}

// Writes a table into the store and adds it to level, as a flush or a compaction would.
// Points are "key.KIND.seq:value" in internal-key order, below the store's first sequence
// number (10) so that every memtable write is newer.
manifest::TableMetadata* AddTable(DB* db, int level, const std::vector<std::string>& points,
                                  const std::vector<std::string>& range_dels = {}) {
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  VersionSet& vs = *d->mu.versions;
  sstable::WriterOptions wo;
  wo.table_format = sstable::TableFormat::kVarnelV5;
  wo.block_size = 4096;
  wo.comparer = d->opts.comparer.get();
  manifest::TablePtr t = tabletest::WriteTable(
      d->obj_provider.get(), uint64_t(vs.GetNextDiskFileNum()), points, range_dels, {}, wo);
  manifest::VersionEdit ve;
  ve.new_tables.push_back(manifest::NewTableEntry{level, t, base::DiskFileNum(0)});
  EXPECT_OK(vs.UpdateVersionLocked([&]() -> Result<VersionUpdate> {
    return VersionUpdate{&ve, d->NewJobIDLocked(), false, {}};
  }));
  d->UpdateReadStateLocked(nullptr);
  return t.get();
}

// --- The file cache ---

TEST(StoreFileCache, OpensTablesAndReportsIteratorsLeakedAtClose) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(MemOptions(fs));
  manifest::TableMetadata* t = AddTable(db, 6, {"a.SET.5:1", "b.SET.4:2"});
  DBImpl* d = Impl(db);
  ASSERT_NE(d->file_cache, nullptr);

  auto set = d->new_iters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_OK(set);
  base::InternalKV* kv = set->Point()->First();
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->k.user_key, "a");
  EXPECT_EQ(d->file_cache->Metrics().table_count, 1);
  auto rk = d->table_new_range_key_iter(nullptr, t, keyspan::SpanIterOptions{});
  ASSERT_OK(rk);  // the shared empty iterator: the table has no range keys
  (*rk)->Close();

  // The iterator outlives the store: Close reports it, and it can still be closed.
  Error err = db->Close();
  EXPECT_EQ(err.Message(), "leaked iterators: 1");
  EXPECT_OK(set->CloseAll());
}

TEST(StoreFileCache, StoresShareACacheWithoutSharingEntries) {
  auto fs = vfs::vfstest::MemFS::New();
  Options o = MemOptions(fs);
  o.file_cache = NewFileCache(2, 100);
  DB* a = MustOpen(o, "a");
  DB* b = MustOpen(o, "b");
  manifest::TableMetadata* ta = AddTable(a, 6, {"a.SET.5:from-a"});
  manifest::TableMetadata* tb = AddTable(b, 6, {"a.SET.5:from-b"});
  // Both stores number their first table alike; each reads its own.
  ASSERT_EQ(ta->table_backing->disk_file_num, tb->table_backing->disk_file_num);
  for (auto [db, t, want] : {std::tuple{a, ta, "from-a"}, std::tuple{b, tb, "from-b"}}) {
    auto set = Impl(db)->new_iters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
    ASSERT_OK(set);
    base::InternalKV* kv = set->Point()->First();
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->InPlaceValue(), want);
    EXPECT_OK(set->CloseAll());
  }
  EXPECT_EQ(Impl(a)->file_cache->Metrics().table_count, 2);  // the cache counts both stores'

  Impl(a)->EvictFromFileCache(ta->table_backing->disk_file_num, base::FileType::kTable);
  EXPECT_EQ(Impl(a)->file_cache->Metrics().table_count, 1);
  EXPECT_OK(a->Close());
  EXPECT_OK(b->Close());
  // The options still hold the cache; the stores' handles are gone.
  o.file_cache.reset();
}

}  // namespace
}  // namespace varnel
