// Crashes at every file-system step of a run of writes: each crashed disk reopens, its catalog
// loads, every acknowledged write is there (the write in flight may or may not be), and the
// change numbering goes on above every number handed out before; every acknowledged write has
// its history and no other write does. Transactions are there whole or not at all, and a
// committed one answers its retry from the store.
#include <gtest/gtest.h>

#include "internal/engine/engine_test_util.h"
#include "varnel/vfs/vfstest/crash_points.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::engine {
namespace {

using namespace testing;
using varnel::vfs::vfstest::CrashPoints;

struct Opened {
  std::unique_ptr<storage::DB> db;
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<Engine> eng;
};

Result<Opened> OpenOn(std::shared_ptr<varnel::vfs::FS> fs) {
  Opened o;
  storage::Options opts;
  opts.fs = std::move(fs);
  auto db = storage::DB::Open("db", opts);
  if (!db) return platform::Unexpected(db.error());
  o.db = std::move(*db);
  auto cat = catalog::Catalog::Load(o.db.get());
  if (!cat) return platform::Unexpected(cat.error());
  o.cat = std::move(*cat);
  auto eng = Engine::Open(o.db.get(), o.cat.get());
  if (!eng) return platform::Unexpected(eng.error());
  o.eng = std::move(*eng);
  return o;
}

// The versions of the records the run writes, and the durable change number; absent records
// and a missing collection read as version 0.
std::vector<uint64_t> State(Opened& o) {
  std::vector<uint64_t> out;
  for (int i = 0; i < 3; i++) {
    auto r = o.eng->Get(PlayerRef(Player(i)));
    out.push_back(r && r->has_value() ? (*r)->version() : 0);
  }
  auto g = o.eng->Get(IDRef("g", "later"));
  out.push_back(g && g->has_value() ? (*g)->version() : 0);
  return out;
}

// The records as stored, with their history: entries, hour marks and head keys. A write and
// its history are one batch, so after a crash both are there or neither.
std::string Stored(Opened& o) {
  std::string out;
  for (auto [lo, hi] : {std::pair<char, char>{0x02, 0x03}, {0x09, 0x0C}}) {
    auto kvs = o.db->Scan(std::string(1, lo), std::string(1, hi), 0);
    EXPECT_OK(kvs);
    if (!kvs) continue;
    for (const auto& kv : *kvs)
      out += platform::text::Hex(kv.key) + "=" + platform::text::Hex(kv.value) + "\n";
  }
  return out;
}

TEST(CrashTest, EveryStepOfAWriteRun) {
  auto fs = varnel::vfs::vfstest::MemFS::New();
  Result<Opened> live = OpenOn(fs);
  ASSERT_OK(live);
  ASSERT_OK(live->cat->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, nullptr));
  fs->SyncAll();

  std::vector<std::function<platform::Error(Opened&)>> ops = {
      [](Opened& o) {
        return ErrOf(o.eng->Apply(PlayerRef(Player(0)), Ops({Set("a", Int(1))}), 0, {}));
      },
      [](Opened& o) {
        std::vector<ApplyWrite> ws{Write(PlayerRef(Player(1)), Ops({Set("a", Bytes(900))})),
                                   Write(PlayerRef(Player(2)), Ops({Set("a", Int(2))}))};
        return ErrOf(o.eng->ApplyMany(Actor{}, ws));
      },
      [](Opened& o) {
        return ErrOf(o.eng->Apply(PlayerRef(Player(1)), Ops({Set("a", Int(3))}), 0, {}));
      },
      [](Opened& o) { return ErrOf(o.eng->Delete(PlayerRef(Player(0)), 0, std::nullopt)); },
      [](Opened& o) {
        return ErrOf(o.cat->Ensure("game", "later", pb::COLLECTION_KIND_GLOBAL, nullptr));
      },
      [](Opened& o) {
        return ErrOf(o.eng->Apply(IDRef("g", "later"), Ops({Set("a", Int(4))}), 0, {}));
      },
  };
  std::vector<std::vector<uint64_t>> after{State(*live)};
  std::vector<std::string> stored{Stored(*live)};
  std::vector<uint64_t> numbers{*live->eng->LatestChange()};
  CrashPoints crash_points(fs);  // the log's threads call fs too
  for (auto& op : ops) {
    ASSERT_OK(op(*live));
    crash_points.Acknowledge();
    after.push_back(State(*live));
    stored.push_back(Stored(*live));
    numbers.push_back(*live->eng->LatestChange());
  }
  crash_points.Stop();
  ASSERT_OK(live->db->Close());
  const std::vector<CrashPoints::Point> points = crash_points.Taken();
  ASSERT_GT(points.size(), ops.size());

  for (const CrashPoints::Point& p : points) {
    SCOPED_TRACE("crash after " + std::to_string(p.acked) + " writes");
    Result<Opened> o = OpenOn(p.disk);
    ASSERT_OK(o);
    std::vector<uint64_t> s = State(*o);
    bool ok = s == after[p.acked] || (p.acked + 1 < after.size() && s == after[p.acked + 1]);
    EXPECT_TRUE(ok) << "state " << ::testing::PrintToString(s);
    std::string h = Stored(*o);
    EXPECT_TRUE(h == stored[p.acked] || (p.acked + 1 < stored.size() && h == stored[p.acked + 1]))
        << h;
    Result<uint64_t> latest = o->eng->LatestChange();
    ASSERT_OK(latest);
    EXPECT_GE(*latest, numbers[p.acked]);
    ASSERT_OK(o->cat->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, nullptr));
    ASSERT_OK(o->eng->Apply(PlayerRef(Player(9)), Ops({Set("a", Int(1))}), 0, std::nullopt));
    EXPECT_EQ(*o->eng->LatestChange(), *latest + 1);
    ASSERT_OK(o->db->Close());
  }
}

pb::TransactRequest Transfer(int i) {
  pb::TransactRequest r;
  r.set_transaction_id(std::string(15, 't') + static_cast<char>(i));
  for (int k = 0; k < 3; k++) {
    pb::TransactionWrite* w = r.add_writes();
    *w->mutable_ref() = PlayerRef(Player((i + k) % 4));
    *w->mutable_operations() = Ops({Inc("a", Int(k == 0 ? -1 : 1))});
  }
  if (i % 2 == 1) {
    pb::TransactionWrite* d = r.add_writes();
    *d->mutable_ref() = IDRef("d" + std::to_string(i - 1), "world");
    d->set_delete_(true);
  } else {
    pb::TransactionWrite* c = r.add_writes();
    *c->mutable_ref() = IDRef("d" + std::to_string(i), "world");
    *c->mutable_operations() = Ops({Set("big", Bytes(900))});
  }
  return r;
}

TEST(CrashTest, EveryStepOfTransactions) {
  constexpr int kTxns = 4;
  auto fs = varnel::vfs::vfstest::MemFS::New();
  Result<Opened> live = OpenOn(fs);
  ASSERT_OK(live);
  ASSERT_OK(live->cat->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, nullptr));
  ASSERT_OK(live->cat->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr));
  for (int p = 0; p < 4; p++) {
    ASSERT_OK(live->eng->Apply(PlayerRef(Player(p)), Ops({Set("a", Int(100))}), 0, {}));
  }
  fs->SyncAll();
  CrashPoints crash_points(fs);
  std::vector<TransactResult> results;
  for (int i = 0; i < kTxns; i++) {
    Result<TransactResult> r = live->eng->Transact(Transfer(i));
    ASSERT_OK(r);
    results.push_back(*r);
    crash_points.Acknowledge();
  }
  crash_points.Stop();
  ASSERT_OK(live->db->Close());

  for (const CrashPoints::Point& p : crash_points.Taken()) {
    const int acked = static_cast<int>(p.acked);
    SCOPED_TRACE("crash after " + std::to_string(acked) + " transactions");
    Result<Opened> o = OpenOn(p.disk);
    ASSERT_OK(o);
    int sum = 0;
    uint64_t versions = 0;
    for (int k = 0; k < 4; k++) {
      auto r = o->eng->Get(PlayerRef(Player(k)));
      ASSERT_OK(r);
      ASSERT_TRUE(r->has_value());
      sum += (*r)->fields().at("a").int_value();
      versions += (*r)->version();
    }
    // Each transaction adds 1 to the sum and 3 to the versions, whole or not at all.
    const int done = sum - 400;
    EXPECT_TRUE(done == acked || done == acked + 1) << done;
    EXPECT_EQ(versions, 4u + 3u * static_cast<uint64_t>(done));
    for (int i = 0; i < kTxns; i++) {
      const bool present = i < done;
      if (i % 2 == 1) {
        // An even transaction creates the record the next one deletes.
        auto rec = o->eng->Get(IDRef("d" + std::to_string(i - 1), "world"));
        ASSERT_OK(rec);
        EXPECT_EQ(rec->has_value(), done == i);
      }
      Result<std::optional<StoredOutcome>> st =
          o->eng->TransactionVersions(Transfer(i).transaction_id());
      ASSERT_OK(st);
      EXPECT_EQ(st->has_value(), present) << i;
      if (!present) continue;
      Result<TransactResult> again = o->eng->Transact(Transfer(i));
      ASSERT_OK(again);
      EXPECT_TRUE(again->already_committed);
      for (size_t k = 0; k < again->results.size(); k++) {
        EXPECT_EQ(again->results[k].version(), results[i].results[k].version());
        EXPECT_EQ(again->results[k].existed(), results[i].results[k].existed());
      }
    }
    ASSERT_OK(o->db->Close());
  }
}

}  // namespace
}  // namespace korvane::engine
