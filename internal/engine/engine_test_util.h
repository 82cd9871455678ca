// A store, catalog and engine in a temporary directory, with builders of references and
// operations, for the record engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/catalog/catalog.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_impl.h"
#include "internal/keys/keys.h"
#include "internal/record/testutil.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"
#include "platform/text/text.h"

namespace korvane::engine {

class EngineTestPeer {
 public:
  static Engine::Impl& Of(Engine& e) { return *e.impl_; }
};

namespace testing {

using record::testing::Int;
using record::testing::Long;
using record::testing::Str;
// A bytes value whose encoding is exactly n bytes (n >= 3, n < 16384 + 3 stays 2-byte length).
inline pb::Value Bytes(size_t n) {
  pb::Value x;
  x.set_bytes_value(std::string(n, 'x'));
  while (storage::ValueSize(x) > n) x.mutable_bytes_value()->pop_back();
  return x;
}

inline pb::Operation Set(std::string_view f, pb::Value v) {
  pb::Operation op;
  op.set_field(std::string(f));
  *op.mutable_set() = std::move(v);
  return op;
}
inline pb::Operation Inc(std::string_view f, pb::Value v) {
  pb::Operation op;
  op.set_field(std::string(f));
  *op.mutable_increment() = std::move(v);
  return op;
}
inline pb::Operation Unset(std::string_view f) {
  pb::Operation op;
  op.set_field(std::string(f));
  op.mutable_unset();
  return op;
}
inline record::Operations Ops(std::initializer_list<pb::Operation> ops) {
  record::Operations out;
  for (const auto& op : ops) *out.Add() = op;
  return out;
}

inline std::string Player(int i) {
  std::string p(16, '\0');
  p[12] = static_cast<char>(i >> 24);
  p[13] = static_cast<char>(i >> 16);
  p[14] = static_cast<char>(i >> 8);
  p[15] = static_cast<char>(i);
  return p;
}
inline pb::RecordRef PlayerRef(std::string_view player, std::string_view coll = "players") {
  pb::RecordRef r;
  r.set_namespace_("game");
  r.set_collection(std::string(coll));
  r.set_player(std::string(player));
  return r;
}
inline pb::RecordRef IDRef(std::string_view id, std::string_view coll = "world") {
  pb::RecordRef r;
  r.set_namespace_("game");
  r.set_collection(std::string(coll));
  r.set_id(std::string(id));
  return r;
}

inline ApplyWrite Write(pb::RecordRef ref, record::Operations ops) {
  ApplyWrite w;
  w.ref = std::move(ref);
  w.ops = std::move(ops);
  return w;
}

// The store in a temporary directory, reopened on demand; game.players (player, coins: long)
// and game.world (global) exist.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Open();
    pb::Schema s;
    auto* f = s.add_fields();
    f->set_name("coins");
    f->set_type(pb::FIELD_TYPE_LONG);
    ASSERT_OK(cat_->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, &s));
    ASSERT_OK(cat_->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr));
  }
  void TearDown() override { Close(); }

  void Open() {
    Result<std::unique_ptr<storage::DB>> db = storage::DB::Open(dir_.Join("db"), {});
    ASSERT_OK(db);
    db_ = std::move(*db);
    Result<std::unique_ptr<catalog::Catalog>> cat = catalog::Catalog::Load(db_.get());
    ASSERT_OK(cat);
    cat_ = std::move(*cat);
    OpenServices();
    eng_ = MakeEngine();
    ASSERT_NE(eng_, nullptr);
  }
  // Fixtures that give the engine leases or indexes open them here, over db_ and cat_.
  virtual void OpenServices() {}
  // opts_ with the fixture's clock; fixtures add their services here.
  virtual Options EngineOptions() {
    Options o = opts_;
    o.now_ms = [this] { return now_ms_.load(); };
    return o;
  }
  virtual std::unique_ptr<Engine> MakeEngine() { return OpenEngine(EngineOptions()); }
  // nullptr, with a failure, when the open fails.
  std::unique_ptr<Engine> OpenEngine(Options o) {
    Result<std::unique_ptr<Engine>> e = Engine::Open(db_.get(), cat_.get(), std::move(o));
    EXPECT_OK(e);
    return e ? std::move(*e) : nullptr;
  }
  // A new engine with opts_ over the same store, for a test that changes a setting.
  void RestartEngine() {
    if (eng_) eng_->Stop();
    eng_.reset();
    eng_ = MakeEngine();
    ASSERT_NE(eng_, nullptr);
  }
  virtual void CloseServices() {}
  void Close() {
    eng_.reset();
    CloseServices();
    cat_.reset();
    if (db_) {
      EXPECT_OK(db_->Close());
    }
    db_.reset();
  }
  void Reopen() {
    Close();
    Open();
  }
  Engine::Impl& impl() { return EngineTestPeer::Of(*eng_); }

  platform::testutil::TempDir dir_;
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<catalog::Catalog> cat_;
  // The options of every engine the fixture opens; a test sets them before RestartEngine.
  Options opts_;
  std::unique_ptr<Engine> eng_;
  std::atomic<int64_t> now_ms_{1700000000000};
};

// Checks an error's client kind, reason and message.
inline ::testing::AssertionResult IsClientError(const platform::Error& err, dberr::Kind kind,
                                                std::string_view reason, std::string_view msg) {
  auto e = dberr::As(err);
  if (e == nullptr) {
    return ::testing::AssertionFailure() << "not a client error: " << err.Message();
  }
  if (e->kind != kind || e->reason != reason || err.Message() != msg) {
    return ::testing::AssertionFailure() << "got kind " << static_cast<int>(e->kind) << " "
                                         << e->reason << " \"" << err.Message() << "\"";
  }
  return ::testing::AssertionSuccess();
}

template <class T>
platform::Error ErrOf(const Result<T>& r) {
  return r ? platform::Error() : r.error();
}

}  // namespace testing
}  // namespace korvane::engine
