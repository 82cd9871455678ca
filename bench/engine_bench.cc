// The record engine beside PostgreSQL 15 and Redis 7, in one run: single-record increments of a
// 20-field player record, batched writes, imports, cached and uncached reads, the change feed,
// and the cost of publishing a write with watchers registered elsewhere. The engine runs in
// this process; the peers run as child processes of their own on 127.0.0.1, with as many
// connections as the engine has threads, PostgreSQL with synchronous_commit on and Redis with
// appendfsync always, so that every acknowledged write of all three is on disk.
//
//   engine_bench [--dir DIR] [--seconds S] [--records N] [--no-peers] [--increments-only]
//                [--prices]
//
// --prices prints only what features add to a synced write at 16 threads, each beside its
// baseline in the same run: a write changing an indexed field beside one changing an unindexed
// field of the same records, a player write through the lease guard beside the same write on an
// engine without leases, and the writers' p99 while an index is built beside their p99 just
// before.
//
// DIR (default: a new directory under the current one) should be on a real disk; it is
// removed at the end. Every load loop is bounded by time and count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/record_bench.h"
#include "bench/redis_peer.h"
#include "bench/temp_dir.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_impl.h"
#include "internal/index/manager.h"
#include "internal/keys/keys.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"

#ifdef KORVANE_HAVE_PQ
#include <libpq-fe.h>

#include "platform/testutil/postgres.h"
#endif

namespace korvane::engine {
// The benchmark times the engine's publish step directly.
class EngineTestPeer {
 public:
  static Engine::Impl& Of(Engine& e) { return *e.impl_; }
};
}  // namespace korvane::engine

namespace {

using korvane::bench::Child;
using korvane::bench::FreePort;
using korvane::bench::Redis;
using korvane::bench::StartRedis;
namespace pb = korvane::v1;
using korvane::engine::ApplyWrite;
using korvane::engine::Engine;
using Clock = std::chrono::steady_clock;

constexpr int kFields = 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's CPU time so far, user and system, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

using bench::Player;

pb::RecordRef Ref(uint32_t n, const char* coll = "players") {
  pb::RecordRef r;
  r.set_namespace_("bench");
  r.set_collection(coll);
  r.set_player(Player(n));
  return r;
}

korvane::record::Operations AllFields(int64_t v) {
  korvane::record::Operations ops;
  for (int f = 0; f < kFields; f++) {
    pb::Operation* op = ops.Add();
    op->set_field("f" + std::to_string(f));
    op->mutable_set()->set_long_value(v + f);
  }
  return ops;
}

korvane::record::Operations IncF0() {
  korvane::record::Operations ops;
  pb::Operation* op = ops.Add();
  op->set_field("f0");
  op->mutable_increment()->set_long_value(1);
  return ops;
}

using bench::Load;
using bench::Row;

// ---- peers

#ifdef KORVANE_HAVE_PQ
using platform::testutil::Exec;
using platform::testutil::Postgres;

bool ExecPrepared(PGconn* c, const char* name, int64_t k) {
  std::string v = std::to_string(k);
  const char* params[1] = {v.c_str()};
  PGresult* r = PQexecPrepared(c, name, 1, params, nullptr, nullptr, 0);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}
#endif

double P99(std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100];
}

korvane::record::Operations SetLong(const std::string& field, int64_t v) {
  korvane::record::Operations ops;
  pb::Operation* op = ops.Add();
  op->set_field(field);
  op->mutable_set()->set_long_value(v);
  return ops;
}

// What an index, the lease guard and an index build add to synced writes at 16 threads. The
// baselines run in the same engine and process, before and after the priced figure where a
// drift of the shared machine could tell them apart.
int Prices(korvane::storage::DB* db, korvane::catalog::Catalog* cat, uint32_t records,
           double secs) {
  constexpr int kThreads = 16;
  auto idx = korvane::index::Manager::Load(db, *cat, nullptr);
  auto leases = korvane::lease::Manager::Load(db, {});
  if (!idx || !leases) return 1;
  auto opened = Engine::Open(db, cat, {.leases = leases->get(), .indexes = idx->manager.get()});
  auto opened_plain = Engine::Open(db, cat, {.indexes = idx->manager.get()});
  if (!opened || !opened_plain) return 1;
  Engine& eng = **opened;
  Engine& plain = **opened_plain;
  // A 20-field record whose "score" is indexed; "level" is not, until the build indexes it.
  auto schema = [](bool level_indexed) {
    pb::Schema s;
    for (int f = 0; f < kFields; f++) {
      auto* fs = s.add_fields();
      fs->set_name(f == 0 ? "score" : f == 1 ? "level" : "f" + std::to_string(f));
      fs->set_type(pb::FIELD_TYPE_LONG);
      fs->set_indexed(f == 0 || (f == 1 && level_indexed));
    }
    return s;
  };
  const pb::Schema ranked = schema(false);
  if (!eng.EnsureCollection("bench", "ranked", pb::COLLECTION_KIND_GLOBAL, &ranked, nullptr)) {
    return 1;
  }
  auto ref = [](const char* coll, uint32_t n) {
    pb::RecordRef r;
    r.set_namespace_("bench");
    r.set_collection(coll);
    r.set_id("r" + std::to_string(n));
    return r;
  };
  for (uint32_t k = 0; k < records;) {
    std::vector<ApplyWrite> ws;
    for (; k < records && ws.size() < 5000; k++) {
      ApplyWrite w;
      w.ref = ref("ranked", k);
      for (int f = 0; f < kFields; f++) {
        pb::Operation* op = w.ops.Add();
        op->set_field(f == 0 ? "score" : f == 1 ? "level" : "f" + std::to_string(f));
        op->mutable_set()->set_long_value((k * 7919 + static_cast<uint32_t>(f)) % 100000);
      }
      ws.push_back(std::move(w));
    }
    if (!eng.Import(korvane::engine::Actor{}, std::move(ws))) return 1;
  }

  // Every write sets a new value, so that an indexed one moves its entry.
  std::atomic<int64_t> seq{1};
  // A rate, and the process's CPU time per call beside it: on a shared machine the CPU varies
  // far less than the rate, whose synced commits wait for the disk.
  struct Rate {
    double ops = 0, cpu_us = 0;
  };
  auto timed = [&](const std::function<bool(int, int64_t)>& fn) {
    const double cpu_before = CpuSeconds();
    const auto wall_before = Clock::now();
    Rate r;
    r.ops = Load(kThreads, secs, INT64_MAX, fn);
    const double calls = r.ops * Seconds(Clock::now() - wall_before);
    r.cpu_us = calls > 0 ? (CpuSeconds() - cpu_before) * 1e6 / calls : 0;
    return r;
  };
  auto writes = [&](const std::string& field) {
    return timed([&](int t, int64_t i) {
      uint32_t k = static_cast<uint32_t>((t * 7919 + i * 104729) % records);
      int64_t v = seq.fetch_add(1, std::memory_order_relaxed);
      return static_cast<bool>(eng.Apply(ref("ranked", k), SetLong(field, v), 0, std::nullopt));
    });
  };
  // The price is how much more time a write takes than its baseline's: base / priced - 1.
  auto price = [](const char* what, Rate priced, Rate base1, Rate base2, const char* base_name) {
    const double base = (base1.ops + base2.ops) / 2;
    const double base_cpu = (base1.cpu_us + base2.cpu_us) / 2;
    printf("%-44s %9.0f op/s   %s %9.0f op/s (%.0f, %.0f)   costs %+.1f%%\n", what, priced.ops,
           base_name, base, base1.ops, base2.ops, 100.0 * (base - priced.ops) / priced.ops);
    printf("%-44s %9.1f us CPU %s %9.1f us CPU          costs %+.1f%%\n", "", priced.cpu_us,
           base_name, base_cpu, 100.0 * (priced.cpu_us - base_cpu) / base_cpu);
    fflush(stdout);
  };
  {
    Rate u1 = writes("level");
    Rate ix = writes("score");
    Rate u2 = writes("level");
    price("synced write of an indexed field, 16 thr", ix, u1, u2, "unindexed");
  }
  {
    pb::Schema s;
    auto* fs = s.add_fields();
    fs->set_name("coins");
    fs->set_type(pb::FIELD_TYPE_LONG);
    for (const char* c : {"guarded", "unguarded"}) {
      if (!eng.EnsureCollection("bench", c, pb::COLLECTION_KIND_PLAYER, &s, nullptr)) return 1;
    }
    auto player_writes = [&](Engine& e, const char* coll) {
      return timed([&, coll](int t, int64_t i) {
        pb::RecordRef r = Ref(static_cast<uint32_t>(t * 1000 + i % 1000), coll);
        return static_cast<bool>(e.Apply(r, SetLong("coins", i), 0, std::nullopt));
      });
    };
    Rate u1 = player_writes(plain, "unguarded");
    Rate g = player_writes(eng, "guarded");
    Rate u2 = player_writes(plain, "unguarded");
    price("synced player write through the lease guard", g, u1, u2, "no leases");
  }
  {
    // Writers of "level" while "level" becomes indexed: phase 0 before the build, 1 during it.
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};
    std::vector<double> lat[2];
    int64_t done[2] = {0, 0};
    std::mutex mu;
    auto writer = [&](int t) {
      std::vector<double> mine[2];
      for (int64_t i = 0; !stop.load() && i < 100000000; i++) {
        int ph = phase.load();
        uint32_t k = static_cast<uint32_t>((t * 7907 + i * 104729) % records);
        int64_t v = seq.fetch_add(1, std::memory_order_relaxed);
        auto s = Clock::now();
        if (!eng.Apply(ref("ranked", k), SetLong("level", v), 0, std::nullopt)) break;
        mine[ph].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      std::lock_guard<std::mutex> l(mu);
      for (int p = 0; p < 2; p++) {
        lat[p].insert(lat[p].end(), mine[p].begin(), mine[p].end());
        done[p] += static_cast<int64_t>(mine[p].size());
      }
    };
    std::vector<std::thread> ws;
    for (int t = 0; t < kThreads; t++) ws.emplace_back(writer, t);
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    phase = 1;
    const auto start = Clock::now();
    const pb::Schema both = schema(true);
    auto e = eng.EnsureCollection("bench", "ranked", pb::COLLECTION_KIND_GLOBAL, &both, nullptr);
    korvane::index::IndexPtr level =
        e ? idx->manager->Get(*e->collection, "level") : korvane::index::IndexPtr();
    while (level != nullptr && !level->Ready() && Seconds(Clock::now() - start) < 600) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = Seconds(Clock::now() - start);
    stop = true;
    for (auto& w : ws) w.join();
    if (level == nullptr || !level->Ready()) return 1;
    const double p_with = P99(lat[1]), p_without = P99(lat[0]);
    printf(
        "%-44s %9.0f us p99   before it %6.0f us   ratio %.2f   (build %.2f s, %.0f and "
        "%.0f writes/s)\n",
        "writers' p99 beside an index build, 16 thr", p_with, p_without,
        p_without > 0 ? p_with / p_without : 0, took, static_cast<double>(done[1]) / took,
        static_cast<double>(done[0]) / secs);
    // The built index holds one entry per record.
    size_t n = level->Read([](const korvane::index::SkipList& l) { return l.Len(); });
    if (n != records) {
      fprintf(stderr, "index build: %zu entries for %u records\n", n, records);
      return 1;
    }
  }
  eng.Stop();
  plain.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::RecordBenchArgs args;
  args.secs = 5;
  bool increments_only = false, prices = false;
  if (!bench::ParseRecordBenchArgs(argc, argv, args, " [--increments-only] [--prices]",
                                   [&](const std::string& a, const char*) {
                                     if (a == "--increments-only") {
                                       increments_only = true;
                                     } else if (a == "--prices") {
                                       prices = true;
                                     } else {
                                       return 0;
                                     }
                                     return 1;
                                   })) {
    return 2;
  }
  std::string dir = args.dir;
  const double secs = args.secs;
  const uint32_t records = args.records;
  const bool peers = args.peers;
  if (dir.empty()) dir = bench::MakeTempDir("engine-bench");
  if (dir.empty()) return 1;
  std::filesystem::create_directories(dir);

  auto db = korvane::storage::DB::Open(dir + "/db", {});
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto cat = korvane::catalog::Catalog::Load(db->get());
  if (!cat) return 1;
  pb::Schema schema;
  for (int f = 0; f < kFields; f++) {
    auto* fs = schema.add_fields();
    fs->set_name("f" + std::to_string(f));
    fs->set_type(pb::FIELD_TYPE_LONG);
  }
  for (const char* c : {"players", "imported", "other"}) {
    if (!(*cat)->Ensure("bench", c, pb::COLLECTION_KIND_PLAYER, &schema)) return 1;
  }
  if (prices) {
    printf("records %u, %.1f s per figure, %u processors\n", records, secs,
           std::thread::hardware_concurrency());
    int rc = Prices(db->get(), cat->get(), records, secs);
    if (platform::Error err = (*db)->Close(); err) rc = 1;
    std::filesystem::remove_all(dir);
    return rc;
  }
  auto opened = Engine::Open(db->get(), cat->get());
  if (!opened) return 1;
  Engine& eng = **opened;

  // 100k player records of 20 fields, written in imports of 5000.
  auto import_range = [&](uint32_t from, uint32_t n, const char* coll) {
    std::vector<ApplyWrite> ws;
    for (uint32_t k = from; k < from + n; k++) {
      ApplyWrite w;
      w.ref = Ref(k, coll);
      w.ops = AllFields(k);
      ws.push_back(std::move(w));
    }
    auto outs = eng.Import(korvane::engine::Actor{}, std::move(ws));
    return static_cast<bool>(outs);
  };
  for (uint32_t k = 0; k < records; k += 5000) {
    if (!import_range(k, std::min<uint32_t>(5000, records - k), "players")) return 1;
  }

  Child redis;
  std::unique_ptr<Redis> rsetup;
  int rport = 0;
#ifdef KORVANE_HAVE_PQ
  Postgres pg;
#endif
  bool have_redis = false, have_pg = false;
  if (peers) {
    rport = FreePort();
    std::filesystem::create_directories(dir + "/redis");
    redis = StartRedis(dir + "/redis", rport);
    rsetup = std::make_unique<Redis>(rport);
    have_redis = rsetup->ok();
    if (have_redis) {
      for (uint32_t k = 0; k < records; k++) {
        std::string key = "p" + std::to_string(k);
        rsetup->Append({"HSET", key,  "f0",  std::to_string(k),
                        "f1",   "1",  "f2",  "2",
                        "f3",   "3",  "f4",  "4",
                        "f5",   "5",  "f6",  "6",
                        "f7",   "7",  "f8",  "8",
                        "f9",   "9",  "f10", "10",
                        "f11",  "11", "f12", "12",
                        "f13",  "13", "f14", "14",
                        "f15",  "15", "f16", "16",
                        "f17",  "17", "f18", "18",
                        "f19",  "19"});
        if (k % 1000 == 999 || k + 1 == records) {
          have_redis = rsetup->Flush();
          for (uint32_t j = 0; j <= k % 1000 && have_redis; j++) have_redis = rsetup->Reply();
        }
      }
    }
#ifdef KORVANE_HAVE_PQ
    have_pg = pg.Start(dir + "/pg");
    if (have_pg) {
      PGconn* c = pg.Connect();
      std::string cols;
      for (int f = 0; f < kFields; f++) cols += ", f" + std::to_string(f) + " bigint";
      have_pg = c != nullptr &&
                Exec(c, "CREATE TABLE players (k bigint PRIMARY KEY" + cols + ")") &&
                Exec(c, "CREATE TABLE imported (k bigint PRIMARY KEY" + cols + ")");
      std::string vals;
      for (int f = 0; f < kFields; f++) vals += ", g + " + std::to_string(f);
      have_pg = have_pg &&
                Exec(c, "INSERT INTO players SELECT g" + vals + " FROM generate_series(0, " +
                            std::to_string(records - 1) + ") g") &&
                Exec(c, "VACUUM ANALYZE players");
      if (c != nullptr) PQfinish(c);
    }
#endif
    if (!have_redis) fprintf(stderr, "redis peer not available\n");
    if (!have_pg) fprintf(stderr, "postgres peer not available\n");
  }

  auto finish = [&] {
    if (peers) {
      redis.Stop();
#ifdef KORVANE_HAVE_PQ
      pg.Stop();
#endif
    }
    (void)(*db)->Close();
    std::filesystem::remove_all(dir);
    return 0;
  };

  printf("records %u, %d fields each, %.1f s per figure, %u processors\n", records, kFields, secs,
         std::thread::hardware_concurrency());

  // ---- single-record increments
  for (int threads : {1, 16, 64}) {
    // CPU per write beside the rate: on a shared machine it varies far less.
    const double cpu_before = CpuSeconds();
    const auto wall_before = Clock::now();
    double ours = Load(threads, secs, INT64_MAX, [&](int t, int64_t i) {
      uint32_t k = static_cast<uint32_t>((t * 7919 + i * 104729) % records);
      return static_cast<bool>(eng.Apply(Ref(k), IncF0(), 0, std::nullopt));
    });
    const double calls = ours * Seconds(Clock::now() - wall_before);
    const double cpu_us = calls > 0 ? (CpuSeconds() - cpu_before) * 1e6 / calls : 0;
    double pgv = 0, rv = 0;
#ifdef KORVANE_HAVE_PQ
    if (have_pg) {
      std::vector<PGconn*> cs(threads);
      for (auto& c : cs) {
        c = pg.Connect();
        PGresult* r =
            PQprepare(c, "inc", "UPDATE players SET f0 = f0 + 1 WHERE k = $1", 1, nullptr);
        PQclear(r);
      }
      pgv = Load(threads, secs, INT64_MAX, [&](int t, int64_t i) {
        return ExecPrepared(cs[t], "inc", (t * 7919 + i * 104729) % records);
      });
      for (auto* c : cs) PQfinish(c);
    }
#endif
    if (have_redis) {
      std::vector<std::unique_ptr<Redis>> cs;
      for (int t = 0; t < threads; t++) cs.push_back(std::make_unique<Redis>(rport));
      rv = Load(threads, secs, INT64_MAX, [&](int t, int64_t i) {
        return cs[t]->Call(
            {"HINCRBY", "p" + std::to_string((t * 7919 + i * 104729) % records), "f0", "1"});
      });
    }
    std::string what = "ApplyBy increment, " + std::to_string(threads) + " threads";
    Row(what.c_str(), ours, pgv, "postgres", "op/s");
    if (rv > 0) Row("", ours, rv, "redis", "op/s");
    printf("%-44s %12.1f us of CPU per write\n", "", cpu_us);
  }
  // ---- one hot record: every thread increments the same record (a guild bank, a global
  // counter), against the same row and the same hash.
  {
    constexpr int kHot = 64;
    const uint32_t k = 1;
    auto before = eng.Get(Ref(k));
    if (!before || !*before) return 1;
    std::atomic<int64_t> answered{0};
    double ours = Load(kHot, secs, INT64_MAX, [&](int, int64_t) {
      if (!eng.Apply(Ref(k), IncF0(), 0, std::nullopt)) return false;
      answered.fetch_add(1, std::memory_order_relaxed);
      return true;
    });
    // Every answered increment was applied: the version moved by exactly their number.
    auto after = eng.Get(Ref(k));
    if (!after || !*after ||
        (*after)->version() != (*before)->version() + static_cast<uint64_t>(answered.load())) {
      fprintf(stderr, "hot record: version moved by other than the %lld answered calls\n",
              static_cast<long long>(answered.load()));
      return 1;
    }
    double pgv = 0, rv = 0;
#ifdef KORVANE_HAVE_PQ
    if (have_pg) {
      std::vector<PGconn*> cs(kHot);
      for (auto& c : cs) {
        c = pg.Connect();
        PQclear(PQprepare(c, "inc", "UPDATE players SET f0 = f0 + 1 WHERE k = $1", 1, nullptr));
      }
      pgv = Load(kHot, secs, INT64_MAX,
                 [&](int t, int64_t) { return ExecPrepared(cs[t], "inc", k); });
      for (auto* c : cs) PQfinish(c);
    }
#endif
    if (have_redis) {
      std::vector<std::unique_ptr<Redis>> cs;
      for (int t = 0; t < kHot; t++) cs.push_back(std::make_unique<Redis>(rport));
      rv = Load(kHot, secs, INT64_MAX, [&](int t, int64_t) {
        return cs[t]->Call({"HINCRBY", "p" + std::to_string(k), "f0", "1"});
      });
    }
    Row("ApplyBy increment of one hot record, 64 thr", ours, pgv, "postgres", "op/s");
    if (rv > 0) Row("", ours, rv, "redis", "op/s");
  }
  printf("%s", eng.LatencyText().c_str());

  // ---- one thread's own work for an increment, without the commit: load of the cached
  // record, the change, the encoding into a batch (discarded) and the freeing of the old
  // state; and the decoding of a stored record, as a write to an uncached record does it.
  {
    Engine::Impl& impl = korvane::engine::EngineTestPeer::Of(eng);
    const pb::RecordRef ref = Ref(7);
    auto r = impl.Resolve(&ref);
    if (!r || !eng.Apply(ref, IncF0(), 0, std::nullopt)) return 1;
    const korvane::record::Operations ops = IncF0();
    constexpr int kSteps = 200000;
    std::string stored;
    auto start = Clock::now();
    for (int i = 0; i < kSteps; i++) {
      auto cur = impl.LoadEncoded(r->key);
      if (!cur || !cur->exists()) return 1;
      auto ch = impl.ChangeRecord(*cur->rec, cur->stored().size, ops, 0);
      if (!ch) return 1;
      korvane::storage::Batch b = (*db)->NewBatch();
      korvane::storage::Stored out;
      std::string buf;
      if (impl.StoreRecord(b, r->key, cur->rec.get(), *ch->next, buf, cur->stored(), ch->touched,
                           &out)) {
        return 1;
      }
      b.Discard();
      if (i == 0) stored = out.data;
    }
    double step_ns = Seconds(Clock::now() - start) * 1e9 / kSteps;
    start = Clock::now();
    for (int i = 0; i < kSteps; i++) {
      if (!impl.DecodeRecord(r->key, stored, nullptr)) return 1;
    }
    double decode_ns = Seconds(Clock::now() - start) * 1e9 / kSteps;
    printf("%-44s %12.0f ns   decode of a stored record %8.0f ns\n",
           "increment's own work, cached, no commit", step_ns, decode_ns);
  }
  if (increments_only) return finish();

  // ---- ApplyMany of 1000 writes against one transaction of 1000 updates
  {
    double ours = Load(1, secs, 200, [&](int, int64_t i) {
      std::vector<ApplyWrite> ws;
      for (int j = 0; j < 1000; j++) {
        ApplyWrite w;
        w.ref = Ref(static_cast<uint32_t>((i * 1000 + j) % records));
        w.ops = IncF0();
        ws.push_back(std::move(w));
      }
      auto outs = eng.ApplyMany(korvane::engine::Actor{}, std::move(ws));
      return static_cast<bool>(outs);
    });
    double pgv = 0;
#ifdef KORVANE_HAVE_PQ
    if (have_pg) {
      PGconn* c = pg.Connect();
      PQclear(PQprepare(c, "inc", "UPDATE players SET f0 = f0 + 1 WHERE k = $1", 1, nullptr));
      pgv = Load(1, secs, 200, [&](int, int64_t i) {
        if (!Exec(c, "BEGIN")) return false;
        for (int j = 0; j < 1000; j++) {
          if (!ExecPrepared(c, "inc", (i * 1000 + j) % records)) return false;
        }
        return Exec(c, "COMMIT");
      });
      PQfinish(c);
    }
#endif
    Row("ApplyMany of 1000 writes", ours, pgv, "postgres", "call/s");
  }

  // ---- Import of 5000 new records against COPY of 5000 rows
  {
    std::atomic<uint32_t> next{0};
    double ours = Load(1, secs, 40, [&](int, int64_t) {
      uint32_t from = next.fetch_add(5000);
      return import_range(from, 5000, "imported");
    });
    double pgv = 0;
#ifdef KORVANE_HAVE_PQ
    if (have_pg) {
      PGconn* c = pg.Connect();
      uint32_t pnext = 0;
      pgv = Load(1, secs, 40, [&](int, int64_t) {
        PGresult* r = PQexec(c, "COPY imported FROM STDIN");
        bool ok = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        if (!ok) return false;
        std::string rows;
        for (uint32_t k = pnext; k < pnext + 5000; k++) {
          rows += std::to_string(k);
          for (int f = 0; f < kFields; f++)
            rows += "\t" + std::to_string(k + static_cast<uint32_t>(f));
          rows += "\n";
        }
        pnext += 5000;
        if (PQputCopyData(c, rows.data(), static_cast<int>(rows.size())) != 1) return false;
        if (PQputCopyEnd(c, nullptr) != 1) return false;
        r = PQgetResult(c);
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        while ((r = PQgetResult(c)) != nullptr) PQclear(r);
        return ok;
      });
      PQfinish(c);
    }
#endif
    Row("Import of 5000 new records", ours, pgv, "postgres", "call/s");
  }

  // ---- Get of cached and uncached records at 16 threads, against HGETALL
  {
    // The last 20000 records written (by the ApplyMany calls) are cached.
    uint32_t hot = std::min<uint32_t>(20000, records);
    for (uint32_t k = 0; k < hot; k++) {
      if (!eng.Apply(Ref(k), IncF0(), 0, std::nullopt)) return 1;
    }
    double one = Load(1, secs, INT64_MAX, [&](int t, int64_t i) {
      auto r = eng.Get(Ref(static_cast<uint32_t>((t * 7919 + i * 104729) % hot)));
      return r && r->has_value();
    });
    Row("Get of a cached record, 1 thread", one, 0, "", "op/s");
    double cached = Load(16, secs, INT64_MAX, [&](int t, int64_t i) {
      auto r = eng.Get(Ref(static_cast<uint32_t>((t * 7919 + i * 104729) % hot)));
      return r && r->has_value();
    });
    double rv = 0;
    if (have_redis) {
      std::vector<std::unique_ptr<Redis>> cs;
      for (int t = 0; t < 16; t++) cs.push_back(std::make_unique<Redis>(rport));
      rv = Load(16, secs, INT64_MAX, [&](int t, int64_t i) {
        int64_t n = 0;
        bool ok = cs[t]->Call({"HGETALL", "p" + std::to_string((t * 7919 + i * 104729) % hot)}, &n);
        return ok && n == 2 * kFields;
      });
    }
    Row("Get of a cached record, 16 threads", cached, rv, "redis", "op/s");
    // A second engine without a cache, over the same store, only reads.
    auto bare = Engine::Open(db->get(), cat->get(), {.record_cache = 0});
    if (!bare) return 1;
    double uncached = Load(16, secs, INT64_MAX, [&](int t, int64_t i) {
      auto r = (*bare)->Get(Ref(static_cast<uint32_t>((t * 7919 + i * 104729) % records)));
      return r && r->has_value();
    });
    Row("Get of an uncached record, 16 threads", uncached, rv, "redis", "op/s");
  }

  // ---- the change feed: 100k single changes in pages of 200, against XRANGE
  {
    auto start = eng.LatestChange();
    if (!start) return 1;
    // 100k single changes, one synced write each.
    Load(64, 600, 100000 / 64 + 1, [&](int t, int64_t i) {
      uint32_t k = static_cast<uint32_t>((t * 7919 + i * 104729) % records);
      return static_cast<bool>(eng.Apply(Ref(k), IncF0(), 0, std::nullopt));
    });
    auto t0 = Clock::now();
    uint64_t after = *start;
    int64_t events = 0;
    for (;;) {
      auto evs = eng.ChangesAfter(after, 200);
      if (!evs || evs->empty()) break;
      events += static_cast<int64_t>(evs->size());
      after = evs->back().sequence();
    }
    double ours = static_cast<double>(events) / Seconds(Clock::now() - t0);
    double rv = 0;
    if (have_redis) {
      Redis r(rport);
      for (int i = 0; i < 100000; i++) {
        r.Append({"XADD", "feed", "*", "f0", std::to_string(i), "k", "p" + std::to_string(i)});
        if (i % 1000 == 999) {
          r.Flush();
          for (int j = 0; j < 1000; j++) r.Reply();
        }
      }
      auto x0 = Clock::now();
      std::string from = "-";
      int64_t xgot = 0;
      for (;;) {
        int64_t n = 0;
        if (!r.Call({"XRANGE", "feed", from, "+", "COUNT", "200"}, &n) || n == 0) break;
        xgot += n;
        // Each entry reads as its id and two field-value pairs: five strings.
        from = "(" + r.bulks()[static_cast<size_t>(n - 1) * 5];
      }
      rv = static_cast<double>(xgot) / Seconds(Clock::now() - x0);
    }
    Row("ChangesAfter, 100k changes in pages of 200", ours, rv, "redis", "ev/s");
  }

  // ---- publish with no watcher and with 1000 collection watchers elsewhere
  {
    auto& impl = korvane::engine::EngineTestPeer::Of(eng);
    korvane::catalog::CollectionPtr col = (*cat)->Lookup("bench", "players");
    auto before = std::make_shared<korvane::storage::v1::StoredRecord>();
    auto after = std::make_shared<korvane::storage::v1::StoredRecord>();
    (*after->mutable_fields())["f0"].set_long_value(1);
    std::string key = korvane::keys::Record(col->NamespaceID, col->ID, Player(1));
    auto per_call = [&] {
      constexpr int kCalls = 2000000;
      auto t0 = Clock::now();
      for (int i = 0; i < kCalls; i++) impl.Publish(col, key, before.get(), after.get());
      return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls;
    };
    double none = per_call();
    std::vector<korvane::engine::CancelFunc> cancels;
    for (int i = 0; i < 1000; i++) {
      auto c = eng.WatchCollection("bench", "other", [](const korvane::engine::Change&) {});
      if (!c) return 1;
      cancels.push_back(std::move(*c));
    }
    double elsewhere = per_call();
    for (auto& c : cancels) c();
    printf("%-44s %12.1f ns   with 1000 watchers elsewhere %8.1f ns\n", "publish of a write", none,
           elsewhere);
  }

  return finish();
}
