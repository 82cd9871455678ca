// The index mode of the kill -9 loop: 8 threads write scores (and now and then delete) over
// 3000 records of a collection whose score field is indexed, while a ninth thread drops the
// index and declares it again every few hundred milliseconds, so that builds of 500-record
// pages run beside the writers, and builds of dropped indexes are cut short, when the kill
// comes. After each kill the parent reopens the store: an index that loads ready must equal the
// records as they are; an index that loads unbuilt (or was dropped) is built, and must then
// equal them too.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/crash_engine_open.h"
#include "bench/kill_child.h"

namespace {

namespace pb = korvane::v1;
using korvane::engine::Engine;

constexpr int kWriters = 8;
constexpr int kRecords = 3000;

void Line(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

pb::RecordRef Ref(int n) {
  pb::RecordRef r;
  r.set_namespace_("crash");
  r.set_collection("board");
  r.set_id("r" + std::to_string(n));
  return r;
}

// Declares the collection with its score field indexed or not; false when that fails.
bool Declare(Engine* eng, bool indexed) {
  pb::Schema s;
  pb::FieldSchema* f = s.add_fields();
  f->set_name("score");
  f->set_type(pb::FIELD_TYPE_LONG);
  f->set_indexed(indexed);
  auto e = eng->EnsureCollection("crash", "board", pb::COLLECTION_KIND_GLOBAL, &s, nullptr);
  if (!e) fprintf(stderr, "ensure: %s\n", e.error().Message().c_str());
  return e.has_value();
}

bool OpenEngine(const std::string& dir, bench::OpenEngine* o) {
  bench::CrashEngineOptions opts;
  opts.indexes = true;
  return bench::OpenCrashEngine(dir, {}, o, opts);
}

// Starts the builds the load reported, as the server does at start.
void StartBuilds(bench::OpenEngine* o) {
  for (const korvane::index::IndexPtr& idx : o->unbuilt) {
    for (const korvane::catalog::CollectionPtr& c : o->cat->List("")) {
      if (c->NamespaceID == idx->Id().NamespaceID && c->ID == idx->Id().CollectionID) {
        o->eng->BuildIndexes(c, {idx}, nullptr);
      }
    }
  }
}

[[noreturn]] void Child(const std::string& dir, int out, uint64_t seed) {
  bench::OpenEngine o;
  if (!OpenEngine(dir, &o)) _exit(4);
  if (!Declare(o.eng.get(), true)) _exit(5);
  StartBuilds(&o);
  Engine* eng = o.eng.get();
  Line(out, "opened\n");
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    std::mt19937_64 rng(seed);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
      if (!Declare(eng, false) || !Declare(eng, true)) _exit(6);
    }
  });
  for (int t = 0; t < kWriters; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(seed * 31 + t);
      for (;;) {
        const int n = static_cast<int>(rng() % kRecords);
        if (rng() % 16 == 0) {
          if (auto r = eng->Delete(Ref(n), 0, std::nullopt); !r) _exit(7);
          continue;
        }
        korvane::record::Operations ops;
        pb::Operation* op = ops.Add();
        op->set_field("score");
        op->mutable_set()->set_long_value(static_cast<int64_t>(rng() % 1000) - 500);
        if (auto r = eng->Apply(Ref(n), ops, 0, std::nullopt); !r) _exit(8);
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

// The board as the index lists it, and as the records say: id -> score.
bool Board(Engine* eng, std::map<std::string, int64_t>* out) {
  for (uint32_t off = 0;; off += 1000) {
    auto top = eng->Top("crash", "board", "score", off, 1000, true, false);
    if (!top) {
      fprintf(stderr, "top: %s\n", top.error().Message().c_str());
      return false;
    }
    for (const auto& row : top->rows) (*out)[row.ref.id()] = row.value.long_value();
    if (top->rows.size() < 1000) return true;
  }
}

bool Records(Engine* eng, std::map<std::string, int64_t>* out) {
  std::string token;
  for (;;) {
    auto page = eng->Scan("crash", "board", 1000, token);
    if (!page) {
      fprintf(stderr, "scan: %s\n", page.error().Message().c_str());
      return false;
    }
    for (const pb::Record& r : page->records) {
      auto it = r.fields().find("score");
      if (it != r.fields().end()) (*out)[r.ref().id()] = it->second.long_value();
    }
    if (page->next.empty()) return true;
    token = page->next;
  }
}

}  // namespace

int IndexCrashLoop(const std::string& dir, int cycles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  int64_t loaded_ready = 0, rebuilt = 0, differ = 0, entries = 0;
  std::filesystem::create_directories(dir);
  for (int c = 0; c < cycles; c++) {
    std::string printed;
    if (!RunChildAndKill([&](int fd) { Child(dir, fd, seed + c); },
                         std::chrono::microseconds(20000 + rng() % 400000), c, printed,
                         "opened\n")) {
      return 1;
    }
    bench::OpenEngine o;
    if (!OpenEngine(dir, &o)) return 1;
    auto col = o.cat->Lookup("crash", "board");
    korvane::index::IndexPtr idx = col ? o.indexes->Get(*col, "score") : nullptr;
    const bool ready = idx != nullptr && idx->Ready();
    if (ready) {
      loaded_ready++;
    } else {
      // Unbuilt, or dropped when the kill came: built now, as the next start would.
      rebuilt++;
      StartBuilds(&o);
      if (!Declare(o.eng.get(), true)) return 1;
      col = o.cat->Lookup("crash", "board");
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!((idx = o.indexes->Get(*col, "score")) && idx->Ready())) {
        if (std::chrono::steady_clock::now() > deadline) {
          fprintf(stderr, "cycle %d: the index was not built within 60 s\n", c);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::map<std::string, int64_t> board, records;
    if (!Board(o.eng.get(), &board) || !Records(o.eng.get(), &records)) return 1;
    entries += static_cast<int64_t>(board.size());
    if (board != records) {
      differ++;
      fprintf(stderr, "cycle %d: the index (%s) holds %zu entries, the records %zu scores\n", c,
              ready ? "loaded ready" : "rebuilt", board.size(), records.size());
    }
    if (!o.Close()) return 1;
    if ((c + 1) % 25 == 0) {
      fprintf(stderr, "crash_loop: %d cycles, loaded ready %lld, rebuilt %lld, differ %lld\n",
              c + 1, static_cast<long long>(loaded_ready), static_cast<long long>(rebuilt),
              static_cast<long long>(differ));
    }
    if (differ > 0) break;
  }
  printf(
      "indexes: cycles %d, seed %llu, loaded ready %lld, built after the restart %lld, entries "
      "compared %lld, indexes that differ from the records %lld\n",
      cycles, static_cast<unsigned long long>(seed), static_cast<long long>(loaded_ready),
      static_cast<long long>(rebuilt), static_cast<long long>(entries),
      static_cast<long long>(differ));
  return differ > 0 ? 1 : 0;
}
