// Bulk import of a new player collection, from BeginImport to the return of CommitImport (all
// records readable), beside the same records written through ApplyMany batches of 1000 on the
// same store and beside PostgreSQL's COPY FROM STDIN into a table with a primary key and two
// B-tree indexes (indexes made before or after the copy, the faster counted). Records: UUID
// keys, six fields of 8 to 64 bytes (two of them indexed numbers), 1% with a 4 KiB field stored
// apart; sent by 4 clients in calls of 5000. The import runs once with every run in memory and
// once with a 64 MiB budget, its runs spilling to files; then a global collection's import of
// --global records against ApplyMany of the same records. The engine is called in-process.
//
//   import_bench [--records N] [--global N] [--applymany N] [--dir DIR] [--only mem|spill|global]
//
// --only runs that import alone, without peers: for profiling.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/temp_dir.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/storage/db.h"
#include "platform/text/text.h"

#ifdef KORVANE_HAVE_PQ
#include <libpq-fe.h>

#include "platform/testutil/postgres.h"
#endif

namespace {

namespace pb = korvane::v1;
using korvane::engine::ApplyWrite;
using korvane::engine::Engine;
using Clock = std::chrono::steady_clock;

// Builds one vector of records from a fixed seed and replays it into each target, so the figures
// rest on the same data. Open fills a Store with database, catalog, index manager and a first
// engine; StartEngine then swaps in an engine with another import budget and has to run before the
// import it is meant for. Import, ApplyMany and Copy each spread the records over kClients
// threads, join them and return records per second, with 0 standing for a failure. Row and the
// exit status read that 0, while Status and ResetPeak bracket the player imports to give their
// memory figures.
constexpr int kClients = 4;
constexpr size_t kCall = 5000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident and peak resident memory in bytes; the peak can be reset to the current value.
int64_t Status(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The match is anchored at the start of the line, and atoll skips the blanks after the field
    // name and stops before the unit. The kernel reports kB, so "VmRSS:  2048 kB" gives 2048 *
    // 1024 = 2097152. A field that is not found gives 0.
    if (line.rfind(field, 0) == 0) return atoll(line.c_str() + strlen(field)) * 1024;
  }
  return 0;
}
// The temporary stream is flushed and closed at the end of the statement, so the reset has been
// asked for before the function returns. A refused write is not reported.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Rec {
  std::string key;
  int64_t score;
  int32_t level;
  std::string text[4];
  // Only a flag: WriteOf and Copy build the large value when they send the record, which keeps
  // these values out of the memory held by the vector.
  bool blob;
};

// The same n and seed give the same records. Text lengths are 8 plus 0 to 56, so 8 to 64 bytes.
// Scores and levels repeat: a million records over 100 levels put about 10000 on each level, which
// gives the indexes many equal values.
std::vector<Rec> Make(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Rec> out(n);
  for (Rec& r : out) {
    r.key.resize(16);
    for (char& c : r.key) c = static_cast<char>(rng());
    r.score = static_cast<int64_t>(rng() % 1000000);
    r.level = static_cast<int32_t>(rng() % 100);
    for (std::string& t : r.text) t.assign(8 + rng() % 57, static_cast<char>('a' + rng() % 26));
    r.blob = rng() % 100 == 0;
  }
  return out;
}

// The 16 raw key bytes go in as the player, but a global record's id is their hex form, 32
// characters. A record carries six set operations, or seven when it has the blob.
ApplyWrite WriteOf(const Rec& r, const char* coll, bool global) {
  ApplyWrite w;
  w.ref.set_namespace_("bench");
  w.ref.set_collection(coll);
  if (global) {
    w.ref.set_id(platform::text::Hex(r.key));
  } else {
    w.ref.set_player(r.key);
  }
  auto set = [&](const char* f) {
    pb::Operation* op = w.ops.Add();
    op->set_field(f);
    return op->mutable_set();
  };
  set("score")->set_long_value(r.score);
  set("level")->set_int_value(r.level);
  const char* names[4] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; i++) set(names[i])->set_string_value(r.text[i]);
  if (r.blob) set("blob")->set_bytes_value(std::string(4096, 'z'));
  return w;
}

// Writes only the bulk-import commit's log line, to stderr.
class CommitLines final : public platform::logging::Logger {
 public:
  bool Enabled(platform::logging::Level) const override { return true; }
  void Log(platform::logging::Level, std::string_view msg,
           std::span<const platform::logging::Attr> attrs) override {
    // Enabled accepts every level, so this comparison is the only filter. It goes by the exact
    // message text: if the engine words that message differently, the line silently disappears
    // from the output.
    if (msg != "bulk import commit") return;
    std::string line = "  bulk import commit:";
    for (const auto& a : attrs) line += " " + std::string(a.key) + "=" + a.value;
    std::lock_guard<std::mutex> l(mu_);
    fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  std::mutex mu_;
};

// Members are destroyed in reverse order, so the engine goes first and the database last. The
// engine is opened on raw pointers to the other three, so keep this order when adding members.
struct Store {
  std::unique_ptr<korvane::storage::DB> db;
  std::unique_ptr<korvane::catalog::Catalog> cat;
  std::unique_ptr<korvane::index::Manager> idx;
  std::unique_ptr<Engine> eng;
};

// A new engine over the store's database whose imports hold up to import_memory in runs.
bool StartEngine(Store* s, int64_t import_memory) {
  // The old engine is stopped and destroyed before the new one opens, so two engines never share
  // the store's database. If the opening fails, eng stays null and the caller must not use it.
  if (s->eng) s->eng->Stop();
  s->eng.reset();
  auto eng = Engine::Open(s->db.get(), s->cat.get(),
                          {.indexes = s->idx.get(),
                           .slow_write = std::chrono::nanoseconds(1),
                           .slow_write_log = std::make_shared<CommitLines>(),
                           .import_memory = import_memory});
  if (!eng) return false;
  s->eng = std::move(*eng);
  return true;
}

// The steps depend on each other: the catalog is read from the database, the collections are
// ensured in it, and only then is the index manager loaded from that catalog. Any failing step
// returns false and leaves the Store partly filled.
bool Open(const std::string& dir, Store* s) {
  korvane::storage::Options o;
  o.cache_bytes = int64_t{128} << 20;
  auto db = korvane::storage::DB::Open(dir, o);
  if (!db) return false;
  s->db = std::move(*db);
  auto cat = korvane::catalog::Catalog::Load(s->db.get());
  if (!cat) return false;
  s->cat = std::move(*cat);
  pb::Schema schema;
  auto field = [&](const char* n, pb::FieldType t, bool indexed) {
    auto* f = schema.add_fields();
    f->set_name(n);
    f->set_type(t);
    f->set_indexed(indexed);
  };
  field("score", pb::FIELD_TYPE_LONG, true);
  field("level", pb::FIELD_TYPE_INT, true);
  for (const char* n : {"a", "b", "c", "d"}) field(n, pb::FIELD_TYPE_STRING, false);
  field("blob", pb::FIELD_TYPE_BYTES, false);
  // Each player run gets a collection of its own, so no run meets records that another has
  // written, although all of them send the same keys.
  for (const char* c : {"mem", "spill", "many"}) {
    if (!s->cat->Ensure("bench", c, pb::COLLECTION_KIND_PLAYER, &schema)) return false;
  }
  for (const char* c : {"gimport", "gmany"}) {
    if (!s->cat->Ensure("bench", c, pb::COLLECTION_KIND_GLOBAL, nullptr)) return false;
  }
  auto idx = korvane::index::Manager::Load(s->db.get(), *s->cat, nullptr);
  if (!idx) return false;
  s->idx = std::move(idx->manager);
  // This engine only completes the Store; main replaces it through StartEngine with a real budget
  // before the first import.
  return StartEngine(s, 0);
}

// The import of recs into coll by kClients clients; records per second, or 0 on a failure.
double Import(Engine& eng, const std::vector<Rec>& recs, const char* coll, bool global) {
  korvane::engine::Actor actor{"bench", "bench"};
  auto start = Clock::now();
  auto id = eng.BeginImport(actor, "bench", coll);
  if (!id) {
    fprintf(stderr, "begin: %s\n", id.error().Message().c_str());
    return 0;
  }
  auto begun = Clock::now();
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> in_calls_ns{0};  // summed over the clients
  std::vector<std::thread> ts;
  for (int t = 0; t < kClients; t++) {
    ts.emplace_back([&] {
      // Each fetch_add hands a client a range of its own. With 12000 records the ranges start at
      // 0, 5000 and 10000, the last holding 2000 records; a client that draws 15000 or more is
      // done.
      for (size_t from; (from = next.fetch_add(kCall)) < recs.size();) {
        std::vector<ApplyWrite> ws;
        for (size_t i = from; i < std::min(recs.size(), from + kCall); i++) {
          ws.push_back(WriteOf(recs[i], coll, global));
        }
        // The clock starts after the writes have been built, so in_calls_ns holds only time inside
        // the engine. Being summed over four clients, it can reach four times the wall time: up to
        // 8 s for a 2 s phase.
        auto call = Clock::now();
        auto r = eng.ImportRecords(*id, actor, std::move(ws));
        in_calls_ns +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call).count();
        if (!r) {
          fprintf(stderr, "import: %s\n", r.error().Message().c_str());
          failed = true;
          return;
        }
      }
    });
  }
  // The threads use this function's locals by reference, so they must be joined before it goes on
  // to commit or return.
  for (auto& t : ts) t.join();
  auto commit = Clock::now();
  auto n = eng.CommitImport(*id, actor);
  fprintf(stderr,
          "  %s: begin %.1f ms, batch calls %.3f s (clients in ImportRecords %.3f s, summed), "
          "commit %.3f s\n",
          coll, Seconds(begun - start) * 1e3, Seconds(commit - begun),
          static_cast<double>(in_calls_ns.load()) / 1e9, Seconds(Clock::now() - commit));
  if (failed || !n) {
    if (!n) fprintf(stderr, "commit: %s\n", n.error().Message().c_str());
    return 0;
  }
  // The numerator is the count returned by the commit, not recs.size(), and the time runs from
  // before BeginImport, so beginning, batch calls and commit all weigh on the rate.
  return static_cast<double>(*n) / Seconds(Clock::now() - start);
}

double ApplyMany(Engine& eng, const std::vector<Rec>& recs, size_t n, const char* coll,
                 bool global) {
  // Only the first n records are written, and n must not exceed recs.size() because the loop
  // indexes recs up to n. As in Import, building the writes falls inside the measured time.
  auto start = Clock::now();
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kClients; t++) {
    ts.emplace_back([&] {
      for (size_t from; (from = next.fetch_add(1000)) < n;) {
        std::vector<ApplyWrite> ws;
        for (size_t i = from; i < std::min(n, from + 1000); i++) {
          ws.push_back(WriteOf(recs[i], coll, global));
        }
        if (!eng.ApplyMany({}, std::move(ws))) failed = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) return 0;
  return static_cast<double>(n) / Seconds(Clock::now() - start);
}

#ifdef KORVANE_HAVE_PQ
using platform::testutil::Exec;
// COPY of the rows by kClients connections into a fresh table; indexes before or after.
double Copy(const platform::testutil::Postgres& pg, const std::vector<Rec>& recs, bool after) {
  PGconn* c = pg.Connect();
  if (c == nullptr) return 0;
  const char* idx = "CREATE INDEX ON players (score); CREATE INDEX ON players (level)";
  // Dropping the table lets Copy run repeatedly on the same server. This setup is not timed: with
  // after false the indexes are created here on an empty table, and the timed part pays for
  // keeping them up to date row by row.
  bool ok = Exec(c, "DROP TABLE IF EXISTS players") &&
            Exec(c,
                 "CREATE TABLE players (id uuid PRIMARY KEY, score bigint, level int, a text, b "
                 "text, c text, d text, blob bytea)") &&
            (after || Exec(c, idx));
  if (!ok) return 0;
  auto start = Clock::now();
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  // Rounded up so that no record is left over: 10 records give shares of 3, 3, 3 and 1. With 5
  // records the share is 2 and the last client starts at 6, past the end, so it sends no rows.
  size_t share = (recs.size() + kClients - 1) / kClients;
  for (int t = 0; t < kClients; t++) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      PGconn* k = pg.Connect();
      PGresult* r = PQexec(k, "COPY players FROM STDIN");
      bool good = PQresultStatus(r) == PGRES_COPY_IN;
      PQclear(r);
      std::string rows;
      for (size_t i = t * share; good && i < std::min(recs.size(), (t + 1) * share); i++) {
        const Rec& x = recs[i];
        // Hex digits, decimal numbers and lowercase letters never contain a tab, newline or
        // backslash, so these fields need no COPY escaping.
        rows += platform::text::Hex(x.key) + "\t" + std::to_string(x.score) + "\t" +
                std::to_string(x.level);
        for (const std::string& s : x.text) rows += "\t" + s;
        // The literal sends two backslashes and an x, which COPY's text format reads as \x, the
        // prefix of hex bytea. The 8192 digits make 4096 bytes, the size WriteOf uses; \N is NULL.
        rows += x.blob ? "\t\\\\x" + std::string(8192, 'a') : "\t\\N";
        rows += "\n";
        // Rows are sent in pieces of a little over 1 MiB, which bounds each client's buffer; the
        // remainder goes out after the loop.
        if (rows.size() > (1 << 20)) {
          good = PQputCopyData(k, rows.data(), static_cast<int>(rows.size())) == 1;
          rows.clear();
        }
      }
      if (good && !rows.empty()) {
        good = PQputCopyData(k, rows.data(), static_cast<int>(rows.size())) == 1;
      }
      good = good && PQputCopyEnd(k, nullptr) == 1;
      // The server's verdict on the COPY, such as a duplicate id, arrives only with these results,
      // which libpq requires to be read until null.
      while ((r = PQgetResult(k)) != nullptr) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK) good = false;
        PQclear(r);
      }
      if (!good) {
        fprintf(stderr, "copy: %s", PQerrorMessage(k));
        failed = true;
      }
      PQfinish(k);
    });
  }
  for (auto& t : ts) t.join();
  // Building the indexes afterwards belongs to the cost of this variant, so it happens before the
  // rate is computed.
  if (after && !Exec(c, idx)) failed = true;
  double rate = static_cast<double>(recs.size()) / Seconds(Clock::now() - start);
  PQfinish(c);
  return failed ? 0 : rate;
}
#endif

void Row(const char* what, double ours, double peer, const char* peer_name) {
  // A peer of 0 means that it failed or was not measured; the row then shows only our figure. A
  // ratio above 1 means ours is faster.
  if (peer > 0) {
    printf("%-52s %10.0f rec/s   %-22s %10.0f rec/s   ratio %.2f\n", what, ours, peer_name, peer,
           ours / peer);
  } else {
    printf("%-52s %10.0f rec/s\n", what, ours);
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = 1000000, global = 100000, applymany = 200000;
  std::string dir, only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--records") {
      records = strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--global") {
      global = strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--applymany") {
      applymany = strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--only") {
      only = argv[i + 1];
    } else {
      fprintf(stderr,
              "usage: %s [--records N] [--global N] [--applymany N] [--dir DIR] "
              "[--only mem|spill|global]\n",
              argv[0]);
      return 2;
    }
  }
  // Only a directory made here is removed at the end; one given with --dir stays.
  bool own = dir.empty();
  if (own) dir = bench::MakeTempDir("import-bench");
  std::vector<Rec> recs = Make(records, 1);
  // ApplyMany indexes recs directly, so its count may not exceed the records made.
  applymany = std::min(applymany, records);
  Store s;
  if (!Open(dir + "/store", &s)) return 1;
  if (!only.empty()) {
    int64_t rss0 = Status("VmRSS:");
    if (!StartEngine(&s, only == "spill" ? int64_t{64} << 20 : int64_t{8} << 30)) return 1;
    bool g = only == "global";
    if (g) recs.resize(std::min(global, records));
    double rate = Import(*s.eng, recs, g ? "gimport" : only.c_str(), g);
    printf("bulk import (%s) of %zu records: %.0f rec/s, peak RSS growth %.0f MiB, kept %.0f MiB\n",
           only.c_str(), recs.size(), rate,
           static_cast<double>(Status("VmHWM:") - rss0) / (1 << 20),
           static_cast<double>(Status("VmRSS:") - rss0) / (1 << 20));
    s.eng.reset();
    (void)s.db->Close();
    if (own) std::filesystem::remove_all(dir);
    return rate > 0 ? 0 : 1;
  }

  ResetPeak();
  int64_t rss0 = Status("VmRSS:");
  // The 8 GiB budget is far above the data at the default count: even with every text at 64 bytes,
  // a million records hold roughly 325 MB of field data.
  if (!StartEngine(&s, int64_t{8} << 30)) return 1;
  double mem = Import(*s.eng, recs, "mem", false);
  int64_t peak_mem = Status("VmHWM:") - rss0;
  // What stays resident once the import has ended (mostly the leaderboards' entries) against
  // the peak: the difference is what the import itself held.
  int64_t kept_mem = Status("VmRSS:") - rss0;
  // Peak and baseline are taken anew, so that the first import's peak is not counted for the
  // second.
  ResetPeak();
  rss0 = Status("VmRSS:");
  if (!StartEngine(&s, int64_t{64} << 20)) return 1;
  double spill = Import(*s.eng, recs, "spill", false);
  int64_t peak_spill = Status("VmHWM:") - rss0;
  int64_t kept_spill = Status("VmRSS:") - rss0;
  double many = ApplyMany(*s.eng, recs, applymany, "many", false);

  double copy = 0;
  const char* copy_how = "";
#ifdef KORVANE_HAVE_PQ
  platform::testutil::Postgres pg;
  if (pg.Start(dir + "/pg")) {
    // The two copies run one after the other, each on a fresh table. A failed one returns 0 and so
    // loses to the other in the max below.
    double before = Copy(pg, recs, false), after = Copy(pg, recs, true);
    copy = std::max(before, after);
    copy_how = after > before ? "COPY, indexes after" : "COPY, indexes before";
    pg.Stop();
  } else {
    fprintf(stderr, "postgres did not start; no COPY figure\n");
  }
#endif
  printf("import of %zu player records, %d clients, calls of %zu\n", records, kClients, kCall);
  Row("bulk import, runs in memory", mem, copy, copy_how);
  Row("bulk import, runs in memory (vs ApplyMany of 1000)", mem, many, "ApplyMany");
  Row("bulk import, 64 MiB budget (vs in memory)", spill, mem, "in memory");
  printf("peak RSS growth: in memory %.0f MiB, with the 64 MiB budget %.0f MiB\n",
         static_cast<double>(peak_mem) / (1 << 20), static_cast<double>(peak_spill) / (1 << 20));
  printf("RSS growth kept after the commit: in memory %.0f MiB, with the 64 MiB budget %.0f MiB\n",
         static_cast<double>(kept_mem) / (1 << 20), static_cast<double>(kept_spill) / (1 << 20));

  std::vector<Rec> grecs(recs.begin(), recs.begin() + std::min(global, records));
  // The engine still has the 64 MiB budget here, whereas --only global runs with 8 GiB, so the two
  // figures are not directly comparable.
  double gimport = Import(*s.eng, grecs, "gimport", true);
  double gmany = ApplyMany(*s.eng, grecs, grecs.size(), "gmany", true);
  Row("global collection: bulk import (vs ApplyMany)", gimport, gmany, "ApplyMany");

  // The engine goes before the database it works on is closed.
  s.eng.reset();
  (void)s.db->Close();
  if (own) std::filesystem::remove_all(dir);
  // Only the two player imports decide the exit status; a failed ApplyMany, COPY or global import
  // shows just in the printed figures.
  return mem > 0 && spill > 0 ? 0 : 1;
}
