#include "varnel/download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/iterator.h"
#include "varnel/iterator_test_util.h"
#include "varnel/metrics.h"
#include "varnel/objstorage/remote/mem_storage.h"
#include "varnel/options.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

namespace errors = platform::errors;

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

// A store whose tables can live in an in-memory remote store as external objects.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.fs = fs;
    opts.format_major_version = FormatMajorVersion::kNewest;  // virtual tables
    static base::NoopLoggerAndTracer quiet;
    opts.logger = &quiet;
    opts.disable_automatic_compactions = true;
    opts.disable_table_stats = true;
    opts.experimental.remote_storage = objstorage::remote::NewSingleStorageFactory(remote);
    opts.event_listener = std::make_shared<EventListener>();
    opts.event_listener->download_begin = [this](const DownloadInfo& i) {
      std::lock_guard g(mu);
      begins.push_back(i);
    };
    opts.event_listener->download_end = [this](const DownloadInfo& i) {
      std::lock_guard g(mu);
      ends.push_back(i);
    };
    Result<DB*> r = Open("db", &opts);
    ASSERT_OK(r);
    db = *r;
  }
  void TearDown() override {
    if (db != nullptr) {
      EXPECT_OK(db->Close());
    }
  }

  // Writes points (and range deletions) as a table into the remote object name; *t: the
  // metadata the table writer gave it. REQUIRES: the DB mutex is held.
  void PutRemoteTableLocked(const std::string& name, const std::vector<std::string>& points,
                            const std::vector<std::string>& range_dels, manifest::TablePtr* t) {
    DBImpl* d = Impl(db);
    objstorage::Provider* p = d->obj_provider.get();
    sstable::WriterOptions wo;
    wo.table_format = sstable::TableFormat::kVarnelV5;
    wo.comparer = d->opts.comparer.get();
    // The bytes are written as a local table first, then moved into the remote store.
    const uint64_t local = uint64_t(d->mu.versions->GetNextDiskFileNum());
    *t = tabletest::WriteTable(p, local, points, range_dels, {}, wo);
    std::string bytes;
    {
      auto f = fs->Open(
          base::MakeFilepath(*fs, "db", base::FileType::kTable, base::DiskFileNum(local)), {});
      ASSERT_OK(f);
      char buf[4096];
      for (;;) {
        vfs::IOResult r = (*f)->Read(buf);
        bytes.append(buf, r.n);
        if (r.err || r.n == 0) {
          if (r.err) {
            ASSERT_TRUE(errors::Is(r.err, errors::EOF_())) << r.err.Message();
          }
          break;
        }
      }
      ASSERT_OK((*f)->Close());
    }
    ASSERT_OK(p->Remove(base::FileType::kTable, base::DiskFileNum(local)));
    {
      auto w = remote->CreateObject(name);
      ASSERT_OK(w);
      ASSERT_OK((*w)->Write(bytes));
      ASSERT_OK((*w)->Close());
    }
  }
  // The size of the table written.
  uint64_t PutRemoteTable(const std::string& name, const std::vector<std::string>& points,
                          const std::vector<std::string>& range_dels = {}) {
    std::lock_guard g(Impl(db)->mu.mutex);
    manifest::TablePtr t;
    PutRemoteTableLocked(name, points, range_dels, &t);
    return t ? t->size : 0;
  }

  // Writes points into the remote object name and installs at level a virtual table over it
  // as an external backing, bounded by its points or by [lo, hi] when given, its keys read
  // with prefix in front when one is given.
  void AddExternal(int level, const std::string& name, const std::vector<std::string>& points,
                   const char* lo = nullptr, const char* hi = nullptr,
                   const char* prefix = nullptr) {
    DBImpl* d = Impl(db);
    std::lock_guard g(d->mu.mutex);
    VersionSet& vs = *d->mu.versions;
    objstorage::Provider* p = d->obj_provider.get();
    manifest::TablePtr t;
    PutRemoteTableLocked(name, points, {}, &t);
    if (HasFatalFailure()) return;
    Result<objstorage::RemoteObjectBacking> backing = p->CreateExternalObjectBacking("", name);
    ASSERT_OK(backing);
    const base::DiskFileNum num = vs.GetNextDiskFileNum();
    ASSERT_OK(p->AttachRemoteObjects({{num, base::FileType::kTable, *backing}}));
    auto vt = std::make_shared<manifest::TableMetadata>();
    vt->table_num = base::TableNum(uint64_t(vs.GetNextDiskFileNum()));
    vt->is_virtual = true;
    if (prefix != nullptr) vt->synthetic_prefix_and_suffix.prefix = prefix;
    vt->smallest_seq_num = t->smallest_seq_num;
    vt->largest_seq_num = t->largest_seq_num;
    vt->largest_seq_num_absolute = t->largest_seq_num_absolute;
    if (lo != nullptr) {
      vt->ExtendPointKeyBounds(
          d->opts.comparer->Compare,
          base::MakeInternalKey(lo, t->largest_seq_num, base::InternalKeyKind::kSet),
          base::MakeInternalKey(hi, t->largest_seq_num, base::InternalKeyKind::kSet));
    } else {
      vt->ExtendPointKeyBounds(d->opts.comparer->Compare, t->Smallest(), t->Largest());
    }
    vt->size = t->size;
    vt->InitVirtualBacking(num, t->size);
    manifest::VersionEdit ve;
    ve.created_backing_tables.push_back(vt->table_backing);
    ve.new_tables.push_back(manifest::NewTableEntry{level, vt, num});
    ASSERT_OK(vs.UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      return VersionUpdate{&ve, d->NewJobIDLocked(), false, {}};
    }));
    d->UpdateReadStateLocked(nullptr);
  }

  // "L6:ext,local" style: per level, each table's smallest key and where its data lives.
  std::string Shape() {
    DBImpl* d = Impl(db);
    std::lock_guard g(d->mu.mutex);
    std::string out;
    const manifest::Version* v = d->mu.versions->CurrentVersion();
    for (int level = 0; level < manifest::kNumLevels; level++) {
      if (v->levels[level].Empty()) continue;
      out += (out.empty() ? "L" : " L") + std::to_string(level) + ":";
      v->levels[level].All([&](manifest::TableMetadata* t) {
        const bool ext =
            objstorage::IsExternalTable(*d->obj_provider, t->table_backing->disk_file_num);
        out += " " + std::string(t->Smallest().user_key) + (ext ? "(ext)" : "");
        return true;
      });
    }
    return out;
  }
  std::map<std::string, std::string> Contents() { return itertest::Contents(db); }
  // The store's objects, each as "local" or "external".
  std::vector<std::string> Objects() {
    std::vector<std::string> out;
    for (const objstorage::ObjectMetadata& m : Impl(db)->obj_provider->List()) {
      out.push_back(m.IsExternal() ? "external" : "local");
    }
    return out;
  }
  size_t QueuedTasks() {
    std::lock_guard g(Impl(db)->mu.mutex);
    return Impl(db)->mu.compact.downloads.size();
  }

  std::shared_ptr<vfs::vfstest::MemFS> fs = vfs::vfstest::MemFS::New();
  std::shared_ptr<objstorage::remote::Storage> remote = objstorage::remote::NewInMem();
  Options opts;
  DB* db = nullptr;
  std::mutex mu;
  std::vector<DownloadInfo> begins, ends;
};

TEST_F(DownloadTest, SpansWithoutExternalTablesEndAtOnce) {
  ASSERT_OK(db->Set("a", "1", nullptr));
  ASSERT_OK(db->Compact(nullptr, "a", "z", false));
  ASSERT_OK(Download(db, nullptr, {{"a", "z", false}}));
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].done);
  EXPECT_EQ(ends[0].restart_count, 0);
  EXPECT_EQ(ends[0].download_compactions_launched, 0);
  EXPECT_EQ(ends[0].spans.size(), 1u);
}

TEST_F(DownloadTest, ExternalTablesInTheSpansAreRewrittenLocally) {
  // One table reaches into the span from before it; one lies outside it.
  AddExternal(6, "t1", {"a.SET.1:1", "c.SET.1:2"});
  AddExternal(5, "t2", {"b.SET.2:3"});
  AddExternal(4, "t3", {"z.SET.3:4"});
  ASSERT_EQ(Shape(), "L4: z(ext) L5: b(ext) L6: a(ext)");
  ASSERT_OK(Download(db, nullptr, {{"b", "y", false}}));
  EXPECT_EQ(Shape(), "L4: z(ext) L5: b L6: a");
  {
    std::lock_guard g(mu);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].done);
    EXPECT_EQ(ends[0].download_compactions_launched, 2);
    EXPECT_EQ(ends[0].restart_count, 1);  // the second pass found nothing left
    EXPECT_EQ(begins.size(), 1u);         // a pass that finds nothing begins nothing
  }
  const std::map<std::string, std::string> want = {{"a", "1"}, {"b", "3"}, {"c", "2"}, {"z", "4"}};
  EXPECT_EQ(Contents(), want);
  EXPECT_EQ(QueuedTasks(), 0u);
  // Downloaded tables are local: a second call finds nothing in the span.
  ASSERT_OK(Download(db, nullptr, {{"a", "y", false}}));
  std::lock_guard g(mu);
  EXPECT_EQ(ends.back().restart_count, 0);
}

// A download by copy writes each external table's span into a local backing of its own; the
// tables stay virtual, keep their bounds, and survive a reopen without their external objects.
TEST_F(DownloadTest, ADownloadByCopyGivesEachExternalTableALocalBacking) {
  AddExternal(6, "t1", {"a.SET.1:1", "c.SET.1:2", "d.SET.1:3"}, "a", "c");
  AddExternal(5, "t2", {"b.SET.2:4"});
  const std::map<std::string, std::string> want = {{"a", "1"}, {"b", "4"}, {"c", "2"}};
  ASSERT_EQ(Contents(), want);
  ASSERT_OK(Download(db, nullptr, {{"a", "z", true}}));
  EXPECT_EQ(Shape(), "L5: b L6: a");
  {
    std::lock_guard g(mu);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].done);
    EXPECT_EQ(ends[0].download_compactions_launched, 2);
  }
  {
    DBImpl* d = Impl(db);
    std::lock_guard g(d->mu.mutex);
    const manifest::Version* v = d->mu.versions->CurrentVersion();
    v->levels[6].All([&](manifest::TableMetadata* t) {
      EXPECT_TRUE(t->is_virtual);
      EXPECT_EQ(t->Largest().user_key, "c");  // d stays outside, though its block was copied
      EXPECT_EQ(t->size, t->table_backing->size);
      return true;
    });
  }
  Metrics m = db->Metrics();
  EXPECT_EQ(m.levels[6].tables_compacted, 1u);
  EXPECT_GT(m.levels[6].table_bytes_in, 0u);
  EXPECT_EQ(Contents(), want);

  ASSERT_OK(db->Close());
  db = nullptr;
  Result<DB*> r = Open("db", &opts);
  ASSERT_OK(r);
  db = *r;
  EXPECT_EQ(Shape(), "L5: b L6: a");
  EXPECT_EQ(Contents(), want);
  EXPECT_EQ(Objects(), (std::vector<std::string>{"local", "local"}));
}

// The span of a table read with a synthetic prefix is found in its backing without it.
TEST_F(DownloadTest, ADownloadByCopyKeepsASyntheticPrefix) {
  AddExternal(6, "t1", {"a.SET.1:1", "c.SET.1:2"}, "pa", "pc", "p");
  const std::map<std::string, std::string> want = {{"pa", "1"}, {"pc", "2"}};
  ASSERT_EQ(Contents(), want);
  ASSERT_OK(Download(db, nullptr, {{"a", "z", true}}));
  EXPECT_EQ(Shape(), "L6: pa");
  EXPECT_EQ(Contents(), want);
}

// A table whose bounds hold none of its backing's data leaves the level with nothing in its
// place, and the object created for it goes again.
TEST_F(DownloadTest, ACopyOfAnEmptySpanOnlyDeletesTheTable) {
  AddExternal(6, "t1", {"a.SET.1:1"}, "x", "y");
  ASSERT_OK(Download(db, nullptr, {{"a", "z", true}}));
  EXPECT_EQ(Shape(), "");
  EXPECT_TRUE(Contents().empty());
  Metrics m = db->Metrics();
  EXPECT_GT(m.levels[6].table_bytes_in, 0u);
  EXPECT_EQ(m.levels[6].tables_compacted, 0u);
  EXPECT_EQ(m.levels[6].table_bytes_compacted, 0u);
  ASSERT_OK(db->Close());
  db = nullptr;
  Result<DB*> r = Open("db", &opts);
  ASSERT_OK(r);
  db = *r;
  EXPECT_TRUE(Objects().empty());
}

// Whatever step of the copy fails, the call ends with its error, the external table stays and
// no new table file remains; the next call completes the download.
TEST_F(DownloadTest, AFailingCopyKeepsTheExternalTableAndLeavesNoFile) {
  AddExternal(6, "t1", {"a.SET.1:1", "c.SET.1:2"});
  auto tables = [&] {
    std::vector<std::string> out;
    auto names = fs->List("db");
    EXPECT_OK(names);
    if (!names) return out;
    for (const std::string& n : *names) {
      if (n.ends_with(".sst")) out.push_back(n);
    }
    return out;
  };
  const std::vector<std::string> before = tables();
  using vfs::vfstest::Effect;
  using vfs::vfstest::Op;
  const struct {
    Op op;
    Effect effect;
    const char* path;
  } faults[] = {
      {Op::kCreate, Effect::kEIO, "*.sst"},   {Op::kWrite, Effect::kENOSPC, "*.sst"},
      {Op::kSyncData, Effect::kEIO, "*.sst"}, {Op::kClose, Effect::kEIO, "*.sst"},
      {Op::kDirSync, Effect::kENOSPC, "*"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(vfs::vfstest::OpName(f.op)));
    const size_t calls = ends.size();
    auto rule = fs->Inject({f.op, f.effect, f.path, 1, false});
    Error err = Download(db, nullptr, {{"a", "z", true}});
    fs->Clear(rule);
    ASSERT_TRUE(err);
    EXPECT_EQ(errors::Errno(err), f.effect == Effect::kEIO ? EIO : ENOSPC) << err.Message();
    EXPECT_EQ(Shape(), "L6: a(ext)");
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(QueuedTasks(), 0u);
    std::lock_guard g(mu);
    ASSERT_EQ(ends.size(), calls + 1);
    EXPECT_FALSE(ends.back().done);
    EXPECT_EQ(ends.back().download_compactions_launched, 1);
  }
  ASSERT_OK(Download(db, nullptr, {{"a", "z", true}}));
  EXPECT_EQ(Shape(), "L6: a");
  const std::map<std::string, std::string> want = {{"a", "1"}, {"c", "2"}};
  EXPECT_EQ(Contents(), want);
}

// A move places an external table in the next level as it is, over the same external object.
TEST_F(DownloadTest, AManualCompactionMovesAnExternalTable) {
  AddExternal(5, "t1", {"a.SET.1:1"});
  ASSERT_OK(db->Compact(nullptr, "a", "z", false));
  EXPECT_EQ(Shape(), "L6: a(ext)");
  Metrics m = db->Metrics();
  EXPECT_EQ(m.levels[6].tables_moved, 1u);
  EXPECT_EQ(m.levels[6].tables_compacted, 0u);
  EXPECT_EQ(Objects(), (std::vector<std::string>{"external"}));
  const std::map<std::string, std::string> want = {{"a", "1"}};
  EXPECT_EQ(Contents(), want);
}

TEST_F(DownloadTest, AnEndedContextOrAReadOnlyStoreEndsTheCall) {
  AddExternal(6, "a", {"a.SET.1:1"});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  Error err = Download(db, &ctx, {{"a", "z", false}});
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << err.Message();
  EXPECT_EQ(QueuedTasks(), 0u);
  {
    std::lock_guard g(mu);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].done);
    EXPECT_TRUE(errors::Is(ends[0].err, errors::Canceled()));
  }
  // A compaction launched meanwhile finishes; the next call completes the download.
  ASSERT_OK(Download(db, nullptr, {{"a", "z", false}}));
  EXPECT_EQ(Shape(), "L6: a");
  ASSERT_OK(db->Close());
  db = nullptr;

  Options o = opts;
  o.read_only = true;
  Result<DB*> ro = Open("db", &o);
  ASSERT_OK(ro);
  const size_t before = begins.size();
  EXPECT_TRUE(errors::Is(Download(*ro, nullptr, {{"a", "z", false}}), ErrReadOnly()));
  EXPECT_EQ(begins.size(), before);
  EXPECT_OK((*ro)->Close());
}

// An external file of one range of an object named in the remote store.
ExternalFile Ext(const std::string& name, uint64_t size, const std::string& start,
                 const std::string& end, bool inclusive = true) {
  ExternalFile e;
  e.obj_name = name;
  e.size = size;
  e.start_key = start;
  e.end_key = end;
  e.end_key_is_inclusive = inclusive;
  e.has_point_key = true;
  return e;
}

// Ingested external tables are read at the ingestion's sequence number, above what was written
// before and below what comes after; they survive a reopen, and a download makes them local.
TEST_F(DownloadTest, IngestedExternalFilesAreReadInPlaceUntilDownloaded) {
  ASSERT_OK(db->Set("b", "old", nullptr));
  ASSERT_OK(db->Set("c", "old", nullptr));
  ASSERT_OK(Impl(db)->Flush());
  const uint64_t size = PutRemoteTable("t1", {"a.SET.0:1", "b.SET.0:2", "c.DEL.0:"}, {});
  ASSERT_GT(size, 0u);
  Result<IngestOperationStats> st = db->IngestExternalFiles({Ext("t1", size, "a", "c")});
  ASSERT_OK(st);
  EXPECT_EQ(st->bytes, size);
  ASSERT_OK(db->Set("a", "new", nullptr));
  const std::map<std::string, std::string> want = {{"a", "new"}, {"b", "2"}};
  EXPECT_EQ(Contents(), want);
  EXPECT_NE(Shape().find("a(ext)"), std::string::npos) << Shape();
  EXPECT_EQ(Objects(), (std::vector<std::string>{"local", "external"}));

  ASSERT_OK(db->Close());
  db = nullptr;
  Result<DB*> r = Open("db", &opts);
  ASSERT_OK(r);
  db = *r;
  EXPECT_EQ(Contents(), want);
  ASSERT_OK(Download(db, nullptr, {{"a", "z", true}}));
  EXPECT_EQ(Contents(), want);
  EXPECT_EQ(Shape().find("(ext)"), std::string::npos) << Shape();
}

// Ranges of one object share one backing, in one ingestion and across them; the store never
// deletes the object.
TEST_F(DownloadTest, RangesOfOneExternalObjectShareItsBacking) {
  const uint64_t size = PutRemoteTable("t1", {"a.SET.0:1", "b.SET.0:2", "e.SET.0:3", "f.SET.0:4"});
  ASSERT_OK(db->IngestExternalFiles({Ext("t1", size, "e", "f"), Ext("t1", size, "a", "b")}));
  EXPECT_EQ(Objects(), (std::vector<std::string>{"external"}));
  // A new range of it, over a table that already reads it, takes the same backing.
  ASSERT_OK(db->IngestExternalFiles({Ext("t1", size, "e", "e")}));
  EXPECT_EQ(Objects(), (std::vector<std::string>{"external"}));
  const std::map<std::string, std::string> want = {{"a", "1"}, {"b", "2"}, {"e", "3"}, {"f", "4"}};
  EXPECT_EQ(Contents(), want);
  ASSERT_OK(Download(db, nullptr, {{"a", "z", false}}));
  EXPECT_EQ(Contents(), want);
  // The unused object leaves the provider in the background.
  EXPECT_EQ(Shape().find("(ext)"), std::string::npos) << Shape();
  EXPECT_OK(remote->Size("t1"));
}

TEST_F(DownloadTest, ExternalFileDescriptionsAreCheckedBeforeAnythingIsAttached) {
  ExternalFile no_keys = Ext("t1", 10, "a", "b");
  no_keys.has_point_key = false;
  ExternalFile with_level = Ext("t1", 10, "a", "b");
  with_level.level = 6;
  struct Case {
    std::vector<ExternalFile> files;
    std::string want;
  } cases[] = {
      {{Ext("t1", 0, "a", "b")}, "varnel: cannot ingest external file with size 0"},
      {{no_keys}, "varnel: cannot ingest external file with no point or range keys"},
      {{Ext("t1", 10, "b", "a")}, "varnel: external file bounds [\"b\", \"a\") are invalid"},
      {{Ext("t1", 10, "a", "a", false)}, "varnel: external file bounds [\"a\", \"a\") are invalid"},
      {{Ext("t1", 10, "a", "c"), Ext("t2", 10, "c", "d")},
       "varnel: external sstables have overlapping ranges"},
      {{with_level, Ext("t2", 10, "c", "d")},
       "varnel: external sstables must all have level set or unset"},
  };
  for (const Case& c : cases) {
    Result<IngestOperationStats> r = db->IngestExternalFiles(c.files);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(Objects().empty());

  Options local = opts;
  local.experimental.remote_storage = nullptr;
  Result<DB*> l = Open("local", &local);
  ASSERT_OK(l);
  Result<IngestOperationStats> r = (*l)->IngestExternalFiles({Ext("t1", 10, "a", "b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "varnel: cannot ingest external files without shared storage configured");
  EXPECT_OK((*l)->Close());
}

}  // namespace
}  // namespace varnel
