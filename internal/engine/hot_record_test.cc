// Writes of one record from many callers: they queue in memory behind the write whose sync is
// running, share its commit round, and answer in order, each only once everything it read is
// durable; when an earlier one fails, every write that started from it fails too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/engine/engine_test_util.h"
#include "internal/index/manager.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::engine {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;
using platform::Error;
using varnel::vfs::vfstest::Effect;
using varnel::vfs::vfstest::MemFS;
using varnel::vfs::vfstest::Op;
using varnel::vfs::vfstest::Rule;

class HotRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = MemFS::New();
    storage::Options o;
    o.fs = fs_;
    Result<std::unique_ptr<storage::DB>> db = storage::DB::Open("db", o);
    ASSERT_OK(db);
    db_ = std::move(*db);
    Result<std::unique_ptr<catalog::Catalog>> cat = catalog::Catalog::Load(db_.get());
    ASSERT_OK(cat);
    cat_ = std::move(*cat);
    pb::Schema s;
    auto* f = s.add_fields();
    f->set_name("coins");
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_indexed(true);
    ASSERT_OK(cat_->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, &s));
    Result<index::Manager::Loaded> m = index::Manager::Load(db_.get(), *cat_, nullptr);
    ASSERT_OK(m);
    idx_ = std::move(m->manager);
    Options eo;
    eo.indexes = idx_.get();
    Result<std::unique_ptr<Engine>> e = Engine::Open(db_.get(), cat_.get(), std::move(eo));
    ASSERT_OK(e);
    eng_ = std::move(*e);
    for (const index::IndexPtr& i : m->unbuilt) {
      ASSERT_OK(EngineTestPeer::Of(*eng_).builds.Build(cat_->Lookup("game", "world"), i));
    }
    ASSERT_OK(eng_->Apply(IDRef("bank"), Ops({Set("coins", Long(100))}), 0, std::nullopt));
  }
  void TearDown() override {
    fs_->ClearAll();
    eng_.reset();
    idx_.reset();
    cat_.reset();
    if (db_) {
      EXPECT_OK(db_->Close());
    }
  }

  // The record's version as the store holds it now, synced or not.
  uint64_t StoredVersion() {
    pb::RecordRef ref = IDRef("bank");
    std::string key = EngineTestPeer::Of(*eng_).Resolve(&ref)->key;
    std::unique_ptr<storage::Snapshot> snap = db_->NewSnapshot();
    Result<std::optional<std::string>> v = snap->Get(key);
    if (!v || !v->has_value()) return 0;
    Result<std::shared_ptr<spb::StoredRecord>> d =
        EngineTestPeer::Of(*eng_).DecodeRecord(key, **v, snap.get());
    return d ? (*d)->version() : 0;
  }
  // Waits (bounded) until the store holds version v of the record.
  bool StoredReaches(uint64_t v) {
    for (int i = 0; i < 2000; i++) {
      if (StoredVersion() >= v) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::optional<int64_t> IndexedCoins() {
    Result<TopResult> top = eng_->Top("game", "world", "coins", 0, 10, false, false);
    if (!top || top->rows.size() != 1) return std::nullopt;
    return top->rows[0].value.long_value();
  }
  std::string Key() {
    pb::RecordRef ref = IDRef("bank");
    return EngineTestPeer::Of(*eng_).Resolve(&ref)->key;
  }

  std::shared_ptr<MemFS> fs_;
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<catalog::Catalog> cat_;
  std::unique_ptr<index::Manager> idx_;
  std::unique_ptr<Engine> eng_;
};

// While the first increment's sync stalls, the increments behind it are already numbered and
// in the store: they ride the stalled sync's round or the next one instead of one sync each.
// None answers before the first; all answer in order with consecutive versions, the watcher
// hears each once in that order, and the index ends at the last value.
TEST_F(HotRecordTest, WritesOfOneRecordQueueBehindAStalledSyncAndAnswerInOrder) {
  std::vector<uint64_t> heard;
  std::mutex mu;
  auto cancel = eng_->WatchRecord(IDRef("bank"), [&](const Change& c) {
    if (c.record == nullptr) return;
    std::lock_guard l(mu);
    heard.push_back(c.record->version());
  });
  ASSERT_OK(cancel);
  heard.clear();  // the watch's first call is the current state
  const uint64_t v0 = StoredVersion();
  auto rule = fs_->Inject(Rule{.op = Op::kSyncData, .effect = Effect::kStall, .path = "db/*.log"});
  auto rule2 = fs_->Inject(Rule{.op = Op::kSync, .effect = Effect::kStall, .path = "db/*.log"});
  std::atomic<int> answered{0};
  std::vector<uint64_t> versions(4);
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    Result<ApplyResult> r = eng_->Apply(IDRef("bank"), Ops({Inc("coins", Long(1))}), 0, {});
    EXPECT_OK(r);
    if (r) versions[0] = r->version;
    answered++;
  });
  ASSERT_TRUE(StoredReaches(v0 + 1));
  for (int i = 1; i < 4; i++) {
    ts.emplace_back([&, i] {
      Result<ApplyResult> r = eng_->Apply(IDRef("bank"), Ops({Inc("coins", Long(1))}), 0, {});
      EXPECT_OK(r);
      if (r) versions[i] = r->version;
      answered++;
    });
  }
  EXPECT_TRUE(StoredReaches(v0 + 4)) << "the later writes waited for the stalled sync";
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(*IndexedCoins(), 100) << "the index moved before the sync";
  fs_->Clear(rule);
  fs_->Clear(rule2);
  for (auto& t : ts) t.join();
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<uint64_t>{v0 + 1, v0 + 2, v0 + 3, v0 + 4}));
  EXPECT_EQ(heard, versions);
  Result<std::optional<pb::Record>> got = eng_->Get(IDRef("bank"));
  ASSERT_OK(got);
  EXPECT_EQ((*got)->fields().at("coins").long_value(), 104);
  EXPECT_EQ(*IndexedCoins(), 104);
  (*cancel)();
}

// The first write's sync fails once the three behind it are in the store: none of the four is
// acknowledged, the watcher hears none, the cache forgets the record and the index keeps the
// last durable value. A later write starts over from the store.
TEST_F(HotRecordTest, AFailedSyncFailsTheWritesQueuedBehindIt) {
  int heard = 0;
  auto cancel = eng_->WatchRecord(IDRef("bank"), [&](const Change&) { heard++; });
  ASSERT_OK(cancel);
  heard = 0;
  const uint64_t v0 = StoredVersion();
  // Only the first write's sync fails (the hook runs on the waiting writer's thread): the
  // others fail for having started from it.
  std::atomic<std::thread::id> first{};
  db_->SetSyncFailureForTesting([&]() -> Error {
    if (std::this_thread::get_id() == first.load()) return platform::errors::New("disk on fire");
    return Error();
  });
  auto rule = fs_->Inject(Rule{.op = Op::kSyncData, .effect = Effect::kStall, .path = "db/*.log"});
  auto rule2 = fs_->Inject(Rule{.op = Op::kSync, .effect = Effect::kStall, .path = "db/*.log"});
  std::vector<std::string> errs(4);
  std::vector<std::thread> ts;
  auto write = [&](int i) {
    if (i == 0) first = std::this_thread::get_id();
    Result<ApplyResult> r = eng_->Apply(IDRef("bank"), Ops({Inc("coins", Long(1))}), 0, {});
    errs[i] = r ? "acknowledged" : r.error().Message();
  };
  ts.emplace_back(write, 0);
  ASSERT_TRUE(StoredReaches(v0 + 1));
  for (int i = 1; i < 4; i++) ts.emplace_back(write, i);
  ASSERT_TRUE(StoredReaches(v0 + 4));
  fs_->Clear(rule);
  fs_->Clear(rule2);
  for (auto& t : ts) t.join();
  db_->SetSyncFailureForTesting(nullptr);
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(errs[i].starts_with("engine: write record: ")) << errs[i];
    EXPECT_NE(errs[i].find("disk on fire"), std::string::npos) << errs[i];
  }
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(EngineTestPeer::Of(*eng_).cache->Get(Key()), nullptr);
  EXPECT_EQ(*IndexedCoins(), 100);
  // The failed writes' outcome is unknown; the next one reads what the store holds.
  Result<ApplyResult> r = eng_->Apply(IDRef("bank"), Ops({Inc("coins", Long(1))}), 0, {});
  ASSERT_OK(r);
  EXPECT_EQ(r->version, StoredVersion());
  EXPECT_EQ(heard, 1);
  (*cancel)();
}

// Asynchronous writes answered from the engine's completion thread.
class AsyncApplyTest : public HotRecordTest {
 protected:
  struct Answers {
    std::mutex mu;
    std::vector<std::string> got;  // "v<version>" or the error, in the order answered
    size_t Count() {
      std::lock_guard l(mu);
      return got.size();
    }
  };
  // Starts an increment of the record; its answer is appended to a.
  void Start(Answers& a) {
    eng_->ApplyAsync(Actor{}, IDRef("bank"), Ops({Inc("coins", Long(1))}), 0, std::nullopt,
                     [&a](Result<ApplyResult> r) {
                       std::lock_guard l(a.mu);
                       a.got.push_back(r ? "v" + std::to_string(r->version) : r.error().Message());
                     });
  }
  bool Answered(Answers& a, size_t n) {
    for (int i = 0; i < 2000 && a.Count() < n; i++) std::this_thread::sleep_for(5ms);
    return a.Count() >= n;
  }
};

// Four increments started from one thread while the log's sync stalls: each call returns at
// once, all four are in the store, none answers before its sync, and then all answer in order.
TEST_F(AsyncApplyTest, WritesReturnAtOnceAndAnswerInOrderOnceDurable) {
  const uint64_t v0 = StoredVersion();
  auto rule = fs_->Inject(Rule{.op = Op::kSyncData, .effect = Effect::kStall, .path = "db/*.log"});
  auto rule2 = fs_->Inject(Rule{.op = Op::kSync, .effect = Effect::kStall, .path = "db/*.log"});
  Answers a;
  for (int i = 0; i < 4; i++) Start(a);
  ASSERT_TRUE(StoredReaches(v0 + 4));
  EXPECT_EQ(a.Count(), 0u) << "answered before the sync";
  EXPECT_EQ(*IndexedCoins(), 100) << "the index moved before the sync";
  fs_->Clear(rule);
  fs_->Clear(rule2);
  ASSERT_TRUE(Answered(a, 4));
  std::vector<std::string> want;
  for (uint64_t v = v0 + 1; v <= v0 + 4; v++) want.push_back("v" + std::to_string(v));
  EXPECT_EQ(a.got, want);
  EXPECT_EQ(*IndexedCoins(), 104);
  // The synchronous form starts from what they left.
  Result<ApplyResult> r = eng_->Apply(IDRef("bank"), Ops({Inc("coins", Long(1))}), 0, {});
  ASSERT_OK(r);
  EXPECT_EQ(r->version, v0 + 5);
}

// The first write's sync fails: it and the writes queued behind it on the record answer the
// error, none a success; the cache forgets the record and the index keeps the durable value.
// A refusal answers at once, on the calling thread.
TEST_F(AsyncApplyTest, AFailedSyncFailsEveryWriteQueuedBehindIt) {
  const uint64_t v0 = StoredVersion();
  std::atomic<int> syncs{0};
  db_->SetSyncFailureForTesting(
      [&]() -> Error { return syncs++ == 0 ? platform::errors::New("disk on fire") : Error(); });
  auto rule = fs_->Inject(Rule{.op = Op::kSyncData, .effect = Effect::kStall, .path = "db/*.log"});
  auto rule2 = fs_->Inject(Rule{.op = Op::kSync, .effect = Effect::kStall, .path = "db/*.log"});
  Answers a;
  for (int i = 0; i < 4; i++) Start(a);
  ASSERT_TRUE(StoredReaches(v0 + 4));
  fs_->Clear(rule);
  fs_->Clear(rule2);
  ASSERT_TRUE(Answered(a, 4));
  db_->SetSyncFailureForTesting(nullptr);
  for (const std::string& e : a.got) {
    EXPECT_TRUE(e.starts_with("engine: write record: ")) << e;
    EXPECT_NE(e.find("disk on fire"), std::string::npos) << e;
  }
  EXPECT_EQ(EngineTestPeer::Of(*eng_).cache->Get(Key()), nullptr);
  EXPECT_EQ(*IndexedCoins(), 100);

  Answers refused;
  pb::Value text;
  text.set_string_value("x");
  eng_->ApplyAsync(Actor{}, IDRef("bank"), Ops({Inc("coins", text)}), 0, std::nullopt,
                   [&](Result<ApplyResult> r) {
                     refused.got.push_back(r ? "acknowledged" : r.error().Message());
                   });
  ASSERT_EQ(refused.got.size(), 1u) << "a refusal is answered before the call returns";
  EXPECT_NE(refused.got[0], "acknowledged");
}

// A stop with writes in flight answers every one of them before it returns.
TEST_F(AsyncApplyTest, StopAnswersEveryWriteInFlight) {
  const uint64_t v0 = StoredVersion();
  auto rule = fs_->Inject(
      Rule{.op = Op::kSyncData, .effect = Effect::kStall, .path = "db/*.log", .stall_for = 100ms});
  Answers a;
  for (int i = 0; i < 8; i++) Start(a);
  ASSERT_TRUE(StoredReaches(v0 + 8));
  eng_->Stop();
  EXPECT_EQ(a.Count(), 8u);
  fs_->Clear(rule);
}

// A writer that holds its locks through the commit (a batch) waits for the record's write in
// flight, so it starts from that write's state and never overtakes it.
TEST_F(HotRecordTest, ABatchWaitsForTheRecordsWriteInFlight) {
  const uint64_t v0 = StoredVersion();
  auto rule = fs_->Inject(Rule{.op = Op::kSyncData, .effect = Effect::kStall, .path = "db/*.log"});
  auto rule2 = fs_->Inject(Rule{.op = Op::kSync, .effect = Effect::kStall, .path = "db/*.log"});
  std::thread single(
      [&] { EXPECT_OK(eng_->Apply(IDRef("bank"), Ops({Inc("coins", Long(1))}), 0, {})); });
  ASSERT_TRUE(StoredReaches(v0 + 1));
  std::atomic<bool> done{false};
  std::thread batch([&] {
    std::vector<ApplyWrite> ws;
    ws.push_back(Write(IDRef("bank"), Ops({Inc("coins", Long(10))})));
    Result<std::vector<ApplyOutcome>> outs = eng_->ApplyMany(Actor{}, std::move(ws));
    EXPECT_OK(outs);
    if (outs) {
      EXPECT_EQ((*outs)[0].result->version, v0 + 2);
    }
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(StoredVersion(), v0 + 1) << "the batch committed behind a write in flight";
  fs_->Clear(rule);
  fs_->Clear(rule2);
  single.join();
  batch.join();
  EXPECT_EQ((*eng_->Get(IDRef("bank")))->fields().at("coins").long_value(), 111);
  EXPECT_EQ(*IndexedCoins(), 111);
}

}  // namespace
}  // namespace korvane::engine
