// Values separated into blob files, through the store: flushes and compactions write and keep
// them, reads fetch them, and blob files go once no table references them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/iterator.h"
#include "varnel/options.h"
#include "varnel/snapshot.h"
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
  auto fs = vfs::vfstest::MemFS::New();
  Options o = BlobOptions(fs);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  std::map<std::string, std::string> model;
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
  auto fs = vfs::vfstest::MemFS::New();
  Options o = BlobOptions(fs);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  std::map<std::string, std::string> model;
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

}  // namespace
}  // namespace varnel
