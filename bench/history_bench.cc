// Record history beside PostgreSQL 15 holding the same history, in one run:
//   - a history page of 50, newest first, for a random record, at 1 and 16 clients;
//   - a record's state one hour and three days back (GetAt) against the latest full state at or
//     before the time from a table of full states;
//   - the write cost of history: single-record writes per second against the same engine built
//     with the history step stubbed out (history_bench_nohistory, run as a child), at 1 and 64
//     threads, and the log bytes of a burst of 100 writes of one token to one record;
//   - CompactHistory over the entries older than the retention: entries folded and removed per
//     second, and the p99 latency of writes to other records during the pass beside it without.
//
//   history_bench [--dir DIR] [--records N] [--entries E] [--seconds S] [--no-peers]
//   history_bench --write-only [--dir DIR] [--seconds S]   (prints one RESULT line)
//
// The store holds N records (default 100000) of E entries (default 50) over the last four days,
// mixed merged, plain and exact, with fields of 8 to 200 bytes. PostgreSQL gets one table
// keyed (record, entry) with each entry as JSONB, one of full states keyed (record, time), and
// shared_buffers of 4GB so that both stay in memory; its clients use prepared statements over
// its Unix socket. DIR (default: a new directory under the current one) is removed at the end.
// Every load loop is bounded by time and count.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/record_bench.h"
#include "bench/temp_dir.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/storage/db.h"
#include "platform/testutil/postgres.h"

namespace {

namespace pb = korvane::v1;
using korvane::engine::Actor;
using korvane::engine::ApplyWrite;
using korvane::engine::Engine;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int kFieldNames = 10;
const Actor kTokens[] = {{"t1", "one"}, {"t2", "two"}, {"t3", "three"}};

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using bench::Player;

pb::RecordRef Ref(uint32_t n, const char* coll = "players") {
  pb::RecordRef r;
  r.set_namespace_("bench");
  r.set_collection(coll);
  r.set_player(Player(n));
  return r;
}

pb::Operation SetStr(const std::string& f, std::string v) {
  pb::Operation op;
  op.set_field(f);
  op.mutable_set()->set_string_value(std::move(v));
  return op;
}

std::string Text(std::mt19937_64& rng) {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8 + rng() % 193, 'x');
  for (char& c : s) c = kAlnum[rng() % 36];
  return s;
}

struct Lat {
  double per_sec = 0;
  double p50_us = 0, p99_us = 0;
};

// Runs fn(thread, i) on n threads for secs seconds (and at most max calls each), timing calls.
Lat Load(int n, double secs, int64_t max, const std::function<bool(int, int64_t)>& fn) {
  std::vector<std::vector<double>> lat(n);
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> ts;
  for (int t = 0; t < n; t++) {
    ts.emplace_back([&, t] {
      for (int64_t i = 0; i < max && Clock::now() < deadline; i++) {
        auto s = Clock::now();
        if (!fn(t, i)) {
          failed = true;
          return;
        }
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) fprintf(stderr, "  (a call failed)\n");
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Lat out;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  out.per_sec = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    out.p50_us = all[all.size() / 2];
    out.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return out;
}

void Row(const std::string& what, const Lat& ours, const Lat& peer, bool have_peer) {
  printf("%-40s %9.0f/s p50 %7.1fus p99 %8.1fus", what.c_str(), ours.per_sec, ours.p50_us,
         ours.p99_us);
  if (have_peer) {
    printf(" | postgres %9.0f/s p50 %7.1fus p99 %8.1fus | ratio %.2f", peer.per_sec, peer.p50_us,
           peer.p99_us, ours.per_sec / peer.per_sec);
  }
  printf("\n");
  fflush(stdout);
}

struct Store {
  std::unique_ptr<korvane::storage::DB> db;
  std::unique_ptr<korvane::catalog::Catalog> cat;
  std::unique_ptr<Engine> eng;
  std::atomic<int64_t> sim{0};  // the engine's clock when not 0

  bool Open(const std::string& dir) {
    auto d = korvane::storage::DB::Open(dir, {});
    if (!d) {
      fprintf(stderr, "open: %s\n", d.error().Message().c_str());
      return false;
    }
    db = std::move(*d);
    auto c = korvane::catalog::Catalog::Load(db.get());
    if (!c) return false;
    cat = std::move(*c);
    pb::Schema s;
    auto* f = s.add_fields();
    f->set_name("gold");
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_transactional(true);
    for (const char* coll : {"players", "other"}) {
      if (!cat->Ensure("bench", coll, pb::COLLECTION_KIND_PLAYER, &s)) return false;
    }
    return StartEngine({});
  }
  // A new engine over the open store, under the policy.
  bool StartEngine(korvane::engine::HistoryPolicy policy) {
    eng.reset();
    korvane::engine::Options o;
    o.history = policy;
    o.now_ms = [this] {
      int64_t s = sim.load(std::memory_order_relaxed);
      return s != 0 ? s : WallMs();
    };
    auto e = Engine::Open(db.get(), cat.get(), std::move(o));
    if (!e) {
      fprintf(stderr, "engine: %s\n", e.error().Message().c_str());
      return false;
    }
    eng = std::move(*e);
    return true;
  }
  void Close() {
    eng.reset();
    cat.reset();
    if (db) (void)db->Close();
    db.reset();
  }
};

// Single-record writes with history (or without, in the stub build) at 1 and 64 threads, and
// the log bytes of a burst of 100 writes of one token to one record.
struct WriteFigures {
  double w1 = 0, w64 = 0, burst_bytes = 0;
};

WriteFigures WriteCost(const std::string& dir, double secs) {
  WriteFigures out;
  Store st;
  if (!st.Open(dir)) return out;
  for (int threads : {1, 64}) {
    Lat l = Load(threads, secs, 1000000, [&](int t, int64_t i) {
      korvane::record::Operations ops;
      *ops.Add() = SetStr("f" + std::to_string(i % 3), std::to_string(i));
      uint32_t rec = static_cast<uint32_t>(t * 1000 + i % 100);
      return static_cast<bool>(st.eng->ApplyBy(kTokens[t % 3], Ref(rec, "other"), ops, 0, {}));
    });
    (threads == 1 ? out.w1 : out.w64) = l.per_sec;
  }
  uint64_t before = st.db->WrittenBytes().first;
  for (int i = 0; i < 100; i++) {
    korvane::record::Operations ops;
    *ops.Add() = SetStr("f0", "value" + std::to_string(i));
    if (!st.eng->ApplyBy(kTokens[0], Ref(999999, "other"), ops, 0, {})) return out;
  }
  out.burst_bytes = static_cast<double>(st.db->WrittenBytes().first - before) / 100;
  st.Close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::RecordBenchArgs args;
  int entries = 50;
  bool write_only = false;
  if (!bench::ParseRecordBenchArgs(argc, argv, args, " [--entries E] [--write-only]",
                                   [&](const std::string& a, const char* next) {
                                     if (a == "--entries" && next != nullptr) {
                                       entries = std::atoi(next);
                                       return 2;
                                     }
                                     if (a == "--write-only") {
                                       write_only = true;
                                       return 1;
                                     }
                                     return 0;
                                   })) {
    return 2;
  }
  std::string dir = args.dir;
  const double secs = args.secs;
  const uint32_t records = args.records;
  bool peers = args.peers;
  bool own_dir = dir.empty();
  if (own_dir) dir = bench::MakeTempDir("history-bench");
  if (dir.empty()) return 1;
  std::filesystem::create_directories(dir);

  if (write_only) {
    WriteFigures w = WriteCost(dir + "/writes", secs);
    printf("RESULT %.1f %.1f %.1f\n", w.w1, w.w64, w.burst_bytes);
    if (own_dir) std::filesystem::remove_all(dir);
    return 0;
  }

  // ---- the store: `entries` rounds over the last four days, one entry per record each
  Store st;
  if (!st.Open(dir + "/db")) return 1;
  const int64_t now = WallMs();
  const int64_t t0 = now - 4 * kDayMs;
  const int64_t step = (4 * kDayMs - kHourMs) / entries;
  std::mt19937_64 rng(11);
  std::vector<std::map<std::string, std::string>> state(records);
  std::string hist_rows, state_rows;  // COPY text for PostgreSQL, flushed in chunks
  platform::testutil::Postgres pg;
  PGconn* load = nullptr;
  if (peers) {
    if (pg.Start(dir + "/pg", "4GB")) load = pg.Connect(true);
    if (load == nullptr) {
      fprintf(stderr, "postgres did not start; running without it\n");
      peers = false;
    } else {
      platform::testutil::Exec(
          load,
          "CREATE TABLE hist (record int, entry bigint, e jsonb, PRIMARY KEY (record, "
          "entry)); CREATE TABLE states (record int, at bigint, state jsonb, PRIMARY KEY "
          "(record, at))");
    }
  }
  auto copy = [&](const char* table, std::string& rows) {
    if (!peers || rows.empty()) return;
    PGresult* r = PQexec(load, (std::string("COPY ") + table + " FROM STDIN").c_str());
    PQclear(r);
    PQputCopyData(load, rows.data(), static_cast<int>(rows.size()));
    PQputCopyEnd(load, nullptr);
    while ((r = PQgetResult(load)) != nullptr) PQclear(r);
    rows.clear();
  };
  auto json = [](const std::map<std::string, std::string>& m) {
    std::string s = "{";
    for (const auto& [k, v] : m) s += (s.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + v + "\"");
    return s + "}";
  };
  auto build_start = Clock::now();
  int64_t writes = 0;
  for (int r = 0; r < entries; r++) {
    const Actor& who = kTokens[r % 3];
    bool exact = r % 7 == 3, merged = r % 5 == 1;
    for (uint32_t from = 0; from < records; from += 1000) {
      uint32_t n = std::min<uint32_t>(1000, records - from);
      for (int pass = 0; pass < (merged ? 2 : 1); pass++) {
        int64_t at = t0 + r * step + pass * 5000;
        st.sim = at;
        std::vector<ApplyWrite> ws;
        ws.reserve(n);
        for (uint32_t k = from; k < from + n; k++) {
          ApplyWrite w;
          w.ref = Ref(k);
          std::map<std::string, std::string> before;
          int fields = 1 + static_cast<int>(rng() % 3);
          for (int f = 0; f < fields; f++) {
            std::string name = "f" + std::to_string(rng() % kFieldNames);
            std::string v = Text(rng);
            auto it = state[k].find(name);
            if (it != state[k].end() && !before.contains(name)) before[name] = it->second;
            state[k][name] = v;
            *w.ops.Add() = SetStr(name, v);
          }
          if (exact && pass == 0) {
            pb::Operation* op = w.ops.Add();
            op->set_field("gold");
            op->mutable_set()->set_long_value(r);
          }
          ws.push_back(std::move(w));
          if (peers && pass == (merged ? 1 : 0)) {
            std::string e = "{\"first_ms\":" + std::to_string(t0 + r * step) +
                            ",\"last_ms\":" + std::to_string(at) + ",\"actor_id\":\"" + who.id +
                            "\",\"writes\":" + std::to_string(merged ? 2 : 1) +
                            ",\"exact\":" + (exact ? "true" : "false") +
                            ",\"before\":" + json(before) + "}";
            hist_rows += std::to_string(k) + "\t" + std::to_string(r + 1) + "\t" + e + "\n";
            state_rows +=
                std::to_string(k) + "\t" + std::to_string(at) + "\t" + json(state[k]) + "\n";
          }
        }
        auto outs = st.eng->ApplyMany(who, std::move(ws));
        if (!outs) {
          fprintf(stderr, "write: %s\n", outs.error().Message().c_str());
          return 1;
        }
        writes += n;
      }
      if (hist_rows.size() > (64 << 20)) {
        copy("hist", hist_rows);
        copy("states", state_rows);
      }
    }
  }
  copy("hist", hist_rows);
  copy("states", state_rows);
  st.sim = 0;
  printf("store: %u records x %d entries (%lld writes) in %.0f s; history since %s\n", records,
         entries, static_cast<long long>(writes),
         std::chrono::duration<double>(Clock::now() - build_start).count(),
         std::to_string(t0).c_str());
  if (peers) {
    platform::testutil::Exec(load, "VACUUM ANALYZE hist");
    platform::testutil::Exec(load, "VACUUM ANALYZE states");
    printf("postgres: shared_buffers 4GB, prepared statements over the Unix socket\n");
  }

  // ---- reads
  std::vector<PGconn*> conns;
  if (peers) {
    for (int i = 0; i < 16; i++) {
      PGconn* c = pg.Connect(true);
      if (c == nullptr) break;
      PGresult* r = PQprepare(
          c, "page", "SELECT entry, e FROM hist WHERE record = $1 ORDER BY entry DESC LIMIT 50", 1,
          nullptr);
      PQclear(r);
      r = PQprepare(c, "at",
                    "SELECT state FROM states WHERE record = $1 AND at <= $2 ORDER BY at DESC "
                    "LIMIT 1",
                    2, nullptr);
      PQclear(r);
      conns.push_back(c);
    }
    // Warm both tables into the buffers.
    platform::testutil::Exec(conns[0], "SELECT count(*), sum(length(e::text)) FROM hist");
    platform::testutil::Exec(conns[0], "SELECT count(*), sum(length(state::text)) FROM states");
  }
  auto pg_query = [&](int t, const char* stmt, std::vector<std::string> args) {
    const char* params[2];
    for (size_t i = 0; i < args.size(); i++) params[i] = args[i].c_str();
    PGresult* r =
        PQexecPrepared(conns[t], stmt, static_cast<int>(args.size()), params, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
    PQclear(r);
    return ok;
  };
  thread_local std::mt19937_64 trng(std::random_device{}());
  for (int threads : {1, 16}) {
    Lat ours = Load(threads, secs, 10000000, [&](int, int64_t) {
      auto p = st.eng->History(Ref(static_cast<uint32_t>(trng() % records)), 0, 0, 50);
      return p && p->entries.size() == 50;
    });
    Lat theirs;
    if (peers) {
      theirs = Load(threads, secs, 10000000, [&](int t, int64_t) {
        return pg_query(t, "page", {std::to_string(trng() % records)});
      });
    }
    Row("history page of 50, " + std::to_string(threads) + " clients", ours, theirs, peers);
  }
  for (auto [label, back] :
       {std::pair<const char*, int64_t>{"1 hour", kHourMs}, {"3 days", 3 * kDayMs}}) {
    for (int threads : {1, 16}) {
      Lat ours = Load(threads, secs, 10000000, [&](int, int64_t) {
        auto a = st.eng->GetAt(Ref(static_cast<uint32_t>(trng() % records)), WallMs() - back);
        return a && a->record.has_value();
      });
      Lat theirs;
      if (peers) {
        theirs = Load(threads, secs, 10000000, [&](int t, int64_t) {
          return pg_query(t, "at",
                          {std::to_string(trng() % records), std::to_string(WallMs() - back)});
        });
      }
      Row(std::string("GetAt ") + label + " back, " + std::to_string(threads) + " clients", ours,
          theirs, peers);
    }
  }
  for (PGconn* c : conns) PQfinish(c);
  if (load != nullptr) PQfinish(load);
  pg.Stop();

  // ---- write cost, this build beside the stubbed one
  WriteFigures with = WriteCost(dir + "/writes", secs);
  std::string stub =
      (std::filesystem::path(argv[0]).parent_path() / "history_bench_nohistory").string();
  WriteFigures without;
  if (std::filesystem::exists(stub)) {
    std::string cmd =
        stub + " --write-only --dir " + dir + "/stub --seconds " + std::to_string(secs);
    FILE* f = popen(cmd.c_str(), "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      sscanf(line, "RESULT %lf %lf %lf", &without.w1, &without.w64, &without.burst_bytes);
    }
    if (f != nullptr) pclose(f);
  }
  for (auto [threads, a, b] :
       {std::tuple<int, double, double>{1, with.w1, without.w1}, {64, with.w64, without.w64}}) {
    printf("single-record writes, %2d threads: %9.0f/s with history, %9.0f/s without (%+.1f%%)\n",
           threads, a, b, b > 0 ? (a / b - 1) * 100 : 0.0);
  }
  printf(
      "burst of 100 writes of one token to one record: %.0f log bytes per write, %.0f without"
      " history (history: %.0f bytes per write)\n",
      with.burst_bytes, without.burst_bytes, with.burst_bytes - without.burst_bytes);

  // ---- retention over everything older than a day, while another collection is written
  auto writer = [&](std::atomic<bool>& stop, std::vector<double>& lat) {
    for (int64_t i = 0; i < 10000000 && !stop.load(); i++) {
      korvane::record::Operations ops;
      *ops.Add() = SetStr("f0", std::to_string(i));
      auto s = Clock::now();
      if (!st.eng->ApplyBy(kTokens[1], Ref(static_cast<uint32_t>(i % 1000), "other"), ops, 0, {}))
        return;
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
  };
  auto p99 = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  std::vector<double> quiet, busy;
  {
    std::atomic<bool> stop{false};
    std::thread w([&] { writer(stop, quiet); });
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    stop = true;
    w.join();
  }
  korvane::engine::HistoryPolicy policy;
  policy.retention = std::chrono::hours(24);
  policy.downsampled = std::chrono::hours(48);
  if (!st.StartEngine(policy)) return 1;
  std::atomic<bool> stop{false};
  std::thread w([&] { writer(stop, busy); });
  auto cstart = Clock::now();
  korvane::engine::CompactCounts c = st.eng->CompactHistory(platform::sync::Context::Background());
  double csecs = std::chrono::duration<double>(Clock::now() - cstart).count();
  stop = true;
  w.join();
  if (c.err) fprintf(stderr, "compact: %s\n", c.err.Message().c_str());
  printf(
      "CompactHistory: %lld folded, %lld removed in %.1f s (%.0f entries/s); writes to other "
      "records p99 %.0fus during the pass, %.0fus without\n",
      static_cast<long long>(c.merged), static_cast<long long>(c.removed), csecs,
      (c.merged + c.removed) / csecs, p99(busy), p99(quiet));
  st.Close();
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
