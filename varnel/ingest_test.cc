#include "varnel/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/excise.h"
#include "varnel/ingested_flushable.h"
#include "varnel/internal/base/error.h"
#include "varnel/iterator_test_util.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/objstorage/remote/mem_storage.h"
#include "varnel/options.h"
#include "varnel/record/record.h"
#include "varnel/scan_internal.h"
#include "varnel/snapshot.h"
#include "varnel/sstable/writer.h"
#include "varnel/vfs/vfstest/mem_fs.h"
#include "varnel/wal/file_io.h"

namespace varnel {
namespace {

using vfs::vfstest::MemFS;
using vfs::vfstest::Op;
using vfs::vfstest::Rule;

constexpr const char* kDir = "db";

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

void WaitForQueuedIngestsOf(DB* db) {
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  auto queued = [&] {
    for (const auto& e : d->mu.mem.queue) {
      if (dynamic_cast<IngestedFlushable*>(e->flushable.get()) != nullptr) return true;
    }
    return false;
  };
  while (queued()) d->mu.compact.cond.Wait(d->mu.mutex);
}

// One table file outside the store: points "k=v", and range deletions "[s,e)" as {s, e}.
struct TableSpec {
  std::string name;
  std::vector<std::pair<std::string, std::string>> sets;
  std::vector<std::pair<std::string, std::string>> range_dels;
};

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(fs->MkdirAll("ext", 0700));
    opts.fs = fs;
    opts.format_major_version = FormatMajorVersion::kNewest;
    opts.mem_table_stop_writes_threshold = 4;  // the storage layer's
    // The tests look at where ingestion puts tables; compactions would move them on.
    opts.disable_automatic_compactions = true;
    static base::NoopLoggerAndTracer quiet;
    opts.logger = &quiet;
    opts.event_listener = std::make_shared<EventListener>();
    opts.event_listener->table_created = [this](const TableCreateInfo& i) {
      std::lock_guard g(events_mu);
      created.push_back(i);
    };
    opts.event_listener->table_ingested = [this](const TableIngestInfo& i) {
      std::lock_guard g(events_mu);
      ingested.push_back(i);
    };
    db = MustOpen();
  }
  void TearDown() override {
    if (db != nullptr) {
      EXPECT_OK(db->Close());
    }
  }

  DB* MustOpen() {
    Result<DB*> r = Open(kDir, &opts);
    EXPECT_OK(r);
    return r ? *r : nullptr;
  }
  void Reopen() {
    ASSERT_OK(db->Close());
    db = MustOpen();
    ASSERT_NE(db, nullptr);
  }

  std::string Write(const TableSpec& spec) {
    const std::string path = "ext/" + spec.name;
    auto f = fs->Create(path, {});
    EXPECT_OK(f);
    sstable::WriterOptions o;
    o.comparer = base::DefaultComparer();
    o.table_format = sstable::TableFormat::kVarnelV5;
    sstable::Writer w(objstorage::objstorageprovider::NewFileWritable(std::move(*f)), o);
    for (const auto& [k, v] : spec.sets) EXPECT_OK(w.Set(k, v));
    for (const auto& [s, e] : spec.range_dels) EXPECT_OK(w.DeleteRange(s, e));
    EXPECT_OK(w.Close());
    return path;
  }

  // Table numbers per level of the current version, "L6:[5 6]" style, shallow first.
  std::string Shape() {
    std::string out;
    DBImpl* d = Impl(db);
    std::lock_guard g(d->mu.mutex);
    const manifest::Version* v = d->mu.versions->CurrentVersion();
    for (int level = 0; level < manifest::kNumLevels; level++) {
      if (v->levels[level].Empty()) continue;
      out += (out.empty() ? "L" : " L") + std::to_string(level) + ":";
      v->levels[level].All([&](manifest::TableMetadata* t) {
        out += " " + std::to_string(uint64_t(t->table_num));
        return true;
      });
    }
    return out;
  }
  int LevelOf(std::string_view smallest_key) {
    DBImpl* d = Impl(db);
    std::lock_guard g(d->mu.mutex);
    const manifest::Version* v = d->mu.versions->CurrentVersion();
    int found = -1;
    for (int level = 0; level < manifest::kNumLevels; level++) {
      v->levels[level].All([&](manifest::TableMetadata* t) {
        if (t->Smallest().user_key == smallest_key) found = level;
        return true;
      });
    }
    return found;
  }
  // The ingested flushables in the queue.
  std::vector<IngestedFlushable*> QueuedIngests() {
    std::vector<IngestedFlushable*> out;
    DBImpl* d = Impl(db);
    std::lock_guard g(d->mu.mutex);
    for (const auto& e : d->mu.mem.queue) {
      if (auto* f = dynamic_cast<IngestedFlushable*>(e->flushable.get())) out.push_back(f);
    }
    return out;
  }
  std::vector<std::string> StoreTables() {
    std::vector<std::string> out;
    auto names = fs->List(kDir);
    EXPECT_OK(names);
    for (const std::string& n : *names) {
      if (n.ends_with(".sst")) out.push_back(n);
    }
    return out;
  }
  bool Exists(const std::string& path) { return fs->Open(path, {}).has_value(); }
  size_t TablesInVersion() {
    size_t n = 0;
    DBImpl* d = Impl(db);
    std::lock_guard g(d->mu.mutex);
    for (const auto& l : d->mu.versions->CurrentVersion()->levels) n += size_t(l.Len());
    return n;
  }
  // Every key of the store with its value, through the store's iterator.
  std::map<std::string, std::string> Contents() { return itertest::Contents(db); }
  // What the checkpoint in dir holds, opened read-only with the store's options.
  std::map<std::string, std::string> CheckpointContents(const std::string& dir) {
    Options o = opts;
    o.read_only = true;
    Result<DB*> c = Open(dir, &o);
    EXPECT_OK(c);
    if (!c) return {};
    std::map<std::string, std::string> out = itertest::Contents(*c);
    EXPECT_OK((*c)->Close());
    return out;
  }
  // Waits until no ingested flushable is queued: the flushes have installed them.
  void WaitForQueuedIngests() { WaitForQueuedIngestsOf(db); }

  std::shared_ptr<MemFS> fs = MemFS::New();
  Options opts;
  DB* db = nullptr;
  std::mutex events_mu;
  std::vector<TableCreateInfo> created;
  std::vector<TableIngestInfo> ingested;
};

TEST_F(IngestTest, EmptyStorePutsTablesInL6AndRemovesTheInputs) {
  std::string a = Write({"a.sst", {{"a", "1"}, {"b", "2"}}, {}});
  std::string c = Write({"c.sst", {{"c", "3"}, {"d", "4"}}, {}});
  const base::SeqNum before = Impl(db)->mu.versions->visible_seq_num.Load();
  Result<IngestOperationStats> st = db->IngestWithStats({c, a});  // any input order
  ASSERT_OK(st);
  EXPECT_GT(st->bytes, 0u);
  EXPECT_EQ(st->approx_ingested_into_l0_bytes, 0u);
  EXPECT_EQ(LevelOf("a"), 6);
  EXPECT_EQ(LevelOf("c"), 6);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(c));
  EXPECT_EQ(StoreTables().size(), 2u);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].reason, "ingesting");
  ASSERT_EQ(ingested.size(), 1u);
  EXPECT_FALSE(ingested[0].flushable);
  EXPECT_OK(ingested[0].err);
  // One fresh number per table, above everything committed before, sorted by key.
  ASSERT_EQ(ingested[0].tables.size(), 2u);
  EXPECT_EQ(ingested[0].global_seq_num, before);
  EXPECT_EQ(ingested[0].tables[0].info.smallest.user_key, "a");
  EXPECT_EQ(ingested[0].tables[0].info.smallest_seq_num, before);
  EXPECT_EQ(ingested[0].tables[1].info.smallest_seq_num, before + 1);
  EXPECT_EQ(Impl(db)->mu.versions->visible_seq_num.Load(), before + 2);
  {
    std::lock_guard g(Impl(db)->mu.mutex);
    const Metrics& m = Impl(db)->mu.versions->metrics;
    EXPECT_EQ(m.ingest.count, 1u);
    EXPECT_EQ(m.levels[6].tables_ingested, 2u);
    EXPECT_EQ(m.levels[6].table_bytes_ingested, st->bytes);
  }

  const std::string shape = Shape();
  Reopen();
  EXPECT_EQ(Shape(), shape);
}

TEST_F(IngestTest, TablesGoAsDeepAsTheirOverlapAllows) {
  ASSERT_OK(db->Ingest({Write({"base.sst", {{"a", "1"}, {"m", "2"}}, {}})}));
  ASSERT_EQ(LevelOf("a"), 6);
  // Beside everything: L6 again.
  ASSERT_OK(db->Ingest({Write({"side.sst", {{"x", "1"}, {"z", "2"}}, {}})}));
  EXPECT_EQ(LevelOf("x"), 6);
  // Over data of L6, the base level of so small a store: only L0 is left.
  ASSERT_OK(db->Ingest({Write({"over.sst", {{"c", "x"}, {"m", "y"}}, {}})}));
  EXPECT_EQ(LevelOf("c"), 0);
  // Inside the bounds of an L6 table but over none of its keys: without a split, not L6.
  ASSERT_OK(db->Ingest({Write({"gap.sst", {{"y", "1"}}, {}})}));
  EXPECT_EQ(LevelOf("y"), 0);
  // Over the L0 table's data: L0, above it.
  ASSERT_OK(db->Ingest({Write({"top.sst", {{"d", "4"}}, {}})}));
  EXPECT_EQ(LevelOf("d"), 0);
  const std::string shape = Shape();
  Reopen();
  EXPECT_EQ(Shape(), shape);
}

TEST_F(IngestTest, RefusesBadInputAndLeavesEverythingInPlace) {
  struct Case {
    std::string name;
    std::vector<TableSpec> tables;
    std::string want;  // empty: accepted
  } cases[] = {
      {"shared key",
       {{"1.sst", {{"a", "1"}, {"c", "2"}}, {}}, {"2.sst", {{"c", "3"}, {"e", "4"}}, {}}},
       "varnel: local ingestion sstables have overlapping ranges"},
      {"nested",
       {{"1.sst", {{"a", "1"}, {"z", "2"}}, {}}, {"2.sst", {{"m", "3"}}, {}}},
       "varnel: local ingestion sstables have overlapping ranges"},
      // A range deletion ending at c ends before a table that starts at c.
      {"sentinel at the shared key",
       {{"1.sst", {{"a", "1"}}, {{"b", "c"}}}, {"2.sst", {{"c", "3"}, {"e", "4"}}, {}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const TableSpec& t : c.tables) paths.push_back(Write(t));
    const std::vector<std::string> before = StoreTables();
    Error err = db->Ingest(paths);
    if (c.want.empty()) {
      EXPECT_OK(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(StoreTables(), before);
    for (const std::string& p : paths) EXPECT_TRUE(Exists(p)) << p;
    for (const std::string& p : paths) ASSERT_OK(fs->Remove(p));
  }
}

TEST_F(IngestTest, KeysWithSequenceNumbersAreCorruption) {
  auto f = fs->Create("ext/seq.sst", {});
  ASSERT_OK(f);
  sstable::WriterOptions o;
  o.comparer = base::DefaultComparer();
  o.table_format = sstable::TableFormat::kVarnelV5;
  auto w = sstable::NewRawWriterWithCPUMeasurer(
      objstorage::objstorageprovider::NewFileWritable(std::move(*f)), o, nullptr);
  ASSERT_OK(w->Add(base::MakeInternalKey("a", 1, base::InternalKeyKind::kSet), "v", false));
  ASSERT_OK(w->Close());
  Error err = db->Ingest({"ext/seq.sst"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "varnel: external sstable has non-zero seqnum: a#1,SET");
  EXPECT_TRUE(base::IsCorruptionError(err));
  EXPECT_TRUE(StoreTables().empty());
}

TEST_F(IngestTest, EmptyIngestionDoesNothing) {
  const base::SeqNum before = Impl(db)->mu.versions->visible_seq_num.Load();
  Result<IngestOperationStats> st = db->IngestWithStats({});
  ASSERT_OK(st);
  EXPECT_EQ(st->bytes, 0u);
  EXPECT_TRUE(ingested.empty());
  EXPECT_EQ(Impl(db)->mu.versions->visible_seq_num.Load(), before);
}

TEST_F(IngestTest, LinkFailureRemovesTheTablesLinkedBefore) {
  std::vector<std::string> paths;
  for (const char* k : {"a", "b", "c", "d"})
    paths.push_back(Write({std::string(k) + ".sst", {{k, "v"}}, {}}));
  // The third table can be neither linked nor copied.
  fs->Inject(Rule{.op = Op::kLink, .path = "ext/c.sst"});
  fs->Inject(Rule{.op = Op::kOpen, .path = "ext/c.sst", .nth = 2});
  Error err = db->Ingest(paths);
  ASSERT_TRUE(err);
  EXPECT_TRUE(StoreTables().empty());
  EXPECT_EQ(created.size(), 2u);
  for (const std::string& p : paths) EXPECT_TRUE(Exists(p)) << p;
  EXPECT_EQ(Shape(), "");
}

TEST_F(IngestTest, SyncFailureRemovesTheLinkedTables) {
  std::string a = Write({"a.sst", {{"a", "1"}}, {}});
  fs->Inject(Rule{.op = Op::kDirSync, .path = kDir});
  Error err = db->Ingest({a});
  ASSERT_TRUE(err);
  EXPECT_TRUE(StoreTables().empty());
  EXPECT_TRUE(Exists(a));
}

TEST_F(IngestTest, ACheckpointHoldsTheTablesOfAQueuedIngestion) {
  // The memtable's flush stalls, so the ingestion stays queued while the checkpoint is taken.
  const vfs::vfstest::RuleID stall = fs->Inject(Rule{.op = Op::kCreate,
                                                     .effect = vfs::vfstest::Effect::kStall,
                                                     .path = "db/*.sst",
                                                     .persistent = true});
  ASSERT_OK(db->Set("b", "mem", nullptr));
  ASSERT_OK(db->Ingest({Write({"a.sst", {{"a", "1"}, {"c", "2"}}, {}})}));
  ASSERT_EQ(QueuedIngests().size(), 1u);
  ASSERT_OK(db->Checkpoint("ckpt", {}));
  fs->WaitStalled(stall);
  fs->Clear(stall);
  WaitForQueuedIngests();
  const std::map<std::string, std::string> want = {{"a", "1"}, {"b", "mem"}, {"c", "2"}};
  EXPECT_EQ(CheckpointContents("ckpt"), want);
}

// The checkpoint's capture falls after the ingestion wrote its record into its new log and
// before it is queued (the log's sync stalls): the copy holds the record, so the tables must be
// in the checkpoint although the capture saw no queued ingestion.
TEST_F(IngestTest, ACheckpointHoldsTheTablesOfAnIngestionLoggedDuringIt) {
  ASSERT_OK(db->Set("b", "mem", &kSync));
  const std::string a = Write({"a.sst", {{"a", "1"}, {"c", "2"}}, {}});
  // The first sync of the log that the ingestion creates stalls.
  std::promise<vfs::vfstest::RuleID> stalled;
  bool seen = false;
  fs->BeforeEachCall([&](Op op, const std::string& path) {
    if (op != Op::kCreate || seen || !path.starts_with("db/") || !path.ends_with(".log")) return;
    seen = true;
    stalled.set_value(fs->Inject(
        Rule{.op = Op::kSyncData, .effect = vfs::vfstest::Effect::kStall, .path = path}));
  });
  Error ingest_err;
  std::thread ingest([&] { ingest_err = db->Ingest({a}); });
  const vfs::vfstest::RuleID log_write = stalled.get_future().get();
  fs->WaitStalled(log_write);
  fs->BeforeEachCall(nullptr);
  const vfs::vfstest::RuleID log_copy = fs->Inject(
      Rule{.op = Op::kCreate, .effect = vfs::vfstest::Effect::kStall, .path = "ckpt/*.log"});
  Error ckpt_err;
  std::thread ckpt([&] { ckpt_err = db->Checkpoint("ckpt", {}); });
  fs->WaitStalled(log_copy);
  fs->Clear(log_write);
  ingest.join();
  ASSERT_OK(ingest_err);
  fs->Clear(log_copy);
  ckpt.join();
  ASSERT_OK(ckpt_err);

  const std::map<std::string, std::string> want = {{"a", "1"}, {"b", "mem"}, {"c", "2"}};
  EXPECT_EQ(CheckpointContents("ckpt"), want);
}

// A manual compaction whose output an excising ingestion would undo is cancelled; Compact
// runs the level again over what the ingestion left and still ends with L0 empty.
TEST_F(IngestTest, ACompactionCancelledByAnExcisingIngestionIsCompactedAgain) {
  for (const char* round : {"1", "2"}) {
    for (const char* k : {"a", "f", "m", "t"}) ASSERT_OK(db->Set(k, round, nullptr));
    ASSERT_OK(Impl(db)->Flush());
  }
  const std::string g = Write({"g.sst", {{"g", "ingested"}}, {}});
  const vfs::vfstest::RuleID stall = fs->Inject(Rule{.op = Op::kCreate,
                                                     .effect = vfs::vfstest::Effect::kStall,
                                                     .path = "db/*.sst",
                                                     .persistent = true});
  Error compact_err;
  std::thread compact([&] { compact_err = db->Compact(nullptr, "a", "z", false); });
  fs->WaitStalled(stall);
  ASSERT_OK(db->IngestAndExcise({g}, "e", "n"));
  fs->Clear(stall);
  compact.join();
  ASSERT_OK(compact_err);
  EXPECT_EQ(db->Metrics().compact.cancelled_count, 1);
  EXPECT_EQ(LevelOf("a"), 6);
  const std::map<std::string, std::string> want = {{"a", "2"}, {"g", "ingested"}, {"t", "2"}};
  EXPECT_EQ(Contents(), want);
  Reopen();
  EXPECT_EQ(Contents(), want);
}

TEST_F(IngestTest, OverlapWithTheMemtableQueuesAFlushableThatAFlushInstalls) {
  // The memtable's flush stalls, so the ingestion stays queued behind it meanwhile.
  const vfs::vfstest::RuleID stall = fs->Inject(Rule{.op = Op::kCreate,
                                                     .effect = vfs::vfstest::Effect::kStall,
                                                     .path = "db/*.sst",
                                                     .persistent = true});
  ASSERT_OK(db->Set("b", "mem", nullptr));
  const base::SeqNum set_seq = Impl(db)->mu.versions->visible_seq_num.Load() - 1;
  std::string a = Write({"a.sst", {{"a", "1"}, {"c", "2"}}, {}});
  std::string x = Write({"x.sst", {{"x", "1"}}, {}});
  Result<IngestOperationStats> st = db->IngestWithStats({a, x});
  ASSERT_OK(st);
  EXPECT_EQ(st->memtable_overlapping_files, 1);
  ASSERT_EQ(ingested.size(), 1u);
  EXPECT_TRUE(ingested[0].flushable);
  ASSERT_EQ(ingested[0].tables.size(), 2u);
  EXPECT_EQ(ingested[0].tables[0].level, -1);
  EXPECT_GT(ingested[0].tables[0].info.smallest_seq_num, set_seq);

  std::vector<IngestedFlushable*> q = QueuedIngests();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]->Tables().size(), 2u);
  EXPECT_EQ(Shape(), "");  // not in the levels until flushed
  // The ingested keys read through the queue at the ingestion's numbers.
  {
    ReadState* rs = Impl(db)->LoadReadState();
    std::map<std::string, base::SeqNum> seen;
    for (const auto& e : rs->memtables()) {
      auto it = e->flushable->NewIter(nullptr);
      for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) {
        seen[std::string(kv->k.user_key)] =
            std::max(seen[std::string(kv->k.user_key)], kv->SeqNum());
      }
      EXPECT_OK(it->Close());
    }
    rs->Unref();
    EXPECT_EQ(seen["a"], ingested[0].tables[0].info.smallest_seq_num);
    EXPECT_EQ(seen["b"], set_seq);
    EXPECT_EQ(seen["x"], ingested[0].tables[1].info.smallest_seq_num);
  }
  const std::map<std::string, std::string> want = {
      {"a", "1"}, {"b", "mem"}, {"c", "2"}, {"x", "1"}};
  EXPECT_EQ(Contents(), want);

  // Once the memtable is flushed, the next flush installs the ingested tables: the one over
  // the memtable's keys above them in L0, the other as deep as it goes.
  fs->WaitStalled(stall);
  fs->Clear(stall);
  WaitForQueuedIngests();
  EXPECT_EQ(LevelOf("a"), 0);
  EXPECT_EQ(LevelOf("x"), 6);
  EXPECT_EQ(Contents(), want);
  {
    varnel::Metrics m = db->Metrics();
    EXPECT_EQ(m.flush.as_ingest_count, 1u);
    EXPECT_EQ(m.flush.as_ingest_table_count, 2u);
  }
  const std::string shape = Shape();
  Reopen();
  EXPECT_EQ(Shape(), shape);
  EXPECT_TRUE(QueuedIngests().empty());
  EXPECT_EQ(Contents(), want);
  Impl(db)->TestOnlyWaitForCleaning();
  EXPECT_EQ(StoreTables().size(), TablesInVersion());
}

// A power loss at any file-system step of an ingestion queued as a flushable, up to the flush
// that installs it: the store opens, the write acknowledged before it is there, the ingestion is
// either whole or absent, and once the store has flushed, every table it names is on disk.
TEST_F(IngestTest, CrashAtEveryStepOfTheFlushablePathReopens) {
  ASSERT_OK(db->Set("b", "mem", nullptr));
  std::string a = Write({"a.sst", {{"a", "1"}, {"c", "2"}}, {}});
  fs->SyncAll();
  std::vector<std::shared_ptr<MemFS>> crashes;
  std::mutex crashes_mu;
  fs->BeforeEachCall([&](Op, const std::string&) {
    std::lock_guard g(crashes_mu);
    crashes.push_back(fs->Crash(crashes.size()));
  });
  ASSERT_OK(db->Ingest({a}));
  WaitForQueuedIngests();
  fs->BeforeEachCall(nullptr);
  crashes.push_back(fs->Crash(uint64_t(999)));
  ASSERT_GT(crashes.size(), 5u);

  int with_ingest = 0;
  for (size_t i = 0; i < crashes.size(); i++) {
    SCOPED_TRACE("crash " + std::to_string(i));
    Options o = opts;
    o.fs = crashes[i];
    o.event_listener = nullptr;
    Result<DB*> r = Open(kDir, &o);
    ASSERT_OK(r);
    WaitForQueuedIngestsOf(*r);
    std::map<std::string, std::string> got = itertest::Contents(*r);
    EXPECT_EQ(got["b"], "mem");
    EXPECT_EQ(got.contains("a"), got.contains("c"));
    if (got.contains("a")) {
      with_ingest++;
      EXPECT_EQ(got["a"], "1");
      EXPECT_EQ(got["c"], "2");
    }
    EXPECT_OK((*r)->Close());
    // Nothing the store names was removed: it opens again and reads the same.
    r = Open(kDir, &o);
    ASSERT_OK(r);
    EXPECT_EQ(itertest::Contents(*r), got);
    EXPECT_OK((*r)->Close());
  }
  EXPECT_GT(with_ingest, 0);
}

// The writer starts a new log after every logged ingestion, so a record after one in the same
// log is damage: the open refuses it, read-only and writable, and leaves the log as it was.
TEST_F(IngestTest, ARecordAfterALoggedIngestionRefusesTheOpen) {
  const vfs::vfstest::RuleID stall = fs->Inject(Rule{.op = Op::kCreate,
                                                     .effect = vfs::vfstest::Effect::kStall,
                                                     .path = "db/*.sst",
                                                     .persistent = true});
  ASSERT_OK(db->Set("b", "mem", nullptr));
  std::string a = Write({"a.sst", {{"a", "1"}, {"c", "2"}}, {}});
  ASSERT_OK(db->Ingest({a}));
  ASSERT_EQ(QueuedIngests().size(), 1u);
  std::shared_ptr<MemFS> img = fs->Crash(uint64_t(1));
  fs->Clear(stall);

  // Rewrite the log that holds the ingestion as [ingestion, Set].
  auto names = img->List(kDir);
  ASSERT_OK(names);
  std::string log_path, rewritten;
  for (const std::string& n : *names) {
    if (!n.ends_with(".log")) continue;
    const std::string path = std::string(kDir) + "/" + n;
    auto f = img->Open(path);
    ASSERT_OK(f);
    wal::FileInput in(f->get());
    record::Reader r(&in, uint32_t(std::stoul(n)));
    std::vector<std::string> recs;
    for (auto rec = r.Next(); rec; rec = r.Next()) {
      ASSERT_OK(rec->ReadAll(&recs.emplace_back()));
    }
    ASSERT_OK((*f)->Close());
    if (recs.size() != 1) continue;
    Batch ingestion;
    ASSERT_OK(ingestion.SetRepr(recs[0]));
    auto first = ingestion.Reader().Next();
    if (!first || !*first || (*first)->kind != base::InternalKeyKind::kIngestSST) continue;
    Batch set;
    ASSERT_OK(set.Set("z", "after", nullptr));
    set.SetSeqNum(ingestion.SeqNum() + ingestion.Count());
    auto out = img->Create(path, {});
    ASSERT_OK(out);
    wal::FileOutput fo(std::move(*out));
    record::Writer w(&fo);
    ASSERT_OK(w.WriteRecord(std::string_view(recs[0])));
    ASSERT_OK(w.WriteRecord(set.Repr()));
    ASSERT_OK(w.Close());
    ASSERT_OK(fo.Sync());
    ASSERT_OK(fo.Close());
    log_path = path;
    auto c = img->Contents(path);
    ASSERT_OK(c);
    rewritten = *c;
  }
  ASSERT_FALSE(log_path.empty()) << "no log holds only the ingestion";

  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    Options o = opts;
    o.fs = img;
    o.read_only = read_only;
    o.event_listener = nullptr;
    Result<DB*> r = Open(kDir, &o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::IsCorruptionError(r.error())) << r.error().Message();
    EXPECT_NE(r.error().Message().find("a record follows a logged ingestion"), std::string::npos)
        << r.error().Message();
    auto c = img->Contents(log_path);
    ASSERT_OK(c);
    EXPECT_EQ(*c, rewritten);
  }
}

// Without a log, tables queued above the memtables would have no durable record until their
// flush: the ingestion waits for the flush instead, and is in the levels once acknowledged.
TEST_F(IngestTest, WithoutALogAnOverlappingIngestionIsInTheLevelsWhenAcknowledged) {
  ASSERT_OK(db->Close());
  opts.disable_wal = true;
  db = MustOpen();
  ASSERT_OK(db->Set("b", "mem", &kNoSync));
  std::string a = Write({"a.sst", {{"a", "1"}, {"c", "2"}}, {}});
  ASSERT_OK(db->Ingest({a}));
  ASSERT_EQ(ingested.size(), 1u);
  EXPECT_FALSE(ingested[0].flushable);
  EXPECT_TRUE(QueuedIngests().empty());
  EXPECT_EQ(LevelOf("a"), 0);  // above the flushed memtable

  Options o = opts;
  o.fs = fs->Crash(uint64_t(3));
  o.event_listener = nullptr;
  Result<DB*> r = Open(kDir, &o);
  ASSERT_OK(r);
  const std::map<std::string, std::string> want = {{"a", "1"}, {"b", "mem"}, {"c", "2"}};
  EXPECT_EQ(itertest::Contents(*r), want);
  EXPECT_OK((*r)->Close());
}

// An excise that meets unflushed writes is queued with its tables above them: reads see the
// span cut at once, its flush cuts the levels, and a crash before that flush replays it from
// the log, read-only and writable.
TEST_F(IngestTest, AnExciseQueuedAsAFlushableReadsAndReplaysAsOne) {
  for (const char* k : {"d", "f", "z"}) ASSERT_OK(db->Set(k, "old", nullptr));
  ASSERT_OK(db->RangeKeySet("e", "ee", "@1", "rk", nullptr));
  ASSERT_OK(Impl(db)->Flush());
  const vfs::vfstest::RuleID stall = fs->Inject(Rule{.op = Op::kCreate,
                                                     .effect = vfs::vfstest::Effect::kStall,
                                                     .path = "db/*.sst",
                                                     .persistent = true});
  ASSERT_OK(db->Set("e", "mem", nullptr));
  ASSERT_OK(db->Set("y", "mem", nullptr));
  std::string t = Write({"t.sst", {{"g", "new"}}, {}});
  ASSERT_OK(db->IngestAndExcise({t}, "c", "h"));
  ASSERT_EQ(ingested.size(), 1u);
  EXPECT_TRUE(ingested[0].flushable);
  std::vector<IngestedFlushable*> q = QueuedIngests();
  ASSERT_EQ(q.size(), 1u);
  ASSERT_TRUE(q[0]->ExciseSpan().Valid());
  EXPECT_TRUE(q[0]->ContainsRangeKeys());
  // The excise owns the first number, the table the next.
  EXPECT_EQ(ingested[0].tables[0].info.smallest_seq_num, q[0]->ExciseSeqNum() + 1);

  const std::map<std::string, std::string> want = {{"g", "new"}, {"y", "mem"}, {"z", "old"}};
  auto range_keys = [](DB* d) {
    IterOptions io;
    io.key_types = IterKeyType::kPointsAndRanges;
    Result<std::unique_ptr<Iterator>> it = d->NewIter(&io);
    EXPECT_OK(it);
    int n = 0;
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
      if ((*it)->HasPointAndRange().has_range) n++;
    }
    EXPECT_OK((*it)->Close());
    return n;
  };
  EXPECT_EQ(Contents(), want);
  EXPECT_EQ(range_keys(db), 0);
  std::shared_ptr<MemFS> img = fs->Crash(uint64_t(5));
  fs->Clear(stall);
  WaitForQueuedIngests();
  EXPECT_EQ(Contents(), want);
  EXPECT_EQ(range_keys(db), 0);
  EXPECT_EQ(LevelOf("d"), -1);

  for (bool read_only : {true, false, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    Options o = opts;
    o.fs = img;
    o.read_only = read_only;
    o.event_listener = nullptr;
    Result<DB*> r = Open(kDir, &o);
    ASSERT_OK(r);
    if (!read_only) WaitForQueuedIngestsOf(*r);
    std::map<std::string, std::string> got = itertest::Contents(*r);
    got.erase("e");  // unsynced, and inside the span either way
    got.erase("y");
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"g", "new"}, {"z", "old"}}));
    EXPECT_EQ(range_keys(*r), 0);
    EXPECT_OK((*r)->Close());
  }
}

TEST(IngestedFlushable, AnExciseSpanOverlapsAndReadsAsDeletions) {
  const base::Compare cmp = base::DefaultComparer()->Compare;
  auto table = [&](const char* a, const char* b) {
    auto t = std::make_shared<manifest::TableMetadata>();
    t->ExtendPointKeyBounds(cmp, base::MakeInternalKey(a, 0, base::InternalKeyKind::kSet),
                            base::MakeInternalKey(b, 0, base::InternalKeyKind::kSet));
    t->InitPhysicalBacking();
    return t;
  };
  const std::string start = "m", end = "p";
  IngestedFlushable f({table("a", "c"), table("e", "g")}, base::DefaultComparer(), nullptr,
                      base::KeyRange{start, end}, 42);
  struct Case {
    const char* lo;
    const char* hi;
    bool overlaps;
  } cases[] = {
      {"b", "b", true},                     // inside a table
      {"d", "d", false},                    // between them
      {"f", "z", true},  {"n", "n", true},  // only the excise span
      {"p", "q", false},                    // its end is exclusive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lo) + "-" + c.hi);
    EXPECT_EQ(f.AnyFileOverlaps(base::UserKeyBoundsInclusive(c.lo, c.hi)), c.overlaps);
  }
  EXPECT_TRUE(f.ContainsRangeKeys());
  // Tables without range keys: the excise's one span is all the range keys there are.
  keyspan::FragmentIteratorPtr it = f.NewRangeKeyIter(nullptr);
  ASSERT_NE(it, nullptr);
  keyspan::SpanResult sp = it->First();
  ASSERT_OK(sp);
  ASSERT_NE(*sp, nullptr);
  EXPECT_EQ(*(*sp)->start, "m");
  EXPECT_EQ(*(*sp)->end, "p");
  ASSERT_EQ((*sp)->keys.size(), 1u);
  EXPECT_EQ((*sp)->keys[0].trailer, base::MakeTrailer(42, base::InternalKeyKind::kRangeKeyDelete));
  sp = it->Next();
  ASSERT_OK(sp);
  EXPECT_EQ(*sp, nullptr);
  it->Close();

  IngestedFlushable plain({table("a", "c")}, base::DefaultComparer(), nullptr);
  EXPECT_FALSE(plain.ContainsRangeKeys());
  EXPECT_EQ(plain.NewRangeKeyIter(nullptr), nullptr);
}

// A table that falls between two keys of an existing table, touching none of its data, is
// slotted into the existing table's level by splitting it, when splitting is allowed.
TEST_F(IngestTest, IngestSplitSlotsATableIntoTheTableItFallsInside) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "no split");
    ASSERT_OK(db->Close());
    ASSERT_OK(fs->RemoveAll(kDir));
    if (split) opts.experimental.ingest_split = [] { return true; };
    db = MustOpen();
    ASSERT_OK(db->Ingest({Write({"az.sst", {{"a", "1"}, {"z", "2"}}, {}})}));
    ASSERT_EQ(LevelOf("a"), 6);
    ASSERT_OK(db->Ingest(
        {Write({"m.sst", {{"m", "3"}}, {}}), Write({"p.sst", {{"p", "4"}, {"q", "5"}}, {}})}));
    const std::map<std::string, std::string> want = {
        {"a", "1"}, {"m", "3"}, {"p", "4"}, {"q", "5"}, {"z", "2"}};
    EXPECT_EQ(Contents(), want);
    if (!split) {
      EXPECT_EQ(LevelOf("m"), 0);
      EXPECT_EQ(LevelOf("p"), 0);
      continue;
    }
    EXPECT_EQ(LevelOf("m"), 6);
    EXPECT_EQ(LevelOf("p"), 6);
    // The first split left [a] and [z]; the second table falls between them and splits
    // nothing more. Both remainders read the old table's file.
    DBImpl* d = Impl(db);
    {
      std::lock_guard g(d->mu.mutex);
      const manifest::Version* v = d->mu.versions->CurrentVersion();
      EXPECT_EQ(v->levels[6].Len(), 4);
      int virtuals = 0;
      v->levels[6].All([&](manifest::TableMetadata* t) {
        if (t->is_virtual) virtuals++;
        return true;
      });
      EXPECT_EQ(virtuals, 2);
    }
    Reopen();
    EXPECT_EQ(Contents(), want);
    EXPECT_EQ(LevelOf("m"), 6);
  }
}

// Damage that loading does not read (a middle block) is found by the background check of
// every block, reported through the logger; sound tables are reported as validated.
TEST_F(IngestTest, ValidationOnIngestChecksEveryBlock) {
  struct FatalLog final : base::LoggerAndTracer {
    std::mutex mu;
    std::vector<std::string> fatals;
    void LogFatal(std::string_view m) override {
      std::lock_guard g(mu);
      fatals.emplace_back(m);
    }
    void LogError(std::string_view) override {}
    void LogInfo(std::string_view) override {}
    void LogEvent(const base::Context*, std::string_view) override {}
    bool IsTracingEnabled(const base::Context*) override { return false; }
  } log;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> validated;
  ASSERT_OK(db->Close());
  opts.logger = &log;
  opts.experimental.validate_on_ingest = true;
  opts.event_listener->table_validated = [&](const TableValidatedInfo& i) {
    std::lock_guard g(mu);
    validated.emplace_back(i.meta->Smallest().user_key);
    cv.notify_all();
  };
  db = MustOpen();

  // Many small blocks, the one in the middle damaged.
  auto write = [&](const std::string& name, char first, bool damage) {
    const std::string path = "ext/" + name;
    {
      auto f = fs->Create(path, {});
      ASSERT_OK(f);
      sstable::WriterOptions o;
      o.comparer = base::DefaultComparer();
      o.table_format = sstable::TableFormat::kVarnelV5;
      o.block_size = 64;
      sstable::Writer w(objstorage::objstorageprovider::NewFileWritable(std::move(*f)), o);
      for (int i = 0; i < 300; i++) {
        char k[16];
        snprintf(k, sizeof k, "%c%05d", first, i);
        ASSERT_OK(w.Set(k, "value-value-value"));
      }
      ASSERT_OK(w.Close());
    }
    if (!damage) return;
    auto c = fs->Contents(path);
    ASSERT_OK(c);
    std::string bytes = *c;
    bytes[bytes.size() / 3] ^= 0x5a;
    auto f = fs->Create(path, {});
    ASSERT_OK(f);
    ASSERT_OK((*f)->Write(bytes).err);
    ASSERT_OK((*f)->Close());
  };
  write("good.sst", 'a', false);
  write("bad.sst", 'b', true);
  ASSERT_OK(db->Ingest({"ext/good.sst"}));
  ASSERT_OK(db->Ingest({"ext/bad.sst"}));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::minutes(1), [&] { return validated.size() == 2; }));
  }
  std::lock_guard g(log.mu);
  ASSERT_EQ(log.fatals.size(), 1u);
  EXPECT_NE(log.fatals[0].find("varnel: encountered corruption during ingestion"),
            std::string::npos)
      << log.fatals[0];
}

TEST_F(IngestTest, ConcurrentWritersSeeOrderedSequenceNumbers) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::atomic<int> written{0};
  std::atomic<int> written_by_first{0};  // the keys the first ingestion overlaps
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      WriteOptions wo;
      wo.sync = false;
      for (int i = 0; i < 5000 && !stop.load(); i++) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        if (Error e = db->Set(key, "v", &wo); e) {
          ADD_FAILURE() << e.Message();
          return;
        }
        written++;
        if (t == 0) written_by_first++;
      }
    });
  }
  while (written.load() < 100 || written_by_first.load() == 0) std::this_thread::yield();
  // The first ingestion overlaps the writers' keys and is queued above their memtable; the
  // others lie beside them and go straight into the levels.
  std::vector<base::SeqNum> seqs;
  for (std::string k : {"k0", "n1", "n2"}) {
    std::string p = Write({k + ".sst", {{k, "ingested"}, {k + "z", "x"}}, {}});
    const base::SeqNum visible_before = Impl(db)->mu.versions->visible_seq_num.Load();
    ASSERT_OK(db->Ingest({p}));
    std::lock_guard g(events_mu);
    EXPECT_EQ(ingested.back().flushable, k == "k0");
    const base::SeqNum s = ingested.back().tables.at(0).info.smallest_seq_num;
    EXPECT_GE(s, visible_before);
    EXPECT_GT(Impl(db)->mu.versions->visible_seq_num.Load(), s);
    seqs.push_back(s);
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(LevelOf("n1"), 6);
  WaitForQueuedIngests();
  std::unique_ptr<Iterator> closer;
  Result<std::string_view> v = db->Get("k0", &closer);
  ASSERT_OK(v);
  EXPECT_EQ(*v, "ingested");
  EXPECT_OK(closer->Close());
}

// Table number, virtual or not, and bounds of each table of a level.
std::vector<std::string> TablesOfLevel(DB* db, int level) {
  std::vector<std::string> out;
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  d->mu.versions->CurrentVersion()->levels[level].All([&](manifest::TableMetadata* t) {
    out.push_back(std::string(t->is_virtual ? "virtual " : "") + t->Smallest().String() + "-" +
                  t->Largest().String());
    return true;
  });
  return out;
}

TEST_F(IngestTest, ExciseLeavesAtMostTwoVirtualRemainders) {
  ASSERT_OK(db->Ingest({Write(
      {"t.sst", {{"a", "1"}, {"c", "2"}, {"e", "3"}, {"g", "4"}, {"i", "5"}, {"k", "6"}}, {}})}));
  const base::SeqNum s = ingested.back().global_seq_num;
  const std::string seq = std::to_string(s);
  ASSERT_OK(db->Excise("d", "h"));
  // The remainders end and start at the nearest keys outside the span, with the table's number.
  std::vector<std::string> want = {"virtual a#" + seq + ",SET-c#" + seq + ",SET",
                                   "virtual i#" + seq + ",SET-k#" + seq + ",SET"};
  EXPECT_EQ(TablesOfLevel(db, 6), want);
  EXPECT_EQ(StoreTables().size(), 1u);  // one backing for both
  Reopen();
  EXPECT_EQ(TablesOfLevel(db, 6), want);

  // The excised gap is free again; the remainders' data is read through their bounds.
  ASSERT_OK(db->Ingest({Write({"gap.sst", {{"e", "new"}}, {}})}));
  EXPECT_EQ(LevelOf("e"), 6);
  ASSERT_OK(db->Ingest({Write({"over.sst", {{"k", "new"}}, {}})}));
  EXPECT_EQ(LevelOf("k"), 0);

  // A span over the start of a table leaves only its right part; over a whole table, none.
  ASSERT_OK(db->Ingest({Write({"u.sst", {{"u", "1"}, {"w", "2"}}, {}})}));
  const std::string useq = std::to_string(ingested.back().global_seq_num);
  ASSERT_OK(db->Ingest({Write({"x.sst", {{"x", "1"}, {"y", "2"}}, {}})}));
  ASSERT_OK(db->Excise("t", "v"));
  ASSERT_OK(db->Excise("x", "z"));
  want.push_back("virtual w#" + useq + ",SET-w#" + useq + ",SET");
  want.insert(want.begin() + 1, TablesOfLevel(db, 6)[1]);  // the "e" table
  EXPECT_EQ(TablesOfLevel(db, 6), want);
  Reopen();
  EXPECT_EQ(TablesOfLevel(db, 6), want);
}

// Reads, iterators and compactions see exactly the bounds of the remainders an excise leaves,
// range deletions included.
TEST_F(IngestTest, ExcisedRemaindersReadOnlyTheirBounds) {
  for (std::string k : {"a", "c", "e", "g", "i", "k"}) ASSERT_OK(db->Set(k, "1", nullptr));
  ASSERT_OK(db->DeleteRange("f", "j", nullptr));
  ASSERT_OK(Impl(db)->Flush());
  ASSERT_EQ(TablesOfLevel(db, 0).size(), 1u);
  ASSERT_OK(db->Excise("d", "h"));
  ASSERT_OK(db->Set("g", "new", nullptr));
  const std::vector<std::string> l0 = TablesOfLevel(db, 0);
  ASSERT_EQ(l0.size(), 2u);
  EXPECT_TRUE(l0[0].starts_with("virtual ")) << l0[0];
  EXPECT_TRUE(l0[1].starts_with("virtual ")) << l0[1];

  const std::map<std::string, std::string> want = {
      {"a", "1"}, {"c", "1"}, {"g", "new"}, {"k", "1"}};
  auto check = [&] {
    EXPECT_EQ(Contents(), want);
    for (const char* k : {"e", "i"}) {
      std::unique_ptr<Iterator> closer;
      Result<std::string_view> v = db->Get(k, &closer);
      if (v) {
        ADD_FAILURE() << k << " = " << *v;
        EXPECT_OK(closer->Close());
      } else {
        EXPECT_TRUE(platform::errors::Is(v.error(), ErrNotFound())) << v.error().Message();
      }
    }
    // Backwards, and from inside the excised span.
    IterOptions io;
    io.lower_bound = "b";
    io.upper_bound = "j";
    Result<std::unique_ptr<Iterator>> it = db->NewIter(&io);
    ASSERT_OK(it);
    std::string back;
    for (bool ok = (*it)->Last(); ok; ok = (*it)->Prev()) back += std::string((*it)->Key());
    EXPECT_EQ(back, "gc");
    ASSERT_TRUE((*it)->SeekGE("d"));
    EXPECT_EQ((*it)->Key(), "g");
    ASSERT_TRUE((*it)->SeekLT("g"));
    EXPECT_EQ((*it)->Key(), "c");
    EXPECT_OK((*it)->Close());
  };
  check();
  Reopen();
  check();

  ASSERT_OK(db->Compact(nullptr, "a", "z", false));
  EXPECT_TRUE(TablesOfLevel(db, 0).empty());
  for (int level = 1; level < manifest::kNumLevels; level++) {
    for (const std::string& t : TablesOfLevel(db, level)) {
      EXPECT_FALSE(t.starts_with("virtual ")) << t;
    }
  }
  check();
  Reopen();
  check();
}

// An eventually-file-only snapshot older than an excise over its ranges keeps reading what it
// read: the excise first flushes the memtables that keep it from being file-only.
TEST_F(IngestTest, AnExciseLeavesWhatAnOlderEventuallyFileOnlySnapshotReads) {
  ASSERT_OK(db->Set("b", "1", nullptr));
  ASSERT_OK(db->Set("d", "1", nullptr));
  ASSERT_OK(Impl(db)->Flush());
  // Unflushed, inside the snapshot's range and outside the excise's.
  ASSERT_OK(db->Set("y", "2", nullptr));
  const std::vector<base::KeyRange> ranges = {{"a", "z"}};
  std::unique_ptr<EventuallyFileOnlySnapshot> efos = db->NewEventuallyFileOnlySnapshot(ranges);
  ASSERT_OK(db->Excise("b", "c"));
  const std::string d = Write({"d.sst", {{"d", "ingested"}}, {}});
  ASSERT_OK(db->IngestAndExcise({d}, "d", "e"));
  const std::map<std::string, std::string> before = {{"b", "1"}, {"d", "1"}, {"y", "2"}};
  {
    Result<std::unique_ptr<Iterator>> it = efos->NewIter(nullptr);
    ASSERT_OK(it);
    std::map<std::string, std::string> got;
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
      got[std::string((*it)->Key())] = std::string((*it)->Value());
    }
    EXPECT_OK((*it)->Close());
    EXPECT_EQ(got, before);
  }
  for (const auto& [k, v] : before) {
    std::unique_ptr<Iterator> closer;
    Result<std::string_view> got = efos->Get(k, &closer);
    ASSERT_OK(got) << k;
    EXPECT_EQ(*got, v);
    EXPECT_OK(closer->Close());
  }
  const std::map<std::string, std::string> now = {{"d", "ingested"}, {"y", "2"}};
  EXPECT_EQ(Contents(), now);
  ASSERT_OK(efos->Close());
}

// An eventually-file-only snapshot asked for while an excise over its ranges is between its
// numbering and its publication, with unflushed writes in its ranges, follows the excise: it
// reads the ingested span, never the span cut away under a number below the excise's. One
// whose ranges miss the span is taken at once.
TEST_F(IngestTest, AnEventuallyFileOnlySnapshotTakenDuringAnExciseFollowsIt) {
  ASSERT_OK(db->Set("b", "1", nullptr));
  ASSERT_OK(db->Set("d", "1", nullptr));
  ASSERT_OK(Impl(db)->Flush());
  // Unflushed, inside the snapshot's range and outside the excise's.
  ASSERT_OK(db->Set("y", "2", nullptr));
  const std::string b = Write({"b.sst", {{"b", "ingested"}}, {}});
  const std::vector<base::KeyRange> ranges = {{"a", "z"}};
  const std::vector<base::KeyRange> beside = {{"x", "z"}};
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  std::unique_ptr<EventuallyFileOnlySnapshot> efos, efos_beside;
  std::thread taker;
  Impl(db)->test_hooks.snapshot_waits_for_excise = [&] {
    std::lock_guard g(m);
    waiting = true;
    cv.notify_all();
  };
  Impl(db)->test_hooks.before_ingest_apply = [&] {
    efos_beside = db->NewEventuallyFileOnlySnapshot(beside);
    taker = std::thread([&] {
      std::unique_ptr<EventuallyFileOnlySnapshot> s = db->NewEventuallyFileOnlySnapshot(ranges);
      std::lock_guard g(m);
      efos = std::move(s);
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return waiting || efos != nullptr; });
  };
  ASSERT_OK(db->IngestAndExcise({b}, "b", "c"));
  Impl(db)->test_hooks = {};
  taker.join();
  ASSERT_NE(efos, nullptr);
  ASSERT_NE(efos_beside, nullptr);
  ASSERT_OK(db->Set("d", "3", nullptr));
  const std::map<std::string, std::string> want = {{"b", "ingested"}, {"d", "1"}, {"y", "2"}};
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    Result<std::unique_ptr<Iterator>> it = efos->NewIter(nullptr);
    ASSERT_OK(it);
    std::map<std::string, std::string> got, back;
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
      got[std::string((*it)->Key())] = std::string((*it)->Value());
    }
    for (bool ok = (*it)->Last(); ok; ok = (*it)->Prev()) {
      back[std::string((*it)->Key())] = std::string((*it)->Value());
    }
    ASSERT_TRUE((*it)->SeekGE("b"));
    EXPECT_EQ((*it)->Key(), "b");
    EXPECT_OK((*it)->Close());
    EXPECT_EQ(got, want);
    EXPECT_EQ(back, want);
    for (const auto& [k, v] : want) {
      std::unique_ptr<Iterator> closer;
      Result<std::string_view> g = efos->Get(k, &closer);
      ASSERT_OK(g) << k;
      EXPECT_EQ(*g, v);
      EXPECT_OK(closer->Close());
    }
  };
  check("not yet file-only");
  ASSERT_OK(efos->WaitForFileOnlySnapshot(nullptr, std::chrono::nanoseconds(0)));
  check("file-only");
  {
    Result<std::unique_ptr<Iterator>> it = efos_beside->NewIter(nullptr);
    ASSERT_OK(it);
    ASSERT_TRUE((*it)->SeekGE("x"));
    EXPECT_EQ((*it)->Key(), "y");
    EXPECT_OK((*it)->Close());
  }
  ASSERT_OK(efos->Close());
  ASSERT_OK(efos_beside->Close());
  Reopen();
  const std::map<std::string, std::string> now = {{"b", "ingested"}, {"d", "3"}, {"y", "2"}};
  EXPECT_EQ(Contents(), now);
}

// A read made once an ingest-and-excise has installed its version, before the ingestion has
// returned, sees the span either whole or with the ingested table, never cut and empty.
TEST_F(IngestTest, AReadDuringAnIngestAndExciseSeesTheSpanBeforeOrAfterIt) {
  ASSERT_OK(db->Set("b", "1", nullptr));
  ASSERT_OK(db->Set("d", "1", nullptr));
  ASSERT_OK(Impl(db)->Flush());
  const std::string b = Write({"b.sst", {{"b", "ingested"}}, {}});
  bool ran = false;
  Impl(db)->test_hooks.after_ingest_apply = [&] {
    ran = true;
    std::unique_ptr<Iterator> closer;
    Result<std::string_view> got = db->Get("b", &closer);
    ASSERT_OK(got);
    EXPECT_EQ(*got, "ingested");
    EXPECT_OK(closer->Close());
    const std::map<std::string, std::string> want = {{"b", "ingested"}, {"d", "1"}};
    EXPECT_EQ(Contents(), want);
  };
  ASSERT_OK(db->IngestAndExcise({b}, "b", "c"));
  Impl(db)->test_hooks = {};
  EXPECT_TRUE(ran);
}

// An excise of an external table is not read: its right remainder's bounds are derived. They
// hold the key at the span's end even when it is the table's last one.
TEST_F(IngestTest, AnExciseEndingAtTheLastKeyOfAnExternalTableKeepsThatKey) {
  auto remote = objstorage::remote::NewInMem();
  opts.experimental.remote_storage = objstorage::remote::NewSingleStorageFactory(remote);
  Reopen();
  const std::string path =
      Write({"x.sst", {{"k1", "1"}, {"k2", "2"}, {"k3", "3"}, {"k5", "5"}}, {}});
  {
    auto f = fs->Open(path, {});
    ASSERT_OK(f);
    std::string bytes;
    char buf[4096];
    for (vfs::IOResult r = (*f)->Read(buf); r.n > 0; r = (*f)->Read(buf)) bytes.append(buf, r.n);
    ASSERT_OK((*f)->Close());
    auto w = remote->CreateObject("x");
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write(bytes));
    ASSERT_OK((*w)->Close());
  }
  ExternalFile e;
  e.obj_name = "x";
  e.size = 100;
  e.start_key = "k1";
  e.end_key = "k6";
  e.has_point_key = true;
  ASSERT_OK(db->IngestExternalFiles({e}));
  // The excise of an ingestion reads the table: its left remainder ends at k2 itself.
  ASSERT_OK(db->IngestAndExcise({}, "k3", "k4"));
  ASSERT_OK(db->Excise("k0", "k2"));
  const std::map<std::string, std::string> want = {{"k2", "2"}, {"k5", "5"}};
  EXPECT_EQ(Contents(), want);
  std::unique_ptr<Iterator> closer;
  Result<std::string_view> got = db->Get("k2", &closer);
  ASSERT_OK(got);
  EXPECT_EQ(*got, "2");
  EXPECT_OK(closer->Close());
  Reopen();
  EXPECT_EQ(Contents(), want);
}

// An excise takes no snapshot into account, but an iterator already open keeps the state it
// was made from: it and its later clones read the excised keys as before, in both directions
// and after seeks into the span, while Get at its snapshot and iterators made later no longer
// see them.
TEST_F(IngestTest, AnOpenIteratorKeepsWhatALaterExciseRemoves) {
  for (std::string k : {"a", "c", "e", "g", "i", "k"}) ASSERT_OK(db->Set(k, "1", nullptr));
  ASSERT_OK(Impl(db)->Flush());
  ASSERT_OK(db->Set("f", "mem", nullptr));  // the excise queues above the memtable holding it
  std::unique_ptr<Snapshot> snap = db->NewSnapshot();
  IterOptions io;
  io.lower_bound = "b";
  io.upper_bound = "j";
  Result<std::unique_ptr<Iterator>> before = snap->NewIter(&io);
  ASSERT_OK(before);
  ASSERT_OK(db->Excise("d", "h"));
  // An older snapshot reads the span until the excise's flush cuts the tables.
  WaitForQueuedIngests();

  auto keys = [](Iterator* it) {
    std::string fwd, back;
    for (bool ok = it->First(); ok; ok = it->Next()) fwd += std::string(it->Key());
    for (bool ok = it->Last(); ok; ok = it->Prev()) back += std::string(it->Key());
    std::string seeks;
    seeks += it->SeekGE("d") ? std::string(it->Key()) : "-";
    seeks += it->SeekLT("h") ? std::string(it->Key()) : "-";
    seeks += it->SeekGE("f") ? std::string(it->Key()) : "-";
    seeks += it->SeekLT("f") ? std::string(it->Key()) : "-";
    return fwd + " " + back + " " + seeks;
  };
  EXPECT_EQ(keys(before->get()), "cefgi igfec egfe");
  // A clone made now reads what its source reads.
  Result<std::unique_ptr<Iterator>> clone = (*before)->Clone({});
  ASSERT_OK(clone);
  EXPECT_EQ(keys(clone->get()), "cefgi igfec egfe");
  EXPECT_OK((*clone)->Close());

  Result<std::unique_ptr<Iterator>> after = snap->NewIter(&io);
  ASSERT_OK(after);
  EXPECT_EQ(keys(after->get()), "ci ic icic");
  for (const char* k : {"e", "f", "g"}) {
    std::unique_ptr<Iterator> closer;
    Result<std::string_view> v = snap->Get(k, &closer);
    if (v) {
      ADD_FAILURE() << k << " = " << *v;
      EXPECT_OK(closer->Close());
    } else {
      EXPECT_TRUE(platform::errors::Is(v.error(), ErrNotFound())) << v.error().Message();
    }
  }
  EXPECT_OK((*after)->Close());
  // Compacting the remainders away leaves the open iterator's tables readable.
  ASSERT_OK(db->Compact(nullptr, "a", "z", false));
  EXPECT_EQ(keys(before->get()), "cefgi igfec egfe");
  EXPECT_OK((*before)->Close());
  EXPECT_OK(snap->Close());
}

TEST(ExciseTable, WithoutReadingTheTable) {
  const base::Compare cmp = base::DefaultComparer()->Compare;
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(7);
  t->size = 5;
  t->ExtendPointKeyBounds(cmp, base::MakeInternalKey("a", 3, base::InternalKeyKind::kSet),
                          base::MakeInternalKey("c", 3, base::InternalKeyKind::kSet));
  t->smallest_seq_num = t->largest_seq_num = t->largest_seq_num_absolute = 3;
  t->InitPhysicalBacking();
  ExciseEnv env;  // no table opener: none of these may read the table
  env.comparer = base::DefaultComparer();
  env.next_table_num = [] { return base::TableNum(100); };

  Result<ExciseResult> r =
      ExciseTable(env, base::UserKeyBoundsEndExclusive("d", "e"), t, 6, ExciseBoundsPolicy::kLoose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "excise span does not overlap table");

  r = ExciseTable(env, base::UserKeyBoundsEndExclusive("a", "d"), t, 6,
                  ExciseBoundsPolicy::kDetermined);
  ASSERT_OK(r);
  EXPECT_FALSE(r->left || r->right);

  // Loose bounds: the left remainder ends at the range-deletion sentinel at the span's start.
  r = ExciseTable(env, base::UserKeyBoundsEndExclusive("b", "z"), t, 6, ExciseBoundsPolicy::kLoose);
  ASSERT_OK(r);
  ASSERT_TRUE(r->left);
  EXPECT_FALSE(r->right);
  EXPECT_TRUE(r->left->is_virtual);
  EXPECT_EQ(r->left->table_backing, t->table_backing);
  EXPECT_EQ(r->left->size, 3u);
  EXPECT_EQ(r->left->Smallest().String(), "a#3,SET");
  EXPECT_TRUE(r->left->Largest().IsExclusiveSentinel());
  EXPECT_EQ(r->left->Largest().user_key, "b");

  // Loose bounds on the right start below every key at the span's end, also when that key is
  // the table's last.
  for (const char* end : {"b", "c"}) {
    SCOPED_TRACE(end);
    r = ExciseTable(env, base::UserKeyBoundsEndExclusive("a", end), t, 6,
                    ExciseBoundsPolicy::kLoose);
    ASSERT_OK(r);
    EXPECT_FALSE(r->left);
    ASSERT_TRUE(r->right);
    EXPECT_EQ(r->right->Smallest().user_key, end);
    EXPECT_LE(base::InternalCompare(cmp, r->right->Smallest(),
                                    base::MakeInternalKey(end, 3, base::InternalKeyKind::kSet)),
              0);
    EXPECT_EQ(r->right->Largest().String(), "c#3,SET");
  }
}

// An I/O error at each step before the ingestion's log record (the steps after it are fatal):
// the ingestion fails, removes its copies, keeps its input, and the store closes and reopens.
TEST(IngestFailure, EachStepBeforeTheLogRecordFailsCleanly) {
  auto setup = [](std::shared_ptr<MemFS> fs, Options* o) {
    o->fs = fs;
    o->format_major_version = FormatMajorVersion::kNewest;
    static base::NoopLoggerAndTracer quiet;
    o->logger = &quiet;
    EXPECT_OK(fs->MkdirAll("ext", 0700));
    auto f = fs->Create("ext/a.sst", {});
    EXPECT_OK(f);
    sstable::WriterOptions wo;
    wo.comparer = base::DefaultComparer();
    wo.table_format = sstable::TableFormat::kVarnelV5;
    sstable::Writer w(objstorage::objstorageprovider::NewFileWritable(std::move(*f)), wo);
    EXPECT_OK(w.Set("a", "1"));
    EXPECT_OK(w.Set("c", "2"));
    EXPECT_OK(w.Close());
  };
  // The calls of one ingestion, up to its first log call.
  std::vector<std::pair<Op, std::string>> calls;
  {
    auto fs = MemFS::New();
    Options o;
    setup(fs, &o);
    Result<DB*> db = Open(kDir, &o);
    ASSERT_OK(db);
    ASSERT_OK((*db)->Set("b", "mem", nullptr));
    bool logged = false;
    std::mutex mu;
    fs->BeforeEachCall([&](Op op, const std::string& path) {
      std::lock_guard g(mu);
      if (path.ends_with(".log")) logged = true;
      if (!logged) calls.emplace_back(op, path);
    });
    ASSERT_OK((*db)->Ingest({"ext/a.sst"}));
    fs->BeforeEachCall(nullptr);
    ASSERT_OK((*db)->Close());
  }
  ASSERT_GT(calls.size(), 3u);
  int failed = 0;
  for (size_t i = 0; i < calls.size(); i++) {
    const auto& [op, path] = calls[i];
    if (op == Op::kClose || op == Op::kRemove) continue;  // a failed close still closes
    SCOPED_TRACE(std::to_string(i) + ": " + std::string(vfs::vfstest::OpName(op)) + " " + path);
    int nth = 0;
    for (size_t j = 0; j <= i; j++) nth += calls[j] == calls[i];
    auto fs = MemFS::New();
    Options o;
    setup(fs, &o);
    Result<DB*> db = Open(kDir, &o);
    ASSERT_OK(db);
    ASSERT_OK((*db)->Set("b", "mem", nullptr));
    fs->Inject(Rule{.op = op, .path = path, .nth = nth});
    Error err = (*db)->Ingest({"ext/a.sst"});
    fs->ClearAll();
    if (!err) {  // the step's failure had a fallback (a link falls back to a copy)
      ASSERT_OK((*db)->Close());
      continue;
    }
    failed++;
    EXPECT_TRUE(fs->Open("ext/a.sst", {}).has_value());
    auto names = fs->List(kDir);
    ASSERT_OK(names);
    for (const std::string& n : *names) EXPECT_FALSE(n.ends_with(".sst")) << n;
    ASSERT_OK((*db)->Close());
    db = Open(kDir, &o);
    ASSERT_OK(db);
    ASSERT_OK((*db)->Close());
  }
  EXPECT_GT(failed, 3);
}

TEST(IngestTargetLevel, PicksTheDeepestAdmissibleLevel) {
  using overlap::Kind;
  manifest::TableMetadata t;
  t.ExtendPointKeyBounds(base::DefaultComparer()->Compare,
                         base::MakeInternalKey("c", 0, base::InternalKeyKind::kSet),
                         base::MakeInternalKey("d", 0, base::InternalKeyKind::kSet));
  manifest::TableMetadata split;
  auto lsm = [&](std::vector<std::pair<int, Kind>> levels) {
    overlap::WithLSM w;
    for (auto& wl : w) wl.result = Kind::kNoOverlap;
    for (auto [l, k] : levels) {
      w[l].result = k;
      if (k == Kind::kBoundaryOverlap) w[l].split_file = &split;
    }
    return w;
  };
  const base::Compare cmp = base::DefaultComparer()->Compare;
  struct Case {
    std::string name;
    overlap::WithLSM o;
    int base;
    std::vector<RunningCompactionBounds> running;
    bool split;
    int want;
    bool want_split;
  } cases[] = {
      {"empty", lsm({}), 6, {}, false, 6, false},
      {"L0 data", lsm({{0, Kind::kDataOverlap}}), 6, {}, false, 0, false},
      {"data in L6", lsm({{6, Kind::kDataOverlap}}), 4, {}, false, 5, false},
      {"boundary in L6", lsm({{6, Kind::kBoundaryOverlap}}), 4, {}, false, 5, false},
      {"boundary in L6, split", lsm({{6, Kind::kBoundaryOverlap}}), 4, {}, true, 6, true},
      {"compaction into L6",
       lsm({}),
       4,
       {{6, base::UserKeyBoundsInclusive("a", "z")}},
       false,
       5,
       false},
      {"compaction elsewhere",
       lsm({}),
       4,
       {{6, base::UserKeyBoundsInclusive("x", "z")}},
       false,
       6,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TargetLevel> r = IngestTargetLevel(cmp, c.o, c.base, c.running, t, c.split);
    ASSERT_OK(r);
    EXPECT_EQ(r->level, c.want);
    EXPECT_EQ(r->split_file != nullptr, c.want_split);
  }
}

// Tables that one store placed on shared storage enter another store where they lie, at their
// own levels, replacing what the excise span held there, and survive its reopening.
TEST(IngestShared, TablesOfAnotherStoreEnterAtTheirLevels) {
  std::shared_ptr<objstorage::remote::Storage> remote = objstorage::remote::NewInMem();
  static base::NoopLoggerAndTracer quiet;
  auto store = [&](std::shared_ptr<MemFS> fs, const char* dir, uint64_t creator) -> DB* {
    Options o;
    o.fs = fs;
    o.logger = &quiet;
    o.format_major_version = FormatMajorVersion::kNewest;
    o.disable_automatic_compactions = true;
    o.experimental.remote_storage = objstorage::remote::NewSingleStorageFactory(remote);
    o.experimental.create_on_shared = objstorage::remote::CreateOnSharedStrategy::kAll;
    Result<DB*> r = Open(dir, &o);
    EXPECT_OK(r);
    if (!r) return nullptr;
    EXPECT_OK(Impl(*r)->obj_provider->SetCreatorID(objstorage::CreatorID{creator}));
    return *r;
  };
  std::shared_ptr<MemFS> fs = MemFS::New();
  DB* src = store(fs, "src", 1);
  ASSERT_NE(src, nullptr);
  for (const char* k : {"b", "d", "f"}) ASSERT_OK(src->Set(k, std::string("src-") + k, nullptr));
  ASSERT_OK(src->Compact(nullptr, "a", "z", false));
  std::vector<SharedSSTMeta> shared;
  ScanInternalOptions so;
  so.iter_options.lower_bound = "a";
  so.iter_options.upper_bound = "m";
  so.visit_shared_file = [&](const SharedSSTMeta& m) {
    shared.push_back(m);
    return Error();
  };
  ASSERT_OK(ScanInternal(src, so));
  ASSERT_FALSE(shared.empty());

  DB* dst = store(fs, "dst", 2);
  ASSERT_NE(dst, nullptr);
  for (const char* k : {"c", "x"}) ASSERT_OK(dst->Set(k, "dst", nullptr));
  ASSERT_OK(Impl(dst)->Flush());
  Result<IngestOperationStats> st = Impl(dst)->IngestAndExcise({}, shared, {}, "a", "m");
  ASSERT_OK(st);
  const std::map<std::string, std::string> want = {
      {"b", "src-b"}, {"d", "src-d"}, {"f", "src-f"}, {"x", "dst"}};
  EXPECT_EQ(itertest::Contents(dst), want);
  {
    DBImpl* d = Impl(dst);
    std::lock_guard g(d->mu.mutex);
    const manifest::Version* v = d->mu.versions->CurrentVersion();
    int shared_tables = 0;
    v->levels[6].All([&](manifest::TableMetadata* t) {
      if (t->is_virtual) shared_tables++;
      return true;
    });
    EXPECT_EQ(shared_tables, int(shared.size()));
  }
  // The source may drop its tables: the attached objects are the ingesting store's too.
  shared.clear();
  ASSERT_OK(src->Close());
  ASSERT_OK(dst->Close());
  dst = store(fs, "dst", 2);
  ASSERT_NE(dst, nullptr);
  EXPECT_EQ(itertest::Contents(dst), want);
  EXPECT_OK(dst->Close());
}

// Shared tables of each level get their numbers deepest first, then external and local tables,
// so that nothing from a deeper level lies above a shallower one.
TEST(IngestUpdateSeqNum, DeeperSharedTablesTakeLowerNumbers) {
  const base::Comparer* c = base::DefaultComparer();
  auto table = [&](const char* k) {
    auto t = std::make_shared<manifest::TableMetadata>();
    t->ExtendPointKeyBounds(c->Compare, base::MakeInternalKey(k, 0, base::InternalKeyKind::kSet),
                            base::MakeInternalKey(k, 0, base::InternalKeyKind::kSet));
    t->InitPhysicalBacking();
    return t;
  };
  IngestLoadResult lr;
  SharedSSTMeta l5, l6;
  l5.level = 5;
  l6.level = 6;
  lr.local_tables.push_back({table("a"), "a.sst"});
  lr.shared_tables.push_back({table("b"), l5});
  lr.shared_tables.push_back({table("c"), l6});
  lr.external_tables.push_back({table("d"), ExternalFile{}, false});
  ASSERT_OK(IngestUpdateSeqNum(c->Compare, c->FormatKey, 10, lr));
  EXPECT_EQ(lr.shared_tables[1].table->smallest_seq_num, 10u);  // L6
  EXPECT_EQ(lr.shared_tables[0].table->smallest_seq_num, 11u);  // L5
  EXPECT_EQ(lr.external_tables[0].table->smallest_seq_num, 12u);
  EXPECT_EQ(lr.local_tables[0].table->smallest_seq_num, 13u);

  std::swap(lr.shared_tables[0], lr.shared_tables[1]);
  EXPECT_THROW((void)IngestUpdateSeqNum(c->Compare, c->FormatKey, 20, lr), platform::Panic);
}

TEST(IngestShared, DescriptionsAreCheckedBeforeAnythingIsAttached) {
  Options o;
  o.EnsureDefaults();
  auto key = [](const char* k, base::InternalKeyKind kind = base::InternalKeyKind::kSet) {
    return base::MakeInternalKey(k, 3, kind);
  };
  SharedSSTMeta m;
  m.level = 6;
  m.size = 0;
  m.Set(&m.smallest_point_key, key("b"));
  m.Set(&m.largest_point_key, key("d"));
  Result<manifest::TablePtr> r = IngestSynthesizeShared(o, m, base::TableNum(9));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "varnel: cannot ingest shared file with size 0");

  // One user key whose largest bound is a range deletion's end: the sentinel goes first.
  m.size = 100;
  m.Set(&m.largest_point_key,
        base::MakeExclusiveSentinelKey(base::InternalKeyKind::kRangeDelete, "b"));
  r = IngestSynthesizeShared(o, m, base::TableNum(9));
  ASSERT_OK(r);
  EXPECT_TRUE((*r)->Smallest().IsExclusiveSentinel());
  EXPECT_TRUE((*r)->is_virtual);
  EXPECT_EQ((*r)->table_backing->disk_file_num, base::DiskFileNum(9));

  Result<IngestLoadResult> lr =
      IngestLoad(nullptr, o, uint64_t(FormatMajorVersion::kNewest), {}, {[&] {
                   SharedSSTMeta l4 = m;
                   l4.level = 4;
                   return l4;
                 }()},
                 {}, nullptr, {base::TableNum(9)});
  ASSERT_FALSE(lr.has_value());
  EXPECT_EQ(lr.error().Message(), "cannot ingest shared file in level below sharedLevelsStart");

  // A shared table lies inside the excise span, and never comes with external tables.
  IngestLoadResult v;
  v.shared_tables.push_back({*r, m});
  const std::string c = "c", z = "z", a = "a";
  Error e = IngestSortAndVerify(o.comparer->Compare, v, base::KeyRange{c, z});
  EXPECT_NE(e.Message().find("varnel: shared file outside of excise span"), std::string::npos)
      << e.Message();
  v.external_tables.push_back({*r, ExternalFile{}, false});
  e = IngestSortAndVerify(o.comparer->Compare, v, base::KeyRange{a, z});
  EXPECT_EQ(e.Message(),
            "varnel: external files cannot be ingested atomically alongside shared files");
}

}  // namespace
}  // namespace varnel
