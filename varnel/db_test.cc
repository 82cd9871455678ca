#include "varnel/db.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/db_impl.h"
#include "varnel/flushable_batch.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/internal/manifest/version_edit.h"
#include "varnel/internal/testkeys/testkeys.h"
#include "varnel/options.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using vfs::vfstest::MemFS;
using vfs::vfstest::Op;
using vfs::vfstest::Rule;

constexpr const char* kDir = "db";

Options MemOptions(std::shared_ptr<vfs::FS> fs) {
  Options o;
  o.fs = std::move(fs);
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  return o;
}

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

// The store's fatal call: a throw, so that a test sees where the store would stop.
class ThrowingLogger final : public base::Logger {
 public:
  void LogFatal(std::string_view m) override { platform::ThrowPanic("fatal: " + std::string(m)); }
  void LogError(std::string_view) override {}
  void LogInfo(std::string_view) override {}
};

DB* MustOpen(const std::string& dir, const Options& o) {
  Result<DB*> db = Open(dir, &o);
  EXPECT_OK(db);
  return db ? *db : nullptr;
}

TEST(Open, EmptyDirectoryGetsExactlyTheStoreFiles) {
  struct Case {
    FormatMajorVersion version;
    std::string marker;
  } cases[] = {
      {FormatMajorVersion::kNewest, "marker.format-version.000011.024"},
      {FormatMajorVersion::kMinSupported, "marker.format-version.000001.013"},
  };
  for (const Case& c : cases) {
    auto fs = MemFS::New();
    Options o = MemOptions(fs);
    o.format_major_version = c.version;
    std::vector<uint64_t> upgrades;
    o.event_listener = std::make_shared<EventListener>();
    o.event_listener->format_upgrade = [&](FormatMajorVersion v) {
      upgrades.push_back(uint64_t(v));
    };
    DB* db = MustOpen(kDir, o);
    ASSERT_NE(db, nullptr);
    ASSERT_OK(db->Close());
    Result<std::vector<std::string>> ls = fs->List(kDir);
    ASSERT_OK(ls);
    std::vector<std::string> want = {"000002.log",      "LOCK",
                                     "MANIFEST-000001", "OPTIONS-000003",
                                     c.marker,          "marker.manifest.000001.MANIFEST-000001"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*ls, want);
    // One step per version from the new store's 13.
    std::vector<uint64_t> steps;
    for (uint64_t v = 14; v <= uint64_t(c.version); v++) steps.push_back(v);
    EXPECT_EQ(upgrades, steps);
  }
}

// The OPTIONS files of the store directory, by name.
std::vector<std::string> OptionsFiles(vfs::FS& fs) {
  std::vector<std::string> out;
  Result<std::vector<std::string>> ls = fs.List(kDir);
  EXPECT_OK(ls);
  if (!ls) return out;
  for (const std::string& n : *ls) {
    if (n.starts_with("OPTIONS-")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadWhole(vfs::FS& fs, const std::string& path) {
  Result<std::unique_ptr<vfs::File>> f = fs.Open(path);
  EXPECT_OK(f);
  if (!f) return "";
  std::string text;
  char buf[1024];
  for (;;) {
    vfs::IOResult r = (*f)->Read(std::span<char>(buf, sizeof(buf)));
    text.append(buf, r.n);
    if (r.err || r.n == 0) break;
  }
  EXPECT_OK((*f)->Close());
  return text;
}

// Each open writes a fresh OPTIONS file that reads back as the options the store runs with,
// and the previous one becomes obsolete.
TEST(Open, WritesTheOptionsFileAndReplacesTheOldOne) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.mem_table_size = 8 << 20;
  o.l0_stop_writes_threshold = 30;
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Impl(db)->options_file_num, base::DiskFileNum(3));
  const std::string written = Impl(db)->opts.String();
  ASSERT_OK(db->Close());
  ASSERT_EQ(OptionsFiles(*fs), std::vector<std::string>{"OPTIONS-000003"});
  const std::string text = ReadWhole(*fs, "db/OPTIONS-000003");
  EXPECT_EQ(text, written);

  Options parsed;
  ASSERT_OK(parsed.Parse(text));
  parsed.EnsureDefaults();
  EXPECT_EQ(parsed.mem_table_size, 8u << 20);
  EXPECT_EQ(parsed.l0_stop_writes_threshold, 30);
  EXPECT_EQ(parsed.String(), text);

  db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  const base::DiskFileNum second = Impl(db)->options_file_num;
  ASSERT_OK(db->Close());
  EXPECT_GT(uint64_t(second), 3u);
  EXPECT_EQ(OptionsFiles(*fs),
            std::vector<std::string>{base::MakeFilename(base::FileType::kOptions, second)});
}

// The previous OPTIONS file decides whether the store may open with these settings; a
// read-only open checks it too and writes nothing. (The MANIFEST, loaded first, names the
// comparer as well and refuses another one before the OPTIONS file is read.)
TEST(Open, TheOptionsFileRefusesIncompatibleSettings) {
  auto other_merger = std::make_shared<base::Merger>(*base::DefaultMerger());
  other_merger->Name = "test.other_merger";
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;  // a part of the error's message
  } cases[] = {
      {"comparer",
       [](Options& o) {
         o.comparer = std::shared_ptr<const base::Comparer>(testkeys::Comparer(),
                                                            [](const base::Comparer*) {});
       },
       "comparer name from file \"leveldb.BytewiseComparator\" != comparer name from "},
      {"merger", [&](Options& o) { o.merger = other_merger; },
       "varnel: merger name from file \"varnel.concatenate\" != merger name from options "
       "\"test.other_merger\""},
      {"wal dir", [](Options& o) { o.wal_dir = "{store_path}/wal"; },
       "directory \"db\" may contain relevant WALs but is not in WALRecoveryDirs\n"
       "  WALDir changed from previous options\n"
       "  o.WALDir: \"{store_path}/wal\"\n"
       "  o.WALRecoveryDirs: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = MemFS::New();
    Options o = MemOptions(fs);
    DB* db = MustOpen(kDir, o);
    ASSERT_NE(db, nullptr);
    ASSERT_OK(db->Set("k", "v", nullptr));
    ASSERT_OK(db->Close());
    // The writable open first: it makes a missing log directory before it fails.
    Result<std::vector<std::string>> before;
    for (bool read_only : {false, true}) {
      if (read_only) {
        before = fs->List(kDir);
        ASSERT_OK(before);
      }
      Options changed = MemOptions(fs);
      changed.read_only = read_only;
      c.change(changed);
      Result<DB*> r = Open(kDir, &changed);
      ASSERT_FALSE(r.has_value()) << "read_only=" << read_only;
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
    Result<std::vector<std::string>> after = fs->List(kDir);
    ASSERT_OK(after);
    EXPECT_EQ(*after, *before);
    // The settings it was made with still open it.
    db = MustOpen(kDir, o);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tabletest::RawContents(db)["k"], "v");
    ASSERT_OK(db->Close());
  }
}

// A damaged OPTIONS file stops the open with a corruption error that names what it read.
TEST(Open, ADamagedOptionsFileIsCorruption) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  ASSERT_OK(db->Close());
  {
    Result<std::unique_ptr<vfs::File>> f = fs->Create("db/OPTIONS-000003", "test");
    ASSERT_OK(f);
    ASSERT_OK((*f)->Write("[Version]\n  varnel_version=0.1\n\x01\x02 garbage\n").err);
    ASSERT_OK((*f)->Close());
  }
  for (bool read_only : {false, true}) {
    Options again = MemOptions(fs);
    again.read_only = read_only;
    Result<DB*> r = Open(kDir, &again);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid key=value syntax: \"\\x01\\x02 garbage\"");
    EXPECT_TRUE(base::IsCorruptionError(r.error()));
  }
  // The lock is free again and the damaged file is still there for an operator to look at.
  ASSERT_EQ(OptionsFiles(*fs), std::vector<std::string>{"OPTIONS-000003"});
  Result<std::unique_ptr<vfs::Closer>> l = fs->Lock("db/LOCK");
  ASSERT_OK(l);
  ASSERT_OK((*l)->Close());
}

// Options that cannot work together are refused before anything is created.
TEST(Open, InvalidOptionsAreRefusedBeforeTheDirectoryIsMade) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.l0_compaction_threshold = 8;
  o.l0_stop_writes_threshold = 4;
  o.mem_table_stop_writes_threshold = 1;
  Result<DB*> r = Open(kDir, &o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "L0StopWritesThreshold (4) must be >= L0CompactionThreshold (8)\n"
            "MemTableStopWritesThreshold (1) must be >= 2\n");
  EXPECT_FALSE(fs->Stat(kDir).has_value());
}

// Raising a store's version moves its marker once per step; the step to 14 waits until no
// table is marked for compaction any more.
TEST(FormatVersion, RatchetWaitsForTheMarkedTables) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.format_major_version = FormatMajorVersion::kMinSupported;
  o.disable_consistency_check = true;  // the marked table below has no file
  // The test plays the rewrite compaction itself; a real one would find no file to read.
  o.disable_automatic_compactions = true;
  std::vector<uint64_t> upgrades;
  o.event_listener = std::make_shared<EventListener>();
  o.event_listener->format_upgrade = [&](FormatMajorVersion v) { upgrades.push_back(uint64_t(v)); };
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  DBImpl* d = Impl(db);
  EXPECT_EQ(db->FormatMajorVersion(), FormatMajorVersion::kMinSupported);
  EXPECT_EQ(db->TableFormat(), sstable::TableFormat::kVarnelV2);

  auto t = std::make_shared<manifest::TableMetadata>();
  {
    std::lock_guard g(d->mu.mutex);
    t->table_num = d->mu.versions->GetNextTableNum();
    t->size = 4096;
    t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 5;
    t->ExtendPointKeyBounds(d->cmp, base::MakeInternalKey("a", 5, base::InternalKeyKind::kSet),
                            base::MakeInternalKey("b", 5, base::InternalKeyKind::kSet));
    t->marked_for_compaction = true;
    t->InitPhysicalBacking();
    manifest::VersionEdit e;
    e.new_tables.push_back({6, t});
    ASSERT_OK(d->mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      return VersionUpdate{&e, d->NewJobIDLocked(), false, {}};
    }));
    ASSERT_EQ(d->mu.versions->CurrentVersion()->stats.marked_for_compaction, 1);
  }
  Error ratchet_err;
  std::thread ratchet([&] { ratchet_err = db->RatchetFormatMajorVersion(FormatMajorVersion(20)); });
  // The ratchet holds the DB mutex except while it waits: seen running, it is waiting.
  for (;;) {
    {
      std::lock_guard g(d->mu.mutex);
      if (d->mu.format_vers.ratcheting) break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(db->FormatMajorVersion(), FormatMajorVersion::kMinSupported);
  {
    // What the rewrite compaction would do: the marked table goes.
    std::lock_guard g(d->mu.mutex);
    manifest::VersionEdit e;
    e.deleted_tables[{6, t->table_num}] = t;
    ASSERT_OK(d->mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      return VersionUpdate{&e, d->NewJobIDLocked(), false, {}};
    }));
    d->mu.compact.cond.Broadcast();
  }
  ratchet.join();
  ASSERT_OK(ratchet_err);
  EXPECT_EQ(upgrades, (std::vector<uint64_t>{14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(db->FormatMajorVersion(), FormatMajorVersion(20));

  struct Case {
    uint64_t target;
    std::string want;
  } cases[] = {
      {20, ""},
      {19, "varnel: database already at format major version 20; cannot reduce to 19"},
      {25, "varnel: unknown format version 25"},
  };
  for (const Case& c : cases) {
    Error err = db->RatchetFormatMajorVersion(FormatMajorVersion(c.target));
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  EXPECT_EQ(upgrades.size(), 7u);
  ASSERT_OK(db->Close());

  Options ro = MemOptions(fs);
  ro.read_only = true;
  ro.disable_consistency_check = true;
  db = MustOpen(kDir, ro);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->FormatMajorVersion(), FormatMajorVersion(20));
  EXPECT_TRUE(platform::errors::Is(db->RatchetFormatMajorVersion(FormatMajorVersion::kNewest),
                                   ErrReadOnly()));
  ASSERT_OK(db->Close());
  Result<std::vector<std::string>> ls = fs->List(kDir);
  ASSERT_OK(ls);
  EXPECT_NE(std::find(ls->begin(), ls->end(), "marker.format-version.000008.020"), ls->end());
}

// A corruption met by a read raises one data_corruption event naming the object, and the
// reader gets an error that is still corruption and carries the event's record.
TEST(Corruption, ReportsOncePerFaultAndCarriesTheRecord) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  std::vector<std::string> events;
  o.event_listener = std::make_shared<EventListener>();
  o.event_listener->data_corruption = [&](const DataCorruptionInfo& i) {
    events.push_back(i.String());
  };
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  DBImpl* d = Impl(db);

  // A table the provider does not know is named by its bare number.
  manifest::TableMetadata t;
  t.table_num = base::TableNum(100);
  t.size = 10;
  t.ExtendPointKeyBounds(d->cmp, base::MakeInternalKey("a", 5, base::InternalKeyKind::kSet),
                         base::MakeInternalKey("b", 5, base::InternalKeyKind::kSet));
  t.InitPhysicalBacking();
  const Error bad = base::CorruptionErrorf("block 1/2: crc32c checksum mismatch");
  Error got = d->ReportCorruption(CorruptObject{.table = &t}, bad);
  EXPECT_EQ(events, (std::vector<std::string>{"on-disk corruption: db/000100.sst; bounds: [a, b]; "
                                              "details: block 1/2: crc32c checksum mismatch"}));
  EXPECT_TRUE(base::IsCorruptionError(got));
  EXPECT_TRUE(platform::errors::Is(got, bad));
  EXPECT_EQ(got.Message(), "block 1/2: crc32c checksum mismatch\n<corruption detail carrier>");
  const CorruptionDetail* detail = platform::errors::FindDetail<CorruptionDetail>(got);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->info.path, "db/000100.sst");
  const base::DetailText* hint =
      platform::errors::FindDetail<base::DetailText>(detail->info.details);
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text, "path: db/000100.sst");
  // The same fault passing another layer of the read is not reported again.
  EXPECT_EQ(d->ReportCorruption(CorruptObject{.table = &t}, got), got);
  EXPECT_EQ(events.size(), 1u);

  got = d->ReportCorruption(CorruptObject{.blob_file_num = base::DiskFileNum(7)}, bad);
  EXPECT_TRUE(base::IsCorruptionError(got)) << got.Message();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            "on-disk corruption: db/000007.blob; bounds: [, ); details: block 1/2: crc32c "
            "checksum mismatch");
  got = d->ReportCorruption(CorruptObject{}, bad);
  EXPECT_EQ(got.Message(), "unknown metadata type: <nil>");
  EXPECT_TRUE(base::IsCorruptionError(got));
  EXPECT_EQ(events.size(), 2u);

  // Through the file cache: a table whose footer is garbage.
  {
    Result<objstorage::CreateResult> c = d->obj_provider->Create(
        nullptr, base::FileType::kTable, base::DiskFileNum(100), objstorage::CreateOptions{});
    ASSERT_OK(c);
    ASSERT_OK(c->writable->Write("not a table"));
    ASSERT_OK(c->writable->Finish());
  }
  t.size = 11;
  t.table_backing->size = 11;
  FileCache* fc = FileCache::New(1, 10);
  FileCacheHandle* h = fc->NewHandle(nullptr, d->obj_provider.get(), o.logger,
                                     sstable::ReaderOptions{}, d->CorruptionReporter());
  Result<IterSet> its = h->NewIters(nullptr, t, nullptr, InternalIterOpts{}, kIterPointKeys);
  ASSERT_FALSE(its.has_value());
  EXPECT_TRUE(base::IsCorruptionError(its.error())) << its.error().Message();
  EXPECT_NE(platform::errors::FindDetail<CorruptionDetail>(its.error()), nullptr);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[2].starts_with("on-disk corruption: db/000100.sst; bounds: [a, b]; details: "))
      << events[2];
  EXPECT_OK(h->Close());
  fc->Unref();
  ASSERT_OK(db->Close());
}

TEST(Open, DirectoriesAreOwnerOnly) {
  platform::testutil::TempDir tmp;
  std::string dir = tmp.Join("a/b/store");
  Options o;
  o.wal_dir = "{store_path}/wal";
  DB* db = MustOpen(dir, o);
  ASSERT_NE(db, nullptr);
  ASSERT_OK(db->Close());
  for (const std::string& d : {tmp.Join("a"), tmp.Join("a/b"), dir, dir + "/wal"}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST(Open, TheDirectoryLockRefusesASecondOpen) {
  platform::testutil::TempDir tmp;
  std::string dir = tmp.Join("store");
  Options o;
  DB* db = MustOpen(dir, o);
  ASSERT_NE(db, nullptr);
  // Refused in the same process: flock belongs to the open file description.
  EXPECT_FALSE(Open(dir, &o).has_value());
  // And in another process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Result<std::shared_ptr<Lock>> l = LockDirectory(dir, *vfs::Default());
    _exit(l.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the lock";
  ASSERT_OK(db->Close());
  DB* again = MustOpen(dir, o);
  ASSERT_NE(again, nullptr);
  ASSERT_OK(again->Close());

  // A caller's lock holds the directory across a close and a reopen.
  Result<std::shared_ptr<Lock>> l = LockDirectory(dir, *vfs::Default());
  ASSERT_OK(l);
  o.lock = *l;
  for (int i = 0; i < 2; i++) {
    DB* d = MustOpen(dir, o);
    ASSERT_NE(d, nullptr);
    Options other;
    other.lock = *l;
    Result<DB*> second = Open(dir, &other);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Message(),
              "varnel: unexpected Lock reference count; is the lock already in use?");
    ASSERT_OK(d->Close());
    Options plain;
    EXPECT_FALSE(Open(dir, &plain).has_value());  // still held by the caller
  }
  Result<DB*> elsewhere = Open(tmp.Join("other"), &o);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_NE(elsewhere.error().Message().find("varnel: opts.Lock acquired in"), std::string::npos);
  ASSERT_OK((*l)->Close());
  Options plain;
  DB* last = MustOpen(dir, plain);
  ASSERT_NE(last, nullptr);
  ASSERT_OK(last->Close());
}

TEST(Open, ExistenceChecks) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.read_only = true;
  Result<DB*> r = Open(kDir, &o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "error opening database at \"db\": varnel: database \"db\" does not exist");
  o.read_only = false;
  o.error_if_not_exists = true;
  r = Open(kDir, &o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dirname=\"db\": varnel: database does not exist");
  o.error_if_not_exists = false;
  DB* db = MustOpen(kDir, o);
  ASSERT_OK(db->Close());
  o.error_if_exists = true;
  r = Open(kDir, &o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dirname=\"db\": varnel: database already exists");

  auto legacy = MemFS::New();
  ASSERT_OK(legacy->MkdirAll(kDir, 0700));
  auto f = legacy->Create("db/CURRENT", vfs::DiskWriteCategory{"test"});
  ASSERT_OK(f);
  ASSERT_OK((*f)->Close());
  Options lo = MemOptions(legacy);
  r = Open(kDir, &lo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "varnel: database \"db\" was written in format major version 1, which is no longer "
            "supported");
}

// A store whose "manifest" marker was lost is refused as corrupt, writable or read-only, with
// the files that show it is a store named, and its directory is left exactly as it was.
TEST(Open, AStoreWithoutItsManifestMarkerIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;  // name prefixes
    bool names_format_marker;
  } cases[] = {
      {"the manifest marker", {"marker.manifest."}, true},
      {"both markers", {"marker.manifest.", "marker.format-version."}, false},
      {"markers and MANIFEST", {"marker.", "MANIFEST-"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = MemFS::New();
    Options o = MemOptions(fs);
    DB* db = MustOpen(kDir, o);
    ASSERT_NE(db, nullptr);
    ASSERT_OK(db->Set("k", "v", nullptr));
    ASSERT_OK(Impl(db)->Flush());
    ASSERT_OK(db->Close());
    Result<std::vector<std::string>> ls = fs->List(kDir);
    ASSERT_OK(ls);
    for (const std::string& name : *ls) {
      for (const std::string& prefix : c.removed) {
        if (name.starts_with(prefix)) {
          ASSERT_OK(fs->Remove(std::string(kDir) + "/" + name));
        }
      }
    }
    auto snapshot = [&] {
      std::map<std::string, int64_t> out;
      Result<std::vector<std::string>> names = fs->List(kDir);
      EXPECT_OK(names);
      for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        Result<vfs::FileInfo> st = fs->Stat(std::string(kDir) + "/" + name);
        out[name] = st ? int64_t(st->Size()) : -1;
      }
      return out;
    };
    const std::map<std::string, int64_t> before = snapshot();
    std::vector<std::string> evidence;
    if (c.names_format_marker) evidence.push_back("a format-version marker");
    for (const auto& [name, size] : before) {
      if (name.starts_with("MANIFEST-") || name.ends_with(".sst")) evidence.push_back(name);
    }
    ASSERT_GE(evidence.size(), 1u);
    for (bool read_only : {false, true}) {
      Options ro = o;
      ro.read_only = read_only;
      Result<DB*> r = Open(kDir, &ro);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::IsCorruptionError(r.error())) << r.error().Message();
      const std::string msg = r.error().Message();
      EXPECT_TRUE(msg.starts_with("varnel: database \"db\" has no manifest marker but holds "))
          << msg;
      for (const std::string& e : evidence) EXPECT_NE(msg.find(e), std::string::npos) << msg;
      EXPECT_EQ(snapshot(), before);
    }
  }
}

TEST(DB, WritesReplayAfterReopen) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  WriteOptions nosync{.sync = false};
  ASSERT_OK(db->Set("a", "1", nullptr));
  ASSERT_OK(db->Set("b", "2", &nosync));
  ASSERT_OK(db->Delete("a", nullptr));
  Batch* b = db->NewBatch();
  ASSERT_OK(b->Set("c", "3"));
  ASSERT_OK(b->Set("d", "4"));
  ASSERT_OK(db->Apply(b, nullptr));
  ASSERT_OK(b->Close());
  const std::map<std::string, std::string> want = {{"b", "2"}, {"c", "3"}, {"d", "4"}};
  EXPECT_EQ(tabletest::RawContents(db), want);
  ASSERT_OK(db->Close());

  // A fresh store's first write gets 10; the next open continues after the last one.
  Options ro = MemOptions(fs);
  ro.read_only = true;
  DB* r = MustOpen(kDir, ro);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tabletest::RawContents(r), want);
  EXPECT_EQ(Impl(r)->mu.versions->log_seq_num.Load(), 15u);
  EXPECT_EQ(r->Set("x", "y", nullptr).Message(), ErrReadOnly().Message());
  ASSERT_OK(r->Close());

  // A writable reopen replays, then takes new writes into a log of its own.
  DB* w = MustOpen(kDir, o);
  ASSERT_NE(w, nullptr);
  ASSERT_OK(w->Set("e", "5", nullptr));
  ASSERT_OK(w->Close());
  r = MustOpen(kDir, ro);
  ASSERT_NE(r, nullptr);
  auto want2 = want;
  want2["e"] = "5";
  EXPECT_EQ(tabletest::RawContents(r), want2);
  ASSERT_OK(r->Close());
}

TEST(DB, FlushThroughThePublicFace) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  ASSERT_OK(db->Set("a", "1", nullptr));
  Result<std::shared_ptr<FlushDone>> done = db->AsyncFlush();
  ASSERT_OK(done);
  (*done)->Wait();
  EXPECT_TRUE((*done)->Finished());
  EXPECT_EQ(db->Metrics().levels[0].tables_count, 1);
  ASSERT_OK(db->Set("b", "2", nullptr));
  ASSERT_OK(db->Flush());
  EXPECT_EQ(db->Metrics().levels[0].tables_count, 2);
  ASSERT_OK(db->Close());

  Options ro = MemOptions(fs);
  ro.read_only = true;
  DB* r = MustOpen(kDir, ro);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(platform::errors::Is(r->Flush(), ErrReadOnly()));
  EXPECT_TRUE(platform::errors::Is(r->AsyncFlush().error(), ErrReadOnly()));
  EXPECT_EQ(tabletest::RawContents(r),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  ASSERT_OK(r->Close());
}

TEST(DB, WriteErrors) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.disable_wal = true;
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Set("a", "1", nullptr).Message(), "varnel: WAL disabled");
  WriteOptions nosync{.sync = false};
  ASSERT_OK(db->Set("a", "1", &nosync));
  Batch* b = db->NewBatch();
  ASSERT_OK(b->Set("k", "v"));
  EXPECT_EQ(db->ApplyNoSyncWait(b, &nosync).Message(),
            "cannot request asynchonous apply when WriteOptions.Sync is false");
  EXPECT_FALSE(b->committing());
  ASSERT_OK(b->Close());
  ASSERT_OK(db->Close());
}

// A single write whose record cannot fit in a batch fails with the append's error and commits
// nothing, not even an empty batch.
TEST(DB, SingleWritesTooLargeForABatchAreRefused) {
  auto fs = MemFS::New();
  DB* db = MustOpen(kDir, MemOptions(fs));
  ASSERT_NE(db, nullptr);
  // A view that is never read: the size is refused before any byte is copied.
  void* p =
      mmap(nullptr, kMaxBatchSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(p), kMaxBatchSize);
  const std::pair<const char*, std::function<Error()>> writes[] = {
      {"Set", [&] { return db->Set(huge, "v", nullptr); }},
      {"Set value", [&] { return db->Set("k", huge, nullptr); }},
      {"Merge", [&] { return db->Merge("k", huge, nullptr); }},
      {"Delete", [&] { return db->Delete(huge, nullptr); }},
      {"DeleteSized", [&] { return db->DeleteSized(huge, 1, nullptr); }},
      {"SingleDelete", [&] { return db->SingleDelete(huge, nullptr); }},
      {"DeleteRange", [&] { return db->DeleteRange("a", huge, nullptr); }},
      {"LogData", [&] { return db->LogData(huge, nullptr); }},
      {"RangeKeySet", [&] { return db->RangeKeySet(huge, "z", "@1", "v", nullptr); }},
      {"RangeKeyUnset", [&] { return db->RangeKeyUnset("a", huge, "@1", nullptr); }},
      {"RangeKeyDelete", [&] { return db->RangeKeyDelete("a", huge, nullptr); }},
  };
  const uint64_t logged = Impl(db)->log_bytes_in.load();
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Error err = write();
    EXPECT_TRUE(platform::errors::Is(err, ErrBatchTooLarge())) << (err ? err.Message() : "ok");
  }
  EXPECT_EQ(Impl(db)->log_bytes_in.load(), logged);
  ASSERT_EQ(munmap(p, kMaxBatchSize), 0);
  ASSERT_OK(db->Close());
}

// A failure at any step of Open gives everything back: the lock is free, no temporary file is
// left, and the next open without faults works (creating, then reopening a store with writes).
TEST(Open, AFailureAtAnyStepLeavesNothingBehind) {
  ThrowingLogger logger;
  const Op ops[] = {Op::kCreate,  Op::kOpen,     Op::kRead,       Op::kWrite,  Op::kSync,
                    Op::kDirSync, Op::kClose,    Op::kRename,     Op::kRemove, Op::kLock,
                    Op::kMkdir,   Op::kSyncData, Op::kPreallocate};
  for (bool existing : {false, true}) {
    for (Op op : ops) {
      // A reopen's own flush starts a new MANIFEST on the flush task, where a failed MANIFEST
      // or marker step stops the process: the reopen leaves those files out.
      std::vector<std::string> paths{"*"};
      if (existing) {
        paths = {"*.log", "*.sst", "*OPTIONS*", "*marker.format*"};
        if (op == Op::kRead || op == Op::kOpen) paths.push_back("db/MANIFEST-*");
        if (op == Op::kOpen || op == Op::kLock || op == Op::kMkdir) paths.push_back("db");
      }
      for (const std::string& path : paths) {
        for (int nth = 1;; nth++) {
          SCOPED_TRACE(std::string(vfs::vfstest::OpName(op)) + " " + path + " #" +
                       std::to_string(nth) + (existing ? " reopen" : " create"));
          auto fs = MemFS::New();
          Options o = MemOptions(fs);
          o.logger = &logger;
          if (existing) {
            DB* db = MustOpen(kDir, o);
            ASSERT_NE(db, nullptr);
            ASSERT_OK(db->Set("k", "v", nullptr));
            // Flushed here: a failed MANIFEST write of the open's own flush would stop the
            // process on the flush task (OpenEndsAtTheFirstFailedFlush covers that flush).
            ASSERT_OK(Impl(db)->Flush());
            ASSERT_OK(db->Close());
          }
          auto rule = fs->Inject(Rule{op, vfs::vfstest::Effect::kEIO, path, nth});
          bool failed = false;
          try {
            Result<DB*> db = Open(kDir, &o);
            failed = !db.has_value();
            if (db) (void)(*db)->Close();  // may report the fault
          } catch (const platform::Panic&) {
            failed = true;
          }
          const bool hit = fs->Hits(rule) > 0;
          fs->ClearAll();
          if (!hit) break;
          if (!failed) continue;  // the fault was absorbed (a clean-up step)
          if (fs->Stat(kDir)) {
            Result<std::unique_ptr<vfs::Closer>> l = fs->Lock("db/LOCK");
            ASSERT_OK(l) << "the lock is still held";
            ASSERT_OK((*l)->Close());
          }
          if (Result<std::vector<std::string>> ls = fs->List(kDir); ls) {
            for (const std::string& n : *ls)
              EXPECT_EQ(n.find("temporary."), std::string::npos) << n;
          }
          Result<DB*> again = Open(kDir, &o);
          ASSERT_OK(again);
          if (existing) {
            auto c = tabletest::RawContents(*again);
            EXPECT_EQ(c["k"], "v");
          }
          ASSERT_OK((*again)->Close());
        }
      }
    }
  }
}

// Only the newest log may end in a torn record; the same tear in an older one is corruption.
TEST(Replay, TornTails) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  std::vector<std::string> logs;
  // Two live logs: flushes fail, so the rotated one stays.
  fs->Inject(Rule{Op::kCreate, vfs::vfstest::Effect::kEIO, "*.sst", 1, true});
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 2; i++) {
    ASSERT_OK(db->Set("k" + std::to_string(i), "v", nullptr));
    ASSERT_OK(db->Set("j" + std::to_string(i), "w", nullptr));
    logs.push_back(
        wal::MakeLogFilename(wal::NumWAL(uint64_t(Impl(db)->mu.mem.queue.back()->log_num)), 0));
    if (i == 0) {
      ASSERT_OK(Impl(db)->AsyncFlush());
    }
  }
  ASSERT_OK(db->Close());
  fs->ClearAll();
  auto tear = [](const std::shared_ptr<MemFS>& m, const std::string& name) {
    std::string path = std::string(kDir) + "/" + name;
    Result<std::string> data = m->Contents(path);
    ASSERT_OK(data);
    auto f = m->Create(path, vfs::DiskWriteCategory{"test"});
    ASSERT_OK(f);
    // Cut inside the last record's payload: behind its last key, before its value.
    size_t cut = data->rfind(name == "x" ? "" : "j");
    ASSERT_NE(cut, std::string::npos);
    ASSERT_OK((*f)->Write(data->substr(0, cut + 2)).err);
    ASSERT_OK((*f)->Close());
  };
  Options ro = MemOptions(fs);
  ro.read_only = true;
  {
    auto m = fs->Crash({.writes = vfs::vfstest::CrashOptions::Writes::kKeepAll});
    tear(m, logs[1]);
    Options mo = ro;
    mo.fs = m;
    DB* db = MustOpen(kDir, mo);
    ASSERT_NE(db, nullptr);
    auto c = tabletest::RawContents(db);
    EXPECT_EQ(c.count("k1"), 1u);
    EXPECT_EQ(c.count("j1"), 0u);  // the torn record
    ASSERT_OK(db->Close());
  }
  {
    auto m = fs->Crash({.writes = vfs::vfstest::CrashOptions::Writes::kKeepAll});
    tear(m, logs[0]);
    Options mo = ro;
    mo.fs = m;
    Result<DB*> db = Open(kDir, &mo);
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(platform::errors::HasMark(db.error(), ErrCorruption())) << db.error().Message();
  }
}

// Batches at the large-batch threshold bypass the memtable both when written and when
// replayed; one that fills growing memtables lands whole in one of them.
TEST(Replay, LargeBatchesAndGrowingMemtables) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.mem_table_size = 4 << 20;
  // The logs are what is checked: nothing is flushed.
  fs->Inject(Rule{Op::kCreate, vfs::vfstest::Effect::kEIO, "*.sst", 1, true});
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  DBImpl* d = Impl(db);
  Batch* big = db->NewBatch();
  for (int i = 0; uint64_t(big->MemTableSize()) < d->large_batch_threshold; i++) {
    ASSERT_OK(big->Set("big" + std::to_string(100000 + i), std::string(1000, 'x')));
  }
  ASSERT_OK(db->Apply(big, nullptr));
  EXPECT_TRUE(big->Empty());  // its bytes went to the flushable batch
  ASSERT_OK(big->Close());
  // A batch larger than the first memtables (256 KiB, 512 KiB) but below the threshold.
  Batch* mid = db->NewBatch();
  for (int i = 0; i < 700; i++) {
    ASSERT_OK(mid->Set("mid" + std::to_string(100000 + i), std::string(1000, 'y')));
  }
  ASSERT_OK(db->Apply(mid, nullptr));
  ASSERT_OK(mid->Close());
  ASSERT_OK(db->Close());
  fs->ClearAll();

  Options ro = o;
  ro.read_only = true;
  DB* r = MustOpen(kDir, ro);
  ASSERT_NE(r, nullptr);
  int flushable_batches = 0, with_mid = 0;
  ReadState* rs = Impl(r)->LoadReadState();
  for (const auto& e : rs->memtables()) {
    if (dynamic_cast<FlushableBatch*>(e->flushable.get()) != nullptr) flushable_batches++;
    int mids = 0;
    auto it = e->flushable->NewIter(nullptr);
    for (auto* kv = it->First(); kv; kv = it->Next()) mids += kv->k.user_key.starts_with("mid");
    ASSERT_OK(it->Close());
    if (mids > 0) {
      with_mid++;
      EXPECT_EQ(mids, 700);
    }
  }
  rs->Unref();
  EXPECT_EQ(flushable_batches, 1);
  EXPECT_EQ(with_mid, 1);
  ASSERT_OK(r->Close());
}

// A reader keeps the state it loaded across a rotation and a flush; closing while it still
// holds it reports the leak, and its later release is clean.
TEST(DB, ReadStatesAcrossRotationAndALeakAtClose) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  DBImpl* d = Impl(db);
  ASSERT_OK(db->Set("a", "1", nullptr));
  ReadState* before = d->LoadReadState();
  ASSERT_EQ(before->memtables().size(), 1u);
  ASSERT_OK(d->Flush());
  ASSERT_OK(db->Set("b", "2", nullptr));
  ReadState* after = d->LoadReadState();
  EXPECT_EQ(before->memtables().size(), 1u);
  EXPECT_EQ(after->memtables().size(), 1u);
  EXPECT_EQ(after->current()->levels[0].Len(), 1);
  after->Unref();
  Error err = db->Close();
  // The reader's version is no longer the current one.
  EXPECT_EQ(err.Message().rfind("leaked iterators:\n", 0), 0u) << err.Message();
  // The store's memory lives until this last reader lets go.
  auto it = before->memtables()[0]->flushable->NewIter(nullptr);
  ASSERT_NE(it->First(), nullptr);
  EXPECT_EQ(it->First()->k.user_key, "a");
  ASSERT_OK(it->Close());
  before->Unref();
}

// Synced writes from many threads, a power loss at a random moment, and a read-only reopen:
// every acknowledged write is there with its value.
TEST(DB, AcknowledgedWritesSurviveACrash) {
  for (uint64_t seed = 1; seed <= 6; seed++) {
    auto fs = MemFS::New();
    Options o = MemOptions(fs);
    DB* db = MustOpen(kDir, o);
    ASSERT_NE(db, nullptr);
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable first_ack;
    std::map<std::string, std::string> acked;
    int failed = 0;
    std::shared_ptr<MemFS> crashed;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; !stop.load(); i++) {
          std::string k = "t" + std::to_string(t) + "-" + std::to_string(i);
          std::string v = "v" + std::to_string(i * 7 + t);
          const bool ok = !db->Set(k, v, nullptr);
          std::lock_guard g(mu);
          if (!ok) failed++;
          if (ok) acked[k] = v;
          first_ack.notify_all();
          if (!ok) return;
        }
      });
    }
    // Some writes acknowledged (however slow the build), then a moment that depends on the seed.
    {
      std::unique_lock l(mu);
      first_ack.wait(l, [&] { return !acked.empty() || failed > 0; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * seed));
    std::map<std::string, std::string> snapshot;
    {
      std::lock_guard g(mu);
      EXPECT_EQ(failed, 0);
      snapshot = acked;  // acknowledged before the crash
      crashed = fs->Crash(seed);
    }
    stop = true;
    for (auto& t : ts) t.join();
    ASSERT_OK(db->Close());
    Options ro = MemOptions(crashed);
    ro.read_only = true;
    DB* r = MustOpen(kDir, ro);
    ASSERT_NE(r, nullptr);
    auto got = tabletest::RawContents(r);
    for (const auto& [k, v] : snapshot) {
      auto it = got.find(k);
      ASSERT_NE(it, got.end()) << k << " seed " << seed;
      EXPECT_EQ(it->second, v);
    }
    EXPECT_GT(snapshot.size(), 0u);
    ASSERT_OK(r->Close());
  }
}

TEST(MakeRoom, MemtablesDoubleUpToTheConfiguredSize) {
  struct Case {
    uint64_t mem_table_size;
    std::vector<uint64_t> sizes;
  } cases[] = {
      {64 << 20,
       {256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20, 32 << 20, 64 << 20,
        64 << 20}},
      {100 << 10, {100 << 10, 100 << 10, 100 << 10}},
  };
  for (const Case& c : cases) {
    auto fs = MemFS::New();
    Options o = MemOptions(fs);
    o.mem_table_size = c.mem_table_size;
    DB* db = MustOpen(kDir, o);
    ASSERT_NE(db, nullptr);
    DBImpl* d = Impl(db);
    std::vector<uint64_t> got;
    {
      std::lock_guard g(d->mu.mutex);
      got.push_back(d->mu.mem.mutable_mem->TotalBytes());  // the first, made by Open
      while (got.size() < c.sizes.size()) {
        auto [m, e] = d->NewMemTable(base::DiskFileNum(0), 10, 0);
        got.push_back(m->TotalBytes());
        d->FreeMemTable(m);
      }
    }
    EXPECT_EQ(got, c.sizes);
    EXPECT_EQ(d->WALPreallocateSize(), int64_t(c.mem_table_size + c.mem_table_size / 10));
    ASSERT_OK(db->Close());
  }
}

// A writer stalls once the queued memtables reach the stop threshold: one begin event, and one
// end event when it may go on.
TEST(MakeRoom, WritesStallAtTheMemtableLimit) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.mem_table_size = kMinMemTableSize;
  o.mem_table_stop_writes_threshold = 2;
  // The stall itself is what is checked: a writer is not refused for the failing flushes.
  o.failing_flush_write_limit = std::chrono::nanoseconds(0);
  std::mutex mu;
  std::vector<std::string> events;
  o.event_listener = std::make_shared<EventListener>();
  o.event_listener->write_stall_begin = [&](const WriteStallBeginInfo& i) {
    std::lock_guard g(mu);
    events.push_back("begin " + i.reason);
  };
  o.event_listener->write_stall_end = [&] {
    std::lock_guard g(mu);
    events.push_back("end");
  };
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  DBImpl* d = Impl(db);
  // Nothing flushes, so the writer stops at the limit until the limit is raised.
  fs->Inject(Rule{Op::kCreate, vfs::vfstest::Effect::kEIO, "*.sst", 1, true});
  WriteOptions nosync{.sync = false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 400; i++) {
      ASSERT_OK(db->Set("k" + std::to_string(i), std::string(300, 'v'), &nosync));
      written++;
    }
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard g(mu);
      if (!events.empty()) break;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the writer never stalled";
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_LT(written.load(), 400);
  {
    std::lock_guard g(d->mu.mutex);
    d->opts.mem_table_stop_writes_threshold = 1000;
    d->mu.compact.cond.Broadcast();
  }
  writer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"begin memtable count limit reached", "end"}));
  ASSERT_OK(db->Close());
}

// A writer held back by both limits in turn reports one stall: begun for the memtables,
// ended once L0 is below its limit too.
TEST(MakeRoom, AStallForBothReasonsIsReportedOnce) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.mem_table_size = 256 << 10;  // the first memtable's size: one is already at the limit
  o.disable_consistency_check = true;
  std::mutex mu;
  std::vector<std::string> events;
  o.event_listener = std::make_shared<EventListener>();
  o.event_listener->write_stall_begin = [&](const WriteStallBeginInfo& i) {
    std::lock_guard g(mu);
    events.push_back("begin " + i.reason);
  };
  o.event_listener->write_stall_end = [&] {
    std::lock_guard g(mu);
    events.push_back("end");
  };
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  DBImpl* d = Impl(db);
  auto t = std::make_shared<manifest::TableMetadata>();
  {
    std::lock_guard g(d->mu.mutex);
    d->SetDisableAutomaticCompactionsLocked(true);
    t->table_num = d->mu.versions->GetNextTableNum();
    t->size = 4096;
    t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 5;
    t->ExtendPointKeyBounds(d->cmp, base::MakeInternalKey("a", 5, base::InternalKeyKind::kSet),
                            base::MakeInternalKey("b", 5, base::InternalKeyKind::kSet));
    t->InitPhysicalBacking();
    manifest::VersionEdit e;
    e.new_tables.push_back({0, t});
    ASSERT_OK(d->mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      return VersionUpdate{&e, d->NewJobIDLocked(), false, {}};
    }));
    d->opts.mem_table_stop_writes_threshold = 1;
    d->opts.l0_stop_writes_threshold = 1;
  }
  Batch b;
  std::thread writer([&] {
    std::lock_guard g(d->mu.mutex);
    d->MaybeInduceWriteStall(&b);
  });
  auto waited = [&](auto field) {
    // The writer adds to a duration only when a wait ends; seen under the DB mutex with the
    // writer still stalled, it has re-checked and waits again.
    for (;;) {
      {
        std::lock_guard g(d->mu.mutex);
        if (b.CommitStats().*field > std::chrono::nanoseconds(0)) return;
        d->mu.compact.cond.Broadcast();
      }
      std::this_thread::yield();
    }
  };
  for (;;) {
    {
      std::lock_guard g(mu);
      if (!events.empty()) break;
    }
    std::this_thread::yield();
  }
  {
    std::lock_guard g(d->mu.mutex);
    d->opts.mem_table_stop_writes_threshold = 1000;
  }
  waited(&BatchCommitStats::mem_table_write_stall_duration);
  {
    std::lock_guard g(d->mu.mutex);
    d->opts.l0_stop_writes_threshold = 1000;
  }
  waited(&BatchCommitStats::l0_read_amp_write_stall_duration);
  writer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"begin memtable count limit reached", "end"}));
  ASSERT_OK(db->Close());
}

// --- Close while a writer is stalled ---

// Runs body in a child process that a watchdog ends after a minute, so that a hang fails the
// test instead of the suite.
void InChildWithWatchdog(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        body();
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// A writer stalled with the disk failing, Close called from another thread, then the disk
// recovers: the stalled write completes, Close returns, and everything written is there.
// setup opens the store and arranges the stall's cause, returning the fault's rule.
void CloseEndsAfterAStall(const std::string& reason,
                          const std::function<vfs::vfstest::RuleID(DB*, MemFS*)>& setup,
                          Options o) {
  auto fs = MemFS::New();
  o.fs = fs;
  o.failing_flush_write_limit = std::chrono::nanoseconds(0);  // the stall is what is checked
  std::mutex mu;
  std::condition_variable cv;
  std::string stalled;
  o.event_listener = std::make_shared<EventListener>();
  o.event_listener->write_stall_begin = [&](const WriteStallBeginInfo& i) {
    std::lock_guard g(mu);
    stalled = i.reason;
    cv.notify_all();
  };
  DB* db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  const vfs::vfstest::RuleID rule = setup(db, fs.get());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    WriteOptions nosync{.sync = false};
    for (int i = 0; i < 100000 && !stop.load(); i++) {
      ASSERT_OK(db->Set("w" + std::to_string(i), std::string(300, 'v'), &nosync));
      written++;
    }
  });
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return !stalled.empty(); });
    EXPECT_EQ(stalled, reason);
  }
  // The stalled write is under way; it is the writer's last.
  stop = true;
  Error close_err;
  std::thread closer([&] { close_err = db->Close(); });
  while (!Impl(db)->delayed_flushes.Stopping()) std::this_thread::yield();
  fs->Clear(rule);
  closer.join();
  writer.join();
  EXPECT_OK(close_err);
  db = MustOpen(kDir, o);
  ASSERT_NE(db, nullptr);
  const auto contents = tabletest::RawContents(db);
  for (int i = 0; i < written.load(); i++) EXPECT_EQ(contents.count("w" + std::to_string(i)), 1u);
  ASSERT_OK(db->Close());
}

// Failed flushes back off and retry; the stall ends with the first flush that succeeds.
TEST(Close, EndsWhileAWriterIsStalledOnTheMemtableLimit) {
  InChildWithWatchdog([] {
    Options o = MemOptions(nullptr);
    o.mem_table_size = kMinMemTableSize;
    o.mem_table_stop_writes_threshold = 2;
    CloseEndsAfterAStall(
        "memtable count limit reached",
        [](DB*, MemFS* fs) {
          return fs->Inject(Rule{Op::kCreate, vfs::vfstest::Effect::kEIO, "*.sst", 1, true});
        },
        o);
  });
}

// Failed compactions back off and are granted again; the stall ends once L0 is empty.
TEST(Close, EndsWhileAWriterIsStalledOnL0) {
  InChildWithWatchdog([] {
    Options o = MemOptions(nullptr);
    o.mem_table_size = kMinMemTableSize;
    o.mem_table_stop_writes_threshold = 1000;
    o.l0_compaction_threshold = 1;
    CloseEndsAfterAStall(
        "L0 file count limit exceeded",
        [](DB* db, MemFS* fs) {
          DBImpl* d = Impl(db);
          {
            std::lock_guard g(d->mu.mutex);
            d->SetDisableAutomaticCompactionsLocked(true);
          }
          // Two overlapping tables, so that the compaction out of L0 writes a table rather
          // than moving one.
          for (const char* v : {"1", "2"}) {
            EXPECT_OK(db->Set("a", v, nullptr));
            EXPECT_OK(d->Flush());
          }
          // From here on every table written fails, the compaction's first.
          auto rule = fs->Inject(Rule{Op::kCreate, vfs::vfstest::Effect::kEIO, "*.sst", 1, true});
          std::lock_guard g(d->mu.mutex);
          EXPECT_EQ(d->mu.versions->CurrentVersion()->levels[0].Len(), 2);
          d->opts.l0_stop_writes_threshold = 1;
          d->SetDisableAutomaticCompactionsLocked(false);
          d->MaybeScheduleCompaction();
          return rule;
        },
        o);
  });
}

// A compaction still registered when Close has waited for every job is reported.
TEST(Close, ReportsUnexpectedInProgressCompactions) {
  class Stub final : public Compaction {
   public:
    void AddInProgressLocked(DBImpl*) override {}
    std::chrono::system_clock::time_point BeganAt() const override { return {}; }
    const base::UserKeyBounds& Bounds() const override { return bounds_; }
    void Cancel() override {}
    bool Cancelled() const override { return false; }
    Error Execute(JobID, DBImpl*) override { return {}; }
    base::CompactionGrantHandle* GrantHandle() override { return nullptr; }
    InProgressCompaction Info() const override { return {}; }
    bool IsDownload() const override { return false; }
    bool IsFlush() const override { return false; }
    std::vector<std::pair<std::string, std::string>> PprofLabels(
        const UserKeyCategories*) const override {
      return {};
    }
    void RecordError(problemspans::ByLevel*, const Error&) override {}
    void Tables(const std::function<bool(int, manifest::TableMetadata*)>&) const override {}
    bool VersionEditApplied() const override { return false; }

   private:
    base::UserKeyBounds bounds_;
  } stub;
  auto fs = MemFS::New();
  DB* db = MustOpen(kDir, MemOptions(fs));
  ASSERT_NE(db, nullptr);
  {
    std::lock_guard g(Impl(db)->mu.mutex);
    Impl(db)->in_progress.insert(&stub);
  }
  Error err = db->Close();
  EXPECT_EQ(err ? err.Message() : "", "varnel: 1 unexpected in-progress compactions");
}

}  // namespace
}  // namespace varnel
