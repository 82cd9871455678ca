// Player purge beside PostgreSQL 15 erasing the same rows, in one run.
//
// The store: one player with a record in each of 10 player collections, 1000 history entries
// each, in a change log of 1,000,000 changes, 1% about that player. Every change comes from a
// batched write, so the change log holds groups: the player's own, one in ten of them shared
// with 90 other players' changes, and groups of other players only.
// PostgreSQL gets the same rows in three tables (records, history keyed by player, collection
// and entry, changes keyed by number) and deletes the player's rows of all three in one
// transaction, once with the changes table unindexed on the player and once indexed.
//
//   purge_bench [--dir=DIR] [--changes=N] [--peers=0|1]
//
// DIR (default: a new directory under the current one) is removed at the end. Every load loop
// is bounded by its count.
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/flags.h"
#include "bench/record_bench.h"
#include "bench/temp_dir.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/storage/db.h"
#include "platform/testutil/postgres.h"
#include "platform/text/text.h"

namespace {

namespace pb = korvane::v1;
using korvane::engine::Actor;
using korvane::engine::ApplyWrite;
using korvane::engine::Engine;
using Clock = std::chrono::steady_clock;

constexpr int kCollections = 10;

using bench::Player;

std::string Coll(int c) { return "c" + std::to_string(c); }

pb::RecordRef Ref(uint32_t player, int coll) {
  pb::RecordRef r;
  r.set_namespace_("bench");
  r.set_collection(Coll(coll));
  r.set_player(Player(player));
  return r;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Loads rows (COPY text) into table.
bool Copy(PGconn* c, const std::string& table, std::string& rows) {
  if (rows.empty()) return true;
  PGresult* r = PQexec(c, ("COPY " + table + " FROM STDIN").c_str());
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  ok = ok && PQputCopyData(c, rows.data(), static_cast<int>(rows.size())) == 1 &&
       PQputCopyEnd(c, nullptr) == 1;
  while ((r = PQgetResult(c)) != nullptr) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      fprintf(stderr, "postgres: %s", PQresultErrorMessage(r));
      ok = false;
    }
    PQclear(r);
  }
  rows.clear();
  return ok;
}

bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fprintf(stderr, "postgres: %s: %s", sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// The COPY text form of a bytea: \x and the hex digits, its backslash escaped.
std::string HexBytea(const std::string& b) { return "\\\\x" + platform::text::Hex(b); }

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int changes = 1'000'000;
  int peers = 1;
  bench::FlagSet flags;
  flags.String("dir", &dir);
  flags.Int("changes", &changes);
  flags.Int("peers", &peers);
  flags.Parse(argc, argv);
  bool made = dir.empty();
  if (made) dir = bench::MakeTempDir("purge_bench");
  if (dir.empty()) return 1;

  auto db = korvane::storage::DB::Open(dir + "/db", {});
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto cat = korvane::catalog::Catalog::Load(db->get());
  if (!cat) return 1;
  for (int c = 0; c < kCollections; c++) {
    if (auto e = (*cat)->Ensure("bench", Coll(c), pb::COLLECTION_KIND_PLAYER, nullptr); !e) {
      fprintf(stderr, "ensure: %s\n", e.error().Message().c_str());
      return 1;
    }
  }
  korvane::engine::Options eo;
  eo.history.granularity = std::chrono::milliseconds(0);  // one entry per write: 1000 per record
  auto opened = Engine::Open(db->get(), cat->get(), std::move(eo));
  if (!opened) return 1;
  Engine& eng = **opened;

  platform::testutil::Postgres pg;
  PGconn* pgc = nullptr;
  if (peers != 0) {
    if (pg.Start(dir + "/pg", "2GB")) pgc = pg.Connect(true);
    if (pgc == nullptr) {
      fprintf(stderr, "postgres did not start; running without it\n");
    } else if (!Exec(pgc,
                     "CREATE TABLE records (coll int, player bytea, data jsonb, PRIMARY KEY "
                     "(player, coll)); CREATE TABLE history (coll int, player bytea, entry "
                     "bigint, data jsonb, PRIMARY KEY (player, coll, entry)); CREATE TABLE "
                     "changes (seq bigint PRIMARY KEY, coll int, player bytea, data jsonb)")) {
      return 1;
    }
  }

  // Each round: the purged player's 10 records in one batched write, one round in ten with 90
  // other players' writes in the same group, then one batch of other players' writes. The
  // others cycle through 99,000 players so that their records carry history too.
  const uint32_t kTarget = 0;
  const int rounds = changes / 1000;
  const int mixed = 90;
  const int others_per_round = (changes - rounds * kCollections - (rounds / 10) * mixed) / rounds;
  std::string rec_rows, hist_rows, change_rows;
  std::vector<uint64_t> entry(kCollections * 100000, 0);
  uint64_t seq = 0, total = 0;
  uint32_t next_other = 0;
  auto add = [&](std::vector<ApplyWrite>& ws, uint32_t player, int coll, int value) {
    ApplyWrite w;
    w.ref = Ref(player, coll);
    pb::Operation* op = w.ops.Add();
    op->set_field("score");
    op->mutable_set()->set_long_value(value);
    ws.push_back(std::move(w));
    if (pgc == nullptr) return;
    std::string p = HexBytea(Player(player));
    std::string json = "{\"score\": " + std::to_string(value) + "}";
    uint64_t& n = entry[static_cast<size_t>(player % 100000) * kCollections + coll];
    if (n == 0) rec_rows += std::to_string(coll) + "\t" + p + "\t" + json + "\n";
    n++;
    hist_rows += std::to_string(coll) + "\t" + p + "\t" + std::to_string(n) + "\t" + json + "\n";
    change_rows +=
        std::to_string(++seq) + "\t" + std::to_string(coll) + "\t" + p + "\t" + json + "\n";
  };
  auto other = [&](std::vector<ApplyWrite>& ws, int value) {
    // Consecutive players, so that no batch writes one record twice.
    uint32_t n = next_other++ % (99000 * kCollections);
    add(ws, 1 + n / kCollections, static_cast<int>(n % kCollections), value);
  };
  auto commit = [&](std::vector<ApplyWrite> ws) {
    total += ws.size();
    auto out = eng.ApplyMany(Actor{"t1", "bench"}, std::move(ws));
    if (!out) fprintf(stderr, "write: %s\n", out.error().Message().c_str());
    return out.has_value();
  };
  auto build = Clock::now();
  for (int r = 0; r < rounds; r++) {
    std::vector<ApplyWrite> ws;
    for (int c = 0; c < kCollections; c++) add(ws, kTarget, c, r);
    if (r % 10 == 0) {
      for (int i = 0; i < mixed; i++) other(ws, r);
    }
    if (!commit(std::move(ws))) return 1;
    ws = {};
    for (int i = 0; i < others_per_round; i++) other(ws, r);
    if (!commit(std::move(ws))) return 1;
    if (pgc != nullptr && (r % 50 == 49 || r == rounds - 1)) {
      if (!Copy(pgc, "records", rec_rows) || !Copy(pgc, "history", hist_rows) ||
          !Copy(pgc, "changes", change_rows)) {
        return 1;
      }
    }
  }
  printf("built %llu changes (%d about the purged player) in %.1f s\n",
         static_cast<unsigned long long>(total), rounds * kCollections, Seconds(build));

  auto t = Clock::now();
  korvane::engine::PurgeResult r = eng.PurgePlayer(Player(kTarget));
  double ours = Seconds(t);
  if (r.err) {
    fprintf(stderr, "purge: %s\n", r.err.Message().c_str());
    return 1;
  }
  printf("korvane purge: %.3f s (%u records, %llu history entries, %llu changes)\n", ours,
         r.records, static_cast<unsigned long long>(r.history_entries),
         static_cast<unsigned long long>(r.changes));

  if (pgc != nullptr) {
    Exec(pgc, "VACUUM ANALYZE");
    const std::string p = "'\\x" + platform::text::Hex(Player(kTarget)) + "'";
    auto erase = [&](const char* label) {
      // Kept to be put back for the next run.
      Exec(pgc, "CREATE TABLE kept_r AS SELECT * FROM records WHERE player = " + p +
                    "; CREATE TABLE kept_h AS SELECT * FROM history WHERE player = " + p +
                    "; CREATE TABLE kept_c AS SELECT * FROM changes WHERE player = " + p);
      auto s = Clock::now();
      bool ok = Exec(pgc, "BEGIN; DELETE FROM records WHERE player = " + p +
                              "; DELETE FROM history WHERE player = " + p +
                              "; DELETE FROM changes WHERE player = " + p + "; COMMIT");
      double secs = Seconds(s);
      printf("postgres delete, %s: %.3f s%s (korvane %.2fx of it)\n", label, secs,
             ok ? "" : " (failed)", ours / secs);
      Exec(pgc,
           "INSERT INTO records SELECT * FROM kept_r; INSERT INTO history SELECT * FROM kept_h; "
           "INSERT INTO changes SELECT * FROM kept_c; DROP TABLE kept_r, kept_h, kept_c");
      return secs;
    };
    erase("changes unindexed on the player");
    Exec(pgc, "CREATE INDEX changes_player ON changes (player); ANALYZE changes");
    erase("changes indexed on the player");
    PQfinish(pgc);
    pg.Stop();
  }
  (void)db->get()->Close();
  if (made) std::filesystem::remove_all(dir);
  return 0;
}
