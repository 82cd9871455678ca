// The bulk-import mode of the kill -9 loop. Each cycle's child opens a fresh store, begins the
// import of a new player collection with an indexed field, sends 20,000 records in four calls
// under a small memory budget (so runs spill to files and merge), and commits, printing a line
// at each stage; it is killed at a random moment between opening and a little after the
// commit. The parent reopens the store and checks that the collection is empty or whole: no
// record or every one, each with its history entry, hour mark and index entry, one imported
// change-log entry exactly when the records are there, every record once the commit was
// acknowledged, and no import directory left.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/kill_child.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "internal/storage/storagepb/storage.pb.h"

namespace {

namespace pb = korvane::v1;
namespace keys = korvane::keys;
using korvane::engine::Engine;

// The parent compares its counts with this number, and the child sends kRecords / kPerCall calls,
// so kPerCall must divide it evenly: 20000 / 5000 = 4. A remainder would never be sent, and no
// cycle could count as whole.
constexpr int kRecords = 20000;
constexpr int kPerCall = 5000;

// Writes straight to the descriptor, with no buffer in the process that a kill would lose. A short
// or failed write ends the child with its own exit code.
void Line(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

// Each member is built on raw pointers to ones above it. Members are destroyed in reverse order,
// so the engine goes first and the database last; keep this order.
struct Opened {
  std::unique_ptr<korvane::storage::DB> db;
  std::unique_ptr<korvane::catalog::Catalog> cat;
  std::unique_ptr<korvane::index::Manager> idx;
  std::unique_ptr<Engine> eng;
};

// import_memory: as the engine's option.
bool Open(const std::string& dir, Opened* o, int64_t import_memory = 0) {
  // Used by child and parent alike. On false, o may be partly filled, and both callers give up
  // then.
  auto db = korvane::storage::DB::Open(dir, {});
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return false;
  }
  o->db = std::move(*db);
  auto cat = korvane::catalog::Catalog::Load(o->db.get());
  if (!cat) return false;
  o->cat = std::move(*cat);
  pb::Schema s;
  auto* f = s.add_fields();
  f->set_name("score");
  f->set_type(pb::FIELD_TYPE_LONG);
  f->set_indexed(true);
  // Declared before the index manager loads from the catalog, so that the manager finds the
  // indexed score field there. The parent declares the same schema again on reopening.
  if (!o->cat->Ensure("crash", "stats", pb::COLLECTION_KIND_PLAYER, &s)) return false;
  auto idx = korvane::index::Manager::Load(o->db.get(), *o->cat, nullptr);
  if (!idx) return false;
  o->idx = std::move(idx->manager);
  auto eng = Engine::Open(o->db.get(), o->cat.get(),
                          {.indexes = o->idx.get(), .import_memory = import_memory});
  if (!eng) return false;
  o->eng = std::move(*eng);
  return true;
}

// Monotonic, so a step of the wall clock cannot distort the measured span.
int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Runs until it is killed; the exit codes tell which step failed. The seed fixes the records,
// while the moment of the kill still varies.
[[noreturn]] void Child(const std::string& dir, int out, uint64_t seed) {
  Opened o;
  if (!Open(dir, &o, 256 << 10)) _exit(4);
  int64_t start = NowUs();
  Line(out, "opened\n");
  korvane::engine::Actor actor{"crash", "crash"};
  auto id = o.eng->BeginImport(actor, "crash", "stats");
  if (!id) _exit(5);
  std::mt19937_64 rng(seed);
  for (int c = 0; c < kRecords / kPerCall; c++) {
    std::vector<korvane::engine::ApplyWrite> ws;
    for (int i = 0; i < kPerCall; i++) {
      korvane::engine::ApplyWrite w;
      // The parent expects kRecords different players. The last byte repeats every 256 records (i
      // = 0 and i = 256 both give 0), so within a call it is the 15 random bytes before it that
      // keep the keys apart.
      std::string p(16, '\0');
      for (char& ch : p) ch = static_cast<char>(rng());
      p[15] = static_cast<char>(i);  // distinct across the calls' random bytes
      w.ref.set_namespace_("crash");
      w.ref.set_collection("stats");
      w.ref.set_player(p);
      pb::Operation* op = w.ops.Add();
      op->set_field("score");
      // Every record sets a score, which is why the parent can expect as many index entries as
      // records.
      op->mutable_set()->set_long_value(static_cast<int64_t>(rng() % 100000));
      pb::Operation* pad = w.ops.Add();
      pad->set_field("pad");
      pad->mutable_set()->set_string_value(std::string(rng() % 200, 'p'));
      ws.push_back(std::move(w));
    }
    auto r = o.eng->ImportRecords(*id, actor, std::move(ws));
    if (!r) _exit(6);
  }
  // Printed before the call, so that a kill inside CommitImport can be told from an earlier one.
  // Without the later line the outcome is open, and the parent accepts either empty or whole.
  Line(out, "committing\n");
  auto n = o.eng->CommitImport(*id, actor);
  if (!n) _exit(7);
  Line(out, "committed " + std::to_string(*n) + " " + std::to_string(NowUs() - start) + "\n");
  // Stays alive without closing the store, so that a kill after the commit also meets an open
  // database.
  for (;;) pause();
}

}  // namespace

int ImportCrashLoop(const std::string& dir, int cycles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  int64_t span_us = 3000000;  // until the first commit is measured
  int64_t empty = 0, whole = 0, partial = 0, lost = 0, left_dirs = 0;
  int64_t stage_counts[3] = {0, 0, 0};
  for (int c = 0; c < cycles; c++) {
    std::string cdir = dir + "/store";
    std::filesystem::remove_all(cdir);
    std::filesystem::create_directories(cdir);
    uint64_t child_seed = rng();
    std::string printed;
    // Reaches a tenth past the span, so that some kills land after the commit: a span of 800,000
    // us gives delays from 0 to 880,000 us. The added 1 keeps the modulus above zero.
    auto delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(span_us * 11 / 10 + 1));
    if (!RunChildAndKill([&](int fd) { Child(cdir, fd, child_seed); }, delay, c, printed,
                         "opened\n")) {
      return 1;
    }
    bool committed = false;
    // The trailing space and the ending keep this from matching the "committing" line.
    size_t at = printed.find("committed ");
    if (at != std::string::npos) {
      committed = true;
      long long n = 0, us = 0;
      // Only cycle 0 sets the span; if its kill came before this line was printed, the starting 3
      // s stay for the whole run.
      if (sscanf(printed.c_str() + at, "committed %lld %lld", &n, &us) == 2 && c == 0) span_us = us;
    }
    stage_counts[committed ? 2 : printed.find("committing") != std::string::npos ? 1 : 0]++;

    Opened o;
    if (!Open(cdir, &o)) return 1;
    // Looked at only after Open, since a kill in the middle of an import may well leave files
    // behind; what counts is what remains once the engine has started.
    if (std::filesystem::exists(cdir + "/import")) left_dirs++;
    // Counts the keys that start with one prefix byte, from prefix up to but not including prefix
    // + 1. A failed scan gives -1, which matches neither empty nor whole and so shows up as
    // partial.
    auto in = [&](char prefix) -> int64_t {
      std::string lo(1, prefix), hi(1, static_cast<char>(prefix + 1));
      auto kv = o.db->Scan(lo, hi, 0);
      return kv ? static_cast<int64_t>(kv->size()) : -1;
    };
    int64_t recs = in(keys::kRecords), hist = in(keys::kHistory), hours = in(keys::kHistoryHours),
            index = in(keys::kIndex);
    int64_t imported = 0;
    auto changes =
        o.db->Scan(std::string(1, keys::kChanges), std::string(1, keys::kChanges + 1), 0);
    if (!changes) return 1;
    for (const auto& kv : *changes) {
      korvane::storage::v1::StoredChange ch;
      if (!korvane::storage::Decode(kv.value, ch) && ch.imported() > 0) imported++;
    }
    bool is_empty = recs == 0 && hist == 0 && hours == 0 && index == 0 && imported == 0;
    // All five must agree: 20,000 records with 19,999 index entries is partial. The change log
    // holds one entry for the import as a whole, not one per call.
    bool is_whole = recs == kRecords && hist == kRecords && hours == kRecords &&
                    index == kRecords && imported == 1;
    if (is_empty) empty++;
    if (is_whole) whole++;
    if (!is_empty && !is_whole) {
      partial++;
      fprintf(stderr,
              "cycle %d: records %lld, history %lld, hour marks %lld, index entries %lld, "
              "imported entries %lld\n",
              c, static_cast<long long>(recs), static_cast<long long>(hist),
              static_cast<long long>(hours), static_cast<long long>(index),
              static_cast<long long>(imported));
    }
    // An acknowledged import found empty counts here alone; one found in part counts as partial
    // too.
    if (committed && !is_whole) {
      lost++;
      fprintf(stderr, "cycle %d: the acknowledged commit is not there whole\n", c);
    }
    // The engine works through a raw pointer to the database, so it must be gone before the close.
    o.eng.reset();
    if (platform::Error err = o.db->Close(); err) return 1;
    if ((c + 1) % 25 == 0) {
      fprintf(stderr, "crash_loop: %d cycles, empty %lld, whole %lld, partial %lld\n", c + 1,
              static_cast<long long>(empty), static_cast<long long>(whole),
              static_cast<long long>(partial));
    }
    // Stopping here also keeps the failing store on disk, which the next cycle would delete.
    if (partial + lost + left_dirs > 0) break;
  }
  printf(
      "import: cycles %d, seed %llu, killed before the commit %lld, during it %lld, after it "
      "%lld; collections empty %lld, whole %lld, partial %lld, acknowledged commits lost %lld, "
      "import directories left %lld\n",
      cycles, static_cast<unsigned long long>(seed), static_cast<long long>(stage_counts[0]),
      static_cast<long long>(stage_counts[1]), static_cast<long long>(stage_counts[2]),
      static_cast<long long>(empty), static_cast<long long>(whole), static_cast<long long>(partial),
      static_cast<long long>(lost), static_cast<long long>(left_dirs));
  return partial + lost + left_dirs > 0 ? 1 : 0;
}
