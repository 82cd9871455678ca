// Transactions of the record engine beside PostgreSQL 15 and Redis 7, in one run:
// - three-record transactions, each write with one condition and one increment, over 100k
//   records, at 1, 16 and 64 threads; PostgreSQL with BEGIN, three SELECT ... FOR UPDATE, three
//   UPDATE and COMMIT; Redis with WATCH of three hashes, the condition read, MULTI, three
//   HINCRBY and EXEC, retried when EXEC aborts;
// - the same with a transaction id, and the retry of a committed id (answered from the store);
// - a coordinated transaction whose owner answers from a thread of its own, p50 and p99 beside
//   the same transaction for an offline player;
// - ExpireTransactions over 1,000,000 stored ids;
// - a behaviour check beside PostgreSQL: transfers between three accounts that must not
//   overdraw, 10,000 of them from 16 threads; both must end with the same balances (every
//   transfer that could overdraw is larger than all money together) and none below zero.
// The engine runs in this process; the peers run as child processes on 127.0.0.1 with as many
// connections as the engine has threads, PostgreSQL with synchronous_commit on and Redis with
// appendfsync always.
//
//   txn_bench [--dir DIR] [--seconds S] [--records N] [--no-peers]
//
// DIR (default: a new directory under the current one) should be on a real disk; it is
// removed at the end. Every load loop is bounded by time and count.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/record_bench.h"
#include "bench/redis_peer.h"
#include "bench/temp_dir.h"
#include "internal/catalog/catalog.h"
#include "internal/coord/coordinator.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"

#ifdef KORVANE_HAVE_PQ
#include "platform/testutil/postgres.h"
#endif

namespace {

namespace pb = korvane::v1;
using korvane::bench::Redis;
using korvane::engine::Engine;
#ifdef KORVANE_HAVE_PQ
using platform::testutil::Exec;
using platform::testutil::Postgres;
#endif
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::Load;
using bench::Row;

constexpr int kThreadCounts[] = {1, 16, 64};
constexpr int kMaxThreads = 64;

// The id is "a" plus the number, so account 7 is "a7". The Redis load builds its keys the same
// way. Three draws numbers below the record count, and the import in main creates exactly those.
pb::RecordRef Account(uint32_t n) {
  pb::RecordRef r;
  r.set_namespace_("bench");
  r.set_collection("accounts");
  r.set_id("a" + std::to_string(n));
  return r;
}

using bench::Player;

// Builds one increment of balance together with the bound that balance must meet. The caller picks
// the bound: the load passes 0 for its three writes, while the transfer check passes the amount
// for the debited account, so a debit of 30 becomes delta -30 with bound 30.
pb::TransactionWrite Write(pb::RecordRef ref, int64_t delta, int64_t at_least) {
  pb::TransactionWrite w;
  *w.mutable_ref() = std::move(ref);
  pb::Operation* op = w.add_operations();
  op->set_field("balance");
  op->mutable_increment()->set_long_value(delta);
  pb::Condition* c = w.add_conditions();
  c->set_field("balance");
  c->set_comparison(pb::COMPARISON_GREATER_OR_EQUAL);
  c->mutable_value()->set_long_value(at_least);
  return w;
}

// Three distinct records, ascending, drawn from n.
std::array<uint32_t, 3> Three(std::mt19937_64& rng, uint32_t n) {
  std::array<uint32_t, 3> k;
  // Any duplicate throws the whole triple away and draws again, so n must be at least 3 or the
  // loop never ends.
  do {
    for (auto& x : k) x = static_cast<uint32_t>(rng() % n);
  } while (k[0] == k[1] || k[1] == k[2] || k[0] == k[2]);
  // PgTriple locks rows in this order. With all threads locking upwards, two transactions cannot
  // each hold a row that the other waits for.
  std::sort(k.begin(), k.end());
  return k;
}

// The deltas add up to zero (-2 + 1 + 1), so a commit leaves the sum of all balances unchanged.
// The debit falls on the lowest of the three numbers, because Three returns them sorted.
pb::TransactRequest Triple(std::mt19937_64& rng, uint32_t n) {
  pb::TransactRequest req;
  auto k = Three(rng, n);
  *req.add_writes() = Write(Account(k[0]), -2, 0);
  *req.add_writes() = Write(Account(k[1]), 1, 0);
  *req.add_writes() = Write(Account(k[2]), 1, 0);
  return req;
}

// Sixteen raw bytes, one generator draw per byte with the low eight bits kept. The id can hold
// zero bytes, so it must be handled by length and not as a C string. A fixed seed gives the same
// ids in each run.
std::string RandomID(std::mt19937_64& rng) {
  std::string id(16, '\0');
  for (char& c : id) c = static_cast<char>(rng());
  return id;
}

// Takes the samples by value because it sorts them. With 900 samples it reads index 450 for p50
// and index 891 for p99. An empty vector, which a failed run hands over, gives zeros.
std::pair<double, double> P50P99(std::vector<double> us) {
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// One owner online, answering every PREPARE on its lease stream from a thread of its own.
class OneOwner {
 public:
  OneOwner(korvane::lease::Manager* leases, korvane::coord::Coordinator* c, uint64_t epoch,
           korvane::lease::EventQueuePtr queue)
      : thread_([=, this] {
          // Receive blocks until an event arrives. The loop ends when it returns an empty result,
          // which the destructor brings about by cancelling ctx_.
          while (auto ev = queue->Receive(ctx_)) {
            if (ev->message == nullptr || ev->message->kind() != pb::LeaseEvent::KIND_PREPARE) {
              continue;
            }
            const pb::LeaseEvent& m = *ev->message;
            pb::PreparedRequest a;
            // Holder and token must be the ones main used to acquire the lease. The ids and the
            // write index are copied from the event so that the coordinator can match this answer
            // to its PREPARE, and the operations are echoed unchanged.
            a.set_holder_id("owner");
            a.set_transaction_id(m.transaction_id());
            a.set_write_index(m.write_index());
            a.set_prepare_id(m.prepare_id());
            a.set_ok(true);
            a.set_epoch(epoch);
            *a.mutable_operations() = m.operations();
            c->Prepared("owner-token", a);
          }
        }) {}
  // Cancel has to come before join: the thread is normally blocked in Receive, and join would wait
  // for it without end.
  ~OneOwner() {
    ctx_.Cancel();
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in declaration order, and the thread
  // uses ctx_ as soon as it starts.
  platform::sync::Context ctx_ =
      platform::sync::Context::WithCancel(platform::sync::Context::Background());
  std::thread thread_;
};

#ifdef KORVANE_HAVE_PQ
// The three-record transaction in PostgreSQL, keys locked in ascending order.
bool PgTriple(PGconn* c, const std::array<uint32_t, 3>& k, const int64_t deltas[3]) {
  if (!Exec(c, "BEGIN")) return false;
  bool ok = true;
  // First pass: lock and check all three rows before any is changed. The locks last until COMMIT
  // or ROLLBACK, so the balances checked here are still current in the second loop.
  for (int i = 0; i < 3 && ok; i++) {
    std::string v = std::to_string(k[i]);
    const char* params[1] = {v.c_str()};
    PGresult* r = PQexecPrepared(c, "sel", 1, params, nullptr, nullptr, 0);
    // The row must exist and cover the debit: delta -2 needs a balance of at least 2, delta 1
    // needs at least 0. The value is read before PQclear because PQgetvalue points into the
    // result.
    ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
         atoll(PQgetvalue(r, 0, 0)) >= (deltas[i] < 0 ? -deltas[i] : 0);
    PQclear(r);
  }
  for (int i = 0; i < 3 && ok; i++) {
    std::string v = std::to_string(k[i]), d = std::to_string(deltas[i]);
    const char* params[2] = {v.c_str(), d.c_str()};
    PGresult* r = PQexecPrepared(c, "upd", 2, params, nullptr, nullptr, 0);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  // Exec stands first so that the transaction is ended on both paths. Without the ROLLBACK a
  // refused or failed one would stay open on this connection and spoil the next BEGIN. The result
  // is true only for a commit.
  return Exec(c, ok ? "COMMIT" : "ROLLBACK") && ok;
}
#endif

// The three-record transaction in Redis: condition read under WATCH, retried when EXEC aborts.
bool RedisTriple(Redis& r, const std::array<uint32_t, 3>& k, const int64_t deltas[3]) {
  std::string keys[3];
  for (int i = 0; i < 3; i++) keys[i] = "a" + std::to_string(k[i]);
  // Each abort by EXEC starts over from WATCH with fresh reads. After 1000 aborted attempts the
  // call gives up and counts as failed.
  for (int attempt = 0; attempt < 1000; attempt++) {
    // WATCH must precede the reads: a change by another client between HGET and EXEC then makes
    // EXEC abort, so the increments cannot rest on a stale balance.
    if (!r.Call({"WATCH", keys[0], keys[1], keys[2]})) return false;
    // The three reads are queued and sent with one Flush, which costs one round trip. All three
    // replies must be taken before the next command, or later replies would be matched to the
    // wrong request.
    r.Append({"HGET", keys[0], "balance"});
    r.Append({"HGET", keys[1], "balance"});
    r.Append({"HGET", keys[2], "balance"});
    if (!r.Flush()) return false;
    bool ok = true;
    for (int i = 0; i < 3; i++) {
      if (!r.Reply()) return false;
    }
    const auto& b = r.bulks();
    for (int i = 0; i < 3 && ok; i++) {
      ok =
          i < static_cast<int>(b.size()) && atoll(b[i].c_str()) >= (deltas[i] < 0 ? -deltas[i] : 0);
    }
    // UNWATCH drops the watches, which would otherwise carry over to the next transaction on this
    // connection. The return value says whether the server answered, so an unmet condition counts
    // here as a finished call.
    if (!ok) return r.Call({"UNWATCH"});
    r.Append({"MULTI"});
    for (int i = 0; i < 3; i++) {
      std::string d = std::to_string(deltas[i]);
      r.Append({"HINCRBY", keys[i], "balance", d});
    }
    r.Append({"EXEC"});
    if (!r.Flush()) return false;
    for (int i = 0; i < 4; i++) {
      if (!r.Reply()) return false;  // +OK, +QUEUED x3
    }
    int64_t n = 0;
    if (!r.Reply(&n)) return false;
    if (n >= 0) return true;  // -1: a watched key changed; try again
  }
  return false;
}

}  // namespace

// The phases run one after another on a single engine and store. Expiry moves the engine's clock
// forward, so the phases after it run at the later time. Most set-up failures end the run with
// status 1, but a missing peer only leaves out its part.
int main(int argc, char** argv) {
  bench::RecordBenchArgs args;
  args.secs = 3;
  if (!bench::ParseRecordBenchArgs(argc, argv, args)) return 2;
  std::string dir = args.dir;
  const double secs = args.secs;
  const uint32_t records = args.records;
  const bool peers = args.peers;
  if (dir.empty()) dir = bench::MakeTempDir("txn-bench");
  if (dir.empty()) return 1;
  std::filesystem::create_directories(dir);

  auto db = korvane::storage::DB::Open(dir + "/db", {});
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto cat = korvane::catalog::Catalog::Load(db->get());
  if (!cat) return 1;
  if (!(*cat)->Ensure("bench", "accounts", pb::COLLECTION_KIND_GLOBAL, nullptr)) return 1;
  if (!(*cat)->Ensure("bench", "players", pb::COLLECTION_KIND_PLAYER, nullptr)) return 1;
  // The engine's clock, which stands still except where the expiry phase advances it. It is atomic
  // because engine calls come from many threads, and it is declared before the engine because the
  // engine's callback refers to it.
  std::atomic<int64_t> now_ms{1700000000000};
  auto leases = korvane::lease::Manager::Load(db->get(), {});
  if (!leases) return 1;
  auto opened = Engine::Open(db->get(), cat->get(),
                             {.leases = leases->get(), .now_ms = [&] { return now_ms.load(); }});
  if (!opened) return 1;
  Engine& eng = **opened;
  // With debits of 2, one record can take 500,000,000 of them before its balance reaches zero, so
  // the conditions in the load hold.
  const int64_t kStart = 1000000000;
  {
    std::vector<korvane::engine::ApplyWrite> ws;
    for (uint32_t k = 0; k < records; k++) {
      korvane::engine::ApplyWrite w;
      w.ref = Account(k);
      pb::Operation* op = w.ops.Add();
      op->set_field("balance");
      op->mutable_set()->set_long_value(kStart);
      ws.push_back(std::move(w));
      // Imports go out in groups of 5000, and the second test sends the shorter last group: 12,000
      // records make groups of 5000, 5000 and 2000. The clear after the move puts the vector back
      // into a known empty state.
      if (ws.size() == 5000 || k + 1 == records) {
        if (!eng.Import(korvane::engine::Actor{}, std::move(ws))) return 1;
        ws.clear();
      }
    }
  }

  korvane::bench::Child redis;
  int rport = 0;
  bool have_redis = false, have_pg = false;
#ifdef KORVANE_HAVE_PQ
  Postgres pg;
#endif
  if (peers) {
    rport = korvane::bench::FreePort();
    std::filesystem::create_directories(dir + "/redis");
    redis = korvane::bench::StartRedis(dir + "/redis", rport);
    Redis setup(rport);
    have_redis = setup.ok();
    // Pipelined in groups of 1000: queue the commands, flush once, then read as many replies as
    // were queued. With 2500 records the last group has 500. The first failure stops the loop and
    // drops Redis from the run.
    for (uint32_t k = 0; k < records && have_redis; k += 1000) {
      for (uint32_t j = k; j < std::min(records, k + 1000); j++) {
        setup.Append({"HSET", "a" + std::to_string(j), "balance", std::to_string(kStart)});
      }
      have_redis = setup.Flush();
      for (uint32_t j = k; j < std::min(records, k + 1000) && have_redis; j++) {
        have_redis = setup.Reply();
      }
    }
#ifdef KORVANE_HAVE_PQ
    if (pg.Start(dir + "/pg")) {
      PGconn* c = pg.Connect();
      // The chain stops at the first failing step and leaves have_pg false. generate_series
      // includes its upper end, so records - 1 gives keys 0 to records - 1, the range Three draws
      // from.
      have_pg = c != nullptr &&
                Exec(c, "CREATE TABLE accounts (k bigint PRIMARY KEY, balance bigint NOT NULL)") &&
                Exec(c, "INSERT INTO accounts SELECT g, " + std::to_string(kStart) +
                            " FROM generate_series(0, " + std::to_string(records - 1) + ") g") &&
                Exec(c, "CREATE TABLE transfers (k bigint PRIMARY KEY, balance bigint NOT NULL)");
      if (c != nullptr) PQfinish(c);
    }
#endif
    if (!have_redis) fprintf(stderr, "redis peer not available\n");
    if (!have_pg) fprintf(stderr, "postgres peer not available\n");
  }

  printf("three-record transactions, one condition and one increment per write, %u records\n",
         records);
  for (int threads : kThreadCounts) {
    std::vector<std::mt19937_64> rngs;
    // One generator per thread, so the threads share no state. The seeds are the same for each
    // thread count. The peers go on drawing from these generators after the engine, so they get
    // further keys of the same sequences, not the same keys.
    for (int t = 0; t < threads; t++) rngs.emplace_back(t + 1);
    double ours = Load(threads, secs, 1000000, [&](int t, int64_t) {
      return static_cast<bool>(eng.Transact(Triple(rngs[t], records)));
    });
    // Must stay equal to the deltas in Triple, or the engine and its peers would run different
    // transactions.
    const int64_t deltas[3] = {-2, 1, 1};
    double pgr = 0, rr = 0;
#ifdef KORVANE_HAVE_PQ
    if (have_pg) {
      std::vector<PGconn*> cs(threads, nullptr);
      bool ok = true;
      // Prepared statements belong to a session, so each connection prepares its own. If one
      // connection fails, the load is skipped, but the loop goes on and the connections that did
      // open are closed below.
      for (auto& c : cs) {
        c = pg.Connect();
        ok = ok && c != nullptr;
        if (c == nullptr) continue;
        PGresult* p1 =
            PQprepare(c, "sel", "SELECT balance FROM accounts WHERE k = $1 FOR UPDATE", 1, nullptr);
        PQclear(p1);
        PGresult* p2 = PQprepare(
            c, "upd", "UPDATE accounts SET balance = balance + $2 WHERE k = $1", 2, nullptr);
        PQclear(p2);
      }
      if (ok) {
        pgr = Load(threads, secs, 1000000, [&](int t, int64_t) {
          return PgTriple(cs[t], Three(rngs[t], records), deltas);
        });
      }
      for (auto* c : cs) {
        if (c != nullptr) PQfinish(c);
      }
    }
#endif
    if (have_redis) {
      std::vector<std::unique_ptr<Redis>> cs;
      // One connection per thread, since WATCH and MULTI are state of the connection and two
      // threads on one would mix their transactions.
      for (int t = 0; t < threads; t++) cs.push_back(std::make_unique<Redis>(rport));
      rr = Load(threads, secs, 1000000, [&](int t, int64_t) {
        return RedisTriple(*cs[t], Three(rngs[t], records), deltas);
      });
    }
    std::string what = "  " + std::to_string(threads) + " threads";
    Row((what + " vs postgres").c_str(), ours, pgr, "postgres", "txn/s");
    Row((what + " vs redis").c_str(), ours, rr, "redis", "txn/s");
  }

  // With ids: new ones, then retries of committed ones.
  {
    // Each thread appends only to its own inner vector, so no lock is needed.
    std::vector<std::vector<pb::TransactRequest>> done(16);
    std::vector<std::mt19937_64> rngs;
    for (int t = 0; t < 16; t++) rngs.emplace_back(100 + t);
    double with_id = Load(16, secs, 20000, [&](int t, int64_t) {
      pb::TransactRequest req = Triple(rngs[t], records);
      req.set_transaction_id(RandomID(rngs[t]));
      // The call must come before the move below, which empties req. The request is kept whole
      // because the retry has to send the same writes under the same id.
      bool ok = static_cast<bool>(eng.Transact(req));
      done[t].push_back(std::move(req));
      return ok;
    });
    Row("  16 threads, with a transaction id", with_id, 0, "", "txn/s");
    int64_t retries = 0;
    auto start = Clock::now();
    for (int round = 0; round < 5; round++) {
      for (const auto& reqs : done) {
        for (const auto& req : reqs) {
          auto r = eng.Transact(req);
          // A retry that is not reported as already committed ends the run, since the time would
          // then be that of a new transaction and not of a stored answer.
          if (!r || !r->already_committed) return 1;
          retries++;
        }
      }
    }
    // The lower limit of 1 keeps the division defined when nothing was retried.
    double ns =
        Seconds(Clock::now() - start) * 1e9 / static_cast<double>(std::max<int64_t>(1, retries));
    printf("%-44s %12.0f ns per retry (%lld retries, one thread)\n", "  retry of a committed id",
           ns, static_cast<long long>(retries));
  }

  // Coordinated: an online owner answering from its own thread, against an offline player.
  {
    korvane::lease::Manager* lm = leases->get();
    korvane::lease::Caller caller{"owner-token", false};
    // Only player 1 gets a lease. Player 2, used below, has none, and that makes it the offline
    // case.
    auto epoch = lm->Acquire(platform::sync::Context::Background(), caller,
                             korvane::lease::Player::From(Player(1)), "owner", "owner", {});
    auto watching = lm->Watch(caller, "owner", "owner");
    if (!epoch || !watching) return 1;
    korvane::coord::Coordinator co(&eng, lm, nullptr);
    // The owner must be answering before the first transaction for player 1, which waits for its
    // reply. It holds a pointer to co, so it is declared after co and stops first on any exit.
    auto owner = std::make_unique<OneOwner>(lm, &co, *epoch, watching->Queue);
    // Times only the Transact call; the request is built before the clock starts. A failure
    // returns an empty vector, which P50P99 turns into zeros.
    auto run = [&](uint32_t player, int n) {
      std::vector<double> us;
      for (int i = 0; i < n; i++) {
        pb::TransactRequest req;
        pb::TransactionWrite* w = req.add_writes();
        w->mutable_ref()->set_namespace_("bench");
        w->mutable_ref()->set_collection("players");
        w->mutable_ref()->set_player(Player(player));
        pb::Operation* op = w->add_operations();
        op->set_field("coins");
        op->mutable_increment()->set_long_value(1);
        *w->add_owner_operations() = *op;
        auto start = Clock::now();
        if (!co.Transact(req)) return std::vector<double>{};
        us.push_back(Seconds(Clock::now() - start) * 1e6);
      }
      return us;
    };
    // The default of 3 seconds gives 900 transactions; from about 6.7 seconds on, the cap of 2000
    // applies.
    const int n = static_cast<int>(std::min(2000.0, 300 * secs));
    auto [on50, on99] = P50P99(run(1, n));
    auto [off50, off99] = P50P99(run(2, n));
    printf(
        "coordinated transaction, one write: online owner p50 %.0f us p99 %.0f us; offline "
        "player p50 %.0f us p99 %.0f us; coordination adds %.0f us at p50\n",
        on50, on99, off50, off99, on50 - off50);
    // Ends the owner's thread before the watch is stopped, so nothing is still receiving from the
    // queue at that point.
    owner.reset();
    watching->Stop();
  }

  // Expiry over 1,000,000 stored ids, written straight into the store.
  {
    constexpr int kIDs = 1000000;
    const int64_t at = now_ms.load();
    korvane::storage::Batch b = (*db)->NewBatch();
    std::mt19937_64 rng(7);
    for (int i = 0; i < kIDs; i++) {
      std::string id = RandomID(rng);
      // Two entries per id: the transaction itself and an index entry filed under its time. Both
      // go into the same batch, so neither is stored without the other.
      b.Set(korvane::keys::Transaction(id), std::string("\x01", 1));
      b.Set(korvane::keys::TransactionExpiry(at, id), "");
      // Commits every 10,000 ids, 100 commits in all. kIDs must stay a multiple of 10,000: the
      // batch left after the loop is then empty, and Discard below loses nothing.
      if ((i + 1) % 10000 == 0) {
        if (b.CommitNoSync()) return 1;
        b = (*db)->NewBatch();
      }
    }
    b.Discard();
    // Moves the engine's clock 25 hours, or 90,000,000 ms, past the time the ids were filed under.
    // This comes before the timer starts and before the call that looks for expired ids.
    now_ms += int64_t{25} * 60 * 60 * 1000;
    auto start = Clock::now();
    auto n = eng.ExpireTransactions();
    double s = Seconds(Clock::now() - start);
    if (!n) return 1;
    // Prints the count the engine returned, not kIDs. The page count rounds up: 1,000,000 ids make
    // 1000 pages, 1,000,001 make 1001.
    printf("ExpireTransactions over %llu stored ids: %.2f s, %llu pages of 1000\n",
           static_cast<unsigned long long>(*n), s,
           static_cast<unsigned long long>((*n + 999) / 1000));
  }

  // Behaviour beside PostgreSQL: 10,000 transfers between three accounts from 16 threads.
  {
    constexpr int kTransfers = 10000, kThreads = 16;
    // The three accounts hold 3,000,000 together, so a transfer of 10,000,000 is refused in any
    // order. The other 9000 move at most 50 each, 450,000 in all, which no account's 1,000,000 can
    // run short of. Counts and final balances therefore do not depend on how the threads
    // interleave.
    constexpr int64_t kEach = 1000000, kHuge = 10 * kEach;
    struct Transfer {
      uint32_t from, to;
      int64_t amount;
    };
    std::vector<Transfer> plan;
    std::mt19937_64 rng(42);
    for (int i = 0; i < kTransfers; i++) {
      // Adding 1 or 2 modulo 3 never gives the sender back: from 2 the receiver is 0 or 1. The
      // fixed seed and the shared plan give both databases the same transfers.
      uint32_t from = static_cast<uint32_t>(rng() % 3), to = (from + 1 + rng() % 2) % 3;
      plan.push_back({from, to, i % 10 == 9 ? kHuge : static_cast<int64_t>(1 + rng() % 50)});
    }
    // Thread t takes transfers t, t + 16, t + 32 and so on, 625 each, so every transfer runs once
    // without a shared counter. The callback returns 1 for committed, 0 for refused and another
    // value for failed, and the result array keeps that order.
    auto run = [&](const std::function<int(int, const Transfer&)>& one) {
      std::atomic<int> committed{0}, refused{0}, failed{0};
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
          for (int i = t; i < kTransfers; i += kThreads) {
            int r = one(t, plan[i]);
            (r == 1 ? committed : r == 0 ? refused : failed)++;
          }
        });
      }
      for (auto& th : ts) th.join();
      return std::array<int, 3>{committed.load(), refused.load(), failed.load()};
    };
    // These ids differ from the "a" ids of the load, so the balances it left behind cannot affect
    // this check.
    auto acct = [](uint32_t i) {
      pb::RecordRef r;
      r.set_namespace_("bench");
      r.set_collection("accounts");
      r.set_id("transfer" + std::to_string(i));
      return r;
    };
    for (uint32_t i = 0; i < 3; i++) {
      korvane::record::Operations ops;
      pb::Operation* op = ops.Add();
      op->set_field("balance");
      op->mutable_set()->set_long_value(kEach);
      if (!eng.Apply(acct(i), ops, 0, std::nullopt)) return 1;
    }
    auto ours = run([&](int, const Transfer& x) {
      pb::TransactRequest req;
      // Writes are listed with the lower account first, whichever way the money goes. Moving 30
      // from 2 to 0 gives account 0 delta 30 with bound 0, then account 2 delta -30 with bound 30.
      uint32_t a = std::min(x.from, x.to), b = std::max(x.from, x.to);
      *req.add_writes() =
          Write(acct(a), a == x.from ? -x.amount : x.amount, a == x.from ? x.amount : 0);
      *req.add_writes() =
          Write(acct(b), b == x.from ? -x.amount : x.amount, b == x.from ? x.amount : 0);
      auto r = eng.Transact(req);
      if (r) return 1;
      // Only a failed condition counts as a refusal. Any other error is reported as failed, so it
      // cannot pass for a correct refusal.
      return korvane::dberr::Is(r.error(), "CONDITION_FAILED") ? 0 : -1;
    });
    std::vector<int64_t> ours_bal;
    for (uint32_t i = 0; i < 3; i++) {
      auto r = eng.Get(acct(i));
      // A record that cannot be read becomes -1, which the check for negative balances below also
      // catches.
      ours_bal.push_back(r && r->has_value() ? (*r)->fields().at("balance").long_value() : -1);
    }
    printf("transfers, ours: committed %d, refused %d, failed %d, balances %lld %lld %lld\n",
           ours[0], ours[1], ours[2], static_cast<long long>(ours_bal[0]),
           static_cast<long long>(ours_bal[1]), static_cast<long long>(ours_bal[2]));
#ifdef KORVANE_HAVE_PQ
    if (have_pg) {
      PGconn* setup = pg.Connect();
      if (setup == nullptr ||
          !Exec(setup, "INSERT INTO transfers VALUES (0, " + std::to_string(kEach) + "), (1, " +
                           std::to_string(kEach) + "), (2, " + std::to_string(kEach) + ")")) {
        return 1;
      }
      std::vector<PGconn*> cs(kThreads, nullptr);
      for (auto& c : cs) {
        c = pg.Connect();
        if (c == nullptr) return 1;
        PQclear(PQprepare(c, "sel", "SELECT balance FROM transfers WHERE k = $1 FOR UPDATE", 1,
                          nullptr));
        PQclear(PQprepare(c, "upd", "UPDATE transfers SET balance = balance + $2 WHERE k = $1", 2,
                          nullptr));
      }
      auto theirs = run([&](int t, const Transfer& x) {
        uint32_t a = std::min(x.from, x.to), b = std::max(x.from, x.to);
        std::array<uint32_t, 3> k{a, b, 0};
        PGconn* c = cs[t];
        if (!Exec(c, "BEGIN")) return -1;
        int64_t bal[2];
        // Both rows are locked lower key first, so two opposite transfers between the same
        // accounts wait for each other in turn instead of deadlocking.
        for (int i = 0; i < 2; i++) {
          std::string v = std::to_string(k[i]);
          const char* params[1] = {v.c_str()};
          PGresult* r = PQexecPrepared(c, "sel", 1, params, nullptr, nullptr, 0);
          bal[i] = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                       ? atoll(PQgetvalue(r, 0, 0))
                       : -1;
          PQclear(r);
        }
        int64_t have = x.from == a ? bal[0] : bal[1];
        // Decided while both row locks are held, so no other transfer can change the sender's
        // balance between this test and the update.
        if (have < x.amount) return Exec(c, "ROLLBACK") ? 0 : -1;
        for (int i = 0; i < 2; i++) {
          std::string v = std::to_string(k[i]);
          std::string d = std::to_string(k[i] == x.from ? -x.amount : x.amount);
          const char* params[2] = {v.c_str(), d.c_str()};
          PGresult* r = PQexecPrepared(c, "upd", 2, params, nullptr, nullptr, 0);
          bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
          PQclear(r);
          if (!ok) return -1;
        }
        return Exec(c, "COMMIT") ? 1 : -1;
      });
      std::vector<int64_t> pg_bal;
      // Sorted by key so that position i is account i, as in ours_bal; the vectors are compared
      // element by element.
      PGresult* r = PQexec(setup, "SELECT balance FROM transfers ORDER BY k");
      for (int i = 0; i < PQntuples(r); i++) pg_bal.push_back(atoll(PQgetvalue(r, i, 0)));
      PQclear(r);
      for (auto* c : cs) PQfinish(c);
      PQfinish(setup);
      // The failed counts need no comparison of their own: each side's three counts add up to
      // 10,000, so two equal pairs make the third equal.
      bool agree = pg_bal == ours_bal && theirs[0] == ours[0] && theirs[1] == ours[1];
      bool none_negative =
          std::all_of(ours_bal.begin(), ours_bal.end(), [](int64_t v) { return v >= 0; });
      printf("transfers, postgres: committed %d, refused %d, failed %d; balances %s, %s\n",
             theirs[0], theirs[1], theirs[2], agree ? "agree" : "DIFFER",
             none_negative ? "none below zero" : "SOME BELOW ZERO");
    }
#endif
  }

  // The peers keep their data under dir, so they are stopped, and the store closed, before the
  // directory is removed.
  redis.Stop();
#ifdef KORVANE_HAVE_PQ
  pg.Stop();
#endif
  if (auto err = (*db)->Close(); err) return 1;
  // Removes the whole directory, also one given with --dir, with anything it held before the run.
  std::filesystem::remove_all(dir);
  return 0;
}
