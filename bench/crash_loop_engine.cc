// The record engine's mode of the kill -9 loop: 16 threads write player records through the
// engine, each its own ten records, with synced ApplyBy and ApplyMany calls, and print every
// acknowledged write with its version; a seventeenth thread follows the change feed and prints
// every number it reads. After each kill the parent reopens the engine on the same directory
// and checks that every acknowledged write is there at its version or a later one (the value
// matching at that version), that the durable change number is not below any number read,
// that the feed continues above every number read before, and that a new write's change
// number is new.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/crash_engine_open.h"
#include "bench/kill_child.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/storage/db.h"

namespace {

namespace pb = korvane::v1;
using korvane::engine::ApplyWrite;
using korvane::engine::Engine;

constexpr int kThreads = 16;
constexpr int kRecordsPerThread = 10;
// One record every thread increments, so that its writes queue behind each other's syncs.
constexpr int kHot = kThreads * kRecordsPerThread;

void Line(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

std::string Player(int n) {
  std::string p(16, '\0');
  for (int i = 0; i < 4; i++) p[15 - i] = static_cast<char>(n >> (8 * i));
  return p;
}

pb::RecordRef Ref(int n) {
  pb::RecordRef r;
  r.set_namespace_("crash");
  r.set_collection("players");
  r.set_player(Player(n));
  return r;
}

korvane::record::Operations SetN(int64_t v) {
  korvane::record::Operations ops;
  pb::Operation* op = ops.Add();
  op->set_field("n");
  op->mutable_set()->set_long_value(v);
  pb::Operation* pad = ops.Add();
  pad->set_field("pad");
  pad->mutable_set()->set_string_value(std::string(static_cast<size_t>(v % 700), 'p'));
  return ops;
}

// The collections every child and check works on.
bool OpenEngine(const std::string& dir, bench::OpenEngine* o) {
  return bench::OpenCrashEngine(dir, {{"players", pb::COLLECTION_KIND_PLAYER}}, o);
}

[[noreturn]] void Child(const std::string& dir, int out, uint64_t seen) {
  bench::OpenEngine o;
  if (!OpenEngine(dir, &o)) _exit(4);
  Engine* eng = o.eng.get();
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    uint64_t after = seen;
    for (;;) {
      auto evs = eng->ChangesAfter(after, 200);
      if (!evs) _exit(5);
      for (const pb::ChangeEvent& ev : *evs) {
        if (ev.sequence() <= after) _exit(6);
        after = ev.sequence();
        Line(out, "seq " + std::to_string(after) + "\n");
      }
      auto ctx = platform::sync::Context::WithTimeout(platform::sync::Context::Background(),
                                                      std::chrono::milliseconds(50));
      (void)static_cast<bool>(eng->WaitForChanges(ctx, after));
    }
  });
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      for (int64_t i = 0;; i++) {
        if (i % 4 == 3) {
          std::vector<ApplyWrite> ws;
          std::vector<int> keys;
          int first = static_cast<int>(rng() % kRecordsPerThread);
          for (int k = 0; k < 3; k++) {
            int key = t * kRecordsPerThread + (first + k) % kRecordsPerThread;
            ApplyWrite w;
            w.ref = Ref(key);
            w.ops = SetN(i * 10 + k);
            ws.push_back(std::move(w));
            keys.push_back(key);
          }
          auto outs = eng->ApplyMany(korvane::engine::Actor{}, std::move(ws));
          if (!outs) _exit(7);
          std::string lines;
          for (size_t k = 0; k < keys.size(); k++) {
            if (!(*outs)[k].result) _exit(8);
            lines += "w " + std::to_string(keys[k]) + " " +
                     std::to_string((*outs)[k].result->version) + " " +
                     std::to_string(i * 10 + static_cast<int64_t>(k)) + "\n";
          }
          Line(out, lines);
        } else if (i % 4 == 1) {
          korvane::record::Operations inc;
          pb::Operation* op = inc.Add();
          op->set_field("n");
          op->mutable_increment()->set_long_value(1);
          auto r = eng->Apply(Ref(kHot), inc, 0, std::nullopt);
          if (!r) _exit(9);
          Line(out, "w " + std::to_string(kHot) + " " + std::to_string(r->version) + " " +
                        std::to_string(r->fields.at("n").long_value()) + "\n");
        } else {
          int key = t * kRecordsPerThread + static_cast<int>(rng() % kRecordsPerThread);
          auto r = eng->Apply(Ref(key), SetN(i * 10), 0, std::nullopt);
          if (!r) _exit(9);
          Line(out, "w " + std::to_string(key) + " " + std::to_string(r->version) + " " +
                        std::to_string(i * 10) + "\n");
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

struct Acked {
  uint64_t version = 0;
  int64_t n = 0;
};

}  // namespace

int EngineCrashLoop(const std::string& dir, int cycles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::map<int, Acked> acked;  // by record, the latest acknowledged write
  uint64_t seen = 0;           // the highest change number any feed read
  int64_t checked = 0, lost = 0, bad_versions = 0, bad_numbers = 0, seqs = 0, writes = 0;
  std::filesystem::create_directories(dir);
  for (int c = 0; c < cycles; c++) {
    std::string printed;
    if (!RunChildAndKill([&](int fd) { Child(dir, fd, seen); },
                         std::chrono::microseconds(50000 + rng() % 500000), c, printed)) {
      return 1;
    }
    std::istringstream in(printed);
    std::string kind;
    uint64_t max_seq = seen;
    while (in >> kind) {
      if (kind == "w") {
        int key;
        uint64_t v;
        int64_t n;
        if (!(in >> key >> v >> n)) break;  // a line cut by the kill
        Acked& a = acked[key];
        if (key == kHot) {
          // Threads print the hot record's answers in their own order: the newest counts.
          if (v > a.version) a = Acked{v, n};
        } else {
          if (v <= a.version) bad_versions++;  // versions of one record only grow
          a = Acked{v, n};
        }
        writes++;
      } else if (kind == "seq") {
        uint64_t s;
        if (!(in >> s)) break;
        if (s <= max_seq) bad_numbers++;
        max_seq = s;
        seqs++;
      }
    }

    bench::OpenEngine o;
    if (!OpenEngine(dir, &o)) return 1;
    for (const auto& [key, a] : acked) {
      auto r = o.eng->Get(Ref(key));
      checked++;
      if (!r || !r->has_value() || (*r)->version() < a.version ||
          ((*r)->version() == a.version && (*r)->fields().at("n").long_value() != a.n)) {
        lost++;
        fprintf(stderr, "cycle %d: record %d lost its acknowledged version %llu\n", c, key,
                static_cast<unsigned long long>(a.version));
      } else {
        // The record may hold one more committed but unacknowledged write.
        acked[key] = Acked{(*r)->version(), (*r)->fields().at("n").long_value()};
      }
    }
    auto latest = o.eng->LatestChange();
    if (!latest || *latest < max_seq) bad_numbers++;
    auto r = o.eng->Apply(Ref(0), SetN(1), 0, std::nullopt);
    if (!r) return 1;
    acked[0] = Acked{r->version, 1};
    auto next = o.eng->LatestChange();
    if (!next || *next <= *latest) bad_numbers++;
    seen = *next;
    if (platform::Error err = o.db->Close(); err) return 1;
    if ((c + 1) % 25 == 0) {
      fprintf(stderr, "crash_loop: %d cycles, writes %lld, records checked %lld, lost %lld\n",
              c + 1, static_cast<long long>(writes), static_cast<long long>(checked),
              static_cast<long long>(lost));
    }
    if (lost + bad_versions + bad_numbers > 0) break;
  }
  printf(
      "engine: cycles %d, seed %llu, acknowledged writes %lld, records checked %lld, lost %lld, "
      "versions out of order %lld, change numbers read %lld, numbers repeated or behind %lld\n",
      cycles, static_cast<unsigned long long>(seed), static_cast<long long>(writes),
      static_cast<long long>(checked), static_cast<long long>(lost),
      static_cast<long long>(bad_versions), static_cast<long long>(seqs),
      static_cast<long long>(bad_numbers));
  return lost + bad_versions + bad_numbers > 0 ? 1 : 0;
}
