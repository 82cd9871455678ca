// A collection rollback of 10,000 changed records beside PostgreSQL 15, in one run: the dry run
// (records planned per second) and the applied one (records changed per second, each a synced
// one-write transaction through the coordinator), beside PostgreSQL applying the same 10,000
// updates as separate synced transactions from one client over its Unix socket.
//
//   rollback_bench [--dir=DIR] [--records=N] [--peers=0|1]
//
// DIR (default: a new directory under the current one) is removed at the end.
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/flags.h"
#include "bench/temp_dir.h"
#include "internal/catalog/catalog.h"
#include "internal/coord/coordinator.h"
#include "internal/engine/engine.h"
#include "internal/rollback/service.h"
#include "internal/storage/db.h"
#include "platform/testutil/postgres.h"

namespace {

namespace pb = korvane::v1;
using korvane::engine::Actor;
using korvane::engine::ApplyWrite;
using Clock = std::chrono::steady_clock;

// Builds a two-version history in an embedded engine, rolls it back through the rollback service
// and times that against PostgreSQL. The engine first runs on a clock that main sets by hand, so
// one pass over the records can be dated two hours ago and the next one hour ago. It then moves to
// wall time, and one request is run twice, planning before applying. The rollback's writes go from
// the service through an adapter to the coordinator. PostgreSQL last repeats the same change, v
// from 1 back to 0, on a table of its own.
constexpr int64_t kHourMs = 3600000;

// Epoch time, because record times and the rollback's target are dates; elapsed times use the
// steady Clock, which a change of the system time cannot bend.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The rollback's writes through the coordinator, as the server makes them.
class Writes final : public korvane::rollback::Coordinator {
 public:
  // The coordinator is borrowed and must outlive this object.
  explicit Writes(korvane::coord::Coordinator* c) : c_(c) {}
  platform::Error TransactBy(const Actor& actor, const pb::TransactRequest& req) override {
    auto r = c_->TransactBy(actor, req);
    return r ? platform::Error() : r.error();
  }

 private:
  korvane::coord::Coordinator* c_;
};

// The message belongs to the result, so it is printed before PQclear. With several statements in
// one string, the result is that of the last one run.
bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fprintf(stderr, "postgres: %s", PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int records = 10000;
  int peers = 1;
  bench::FlagSet flags;
  flags.String("dir", &dir);
  flags.Int("records", &records);
  flags.Int("peers", &peers);
  flags.Parse(argc, argv);
  // Only a directory made here is deleted at the end; one given with --dir stays.
  bool made = dir.empty();
  if (made) dir = bench::MakeTempDir("rollback_bench");
  if (dir.empty()) return 1;

  auto db = korvane::storage::DB::Open(dir + "/db", {});
  if (!db) return 1;
  auto cat = korvane::catalog::Catalog::Load(db->get());
  if (!cat || !(*cat)->Ensure("bench", "world", pb::COLLECTION_KIND_GLOBAL, nullptr)) return 1;
  // Two hours ago every record is made, an hour ago every one changes; the rollback goes back
  // to between the two.
  const int64_t now = WallMs();
  // Starts a minute before the first pass, so the engine's time only moves forward. The engine
  // reads this variable by reference: assigning it sets the date of the writes that follow.
  int64_t clock = now - 2 * kHourMs - 60000;
  auto opened =
      korvane::engine::Engine::Open(db->get(), cat->get(), {.now_ms = [&clock] { return clock; }});
  if (!opened) return 1;
  korvane::engine::Engine& eng = **opened;
  // Sets v on every record at one time, in batches of up to 1000: 2500 records give 1000, 1000 and
  // 500. Stops at the first batch that fails.
  auto write_all = [&](int64_t at, int v) {
    clock = at;
    for (int from = 0; from < records; from += 1000) {
      std::vector<ApplyWrite> ws;
      for (int i = from; i < std::min(records, from + 1000); i++) {
        ApplyWrite w;
        w.ref.set_namespace_("bench");
        w.ref.set_collection("world");
        w.ref.set_id("r" + std::to_string(i));
        pb::Operation* op = w.ops.Add();
        op->set_field("v");
        op->mutable_set()->set_long_value(v);
        ws.push_back(std::move(w));
      }
      if (!eng.ApplyMany(Actor{"t1", "writer"}, std::move(ws))) return false;
    }
    return true;
  };
  if (!write_all(now - 2 * kHourMs, 0) || !write_all(now - kHourMs, 1)) return 1;
  clock = now;
  eng.SetClock(WallMs);

  // Declared in order of dependence: svc points to writes and writes to coord, so destruction in
  // reverse leaves no pointer dangling.
  korvane::coord::Coordinator coord(&eng, nullptr, nullptr);
  Writes writes(&coord);
  korvane::rollback::Service svc(&eng, &writes, nullptr);
  pb::RollbackRequest req;
  // 90 minutes ago lies between the passes at 120 and 60, when v was 0, so every record has a
  // change to undo.
  req.set_to_time(now - 90 * 60000);
  req.set_namespace_("bench");
  req.set_collection("world");
  auto run = [&](bool apply, const char* what) {
    req.set_apply(apply);
    pb::RollbackProgress last;
    auto s = Clock::now();
    platform::Error err = svc.Run(platform::sync::Context::Background(), Actor{"t2", "admin"}, req,
                                  [&](const pb::RollbackProgress& p) {
                                    // Each report replaces the one before, so the figures printed
                                    // are those of the last.
                                    last = p;
                                    return platform::Error();
                                  });
    double secs = Seconds(s);
    // A dry run changes nothing, so its rate counts the records it would change.
    uint64_t n = apply ? last.records_changed() : last.records_to_change();
    printf("korvane rollback %s: %llu of %llu records in %.3f s, %.0f records/s%s\n", what,
           static_cast<unsigned long long>(n),
           static_cast<unsigned long long>(last.records_checked()), secs, n / secs,
           err ? (" (failed: " + err.Message() + ")").c_str() : "");
    return n / secs;
  };
  // Must come before the applied run, which undoes the changes this one has to find.
  run(false, "dry run (planned)");
  double applied = run(true, "applied (changed)");

  if (peers != 0) {
    platform::testutil::Postgres pg;
    PGconn* c = nullptr;
    if (pg.Start(dir + "/pg")) c = pg.Connect(true);
    if (c == nullptr) {
      fprintf(stderr, "postgres did not start; running without it\n");
    } else {
      // Rows start at v 1, as the records stood before the rollback. generate_series includes its
      // upper bound, hence records - 1: 10000 gives r0 to r9999.
      Exec(c,
           "CREATE TABLE world (id text PRIMARY KEY, data jsonb); INSERT INTO world SELECT 'r' "
           "|| i, '{\"v\": 1}' FROM generate_series(0, " +
               std::to_string(records - 1) + ") i");
      PGresult* p =
          PQprepare(c, "up", "UPDATE world SET data = '{\"v\": 0}' WHERE id = $1", 1, nullptr);
      PQclear(p);
      auto s = Clock::now();
      int ok = 0;
      for (int i = 0; i < records; i++) {
        std::string id = "r" + std::to_string(i);
        const char* params[] = {id.c_str()};
        // Outside a BEGIN block each execution is its own transaction, and the call waits for its
        // result before the next begins.
        PGresult* r = PQexecPrepared(c, "up", 1, params, nullptr, nullptr, 0);
        ok += PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
      }
      double secs = Seconds(s);
      // Above 1 the rollback was faster: 3000 records/s against 1500 updates/s prints 2.00x.
      printf("postgres: %d synced updates in %.3f s, %.0f/s (korvane applied %.2fx of it)\n", ok,
             secs, ok / secs, applied / (ok / secs));
      PQfinish(c);
    }
  }
  (void)db->get()->Close();
  if (made) std::filesystem::remove_all(dir);
  return 0;
}
