// Player purge: what an erasure leaves behind (its deletion entries and the mark, nothing else),
// how the change-log scrub keeps the numbers of what remains, the refusals, a purge stopped
// part-way by a crash or a failed commit, and a purge racing other players' writes and a lease.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/engine/engine_test_util.h"
#include "internal/engine/history_impl.h"
#include "internal/index/manager.h"
#include "internal/lease/manager.h"
#include "internal/players/players.h"
#include "internal/storage/codec/codec.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::engine {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;
using dberr::Kind;
using varnel::vfs::vfstest::MemFS;
using varnel::vfs::vfstest::Op;

// Printable, so that the same bytes also serve as a global collection's id.
const std::string kP = "PPPPPPPPPPPPPPPP";
const std::string kQ = "QQQQQQQQQQQQQQQQ";
constexpr int64_t kH = 1700002800000;  // an hour boundary
constexpr int64_t kHour = 3600000;

pb::Schema Schema(std::initializer_list<std::pair<const char*, pb::FieldType>> fields,
                  std::string_view indexed = "") {
  pb::Schema s;
  for (auto [name, type] : fields) {
    auto* f = s.add_fields();
    f->set_name(name);
    f->set_type(type);
    f->set_indexed(name == indexed);
  }
  return s;
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

struct LoggedChange {
  std::string bytes;
  spb::StoredChange change;
  bool AboutP() const { return change.player_key() && change.key() == kP; }
};

// game.players (coins indexed, blob), game.stats and other.bank are player collections,
// game.world a global one; on an in-memory disk, with indexes and leases.
class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = MemFS::New();
    Open();
  }
  void TearDown() override { Close(); }

  void Open() { OpenOn(fs_); }
  void OpenOn(std::shared_ptr<MemFS> fs) {
    fs_ = std::move(fs);
    storage::Options o;
    o.fs = fs_;
    Result<std::unique_ptr<storage::DB>> db = storage::DB::Open("db", o);
    ASSERT_OK(db);
    db_ = std::move(*db);
    Result<std::unique_ptr<catalog::Catalog>> cat = catalog::Catalog::Load(db_.get());
    ASSERT_OK(cat);
    cat_ = std::move(*cat);
    pb::Schema players =
        Schema({{"coins", pb::FIELD_TYPE_LONG}, {"blob", pb::FIELD_TYPE_BYTES}}, "coins");
    pb::Schema stats = Schema({{"kills", pb::FIELD_TYPE_LONG}});
    ASSERT_OK(cat_->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, &players));
    ASSERT_OK(cat_->Ensure("game", "stats", pb::COLLECTION_KIND_PLAYER, &stats));
    ASSERT_OK(cat_->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr));
    ASSERT_OK(cat_->Ensure("other", "bank", pb::COLLECTION_KIND_PLAYER, nullptr));
    Result<index::Manager::Loaded> m = index::Manager::Load(db_.get(), *cat_, nullptr);
    ASSERT_OK(m);
    idx_ = std::move(m->manager);
    lease::Options lo;
    lo.time = &time_;
    lo.now = [this] { return lease::WallClock::time_point(std::chrono::milliseconds(now_ms_)); };
    Result<std::unique_ptr<lease::Manager>> l = lease::Manager::Load(db_.get(), lo);
    ASSERT_OK(l);
    leases_ = std::move(*l);
    StartEngine();
    for (const index::IndexPtr& i : m->unbuilt) {
      for (const CollectionPtr& c : cat_->List("")) {
        if (c->NamespaceID == i->Id().NamespaceID && c->ID == i->Id().CollectionID) {
          ASSERT_OK(EngineTestPeer::Of(*eng_).builds.Build(c, i));
        }
      }
    }
  }
  // A new engine with opts_ over the open store, leases and indexes.
  void StartEngine() {
    if (eng_) eng_->Stop();
    eng_.reset();
    Options o = opts_;
    o.leases = leases_.get();
    o.indexes = idx_.get();
    o.now_ms = [this] { return now_ms_.load(); };
    Result<std::unique_ptr<Engine>> e = Engine::Open(db_.get(), cat_.get(), std::move(o));
    ASSERT_OK(e);
    eng_ = std::move(*e);
  }
  void Close() {
    if (eng_) eng_->Stop();
    eng_.reset();
    leases_.reset();
    idx_.reset();
    cat_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
  }

  void Put(const pb::RecordRef& ref, record::Operations ops) {
    ASSERT_OK(eng_->Apply(ref, ops, 0, std::nullopt));
  }
  std::optional<std::string> Value(const std::string& key) {
    Result<std::optional<std::string>> v = db_->Get(key);
    EXPECT_OK(v);
    return v ? *v : std::nullopt;
  }
  std::vector<storage::KV> All() {
    Result<std::vector<storage::KV>> kvs = db_->Scan(std::nullopt, std::nullopt, 0);
    EXPECT_OK(kvs);
    return kvs ? std::move(*kvs) : std::vector<storage::KV>{};
  }
  // Every change in the store by its number.
  std::map<uint64_t, LoggedChange> Changes() {
    std::map<uint64_t, LoggedChange> out;
    std::string prefix = keys::ChangePrefix();
    Result<std::vector<storage::KV>> kvs = db_->Scan(prefix, keys::PrefixEnd(prefix), 0);
    EXPECT_OK(kvs);
    if (!kvs) return out;
    for (const storage::KV& kv : *kvs) {
      uint64_t seq = *keys::ChangeSeq(kv.key);
      EXPECT_OK(storage::ChangeEntries(kv.value, [&](uint64_t off, std::string_view entry) {
        LoggedChange c{std::string(entry), {}};
        EXPECT_OK(storage::Decode(entry, c.change));
        EXPECT_FALSE(out.contains(seq + off)) << seq + off;
        out[seq + off] = std::move(c);
        return platform::Error();
      }));
    }
    return out;
  }
  uint64_t HistoryCount(std::string_view player) {
    uint64_t n = 0;
    for (const CollectionPtr& c : cat_->List("")) {
      if (!c->IsPlayer()) continue;
      std::string prefix = keys::HistoryPrefix(c->NamespaceID, c->ID, player);
      Result<std::vector<storage::KV>> kvs = db_->Scan(prefix, keys::PrefixEnd(prefix), 0);
      EXPECT_OK(kvs);
      if (kvs) n += kvs->size();
    }
    return n;
  }
  std::string RecordKey(const pb::RecordRef& ref) {
    CollectionPtr c = cat_->Lookup(ref.namespace_(), ref.collection());
    return keys::Record(c->NamespaceID, c->ID, ref.has_player() ? ref.player() : ref.id());
  }
  bool Exists(const pb::RecordRef& ref) {
    Result<std::optional<pb::Record>> r = eng_->Get(ref);
    EXPECT_OK(r);
    return r && r->has_value();
  }

  std::shared_ptr<MemFS> fs_;
  platform::sync::ManualTimeSource time_;
  std::atomic<int64_t> now_ms_{kH};
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<catalog::Catalog> cat_;
  std::unique_ptr<index::Manager> idx_;
  std::unique_ptr<lease::Manager> leases_;
  Options opts_;  // of every engine StartEngine opens
  std::unique_ptr<Engine> eng_;
};

TEST_F(PurgeTest, LeavesOnlyTheDeletionEntriesAndTheMark) {
  // Retention of an hour: the pass below downsamples the first hour.
  opts_.history.retention = 1h;
  StartEngine();
  pb::RecordRef p = PlayerRef(kP), q = PlayerRef(kQ);
  std::vector<bool> deleted;  // per change the watcher saw
  Result<CancelFunc> watch =
      eng_->WatchRecord(p, [&](const Change& c) { deleted.push_back(c.after == nullptr); });
  ASSERT_OK(watch);

  Put(p, Ops({Set("coins", Long(5)), Set("blob", Bytes(900))}));  // a large field
  Put(q, Ops({Set("coins", Long(7))}));
  now_ms_ += 1000;
  Put(p, Ops({Inc("coins", Long(1))}));  // merged into the entry before
  // A group mixing the player with others, one of them a global record whose id has the
  // player's bytes.
  Result<std::vector<ApplyOutcome>> many =
      eng_->ApplyMany(Actor{}, {Write(PlayerRef(kQ, "stats"), Ops({Set("kills", Long(2))})),
                                Write(PlayerRef(kP, "stats"), Ops({Set("kills", Long(1))})),
                                Write(IDRef(kP), Ops({Set("a", Int(1))}))});
  ASSERT_OK(many);
  for (const ApplyOutcome& o : *many) ASSERT_OK(o.err);
  // Exact history: a transaction of both players, also one group.
  pb::TransactRequest tx;
  for (const std::string& who : {kP, kQ}) {
    pb::TransactionWrite* w = tx.add_writes();
    *w->mutable_ref() = PlayerRef(who);
    *w->add_operations() = Inc("coins", Long(1));
  }
  ASSERT_OK(eng_->Transact(tx));
  // History and a head key of a record deleted before the purge.
  pb::RecordRef bank = PlayerRef(kP, "bank");
  bank.set_namespace_("other");
  Put(bank, Ops({Set("gold", Int(3))}));
  ASSERT_OK(eng_->Delete(bank, 0, std::nullopt));
  // Downsampled hour marks for the first hour, then a fresh one in a later hour.
  now_ms_ = kH + 3 * kHour;
  ASSERT_OK(eng_->CompactHistory(platform::sync::Context::Background()).err);
  Put(p, Ops({Inc("coins", Long(1))}));
  players::Directory dir(db_.get());
  ASSERT_OK(dir.Seen(kP, "Steve", "lobby", now_ms_));
  ASSERT_OK(dir.Seen(kQ, "Alex", "lobby", now_ms_));
  bool downsampled = false;
  for (const storage::KV& kv : All()) {
    downsampled |= kv.key[0] == keys::kHistoryHours && kv.key[1] == keys::kTierDownsampled &&
                   Contains(kv.key, kP);
  }
  ASSERT_TRUE(downsampled) << "the fixture must hold marks of both tiers";

  const std::map<uint64_t, LoggedChange> before = Changes();
  uint64_t about_p = 0;
  for (const auto& [n, c] : before) about_p += c.AboutP();
  const uint64_t history = HistoryCount(kP);
  Result<uint64_t> latest = eng_->LatestChange();
  ASSERT_OK(latest);
  // A follower's read leaves the newest changes in memory.
  ASSERT_OK(eng_->ChangesAfter(0, 1000));

  now_ms_ += 5;
  PurgeResult r = eng_->PurgePlayer(kP);
  ASSERT_OK(r.err);
  Result<std::vector<pb::ChangeEvent>> fed = eng_->ChangesAfter(0, 1000);
  ASSERT_OK(fed);
  for (const pb::ChangeEvent& e : *fed) {
    if (e.ref().player() == kP) {
      EXPECT_TRUE(e.deleted()) << "a follower sees change " << e.sequence();
    }
  }
  EXPECT_EQ(r.records, 2u);
  EXPECT_EQ(r.history_entries, history);
  EXPECT_EQ(r.changes, about_p);

  // Every other change keeps its number and bytes; the player's are the two deletions, numbered
  // after everything before, in collection order.
  std::map<uint64_t, LoggedChange> after = Changes();
  std::vector<std::string> deletions;
  for (const auto& [n, c] : after) {
    if (c.AboutP()) {
      EXPECT_GT(n, *latest);
      EXPECT_TRUE(c.change.deleted());
      deletions.push_back(c.change.namespace_() + "." + c.change.collection());
      continue;
    }
    ASSERT_TRUE(before.contains(n)) << n;
    EXPECT_EQ(c.bytes, before.at(n).bytes) << n;
  }
  EXPECT_EQ(deletions, (std::vector<std::string>{"game.players", "game.stats"}));
  for (const auto& [n, c] : before) {
    if (!c.AboutP()) {
      EXPECT_TRUE(after.contains(n)) << n;
    }
  }

  // Nothing else in the store names the player, but the mark and the global record keyed with
  // the same bytes (its record, history, hour marks).
  CollectionPtr world = cat_->Lookup("game", "world");
  std::string world_ids;
  keys::PutUint32(world_ids, world->NamespaceID);
  keys::PutUint32(world_ids, world->ID);
  for (const storage::KV& kv : All()) {
    if (kv.key[0] == keys::kChanges || kv.key == PurgedKey(kP)) continue;
    if (!Contains(kv.key, kP) && !Contains(kv.value, kP)) continue;
    bool global = Contains(kv.key, world_ids + kP) ||
                  Contains(kv.key, world_ids + std::string("\x00\x10", 2) + kP);
    EXPECT_TRUE(global) << platform::text::Hex(kv.key);
  }
  EXPECT_EQ(Value(PurgedKey(kP)), hist::U64(static_cast<uint64_t>(now_ms_.load())));
  EXPECT_TRUE(Exists(IDRef(kP)));
  EXPECT_FALSE(Exists(p));
  EXPECT_TRUE(Exists(q));
  Result<HistoryPage> h = eng_->History(p, 0, 0, 100);
  ASSERT_OK(h);
  EXPECT_TRUE(h->entries.empty());
  Result<std::optional<players::Entry>> e = dir.Get(kP);
  ASSERT_OK(e);
  EXPECT_FALSE(e->has_value());

  Result<TopResult> top = eng_->Top("game", "players", "coins", 0, 100, false, false);
  ASSERT_OK(top);
  ASSERT_EQ(top->rows.size(), 1u);
  EXPECT_EQ(top->rows[0].ref.player(), kQ);
  ASSERT_FALSE(deleted.empty());
  EXPECT_TRUE(deleted.back()) << "the watcher saw the deletion";

  // A record written again starts a history of its own.
  Put(p, Ops({Set("coins", Long(1))}));
  h = eng_->History(p, 0, 0, 100);
  ASSERT_OK(h);
  ASSERT_EQ(h->entries.size(), 1u);
  EXPECT_EQ(h->entries[0].entry(), 1u);
  ASSERT_OK(eng_->Delete(p, 0, std::nullopt));

  // Again: that record and its history, and the change-log entries about the player since.
  r = eng_->PurgePlayer(kP);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.records, 0u);
  EXPECT_EQ(r.history_entries, 2u);
  EXPECT_EQ(r.changes, 4u);
  r = eng_->PurgePlayer(kP);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.records + r.history_entries + r.changes, 0u) << "nothing more to find";
  (*watch)();
}

// Changes written straight into the log: single ones and groups, about the player, about
// another player and about a global record whose id has the player's bytes.
TEST_F(PurgeTest, ScrubKeepsTheNumbersOfWhatRemains) {
  auto change = [](std::string_view key, bool player) {
    storage::RecordChange c;
    c.ns = "game";
    c.collection = player ? "players" : "world";
    c.key = key;
    c.player_key = player;
    c.version = 1;
    c.time_ms = kH;
    std::string out;
    EXPECT_OK(storage::AppendRecordChange(out, c));
    return out;
  };
  const std::string p = change(kP, true), q = change(kQ, true), g = change(kP, false);
  auto group = [](std::vector<std::pair<uint64_t, std::string>> members) {
    std::string v;
    storage::StartChangeGroup(v, members.size());
    for (const auto& [step, bytes] : members) storage::AppendGroupEntry(v, step, bytes);
    return v;
  };
  storage::Batch b = db_->NewBatch();
  b.Set(keys::Change(1), p);                                // gone with its key
  b.Set(keys::Change(2), group({{0, q}, {1, p}, {1, g}}));  // 2 and 4 stay
  b.Set(keys::Change(5), group({{0, p}, {1, p}, {1, q}}));  // 7 stays, alone
  b.Set(keys::Change(8), q);
  ASSERT_OK(b.Commit());
  players::Directory dir(db_.get());
  ASSERT_OK(dir.Seen(kP, "Steve", "lobby", kH));

  PurgeResult r = eng_->PurgePlayer(kP);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.records, 0u);
  EXPECT_EQ(r.history_entries, 0u);
  EXPECT_EQ(r.changes, 4u);
  std::map<uint64_t, std::string> left;
  for (auto& [n, c] : Changes()) left[n] = c.bytes;
  EXPECT_EQ(left, (std::map<uint64_t, std::string>{{2, q}, {4, g}, {7, q}, {8, q}}));
  EXPECT_FALSE(Value(keys::Change(1)).has_value());
  Result<std::vector<pb::ChangeEvent>> feed = eng_->ChangesAfter(0, 10);
  ASSERT_OK(feed);
  std::vector<uint64_t> numbers;
  for (const pb::ChangeEvent& ev : *feed) numbers.push_back(ev.sequence());
  EXPECT_EQ(numbers, (std::vector<uint64_t>{2, 4, 7, 8}));
  EXPECT_TRUE(Value(PurgedKey(kP)).has_value());
  Result<std::optional<players::Entry>> e = dir.Get(kP);
  ASSERT_OK(e);
  EXPECT_FALSE(e->has_value());
}

TEST_F(PurgeTest, RefusalsChangeNothing) {
  Put(PlayerRef(kP), Ops({Set("coins", Long(1))}));
  Result<uint64_t> epoch =
      leases_->Acquire(platform::sync::Context::Background(), lease::Caller{"t", false},
                       lease::Player::From(kP), "a", "A", 0s);
  ASSERT_OK(epoch);
  auto importing = std::make_shared<ImportSession>();
  importing->id = "imp";
  importing->col = cat_->Lookup("game", "world");
  importing->last_ms = now_ms_;
  struct Case {
    std::string player;
    bool import;
    Kind kind;
    std::string reason, msg;
  };
  const Case cases[] = {
      {kP.substr(0, 15), false, Kind::InvalidArgument, "INVALID_KEY",
       "player key must be a 16-byte UUID, got 15 bytes"},
      {kP, false, Kind::FailedPrecondition, "PLAYER_ONLINE",
       "this player is online on A; they must leave first"},
      {kP, true, Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
       "an import is running; purge once it ended"},
  };
  Engine::Impl& impl = EngineTestPeer::Of(*eng_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.import) impl.imports.InstallForTest(importing);
    PurgeResult r = eng_->PurgePlayer(c.player);
    EXPECT_TRUE(IsClientError(r.err, c.kind, c.reason, c.msg));
    EXPECT_EQ(r.records, 0u);
    EXPECT_FALSE(Value(PurgedKey(kP)).has_value());
    EXPECT_TRUE(Exists(PlayerRef(kP)));
  }
  impl.imports.ClearForTest();
  ASSERT_OK(leases_->Release(lease::Caller{"t", false}, lease::Player::From(kP), "a", *epoch));
  PurgeResult r = eng_->PurgePlayer(kP);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.records, 1u);
}

// A sync of the write-ahead log: the purge makes one for its mark, then one per record.
bool IsLogSync(Op op, const std::string& path) {
  return (op == Op::kSync || op == Op::kSyncData) && path.ends_with(".log");
}

TEST_F(PurgeTest, ACrashAfterTheFirstRecordLeavesTheMarkAndRunsAgain) {
  Put(PlayerRef(kP), Ops({Set("coins", Long(1))}));
  Put(PlayerRef(kP, "stats"), Ops({Set("kills", Long(1))}));
  fs_->SyncAll();
  std::shared_ptr<MemFS> crashed;
  std::atomic<int> syncs{0};
  fs_->BeforeEachCall([&](Op op, const std::string& path) {
    // The third sync is the second record's: the disk keeps what was synced before it.
    if (IsLogSync(op, path) && ++syncs == 3) {
      crashed = fs_->Crash({.writes = varnel::vfs::vfstest::CrashOptions::Writes::kDropAll});
    }
  });
  ASSERT_OK(eng_->PurgePlayer(kP).err);
  fs_->BeforeEachCall(nullptr);
  ASSERT_NE(crashed, nullptr);
  Close();
  OpenOn(crashed);
  EXPECT_TRUE(Value(PurgedKey(kP)).has_value());
  EXPECT_FALSE(Exists(PlayerRef(kP)));
  EXPECT_TRUE(Exists(PlayerRef(kP, "stats")));
  PurgeResult r = eng_->PurgePlayer(kP);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.records, 1u) << "a purge run again finds less";
  EXPECT_FALSE(Exists(PlayerRef(kP, "stats")));
}

// The second record's history does not decode: the purge stops there with the first record
// erased, and the mark already says so.
TEST_F(PurgeTest, AnErrorAfterTheFirstRecordLeavesTheMark) {
  Put(PlayerRef(kP), Ops({Set("coins", Long(1))}));
  Put(PlayerRef(kP, "stats"), Ops({Set("kills", Long(1))}));
  CollectionPtr stats = cat_->Lookup("game", "stats");
  storage::Batch b = db_->NewBatch();
  b.Set(keys::HistoryEntry(stats->NamespaceID, stats->ID, kP, 7), "\x01\xff");
  ASSERT_OK(b.Commit());
  PurgeResult r = eng_->PurgePlayer(kP);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("engine: history entry ")) << r.err.Message();
  EXPECT_EQ(r.records, 1u);
  EXPECT_EQ(r.history_entries, 1u);
  EXPECT_EQ(r.changes, 0u);
  EXPECT_TRUE(Value(PurgedKey(kP)).has_value());
  EXPECT_FALSE(Exists(PlayerRef(kP)));
  EXPECT_TRUE(Exists(PlayerRef(kP, "stats")));
}

TEST_F(PurgeTest, HistoryOfMoreThanAPageGoesWithTheRecord) {
  HistoryPolicy policy;
  policy.granularity = 0ms;  // no merging: one entry per write
  opts_.history = policy;
  StartEngine();
  for (int i = 0; i < 1100; i++) {
    now_ms_ += kHour / 100;
    Put(PlayerRef(kP), Ops({Set("coins", Long(i))}));
  }
  ASSERT_EQ(HistoryCount(kP), 1100u);
  PurgeResult r = eng_->PurgePlayer(kP);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.history_entries, 1100u);
  EXPECT_EQ(r.changes, 1100u);
  for (const storage::KV& kv : All()) {
    if (kv.key == PurgedKey(kP) || kv.key[0] == keys::kChanges) continue;
    EXPECT_FALSE(Contains(kv.key, kP)) << platform::text::Hex(kv.key);
  }
}

// Writes of other players and a lease taken for the purged player race the purge: the lease
// either comes first and the purge is refused, or after it; every other write lands.
TEST_F(PurgeTest, RacesOtherWritesAndALease) {
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    Put(PlayerRef(kP), Ops({Set("coins", Long(1))}));
    std::atomic<bool> leased{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 30; i++) {
          EXPECT_OK(eng_->Apply(PlayerRef(Player(w)), Ops({Inc("coins", Long(1))}), 0, {}));
        }
      });
    }
    std::thread taker([&] {
      Result<uint64_t> e =
          leases_->Acquire(platform::sync::Context::Background(), lease::Caller{"t", false},
                           lease::Player::From(kP), "a", "A", 0s);
      EXPECT_OK(e);
      leased = e.has_value();
      if (e) {
        EXPECT_OK(leases_->Release(lease::Caller{"t", false}, lease::Player::From(kP), "a", *e));
      }
    });
    PurgeResult r = eng_->PurgePlayer(kP);
    taker.join();
    for (auto& t : writers) t.join();
    if (r.err) {
      EXPECT_TRUE(IsClientError(r.err, Kind::FailedPrecondition, "PLAYER_ONLINE",
                                "this player is online on A; they must leave first"));
      EXPECT_TRUE(Exists(PlayerRef(kP)));
      ASSERT_OK(eng_->PurgePlayer(kP).err);
    }
    EXPECT_FALSE(Exists(PlayerRef(kP)));
    EXPECT_TRUE(leased);
    for (int w = 0; w < 3; w++) {
      Result<std::optional<pb::Record>> rec = eng_->Get(PlayerRef(Player(w)));
      ASSERT_OK(rec);
      EXPECT_EQ((*rec)->fields().at("coins").long_value(), 30 * (round + 1));
    }
  }
}

}  // namespace
}  // namespace korvane::engine
