// The store's introspection over tables placed in its levels as flushes and compactions would.
#include "varnel/introspect.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/iterator.h"
#include "varnel/lsm_view.h"
#include "varnel/options.h"
#include "varnel/snapshot.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

namespace errors = platform::errors;

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

DB* MustOpen(std::shared_ptr<vfs::FS> fs, bool table_stats = false) {
  Options o;
  o.fs = std::move(fs);
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  // The tests place tables by hand and play compactions themselves; a statistics scan would
  // hold versions (and their files) past the point a test checks.
  o.disable_automatic_compactions = true;
  o.disable_table_stats = !table_stats;
  Result<DB*> db = Open("db", &o);
  EXPECT_OK(db);
  return db ? *db : nullptr;
}

// Waits for the store's pending deletions, then expects the file at path gone.
void ExpectDeletedOnceCleaned(DB* db, vfs::FS& fs, const std::string& path) {
  Impl(db)->TestOnlyWaitForCleaning();
  auto gone = fs.Stat(path);
  ASSERT_FALSE(gone.has_value()) << path << " is still there";
  EXPECT_TRUE(errors::IsNotExist(gone.error()));
}

// Installs an edit adding a table written from points (and deleting del, when given).
manifest::TableMetadata* AddTable(DB* db, int level, const std::vector<std::string>& points,
                                  const manifest::TableMetadata* del = nullptr, int del_level = 0) {
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  VersionSet& vs = *d->mu.versions;
  sstable::WriterOptions wo;
  wo.table_format = sstable::TableFormat::kVarnelV5;
  wo.block_size = 256;
  wo.comparer = d->opts.comparer.get();
  manifest::TablePtr t = tabletest::WriteTable(
      d->obj_provider.get(), uint64_t(vs.GetNextDiskFileNum()), points, {}, {}, wo);
  manifest::VersionEdit ve;
  ve.new_tables.push_back(manifest::NewTableEntry{level, t, base::DiskFileNum(0)});
  if (del != nullptr) {
    vs.CurrentVersion()->levels[del_level].tree().All([&](const manifest::TablePtr& p) {
      if (p.get() == del) ve.deleted_tables[{del_level, del->table_num}] = p;
      return true;
    });
  }
  EXPECT_OK(vs.UpdateVersionLocked([&]() -> Result<VersionUpdate> {
    return VersionUpdate{&ve, d->NewJobIDLocked(), false, {}};
  }));
  d->UpdateReadStateLocked(nullptr);
  return t.get();
}

// Points "prefix%04d.SET.seq:value" in key order, with values long enough for many blocks.
std::vector<std::string> Points(const std::string& prefix, int n, int seq) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    char k[32];
    snprintf(k, sizeof k, "%s%04d", prefix.c_str(), i);
    out.push_back(std::string(k) + ".SET." + std::to_string(seq) + ":" + std::string(100, 'v'));
  }
  return out;
}

// A store on a fresh in-memory file system holding one L0 table, and that table's file.
struct StoreWithOneTable {
  std::shared_ptr<vfs::vfstest::MemFS> fs;
  DB* db;
  manifest::TableMetadata* t;
  std::string path;
};
StoreWithOneTable OpenWithOneL0Table() {
  StoreWithOneTable s{vfs::vfstest::MemFS::New(), nullptr, nullptr, {}};
  s.db = MustOpen(s.fs);
  if (s.db == nullptr) return s;
  s.t = AddTable(s.db, 0, Points("a", 20, 5));
  s.path =
      base::MakeFilepath(*s.fs, "db", base::FileType::kTable, s.t->table_backing->disk_file_num);
  return s;
}

TEST(SSTables, ListsEveryTableWithItsBackingAndNarrowsToARange) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(fs);
  ASSERT_NE(db, nullptr);
  auto empty = db->SSTables({});
  ASSERT_OK(empty);
  for (const auto& l : *empty) EXPECT_TRUE(l.empty());
  auto bad = db->SSTables({WithApproximateSpanBytes()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "cannot use WithApproximateSpanBytes without WithKeyRangeFilter option");

  manifest::TableMetadata* low = AddTable(db, 6, Points("a", 200, 5));
  manifest::TableMetadata* high = AddTable(db, 0, Points("m", 10, 6));
  auto all = db->SSTables({WithTableProperties()});
  ASSERT_OK(all);
  ASSERT_EQ((*all)[0].size(), 1u);
  ASSERT_EQ((*all)[6].size(), 1u);
  const SSTableInfo& l6 = (*all)[6][0];
  EXPECT_EQ(l6.file_num, low->table_num);
  EXPECT_EQ(l6.size, low->size);
  EXPECT_EQ(l6.smallest_user_key, "a0000");
  EXPECT_EQ(l6.largest_user_key, "a0199");
  EXPECT_EQ(l6.backing_type, BackingType::kLocal);
  EXPECT_EQ(String(l6.backing_type), "local");
  EXPECT_FALSE(l6.is_virtual);
  EXPECT_EQ(l6.backing_sst_num, low->table_backing->disk_file_num);
  ASSERT_NE(l6.properties, nullptr);
  EXPECT_EQ(l6.properties->num_entries, 200u);
  EXPECT_EQ((*all)[0][0].file_num, high->table_num);

  // A range that holds all of one table and cuts the other.
  auto some = db->SSTables({WithKeyRangeFilter("a0100", "b"), WithApproximateSpanBytes()});
  ASSERT_OK(some);
  EXPECT_TRUE((*some)[0].empty());
  ASSERT_EQ((*some)[6].size(), 1u);
  EXPECT_GT((*some)[6][0].approximate_span_bytes, 0u);
  EXPECT_LT((*some)[6][0].approximate_span_bytes, low->size);
  auto whole = db->SSTables({WithKeyRangeFilter("a", "z"), WithApproximateSpanBytes()});
  ASSERT_OK(whole);
  EXPECT_EQ((*whole)[6][0].approximate_span_bytes, low->size);
  EXPECT_EQ((*whole)[0][0].approximate_span_bytes, high->size);
  ASSERT_OK(db->Close());
}

TEST(EstimateDiskUsage, WholeTablesAndARangeInsideOne) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(fs);
  ASSERT_NE(db, nullptr);
  auto none = db->EstimateDiskUsage("a", "z");
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);
  auto bad = db->EstimateDiskUsage("b", "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid key-range specified (start > end)");

  manifest::TableMetadata* a = AddTable(db, 6, Points("a", 200, 5));
  manifest::TableMetadata* m = AddTable(db, 6, Points("m", 200, 5));
  auto total = db->EstimateDiskUsageByBackingType("a", "z");
  ASSERT_OK(total);
  EXPECT_EQ(total->total, a->size + m->size);
  EXPECT_EQ(total->remote, 0u);
  EXPECT_EQ(total->external, 0u);

  // Inside one table: a share of it, estimated from its blocks.
  auto inside = db->EstimateDiskUsage("a0050", "a0150");
  ASSERT_OK(inside);
  EXPECT_GT(*inside, 0u);
  EXPECT_LT(*inside, a->size);
  // One key (end included) is valid and counts no more than its table.
  auto one = db->EstimateDiskUsage("m0100", "m0100");
  ASSERT_OK(one);
  EXPECT_LE(*one, m->size);
  // Between the tables: nothing.
  auto gap = db->EstimateDiskUsage("b", "c");
  ASSERT_OK(gap);
  EXPECT_EQ(*gap, 0u);
  ASSERT_OK(db->Close());
}

TEST(DebugCurrentVersion, StaysValidAndKeepsItsFilesAcrossACompaction) {
  auto [fs, db, t, path] = OpenWithOneL0Table();
  ASSERT_NE(db, nullptr);
  {
    std::shared_ptr<const manifest::Version> v = db->DebugCurrentVersion();
    // As a compaction would: the table moves to L6 as a new one and leaves L0.
    AddTable(db, 6, Points("a", 20, 5), t, 0);
    Impl(db)->MaybeScheduleObsoleteObjectDeletion();
    Impl(db)->TestOnlyWaitForCleaning();
    EXPECT_EQ(v->levels[0].Len(), 1);
    EXPECT_EQ(v->levels[6].Len(), 0);
    EXPECT_OK(fs->Stat(path));
    EXPECT_NE(db->DebugString().find("L6"), std::string::npos);
  }
  // Released: the compacted table is obsolete and goes without waiting for another job.
  ExpectDeletedOnceCleaned(db, *fs, path);
  ASSERT_OK(db->Close());
}

// The first statistics pass of an open scans a version that a compaction replaces before the
// pass ends: the pass's reference is the version's last, and the compacted table's metadata
// lives only as long as it. The stats must land before that reference goes (a memory checker
// sees the difference).
TEST(TableStatsPass, StoresItsStatsBeforeReleasingTheVersionItScanned) {
  auto fs = vfs::vfstest::MemFS::New();
  {
    DB* db = MustOpen(fs);
    ASSERT_NE(db, nullptr);
    AddTable(db, 0, Points("a", 20, 5));
    ASSERT_OK(db->Close());
  }
  auto stall = fs->Inject(
      {.op = vfs::vfstest::Op::kOpen, .effect = vfs::vfstest::Effect::kStall, .path = "*.sst"});
  DB* db = MustOpen(fs, /*table_stats=*/true);
  ASSERT_NE(db, nullptr);
  DBImpl* d = Impl(db);
  fs->WaitStalled(stall);
  manifest::TableMetadata* t = nullptr;
  {
    std::lock_guard g(d->mu.mutex);
    d->mu.versions->CurrentVersion()->levels[0].All([&](manifest::TableMetadata* m) {
      t = m;
      return true;
    });
  }
  ASSERT_NE(t, nullptr);
  // As a compaction would: the table moves to L6 as a new one, and only the pass's version
  // still holds it.
  AddTable(db, 6, Points("a", 20, 5), t, 0);
  fs->Clear(stall);
  {
    std::unique_lock l(d->mu.mutex);
    TableStatsState& st = d->mu.table_stats.state;
    d->mu.table_stats.cond.Wait(d->mu.mutex, [&] { return !st.loading && st.loaded_initial; });
  }
  std::shared_ptr<const manifest::Version> v = db->DebugCurrentVersion();
  EXPECT_EQ(v->levels[0].Len(), 0);
  EXPECT_EQ(v->levels[6].Len(), 1);
  v.reset();
  ASSERT_OK(db->Close());
}

// A file-only snapshot pins its version like a debug version; whichever of the snapshot and an
// iterator over it lets go last deletes the files a compaction replaced meanwhile.
TEST(EventuallyFileOnlySnapshot, ItsLastReleaseDeletesTheFilesReplacedMeanwhile) {
  for (const bool iterator_last : {false, true}) {
    SCOPED_TRACE(iterator_last ? "iterator closed last" : "snapshot closed last");
    auto [fs, db, t, path] = OpenWithOneL0Table();
    ASSERT_NE(db, nullptr);
    const base::KeyRange all{"a", "z"};
    std::unique_ptr<EventuallyFileOnlySnapshot> s =
        db->NewEventuallyFileOnlySnapshot(std::span(&all, 1));
    ASSERT_OK(s->WaitForFileOnlySnapshot(nullptr, std::chrono::nanoseconds(0)));
    Result<std::unique_ptr<Iterator>> it = s->NewIter(nullptr);
    ASSERT_OK(it);
    AddTable(db, 6, Points("a", 20, 5), t, 0);
    Impl(db)->MaybeScheduleObsoleteObjectDeletion();
    Impl(db)->TestOnlyWaitForCleaning();
    EXPECT_OK(fs->Stat(path));
    if (iterator_last) {
      ASSERT_OK(s->Close());
      Impl(db)->TestOnlyWaitForCleaning();
      EXPECT_OK(fs->Stat(path));
      EXPECT_TRUE((*it)->First());
      EXPECT_EQ((*it)->Key(), "a0000");
      EXPECT_OK((*it)->Close());
    } else {
      EXPECT_OK((*it)->Close());
      Impl(db)->TestOnlyWaitForCleaning();
      EXPECT_OK(fs->Stat(path));
      ASSERT_OK(s->Close());
    }
    ExpectDeletedOnceCleaned(db, *fs, path);
    ASSERT_OK(db->Close());
  }
}

TEST(LSMView, LevelsKeysAndDetails) {
  auto fs = vfs::vfstest::MemFS::New();
  DB* db = MustOpen(fs);
  ASSERT_NE(db, nullptr);
  auto view = [&] {
    std::shared_ptr<const manifest::Version> v = db->DebugCurrentVersion();
    LSMViewBuilder b(base::DefaultComparer()->Compare, base::DefaultComparer()->FormatKey);
    b.InitLevels(*v);
    b.PopulateKeys();
    return b.Build(Impl(db)->obj_provider.get(), Impl(db)->new_iters);
  };
  lsmview::Data empty = view();
  std::vector<std::string> names;
  for (const auto& l : empty.levels) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"L0", "L1", "L2", "L3", "L4", "L5", "L6"}));
  EXPECT_TRUE(empty.keys.empty());
  EXPECT_TRUE(db->LSMViewURL().starts_with("https://korvane.dev/lsmview/decode.html#"));

  // Two tables sharing a bound key, and one of 20 points.
  AddTable(db, 6, {"a.SET.5:x", "c.SET.5:x"});
  AddTable(db, 5, {"c.SET.6:x", "d.SET.6:x"});
  std::vector<std::string> twenty = Points("k", 20, 7);
  AddTable(db, 0, twenty);
  lsmview::Data d = view();
  EXPECT_EQ(d.keys, (std::vector<std::string>{"a", "c", "d", "k0000", "k0019"}));
  ASSERT_EQ(d.levels.size(), 7u);
  EXPECT_EQ(d.levels[0].name, "L0.0");
  ASSERT_EQ(d.levels[6].tables.size(), 1u);
  ASSERT_EQ(d.levels[5].tables.size(), 1u);
  EXPECT_EQ(d.levels[6].tables[0].largest_key, 1);
  EXPECT_EQ(d.levels[5].tables[0].smallest_key, 1);
  const std::vector<std::string>& det = d.levels[0].tables[0].details;
  ASSERT_GE(det.size(), 4u);
  EXPECT_TRUE(det[0].ends_with(": k0000#7,SET - k0019#7,SET")) << det[0];
  EXPECT_TRUE(det[1].starts_with("size: ")) << det[1];
  EXPECT_EQ(det[2], "seqnums: 7 - 7");
  EXPECT_EQ(det[3], "points: k0000#7,SET - k0019#7,SET");
  // 14 keys listed, then the ellipsis, then the absent range deletions.
  ASSERT_EQ(det.size(), 4u + 14 + 1 + 1);
  EXPECT_EQ(det[4], "  k0000#7,SET");
  EXPECT_EQ(det[18], "  ...");
  EXPECT_EQ(det[19], "  no range dels");
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace varnel
