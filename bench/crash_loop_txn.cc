// The transaction mode of the kill -9 loop: 16 threads commit transactions of 3 writes through
// the record engine, each with an id: two records of the thread's own get the transaction's
// serial, and one counter shared by all threads is incremented. Every acknowledged transaction
// is printed with its versions. After each kill the parent reopens the engine and checks that
// each transaction is there whole or not at all (a thread's two records agree, and the shared
// counter is the sum of every thread's committed serials), that no acknowledged transaction is
// lost, that the last acknowledged one of each thread answers its retry as already committed
// with the versions it was acknowledged with, and that the id of one not committed is free.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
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
using korvane::engine::Engine;

constexpr int kThreads = 16;

void Line(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

pb::RecordRef Own(int thread, int k) {
  pb::RecordRef r;
  r.set_namespace_("crash");
  r.set_collection("players");
  std::string p(16, '\0');
  p[14] = static_cast<char>(thread);
  p[15] = static_cast<char>(k);
  r.set_player(p);
  return r;
}

pb::RecordRef Counter() {
  pb::RecordRef r;
  r.set_namespace_("crash");
  r.set_collection("world");
  r.set_id("counter");
  return r;
}

// The transaction of a thread's serial s; the same bytes every time, so that a retry matches.
pb::TransactRequest Txn(int thread, int64_t s) {
  pb::TransactRequest req;
  std::string id(16, 'x');
  id[0] = static_cast<char>(thread);
  for (int i = 0; i < 8; i++) id[15 - i] = static_cast<char>(s >> (8 * i));
  req.set_transaction_id(id);
  for (int k = 0; k < 2; k++) {
    pb::TransactionWrite* w = req.add_writes();
    *w->mutable_ref() = Own(thread, k);
    pb::Operation* op = w->add_operations();
    op->set_field("serial");
    op->mutable_set()->set_long_value(s);
    pb::Operation* pad = w->add_operations();
    pad->set_field("pad");
    pad->mutable_set()->set_string_value(std::string(static_cast<size_t>(s % 900), 'p'));
  }
  pb::TransactionWrite* c = req.add_writes();
  *c->mutable_ref() = Counter();
  pb::Operation* inc = c->add_operations();
  inc->set_field("total");
  inc->mutable_increment()->set_long_value(1);
  return req;
}

// The collections every child and check works on.
bool OpenEngine(const std::string& dir, bench::OpenEngine* o) {
  return bench::OpenCrashEngine(
      dir, {{"players", pb::COLLECTION_KIND_PLAYER}, {"world", pb::COLLECTION_KIND_GLOBAL}}, o);
}

// A record's field, or -1 when the record or the field is missing; version 0 when missing.
int64_t Field(Engine* eng, const pb::RecordRef& ref, const char* name, uint64_t* version) {
  auto r = eng->Get(ref);
  if (!r) return -2;
  if (!r->has_value()) {
    if (version != nullptr) *version = 0;
    return -1;
  }
  if (version != nullptr) *version = (*r)->version();
  auto it = (*r)->fields().find(name);
  return it == (*r)->fields().end() ? -1 : it->second.long_value();
}

[[noreturn]] void Child(const std::string& dir, int out, const std::vector<int64_t>& committed) {
  bench::OpenEngine o;
  if (!OpenEngine(dir, &o)) _exit(4);
  Engine* eng = o.eng.get();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int64_t s = committed[t] + 1;; s++) {
        auto r = eng->Transact(Txn(t, s));
        if (!r || r->already_committed || r->results.size() != 3) _exit(7);
        Line(out, "t " + std::to_string(t) + " " + std::to_string(s) + " " +
                      std::to_string(r->results[0].version()) + " " +
                      std::to_string(r->results[1].version()) + " " +
                      std::to_string(r->results[2].version()) + "\n");
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

struct Acked {
  int64_t serial = 0;
  uint64_t versions[3] = {0, 0, 0};
};

}  // namespace

int TransactionCrashLoop(const std::string& dir, int cycles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> committed(kThreads, 0);  // per thread, the serial the store holds
  std::vector<Acked> acked(kThreads);           // per thread, the last acknowledged transaction
  int64_t txns = 0, lost = 0, partial = 0, bad_retries = 0;
  std::filesystem::create_directories(dir);
  for (int c = 0; c < cycles; c++) {
    std::string printed;
    if (!RunChildAndKill([&](int fd) { Child(dir, fd, committed); },
                         std::chrono::microseconds(50000 + rng() % 500000), c, printed)) {
      return 1;
    }
    std::istringstream in(printed);
    std::string kind;
    while (in >> kind) {
      int t;
      Acked a;
      if (!(in >> t >> a.serial >> a.versions[0] >> a.versions[1] >> a.versions[2])) break;
      if (t < 0 || t >= kThreads) break;
      acked[t] = a;
      txns++;
    }

    bench::OpenEngine o;
    if (!OpenEngine(dir, &o)) return 1;
    int64_t sum = 0;
    for (int t = 0; t < kThreads; t++) {
      uint64_t v0 = 0, v1 = 0;
      int64_t s0 = Field(o.eng.get(), Own(t, 0), "serial", &v0);
      int64_t s1 = Field(o.eng.get(), Own(t, 1), "serial", &v1);
      if (s0 == -2 || s1 == -2) return 1;
      int64_t s = std::max<int64_t>(s0, 0);
      if (s0 != s1 || v0 != v1) {
        partial++;
        fprintf(stderr, "cycle %d: thread %d's records disagree: serials %lld and %lld\n", c, t,
                static_cast<long long>(s0), static_cast<long long>(s1));
      }
      if (s < acked[t].serial) {
        lost++;
        fprintf(stderr, "cycle %d: thread %d lost acknowledged transaction %lld\n", c, t,
                static_cast<long long>(acked[t].serial));
      }
      if (acked[t].serial > 0) {
        auto r = o.eng->Transact(Txn(t, acked[t].serial));
        bool ok = r && r->already_committed && r->results.size() == 3;
        for (int k = 0; ok && k < 3; k++) ok = r->results[k].version() == acked[t].versions[k];
        if (!ok) {
          bad_retries++;
          fprintf(stderr, "cycle %d: thread %d's retry of %lld is not its stored outcome\n", c, t,
                  static_cast<long long>(acked[t].serial));
        }
      }
      // The transaction after the one the store holds never committed: its id is free.
      auto next = o.eng->TransactionVersions(Txn(t, s + 1).transaction_id());
      auto held = o.eng->TransactionVersions(Txn(t, s).transaction_id());
      if (!next || !held || next->has_value() || (s > 0 && !held->has_value())) {
        partial++;
        fprintf(stderr, "cycle %d: thread %d's stored ids disagree with serial %lld\n", c, t,
                static_cast<long long>(s));
      }
      committed[t] = s;
      sum += s;
    }
    int64_t total = Field(o.eng.get(), Counter(), "total", nullptr);
    if (std::max<int64_t>(total, 0) != sum) {
      partial++;
      fprintf(stderr, "cycle %d: the shared counter is %lld, the threads committed %lld\n", c,
              static_cast<long long>(total), static_cast<long long>(sum));
    }
    if (platform::Error err = o.db->Close(); err) return 1;
    if ((c + 1) % 25 == 0) {
      fprintf(stderr, "crash_loop: %d cycles, transactions %lld, lost %lld, partial %lld\n", c + 1,
              static_cast<long long>(txns), static_cast<long long>(lost),
              static_cast<long long>(partial));
    }
    if (lost + partial + bad_retries > 0) break;
  }
  printf(
      "transactions: cycles %d, seed %llu, acknowledged transactions %lld, lost %lld, partial "
      "%lld, retries not answered from the store %lld\n",
      cycles, static_cast<unsigned long long>(seed), static_cast<long long>(txns),
      static_cast<long long>(lost), static_cast<long long>(partial),
      static_cast<long long>(bad_retries));
  return lost + partial + bad_retries > 0 ? 1 : 0;
}
