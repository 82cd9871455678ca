// The record layer under stress: threads write, delete and read records of a global collection,
// commit transactions of two or three of them with a condition that sometimes fails, and act as
// game servers that acquire a player's lease, write the player's record through its guard and
// release it; every result is checked against a model that the record's own lock keeps in step
// with the store. Both collections index their score field. Now and then a checker stops the
// world and compares every leaderboard page and rank with the model, runs a history retention
// pass, and every few seconds closes and reopens the whole stack (store, catalog, leases,
// indexes, engine), checks everything again, and half the time drops and declares the index
// again, so that its build runs beside the writers. Past states are checked with GetAt at the
// time read after each write (every write is an entry of its own: its own token), and the
// newest history entry against the record's version.
//
// Bulk imports run beside all of it, one session at a time, each into a new collection (player
// or global): threads send batch calls into the open session, some records refused by the
// schema, while ordinary writes to the collection must be refused; the session ends in a commit
// (which a player's lease may refuse), an abort, its idle expiry or a reopen. Committed records
// must then read as the model of "the call that finished last wins" says, with their
// leaderboard; a session that ended any other way leaves the collection new. Player purges
// remove a player from every player collection; the model drops the player and nothing else
// changes; during an import a purge must be refused.
#include "bench/stress_records.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/catalog/catalog.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"
#include "platform/sync/sync.h"

namespace stress {

namespace {

namespace pb = korvane::v1;
namespace engine = korvane::engine;
namespace lease = korvane::lease;
using Clock = std::chrono::steady_clock;

constexpr int kPlayersPerThread = 8;
constexpr size_t kPastKept = 8;
// Keys of the import collections, per thread: its kPlayersPerThread players, then players
// that only imports write (numbered from kImportOnly).
constexpr int kImportKeysPerThread = 64;
constexpr int kImportOnly = 1000;
// The player (or id) that only the writes probing a collection being imported use.
constexpr int kProbeKey = 900;
// A probe is sent only while the session was used this recently (simulated time), far inside
// its 10 minutes of idle time.
constexpr int64_t kProbeMarginMs = 60 * 1000;
constexpr auto kImportPause = std::chrono::milliseconds(500);

std::atomic<int64_t> failures{0};

void Fail(const char* what, const std::string& detail) {
  if (failures.fetch_add(1) < 20) fprintf(stderr, "stress: FAILED: %s: %s\n", what, detail.c_str());
}

// The simulated time of every write: strictly increasing, moved on by the operations.
class SimClock {
 public:
  int64_t Now() { return now_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void Advance(int64_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_{1700002800000};
};

struct State {
  bool exists = false;
  std::optional<int64_t> score, coins;
  friend bool operator==(const State&, const State&) = default;
};

struct Past {
  int64_t t = 0;
  State state;
};

// A collection a committed import filled, as the model has it since.
struct Imported {
  std::string name;
  bool player = true;
  std::map<int, State> recs;  // by import key
  bool dirty = true;          // changed since it was last checked
};

// The open import session. Batch calls run outside the stack's import lock; their accepted
// records enter staged once they return. Each thread writes only its own keys, so the order
// between threads never decides a record.
struct OpenImport {
  std::string id, name;
  bool player = true;
  bool leased = false;   // it writes players that leases take, so a lease may refuse its commit
  bool lingers = false;  // after two calls it is left idle, long enough to expire now and then
  std::mutex mu;
  std::condition_variable idle;
  int inflight = 0;      // calls sent and not yet in staged
  bool ended = false;    // the commit or the abort returned
  bool spoiled = false;  // a probe found it expired and wrote into the collection
  int64_t touched = 0;   // the simulated time just before the last begin or call
  int sent = 0;          // calls begun
  std::map<int, State> staged;
};

// One record's model. mu is held from before a write is sent until the model is updated.
struct Rec {
  std::mutex mu;
  State state;
  uint64_t version = 0;
  std::deque<Past> past;  // the states after the newest writes, oldest first
  // Players: the epoch of the last lease, and whether that lease was released.
  uint64_t epoch = 0;
};

std::string PlayerBytes(int n) {
  std::string p(16, '\0');
  p[0] = static_cast<char>(n >> 8);
  p[1] = static_cast<char>(n);
  p[15] = static_cast<char>(n * 53);
  return p;
}

std::string Describe(const State& s) {
  if (!s.exists) return "absent";
  auto f = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; };
  return "score " + f(s.score) + " coins " + f(s.coins);
}

std::optional<int64_t> LongField(const pb::Record& r, const char* name) {
  auto it = r.fields().find(name);
  if (it == r.fields().end()) return std::nullopt;
  return it->second.long_value();
}

State Of(const std::optional<pb::Record>& r) {
  State s;
  if (!r) return s;
  s.exists = true;
  s.score = LongField(*r, "score");
  s.coins = LongField(*r, "coins");
  return s;
}

pb::Operation SetLong(const char* field, int64_t v) {
  pb::Operation op;
  op.set_field(field);
  op.mutable_set()->set_long_value(v);
  return op;
}

pb::Operation Unset(const char* field) {
  pb::Operation op;
  op.set_field(field);
  op.mutable_unset();
  return op;
}

const engine::Actor kImporter{"importer", "stress"};

pb::Schema Schema(bool indexed) {
  pb::Schema s;
  for (const char* name : {"score", "coins"}) {
    pb::FieldSchema* f = s.add_fields();
    f->set_name(name);
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_indexed(indexed && std::string_view(name) == "score");
  }
  return s;
}

class Stack {
 public:
  explicit Stack(const RecordsFlags& f)
      : f_(f),
        world_(f.keys),
        players_(static_cast<size_t>(f.threads) * kPlayersPerThread),
        serial_(static_cast<size_t>(f.threads)) {}

  int Run() {
    if (!Open(false)) return 1;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(f_.duration));
    std::vector<std::thread> ts;
    for (int t = 0; t < f_.threads; t++) {
      ts.emplace_back([this, t, deadline] { Worker(t, deadline); });
    }
    std::mt19937_64 rng(f_.seed ^ 0xc0ffee);
    auto next_reopen = Clock::now() + Seconds(f_.reopen_every);
    while (Clock::now() < deadline && failures.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
      std::unique_lock<platform::sync::RWMutex> stop(world_lock_);
      CheckAll();
      korvane::engine::CompactCounts c =
          eng_->CompactHistory(platform::sync::Context::Background());
      if (c.err) Fail("history retention", c.err.Message());
      compacted_ += c.merged + c.removed;
      // Keeps the log that every purge reads short, as the server's maintenance does.
      auto expired = eng_->ExpireChanges(std::chrono::minutes(30));
      if (!expired) Fail("change expiry", expired.error().Message());
      changes_expired_ += expired.value_or(0);
      if (Clock::now() >= next_reopen) {
        Close();
        if (!Open(reopens_ % 2 == 1)) return 1;
        CheckAll(16);
        next_reopen = Clock::now() + Seconds(f_.reopen_every);
      }
    }
    for (auto& t : ts) t.join();
    {
      std::unique_lock<platform::sync::RWMutex> stop(world_lock_);
      Close();
      if (!Open(false)) return 1;
      WaitForIndexes();
      CheckAll(imported_.size());
      Close();
    }
    printf(
        "stress: records: seed %llu, threads %d, writes %lld (%lld answered asynchronously), "
        "deletes %lld, transactions %lld "
        "(%lld refused by their condition), leases %lld, guarded writes refused as they should "
        "be %lld, reads %lld, past states %lld, leaderboard checks %lld, reopens %lld, index "
        "builds %lld, history entries downsampled or removed %lld, changes expired %lld, imports "
        "begun %lld (committed "
        "%lld with %lld records, refused by a lease %lld, aborted %lld, expired %lld, ended by a "
        "reopen %lld), import calls %lld (%lld records accepted, %lld refused by the schema, %lld "
        "calls refused whole), ordinary writes refused during an import %lld, imported "
        "collections checked %lld, purges %lld (%lld records, %lld refused during an import, "
        "%lld run again), failures %lld\n",
        static_cast<unsigned long long>(f_.seed), f_.threads, ll(writes_), ll(async_writes_),
        ll(deletes_), ll(txns_), ll(txns_refused_), ll(acquired_), ll(refused_), ll(reads_),
        ll(pasts_), ll(boards_), ll(reopens_), ll(builds_), ll(compacted_), ll(changes_expired_),
        ll(imports_), ll(committed_), ll(committed_records_), ll(commits_refused_), ll(aborted_),
        ll(expired_), ll(lost_imports_), ll(import_calls_), ll(import_accepted_),
        ll(import_refused_), ll(calls_refused_), ll(probes_), ll(imports_checked_), ll(purges_),
        ll(purged_records_), ll(purges_refused_), ll(purged_again_), ll(failures));
    return failures.load() == 0 ? 0 : 1;
  }

 private:
  static long long ll(const std::atomic<int64_t>& v) { return static_cast<long long>(v.load()); }
  static long long ll(int64_t v) { return static_cast<long long>(v); }
  static Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  pb::RecordRef WorldRef(int i) const {
    pb::RecordRef r;
    r.set_namespace_("s");
    r.set_collection("world");
    r.set_id("g" + std::to_string(i));
    return r;
  }
  pb::RecordRef PlayerRef(int i) const {
    pb::RecordRef r;
    r.set_namespace_("s");
    r.set_collection("players");
    r.set_player(PlayerBytes(i));
    return r;
  }

  // Import key k: a player (the thread's own players first) or a global id. Thread t writes the
  // keys k with k % threads == t.
  int PlayerOf(int k) const {
    const int pool = f_.threads * kPlayersPerThread;
    return k < pool ? k : kImportOnly + k - pool;
  }
  std::string ImportKey(bool player, int k) const {
    return player ? PlayerBytes(PlayerOf(k)) : "i" + std::to_string(k);
  }
  pb::RecordRef ImportRef(const std::string& coll, bool player, int k) const {
    pb::RecordRef r;
    r.set_namespace_("s");
    r.set_collection(coll);
    if (player) {
      r.set_player(ImportKey(true, k));
    } else {
      r.set_id(ImportKey(false, k));
    }
    return r;
  }

  // The walk a backup's verify pass makes over the store sees exactly the pairs a scan returns.
  // Before anything is loaded on the store, so nothing writes meanwhile.
  bool WalksAgree() {
    auto all = db_->Scan(std::nullopt, std::nullopt, 0);
    if (!all) return Fail("scan", all.error().Message()), false;
    size_t n = 0;
    platform::Error err = db_->ScanEach(
        std::nullopt, std::nullopt, [&](std::string_view k, std::string_view v) -> platform::Error {
          if (n >= all->size() || (*all)[n].key != k || (*all)[n].value != v) {
            return platform::errors::Newf("pair %zu differs from the scan's", n);
          }
          n++;
          return platform::Error();
        });
    if (!err && n != all->size()) {
      err = platform::errors::Newf("%zu pairs against the scan's %zu", n, all->size());
    }
    if (err) return Fail("walk of every pair", err.Message()), false;
    return true;
  }

  bool Open(bool redeclare) {
    korvane::storage::Options so;
    so.cache_bytes = 8 << 20;
    // Every other stack opens as the server does: compactions held until the index lists are
    // in, and lists of more than a thousand entries loaded after the engine opened.
    const bool server_start = reopens_ % 2 == 1;
    if (server_start) so.hold_compactions = std::chrono::seconds(10);
    auto db = korvane::storage::DB::Open(f_.dir, so);
    if (!db) return Fail("open", db.error().Message()), false;
    db_ = std::move(*db);
    if (!WalksAgree()) return false;
    auto cat = korvane::catalog::Catalog::Load(db_.get());
    if (!cat) return Fail("catalog", cat.error().Message()), false;
    cat_ = std::move(*cat);
    lease::Options lo;
    lo.ttl = std::chrono::seconds(60);
    auto lm = lease::Manager::Load(db_.get(), std::move(lo));
    if (!lm) return Fail("leases", lm.error().Message()), false;
    leases_ = std::move(*lm);
    korvane::index::LoadOptions lopts;
    lopts.defer_large = server_start;
    auto im = korvane::index::Manager::Load(db_.get(), *cat_, nullptr, lopts);
    if (!im) return Fail("indexes", im.error().Message()), false;
    indexes_ = std::move(im->manager);
    std::vector<korvane::index::IndexPtr> deferred = std::move(im->deferred);
    engine::Options eo;
    eo.leases = leases_.get();
    eo.indexes = indexes_.get();
    eo.now_ms = [this] { return clock_.Now(); };
    eo.history.granularity = std::chrono::minutes(1);
    eo.history.retention = std::chrono::minutes(30);
    eo.history.downsampled = std::chrono::hours(2);
    eo.record_cache = static_cast<int>(f_.keys / 4);
    // Every other stack spills the imports' runs to files after a few calls.
    eo.import_memory = reopens_ % 2 == 1 ? 64 << 10 : 0;
    auto opened = engine::Engine::Open(db_.get(), cat_.get(), std::move(eo));
    if (!opened) return Fail("engine", opened.error().Message()), false;
    eng_ = std::move(*opened);
    if (!deferred.empty()) {
      korvane::index::Manager::DeferredLoad done =
          indexes_->LoadDeferred(deferred, 2, std::stop_token());
      if (done.err) return Fail("deferred index load", done.err.Message()), false;
    }
    db_->ReleaseCompactions();
    if (std::error_code ec; std::filesystem::exists(db_->ImportDir(), ec)) {
      Fail("open", "the import directory outlived the stack that made it");
    }
    for (const auto& idx : im->unbuilt) {
      for (const auto& c : cat_->List("")) {
        if (c->NamespaceID == idx->Id().NamespaceID && c->ID == idx->Id().CollectionID) {
          eng_->BuildIndexes(c, {idx}, nullptr);
          builds_++;
        }
      }
    }
    for (const char* coll : {"world", "players"}) {
      auto kind = std::string_view(coll) == "world" ? pb::COLLECTION_KIND_GLOBAL
                                                    : pb::COLLECTION_KIND_PLAYER;
      for (bool indexed : redeclare ? std::vector<bool>{false, true} : std::vector<bool>{true}) {
        pb::Schema s = Schema(indexed);
        auto e = eng_->EnsureCollection("s", coll, kind, &s, nullptr);
        if (!e) return Fail("ensure", e.error().Message()), false;
        if (indexed && redeclare) builds_++;
      }
    }
    epoch_floor_ = max_epoch_;
    reopens_++;
    return true;
  }

  // REQUIRES: the world stopped.
  void Close() {
    std::lock_guard<std::mutex> il(import_mu_);
    if (import_ != nullptr) {
      // The session ends with the engine and its collection stays new.
      if (!import_->spoiled) free_.push_back({import_->name, import_->player});
      import_.reset();
      lost_imports_++;
    }
    eng_->Stop();
    eng_.reset();
    indexes_.reset();
    leases_.reset();
    cat_.reset();
    if (platform::Error err = db_->Close(); err) Fail("close", err.Message());
    db_.reset();
  }

  void WaitForIndexes() {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (const char* coll : {"world", "players"}) {
      auto col = cat_->Lookup("s", coll);
      for (;;) {
        auto idx = col ? indexes_->Get(*col, "score") : nullptr;
        if (idx != nullptr && idx->Ready()) break;
        if (Clock::now() > deadline) return Fail("index build", "not ready after 120 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // The state after a write, remembered at a time read after it returned.
  void Remember(Rec& r) {
    r.past.push_back(Past{clock_.Now(), r.state});
    if (r.past.size() > kPastKept) r.past.pop_front();
  }

  void Apply(const State& before, const std::vector<pb::Operation>& ops, State* after) {
    *after = before;
    after->exists = true;
    for (const pb::Operation& op : ops) {
      std::optional<int64_t>& v = op.field() == "score" ? after->score : after->coins;
      if (op.has_unset()) {
        v.reset();
      } else {
        v = op.set().long_value();
      }
    }
  }

  engine::Actor NextActor(int t) {
    return engine::Actor{"w" + std::to_string(t) + "." + std::to_string(++serial_[t]), "stress"};
  }

  std::vector<pb::Operation> RandomOps(std::mt19937_64& rng) {
    std::vector<pb::Operation> ops;
    if (rng() % 10 == 0) {
      ops.push_back(Unset("score"));
    } else {
      ops.push_back(SetLong("score", static_cast<int64_t>(rng() % 200) - 100));
    }
    if (rng() % 2 == 0) ops.push_back(SetLong("coins", static_cast<int64_t>(rng() % 1000)));
    return ops;
  }

  void Write(int t, std::mt19937_64& rng) {
    const int i = static_cast<int>(rng() % world_.size());
    Rec& r = world_[i];
    std::lock_guard<std::mutex> l(r.mu);
    std::vector<pb::Operation> ops = RandomOps(rng);
    korvane::record::Operations pops;
    for (const auto& op : ops) *pops.Add() = op;
    std::optional<uint64_t> expected;
    if (rng() % 2 == 0) expected = r.state.exists ? r.version : 0;
    const bool async = rng() % 2 == 0;
    platform::Result<engine::ApplyResult> res = [&]() -> platform::Result<engine::ApplyResult> {
      if (!async) return eng_->ApplyBy(NextActor(t), WorldRef(i), pops, 0, expected);
      // The form the servers use: answered from the commit's completion.
      std::promise<platform::Result<engine::ApplyResult>> answered;
      std::future<platform::Result<engine::ApplyResult>> answer = answered.get_future();
      eng_->ApplyAsync(NextActor(t), WorldRef(i), pops, 0, expected,
                       [&answered](platform::Result<engine::ApplyResult> a) {
                         answered.set_value(std::move(a));
                       });
      return answer.get();
    }();
    if (!res) return Fail(async ? "asynchronous write" : "write", res.error().Message());
    if (async) async_writes_++;
    if (r.state.exists && res->version != r.version + 1) {
      Fail("write",
           "version " + std::to_string(res->version) + " after " + std::to_string(r.version));
    }
    Apply(r.state, ops, &r.state);
    r.version = res->version;
    Remember(r);
    writes_++;
  }

  void Delete(int t, std::mt19937_64& rng) {
    const int i = static_cast<int>(rng() % world_.size());
    Rec& r = world_[i];
    std::lock_guard<std::mutex> l(r.mu);
    auto res = eng_->DeleteBy(NextActor(t), WorldRef(i), 0, std::nullopt);
    if (!res) return Fail("delete", res.error().Message());
    if (*res != r.state.exists) Fail("delete", "existed " + std::to_string(*res));
    r.state = State{};
    r.version = 0;
    Remember(r);
    deletes_++;
  }

  // Two or three records: new coins for each, and on the last a condition on its coins that
  // holds about half the time. All commit or none does.
  void Transact(int t, std::mt19937_64& rng) {
    const int n = 2 + static_cast<int>(rng() % 2);
    std::set<int> picked;
    while (static_cast<int>(picked.size()) < n)
      picked.insert(static_cast<int>(rng() % world_.size()));
    std::vector<int> ids(picked.begin(), picked.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    for (int i : ids) locks.emplace_back(world_[i].mu);
    pb::TransactRequest req;
    std::vector<State> after(ids.size());
    for (size_t k = 0; k < ids.size(); k++) {
      pb::TransactionWrite* w = req.add_writes();
      *w->mutable_ref() = WorldRef(ids[k]);
      pb::Operation op = SetLong("coins", static_cast<int64_t>(rng() % 1000));
      *w->add_operations() = op;
      Apply(world_[ids[k]].state, {op}, &after[k]);
    }
    const Rec& last = world_[ids.back()];
    const int64_t bar = static_cast<int64_t>(rng() % 1000);
    pb::Condition* c = req.mutable_writes(n - 1)->add_conditions();
    c->set_field("coins");
    c->set_comparison(pb::COMPARISON_GREATER_OR_EQUAL);
    c->mutable_value()->set_long_value(bar);
    const bool holds = last.state.exists && last.state.coins && *last.state.coins >= bar;
    auto res = eng_->TransactBy(NextActor(t), req, req, {});
    txns_++;
    if (!res) {
      if (holds || !korvane::dberr::Is(res.error(), "CONDITION_FAILED")) {
        return Fail("transaction", res.error().Message());
      }
      txns_refused_++;
      // Nothing of it may be there.
      for (int i : ids) CheckRecordLocked(i, "refused transaction");
      return;
    }
    if (!holds) return Fail("transaction", "committed although its condition did not hold");
    for (size_t k = 0; k < ids.size(); k++) {
      Rec& r = world_[ids[k]];
      const uint64_t v = res->results[k].version();
      if (r.state.exists && v != r.version + 1) {
        Fail("transaction", "version " + std::to_string(v) + " after " + std::to_string(r.version));
      }
      r.state = after[k];
      r.version = v;
      Remember(r);
    }
  }

  // A game server's turn with one of its players: acquire, a guarded write, refusals of epoch
  // 0 and of the player's previous epoch, a renew, the release, and a refusal of the released
  // epoch.
  void Lease(int t, std::mt19937_64& rng) {
    const int i = t + f_.threads * static_cast<int>(rng() % kPlayersPerThread);
    Rec& r = players_[i];
    std::lock_guard<std::mutex> l(r.mu);
    const lease::Player p = lease::Player::From(PlayerBytes(i));
    const lease::Caller caller{"token-" + std::to_string(t), false};
    const std::string holder = "server-" + std::to_string(t);
    auto e = leases_->Acquire(platform::sync::Context::Background(), caller, p, holder, holder,
                              std::chrono::seconds(0));
    if (!e) return Fail("acquire", e.error().Message());
    {
      std::lock_guard<std::mutex> el(epochs_mu_);
      if (!epochs_.insert(*e).second || *e <= r.epoch || *e <= epoch_floor_) {
        Fail("acquire", "epoch " + std::to_string(*e) + " handed out before");
      }
      max_epoch_ = std::max(max_epoch_, *e);
    }
    acquired_++;
    std::vector<pb::Operation> ops = RandomOps(rng);
    korvane::record::Operations pops;
    for (const auto& op : ops) *pops.Add() = op;
    auto w = eng_->ApplyBy(NextActor(t), PlayerRef(i), pops, *e, std::nullopt);
    if (!w) return Fail("guarded write", w.error().Message());
    if (r.state.exists && w->version != r.version + 1) Fail("guarded write", "version out of step");
    Apply(r.state, ops, &r.state);
    r.version = w->version;
    Remember(r);
    auto refused = [&](uint64_t epoch, const char* reason) {
      auto x = eng_->ApplyBy(NextActor(t), PlayerRef(i), pops, epoch, std::nullopt);
      if (x) return Fail("guard", "accepted epoch " + std::to_string(epoch) + ", not " + reason);
      if (!korvane::dberr::Is(x.error(), reason)) return Fail("guard", x.error().Message());
      refused_++;
    };
    refused(0, "PLAYER_ONLINE");
    if (r.epoch != 0) refused(r.epoch, "STALE_EPOCH");
    if (auto rn = leases_->Renew(caller, holder); !rn) return Fail("renew", rn.error().Message());
    auto rel = leases_->Release(caller, p, holder, *e);
    if (!rel || !*rel) return Fail("release", rel ? "not held" : rel.error().Message());
    r.epoch = *e;
    refused(*e, "STALE_EPOCH");
  }

  // One step of the import session: begin one (after a pause since the last ended), probe it,
  // end it, or, most often, send a batch call into it.
  void ImportStep(int t, std::mt19937_64& rng) {
    std::shared_ptr<OpenImport> s;
    {
      std::lock_guard<std::mutex> l(import_mu_);
      if (import_ == nullptr) {
        if (Clock::now() >= next_import_) BeginImportLocked(rng);
        return;
      }
      s = import_;
      bool idle;
      {
        std::lock_guard<std::mutex> sl(s->mu);
        idle = s->lingers && s->sent >= 2;
      }
      if (idle) {
        if (rng() % 40 == 0) EndImportLocked(rng() % 2 == 0);
        return;
      }
      const int dice = static_cast<int>(rng() % 100);
      if (dice < 10) return ProbeLocked(t, *s);
      if (dice < 25) return EndImportLocked(dice < 21);
    }
    ImportCall(t, rng, *s);
  }

  // REQUIRES: import_mu_, no open session.
  void BeginImportLocked(std::mt19937_64& rng) {
    std::string name;
    bool player;
    if (!free_.empty()) {
      const size_t at = rng() % free_.size();
      std::tie(name, player) = free_[at];
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      name = "imp" + std::to_string(next_coll_++);
      player = rng() % 4 != 0;
      pb::Schema schema = Schema(true);
      auto e = eng_->EnsureCollection(
          "s", name, player ? pb::COLLECTION_KIND_PLAYER : pb::COLLECTION_KIND_GLOBAL, &schema,
          nullptr);
      if (!e) return Fail("ensure", e.error().Message());
    }
    auto s = std::make_shared<OpenImport>();
    s->name = name;
    s->player = player;
    s->leased = player && rng() % 2 == 0;
    s->lingers = rng() % 8 == 0;
    s->touched = clock_.Now();
    auto id = eng_->BeginImport(kImporter, "s", name);
    if (!id) return Fail("begin import", "s." + name + ": " + id.error().Message());
    s->id = *id;
    import_ = std::move(s);
    imports_++;
  }

  // A batch call of 1 to 40 records, now and then of 64 to 463 (which the engine encodes in
  // parallel), with duplicate keys and about one record in 20 refused by the schema.
  void ImportCall(int t, std::mt19937_64& rng, OpenImport& s) {
    bool after_end;
    {
      std::lock_guard<std::mutex> l(s.mu);
      after_end = s.ended;
      s.inflight++;
      s.sent++;
      s.touched = std::max(s.touched, clock_.Now());
    }
    const size_t n = rng() % 10 == 0 ? 64 + rng() % 400 : 1 + rng() % 40;
    std::vector<engine::ApplyWrite> ws;
    std::vector<int> keys;
    std::vector<std::optional<State>> states;  // absent: refused by the schema
    for (size_t i = 0; i < n; i++) {
      const int from = s.leased ? 0 : kPlayersPerThread;
      const int k =
          t + f_.threads * (from + static_cast<int>(rng() % (kImportKeysPerThread - from)));
      engine::ApplyWrite w;
      w.ref = ImportRef(s.name, s.player, k);
      State st;
      st.exists = true;
      const bool bad = rng() % 20 == 0;
      if (bad) {
        pb::Operation op;
        op.set_field("score");
        op.mutable_set()->set_string_value("not a number");
        *w.ops.Add() = op;
      } else {
        if (rng() % 8 != 0) {
          st.score = static_cast<int64_t>(rng() % 200) - 100;
          *w.ops.Add() = SetLong("score", *st.score);
        }
        if (rng() % 2 == 0 || !st.score) {
          st.coins = static_cast<int64_t>(rng() % 1000);
          *w.ops.Add() = SetLong("coins", *st.coins);
        }
      }
      ws.push_back(std::move(w));
      keys.push_back(k);
      states.push_back(bad ? std::nullopt : std::optional<State>(st));
    }
    auto r = eng_->ImportRecords(s.id, kImporter, std::move(ws));
    std::lock_guard<std::mutex> l(s.mu);
    import_calls_++;
    if (!r) {
      // A call that meets the session's end, or its expiry, keeps nothing.
      if (!korvane::dberr::Is(r.error(), "IMPORT_NOT_FOUND") &&
          r.error().Message() != "the import is being committed") {
        Fail("import call", r.error().Message());
      }
      calls_refused_++;
    } else if (after_end) {
      Fail("import call", "accepted by an import that had ended");
    } else {
      for (size_t i = 0; i < n; i++) {
        const platform::Error& err = (*r)[i].err;
        if (!states[i]) {
          if (!korvane::dberr::Is(err, "TYPE_MISMATCH")) {
            Fail("import call", "a string score was " + (err ? err.Message() : "accepted"));
          }
          import_refused_++;
          continue;
        }
        if (err) {
          Fail("import call", err.Message());
          continue;
        }
        s.staged[keys[i]] = *states[i];
        import_accepted_++;
      }
    }
    if (--s.inflight == 0) s.idle.notify_all();
  }

  // An ordinary write into the collection being imported must be refused. The session is
  // only probed when it was used lately; should it still have expired, the write lands, the
  // session must be gone, and the collection is given up.
  // REQUIRES: import_mu_.
  void ProbeLocked(int t, OpenImport& s) {
    {
      std::lock_guard<std::mutex> l(s.mu);
      if (clock_.Now() - s.touched > kProbeMarginMs) return;
    }
    korvane::record::Operations ops;
    *ops.Add() = SetLong("coins", 1);
    pb::RecordRef ref = s.player ? PlayerRef(kProbeKey) : WorldRef(kProbeKey);
    ref.set_collection(s.name);
    auto w = eng_->ApplyBy(NextActor(t), ref, ops, 0, std::nullopt);
    if (!w) {
      if (!korvane::dberr::Is(w.error(), "IMPORT_IN_PROGRESS")) Fail("probe", w.error().Message());
      probes_++;
      return;
    }
    auto f = eng_->ImportFor(s.id, kImporter);
    if (f || !korvane::dberr::Is(f.error(), "IMPORT_NOT_FOUND")) {
      return Fail("probe", "an ordinary write went into s." + s.name + " during its import");
    }
    std::lock_guard<std::mutex> l(s.mu);
    s.spoiled = true;
  }

  // Commits or aborts the open session; once the calls still in flight are in, the model
  // takes what was staged or leaves the collection new.
  // REQUIRES: import_mu_, an open session.
  void EndImportLocked(bool commit) {
    std::shared_ptr<OpenImport> s = std::move(import_);
    next_import_ = Clock::now() + kImportPause;
    platform::Result<uint64_t> n = uint64_t{0};
    platform::Error err;
    if (commit) {
      n = eng_->CommitImport(s->id, kImporter);
      if (!n) err = n.error();
    } else {
      err = eng_->AbortImport(s->id, kImporter);
    }
    std::map<int, State> staged;
    {
      std::unique_lock<std::mutex> l(s->mu);
      s->ended = true;
      s->idle.wait(l, [&] { return s->inflight == 0; });
      staged = std::move(s->staged);
    }
    const std::string what = "s." + s->name;
    if (s->spoiled) {
      // It expired before the probe; the commit or abort cannot find it.
      if (!err || !korvane::dberr::Is(err, "IMPORT_NOT_FOUND")) {
        Fail("import", what + " was ended although it had expired");
      }
      expired_++;
      return;
    }
    if (!err && commit) {
      if (*n != staged.size()) {
        Fail("commit", what + ": " + std::to_string(*n) + " records, " +
                           std::to_string(staged.size()) + " expected");
      }
      committed_++;
      committed_records_ += static_cast<int64_t>(*n);
      if (staged.empty()) {
        free_.push_back({s->name, s->player});
      } else {
        imported_.push_back(Imported{s->name, s->player, std::move(staged), true});
      }
      return;
    }
    free_.push_back({s->name, s->player});
    if (!err) {
      aborted_++;
    } else if (korvane::dberr::Is(err, "IMPORT_NOT_FOUND")) {
      expired_++;
    } else if (commit && korvane::dberr::Is(err, "PLAYER_ONLINE")) {
      // Only a player that leases take can be online.
      if (!s->leased) Fail("commit", what + ": " + err.Message());
      commits_refused_++;
    } else {
      Fail(commit ? "commit" : "abort", what + ": " + err.Message());
    }
  }

  // Purges one of the thread's players, or one only imports write: every player collection
  // loses its record, nothing else changes. During an import it must be refused.
  void Purge(int t, std::mt19937_64& rng) {
    const bool own = rng() % 2 == 0;
    const int k =
        t + f_.threads * static_cast<int>(own ? rng() % kPlayersPerThread
                                              : kPlayersPerThread + rng() % (kImportKeysPerThread -
                                                                             kPlayersPerThread));
    const std::string player = PlayerBytes(PlayerOf(k));
    std::lock_guard<std::mutex> il(import_mu_);
    std::unique_lock<std::mutex> rl;
    if (own) rl = std::unique_lock<std::mutex>(players_[k].mu);
    const bool importing = import_ != nullptr;
    engine::PurgeResult r = eng_->PurgePlayer(player);
    if (r.err) {
      if (!importing || !korvane::dberr::Is(r.err, "IMPORT_IN_PROGRESS")) {
        return Fail("purge", r.err.Message());
      }
      purges_refused_++;
      return;
    }
    uint32_t want = 0;
    if (own) {
      Rec& rec = players_[k];
      want += rec.state.exists;
      rec.state = State{};
      rec.version = 0;
      rec.past.clear();  // the history went with the record
      Remember(rec);
    }
    for (Imported& c : imported_) {
      if (c.player && c.recs.erase(k) > 0) {
        want++;
        c.dirty = true;
      }
    }
    if (r.records != want) {
      Fail("purge", "removed " + std::to_string(r.records) + " records, " + std::to_string(want) +
                        " expected");
    }
    purges_++;
    purged_records_ += r.records;
    if (own) {
      auto page = eng_->History(PlayerRef(k), 0, std::numeric_limits<int64_t>::min(), 10);
      if (!page) return Fail("history", page.error().Message());
      if (!page->entries.empty()) Fail("purge", "the player's history is still there");
    }
    if (rng() % 8 == 0) {
      engine::PurgeResult again = eng_->PurgePlayer(player);
      if (again.err || again.records != 0 || again.history_entries != 0) {
        Fail("purge",
             "run again: " + (again.err ? again.err.Message() : "found what the first run erased"));
      }
      purged_again_++;
    }
  }

  // REQUIRES: the record's lock.
  void CheckRecordLocked(int i, const char* when) {
    auto got = eng_->Get(WorldRef(i));
    if (!got) return Fail("get", got.error().Message());
    State s = Of(*got);
    const Rec& r = world_[i];
    if (s != r.state || (s.exists && (*got)->version() != r.version)) {
      Fail(when, "g" + std::to_string(i) + " is " + Describe(s) + ", the model says " +
                     Describe(r.state));
    }
  }

  void Read(std::mt19937_64& rng) {
    const bool player = rng() % 4 == 0;
    const int i = static_cast<int>(rng() % (player ? players_.size() : world_.size()));
    Rec& r = player ? players_[i] : world_[i];
    std::lock_guard<std::mutex> l(r.mu);
    reads_++;
    if (!player) return CheckRecordLocked(i, "read");
    auto got = eng_->Get(PlayerRef(i));
    if (!got) return Fail("get", got.error().Message());
    if (Of(*got) != r.state) Fail("read", "player " + std::to_string(i) + " differs");
  }

  void PastState(std::mt19937_64& rng) {
    const bool player = rng() % 4 == 0;
    const int i = static_cast<int>(rng() % (player ? players_.size() : world_.size()));
    Rec& r = player ? players_[i] : world_[i];
    const pb::RecordRef ref = player ? PlayerRef(i) : WorldRef(i);
    std::lock_guard<std::mutex> l(r.mu);
    if (r.past.empty()) return;
    auto avail = eng_->HistoryAvailableSince();
    if (!avail) return Fail("history", avail.error().Message());
    const Past& p = r.past[rng() % r.past.size()];
    if (p.t > *avail) {
      auto at = eng_->GetAt(ref, p.t);
      if (!at) return Fail("get at", at.error().Message());
      pasts_++;
      if (Of(at->record) != p.state) {
        Fail("get at", ref.ShortDebugString() + " at " + std::to_string(p.t) + " is " +
                           Describe(Of(at->record)) + ", the model says " + Describe(p.state));
      }
    }
    // The newest entry is the last write's, unless retention already removed it.
    if (!r.state.exists || r.past.back().t <= *avail) return;
    auto page = eng_->History(ref, 0, std::numeric_limits<int64_t>::min(), 1);
    if (!page) return Fail("history", page.error().Message());
    if (page->entries.empty() || page->entries[0].version_after() != r.version) {
      Fail("history",
           ref.ShortDebugString() + ": the newest entry (" +
               (page->entries.empty() ? std::string("none") : page->entries[0].ShortDebugString()) +
               ") is not the record's version " + std::to_string(r.version) + " of " +
               std::to_string(r.past.back().t) + ", available since " + std::to_string(*avail));
    }
  }

  void Worker(int t, Clock::time_point deadline) {
    std::mt19937_64 rng(f_.seed * 1000003 + t);
    while (Clock::now() < deadline && failures.load() == 0) {
      std::shared_lock<platform::sync::RWMutex> running(world_lock_);
      clock_.Advance(static_cast<int64_t>(rng() % 2000));
      const int op = static_cast<int>(rng() % 100);
      if (op < 35) {
        Write(t, rng);
      } else if (op < 40) {
        Delete(t, rng);
      } else if (op < 55) {
        Transact(t, rng);
      } else if (op < 65) {
        Lease(t, rng);
      } else if (op < 68) {
        ImportStep(t, rng);
      } else if (op < 69) {
        Purge(t, rng);
      } else if (op < 85) {
        Read(rng);
      } else {
        PastState(rng);
      }
    }
  }

  // With the world stopped: every record, every leaderboard page and some ranks; of the
  // imported collections those changed since their last check and `more` others in turn.
  void CheckAll(size_t more = 0) {
    for (size_t i = 0; i < world_.size(); i++) CheckRecordLocked(static_cast<int>(i), "check");
    for (const char* coll : {"world", "players"}) {
      const bool players = std::string_view(coll) == "players";
      std::vector<std::pair<int64_t, std::string>> want;  // (score, key)
      const auto& recs = players ? players_ : world_;
      for (size_t i = 0; i < recs.size(); i++) {
        const State& s = recs[i].state;
        if (!s.exists || !s.score) continue;
        want.emplace_back(*s.score,
                          players ? PlayerBytes(static_cast<int>(i)) : "g" + std::to_string(i));
      }
      CheckBoard(coll, players, std::move(want));
    }
    std::vector<bool> turn(imported_.size());
    for (size_t i = 0; i < std::min(more, imported_.size()); i++) {
      turn[next_checked_++ % imported_.size()] = true;
    }
    for (size_t n = 0; n < imported_.size(); n++) {
      if (imported_[n].dirty || turn[n]) CheckImported(imported_[n]);
    }
    // Collections whose import did not commit are as new as before it.
    for (const auto& [name, player] : free_) {
      auto page = eng_->Scan("s", name, 1, "");
      if (!page) return Fail("scan", page.error().Message());
      if (!page->records.empty()) Fail("import", "s." + name + " holds records of no commit");
    }
  }

  // Every key an import may have written, against the model, then the leaderboard.
  void CheckImported(Imported& c) {
    imports_checked_++;
    c.dirty = false;
    std::vector<std::pair<int64_t, std::string>> want;
    for (int k = 0; k < f_.threads * kImportKeysPerThread; k++) {
      auto it = c.recs.find(k);
      const State s = it == c.recs.end() ? State{} : it->second;
      auto got = eng_->Get(ImportRef(c.name, c.player, k));
      if (!got) return Fail("get", got.error().Message());
      if (Of(*got) != s || (s.exists && (*got)->version() != 1)) {
        Fail("import", "s." + c.name + " key " + std::to_string(k) + " is " + Describe(Of(*got)) +
                           ", the model says " + Describe(s));
      }
      if (s.exists && s.score) want.emplace_back(*s.score, ImportKey(c.player, k));
    }
    CheckBoard(c.name.c_str(), c.player, std::move(want));
  }

  // The whole leaderboard of the collection's score, page by page, against want (score, key);
  // an index still building is passed over.
  void CheckBoard(const char* coll, bool players,
                  std::vector<std::pair<int64_t, std::string>> want) {
    std::sort(want.begin(), want.end());
    std::vector<std::pair<int64_t, std::string>> got;
    for (uint32_t off = 0;; off += 1000) {
      auto top = eng_->Top("s", coll, "score", off, 1000, false, false);
      if (!top) {
        if (korvane::dberr::Is(top.error(), "INDEX_BUILDING")) return;
        return Fail("top", top.error().Message());
      }
      if (top->total != want.size()) {
        Fail("top", std::string(coll) + " holds " + std::to_string(top->total) + " entries, " +
                        std::to_string(want.size()) + " expected");
      }
      for (const engine::Ranked& row : top->rows) {
        const std::string key = players ? row.ref.player() : row.ref.id();
        got.emplace_back(row.value.long_value(), key);
        uint64_t better = 0;
        for (const auto& w : want) better += w.first > row.value.long_value();
        if (row.rank != better + 1) Fail("top", "rank " + std::to_string(row.rank) + " of " + key);
      }
      if (top->rows.size() < 1000) break;
    }
    boards_++;
    std::reverse(got.begin(), got.end());
    if (got != want) {
      Fail("top", std::string(coll) + ": the leaderboard differs from the model (" +
                      std::to_string(got.size()) + " rows, " + std::to_string(want.size()) +
                      " expected)");
    }
  }

  const RecordsFlags f_;
  SimClock clock_;
  // Shared by each operation, exclusive for checks and reopens; writer-preferring, so that the
  // checker is never starved by the operations.
  platform::sync::RWMutex world_lock_;
  std::vector<Rec> world_, players_;
  std::vector<int64_t> serial_;  // per thread, the writes it made: each its own token
  std::mutex epochs_mu_;
  std::set<uint64_t> epochs_;  // under epochs_mu_
  uint64_t max_epoch_ = 0;     // under epochs_mu_
  uint64_t epoch_floor_ = 0;   // every epoch after a reopen is above it
  std::atomic<int64_t> writes_{0}, async_writes_{0}, deletes_{0}, txns_{0}, txns_refused_{0},
      acquired_{0}, refused_{0}, reads_{0}, pasts_{0}, boards_{0};
  int64_t reopens_ = 0, builds_ = 0, compacted_ = 0, changes_expired_ = 0;

  // The import session and the collections of imports. Taken before a player's record lock.
  std::mutex import_mu_;
  std::shared_ptr<OpenImport> import_;              // under import_mu_
  Clock::time_point next_import_;                   // under import_mu_
  std::vector<Imported> imported_;                  // under import_mu_ or the world stopped
  std::vector<std::pair<std::string, bool>> free_;  // new collections (name, player kind)
  int next_coll_ = 0;                               // under import_mu_
  size_t next_checked_ = 0;                         // with the world stopped
  std::atomic<int64_t> imports_{0}, committed_{0}, committed_records_{0}, commits_refused_{0},
      aborted_{0}, expired_{0}, import_calls_{0}, import_accepted_{0}, import_refused_{0},
      calls_refused_{0}, probes_{0}, purges_{0}, purged_records_{0}, purges_refused_{0},
      purged_again_{0};
  int64_t lost_imports_ = 0, imports_checked_ = 0;

  std::unique_ptr<korvane::storage::DB> db_;
  std::unique_ptr<korvane::catalog::Catalog> cat_;
  std::unique_ptr<lease::Manager> leases_;
  std::unique_ptr<korvane::index::Manager> indexes_;
  std::unique_ptr<engine::Engine> eng_;
};

}  // namespace

int RunRecords(const RecordsFlags& f) {
  std::filesystem::create_directories(f.dir);
  Stack s(f);
  return s.Run();
}

}  // namespace stress
