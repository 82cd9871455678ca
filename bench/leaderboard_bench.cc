// Leaderboards, indexes, leases and fencing of the record engine, in one run:
//
// - Top 10 at offset 0 and at offset 500,000, and Rank, on an index of --entries records at 1
//   and 16 threads, beside Redis 7's ZREVRANGE ... WITHSCORES and ZREVRANK on a sorted set of
//   the same members and scores (Redis over loopback, one connection per thread; ours in
//   process);
// - the cost of an index: synced ApplyBy changing an indexed field beside the same write on an
//   unindexed field, at 16 threads;
// - an index build over the records while 16 threads keep writing: its time, and the writers'
//   p99 during the build beside their p99 without it;
// - leases: Acquire of a free player then Release at 16 threads, beside etcd 3.4's lease grant
//   plus a txn that puts the owner key with that lease when absent (JSON gateway, keep-alive
//   connections), and Renew of a holder with 1000 players;
// - fencing: synced player writes through the lease guard beside the same writes on an engine
//   without a lease manager, at 16 threads.
//
//   leaderboard_bench [--dir=DIR] [--entries=N] [--seconds=S] [--peers=1]
//
// DIR (default: a new directory under the current one) is removed at the end. Every load loop
// is bounded by time and count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/etcd_peer.h"
#include "bench/flags.h"
#include "bench/record_bench.h"
#include "bench/redis_peer.h"
#include "bench/temp_dir.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"

namespace {

namespace pb = korvane::v1;
using korvane::engine::ApplyWrite;
using korvane::engine::Engine;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Zero-padding to seven digits makes string order match numeric order up to 9,999,999; 42 becomes
// "p0000042". The same ids serve as the Redis members. The buffer fits the longest result, "p"
// with ten digits and the terminator.
std::string Id(uint32_t n) {
  char b[16];
  snprintf(b, sizeof b, "p%07u", n);
  return b;
}

using bench::Player;

// A record is addressed by player or by id, never both; pass player = true for collections of the
// player kind.
pb::RecordRef Ref(std::string_view coll, uint32_t n, bool player = false) {
  pb::RecordRef r;
  r.set_namespace_("bench");
  r.set_collection(std::string(coll));
  if (player) {
    r.set_player(Player(n));
  } else {
    r.set_id(Id(n));
  }
  return r;
}

// Returns a list of one operation, so a write of several fields is built by merging lists, as the
// import does with score and level.
korvane::record::Operations SetLong(std::string_view field, int64_t v) {
  korvane::record::Operations ops;
  pb::Operation* op = ops.Add();
  op->set_field(std::string(field));
  op->mutable_set()->set_long_value(v);
  return ops;
}

pb::Schema Schema(std::initializer_list<std::pair<const char*, bool>> fields) {
  pb::Schema s;
  for (auto [name, indexed] : fields) {
    auto* f = s.add_fields();
    f->set_name(name);
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_indexed(indexed);
  }
  return s;
}

using bench::Load;

// A peer rate of 0 means that no peer was measured, and the row then shows only our rate. A ratio
// above 1 means ours did more operations per second. The flush shows each row as soon as it is
// measured, even when the output is piped.
void Row(const char* what, double ours, double peer, const char* peer_name) {
  if (peer > 0) {
    printf("%-46s %12.0f ops/s   %s %12.0f ops/s   ratio %.2f\n", what, ours, peer_name, peer,
           ours / peer);
  } else {
    printf("%-46s %12.0f ops/s\n", what, ours);
  }
  fflush(stdout);
}

// Sorts the caller's samples in place. The index stays below the size: 200 samples give index 198,
// the second largest, and a single sample gives index 0.
double P99(std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int entries = 1000000, seconds = 3, peers = 1;
  bench::FlagSet flags;
  flags.String("dir", &dir);
  flags.Int("entries", &entries);
  flags.Int("seconds", &seconds);
  flags.Int("peers", &peers);
  flags.Parse(argc, argv);
  // Only a directory made here is removed at the end; one given with --dir is kept.
  const bool own_dir = dir.empty();
  if (own_dir) dir = bench::MakeTempDir("leaderboard_bench");
  if (dir.empty()) return 1;
  const double secs = seconds;
  // n is the modulus that picks records below, so it must not be zero. The top-10 query at n/2
  // needs at least 19 entries to find ten rows.
  const auto n = static_cast<uint32_t>(entries);

  auto db = korvane::storage::DB::Open(dir + "/db", {});
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto cat = korvane::catalog::Catalog::Load(db->get());
  auto idx = korvane::index::Manager::Load(db->get(), **cat, nullptr);
  auto leases = korvane::lease::Manager::Load(db->get(), {});
  if (!cat || !idx || !leases) {
    fprintf(stderr, "load failed\n");
    return 1;
  }
  // The engine is given raw pointers to the store, catalog, lease manager and index manager, so
  // all four must outlive it.
  auto opened =
      Engine::Open(db->get(), cat->get(), {.leases = leases->get(), .indexes = idx->manager.get()});
  if (!opened) {
    fprintf(stderr, "engine: %s\n", opened.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<Engine> eng = std::move(*opened);
  // The two fields differ only in being indexed, which lets the later write test switch between
  // them and compare the rates.
  pb::Schema board = Schema({{"score", true}, {"level", false}});
  if (!eng->EnsureCollection("bench", "board", pb::COLLECTION_KIND_GLOBAL, &board, nullptr)) {
    return 1;
  }

  // The same members and scores (many repeated) in both.
  std::mt19937_64 rng(42);
  std::vector<int64_t> scores(n);
  // With a million entries and 100,000 possible scores, about ten records share each score, so the
  // rankings contain many ties.
  for (auto& s : scores) s = static_cast<int64_t>(rng() % 100000);
  auto load_start = Clock::now();
  // The inner loop advances i, so the outer one has no step of its own. Each pass imports up to
  // 5000 records: 12,001 entries go in as 5000, 5000 and 2001.
  for (uint32_t i = 0; i < n;) {
    std::vector<ApplyWrite> ws;
    for (; i < n && ws.size() < 5000; i++) {
      ApplyWrite w;
      w.ref = Ref("board", i);
      w.ops = SetLong("score", scores[i]);
      w.ops.MergeFrom(SetLong("level", 1));
      w.omit_fields = true;
      ws.push_back(std::move(w));
    }
    if (!eng->Import({}, std::move(ws))) return 1;
  }
  printf("loaded %u records with an index in %.1f s\n", n, Seconds(Clock::now() - load_start));

  korvane::bench::Child redis;
  std::unique_ptr<korvane::bench::Redis> rsetup;
  int rport = 0;
  bool have_redis = false;
  if (peers != 0) {
    rport = korvane::bench::FreePort();
    std::filesystem::create_directories(dir + "/redis");
    redis = korvane::bench::StartRedis(dir + "/redis", rport, false);
    rsetup = std::make_unique<korvane::bench::Redis>(rport);
    have_redis = rsetup->ok();
    // Each batch of up to 1000 commands is sent with one flush, then exactly one reply is read per
    // command, so that no reply is left over for the next batch. The first failure clears
    // have_redis, which ends both loops and leaves the peer figures out.
    for (uint32_t i = 0; i < n && have_redis; i += 1000) {
      uint32_t end = std::min(n, i + 1000);
      for (uint32_t j = i; j < end; j++) {
        std::string score = std::to_string(scores[j]), id = Id(j);
        rsetup->Append({"ZADD", "board", score, id});
      }
      have_redis = rsetup->Flush();
      for (uint32_t j = i; j < end && have_redis; j++) have_redis = rsetup->Reply();
    }
    if (!have_redis) fprintf(stderr, "redis is not available; ours only\n");
  }

  const uint32_t mid = n / 2;
  for (int threads : {1, 16}) {
    // Pairs the two sides of one measurement. Ours takes the thread and iteration numbers; the
    // peer takes the calling thread's connection and the iteration number. Both return false when
    // the answer is not the expected one.
    struct Query {
      const char* name;
      std::function<bool(int, int64_t)> ours;
      std::function<bool(korvane::bench::Redis&, int64_t)> peer;
    };
    // ZREVRANGE includes its stop index, so ten members end at mid + 9: for a million entries,
    // 500000 to 500009. The reply then holds 20 elements, since each member is followed by its
    // score.
    const std::string mid_s = std::to_string(mid), mid_e = std::to_string(mid + 9);
    std::vector<Query> qs = {
        {"Top 10 at offset 0",
         [&](int, int64_t) {
           auto t = eng->Top("bench", "board", "score", 0, 10, false, false);
           return t && t->rows.size() == 10;
         },
         [&](korvane::bench::Redis& r, int64_t) {
           int64_t c = 0;
           return r.Call({"ZREVRANGE", "board", "0", "9", "WITHSCORES"}, &c) && c == 20;
         }},
        {"Top 10 at offset n/2",
         [&](int, int64_t) {
           auto t = eng->Top("bench", "board", "score", mid, 10, false, false);
           return t && t->rows.size() == 10;
         },
         [&](korvane::bench::Redis& r, int64_t) {
           int64_t c = 0;
           return r.Call({"ZREVRANGE", "board", mid_s, mid_e, "WITHSCORES"}, &c) && c == 20;
         }},
        {"Rank",
         [&](int t, int64_t i) {
           // The prime step 7919 scatters successive lookups over the board, and the second factor
           // starts each thread elsewhere. With a million entries, thread 1 at iteration 2 asks
           // for 15838 + 104729 = 120567.
           pb::RecordRef ref = Ref("board", static_cast<uint32_t>((i * 7919 + t * 104729) % n));
           auto r = eng->Rank(&ref, "score", false);
           return r && r->ranked;
         },
         [&](korvane::bench::Redis& r, int64_t i) {
           std::string id = Id(static_cast<uint32_t>((i * 7919) % n));
           return r.Call({"ZREVRANK", "board", id});
         }},
    };
    for (const Query& q : qs) {
      double ours = Load(threads, secs, 2000000, q.ours);
      double peer = 0;
      if (have_redis) {
        // Connections are created before the timed load and indexed by thread number, so no two
        // threads share one.
        std::vector<std::unique_ptr<korvane::bench::Redis>> cs;
        for (int t = 0; t < threads; t++) {
          cs.push_back(std::make_unique<korvane::bench::Redis>(rport));
        }
        peer = Load(threads, secs, 2000000, [&](int t, int64_t i) { return q.peer(*cs[t], i); });
      }
      std::string what = std::string(q.name) + ", " + std::to_string(threads) + " threads";
      Row(what.c_str(), ours, peer, "redis");
    }
  }
  // The write tests below run without a Redis process competing for the processor and memory.
  redis.Stop();

  // The cost of an index: synced writes of an indexed field beside an unindexed one.
  {
    // One counter per thread, touched by that thread alone, so no lock is needed. The counters
    // carry over from the first run to the second, which therefore continues with later records
    // instead of starting again.
    uint32_t next[16] = {};
    auto writes = [&](const char* field) {
      return Load(16, secs, 100000, [&, field](int t, int64_t i) {
        // The thread's offset is 3t modulo 16 and the step is 16, so when n is a multiple of 16,
        // as the default is, no two threads write the same record. Thread 1's third write goes to
        // 4099 + 32 = 4131.
        uint32_t rec = static_cast<uint32_t>((t * 4099 + next[t]++ * 16) % n);
        return eng->Apply(Ref("board", rec), SetLong(field, i % 100000), 0, std::nullopt)
            .has_value();
      });
    };
    double indexed = writes("score");
    double plain = writes("level");
    printf("%-46s %12.0f ops/s   unindexed %9.0f ops/s   slower by %.1f%%\n",
           "synced ApplyBy of an indexed field, 16 thr", indexed, plain,
           100.0 * (plain - indexed) / plain);
  }

  // An index build beside 16 writers: their p99 with and without it.
  {
    std::atomic<bool> stop{false};
    // Index into the latency arrays: 0 before the build, 1 from its start.
    std::atomic<int> phase{0};
    std::vector<double> lat[2];
    std::mutex mu;
    auto writer = [&](int t) {
      // Samples stay local to the thread until it ends, so waiting for the mutex never adds to a
      // measured latency.
      std::vector<double> mine[2];
      for (int64_t i = 0; !stop && i < 10000000; i++) {
        // The phase is read before the write, so a write that is under way when the build starts
        // counts in the phase it began in.
        int ph = phase.load();
        uint32_t rec = static_cast<uint32_t>((t * 7907 + i * 16) % n);
        auto s = Clock::now();
        if (!eng->Apply(Ref("board", rec), SetLong("level", i), 0, std::nullopt)) break;
        mine[ph].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      std::lock_guard<std::mutex> l(mu);
      for (int p = 0; p < 2; p++) lat[p].insert(lat[p].end(), mine[p].begin(), mine[p].end());
    };
    std::vector<std::thread> ws;
    for (int t = 0; t < 16; t++) ws.emplace_back(writer, t);
    // The writers first run alone for this long, which gives the p99 without a build.
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    phase = 1;
    auto start = Clock::now();
    // Declaring level as indexed on the existing collection is what calls for the build, and level
    // is the very field the writers keep changing.
    pb::Schema both = Schema({{"score", true}, {"level", true}});
    auto e = eng->EnsureCollection("bench", "board", pb::COLLECTION_KIND_GLOBAL, &both, nullptr);
    auto level = (*idx).manager->Get(*e->collection, "level");
    // Polling every 5 ms limits the precision of the build time to about that much; the wait is
    // given up after 600 seconds.
    while (level != nullptr && !level->Ready() && Seconds(Clock::now() - start) < 600) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double took = Seconds(Clock::now() - start);
    stop = true;
    // Each writer merges its samples just before it exits, so the joins must come before lat is
    // read.
    for (auto& w : ws) w.join();
    printf("%-46s %10.1f s      writers' p99 %8.0f µs, without a build %8.0f µs\n",
           "index build beside 16 writers", took, P99(lat[1]), P99(lat[0]));
  }

  // Leases: free players acquired and released, and one holder's renew.
  korvane::lease::Manager& lm = **leases;
  const auto caller = korvane::lease::Caller::Server();
  const auto bg = platform::sync::Context::Background();
  {
    double ops = Load(16, secs, 1000000, [&](int t, int64_t i) {
      // The thread number sits above 24 bits of iteration number, so each pair gets its own player
      // for the first 16,777,216 iterations and every Acquire finds a player no other thread uses.
      // Thread 2 at iteration 5 gets 0x02000005.
      korvane::lease::Player p =
          korvane::lease::Player::From(Player(static_cast<uint32_t>(t) << 24 | (i & 0xFFFFFF)));
      std::string holder = "h" + std::to_string(t);
      auto e = lm.Acquire(bg, caller, p, holder, holder, std::chrono::nanoseconds(0));
      // Release is handed the value that Acquire returned, and the operation counts as done only
      // when both succeed.
      return e && lm.Release(caller, p, holder, *e).value_or(false);
    });
    double peer = 0;
    korvane::bench::Child etcd;
    if (peers != 0) {
      int eport = korvane::bench::FreePort();
      etcd = korvane::bench::StartEtcd(dir + "/etcd", eport);
      if (korvane::bench::WaitForEtcd(eport)) {
        std::vector<std::unique_ptr<korvane::bench::Etcd>> cs;
        for (int t = 0; t < 16; t++) cs.push_back(std::make_unique<korvane::bench::Etcd>(eport));
        peer = Load(16, secs, 1000000, [&](int t, int64_t i) {
          // The key holds both thread and iteration, so each one is new and the claim does not
          // meet an existing owner.
          return cs[t]->GrantAndClaim("owner/" + std::to_string(t) + "/" + std::to_string(i),
                                      "h" + std::to_string(t));
        });
      } else {
        fprintf(stderr, "etcd is not available; ours only\n");
      }
      etcd.Stop();
    }
    Row("lease Acquire + Release, 16 threads", ops, peer, "etcd");
    for (uint32_t i = 0; i < 1000; i++) {
      // These numbers start at 0xF0000000, far above those of the previous loop, whose highest
      // thread number is 15.
      auto p = korvane::lease::Player::From(Player(0xF0000000u | i));
      if (!lm.Acquire(bg, caller, p, "renewer", "renewer", std::chrono::nanoseconds(0))) return 1;
    }
    auto start = Clock::now();
    int calls = 0;
    // The clock is read before every call, so its small cost is part of the reported time.
    for (; calls < 200000 && Seconds(Clock::now() - start) < secs; calls++) {
      if (!lm.Renew(caller, "renewer")) return 1;
    }
    printf("%-46s %12.0f ns per call\n", "Renew of a holder with 1000 players",
           Seconds(Clock::now() - start) * 1e9 / calls);
  }

  // Fencing: player writes through the lease guard beside an engine without leases.
  {
    pb::Schema s = Schema({{"coins", false}});
    for (const char* c : {"fenced", "unfenced"}) {
      if (!eng->EnsureCollection("bench", c, pb::COLLECTION_KIND_PLAYER, &s, nullptr)) return 1;
    }
    // A second engine over the same store, catalog and indexes, opened without a lease manager, so
    // the guard is the difference under test.
    auto opened_plain = Engine::Open(db->get(), cat->get(), {.indexes = idx->manager.get()});
    if (!opened_plain) return 1;
    Engine& plain = **opened_plain;
    auto writes = [&](Engine& e, const char* coll) {
      return Load(16, secs, 100000, [&, coll](int t, int64_t i) {
        // Each thread cycles through its own 1000 players and never meets another's: thread 3 at
        // iteration 1005 writes player 3005.
        uint32_t player = static_cast<uint32_t>(t * 1000 + i % 1000);
        return e.Apply(Ref(coll, player, true), SetLong("coins", i), 0, std::nullopt).has_value();
      });
    };
    // The unfenced run is taken before and after the fenced one and averaged, so that a steady
    // drift, such as from a growing store, weighs on both sides. Means of 900 unfenced and 810
    // fenced print as 10% slower.
    double unfenced1 = writes(plain, "unfenced");
    double fenced = writes(*eng, "fenced");
    double unfenced2 = writes(plain, "unfenced");
    double unfenced = (unfenced1 + unfenced2) / 2;
    printf("%-46s %12.0f ops/s   no lease manager %9.0f ops/s   slower by %.1f%%\n",
           "synced player writes through the guard, 16 thr", fenced, unfenced,
           100.0 * (unfenced - fenced) / unfenced);
  }

  // The engine uses the store through a raw pointer, so it is stopped and destroyed before the
  // store closes. The directory goes last, once its files are closed.
  eng->Stop();
  eng.reset();
  if (platform::Error err = (*db)->Close(); err) return 1;
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
