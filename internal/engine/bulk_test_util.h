// A store with an index manager and leases for the bulk-import tests: game.stats (player; score
// long and level int indexed, name string, blob bytes) and game.world (global).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/engine/bulk.h"
#include "internal/engine/engine_test_util.h"
#include "internal/lease/manager.h"
#include "varnel/vfs/vfs.h"

namespace korvane::engine::testing {

// Remembers every line and lets a test wait for one.
class WaitLog final : public platform::logging::Logger {
 public:
  bool Enabled(platform::logging::Level) const override { return true; }
  void Log(platform::logging::Level level, std::string_view msg,
           std::span<const platform::logging::Attr> attrs) override {
    rec_.Log(level, msg, attrs);
    // Taking mu_ after the line is recorded closes the gap between a waiter's check and its sleep.
    // The waiter either counts the new line, or already sleeps and gets the notification. rec_
    // itself is written and read outside this mutex.
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
  // n is the total since the log was made, not since this call, so a test waiting for a second
  // round of lines has to add the first. There is no timeout: if the line never comes, the test
  // hangs here.
  void WaitFor(std::string_view msg, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return rec_.Count(msg) >= n; });
  }
  std::vector<platform::logging::Recorder::Entry> With(std::string_view msg) const {
    return rec_.With(msg);
  }

 private:
  platform::logging::Recorder rec_;
  std::mutex mu_;
  std::condition_variable cv_;
};

inline pb::Schema StatsSchema() {
  pb::Schema s;
  auto add = [&](const char* name, pb::FieldType t, bool indexed) {
    auto* f = s.add_fields();
    f->set_name(name);
    f->set_type(t);
    f->set_indexed(indexed);
  };
  add("score", pb::FIELD_TYPE_LONG, true);
  add("level", pb::FIELD_TYPE_INT, true);
  add("name", pb::FIELD_TYPE_STRING, false);
  add("blob", pb::FIELD_TYPE_BYTES, false);
  return s;
}

class BulkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Open();
    pb::Schema s = StatsSchema();
    ASSERT_OK(eng_->EnsureCollection("game", "stats", pb::COLLECTION_KIND_PLAYER, &s, log_));
    ASSERT_OK(eng_->EnsureCollection("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr, log_));
    // Holds the test body back until "index ready" has been logged twice.
    log_->WaitFor("index ready", 2);
  }
  void TearDown() override { Close(); }

  // Builds from the bottom up, because each later part holds or reads the ones before it: the
  // catalog loads from the store, the indexes from store and catalog, and the engine gets raw
  // pointers to them all. dir_ outlives Close, so Open after Close finds the same data again, as
  // after a restart.
  void Open() {
    Result<std::unique_ptr<storage::DB>> db = storage::DB::Open(dir_.Join("db"), {});
    ASSERT_OK(db);
    db_ = std::move(*db);
    Result<std::unique_ptr<catalog::Catalog>> cat = catalog::Catalog::Load(db_.get());
    ASSERT_OK(cat);
    cat_ = std::move(*cat);
    Result<index::Manager::Loaded> m = index::Manager::Load(db_.get(), *cat_, log_);
    ASSERT_OK(m);
    idx_ = std::move(m->manager);
    Result<std::unique_ptr<lease::Manager>> l = lease::Manager::Load(db_.get(), {});
    ASSERT_OK(l);
    leases_ = std::move(*l);
    StartEngine();
  }
  // A new engine with opts_ over the open store, leases and indexes.
  void StartEngine() {
    // The old engine is stopped and destroyed before the new one opens, so two never run over the
    // same store.
    if (eng_) eng_->Stop();
    eng_.reset();
    // A copy, since the options are moved into the engine and opts_ must serve the next start too.
    // The leases, indexes and clock a test puts in opts_ are overwritten here.
    Options o = opts_;
    o.leases = leases_.get();
    o.indexes = idx_.get();
    // Reads now_ms_ on each call, so a test moves the engine's time by storing a new value.
    o.now_ms = [this] { return now_ms_.load(); };
    Result<std::unique_ptr<Engine>> e = Engine::Open(db_.get(), cat_.get(), std::move(o));
    ASSERT_OK(e);
    eng_ = std::move(*e);
  }
  // Takes things down in the reverse of Open, so nothing is destroyed while a later part still
  // points to it. The null checks let a test call it early and TearDown call it again.
  void Close() {
    if (eng_) eng_->Stop();
    eng_.reset();
    leases_.reset();
    idx_.reset();
    cat_.reset();
    if (db_) {
      EXPECT_OK(db_->Close());
    }
    db_.reset();
  }
  Engine::Impl& impl() { return EngineTestPeer::Of(*eng_); }

  // A failed begin is recorded but does not stop the test; the caller then gets an empty id.
  std::string Begin(std::string_view coll = "stats") {
    Result<std::string> id = eng_->BeginImport(actor_, "game", coll);
    EXPECT_OK(id);
    return id ? *id : std::string();
  }
  // Writes that set score, level and name (and a large blob when big) of player i.
  static ApplyWrite Stat(int i, int64_t score, bool big = false) {
    // Levels repeat every seven players: players 2 and 9 both get level 2, so one value of that
    // index covers several records.
    record::Operations ops = Ops({Set("score", Long(score)), Set("level", Int(i % 7)),
                                  Set("name", Str("p" + std::to_string(i)))});
    if (big) *ops.Add() = Set("blob", Bytes(4096));
    return Write(PlayerRef(Player(i), "stats"), std::move(ops));
  }
  // Every outcome empty.
  static ::testing::AssertionResult AllAccepted(const Result<std::vector<ApplyOutcome>>& r) {
    // A failure of the whole call is told apart from a refused write, which is reported with its
    // position; only the first refused one is named.
    if (!r) return ::testing::AssertionFailure() << r.error().Message();
    for (size_t i = 0; i < r->size(); i++) {
      if ((*r)[i].err) return ::testing::AssertionFailure() << i << ": " << (*r)[i].err.Message();
    }
    return ::testing::AssertionSuccess();
  }
  std::string ImportDir(const std::string& id) {
    return db_->FS()->PathJoin({db_->ImportDir(), id});
  }
  // A failed Stat of whatever kind counts as absent.
  bool Exists(const std::string& path) { return db_->FS()->Stat(path).has_value(); }
  // The keys of the store with this one-byte prefix.
  std::vector<storage::KV> Keyspace(char prefix) {
    // The range runs from the prefix to the next byte value, such as "c" to "d".
    std::string lo(1, prefix), hi(1, static_cast<char>(prefix + 1));
    Result<std::vector<storage::KV>> kv = db_->Scan(lo, hi, 0);
    EXPECT_OK(kv);
    return kv ? *kv : std::vector<storage::KV>{};
  }

  platform::testutil::TempDir dir_;
  std::shared_ptr<WaitLog> log_ = std::make_shared<WaitLog>();
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<catalog::Catalog> cat_;
  std::unique_ptr<index::Manager> idx_;
  std::unique_ptr<lease::Manager> leases_;
  Options opts_;  // of every engine StartEngine opens
  std::unique_ptr<Engine> eng_;
  std::atomic<int64_t> now_ms_{1700000000000};
  Actor actor_{"tok1", "importer"};
};

}  // namespace korvane::engine::testing
