#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/check_levels.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/iterator.h"
#include "varnel/options.h"
#include "varnel/read_state.h"
#include "varnel/table_stats_reader.h"
#include "varnel/table_test_util.h"
#include "varnel/vfs/vfstest/fault_walk.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeTrailer;

TEST(MakePickerOptions, TakesTheCompletedOptions) {
  Options o;
  o.l0_compaction_threshold = 2;
  o.lbase_max_bytes = 1 << 20;
  o.target_file_sizes[0] = 64 << 10;
  o.experimental.tombstone_dense_compaction_threshold = -1;
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 4); };
  o.experimental.value_separation_policy = [] {
    ValueSeparationPolicy p;
    p.enabled = true;
    p.target_garbage_ratio = 0.2;
    return p;
  };
  o.EnsureDefaults();
  const PickerOptions p = MakePickerOptions(o);
  EXPECT_EQ(p.l0_compaction_threshold, 2);
  EXPECT_EQ(p.lbase_max_bytes, 1 << 20);
  EXPECT_EQ(p.target_file_sizes[0], 64 << 10);
  EXPECT_EQ(p.target_file_sizes[3], 512 << 10);
  EXPECT_LT(p.tombstone_dense_compaction_threshold, 0);
  EXPECT_EQ(p.concurrency_lower, 1);
  EXPECT_EQ(p.concurrency_upper, 4);
  EXPECT_EQ(p.blob_target_garbage_ratio, 0.2);
  EXPECT_EQ(p.multi_level_heuristic->String(), DefaultMultiLevelHeuristic()->String());

  Options d;
  d.EnsureDefaults();
  const PickerOptions q = MakePickerOptions(d);
  EXPECT_EQ(q.tombstone_dense_compaction_threshold, 0.1);
  EXPECT_EQ(q.blob_target_garbage_ratio, 1.0);  // value separation off: never rewrite
  EXPECT_EQ(q.concurrency_upper, 1);
}

DeletionSpan Del(std::string s, std::string e, std::vector<base::InternalKeyTrailer> keys) {
  return DeletionSpan{std::move(s), std::move(e), std::move(keys)};
}

std::string Text(const std::vector<DeletionSpan>& spans) {
  std::string out;
  for (const DeletionSpan& s : spans) {
    out += s.start + "-" + s.end + ":";
    for (base::InternalKeyTrailer t : s.keys) {
      out += " " + std::to_string(base::TrailerSeqNum(t)) +
             (base::TrailerKind(t) == InternalKeyKind::kRangeDelete ? "D" : "K");
    }
    out += ";";
  }
  return out;
}

TEST(CombineDeletionSpans, FragmentsBothKindsTogether) {
  const auto rd = [](uint64_t s) { return MakeTrailer(s, InternalKeyKind::kRangeDelete); };
  const auto rk = [](uint64_t s) { return MakeTrailer(s, InternalKeyKind::kRangeKeyDelete); };
  struct Case {
    std::vector<DeletionSpan> dels, keys;
    std::string want;
  } cases[] = {
      // Overlaps cut both kinds at every bound; keys newest first.
      {{Del("a", "d", {rd(5)})}, {Del("b", "f", {rk(7)})}, "a-b: 5D;b-d: 7K 5D;d-f: 7K;"},
      // Disjoint spans keep their gap.
      {{Del("a", "b", {rd(3)})}, {Del("c", "d", {rk(4)})}, "a-b: 3D;c-d: 4K;"},
      // Abutting fragments with the same keys are joined.
      {{Del("a", "b", {rd(3)}), Del("b", "c", {rd(3)})}, {}, "a-c: 3D;"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(CombineDeletionSpans(base::DefaultComparer()->Compare, c.dels, c.keys)), c.want);
  }
}

TEST(StorePicker, EveryOpenStoreHasAPickerOfItsCurrentVersion) {
  Options o;
  o.fs = vfs::vfstest::MemFS::New();
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 3); };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  DBImpl* d = static_cast<DBImpl*>(*db);
  {
    std::lock_guard g(d->mu.mutex);
    ASSERT_NE(d->mu.versions->picker(), nullptr);
    EXPECT_EQ(d->mu.versions->picker()->version(), d->mu.versions->CurrentVersion());
    EXPECT_EQ(d->mu.versions->picker()->opts().concurrency_upper, 3);
  }
  // An empty store needs one compaction at most; queued manual compactions raise it up to
  // the upper bound.
  EXPECT_EQ(d->GetAllowedWithoutPermission(), 1);
  d->mu.compact.manual_len.store(5);
  EXPECT_EQ(d->GetAllowedWithoutPermission(), 3);
  d->mu.compact.manual_len.store(0);
  EXPECT_OK((*db)->Close());
}

// --- Compactions through the store ---

DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }

struct Events {
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<Error> background;
  void Add(std::string s) {
    std::lock_guard g(mu);
    log.push_back(std::move(s));
  }
};

Options StoreOptions(std::shared_ptr<vfs::FS> fs, Events* ev) {
  Options o;
  o.fs = std::move(fs);
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  o.l0_compaction_threshold = 2;
  o.disable_table_stats = true;
  auto l = std::make_shared<EventListener>();
  l->compaction_begin = [ev](const CompactionInfo& i) { ev->Add("begin " + i.reason); };
  l->compaction_end = [ev](const CompactionInfo& i) {
    ev->Add("end " + i.reason + (i.err ? " error" : ""));
  };
  l->background_error = [ev](const Error& e) {
    std::lock_guard g(ev->mu);
    ev->background.push_back(e);
  };
  o.event_listener = l;
  return o;
}

// Starts what is due and waits until no compaction runs or waits for a grant. A plan parked
// for the scheduler's periodic granter is started by it, so the wait re-checks now and then.
void CompactAndWait(DB* db) {
  DBImpl* d = Impl(db);
  std::unique_lock l(d->mu.mutex);
  d->MaybeScheduleCompaction();
  while (d->mu.compact.compacting_count > 0 ||
         d->mu.versions->picked_compaction_cache.IsWaiting()) {
    d->mu.compact.cond.WaitUntil(d->mu.mutex,
                                 platform::sync::Clock::now() + std::chrono::milliseconds(10));
  }
}

// Each compaction's begin and end events, in that order, none failed.
void ExpectCleanPairs(Events& ev) {
  std::lock_guard g(ev.mu);
  ASSERT_FALSE(ev.log.empty());
  ASSERT_EQ(ev.log.size() % 2, 0u);
  for (size_t i = 0; i < ev.log.size(); i += 2) {
    EXPECT_TRUE(ev.log[i].starts_with("begin ")) << ev.log[i];
    EXPECT_EQ(ev.log[i + 1], "end " + ev.log[i].substr(6));
  }
  EXPECT_TRUE(ev.background.empty());
}

// Every level's tables as "L<n>:<count>", and every key of the current version with its
// newest value, read through the store's file cache.
std::string Shape(DB* db) {
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  std::string out;
  for (int l = 0; l < manifest::kNumLevels; l++) {
    const int n = d->mu.versions->CurrentVersion()->levels[size_t(l)].Len();
    if (n > 0) out += "L" + std::to_string(l) + ":" + std::to_string(n) + " ";
  }
  return out;
}

std::map<std::string, std::string> Contents(DB* db) {
  DBImpl* d = Impl(db);
  std::map<std::string, std::pair<base::SeqNum, std::string>> newest;
  std::lock_guard g(d->mu.mutex);
  for (const auto& level : d->mu.versions->CurrentVersion()->levels) {
    level.All([&](manifest::TableMetadata* t) {
      auto set = d->new_iters(nullptr, *t, nullptr, InternalIterOpts{}, kIterPointKeys);
      EXPECT_OK(set);
      for (base::InternalKV* kv = set->Point()->First(); kv != nullptr; kv = set->Point()->Next()) {
        auto& cur = newest[std::string(kv->k.user_key)];
        if (kv->SeqNum() >= cur.first) cur = {kv->SeqNum(), std::string(kv->InPlaceValue())};
      }
      EXPECT_OK(set->CloseAll());
      return true;
    });
  }
  std::map<std::string, std::string> out;
  for (auto& [k, v] : newest) out[k] = v.second;
  return out;
}

const std::map<std::string, std::string> kL0Data = {{"a", "3"}, {"b", "2"}, {"c", "4"}, {"d", "4"}};

void AddL0Tables(DB* db) {
  tabletest::AddTableToStore(db, 0, {"a.SET.2:1", "b.SET.2:2"});
  tabletest::AddTableToStore(db, 0, {"a.SET.3:3", "c.SET.3:3"});
  tabletest::AddTableToStore(db, 0, {"c.SET.4:4", "d.SET.4:4"});
}

TEST(StoreCompaction, L0IsCompactedIntoTheBaseLevelAndTheInputsAreDeleted) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  AddL0Tables(*db);
  ASSERT_EQ(Shape(*db), "L0:3 ");
  CompactAndWait(*db);
  EXPECT_EQ(Shape(*db), "L6:1 ");
  EXPECT_EQ(Contents(*db), kL0Data);
  ExpectCleanPairs(ev);
  Impl(*db)->TestOnlyWaitForCleaning();
  Result<std::vector<std::string>> files = fs->List("db");
  ASSERT_OK(files);
  int tables = 0;
  for (const std::string& f : *files) tables += f.ends_with(".sst");
  EXPECT_EQ(tables, 1);
  EXPECT_OK((*db)->Close());

  // The installed edit is durable.
  db = Open("db", &o);
  ASSERT_OK(db);
  EXPECT_EQ(Shape(*db), "L6:1 ");
  EXPECT_EQ(Contents(*db), kL0Data);
  EXPECT_OK((*db)->Close());
}

// A compaction out of L0 that keeps failing: the store keeps its version and every input,
// removes what the attempt wrote, reports one background error for the streak and retries
// after a back-off (through the scheduler's periodic granter) rather than at once.
TEST(StoreCompaction, FailedL0CompactionKeepsTheVersionAndBacksOff) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  AddL0Tables(*db);
  const vfs::vfstest::RuleID rule = fs->Inject({.op = vfs::vfstest::Op::kWrite,
                                                .effect = vfs::vfstest::Effect::kENOSPC,
                                                .path = "*.sst",
                                                .persistent = true});
  {
    // Retries wait out the back-off: however long the fault lasts, one report.
    std::unique_lock l(Impl(*db)->mu.mutex);
    Impl(*db)->MaybeScheduleCompaction();
    while (Impl(*db)->mu.compact.l0_backoff.consecutive_failures() < 3) {
      Impl(*db)->mu.compact.cond.Wait(Impl(*db)->mu.mutex);
    }
  }
  EXPECT_EQ(Shape(*db), "L0:3 ");
  EXPECT_EQ(Contents(*db), kL0Data);
  {
    std::lock_guard g(ev.mu);
    ASSERT_EQ(ev.background.size(), 1u);
    EXPECT_NE(ev.background[0].Message().find("space"), std::string::npos)
        << ev.background[0].Message();
  }
  fs->Clear(rule);
  {
    // The next attempt after the back-off succeeds.
    std::unique_lock l(Impl(*db)->mu.mutex);
    while (Impl(*db)->mu.compact.l0_backoff.consecutive_failures() != 0) {
      Impl(*db)->mu.compact.cond.Wait(Impl(*db)->mu.mutex);
    }
  }
  CompactAndWait(*db);
  EXPECT_EQ(Shape(*db), "L6:1 ");
  EXPECT_EQ(Contents(*db), kL0Data);
  Impl(*db)->TestOnlyWaitForCleaning();
  Result<std::vector<std::string>> files = fs->List("db");
  ASSERT_OK(files);
  int tables = 0;
  for (const std::string& f : *files) tables += f.ends_with(".sst");
  EXPECT_EQ(tables, 1);  // the failed attempts' outputs are gone
  EXPECT_OK((*db)->Close());
}

// While the compaction out of L0 backs off, the pick passes over it and takes the next
// candidate (here a table marked for a rewrite), asking to be called again for the L0 plan.
TEST(StoreCompaction, ABackedOffPickGivesWayToTheNextCandidate) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  DBImpl* d = Impl(*db);
  {
    std::lock_guard g(d->mu.mutex);
    d->SetDisableAutomaticCompactionsLocked(true);
  }
  AddL0Tables(*db);
  {
    std::lock_guard g(d->mu.mutex);
    sstable::WriterOptions wo;
    wo.table_format = sstable::TableFormat::kVarnelV5;
    wo.comparer = d->opts.comparer.get();
    manifest::TablePtr t =
        tabletest::WriteTable(d->obj_provider.get(), uint64_t(d->mu.versions->GetNextDiskFileNum()),
                              {"x.SET.1:1"}, {}, {}, wo);
    t->marked_for_compaction = true;
    manifest::VersionEdit ve;
    ve.new_tables.push_back(manifest::NewTableEntry{6, t, base::DiskFileNum(0)});
    ASSERT_OK(d->mu.versions->UpdateVersionLocked([&]() -> Result<VersionUpdate> {
      return VersionUpdate{&ve, d->NewJobIDLocked(), false, {}};
    }));
  }
  auto pick = [&](bool* deferred) {
    std::lock_guard g(d->mu.mutex);
    d->SetDisableAutomaticCompactionsLocked(false);
    std::optional<CompactionEnv> env = d->MakeCompactionEnvLocked();
    EXPECT_TRUE(env.has_value());
    std::unique_ptr<PickedCompaction> pc = d->PickAnyCompactionLocked(*env, deferred);
    d->SetDisableAutomaticCompactionsLocked(true);
    return pc ? pc->Kind() : CompactionKind(-1);
  };
  bool deferred = false;
  EXPECT_EQ(pick(&deferred), CompactionKind::kDefault);
  EXPECT_FALSE(deferred);
  {
    // Failures enough for a back-off of many seconds.
    std::lock_guard g(d->mu.mutex);
    for (int i = 0; i < 10; i++) d->mu.compact.l0_backoff.OnFailure(JobBackoff::Clock::now());
  }
  EXPECT_EQ(pick(&deferred), CompactionKind::kRewrite);
  EXPECT_TRUE(deferred);
  EXPECT_OK((*db)->Close());
}

TEST(StoreCompaction, KeysTheValidatorRejectsFailTheJobAsCorruption) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  auto cmp = std::make_shared<base::Comparer>(*base::DefaultComparer());
  cmp->ValidateKey = base::ValidateKey([](std::string_view k) -> Error {
    if (k == "d") return platform::errors::New("rejected key");
    return {};
  });
  o.comparer = cmp;
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  tabletest::AddTableToStore(*db, 0, {"a.SET.2:1", "d.SET.2:1"});
  tabletest::AddTableToStore(*db, 0, {"b.SET.3:2", "d.SET.3:2"});
  {
    std::unique_lock l(Impl(*db)->mu.mutex);
    Impl(*db)->MaybeScheduleCompaction();
    while (Impl(*db)->mu.compact.l0_backoff.consecutive_failures() == 0) {
      Impl(*db)->mu.compact.cond.Wait(Impl(*db)->mu.mutex);
    }
  }
  EXPECT_EQ(Shape(*db), "L0:2 ");
  EXPECT_EQ(Contents(*db),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"d", "2"}}));
  {
    std::lock_guard g(ev.mu);
    ASSERT_EQ(ev.background.size(), 1u);
    EXPECT_TRUE(base::IsCorruptionError(ev.background[0])) << ev.background[0].Message();
    ASSERT_GE(ev.log.size(), 2u);
    EXPECT_EQ(ev.log[0], "begin default");
    EXPECT_EQ(ev.log[1], "end default error");
  }
  EXPECT_OK((*db)->Close());
}

// Compactions of disjoint key ranges run at once, as many as the picker's concurrency and
// the options' upper bound allow, and no more.
TEST(StoreCompaction, CompactionsRunConcurrentlyUpToTheLimit) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 3); };
  o.experimental.l0_compaction_concurrency = 1;  // every L0 sub-level allows one more
  std::mutex mu;
  int running = 0, most = 0;
  o.event_listener->compaction_begin = [&](const CompactionInfo&) {
    std::lock_guard g(mu);
    most = std::max(most, ++running);
  };
  o.event_listener->compaction_end = [&](const CompactionInfo& i) {
    std::lock_guard g(mu);
    running--;
    if (i.err) ev.Add("error " + i.err.Message());
  };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  std::map<std::string, std::string> want;
  // Base-level tables keep each compaction out of L0 to its own group.
  for (std::string p : {"a", "f", "k", "p"})
    tabletest::AddTableToStore(*db, 6, {p + "0.SET.1:z", p + "4.SET.1:z"});
  for (std::string p : {"a", "f", "k", "p"}) {
    want[p + "0"] = want[p + "4"] = "z";
    tabletest::AddTableToStore(*db, 0, {p + "1.SET.2:x", p + "2.SET.2:x"});
    tabletest::AddTableToStore(*db, 0, {p + "1.SET.3:y", p + "3.SET.3:y"});
    want[p + "1"] = "y";
    want[p + "2"] = "x";
    want[p + "3"] = "y";
  }
  // Outputs wait at their creation until three compactions are running.
  const vfs::vfstest::RuleID stall = fs->Inject({.op = vfs::vfstest::Op::kCreate,
                                                 .effect = vfs::vfstest::Effect::kStall,
                                                 .path = "*.sst",
                                                 .persistent = true});
  {
    std::unique_lock l(Impl(*db)->mu.mutex);
    Impl(*db)->MaybeScheduleCompaction();
    // Started is not begun: a task counted as running may not have raised its event yet.
    auto begun = [&] {
      std::lock_guard g(mu);
      return running;
    };
    while (begun() < 3) {
      Impl(*db)->mu.compact.cond.WaitUntil(
          Impl(*db)->mu.mutex, platform::sync::Clock::now() + std::chrono::milliseconds(10));
    }
  }
  fs->Clear(stall);
  CompactAndWait(*db);
  {
    std::lock_guard g(mu);
    EXPECT_EQ(most, 3);
  }
  EXPECT_EQ(Contents(*db), want);
  EXPECT_EQ(Shape(*db).find("L0"), std::string::npos) << Shape(*db);
  {
    std::lock_guard g(ev.mu);
    EXPECT_TRUE(ev.log.empty()) << ev.log[0];
    EXPECT_TRUE(ev.background.empty());
  }
  EXPECT_OK((*db)->Close());
}

// Flushes and compactions count into the store's metrics: bytes into, read and written per
// level, tables flushed and compacted, jobs by kind, and the write amplification they give.
TEST(StoreCompaction, FlushesAndCompactionsCountIntoTheMetrics) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  o.disable_automatic_compactions = true;
  o.mem_table_size = 64 << 10;
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  DBImpl* d = Impl(*db);
  WriteOptions nosync{.sync = false};
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 200; i++) {
      ASSERT_OK(
          (*db)->Set("k" + std::to_string(1000 + i), std::string(100, char('a' + round)), &nosync));
    }
    ASSERT_OK(d->Flush());
  }
  uint64_t l0_bytes = 0;
  int l0_tables = 0;
  {
    std::lock_guard g(d->mu.mutex);
    d->mu.versions->CurrentVersion()->levels[0].All([&](manifest::TableMetadata* t) {
      l0_bytes += t->size;
      l0_tables++;
      return true;
    });
  }
  ASSERT_GE(l0_tables, 3);
  Metrics m = (*db)->Metrics();
  EXPECT_GE(m.flush.count, 3);
  EXPECT_EQ(m.levels[0].tables_flushed, uint64_t(l0_tables));
  EXPECT_EQ(m.levels[0].table_bytes_flushed, l0_bytes);
  EXPECT_GT(m.levels[0].table_bytes_in, 3u * 200 * 100);  // the flushed logs' bytes
  EXPECT_GT(m.flush.write_throughput.bytes, 0);
  EXPECT_EQ(m.compact.count, 0);

  {
    std::lock_guard g(d->mu.mutex);
    d->SetDisableAutomaticCompactionsLocked(false);
  }
  CompactAndWait(*db);
  ASSERT_EQ(Shape(*db), "L6:1 ");
  uint64_t l6_bytes = 0;
  {
    std::lock_guard g(d->mu.mutex);
    d->mu.versions->CurrentVersion()->levels[6].All([&](manifest::TableMetadata* t) {
      l6_bytes += t->size;
      return true;
    });
  }
  m = (*db)->Metrics();
  ExpectCleanPairs(ev);
  const int64_t jobs = [&] {
    std::lock_guard g(ev.mu);
    return int64_t(ev.log.size() / 2);
  }();
  EXPECT_EQ(m.compact.count, jobs);
  EXPECT_EQ(m.compact.default_count, jobs);
  EXPECT_EQ(m.compact.failed_count, 0);
  const LevelMetrics& l6 = m.levels[6];
  EXPECT_EQ(l6.table_bytes_in, l0_bytes);  // every L0 table entered L6 once
  EXPECT_EQ(l6.tables_compacted, uint64_t(jobs));
  EXPECT_GE(l6.table_bytes_compacted, l6_bytes);
  EXPECT_GE(l6.table_bytes_read, l6.table_bytes_in);
  EXPECT_EQ(l6.tables_size, int64_t(l6_bytes));  // from the version, not summed
  const LevelMetrics total = m.Total();
  EXPECT_EQ(total.table_bytes_compacted, l6.table_bytes_compacted);
  EXPECT_GT(total.WriteAmp(), 1.0);
  EXPECT_NE(m.String().find("Compactions: " + std::to_string(jobs)), std::string::npos)
      << m.String();
  EXPECT_OK((*db)->Close());
}

// Reads that sampling finds served by an L0 table above an L6 one queue that table for a
// read-triggered compaction; the closing iterator starts the pick by itself. A key served by
// one level's table only costs no extra reads and counts nothing.
TEST(StoreCompaction, SampledReadsThroughTwoLevelsCompactTheUpperTable) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  o.experimental.read_sampling_multiplier = 1;  // a sample per 64 KiB read on average
  o.l0_compaction_threshold = 8;                // one L0 table is no reason to compact
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  DBImpl* d = Impl(*db);
  const std::string big(256 << 10, 'v');  // every read of it is sampled
  tabletest::AddTableToStore(*db, 6, {"a.SET.1:old", "c.SET.1:c"});
  manifest::TableMetadata* top =
      tabletest::AddTableToStore(*db, 0, {"a.SET.2:" + big, "b.SET.2:b"});
  top->allowed_seeks.store(1000);
  // A pick that finds nothing leaves the next hand-over to start one.
  CompactAndWait(*db);
  ASSERT_EQ(Shape(*db), "L0:1 L6:1 ");
  auto read_a = [&] {
    Result<std::unique_ptr<Iterator>> it = (*db)->NewIter(nullptr);
    ASSERT_OK(it);
    ASSERT_TRUE((*it)->First());
    EXPECT_EQ((*it)->Key(), "a");
    EXPECT_EQ((*it)->Value().size(), big.size());
    EXPECT_OK((*it)->Close());
  };
  read_a();
  // Counted down, and nothing queued before the count reaches 0.
  EXPECT_LT(top->allowed_seeks.load(), 1000);
  EXPECT_GT(top->allowed_seeks.load(), 0);
  CompactAndWait(*db);
  EXPECT_EQ(Shape(*db), "L0:1 L6:1 ");
  top->allowed_seeks.store(1);
  read_a();
  // The closing iterator's pick task, then the compaction it started.
  d->compaction_schedulers.Wait();
  {
    std::unique_lock l(d->mu.mutex);
    d->mu.compact.cond.Wait(d->mu.mutex, [&] { return d->mu.compact.compacting_count == 0; });
  }
  EXPECT_EQ(Shape(*db), "L6:1 ");
  {
    std::lock_guard g(ev.mu);
    EXPECT_NE(std::find(ev.log.begin(), ev.log.end(), "end read"), ev.log.end());
  }
  EXPECT_EQ(Contents(*db),
            (std::map<std::string, std::string>{{"a", big}, {"b", "b"}, {"c", "c"}}));
  ExpectCleanPairs(ev);

  manifest::TableMetadata* l6 = nullptr;
  {
    std::lock_guard g(d->mu.mutex);
    d->mu.versions->CurrentVersion()->levels[6].All([&](manifest::TableMetadata* t) {
      l6 = t;
      return false;
    });
  }
  ASSERT_NE(l6, nullptr);
  const int64_t seeks = l6->allowed_seeks.load();
  read_a();
  read_a();
  EXPECT_EQ(l6->allowed_seeks.load(), seeks);
  EXPECT_OK((*db)->Close());
}

// A range deletion over the start of a lower table: with excising on, a delete-only compaction
// cuts the deleted span out and leaves the rest as a virtual table over the same file, which a
// reopen reads back; with it off the table stays whole. (A cut out of the middle would leave two
// tables for one and is not made.)
TEST(StoreCompaction, DeleteOnlyCompactionsExcisePartlyDeletedTables) {
  for (const bool excise : {false, true}) {
    SCOPED_TRACE(excise ? "excising" : "not excising");
    auto fs = vfs::vfstest::MemFS::New();
    Events ev;
    Options o = StoreOptions(fs, &ev);
    o.format_major_version = FormatMajorVersion::kNewest;
    o.l0_compaction_threshold = 8;  // the range deletion's table stays in L0
    std::vector<std::string> annotations;
    o.event_listener->compaction_end = [&](const CompactionInfo& i) {
      ev.Add("end " + i.reason + (i.err ? " error" : ""));
      std::lock_guard g(ev.mu);
      annotations.insert(annotations.end(), i.annotations.begin(), i.annotations.end());
    };
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    manifest::TableMetadata* data = tabletest::AddTableToStore(
        *db, 6, {"a.SET.1:a", "b.SET.1:b", "c.SET.1:c", "d.SET.1:d", "e.SET.1:e", "f.SET.1:f"});
    const std::string data_num = base::String(data->table_num);
    tabletest::AddTableToStore(*db, 0, {}, {"a-c:{(#3,RANGEDEL)}"});
    ASSERT_OK((*db)->Close());

    // The statistics of the reopened store's tables bring the deletion hint.
    o.disable_table_stats = false;
    o.experimental.enable_delete_only_compaction_excises = [excise] { return excise; };
    db = Open("db", &o);
    ASSERT_OK(db);
    DBImpl* d = Impl(*db);
    {
      std::unique_lock l(d->mu.mutex);
      TableStatsState& st = d->mu.table_stats.state;
      d->mu.table_stats.cond.Wait(d->mu.mutex, [&] { return !st.loading && st.loaded_initial; });
    }
    CompactAndWait(*db);
    const std::map<std::string, std::string> kept{{"c", "c"}, {"d", "d"}, {"e", "e"}, {"f", "f"}};
    if (!excise) {
      EXPECT_EQ(Shape(*db), "L0:1 L6:1 ");
      EXPECT_TRUE(annotations.empty());
      EXPECT_OK((*db)->Close());
      continue;
    }
    EXPECT_EQ(Shape(*db), "L0:1 L6:1 ");
    EXPECT_EQ(annotations, (std::vector<std::string>{"(excised: " + data_num + ")"}));
    EXPECT_EQ(tabletest::RawContents(*db), kept);
    Metrics m = (*db)->Metrics();
    EXPECT_EQ(m.levels[6].virtual_tables_count, 1u);
    EXPECT_EQ(m.compact.delete_only_count, 1);
    ExpectCleanPairs(ev);
    ASSERT_OK((*db)->Close());

    db = Open("db", &o);
    ASSERT_OK(db);
    EXPECT_EQ(Shape(*db), "L0:1 L6:1 ");
    EXPECT_EQ((*db)->Metrics().levels[6].virtual_tables_count, 1u);
    std::map<std::string, std::string> got;
    {
      Result<std::unique_ptr<Iterator>> it = (*db)->NewIter(nullptr);
      ASSERT_OK(it);
      for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
        got[std::string((*it)->Key())] = std::string((*it)->Value());
      }
      EXPECT_OK((*it)->Close());
    }
    EXPECT_EQ(got, kept);
    EXPECT_OK((*db)->Close());
  }
}

// A DEL compacted into a level above one that still holds its key stays there, so the old
// value does not come back, whatever compacts next.
TEST(StoreCompaction, ADeleteOverALowerLevelsKeyIsKept) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  tabletest::AddTableToStore(*db, 6, {"b.SET.1:old", "y.SET.1:y"});
  tabletest::AddTableToStore(*db, 5, {"a.SET.2:a", "z.SET.2:z"});
  tabletest::AddTableToStore(*db, 0, {"b.DEL.5", "c.DEL.5"});
  tabletest::AddTableToStore(*db, 0, {"d.SET.6:d"});
  CompactAndWait(*db);
  EXPECT_EQ(Shape(*db).find("L0"), std::string::npos) << Shape(*db);
  ExpectCleanPairs(ev);
  auto check = [](DB* d) {
    for (const char* gone : {"b", "c"}) {
      std::unique_ptr<Iterator> closer;
      auto v = d->Get(gone, &closer);
      ASSERT_FALSE(v.has_value()) << gone << " = " << *v;
      EXPECT_TRUE(platform::errors::Is(v.error(), ErrNotFound())) << v.error().Message();
    }
    std::unique_ptr<Iterator> closer;
    auto v = d->Get("d", &closer);
    ASSERT_OK(v);
    EXPECT_EQ(*v, "d");
    EXPECT_OK(closer->Close());
  };
  check(*db);
  EXPECT_OK((*db)->Close());
  db = Open("db", &o);
  ASSERT_OK(db);
  check(*db);
  EXPECT_OK((*db)->Close());
}

// The .sst names on disk and those of the current version's tables.
std::vector<std::string> TablesOnDisk(vfs::vfstest::MemFS* fs) {
  Result<std::vector<std::string>> files = fs->List("db");
  EXPECT_OK(files);
  std::vector<std::string> out;
  if (!files) return out;
  for (const std::string& f : *files) {
    if (f.ends_with(".sst")) out.push_back(f);
  }
  return out;
}

std::vector<std::string> TablesInVersion(DB* db) {
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  std::vector<std::string> out;
  for (const auto& level : d->mu.versions->CurrentVersion()->levels) {
    level.All([&](manifest::TableMetadata* t) {
      out.push_back(base::MakeFilename(base::FileType::kTable, t->table_backing->disk_file_num));
      return true;
    });
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsManifestStep(const std::string& path) {
  return path.find("MANIFEST") != std::string::npos || path.find("CURRENT") != std::string::npos;
}

// A power loss at every file-system call of a compaction: each image reopens with every key as
// before, in the inputs' shape or an installed output's, and no table on disk outside it.
TEST(StoreCompaction, ACrashAtAnyStepKeepsTheInputsOrTheInstalledOutputs) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  AddL0Tables(*db);
  fs->SyncAll();
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<vfs::vfstest::MemFS>>> images;
  uint64_t seed = 0;
  fs->BeforeEachCall([&](vfs::vfstest::Op op, const std::string& path) {
    std::lock_guard g(mu);
    seed++;
    images.emplace_back(std::string(vfs::vfstest::OpName(op)) + " " + path,
                        fs->Crash(vfs::vfstest::CrashOptions{.seed = seed}));
  });
  CompactAndWait(*db);
  fs->BeforeEachCall(nullptr);
  ASSERT_EQ(Shape(*db), "L6:1 ");
  EXPECT_OK((*db)->Close());
  ASSERT_GT(images.size(), 5u);

  int kept_inputs = 0, installed = 0;
  for (auto& [step, crashed] : images) {
    SCOPED_TRACE("crash before " + step);
    Events cev;
    Options co = StoreOptions(crashed, &cev);
    co.disable_automatic_compactions = true;
    Result<DB*> re = Open("db", &co);
    ASSERT_OK(re);
    const std::string shape = Shape(*re);
    // The three tables go down in one compaction or two (two of them first).
    if (shape == "L0:3 ") {
      kept_inputs++;
    } else if (shape == "L6:1 ") {
      installed++;
    } else {
      EXPECT_EQ(shape, "L0:1 L6:1 ");
    }
    EXPECT_EQ(Contents(*re), kL0Data);
    Impl(*re)->TestOnlyWaitForCleaning();
    EXPECT_EQ(TablesOnDisk(crashed.get()), TablesInVersion(*re));
    EXPECT_OK((*re)->Close());
  }
  EXPECT_GT(kept_inputs, 0);
  EXPECT_GT(installed, 0);
}

// EIO and ENOSPC at each write, sync, close and rename a compaction makes before its edit:
// the job fails with the error, the version keeps its inputs, the outputs go, and the store
// reopens with nothing lost. (A failed MANIFEST write stops the store by design.)
TEST(StoreCompaction, AFaultAtAnyOutputStepFailsTheJobAndKeepsTheVersion) {
  std::vector<vfs::vfstest::Step> steps;
  {
    // A clean run names the calls, in order, that the walk then fails one at a time.
    auto fs = vfs::vfstest::MemFS::New();
    Events ev;
    Options o = StoreOptions(fs, &ev);
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    AddL0Tables(*db);
    {
      vfs::vfstest::StepRecorder rec(
          fs, {.keep = [](vfs::vfstest::Op op,
                          const std::string&) { return vfs::vfstest::IsWriteStep(op); },
               .stop = IsManifestStep});
      CompactAndWait(*db);
      steps = rec.Steps();
    }
    ASSERT_EQ(Shape(*db), "L6:1 ");
    EXPECT_OK((*db)->Close());
  }
  ASSERT_GT(steps.size(), 3u);

  for (size_t i = 0; i < steps.size(); i++) {
    const vfs::vfstest::Step& step = steps[i];
    const vfs::vfstest::Effect effect = vfs::vfstest::AlternateEIOAndENOSPC(i);
    SCOPED_TRACE(step.Name());
    auto fs = vfs::vfstest::MemFS::New();
    Events ev;
    Options o = StoreOptions(fs, &ev);
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    AddL0Tables(*db);
    const vfs::vfstest::RuleID rule = fs->Inject(step.Fail(effect));
    {
      DBImpl* d = Impl(*db);
      std::unique_lock l(d->mu.mutex);
      d->MaybeScheduleCompaction();
      while (d->mu.compact.l0_backoff.consecutive_failures() == 0 &&
             (d->mu.compact.compacting_count > 0 ||
              d->mu.versions->CurrentVersion()->levels[0].Len() > 0)) {
        d->mu.compact.cond.WaitUntil(d->mu.mutex,
                                     platform::sync::Clock::now() + std::chrono::milliseconds(10));
      }
      // Holds the failed state for the checks: no retry after the back-off.
      d->SetDisableAutomaticCompactionsLocked(true);
      while (d->mu.compact.compacting_count > 0) d->mu.compact.cond.Wait(d->mu.mutex);
    }
    EXPECT_EQ(fs->Hits(rule), 1);
    EXPECT_EQ(Shape(*db), "L0:3 ");
    EXPECT_EQ((*db)->Metrics().compact.failed_count, 1);
    EXPECT_EQ(Contents(*db), kL0Data);
    {
      std::lock_guard g(ev.mu);
      ASSERT_EQ(ev.background.size(), 1u);
      EXPECT_EQ(platform::errors::Errno(ev.background[0]),
                effect == vfs::vfstest::Effect::kEIO ? EIO : ENOSPC)
          << ev.background[0].Message();
    }
    Impl(*db)->TestOnlyWaitForCleaning();
    EXPECT_EQ(TablesOnDisk(fs.get()), TablesInVersion(*db));
    EXPECT_OK((*db)->Close());
    db = Open("db", &o);
    ASSERT_OK(db);
    EXPECT_EQ(Contents(*db), kL0Data);
    CompactAndWait(*db);
    EXPECT_EQ(Shape(*db), "L6:1 ");
    EXPECT_EQ(Contents(*db), kL0Data);
    EXPECT_OK((*db)->Close());
  }
}

// --- Manual compaction ---

// Whether every level but L0 holds tables whose key ranges are disjoint and in order.
void ExpectLevelsSorted(DB* db) {
  DBImpl* d = Impl(db);
  std::lock_guard g(d->mu.mutex);
  EXPECT_OK(d->mu.versions->CurrentVersion()->CheckOrdering());
}

Options ManualOptions(std::shared_ptr<vfs::FS> fs, Events* ev) {
  Options o = StoreOptions(std::move(fs), ev);
  // Only the manual compactions under test run.
  o.disable_automatic_compactions = true;
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 4); };
  return o;
}

TEST(ManualCompaction, TheWholeRangeLeavesL0EmptyAndTheLevelsSorted) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    Events ev;
    Options o = ManualOptions(vfs::vfstest::MemFS::New(), &ev);
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    std::map<std::string, std::string> want;
    for (int round = 0; round < 4; round++) {
      for (int i = round; i < 40; i += 3) {
        const std::string k = "k" + std::to_string(100 + i);
        want[k] = std::to_string(round);
        ASSERT_OK((*db)->Set(k, want[k], nullptr));
      }
      ASSERT_OK(Impl(*db)->Flush());
    }
    // Unflushed writes of the range are flushed first.
    ASSERT_OK((*db)->Set("k150", "mem", nullptr));
    want["k150"] = "mem";
    ASSERT_EQ(Shape(*db), "L0:4 ");

    ASSERT_OK((*db)->Compact(nullptr, std::string(1, '\x00'), std::string(1, '\xff'), parallel));
    const std::string shape = Shape(*db);
    EXPECT_FALSE(shape.starts_with("L0:")) << shape;
    ExpectLevelsSorted(*db);
    EXPECT_EQ(Contents(*db), want);
    for (const auto& [k, v] : want) {
      std::unique_ptr<Iterator> closer;
      Result<std::string_view> got = (*db)->Get(k, &closer);
      ASSERT_OK(got);
      EXPECT_EQ(*got, v) << k;
      ASSERT_OK(closer->Close());
    }
    {
      // Parallel pieces interleave their events: each began and ended, none failed.
      std::lock_guard g(ev.mu);
      int open = 0;
      for (const std::string& e : ev.log) {
        open += e.starts_with("begin ") ? 1 : -1;
        EXPECT_FALSE(e.ends_with(" error")) << e;
      }
      EXPECT_EQ(open, 0);
      EXPECT_TRUE(ev.background.empty());
    }
    EXPECT_OK((*db)->Close());
  }
}

TEST(ManualCompaction, OutputTablesEndAtSpanEnds) {
  // Spans end at 08 and at 09: keys of 08 are kept in tables of their own.
  SpanPolicyFunc spans = [](std::string_view key) -> Result<SpanPolicyResult> {
    SpanPolicyResult r;
    if (key < std::string_view("\x08", 1)) {
      r.end_key = std::string("\x08", 1);
    } else if (key < std::string_view("\x09", 1)) {
      r.end_key = std::string("\x09", 1);
    }
    return r;
  };
  for (bool with_spans : {false, true}) {
    SCOPED_TRACE(with_spans ? "spans" : "no spans");
    Events ev;
    Options o = ManualOptions(vfs::vfstest::MemFS::New(), &ev);
    if (with_spans) o.experimental.span_policy_func = spans;
    Result<DB*> db = Open("db", &o);
    ASSERT_OK(db);
    // Two overlapping L0 tables, so that the compaction rewrites them.
    for (int round = 0; round < 2; round++) {
      for (char prefix : {'\x07', '\x08', '\x0a'}) {
        for (int i = round; i < 20; i += 2) {
          ASSERT_OK((*db)->Set(std::string(1, prefix) + std::to_string(100 + i), "v", nullptr));
        }
      }
      ASSERT_OK((*db)->Flush());
    }
    ASSERT_OK((*db)->Compact(nullptr, std::string(1, '\x00'), std::string(1, '\xff'), false));
    Result<std::array<std::vector<SSTableInfo>, 7>> tables = (*db)->SSTables({});
    ASSERT_OK(tables);
    int n = 0;
    bool mixed = false;
    for (const auto& level : *tables) {
      for (const SSTableInfo& t : level) {
        n++;
        const bool first08 = t.smallest_user_key[0] == '\x08';
        const bool last08 = t.largest_user_key[0] == '\x08';
        if (first08 != last08) mixed = true;
      }
    }
    if (with_spans) {
      EXPECT_GE(n, 3);
      EXPECT_FALSE(mixed);
    } else {
      EXPECT_EQ(n, 1);  // without spans the small input fits one table
    }
    EXPECT_OK((*db)->Close());
  }
}

TEST(ManualCompaction, RangesWithNothingToDoAndBadArguments) {
  Events ev;
  auto fs = vfs::vfstest::MemFS::New();
  Options o = ManualOptions(fs, &ev);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  // An empty store: nothing to flush, nothing to compact.
  EXPECT_OK((*db)->Compact(nullptr, "a", "z", true));
  for (auto [start, end] : {std::pair<std::string, std::string>{"b", "b"}, {"c", "b"}}) {
    Error err = (*db)->Compact(nullptr, start, end, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Compact start " + start + " is not less than end " + end);
  }
  // Data only in L6 is never compacted onto itself.
  tabletest::AddTableToStore(*db, 6, {"a.SET.1:1", "b.SET.1:1"});
  EXPECT_OK((*db)->Compact(nullptr, "a", "z", false));
  EXPECT_EQ(Shape(*db), "L6:1 ");
  // Writes outside the range stay in the memtable.
  ASSERT_OK((*db)->Set("x", "1", nullptr));
  EXPECT_OK((*db)->Compact(nullptr, "a", "c", false));
  EXPECT_EQ(Shape(*db), "L6:1 ");
  EXPECT_TRUE(ev.log.empty());
  EXPECT_OK((*db)->Close());

  o.read_only = true;
  db = Open("db", &o);
  ASSERT_OK(db);
  EXPECT_TRUE(platform::errors::Is((*db)->Compact(nullptr, "a", "z", false), ErrReadOnly()));
  EXPECT_OK((*db)->Close());
}

TEST(ManualCompaction, SplittingMakesOneRequestPerKeyRangeInUse) {
  Events ev;
  Options o = ManualOptions(vfs::vfstest::MemFS::New(), &ev);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  tabletest::AddTableToStore(*db, 4, {"a.SET.2:1", "b.SET.2:1"});
  tabletest::AddTableToStore(*db, 4, {"f.SET.2:1", "g.SET.2:1"});
  tabletest::AddTableToStore(*db, 5, {"g.SET.1:1", "h.SET.1:1"});
  tabletest::AddTableToStore(*db, 4, {"p.SET.2:1", "q.SET.2:1"});
  tabletest::AddTableToStore(*db, 6, {"c.SET.1:1", "d.SET.1:1"});  // below the split's levels
  {
    DBImpl* d = Impl(*db);
    std::lock_guard g(d->mu.mutex);
    auto reqs = d->SplitManualCompactionLocked("a", "z", 4);
    std::string got;
    for (const auto& r : reqs) {
      EXPECT_TRUE(r->pick.split);
      EXPECT_EQ(r->pick.level, 4);
      got += "[" + r->pick.start + "," + r->pick.end + "]";
    }
    EXPECT_EQ(got, "[a,b][f,h][p,q]");
  }
  const uint64_t before = Impl(*db)->mu.compact.manual_id;
  ASSERT_OK((*db)->Compact(nullptr, "a", "z", true));
  EXPECT_GE(Impl(*db)->mu.compact.manual_id, before + 3);
  const std::string shape = Shape(*db);
  EXPECT_TRUE(shape.starts_with("L6:")) << shape;
  ExpectLevelsSorted(*db);
  EXPECT_EQ(Impl(*db)->mu.compact.manual_len.load(), 0);
  EXPECT_OK((*db)->Close());
}

TEST(ManualCompaction, AnEndedContextWithdrawsTheQueuedPieces) {
  Events ev;
  Options o = ManualOptions(vfs::vfstest::MemFS::New(), &ev);
  // One compaction at a time: the later pieces stay queued.
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 1); };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  tabletest::AddTableToStore(*db, 4, {"a.SET.1:1", "b.SET.1:1"});
  tabletest::AddTableToStore(*db, 4, {"f.SET.1:1", "g.SET.1:1"});
  tabletest::AddTableToStore(*db, 4, {"p.SET.1:1", "q.SET.1:1"});
  platform::sync::Context ctx =
      platform::sync::Context::WithCancel(platform::sync::Context::Background());
  ctx.Cancel();
  Error err = (*db)->Compact(&ctx, "a", "z", true);
  EXPECT_TRUE(platform::errors::Is(err, platform::errors::Canceled())) << err.Message();
  {
    DBImpl* d = Impl(*db);
    std::unique_lock l(d->mu.mutex);
    EXPECT_TRUE(d->mu.compact.manual.empty());
    EXPECT_EQ(d->mu.compact.manual_len.load(), 0);
    // A piece already running finishes.
    while (d->mu.compact.compacting_count > 0) d->mu.compact.cond.Wait(d->mu.mutex);
  }
  ExpectLevelsSorted(*db);
  EXPECT_OK((*db)->Close());
}

// A piece picked while the only compaction slot is taken waits in the scheduler's cache; when its
// caller's context ends meanwhile, the slot's release must not run it (its request is gone).
TEST(ManualCompaction, AWithdrawnPieceWaitingForASlotIsNotRun) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = ManualOptions(fs, &ev);
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 1); };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  DBImpl* d = Impl(*db);
  // Each piece merges two levels, so it writes a table (a lone table would only move).
  for (const char* k : {"a", "f", "p"}) {
    tabletest::AddTableToStore(*db, 4, {std::string(k) + ".SET.2:2"});
    tabletest::AddTableToStore(*db, 5, {std::string(k) + ".SET.1:1"});
  }
  // The first piece takes the slot and stalls writing its output.
  const vfs::vfstest::RuleID stall = fs->Inject({.op = vfs::vfstest::Op::kCreate,
                                                 .effect = vfs::vfstest::Effect::kStall,
                                                 .path = "*.sst",
                                                 .persistent = true});
  platform::sync::Context ctx =
      platform::sync::Context::WithCancel(platform::sync::Context::Background());
  Error err;
  std::thread t([&] { err = (*db)->Compact(&ctx, "a", "z", true); });
  fs->WaitStalled(stall);
  auto cached_manual_pick = [&] {
    std::lock_guard g(d->mu.mutex);
    VersionSet& vs = *d->mu.versions;
    vs.LogLock();
    const PickedCompaction* pc = vs.picked_compaction_cache.Peek();
    const bool manual = pc != nullptr && pc->ManualID() != 0;
    vs.LogUnlock();
    return manual;
  };
  // The call queued its pieces and picked the second under the mutex it held while starting the
  // first, which has stalled since: the pick is in the cache by now.
  EXPECT_TRUE(cached_manual_pick());
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(platform::errors::Is(err, platform::errors::Canceled())) << err.Message();
  EXPECT_FALSE(cached_manual_pick());
  // The running piece ends and releases the slot; nothing withdrawn starts after it.
  fs->Clear(stall);
  {
    std::unique_lock l(d->mu.mutex);
    while (d->mu.compact.compacting_count > 0) d->mu.compact.cond.Wait(d->mu.mutex);
    EXPECT_TRUE(d->mu.compact.manual.empty());
  }
  ExpectLevelsSorted(*db);
  EXPECT_OK((*db)->Close());
}

// A manual compaction over tables that a running compaction holds waits for it to end, then
// compacts what that one left.
TEST(ManualCompaction, WaitsForARunningCompactionOfItsTables) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 4); };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  DBImpl* d = Impl(*db);
  AddL0Tables(*db);
  const vfs::vfstest::RuleID stall = fs->Inject({.op = vfs::vfstest::Op::kCreate,
                                                 .effect = vfs::vfstest::Effect::kStall,
                                                 .path = "*.sst",
                                                 .persistent = true});
  {
    std::lock_guard g(d->mu.mutex);
    d->MaybeScheduleCompaction();
  }
  fs->WaitStalled(stall);
  std::atomic<bool> returned{false};
  Error manual;
  std::thread t([&] {
    manual = (*db)->Compact(nullptr, "a", "z", false);
    returned = true;
  });
  {
    std::unique_lock l(d->mu.mutex);
    while (d->mu.compact.manual_len.load() == 0) {
      d->mu.compact.cond.WaitUntil(d->mu.mutex,
                                   platform::sync::Clock::now() + std::chrono::milliseconds(10));
    }
    // Queued behind the running one, not started beside it.
    EXPECT_EQ(d->mu.compact.compacting_count, 1);
  }
  EXPECT_FALSE(returned.load());
  fs->Clear(stall);
  t.join();
  EXPECT_OK(manual);
  EXPECT_EQ(Shape(*db), "L6:1 ");
  EXPECT_EQ(Contents(*db), kL0Data);
  ExpectCleanPairs(ev);
  EXPECT_OK((*db)->Close());
}

// A manual pick that the heuristic extends over a third level still reports to its caller: a
// failing compaction ends Compact with its error instead of being retried for ever.
TEST(ManualCompaction, AFailingMultiLevelPlanEndsTheCallWithItsError) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = ManualOptions(fs, &ev);
  o.experimental.multi_level_compaction_heuristic = std::make_shared<WriteAmpHeuristic>(0, false);
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  tabletest::AddTableToStore(*db, 4, {"a.SET.3:4", "c.SET.3:4"});
  tabletest::AddTableToStore(*db, 5, {"a.SET.2:5", "c.SET.2:5"});
  tabletest::AddTableToStore(*db, 6, {"a.SET.1:6", "c.SET.1:6"});
  const vfs::vfstest::RuleID fail =
      fs->Inject({.op = vfs::vfstest::Op::kCreate, .path = "*.sst", .persistent = true});
  // Only a safety net: the call must end long before.
  platform::sync::Context ctx = platform::sync::Context::WithTimeout(
      platform::sync::Context::Background(), std::chrono::seconds(60));
  Error err = (*db)->Compact(&ctx, "a", "z", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(platform::errors::Errno(err), EIO) << err.Message();
  EXPECT_EQ(fs->Hits(fail), 1);
  {
    std::lock_guard g(Impl(*db)->mu.mutex);
    EXPECT_TRUE(Impl(*db)->mu.compact.manual.empty());
  }
  {
    // One compaction of the three levels ran and failed; its outcome reached the caller.
    std::lock_guard g(ev.mu);
    EXPECT_EQ(ev.background.size(), 1u);
    EXPECT_EQ(ev.log.size(), 2u);
  }
  fs->Clear(fail);
  ASSERT_OK((*db)->Compact(&ctx, "a", "z", false));
  EXPECT_EQ(Shape(*db), "L6:1 ");
  const std::map<std::string, std::string> want = {{"a", "4"}, {"c", "4"}};
  EXPECT_EQ(Contents(*db), want);
  EXPECT_OK((*db)->Close());
}

// A store with small memtables and small level targets, filled with random writes, overwrites
// and deletions far past its memtables, settles into levels that check: every key reads as a
// model of the writes says (by Get, and by iteration both ways, also after a reopen), no table
// that the current version does not hold is left on disk, and every flush's and compaction's
// events come in order: its begin, the tables it creates, its end; a table is created before it
// is deleted.
TEST(StoreCompaction, RandomFillSettlesIntoCheckedLevels) {
  auto fs = vfs::vfstest::MemFS::New();
  Events unused;
  Options o = StoreOptions(fs, &unused);
  o.disable_table_stats = false;
  o.mem_table_size = 64 << 10;
  o.lbase_max_bytes = 256 << 10;
  o.target_file_sizes.fill(32 << 10);
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 3); };
  struct Log {
    std::mutex mu;
    std::vector<std::string> errors;
    std::map<JobID, std::string> jobs;  // "b" begun, "e" ended
    std::set<uint64_t> created, deleted;
    int flushes = 0, compactions = 0;
    void Fail(std::string e) { errors.push_back(std::move(e)); }
    void Begin(JobID j, const char* what) {
      std::lock_guard g(mu);
      if (!jobs.emplace(j, "b").second) Fail(std::string(what) + " job begun twice");
    }
    void End(JobID j, const char* what, const Error& err) {
      std::lock_guard g(mu);
      auto it = jobs.find(j);
      if (it == jobs.end() || it->second != "b") Fail(std::string(what) + " ended, not begun");
      if (it != jobs.end()) it->second = "e";
      if (err) Fail(std::string(what) + " failed: " + err.Message());
    }
  } log;
  o.event_listener->flush_begin = [&](const FlushInfo& i) {
    log.Begin(i.job_id, "flush");
    std::lock_guard g(log.mu);
    log.flushes++;
  };
  o.event_listener->flush_end = [&](const FlushInfo& i) {
    log.End(i.job_id, "flush", platform::errors::Is(i.err, ErrEmptyTable()) ? Error() : i.err);
  };
  o.event_listener->compaction_begin = [&](const CompactionInfo& i) {
    log.Begin(i.job_id, "compaction");
    std::lock_guard g(log.mu);
    log.compactions++;
  };
  o.event_listener->compaction_end = [&](const CompactionInfo& i) {
    log.End(i.job_id, "compaction", i.err);
  };
  o.event_listener->table_created = [&](const TableCreateInfo& i) {
    std::lock_guard g(log.mu);
    auto it = log.jobs.find(i.job_id);
    if (it == log.jobs.end() || it->second != "b") log.Fail("table created outside its job");
    if (!log.created.insert(uint64_t(i.file_num)).second) log.Fail("table created twice");
  };
  o.event_listener->table_deleted = [&](const TableDeleteInfo& i) {
    std::lock_guard g(log.mu);
    if (log.created.count(uint64_t(i.file_num)) == 0) log.Fail("table deleted, never created");
    if (!log.deleted.insert(uint64_t(i.file_num)).second) log.Fail("table deleted twice");
    if (i.err) log.Fail("table deletion failed: " + i.err.Message());
  };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);

  std::mt19937 rng(7);
  std::map<std::string, std::string> model;
  WriteOptions nosync{.sync = false};
  for (int i = 0; i < 40000; i++) {
    char k[16];
    snprintf(k, sizeof k, "k%05u", unsigned(rng() % 4000));
    if (rng() % 5 == 0) {
      ASSERT_OK((*db)->Delete(k, &nosync));
      model.erase(k);
    } else {
      std::string v = std::to_string(i) + std::string(rng() % 150, 'v');
      ASSERT_OK((*db)->Set(k, v, &nosync));
      model[k] = v;
    }
  }
  ASSERT_OK(Impl(*db)->Flush());
  CompactAndWait(*db);

  auto check_reads = [&](DB* d) {
    for (int i = 0; i < 4000; i++) {
      char k[16];
      snprintf(k, sizeof k, "k%05u", unsigned(i));
      std::unique_ptr<Iterator> closer;
      Result<std::string_view> v = d->Get(k, &closer);
      auto want = model.find(k);
      if (want == model.end()) {
        ASSERT_FALSE(v.has_value()) << k;
        ASSERT_TRUE(platform::errors::Is(v.error(), ErrNotFound())) << v.error().Message();
      } else {
        ASSERT_OK(v);
        ASSERT_EQ(*v, want->second) << k;
        ASSERT_OK(closer->Close());
      }
    }
    Result<std::unique_ptr<Iterator>> it = d->NewIter(nullptr);
    ASSERT_OK(it);
    auto m = model.begin();
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next(), ++m) {
      ASSERT_NE(m, model.end());
      ASSERT_EQ((*it)->Key(), m->first);
      ASSERT_EQ((*it)->Value(), m->second);
    }
    ASSERT_EQ(m, model.end());
    auto r = model.rbegin();
    for (bool ok = (*it)->Last(); ok; ok = (*it)->Prev(), ++r) {
      ASSERT_NE(r, model.rend());
      ASSERT_EQ((*it)->Key(), r->first);
    }
    ASSERT_EQ(r, model.rend());
    ASSERT_OK((*it)->Close());
  };
  check_reads(*db);

  DBImpl* d = Impl(*db);
  // The reads may have queued read-triggered compactions: they end before the files are
  // compared with the version.
  d->compaction_schedulers.Wait();
  // A table-statistics pass may hold the last reference to a version a compaction replaced;
  // that version's tables are deleted only once the pass ends, and the pass may queue more
  // compactions.
  for (int round = 0; round < 100; round++) {
    CompactAndWait(*db);
    std::unique_lock l(d->mu.mutex);
    const TableStatsState& st = d->mu.table_stats.state;
    for (int i = 0; i < 1000 && (st.loading || !st.pending.empty()); i++) {
      d->mu.table_stats.cond.WaitUntil(
          d->mu.mutex, platform::sync::Clock::now() + std::chrono::milliseconds(10));
    }
    if (!st.loading && st.pending.empty() && d->mu.compact.compacting_count == 0 &&
        !d->mu.versions->picked_compaction_cache.IsWaiting()) {
      break;
    }
  }
  d->TestOnlyWaitForCleaning();
  std::set<uint64_t> live;
  {
    CheckLevelsStats stats;
    EXPECT_OK((*db)->CheckLevels(&stats));
    EXPECT_GT(stats.num_points, 0);
    ReadState* rs = d->LoadReadState();
    for (const auto& level : rs->current()->levels) {
      level.All([&](manifest::TableMetadata* t) {
        live.insert(uint64_t(t->table_backing->disk_file_num));
        return true;
      });
    }
    rs->Unref();
  }
  Result<std::vector<std::string>> files = fs->List("db");
  ASSERT_OK(files);
  int tables = 0;
  for (const std::string& f : *files) {
    const base::ParsedFilename p = base::ParseFilename(*fs, f);
    if (!p.ok || p.type != base::FileType::kTable) continue;
    tables++;
    EXPECT_EQ(live.count(uint64_t(p.num)), 1u) << f << " is not in the current version";
  }
  EXPECT_EQ(size_t(tables), live.size());
  {
    std::lock_guard g(log.mu);
    for (const std::string& e : log.errors) ADD_FAILURE() << e;
    EXPECT_GT(log.flushes, 10);
    EXPECT_GT(log.compactions, 5);
    for (const auto& [job, state] : log.jobs) EXPECT_EQ(state, "e") << "job " << job;
    // Every table on disk was created through an event and never deleted.
    for (uint64_t n : live) {
      EXPECT_EQ(log.created.count(n), 1u) << n;
      EXPECT_EQ(log.deleted.count(n), 0u) << n;
    }
  }
  ASSERT_OK((*db)->Close());

  db = Open("db", &o);
  ASSERT_OK(db);
  check_reads(*db);
  ASSERT_OK((*db)->Close());
}

// Writers outrunning the compactions are stopped by L0's depth, not by its table count: with
// flushes cut into several tables, a store whose compactions are held back stops its writer
// when L0 is as deep as the stop threshold (and holds more tables than that), no flush ever
// makes it deeper, and once compactions run again the writer finishes, L0 drains and every
// write reads back.
TEST(StoreCompaction, WritesStopAtTheL0DepthLimitUntilCompactionsCatchUp) {
  auto fs = vfs::vfstest::MemFS::New();
  Events ev;
  Options o = StoreOptions(fs, &ev);
  o.mem_table_size = 64 << 10;
  o.mem_table_stop_writes_threshold = 2;
  o.l0_stop_writes_threshold = 4;
  o.lbase_max_bytes = 256 << 10;
  o.target_file_sizes.fill(16 << 10);
  struct Watch {
    std::mutex mu;
    std::atomic<DBImpl*> d{nullptr};
    int stalls_begun = 0, stalls_ended = 0, max_depth = 0, flushes = 0;
    bool writer_done = false;
  } w;
  o.event_listener->write_stall_begin = [&](const WriteStallBeginInfo&) {
    std::lock_guard g(w.mu);
    w.stalls_begun++;
  };
  o.event_listener->write_stall_end = [&] {
    std::lock_guard g(w.mu);
    w.stalls_ended++;
  };
  // Runs with the DB mutex held, so the version and its L0 are stable.
  o.event_listener->flush_end = [&](const FlushInfo&) {
    DBImpl* d = w.d.load();
    if (d == nullptr) return;
    std::lock_guard g(w.mu);
    w.flushes++;
    w.max_depth = std::max(w.max_depth, d->mu.versions->l0_organizer().ReadAmplification());
  };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  DBImpl* d = Impl(*db);
  {
    std::lock_guard g(d->mu.mutex);
    d->SetDisableAutomaticCompactionsLocked(true);
  }
  w.d = d;

  // Keys in a scattered order, so that every flush overlaps the one before, and values that do
  // not compress away.
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::string>> writes;
  for (int i = 0; i < 20000; i++) {
    char k[16];
    snprintf(k, sizeof k, "k%05u", unsigned((i * 7919) % 20000));
    std::string v(100, ' ');
    for (char& c : v) c = char('a' + rng() % 26);
    writes.emplace_back(k, std::move(v));
  }
  Error write_err;
  std::thread writer([&] {
    WriteOptions nosync{.sync = false};
    for (const auto& [k, v] : writes) {
      if (write_err = (*db)->Set(k, v, &nosync); write_err) break;
    }
    std::lock_guard g(w.mu);
    w.writer_done = true;
  });
  {
    // A writer waiting in a stall at L0's depth limit while no flush runs and no memtable waits
    // for one is held for L0: only a compaction can let it go on.
    std::unique_lock l(d->mu.mutex);
    for (;;) {
      const bool flush_pending = d->mu.compact.flushing || d->mu.mem.queue.size() > 1;
      bool stalled = false, done = false;
      {
        std::lock_guard g(w.mu);
        stalled = w.stalls_begun > w.stalls_ended;
        done = w.writer_done;
      }
      if (done) {
        ADD_FAILURE() << "the writer never stopped for L0";
        break;
      }
      if (stalled && !flush_pending &&
          d->mu.versions->l0_organizer().ReadAmplification() >= o.l0_stop_writes_threshold) {
        break;
      }
      d->mu.compact.cond.WaitUntil(d->mu.mutex,
                                   platform::sync::Clock::now() + std::chrono::milliseconds(10));
    }
    EXPECT_EQ(d->mu.versions->l0_organizer().ReadAmplification(), 4);
    // Flushes are cut into several tables per sub-level: the stop counts depth, not tables.
    EXPECT_GT(d->mu.versions->CurrentVersion()->levels[0].Len(), 8);
    d->SetDisableAutomaticCompactionsLocked(false);
    d->MaybeScheduleCompaction();
  }
  writer.join();
  ASSERT_OK(write_err);
  ASSERT_OK(d->Flush());
  CompactAndWait(*db);
  {
    std::lock_guard g(w.mu);
    EXPECT_GT(w.flushes, 4);
    EXPECT_LE(w.max_depth, 4);
  }
  {
    std::lock_guard g(d->mu.mutex);
    EXPECT_LT(d->mu.versions->l0_organizer().ReadAmplification(), o.l0_compaction_threshold);
  }
  for (const auto& [k, v] : writes) {
    std::unique_ptr<Iterator> closer;
    Result<std::string_view> got = (*db)->Get(k, &closer);
    ASSERT_OK(got);
    ASSERT_EQ(*got, v) << k;
    ASSERT_OK(closer->Close());
  }
  ExpectCleanPairs(ev);
  w.d = nullptr;
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace varnel
