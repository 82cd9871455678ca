#include "internal/server/assembly.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "internal/dberr/dberr.h"
#include "platform/testutil/testutil.h"

namespace korvane::server {
namespace {

namespace pb = korvane::v1;

AssemblyOptions At(const std::string& dir) {
  AssemblyOptions o;
  o.dir = dir;
  o.cfg.data_dir = dir;
  o.instance_id = "assembly-test";
  o.version = "0.0.0";
  return o;
}

TEST(AssemblyTest, HealthAnswersForEveryServedService) {
  platform::testutil::TempDir tmp;
  auto a = Assemble(At(tmp.path()));
  ASSERT_OK(a);
  std::set<std::string> served;
  for (const rpc::Method& m : (*a)->wire->methods().methods()) {
    served.insert(m.full_name.substr(1, m.full_name.rfind('/') - 1));
  }
  EXPECT_EQ(served,
            (std::set<std::string>{"korvane.v1.ServerService", "korvane.v1.MessageService",
                                   "korvane.v1.DataService", "korvane.v1.LeaseService",
                                   "korvane.v1.AdminService", "korvane.v1.HistoryService"}));
  rpc::CallContext call;
  auto list = (*a)->health_service->List(call, {});
  ASSERT_TRUE(list.has_value());
  std::set<std::string> listed;
  for (const auto& [name, status] : list->statuses()) {
    if (!name.empty()) listed.insert(name);
  }
  EXPECT_EQ(listed, served);
  EXPECT_EQ((*a)->backups, nullptr);  // no backups.dir
  ASSERT_OK((*a)->Close());
}

// Close releases the store, so that the same directory assembles again at once, with what the
// first assembly wrote; a second Close is a no-op.
TEST(AssemblyTest, CloseReleasesTheStore) {
  platform::testutil::TempDir tmp;
  {
    auto a = Assemble(At(tmp.path()));
    ASSERT_OK(a);
    auto made = (*a)->tokens->Create("admin", v1::ROLE_ADMIN);
    ASSERT_OK(made);
    ASSERT_OK((*a)->Close());
    ASSERT_OK((*a)->Close());
  }
  auto again = Assemble(At(tmp.path()));
  ASSERT_OK(again);
  EXPECT_FALSE((*again)->tokens->Empty());
  // While it is open the store is locked: a second assembly over it is refused.
  auto second = Assemble(At(tmp.path()));
  EXPECT_FALSE(second.has_value());
}

pb::RecordRef Board(int n) {
  pb::RecordRef r;
  r.set_namespace_("game");
  r.set_collection("board");
  r.set_id("p" + std::to_string(n));
  return r;
}

record::Operations Score(int64_t v) {
  record::Operations ops;
  auto* op = ops.Add();
  op->set_field("score");
  op->mutable_set()->set_long_value(v);
  return ops;
}

// A store whose index is too large to load before serving: leaderboard queries answer either
// the whole list or INDEX_BUILDING, never a partial one, and see the writes made meanwhile; a
// close during the load ends it, and the next start loads it again.
TEST(AssemblyTest, IndexListsLoadAfterTheStart) {
  platform::testutil::TempDir tmp;
  constexpr int kRecords = 24000;
  {
    auto a = Assemble(At(tmp.path()));
    ASSERT_OK(a);
    pb::Schema s;
    auto* f = s.add_fields();
    f->set_name("score");
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_indexed(true);
    ASSERT_OK(
        (*a)->engine->EnsureCollection("game", "board", pb::COLLECTION_KIND_GLOBAL, &s, nullptr));
    for (int i = 0; i < kRecords;) {
      std::vector<engine::ApplyWrite> ws;
      for (; i < kRecords && ws.size() < 4000; i++) {
        engine::ApplyWrite w;
        w.ref = Board(i);
        w.ops = Score(i % 1000);
        ws.push_back(std::move(w));
      }
      ASSERT_OK((*a)->engine->Import({}, std::move(ws)));
    }
    // The build at EnsureCollection runs in the background: the list is complete once a
    // leaderboard answers.
    bool built = false;
    for (int i = 0; i < 600 && !built; i++) {
      built = (*a)->engine->Top("game", "board", "score", 0, 1, false, false).has_value();
      if (!built) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(built);
    ASSERT_OK((*a)->Close());
  }

  auto deferred = [&] {
    AssemblyOptions o = At(tmp.path());
    o.defer_index_load = true;
    return o;
  };
  // Closed before the list is loaded.
  {
    auto a = Assemble(deferred());
    ASSERT_OK(a);
    (*a)->FinishStart();
    ASSERT_OK((*a)->Close());
  }

  auto a = Assemble(deferred());
  ASSERT_OK(a);
  engine::Engine& eng = *(*a)->engine;
  // Not loading yet: refused after the wait, as an index that is being built.
  auto top = eng.Top("game", "board", "score", 0, 3, false, false);
  ASSERT_FALSE(top);
  EXPECT_TRUE(dberr::Is(top.error(), "INDEX_BUILDING"));

  // A write before the list is in lands in it.
  ASSERT_OK(eng.Apply(Board(5), Score(5000), 0, std::nullopt));
  (*a)->FinishStart();
  ASSERT_OK(eng.Apply(Board(6), Score(6000), 0, std::nullopt));
  int refused = 0;
  for (;; refused++) {
    ASSERT_LT(refused, 600);
    top = eng.Top("game", "board", "score", 0, 3, false, false);
    if (top) break;
    ASSERT_TRUE(dberr::Is(top.error(), "INDEX_BUILDING")) << top.error().Message();
  }
  EXPECT_EQ(top->total, static_cast<uint64_t>(kRecords));
  ASSERT_EQ(top->rows.size(), 3u);
  EXPECT_EQ(top->rows[0].ref.id(), "p6");
  EXPECT_EQ(top->rows[1].ref.id(), "p5");
  EXPECT_EQ(top->rows[2].rank, 3u);
  ASSERT_OK((*a)->Close());
}

}  // namespace
}  // namespace korvane::server
