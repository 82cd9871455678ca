// Values separated into blob files, through the store: flushes and compactions write and keep
// them, reads fetch them, and blob files go once no table references them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/blob_rewrite.h"
#include "varnel/check_levels.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/iterator.h"
#include "varnel/options.h"
#include "varnel/read_state.h"
#include "varnel/scan_internal.h"
#include "varnel/snapshot.h"
#include "varnel/vfs/vfstest/fault_walk.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

constexpr int64_t kMinimumSize = 40;

Options BlobOptions(std::shared_ptr<vfs::FS> fs, int64_t max_depth = 10) {
  Options o;
  o.fs = std::move(fs);
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  o.format_major_version = FormatMajorVersion::kNewest;
  o.disable_table_stats = true;
  o.disable_automatic_compactions = true;
  o.experimental.value_separation_policy = [max_depth] {
    ValueSeparationPolicy p;
    p.enabled = true;
    p.minimum_size = kMinimumSize;
    p.max_blob_reference_depth = max_depth;
    return p;
  };
  return o;
}

// Values on both sides of the minimum size, so every table mixes inline and separated values.
std::string ValueOf(int i, int round) {
  const size_t len = i % 3 == 0 ? size_t(kMinimumSize - 1) : size_t(kMinimumSize + i % 50);
  std::string v = "r" + std::to_string(round) + "-" + std::to_string(i) + "-";
  v.resize(len, char('a' + i % 26));
  return v;
}

std::string KeyOf(int i) {
  char buf[16];
  snprintf(buf, sizeof(buf), "k%05d", i);
  return buf;
}

// Writes keys [from, to) of round, every third one deleted when del is set, and flushes.
void WriteRound(DB* db, std::map<std::string, std::string>& model, int from, int to, int round,
                bool del = false) {
  for (int i = from; i < to; i++) {
    if (del && i % 3 == 1) {
      ASSERT_OK(db->Delete(KeyOf(i), nullptr));
      model.erase(KeyOf(i));
      continue;
    }
    ASSERT_OK(db->Set(KeyOf(i), ValueOf(i, round), nullptr));
    model[KeyOf(i)] = ValueOf(i, round);
  }
  ASSERT_OK(Impl(db)->Flush());
}

// A store with the blob options on a fresh in-memory file system, and the model of what it
// holds.
struct BlobStoreUnderTest {
  std::shared_ptr<vfs::vfstest::MemFS> fs = vfs::vfstest::MemFS::New();
  Options o = BlobOptions(fs);
  Result<DB*> db = Open("db", &o);
  std::map<std::string, std::string> model;
};

// Every key through Get and through an iterator in both directions.
void ExpectContents(DB* db, const std::map<std::string, std::string>& model) {
  for (const auto& [k, v] : model) {
    std::unique_ptr<Iterator> closer;
    Result<std::string_view> got = db->Get(k, &closer);
    ASSERT_OK(got) << k;
    EXPECT_EQ(*got, v) << k;
    ASSERT_OK(closer->Close());
  }
  Result<std::unique_ptr<Iterator>> it = db->NewIter(nullptr);
  ASSERT_OK(it);
  auto m = model.begin();
  for (bool ok = (*it)->First(); ok; ok = (*it)->Next(), ++m) {
    ASSERT_NE(m, model.end());
    EXPECT_EQ((*it)->Key(), m->first);
    Result<std::string_view> v = (*it)->ValueAndErr();
    ASSERT_OK(v);
    EXPECT_EQ(*v, m->second);
  }
  EXPECT_EQ(m, model.end());
  auto r = model.rbegin();
  for (bool ok = (*it)->Last(); ok; ok = (*it)->Prev(), ++r) {
    ASSERT_NE(r, model.rend());
    EXPECT_EQ((*it)->Key(), r->first);
    Result<std::string_view> v = (*it)->ValueAndErr();
    ASSERT_OK(v);
    EXPECT_EQ(*v, r->second);
  }
  EXPECT_EQ(r, model.rend());
  EXPECT_OK((*it)->Close());
}

std::set<base::DiskFileNum> BlobFilesOnDisk(vfs::FS* fs) {
  Result<std::vector<std::string>> files = fs->List("db");
  EXPECT_OK(files);
  std::set<base::DiskFileNum> out;
  if (!files) return out;
  for (const std::string& f : *files) {
    base::ParsedFilename p = base::ParseFilename(*fs, f);
    if (p.ok && p.type == base::FileType::kBlob) out.insert(p.num);
  }
  return out;
}

std::set<base::DiskFileNum> BlobFilesInVersion(DB* db) {
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  std::set<base::DiskFileNum> out;
  d->mu.versions->CurrentVersion()->blob_files.All([&](const manifest::BlobFileMetadata& b) {
    out.insert(b.physical->file_num);
    return true;
  });
  return out;
}

// Tables that reference blob files, and the largest reference depth among them.
std::pair<int, int64_t> ReferencingTables(DB* db) {
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  int n = 0;
  int64_t depth = 0;
  for (const auto& level : d->mu.versions->CurrentVersion()->levels) {
    level.All([&](manifest::TableMetadata* t) {
      if (!t->blob_references.empty()) n++;
      depth = std::max(depth, t->blob_reference_depth);
      return true;
    });
  }
  return {n, depth};
}

// The level check reads every separated value too.
void ExpectLevelsConsistent(DB* db) {
  CheckLevelsStats stats;
  EXPECT_OK(db->CheckLevels(&stats));
  EXPECT_GT(stats.num_points, 0);
}

void ExpectNoStrayBlobFiles(DB* db, vfs::FS* fs) {
  Impl(db)->TestOnlyWaitForCleaning();
  EXPECT_EQ(BlobFilesOnDisk(fs), BlobFilesInVersion(db));
}

// With a small depth limit the compactions rewrite separated values into new blob files
// (fetching them from the old ones); with a large one they keep the references.
TEST(BlobStore, SeparatedValuesReadBackThroughFlushesCompactionsAndReopens) {
  for (int64_t max_depth : {1, 10}) {
    SCOPED_TRACE("max depth " + std::to_string(max_depth));
    auto fs = vfs::vfstest::MemFS::New();
    Options o = BlobOptions(fs, max_depth);
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    std::map<std::string, std::string> model;
    WriteRound(*db, model, 0, 300, 0);
    WriteRound(*db, model, 150, 450, 1, /*del=*/true);
    EXPECT_EQ(BlobFilesInVersion(*db).size(), 2u);  // one per flushed table
    EXPECT_EQ(ReferencingTables(*db), std::make_pair(2, int64_t(1)));
    ExpectContents(*db, model);

    ASSERT_OK((*db)->Compact(nullptr, KeyOf(0), KeyOf(999), false));
    const auto [tables, depth] = ReferencingTables(*db);
    EXPECT_GE(tables, 1);
    // Two L0 sub-levels of depth 1 each: kept references have depth 2.
    EXPECT_EQ(depth, max_depth == 1 ? 1 : 2);
    ExpectContents(*db, model);
    ExpectLevelsConsistent(*db);
    ExpectNoStrayBlobFiles(*db, fs.get());
    EXPECT_OK((*db)->Close());

    db = Open("db", &o);
    ASSERT_OK(db);
    ExpectContents(*db, model);
    // Every value of the first two rounds overwritten and compacted away: their blob files go.
    const std::set<base::DiskFileNum> before = BlobFilesInVersion(*db);
    WriteRound(*db, model, 0, 450, 2);
    ASSERT_OK((*db)->Compact(nullptr, KeyOf(0), KeyOf(999), false));
    ExpectContents(*db, model);
    for (base::DiskFileNum n : BlobFilesInVersion(*db)) EXPECT_FALSE(before.contains(n));
    ExpectNoStrayBlobFiles(*db, fs.get());
    EXPECT_OK((*db)->Close());
  }
}

TEST(BlobStore, AnInternalScanFetchesSeparatedValues) {
  BlobStoreUnderTest s;
  auto& [fs, o, db, model] = s;
  ASSERT_OK(db);
  WriteRound(*db, model, 0, 100, 0);
  ASSERT_EQ(BlobFilesInVersion(*db).size(), 1u);
  std::map<std::string, std::string> seen;
  ScanInternalOptions so;
  so.visit_point_key = [&](const base::InternalKey& k, const base::LazyValue& v,
                           const IteratorLevel&) -> Error {
    std::string buf;
    Result<base::FetchedValue> got = v.Value(&buf);
    if (!got) return got.error();
    seen[std::string(k.user_key)] = std::string(got->value);
    return {};
  };
  ASSERT_OK(ScanInternal(*db, std::move(so)));
  EXPECT_EQ(seen, model);
  EXPECT_OK((*db)->Close());
}

// EIO at each step of writing a compaction's new blob files: the compaction fails, the store
// keeps its version and every value, and no blob file it wrote stays behind, finished or not.
TEST(BlobStore, AFailedCompactionGivesUpItsBlobFiles) {
  using vfs::vfstest::Op;
  using vfs::vfstest::Step;
  // Two L0 sub-levels over a depth limit of 1: the compaction writes new blob files.
  auto setup = [](Options& o, std::map<std::string, std::string>& m) -> DB* {
    Result<DB*> db = Open("db", &o);
    EXPECT_OK(db);
    if (!db) return nullptr;
    WriteRound(*db, m, 0, 300, 0);
    WriteRound(*db, m, 150, 450, 1);
    return *db;
  };
  std::vector<Step> steps;
  {
    auto fs = vfs::vfstest::MemFS::New();
    Options o = BlobOptions(fs, 1);
    std::map<std::string, std::string> model;
    DB* db = setup(o, model);
    ASSERT_NE(db, nullptr);
    const std::set<base::DiskFileNum> before = BlobFilesOnDisk(fs.get());
    {
      // The inputs' blob files are only read.
      vfs::vfstest::StepRecorder rec(fs, {.keep = [&](Op op, const std::string& path) {
                                       return vfs::vfstest::IsWriteStep(op) &&
                                              path.ends_with(".blob") &&
                                              !before.contains(base::ParseFilename(*fs, path).num);
                                     }});
      ASSERT_OK(db->Compact(nullptr, KeyOf(0), KeyOf(999), false));
      steps = rec.Steps();
    }
    EXPECT_OK(db->Close());
  }
  ASSERT_GE(steps.size(), 3u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name());
    auto fs = vfs::vfstest::MemFS::New();
    Options o = BlobOptions(fs, 1);
    std::map<std::string, std::string> model;
    DB* db = setup(o, model);
    ASSERT_NE(db, nullptr);
    const std::set<base::DiskFileNum> before = BlobFilesInVersion(db);
    const vfs::vfstest::RuleID rule = fs->Inject(step.Fail(vfs::vfstest::Effect::kEIO));
    const Error err = db->Compact(nullptr, KeyOf(0), KeyOf(999), false);
    EXPECT_EQ(fs->Hits(rule), 1);
    EXPECT_EQ(platform::errors::Errno(err), EIO) << err.Message();
    EXPECT_EQ(BlobFilesInVersion(db), before);
    ExpectContents(db, model);
    ExpectNoStrayBlobFiles(db, fs.get());
    EXPECT_OK(db->Close());
  }
}

TEST(BlobStore, SeparationNeedsItsFormatsAndItsPolicy) {
  struct Case {
    const char* name;
    FormatMajorVersion fmv;
    bool enabled;
  } cases[] = {
      {"enabled", FormatMajorVersion::kNewest, true},
      {"policy off", FormatMajorVersion::kNewest, false},
      {"format major version 23", FormatMajorVersion(int(FormatMajorVersion::kValueSeparation) - 1),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = vfs::vfstest::MemFS::New();
    Options o = BlobOptions(fs);
    o.format_major_version = c.fmv;
    if (!c.enabled) o.experimental.value_separation_policy = [] { return ValueSeparationPolicy{}; };
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    std::map<std::string, std::string> model;
    WriteRound(*db, model, 0, 100, 0);
    const bool separated = c.fmv == FormatMajorVersion::kNewest && c.enabled;
    EXPECT_EQ(BlobFilesInVersion(*db).size(), separated ? 1u : 0u);
    EXPECT_EQ(BlobFilesOnDisk(fs.get()).size(), separated ? 1u : 0u);
    ExpectContents(*db, model);
    EXPECT_OK((*db)->Close());
  }
}

// A value that cannot be fetched from its blob file fails the read, in Get, in iterators
// and in both kinds of snapshots: never an empty value.
TEST(BlobStore, AFailedFetchIsTheReadsError) {
  BlobStoreUnderTest s;
  auto& [fs, o, db, model] = s;
  ASSERT_OK(db);
  WriteRound(*db, model, 0, 30, 0);
  EXPECT_OK((*db)->Close());
  // Reopened, so that no blob reader is cached yet.
  db = Open("db", &o);
  ASSERT_OK(db);
  const std::string key = KeyOf(1);  // a separated value
  ASSERT_GE(model[key].size(), size_t(kMinimumSize));
  const vfs::vfstest::RuleID rule = fs->Inject({.op = vfs::vfstest::Op::kRead,
                                                .effect = vfs::vfstest::Effect::kEIO,
                                                .path = "*.blob",
                                                .persistent = true});
  auto expect_eio = [](const Result<std::string_view>& r) {
    ASSERT_FALSE(r.has_value()) << "read " << *r;
    EXPECT_EQ(platform::errors::Errno(r.error()), EIO) << r.error().Message();
  };
  {
    std::unique_ptr<Iterator> closer;
    expect_eio((*db)->Get(key, &closer));
    EXPECT_EQ(closer, nullptr);
  }
  {
    std::unique_ptr<Snapshot> s = (*db)->NewSnapshot();
    std::unique_ptr<Iterator> closer;
    expect_eio(s->Get(key, &closer));
    EXPECT_OK(s->Close());
  }
  {
    const base::KeyRange all{"a", "z"};
    std::unique_ptr<EventuallyFileOnlySnapshot> s =
        (*db)->NewEventuallyFileOnlySnapshot(std::span(&all, 1));
    std::unique_ptr<Iterator> closer;
    expect_eio(s->Get(key, &closer));
    EXPECT_OK(s->Close());
  }
  {
    Result<std::unique_ptr<Iterator>> it = (*db)->NewIter(nullptr);
    ASSERT_OK(it);
    ASSERT_TRUE((*it)->SeekGE(key));
    expect_eio((*it)->ValueAndErr());
    // The iterator keeps the failure.
    const Error err = (*it)->Close();
    EXPECT_EQ(platform::errors::Errno(err), EIO) << err.Message();
  }
  // A value kept in its table reads as before.
  {
    std::unique_ptr<Iterator> closer;
    Result<std::string_view> got = (*db)->Get(KeyOf(0), &closer);
    ASSERT_OK(got);
    EXPECT_EQ(*got, model[KeyOf(0)]);
    EXPECT_OK(closer->Close());
  }
  EXPECT_GT(fs->Hits(rule), 0);
  fs->Clear(rule);
  ExpectContents(*db, model);
  EXPECT_OK((*db)->Close());
}

// A power loss at every file-system call of a flush that writes a blob file: each image opens
// with every synced write, reads every value, names no blob file that is not on disk and keeps
// none that it does not name.
TEST(BlobStore, ACrashDuringAFlushLeavesNoDanglingOrStrayBlobFile) {
  BlobStoreUnderTest s;
  auto& [fs, o, db, model] = s;
  ASSERT_OK(db);
  for (int i = 0; i < 60; i++) {
    ASSERT_OK((*db)->Set(KeyOf(i), ValueOf(i, 0), &kSync));
    model[KeyOf(i)] = ValueOf(i, 0);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<vfs::vfstest::MemFS>>> images;
  uint64_t seed = 0;
  fs->BeforeEachCall([&](vfs::vfstest::Op op, const std::string& path) {
    std::lock_guard g(mu);
    seed++;
    images.emplace_back(std::string(vfs::vfstest::OpName(op)) + " " + path,
                        fs->Crash(vfs::vfstest::CrashOptions{.seed = seed}));
  });
  ASSERT_OK(Impl(*db)->Flush());
  fs->BeforeEachCall(nullptr);
  ASSERT_EQ(BlobFilesInVersion(*db).size(), 1u);
  EXPECT_OK((*db)->Close());

  ASSERT_GT(images.size(), 3u);
  for (auto& [step, crashed] : images) {
    SCOPED_TRACE("crash before " + step);
    Options co = BlobOptions(crashed);
    Result<DB*> re = Open("db", &co);
    ASSERT_OK(re);
    ExpectContents(*re, model);
    ExpectNoStrayBlobFiles(*re, crashed.get());
    EXPECT_OK((*re)->Close());
  }
}

// --- Blob-file rewrites ---

struct RewriteEvents {
  std::mutex mu;
  std::vector<BlobFileRewriteInfo> ends;
  std::vector<Error> background;
};

Options RewriteOptions(std::shared_ptr<vfs::FS> fs, RewriteEvents* ev) {
  Options o = BlobOptions(std::move(fs));
  auto l = std::make_shared<EventListener>();
  l->blob_file_rewrite_end = [ev](const BlobFileRewriteInfo& i) {
    std::lock_guard g(ev->mu);
    ev->ends.push_back(i);
  };
  l->background_error = [ev](const Error& e) {
    std::lock_guard g(ev->mu);
    ev->background.push_back(e);
  };
  o.event_listener = l;
  return o;
}

// One blob file, of which the table left after a compaction references every second value.
void WriteHalfLiveBlobFile(DB* db, std::map<std::string, std::string>& model) {
  for (int i = 0; i < 200; i++) {
    std::string v = "value-" + std::to_string(i) + "-";
    v.resize(size_t(kMinimumSize + 20), 'x');
    ASSERT_OK(db->Set(KeyOf(i), v, nullptr));
    model[KeyOf(i)] = v;
  }
  ASSERT_OK(Impl(db)->Flush());
  for (int i = 0; i < 200; i += 2) {
    ASSERT_OK(db->Set(KeyOf(i), "small", nullptr));
    model[KeyOf(i)] = "small";
  }
  ASSERT_OK(Impl(db)->Flush());
  ASSERT_OK(db->Compact(nullptr, KeyOf(0), KeyOf(999), false));
  ASSERT_EQ(BlobFilesInVersion(db).size(), 1u);
}

// The version's only blob file.
manifest::BlobFileMetadata OnlyBlobFileLocked(DBImpl* d) {
  manifest::BlobFileMetadata out;
  d->mu.versions->CurrentVersion()->blob_files.All([&](const manifest::BlobFileMetadata& b) {
    out = b;
    return true;
  });
  return out;
}

manifest::BlobFileMetadata OnlyBlobFile(DB* db) {
  std::lock_guard g(Impl(db)->mu.mutex);
  return OnlyBlobFileLocked(Impl(db));
}

// Runs a rewrite of the version's only blob file through the scheduler and waits for it.
void RewriteAndWait(DB* db) {
  DBImpl* d = Impl(db);
  std::unique_lock l(d->mu.mutex);
  auto pc = std::make_unique<PickedBlobFileCompaction>();
  pc->vers = d->mu.versions->CurrentVersion();
  pc->file = OnlyBlobFileLocked(d);
  pc->referencing_tables = d->mu.versions->blob_files().ReferencingTables(pc->file.file_id);
  d->RunPickedCompactionLocked(std::move(pc), nullptr);
  while (d->mu.compact.compacting_count > 0) d->mu.compact.cond.Wait(d->mu.mutex);
}

TEST(BlobRewrite, KeepsTheLiveValuesUnderTheSameIDAndDropsTheOldFile) {
  auto fs = vfs::vfstest::MemFS::New();
  RewriteEvents ev;
  Options o = RewriteOptions(fs, &ev);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  std::map<std::string, std::string> model;
  WriteHalfLiveBlobFile(*db, model);
  const manifest::BlobFileMetadata before = OnlyBlobFile(*db);

  RewriteAndWait(*db);
  const manifest::BlobFileMetadata after = OnlyBlobFile(*db);
  EXPECT_EQ(after.file_id, before.file_id);
  EXPECT_NE(after.physical->file_num, before.physical->file_num);
  // Half the values are live; the placeholders of the dead ones take no bytes.
  EXPECT_EQ(after.physical->value_size, before.physical->value_size / 2);
  EXPECT_LT(after.physical->size, before.physical->size);
  {
    std::lock_guard g(ev.mu);
    ASSERT_EQ(ev.ends.size(), 1u);
    EXPECT_OK(ev.ends[0].err);
    EXPECT_EQ(ev.ends[0].output.disk_file_num, after.physical->file_num);
    EXPECT_TRUE(ev.background.empty());
  }
  ExpectContents(*db, model);
  ExpectNoStrayBlobFiles(*db, fs.get());
  EXPECT_EQ(BlobFilesOnDisk(fs.get()), std::set<base::DiskFileNum>{after.physical->file_num});
  EXPECT_EQ((*db)->Metrics().compact.blob_file_rewrite_count, 1);
  EXPECT_OK((*db)->Close());

  db = Open("db", &o);
  ASSERT_OK(db);
  EXPECT_EQ(OnlyBlobFile(*db).physical->file_num, after.physical->file_num);
  ExpectContents(*db, model);
  EXPECT_OK((*db)->Close());
}

// EIO and ENOSPC at each step of writing the new file: the rewrite fails with the error, the
// version keeps the old file, and the new one is removed.
TEST(BlobRewrite, AFailedRewriteReturnsItsErrorAndRemovesItsNewFile) {
  using vfs::vfstest::Op;
  std::vector<vfs::vfstest::Step> steps;
  {
    auto fs = vfs::vfstest::MemFS::New();
    RewriteEvents ev;
    Options o = RewriteOptions(fs, &ev);
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    std::map<std::string, std::string> model;
    WriteHalfLiveBlobFile(*db, model);
    {
      // A failed MANIFEST write stops the store by design.
      vfs::vfstest::StepRecorder rec(
          fs, {.keep =
                   [](Op op, const std::string& path) {
                     return vfs::vfstest::IsWriteStep(op) &&
                            (path.ends_with(".blob") || op == Op::kDirSync);
                   },
               .stop = [](const std::string& path) { return path.contains("MANIFEST"); }});
      RewriteAndWait(*db);
      steps = rec.Steps();
    }
    EXPECT_OK((*db)->Close());
  }
  ASSERT_GE(steps.size(), 3u);
  for (size_t i = 0; i < steps.size(); i++) {
    const vfs::vfstest::Step& step = steps[i];
    const vfs::vfstest::Effect effect = vfs::vfstest::AlternateEIOAndENOSPC(i);
    SCOPED_TRACE(step.Name());
    auto fs = vfs::vfstest::MemFS::New();
    RewriteEvents ev;
    Options o = RewriteOptions(fs, &ev);
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    std::map<std::string, std::string> model;
    WriteHalfLiveBlobFile(*db, model);
    const manifest::BlobFileMetadata before = OnlyBlobFile(*db);
    const vfs::vfstest::RuleID rule = fs->Inject(step.Fail(effect));
    RewriteAndWait(*db);
    EXPECT_EQ(fs->Hits(rule), 1);
    {
      std::lock_guard g(ev.mu);
      ASSERT_EQ(ev.ends.size(), 1u);
      const int want = effect == vfs::vfstest::Effect::kEIO ? EIO : ENOSPC;
      EXPECT_EQ(platform::errors::Errno(ev.ends[0].err), want) << ev.ends[0].err.Message();
      ASSERT_EQ(ev.background.size(), 1u);
      EXPECT_EQ(platform::errors::Errno(ev.background[0]), want);
    }
    EXPECT_EQ(OnlyBlobFile(*db).physical->file_num, before.physical->file_num);
    EXPECT_EQ((*db)->Metrics().compact.failed_count, 1);
    ExpectContents(*db, model);
    ExpectNoStrayBlobFiles(*db, fs.get());
    EXPECT_OK((*db)->Close());
    db = Open("db", &o);
    ASSERT_OK(db);
    ExpectContents(*db, model);
    EXPECT_OK((*db)->Close());
  }
}

// The blob file leaves the version while its rewrite runs: the rewrite is cancelled (no
// background error) and its new file goes.
TEST(BlobRewrite, AFileThatBecameUnreferencedMeanwhileCancelsTheRewrite) {
  auto fs = vfs::vfstest::MemFS::New();
  RewriteEvents ev;
  Options o = RewriteOptions(fs, &ev);
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 4); };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  std::map<std::string, std::string> model;
  WriteHalfLiveBlobFile(*db, model);
  const vfs::vfstest::RuleID stall = fs->Inject(
      {.op = vfs::vfstest::Op::kWrite, .effect = vfs::vfstest::Effect::kStall, .path = "*.blob"});
  DBImpl* d = Impl(*db);
  {
    std::lock_guard g(d->mu.mutex);
    auto pc = std::make_unique<PickedBlobFileCompaction>();
    pc->vers = d->mu.versions->CurrentVersion();
    pc->file = OnlyBlobFileLocked(d);
    pc->referencing_tables = d->mu.versions->blob_files().ReferencingTables(pc->file.file_id);
    d->RunPickedCompactionLocked(std::move(pc), nullptr);
  }
  fs->WaitStalled(stall);
  // Every separated value overwritten by an inline one and compacted away.
  for (int i = 1; i < 200; i += 2) {
    ASSERT_OK((*db)->Set(KeyOf(i), "small", nullptr));
    model[KeyOf(i)] = "small";
  }
  ASSERT_OK(d->Flush());
  ASSERT_OK((*db)->Compact(nullptr, KeyOf(0), KeyOf(999), false));
  EXPECT_TRUE(BlobFilesInVersion(*db).empty());
  fs->Clear(stall);
  {
    std::unique_lock l(d->mu.mutex);
    while (d->mu.compact.compacting_count > 0) d->mu.compact.cond.Wait(d->mu.mutex);
  }
  {
    std::lock_guard g(ev.mu);
    ASSERT_EQ(ev.ends.size(), 1u);
    const Error& err = ev.ends[0].err;
    EXPECT_TRUE(platform::errors::Is(err, ErrCancelledCompaction())) << err.Message();
    EXPECT_NE(err.Message().find("became unreferenced"), std::string::npos) << err.Message();
    EXPECT_TRUE(ev.background.empty());
  }
  ExpectContents(*db, model);
  ExpectNoStrayBlobFiles(*db, fs.get());
  EXPECT_TRUE(BlobFilesOnDisk(fs.get()).empty());
  EXPECT_OK((*db)->Close());
}

// Once a fifth of the store's blob values is garbage, the picker schedules the rewrite itself.
TEST(BlobRewrite, ThePickerRewritesAFileWithEnoughGarbage) {
  auto fs = vfs::vfstest::MemFS::New();
  RewriteEvents ev;
  Options o = RewriteOptions(fs, &ev);
  auto policy = o.experimental.value_separation_policy;
  o.experimental.value_separation_policy = [policy] {
    ValueSeparationPolicy p = policy();
    p.target_garbage_ratio = 0.2;
    return p;
  };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  std::map<std::string, std::string> model;
  WriteHalfLiveBlobFile(*db, model);
  const manifest::BlobFileMetadata before = OnlyBlobFile(*db);
  DBImpl* d = Impl(*db);
  {
    std::unique_lock l(d->mu.mutex);
    d->SetDisableAutomaticCompactionsLocked(false);
    d->MaybeScheduleCompaction();
    auto rewritten = [&ev] {
      std::lock_guard g(ev.mu);
      return !ev.ends.empty();
    };
    while (!rewritten()) d->mu.compact.cond.Wait(d->mu.mutex);
    d->SetDisableAutomaticCompactionsLocked(true);
    while (d->mu.compact.compacting_count > 0) d->mu.compact.cond.Wait(d->mu.mutex);
  }
  const manifest::BlobFileMetadata after = OnlyBlobFile(*db);
  EXPECT_EQ(after.file_id, before.file_id);
  EXPECT_NE(after.physical->file_num, before.physical->file_num);
  ExpectContents(*db, model);
  ExpectNoStrayBlobFiles(*db, fs.get());
  EXPECT_OK((*db)->Close());
}

TEST(BlobRewrite, LiveValueIDsOfABitmap) {
  struct Case {
    const char* name;
    std::string bitmap;
    std::vector<uint32_t> want;
    bool corrupt = false;
  } cases[] = {
      {"plain bytes", std::string("\x05\x80", 2), {0, 2, 15}},
      {"zero run", std::string("\x00\x02\x01", 3), {16}},
      {"all-set run", std::string("\xff\x01\x03", 3), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"empty", "", {}},
      {"run length cut off", std::string("\x00", 1), {}, true},
      {"run length of 11 bytes", std::string("\xff") + std::string(10, '\x80') + "\x01", {}, true},
      {"ids up to 2^32 - 1", std::string("\x00\xff\xff\xff\xff\x01\x80", 7), {0xffffffffu}},
      {"ids beyond 32 bits", std::string("\x00\x80\x80\x80\x80\x02\x01", 7), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> got;
    const Error err = sstable::AppendLiveValueIDs(c.bitmap, &got);
    if (c.corrupt) {
      EXPECT_TRUE(base::IsCorruptionError(err)) << err.Message();
      continue;
    }
    ASSERT_OK(err);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace varnel
