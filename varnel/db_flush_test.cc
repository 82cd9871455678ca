// Flushes driven by the store: data beyond the memtables reaches L0 tables, events arrive in
// order, failures back off and lose nothing, and a crash between writing a table and installing
// it leaves only an orphan.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/error.h"
#include "varnel/snapshot.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using vfs::vfstest::Effect;
using vfs::vfstest::MemFS;
using vfs::vfstest::Op;
using vfs::vfstest::Rule;

constexpr const char* kDir = "db";

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

// The flush events and background errors of a store, in arrival order.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  int flush_begins = 0, flush_ends = 0, failed_ends = 0, background_errors = 0;
  Error last_background_error;

  std::shared_ptr<EventListener> Listener() {
    auto l = std::make_shared<EventListener>();
    l->flush_begin = [this](const FlushInfo& i) {
      std::lock_guard g(mu);
      flush_begins++;
      log.push_back("begin " + std::to_string(i.job_id));
      cv.notify_all();
    };
    l->table_created = [this](const TableCreateInfo& i) {
      std::lock_guard g(mu);
      log.push_back("table " + std::to_string(i.job_id));
    };
    l->flush_end = [this](const FlushInfo& i) {
      std::lock_guard g(mu);
      flush_ends++;
      if (i.err && !platform::errors::Is(i.err, ErrEmptyTable())) failed_ends++;
      log.push_back("end " + std::to_string(i.job_id) + (i.err ? " err" : ""));
      cv.notify_all();
    };
    l->background_error = [this](const Error& e) {
      std::lock_guard g(mu);
      background_errors++;
      last_background_error = e;
      cv.notify_all();
    };
    return l;
  }
  void WaitFor(const std::function<bool()>& pred) {
    std::unique_lock g(mu);
    cv.wait(g, pred);
  }
};

Options SmallMemtables(std::shared_ptr<vfs::FS> fs, Events* ev) {
  Options o;
  o.fs = std::move(fs);
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  o.mem_table_size = 64 << 10;
  if (ev != nullptr) o.event_listener = ev->Listener();
  return o;
}

std::string Key(int i) {
  char b[16];
  snprintf(b, sizeof b, "key%06d", i);
  return b;
}

int L0Tables(DB* db) {
  std::lock_guard g(Impl(db)->mu.mutex);
  return int(Impl(db)->mu.versions->CurrentVersion()->levels[0].Len());
}

std::vector<std::string> Names(MemFS* fs, std::string_view suffix) {
  auto ls = fs->List(kDir);
  EXPECT_OK(ls);
  std::vector<std::string> out;
  if (!ls) return out;
  for (const std::string& name : *ls) {
    if (name.ends_with(suffix)) out.push_back(name);
  }
  return out;
}

int FilesWithSuffix(MemFS* fs, std::string_view suffix) { return int(Names(fs, suffix).size()); }

void Write(DB* db, int from, int to, const std::string& value) {
  WriteOptions nosync{.sync = false};
  for (int i = from; i < to; i++) ASSERT_OK(db->Set(Key(i), value + Key(i), &nosync));
}

// Writes far beyond one memtable reach L0 tables: the store keeps them across a reopen, each
// flush's events come as begin, its tables, end with one job id, and the flushed logs go.
TEST(Flush, DataBeyondTheMemtablesReachesL0) {
  auto fs = MemFS::New();
  Events ev;
  Options o = SmallMemtables(fs, &ev);
  DB* db = *Open(kDir, &o);
  Write(db, 0, 4000, std::string(100, 'v'));
  ASSERT_OK(Impl(db)->Flush());
  EXPECT_GT(L0Tables(db), 1);
  EXPECT_LE(FilesWithSuffix(fs.get(), ".log"), 2);
  ASSERT_OK(db->Close());
  {
    std::lock_guard g(ev.mu);
    EXPECT_GT(ev.flush_ends, 1);
    EXPECT_EQ(ev.failed_ends, 0);
    EXPECT_EQ(ev.background_errors, 0);
    std::string open_job;
    for (const std::string& e : ev.log) {
      if (e.starts_with("begin ")) {
        EXPECT_TRUE(open_job.empty()) << "flushes overlap: " << e;
        open_job = e.substr(6);
      } else if (e.starts_with("table ")) {
        EXPECT_EQ(e.substr(6), open_job);
      } else {
        EXPECT_EQ(e.substr(4), open_job);
        open_job.clear();
      }
    }
  }

  db = *Open(kDir, &o);
  auto c = tabletest::RawContents(db);
  ASSERT_EQ(c.size(), 4000u);
  EXPECT_EQ(c[Key(1234)], std::string(100, 'v') + Key(1234));
  // Overwrites and deletions of flushed keys hide them.
  Write(db, 0, 10, "new");
  WriteOptions nosync{.sync = false};
  ASSERT_OK(db->Delete(Key(20), &nosync));
  ASSERT_OK(Impl(db)->Flush());
  ASSERT_OK(db->Close());
  db = *Open(kDir, &o);
  c = tabletest::RawContents(db);
  EXPECT_EQ(c[Key(3)], "new" + Key(3));
  EXPECT_EQ(c.count(Key(20)), 0u);
  EXPECT_EQ(c.size(), 3999u);
  ASSERT_OK(db->Close());
}

// A flush keeps what open snapshots still see: overwritten and deleted values stay readable
// through the snapshot, in memtables and once flushed, while the store reads the newest.
TEST(Flush, OpenSnapshotsKeepTheValuesTheySee) {
  auto fs = MemFS::New();
  Options o = SmallMemtables(fs, nullptr);
  o.disable_automatic_compactions = true;
  DB* db = *Open(kDir, &o);
  Write(db, 0, 100, "old");
  std::unique_ptr<Snapshot> snap = db->NewSnapshot();
  Write(db, 0, 50, "new");
  WriteOptions nosync{.sync = false};
  for (int i = 50; i < 60; i++) ASSERT_OK(db->Delete(Key(i), &nosync));
  ASSERT_OK(Impl(db)->Flush());
  EXPECT_GT(L0Tables(db), 0);
  for (int i : {0, 49, 55, 99}) {
    std::unique_ptr<Iterator> closer;
    auto v = snap->Get(Key(i), &closer);
    ASSERT_OK(v) << Key(i);
    EXPECT_EQ(*v, "old" + Key(i));
    ASSERT_OK(closer->Close());
  }
  {
    std::unique_ptr<Iterator> closer;
    auto v = db->Get(Key(7), &closer);
    ASSERT_OK(v);
    EXPECT_EQ(*v, "new" + Key(7));
    ASSERT_OK(closer->Close());
    auto gone = db->Get(Key(55), &closer);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(platform::errors::Is(gone.error(), ErrNotFound()));
  }
  ASSERT_OK(snap->Close());
  ASSERT_OK(db->Close());
}

// A batch too large for the memtable is queued as its own flushable and flushed into L0.
TEST(Flush, ALargeBatchBecomesItsOwnTable) {
  auto fs = MemFS::New();
  Options o = SmallMemtables(fs, nullptr);
  DB* db = *Open(kDir, &o);
  Batch* b = db->NewBatch();
  for (int i = 0; uint64_t(b->MemTableSize()) < Impl(db)->large_batch_threshold; i++) {
    ASSERT_OK(b->Set(Key(i), std::string(500, 'b')));
  }
  ASSERT_OK(db->Apply(b, nullptr));
  ASSERT_OK(b->Close());
  ASSERT_OK(Impl(db)->Flush());
  EXPECT_GE(L0Tables(db), 1);
  {
    std::lock_guard g(Impl(db)->mu.mutex);
    EXPECT_EQ(Impl(db)->mu.mem.queue.size(), 1u);
  }
  const size_t n = tabletest::RawContents(db).size();
  EXPECT_GT(n, 0u);
  ASSERT_OK(db->Close());
  db = *Open(kDir, &o);
  EXPECT_EQ(tabletest::RawContents(db).size(), n);
  ASSERT_OK(db->Close());
}

// A full disk: flush attempts back off (100 ms, then doubling), one background error is sent
// for the streak, and once space returns everything flushes and nothing is lost.
// With the disk full, a write that finds the memtables full is refused once it has waited the
// limit, with the flush's own error; it is not committed, and writes go on once a flush works.
TEST(Flush, WritesBehindAFailingFlushAreRefusedAfterTheLimit) {
  auto fs = MemFS::New();
  Events ev;
  Options o = SmallMemtables(fs, &ev);
  o.failing_flush_write_limit = std::chrono::milliseconds(20);
  DB* db = *Open(kDir, &o);
  auto rule = fs->Inject(Rule{Op::kWrite, Effect::kENOSPC, "*.sst", 1, true});
  Write(db, 0, 10, "v");
  ASSERT_OK(Impl(db)->AsyncFlush());
  // The second failure's event comes after the first failure was recorded: from then on every
  // write sees the flushes failing before it enters the commit pipeline.
  ev.WaitFor([&] { return ev.failed_ends >= 2; });

  // Each memtable holds about 250 of these: the limit of 2 memtables is reached well before.
  const std::string value(200, 'w');
  int acked = 10;
  Error refused;
  for (; acked < 5000 && !refused; acked++) {
    refused = db->Set(Key(acked), value, nullptr);
  }
  ASSERT_TRUE(refused) << "no write was refused";
  acked--;  // the last one was the refused write
  EXPECT_TRUE(platform::errors::Is(refused, ErrFlushFailing())) << refused.Message();
  EXPECT_EQ(platform::errors::Errno(refused), ENOSPC) << refused.Message();

  const int ok_before = [&] {
    std::lock_guard g(ev.mu);
    return ev.flush_ends - ev.failed_ends;
  }();
  fs->Clear(rule);
  ev.WaitFor([&] { return ev.flush_ends - ev.failed_ends > ok_before; });
  ASSERT_OK(db->Set(Key(acked + 1), value, nullptr));
  ASSERT_OK(db->Close());
  db = *Open(kDir, &o);
  auto c = tabletest::RawContents(db);
  EXPECT_EQ(c.size(), size_t(acked + 1));
  EXPECT_EQ(c.count(Key(acked)), 0u) << "the refused write was kept";
  EXPECT_EQ(c.count(Key(acked - 1)), 1u);
  EXPECT_EQ(c.count(Key(acked + 1)), 1u);
  ASSERT_OK(db->Close());
}

TEST(Flush, FailuresBackOffAndLoseNothing) {
  auto fs = MemFS::New();
  Events ev;
  Options o = SmallMemtables(fs, &ev);
  DB* db = *Open(kDir, &o);
  Write(db, 0, 500, std::string(200, 'v'));
  ASSERT_OK(Impl(db)->Flush());
  const int tables_before = L0Tables(db);

  auto rule = fs->Inject(Rule{Op::kWrite, Effect::kENOSPC, "*.sst", 1, true});
  const auto start = std::chrono::steady_clock::now();
  const int begins_before = [&] {
    std::lock_guard g(ev.mu);
    return ev.flush_begins;
  }();
  // Less than a memtable, so that writes do not stall behind the failing flush.
  Write(db, 500, 600, std::string(200, 'w'));
  ASSERT_OK(Impl(db)->AsyncFlush());
  // The first failure, then three retries after 100, 200 and 400 ms.
  ev.WaitFor([&] { return ev.failed_ends >= 4; });
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  {
    std::lock_guard g(ev.mu);
    EXPECT_EQ(ev.background_errors, 1);
    EXPECT_EQ(platform::errors::Errno(ev.last_background_error), ENOSPC)
        << ev.last_background_error.Message();
    EXPECT_GT(ev.flush_begins, begins_before);
  }
  EXPECT_EQ(L0Tables(db), tables_before);

  fs->Clear(rule);
  ev.WaitFor([&] { return ev.flush_ends > ev.failed_ends + 1; });
  ASSERT_OK(Impl(db)->Flush());
  EXPECT_GT(L0Tables(db), tables_before);
  // The failed attempts' outputs are gone.
  Impl(db)->TestOnlyWaitForCleaning();
  EXPECT_EQ(FilesWithSuffix(fs.get(), ".sst"), L0Tables(db));
  ASSERT_OK(db->Close());
  db = *Open(kDir, &o);
  auto c = tabletest::RawContents(db);
  EXPECT_EQ(c.size(), 600u);
  EXPECT_EQ(c[Key(599)], std::string(200, 'w') + Key(599));
  ASSERT_OK(db->Close());
  std::lock_guard g(ev.mu);
  EXPECT_EQ(ev.background_errors, 1);
}

// A key the comparer's validator rejects fails the flush as corruption; the version stays as
// it was and the data stays in the memtable and the log.
TEST(Flush, RejectedKeysFailTheFlushAndKeepTheVersion) {
  auto fs = MemFS::New();
  Events ev;
  Options o = SmallMemtables(fs, &ev);
  auto cmp = std::make_shared<base::Comparer>(*base::DefaultComparer());
  cmp->ValidateKey = base::ValidateKey([](std::string_view k) -> Error {
    if (k == "bad") return platform::errors::New("bad key");
    return {};
  });
  o.comparer = cmp;
  DB* db = *Open(kDir, &o);
  ASSERT_OK(db->Set("bad", "1", nullptr));
  ASSERT_OK(Impl(db)->AsyncFlush());
  ev.WaitFor([&] { return ev.background_errors > 0; });
  {
    std::lock_guard g(ev.mu);
    EXPECT_TRUE(base::IsCorruptionError(ev.last_background_error))
        << ev.last_background_error.Message();
  }
  EXPECT_EQ(L0Tables(db), 0);
  EXPECT_EQ(tabletest::RawContents(db).count("bad"), 1u);
  ASSERT_OK(db->Close());
}

// Open waits for the flush of the replayed logs and ends at its first failure, with nothing
// held; the logs still have the data for the next open.
TEST(Flush, OpenEndsAtTheFirstFailedFlush) {
  auto fs = MemFS::New();
  Options o = SmallMemtables(fs, nullptr);
  DB* db = *Open(kDir, &o);
  ASSERT_OK(db->Set("k", "v", nullptr));
  ASSERT_OK(db->Close());

  auto rule = fs->Inject(Rule{Op::kCreate, Effect::kEIO, "*.sst", 1, true});
  Result<DB*> failed = Open(kDir, &o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(platform::errors::Errno(failed.error()), EIO) << failed.error().Message();
  fs->Clear(rule);
  db = *Open(kDir, &o);
  EXPECT_EQ(tabletest::RawContents(db)["k"], "v");
  EXPECT_EQ(L0Tables(db), 1);
  ASSERT_OK(db->Close());
}

// A crash after a flush wrote its table but before its edit reached the MANIFEST: the next
// open finds every acknowledged write in the log, deletes the orphan and flushes again.
TEST(Flush, ACrashBeforeTheEditLeavesOnlyAnOrphan) {
  auto fs = MemFS::New();
  Options o = SmallMemtables(fs, nullptr);
  DB* db = *Open(kDir, &o);
  Write(db, 0, 50, "v");
  ASSERT_OK(db->Set(Key(50), "synced", nullptr));
  auto stall = fs->Inject(Rule{Op::kWrite, Effect::kStall, "*MANIFEST*", 1});
  ASSERT_OK(Impl(db)->AsyncFlush());
  fs->WaitStalled(stall);
  auto crashed = fs->Crash({.writes = vfs::vfstest::CrashOptions::Writes::kDropAll});
  fs->Clear(stall);
  ASSERT_OK(db->Close());

  const std::vector<std::string> orphans = Names(crashed.get(), ".sst");
  ASSERT_EQ(orphans.size(), 1u);
  Options co = SmallMemtables(crashed, nullptr);
  db = *Open(kDir, &co);
  auto c = tabletest::RawContents(db);
  EXPECT_EQ(c[Key(50)], "synced");
  Impl(db)->TestOnlyWaitForCleaning();
  for (const std::string& n : Names(crashed.get(), ".sst")) EXPECT_NE(n, orphans[0]);
  EXPECT_EQ(L0Tables(db), 1);
  ASSERT_OK(db->Close());
}

// A delayed flush: a timer that fires rotates a still-mutable memtable and flushes it; one
// still pending when the store closes is stopped with it.
TEST(Flush, DelayedFlushes) {
  auto fs = MemFS::New();
  Events ev;
  Options o = SmallMemtables(fs, &ev);
  o.flush_delay_delete_range = std::chrono::milliseconds(1);
  DB* db = *Open(kDir, &o);
  ASSERT_OK(db->DeleteRange("a", "b", nullptr));
  ev.WaitFor([&] { return ev.flush_ends > 0; });
  EXPECT_EQ(L0Tables(db), 1);
  ASSERT_OK(db->Close());

  o.flush_delay_delete_range = std::chrono::hours(1);
  db = *Open(kDir, &o);
  ASSERT_OK(db->DeleteRange("c", "d", nullptr));
  ASSERT_OK(db->Close());  // returns without waiting for the hour
}

}  // namespace
}  // namespace varnel
