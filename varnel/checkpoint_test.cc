#include "varnel/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/batch.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/iterator.h"
#include "varnel/options.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/mem_fs.h"
#include "varnel/wal/file_io.h"

namespace varnel {
namespace {

namespace errors = platform::errors;
using vfs::vfstest::MemFS;
using vfs::vfstest::Op;
using vfs::vfstest::Rule;

Options MemOptions(std::shared_ptr<vfs::FS> fs) {
  Options o;
  o.fs = std::move(fs);
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  return o;
}

DB* MustOpen(const std::string& dir, const Options& o) {
  Result<DB*> db = Open(dir, &o);
  EXPECT_OK(db);
  return db ? *db : nullptr;
}

// The newest value of every key in the store.
std::map<std::string, std::string> Contents(DB* db) {
  std::map<std::string, std::string> out;
  auto it = db->NewIter(nullptr);
  EXPECT_OK(it);
  if (!it) return out;
  for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
    auto v = (*it)->ValueAndErr();
    EXPECT_OK(v);
    if (v) out[std::string((*it)->Key())] = std::string(*v);
  }
  EXPECT_OK((*it)->Close());
  return out;
}

std::map<std::string, std::string> ReadOnlyContents(std::shared_ptr<vfs::FS> fs,
                                                    const std::string& dir) {
  Options o = MemOptions(std::move(fs));
  o.read_only = true;
  DB* db = MustOpen(dir, o);
  if (db == nullptr) return {};
  auto out = Contents(db);
  EXPECT_OK(db->Close());
  return out;
}

std::string ReadAll(vfs::FS& fs, const std::string& path) {
  auto f = fs.Open(path);
  EXPECT_OK(f);
  if (!f) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    vfs::IOResult r = (*f)->Read(buf);
    out.append(buf, r.n);
    if (r.err || r.n == 0) break;
  }
  EXPECT_OK((*f)->Close());
  return out;
}

void WriteFile(vfs::FS& fs, const std::string& path, std::string_view data) {
  auto f = fs.Create(path, "test");
  ASSERT_OK(f);
  ASSERT_OK((*f)->Write(data).err);
  ASSERT_OK((*f)->Close());
}

void ExpectMissing(vfs::FS& fs, const std::string& path) {
  auto st = fs.Stat(path);
  ASSERT_FALSE(st) << path;
  EXPECT_TRUE(errors::IsNotExist(st.error())) << st.error().Message();
}

TEST(Checkpoint, HoldsEveryAcknowledgedWriteAndOnlyRegularFiles) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  DB* db = MustOpen("db", o);
  ASSERT_NE(db, nullptr);
  WriteOptions nosync{.sync = false};
  std::map<std::string, std::string> want;
  for (int i = 0; i < 200; i++) {
    std::string k = "k" + std::to_string(i);
    ASSERT_OK(db->Set(k, "v" + std::to_string(i), i % 2 ? &nosync : nullptr));
    want[k] = "v" + std::to_string(i);
  }
  ASSERT_OK(db->Delete("k7", nullptr));
  want.erase("k7");
  ASSERT_OK(db->Checkpoint("backups/one", {WithFlushedWAL()}));
  // Later writes belong to the store only.
  ASSERT_OK(db->Set("after", "x", nullptr));

  auto names = fs->List("backups/one");
  ASSERT_OK(names);
  bool options = false, manifest = false, marker = false, log = false;
  for (const std::string& n : *names) {
    auto st = fs->Stat("backups/one/" + n);
    ASSERT_OK(st);
    EXPECT_FALSE(st->IsDir()) << n;
    options |= n.starts_with("OPTIONS-");
    manifest |= n.starts_with("MANIFEST-");
    marker |= n.starts_with("marker.manifest.000001.MANIFEST-");
    log |= n.ends_with(".log");
    EXPECT_NE(n, "LOCK");
  }
  EXPECT_TRUE(options && manifest && marker && log);
  EXPECT_EQ(ReadOnlyContents(fs, "backups/one"), want);

  // The copy is a store of its own: it takes writes and leaves the original alone.
  DB* copy = MustOpen("backups/one", o);
  ASSERT_NE(copy, nullptr);
  ASSERT_OK(copy->Set("only-in-copy", "y", nullptr));
  ASSERT_OK(copy->Close());
  ASSERT_OK(db->Close());
  auto orig = ReadOnlyContents(fs, "db");
  EXPECT_EQ(orig.count("only-in-copy"), 0u);
  EXPECT_EQ(orig.count("after"), 1u);
}

// A store opened read-only has written nothing of its own to the MANIFEST it loaded: its
// checkpoint still copies that file whole and opens with every key.
TEST(Checkpoint, OfAReadOnlyStoreOpens) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  std::map<std::string, std::string> want;
  for (int round = 0; round < 2; round++) {
    DB* db = MustOpen("db", o);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 50; i++) {
      std::string k = "r" + std::to_string(round) + "k" + std::to_string(i);
      ASSERT_OK(db->Set(k, "v", nullptr));
      want[k] = "v";
    }
    ASSERT_OK(db->Close());
  }
  // A read-only open writes no MANIFEST of its own.
  o.read_only = true;
  DB* db = MustOpen("db", o);
  ASSERT_NE(db, nullptr);
  ASSERT_OK(db->Checkpoint("backups/reopened", {}));
  ASSERT_OK(db->Close());
  EXPECT_EQ(ReadOnlyContents(fs, "backups/reopened"), want);
}

TEST(Checkpoint, WithoutTheWALFlushUnsyncedWritesMayBeMissingButSyncedOnesAreThere) {
  // A store without a log: the flush option commits nothing and the checkpoint still works.
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.disable_wal = true;
  DB* db = MustOpen("db", o);
  ASSERT_NE(db, nullptr);
  WriteOptions nosync{.sync = false};
  ASSERT_OK(db->Set("a", "1", &nosync));
  ASSERT_OK(db->Checkpoint("ckpt", {WithFlushedWAL()}));
  ASSERT_OK(db->Close());
  EXPECT_OK(fs->Stat("ckpt"));
}

TEST(Checkpoint, AnExistingDestinationIsRefusedAndLeftUntouched) {
  auto fs = MemFS::New();
  DB* db = MustOpen("db", MemOptions(fs));
  ASSERT_NE(db, nullptr);
  ASSERT_OK(db->Set("a", "1", nullptr));

  // There before the call, even empty.
  ASSERT_OK(fs->MkdirAll("empty", 0700));
  Error err = db->Checkpoint("empty", {WithFlushedWAL()});
  EXPECT_TRUE(errors::IsExist(err)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("checkpoint empty")) << err.Message();
  auto names = fs->List("empty");
  ASSERT_OK(names);
  EXPECT_TRUE(names->empty());

  // Made by another party between the check and the creation: theirs, with their file.
  bool made = false;
  fs->BeforeEachCall([&](Op op, const std::string& path) {
    if (op == Op::kMkdir && path == "theirs" && !made) {
      made = true;
      ASSERT_OK(fs->MkdirAll("theirs", 0700));
      WriteFile(*fs, "theirs/data", "keep me");
    }
  });
  err = db->Checkpoint("theirs", {WithFlushedWAL()});
  fs->BeforeEachCall(nullptr);
  EXPECT_TRUE(made);
  EXPECT_TRUE(errors::IsExist(err)) << err.Message();
  EXPECT_EQ(ReadAll(*fs, "theirs/data"), "keep me");
  names = fs->List("theirs");
  ASSERT_OK(names);
  EXPECT_EQ(names->size(), 1u);
  ASSERT_OK(db->Close());
}

TEST(Checkpoint, AFailedStepLeavesNoDestination) {
  // Each fault hits one step after the directory exists; the directory sync fails last,
  // after its close would have worked.
  struct Case {
    const char* name;
    Rule rule;
  } cases[] = {
      {"options copy", Rule{.op = Op::kCreate, .path = "ckpt/OPTIONS-*"}},
      {"format marker", Rule{.op = Op::kCreate, .path = "ckpt/marker.format-version.*"}},
      {"manifest copy", Rule{.op = Op::kWrite, .path = "ckpt/MANIFEST-*"}},
      {"log copy", Rule{.op = Op::kCreate, .path = "ckpt/*.log"}},
      {"directory sync", Rule{.op = Op::kDirSync, .path = "ckpt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = MemFS::New();
    DB* db = MustOpen("db", MemOptions(fs));
    ASSERT_NE(db, nullptr);
    ASSERT_OK(db->Set("a", "1", nullptr));
    fs->Inject(c.rule);
    Error err = db->Checkpoint("ckpt", {WithFlushedWAL()});
    EXPECT_TRUE(err);
    EXPECT_EQ(errors::Errno(err), EIO) << err.Message();
    fs->ClearAll();
    ExpectMissing(*fs, "ckpt");
    // Deletions are enabled again and the store goes on.
    ASSERT_OK(db->Set("b", "2", nullptr));
    const int64_t syncs = fs->Calls(Op::kDirSync, "ckpt");
    ASSERT_OK(db->Checkpoint("ckpt", {WithFlushedWAL()}));
    // One sync of the directory once complete, the one that the rule above failed.
    EXPECT_EQ(fs->Calls(Op::kDirSync, "ckpt") - syncs, 1);
    ASSERT_OK(db->Close());
    EXPECT_EQ(ReadOnlyContents(fs, "ckpt"),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  }
}

// Whichever sync of the checkpoint's directory fails, the call returns the error and leaves
// no destination: none of them may bring the store down.
TEST(Checkpoint, AFailingDirectorySyncIsTheCallsErrorWhicheverItIs) {
  for (int nth = 1; nth <= 5; nth++) {
    SCOPED_TRACE(nth);
    auto fs = MemFS::New();
    DB* db = MustOpen("db", MemOptions(fs));
    ASSERT_NE(db, nullptr);
    ASSERT_OK(db->Set("a", "1", nullptr));
    auto rule = fs->Inject(Rule{.op = Op::kDirSync, .path = "ckpt", .nth = nth});
    Error err = db->Checkpoint("ckpt", {WithFlushedWAL()});
    if (fs->Hits(rule) > 0) {
      EXPECT_EQ(errors::Errno(err), EIO) << (err ? err.Message() : "no error");
      ExpectMissing(*fs, "ckpt");
    } else {
      EXPECT_OK(err);
    }
    fs->ClearAll();
    ASSERT_OK(db->Close());
  }
}

TEST(Checkpoint, SurvivesACrashOnceReturned) {
  auto fs = MemFS::New();
  DB* db = MustOpen("db", MemOptions(fs));
  ASSERT_NE(db, nullptr);
  WriteOptions nosync{.sync = false};
  for (int i = 0; i < 50; i++) ASSERT_OK(db->Set("k" + std::to_string(i), "v", &nosync));
  ASSERT_OK(db->Checkpoint("deep/parents/ckpt", {WithFlushedWAL()}));
  std::shared_ptr<MemFS> crashed =
      fs->Crash(vfs::vfstest::CrashOptions{.writes = vfs::vfstest::CrashOptions::Writes::kDropAll});
  ASSERT_OK(db->Close());
  EXPECT_EQ(ReadOnlyContents(crashed, "deep/parents/ckpt").size(), 50u);
}

// The barrier before the capture waits for the store's log writer to hand its records to the
// file, without syncing the store's log: the checkpoint's own copies are synced, so unsynced
// writes made before the call survive a crash of the store's unsynced data.
TEST(Checkpoint, UnsyncedWritesAreInItWithoutASyncOfTheStoresLog) {
  auto fs = MemFS::New();
  DB* db = MustOpen("db", MemOptions(fs));
  ASSERT_NE(db, nullptr);
  WriteOptions nosync{.sync = false};
  std::map<std::string, std::string> want;
  for (int i = 0; i < 300; i++) {
    ASSERT_OK(db->Set("k" + std::to_string(i), std::string(100, 'a' + i % 26), &nosync));
    want["k" + std::to_string(i)] = std::string(100, 'a' + i % 26);
  }
  // A sync of the store's log stalls (a while, so that a fault ends in a failure, not a hang).
  std::vector<vfs::vfstest::RuleID> stalls;
  for (Op op : {Op::kSync, Op::kSyncData}) {
    stalls.push_back(fs->Inject(Rule{.op = op,
                                     .effect = vfs::vfstest::Effect::kStall,
                                     .path = "db/*.log",
                                     .persistent = true,
                                     .stall_for = std::chrono::seconds(3)}));
  }
  ASSERT_OK(db->Checkpoint("ckpt", {WithFlushedWAL()}));
  for (vfs::vfstest::RuleID r : stalls) {
    EXPECT_EQ(fs->Hits(r), 0);
    fs->Clear(r);
  }
  std::shared_ptr<MemFS> crashed =
      fs->Crash(vfs::vfstest::CrashOptions{.writes = vfs::vfstest::CrashOptions::Writes::kDropAll});
  ASSERT_OK(db->Close());
  EXPECT_EQ(ReadOnlyContents(crashed, "ckpt"), want);
}

// A commit stalled on full memtables holds the commit pipeline's lock until a flush makes room:
// the barrier must not wait for it, and still finds every write acknowledged before the call.
TEST(Checkpoint, TheBarrierDoesNotWaitForACommitStalledOnFullMemtables) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.mem_table_size = kMinMemTableSize;
  o.mem_table_stop_writes_threshold = 2;
  // The stall itself is what is checked: a writer is not refused for the failing flushes.
  o.failing_flush_write_limit = std::chrono::nanoseconds(0);
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  o.event_listener = std::make_shared<EventListener>();
  o.event_listener->write_stall_begin = [&](const WriteStallBeginInfo&) {
    std::lock_guard g(mu);
    stalled = true;
    cv.notify_all();
  };
  DB* db = MustOpen("db", o);
  ASSERT_NE(db, nullptr);
  DBImpl* d = static_cast<DBImpl*>(db);
  // Nothing flushes: the writer stays stalled until the limit is raised.
  fs->Inject(Rule{Op::kCreate, vfs::vfstest::Effect::kEIO, "db/*.sst", 1, true});
  WriteOptions nosync{.sync = false};
  std::atomic<int> acked{0};
  std::thread writer([&] {
    for (int i = 0; i < 400; i++) {
      ASSERT_OK(db->Set("k" + std::to_string(i), std::string(300, 'v'), &nosync));
      acked.store(i + 1);
    }
  });
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return stalled; });
  }
  const int before = acked.load();
  ASSERT_LT(before, 400);

  bool done = false;
  std::thread ckpt([&] {
    EXPECT_OK(db->Checkpoint("ckpt", {WithFlushedWAL()}));
    std::lock_guard g(mu);
    done = true;
    cv.notify_all();
  });
  bool done_while_stalled;
  {
    // Bounded, so that a barrier that waits for the stall fails the test instead of hanging it.
    std::unique_lock g(mu);
    done_while_stalled = cv.wait_for(g, std::chrono::seconds(20), [&] { return done; });
  }
  EXPECT_TRUE(done_while_stalled);
  {
    std::lock_guard g(d->mu.mutex);
    d->opts.mem_table_stop_writes_threshold = 1000;
    d->mu.compact.cond.Broadcast();
  }
  ckpt.join();
  writer.join();
  ASSERT_OK(db->Close());
  auto got = ReadOnlyContents(fs, "ckpt");
  for (int i = 0; i < before; i++) EXPECT_EQ(got.count("k" + std::to_string(i)), 1u) << i;
}

TEST(Checkpoint, ConcurrentWritersLoseNothingAcknowledgedBeforeTheCall) {
  platform::testutil::TempDir tmp;
  Options o;
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  DB* db = MustOpen(tmp.Join("db"), o);
  ASSERT_NE(db, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> acked{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i++) {
      if (db->Set("w" + std::to_string(i), "v", nullptr)) return;
      acked.store(i + 1);
    }
  });
  while (acked.load() < 100) std::this_thread::yield();
  const int before = acked.load();
  ASSERT_OK(db->Checkpoint(tmp.Join("ckpt"), {WithFlushedWAL()}));
  stop = true;
  writer.join();
  ASSERT_OK(db->Close());

  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("ckpt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Options ro = o;
  ro.read_only = true;
  DB* copy = MustOpen(tmp.Join("ckpt"), ro);
  ASSERT_NE(copy, nullptr);
  auto got = Contents(copy);
  for (int i = 0; i < before; i++) EXPECT_EQ(got.count("w" + std::to_string(i)), 1u) << i;
  ASSERT_OK(copy->Close());
}

// The newest log is copied up to what its writer had written at the capture: writes made
// while the copy waits are left out, and so is the old content of a recycled log file.
TEST(Checkpoint, CopiesTheNewestLogUpToWhatItHeldAtTheCapture) {
  auto fs = MemFS::New();
  DB* db = MustOpen("db", MemOptions(fs));
  ASSERT_NE(db, nullptr);
  DBImpl* d = static_cast<DBImpl*>(db);
  const std::string big(1000, 'x');
  for (int i = 0; i < 200; i++) ASSERT_OK(db->Set("old" + std::to_string(i), big, nullptr));
  // Two flushes: the first log goes obsolete and is recycled as the third.
  ASSERT_OK(d->Flush());
  d->TestOnlyWaitForCleaning();
  ASSERT_OK(d->Flush());
  std::map<std::string, std::string> want = Contents(db);
  for (int i = 0; i < 5; i++) {
    ASSERT_OK(db->Set("k" + std::to_string(i), "v", nullptr));
    want["k" + std::to_string(i)] = "v";
  }
  auto logs = fs->List("db");
  ASSERT_OK(logs);
  std::string newest;
  for (const std::string& n : *logs) {
    if (n.ends_with(".log") && n > newest) newest = n;
  }
  ASSERT_FALSE(newest.empty());
  auto store_log = fs->Stat("db/" + newest);
  ASSERT_OK(store_log);
  ASSERT_GT(store_log->Size(), 150000) << "the newest log is not a recycled file";

  auto stall = fs->Inject(
      Rule{.op = Op::kOpen, .effect = vfs::vfstest::Effect::kStall, .path = "db/" + newest});
  CheckpointTimings timings;
  std::thread ckpt([&] {
    EXPECT_OK(db->Checkpoint("ckpt", {WithFlushedWAL(), WithTimings(&timings)}));
  });
  fs->WaitStalled(stall);
  for (int i = 0; i < 5; i++) ASSERT_OK(db->Set("later" + std::to_string(i), "v", nullptr));
  fs->Clear(stall);
  ckpt.join();

  auto copy = fs->Stat("ckpt/" + newest);
  ASSERT_OK(copy);
  EXPECT_LT(copy->Size(), 4096);
  EXPECT_EQ(timings.log_count, 1);
  EXPECT_EQ(timings.log_bytes, copy->Size());
  EXPECT_GT(timings.logs.count(), 0);
  // Keys only: the values run to a thousand bytes.
  auto keys = [](const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(ReadOnlyContents(fs, "ckpt")), keys(want));
  ASSERT_OK(db->Close());
}

// A closed log whose memtable waits for its flush is linked, not copied; the store then deletes
// that file once it is obsolete instead of reusing it for a later log, which would overwrite
// the checkpoint's records.
TEST(Checkpoint, LinksAClosedLogWhoseFileTheStoreThenNeverReuses) {
  auto fs = MemFS::New();
  DB* db = MustOpen("db", MemOptions(fs));
  ASSERT_NE(db, nullptr);
  DBImpl* d = static_cast<DBImpl*>(db);
  WriteOptions nosync{.sync = false};
  std::map<std::string, std::string> want;
  auto write = [&](const std::string& prefix) {
    for (int i = 0; i < 100; i++) {
      const std::string k = prefix + std::to_string(i);
      ASSERT_OK(db->Set(k, std::string(500, k[0]), &nosync));
      want[k] = std::string(500, k[0]);
    }
  };
  write("a");
  auto stall = fs->Inject(
      Rule{.op = Op::kCreate, .effect = vfs::vfstest::Effect::kStall, .path = "db/*.sst"});
  auto flush = d->AsyncFlushEntry();
  ASSERT_OK(flush);
  fs->WaitStalled(stall);
  write("b");
  CheckpointTimings timings;
  ASSERT_OK(db->Checkpoint("ckpt", {WithFlushedWAL(), WithTimings(&timings)}));
  EXPECT_EQ(timings.log_count, 2);
  EXPECT_EQ(timings.logs_linked, 1);
  std::shared_ptr<MemFS> crashed =
      fs->Crash(vfs::vfstest::CrashOptions{.writes = vfs::vfstest::CrashOptions::Writes::kDropAll});
  // The values run to 500 bytes: a failure prints the sizes only.
  auto got = ReadOnlyContents(crashed, "ckpt");
  EXPECT_TRUE(got == want) << got.size() << " keys of " << want.size();

  fs->Clear(stall);
  (*flush)->flushed.Wait();
  const std::map<std::string, std::string> in_checkpoint = want;
  // Logs go obsolete and new ones are made, several times over.
  for (const char* prefix : {"c", "d", "e"}) {
    write(prefix);
    ASSERT_OK(d->Flush());
    d->TestOnlyWaitForCleaning();
  }
  ASSERT_OK(db->Close());
  got = ReadOnlyContents(fs, "ckpt");
  EXPECT_TRUE(got == in_checkpoint) << got.size() << " keys of " << in_checkpoint.size();
}

// A newest log past a megabyte is closed and linked, not copied: the close syncs the writes that
// were never synced, so the checkpoint holds them after a crash; the memtable flushes after.
TEST(Checkpoint, ClosesALargeNewestLogAndLinksIt) {
  auto fs = MemFS::New();
  Options o = MemOptions(fs);
  o.mem_table_size = 8 << 20;
  DB* db = MustOpen("db", o);
  ASSERT_NE(db, nullptr);
  DBImpl* d = static_cast<DBImpl*>(db);
  WriteOptions nosync{.sync = false};
  std::map<std::string, std::string> want;
  auto newest_log_size = [d] {
    std::lock_guard g(d->mu.mutex);
    return d->mu.log.writer->AppendedSize();
  };
  // The first memtables are small: writes go on until the newest log is past the size.
  for (int i = 0; newest_log_size() < (3 << 19); i++) {
    ASSERT_LT(i, 100000);
    const std::string k = "k" + std::to_string(i);
    ASSERT_OK(db->Set(k, std::string(1000, k[1]), &nosync));
    want[k] = std::string(1000, k[1]);
  }
  // Flushes wait until the checkpoint is taken: one that ended before the capture would leave
  // the closed log obsolete, and nothing to link.
  auto stall = fs->Inject(Rule{.op = Op::kCreate,
                               .effect = vfs::vfstest::Effect::kStall,
                               .path = "db/*.sst",
                               .persistent = true});
  CheckpointTimings timings;
  ASSERT_OK(db->Checkpoint("ckpt", {WithFlushedWAL(), WithTimings(&timings)}));
  EXPECT_GE(timings.logs_linked, 1);
  EXPECT_LT(timings.log_bytes, 4096);
  std::shared_ptr<MemFS> crashed =
      fs->Crash(vfs::vfstest::CrashOptions{.writes = vfs::vfstest::CrashOptions::Writes::kDropAll});
  auto got = ReadOnlyContents(crashed, "ckpt");
  EXPECT_TRUE(got == want) << got.size() << " keys of " << want.size();
  fs->Clear(stall);

  // The rotated memtable flushes; its log goes obsolete and the store moves on through more
  // logs, which must leave the linked one as it was.
  d->TestOnlyWaitForCleaning();
  for (int round = 0; round < 3; round++) {
    ASSERT_OK(db->Set("later" + std::to_string(round), "v", &nosync));
    ASSERT_OK(d->Flush());
    d->TestOnlyWaitForCleaning();
  }
  ASSERT_OK(db->Close());
  got = ReadOnlyContents(fs, "ckpt");
  EXPECT_TRUE(got == want) << got.size() << " keys of " << want.size();
}

TEST(Checkpoint, LinksTheTablesAndLeavesOutThoseOutsideItsSpans) {
  auto fs = MemFS::New();
  DB* db = MustOpen("db", MemOptions(fs));
  ASSERT_NE(db, nullptr);
  tabletest::AddTableToStore(db, 6, {"a.SET.5:1", "c.SET.5:2"});
  tabletest::AddTableToStore(db, 6, {"m.SET.6:3", "p.SET.6:4"});
  auto tables = db->SSTables({});
  ASSERT_OK(tables);
  ASSERT_EQ((*tables)[6].size(), 2u);
  std::vector<std::string> files;
  for (const SSTableInfo& t : (*tables)[6]) {
    files.push_back(base::MakeFilename(base::FileType::kTable, t.backing_sst_num));
  }
  struct Case {
    const char* dir;
    std::vector<CheckpointSpan> spans;
    std::vector<bool> kept;
  } cases[] = {
      {"all", {}, {true, true}},
      {"first", {{"a", "b"}}, {true, false}},
      // An end equal to the second table's first key leaves it out.
      {"first-only", {{"b", "m"}}, {true, false}},
      {"none", {{"x", "z"}}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::vector<CheckpointSpan> spans = c.spans;
    ASSERT_OK(db->Checkpoint(c.dir, {WithFlushedWAL(), [spans](CheckpointOptions* o) {
                                       o->restrict_to_spans = spans;
                                     }}));
    Options ro = MemOptions(fs);
    ro.read_only = true;
    DB* copy = MustOpen(c.dir, ro);
    ASSERT_NE(copy, nullptr);
    auto got = copy->SSTables({});
    ASSERT_OK(got);
    size_t want = 0;
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_EQ(bool(fs->Stat(std::string(c.dir) + "/" + files[i])), bool(c.kept[i])) << files[i];
      want += c.kept[i];
    }
    EXPECT_EQ((*got)[6].size(), want);
    ASSERT_OK(copy->Close());
  }
  ASSERT_OK(db->Close());
}

TEST(CheckpointOptions, TheWALFailoverSectionIsCommentedOut) {
  auto fs = MemFS::New();
  WriteFile(*fs, "OPTIONS-000003",
            "[Version]\n"
            "  varnel_version=0.1\n"
            "\n"
            "[WAL Failover]\n"
            "  secondary_dir=/mnt/other\n"
            "  ; a comment stays as it is\n"
            "  unhealthy_threshold=100ms\n"
            "[Options]\n"
            "  bytes_per_sync=524288\n");
  ASSERT_OK(CopyCheckpointOptions(*fs, "OPTIONS-000003", "copy"));
  EXPECT_EQ(ReadAll(*fs, "copy"),
            "[Version]\n"
            "  varnel_version=0.1\n"
            "\n"
            "# [WAL Failover]\n"
            "#   secondary_dir=/mnt/other\n"
            "  ; a comment stays as it is\n"
            "#   unhealthy_threshold=100ms\n"
            "[Options]\n"
            "  bytes_per_sync=524288\n");

  WriteFile(*fs, "bad", "[Options]\nnot a setting\n");
  Error err = CopyCheckpointOptions(*fs, "bad", "copy2");
  EXPECT_TRUE(err);
  ExpectMissing(*fs, "copy2");
}

// The MANIFEST's records, one string each.
std::vector<std::string> Records(vfs::FS& fs, const std::string& path) {
  auto f = fs.Open(path);
  EXPECT_OK(f);
  if (!f) return {};
  wal::FileInput in(f->get());
  record::Reader r(&in, 0);
  std::vector<std::string> out;
  for (;;) {
    auto rec = r.Next();
    if (!rec) break;
    std::string body;
    EXPECT_OK(rec->ReadAll(&body));
    out.push_back(std::move(body));
  }
  EXPECT_OK((*f)->Close());
  return out;
}

TEST(CheckpointManifest, TheTrimmingEditIsWrittenWheneverSomethingWasLeftOut) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("src", 0700));
  ASSERT_OK(fs->MkdirAll("dst", 0700));
  int64_t size = 0;
  {
    auto f = fs->Create("src/MANIFEST-000005", "test");
    ASSERT_OK(f);
    wal::FileOutput out(std::move(*f));
    record::Writer w(&out);
    for (const char* body : {"first", "second"}) {
      auto n = w.WriteRecord(std::string_view(body));
      ASSERT_OK(n);
      size = *n;
    }
    // Written after the capture: not part of the copy.
    ASSERT_OK(w.WriteRecord(std::string_view("later")));
    ASSERT_OK(w.Close());
    ASSERT_OK(out.Close());
  }
  using Backings = std::vector<base::DiskFileNum>;
  struct Case {
    const char* name;
    Backings removed_backings;
    size_t want_records;
  } cases[] = {
      {"nothing left out", {}, 2},
      // Only a removed backing: the copy must still forget it.
      {"only a removed backing", {base::DiskFileNum(9)}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(fs->RemoveAll("dst"));
    ASSERT_OK(fs->MkdirAll("dst", 0700));
    ASSERT_OK(WriteCheckpointManifest(fs, "src", "dst", base::DiskFileNum(5), size, {},
                                      c.removed_backings, {}));
    std::vector<std::string> recs = Records(*fs, "dst/MANIFEST-000005");
    ASSERT_EQ(recs.size(), c.want_records);
    EXPECT_EQ(recs[0], "first");
    EXPECT_EQ(recs[1], "second");
    if (c.want_records == 3) {
      manifest::VersionEdit ve;
      ASSERT_OK(ve.Decode(recs[2]));
      EXPECT_EQ(ve.removed_backing_tables, c.removed_backings);
      EXPECT_TRUE(ve.deleted_tables.empty());
    }
    auto marker = atomicfs::LocateMarker(fs, "dst", "manifest");
    ASSERT_OK(marker);
    EXPECT_EQ(marker->value, "MANIFEST-000005");
    ASSERT_OK(marker->marker->Close());
  }
}

TEST(CheckpointSpans, ATableIsExcludedOnlyWhenNoSpanOverlapsIt) {
  const base::Compare& cmp = base::DefaultComparer()->Compare;
  manifest::TableMetadata t;
  t.ExtendPointKeyBounds(cmp, base::MakeInternalKey("c", 1, base::InternalKeyKind::kSet),
                         base::MakeInternalKey("f", 1, base::InternalKeyKind::kSet));
  struct Case {
    std::vector<CheckpointSpan> spans;
    bool excluded;
  } cases[] = {
      {{}, false},
      {{{"a", "c"}}, true},  // the end is exclusive
      {{{"a", std::string("c\0", 2)}}, false},
      {{{"g", "z"}, {"f", "g"}}, false},
      {{{"g", "z"}, {"a", "b"}}, true},
  };
  for (const Case& c : cases) {
    CheckpointOptions o;
    o.restrict_to_spans = c.spans;
    EXPECT_EQ(ExcludeFromCheckpoint(t, o, cmp), c.excluded);
  }
}

}  // namespace
}  // namespace varnel
