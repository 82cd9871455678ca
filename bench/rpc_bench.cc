// The RPC transports end to end over loopback: the server program on 127.0.0.1 port 0, driven by
// C++ clients of this program over the wire protocol and gRPC, beside the peers in the same run:
//
//   apply      Apply incrementing one field of a player record (random keys over --records
//              records) at 1, 16 and 64 calls, wire and gRPC, beside PostgreSQL 15's UPDATE
//              (pgbench, synchronous_commit on) and Redis 7's HINCRBY (appendfsync always);
//   hot        the same Apply from 64 wire calls all on ONE record, beside one row's UPDATE and
//              one hash's HINCRBY;
//   get        Get of a cached 20-field record at 1, 16 and 64 calls over wire and gRPC beside
//              HGETALL;
//   board      Top 10 and Rank on an index of --board entries at 1 and 16 calls over wire and
//              gRPC beside ZREVRANGE ... WITHSCORES and ZREVRANK of a random member;
//   applymany  ApplyMany of 100 writes at 16 calls beside pgbench transactions of 100 UPDATEs;
//   feed       100 WatchChanges followers over wire and over gRPC, 1,000 writes a second:
//              change-to-client latency beside 100 XREAD BLOCK readers of one Redis stream and
//              100 etcd 3.4 watchers of one prefix fed by puts (JSON gateway);
//   publish    Publish to a channel with 100 subscribers over wire: messages delivered a second
//              beside Redis PUBLISH with 100 SUBSCRIBE clients;
//   lease      Acquire then Release of free players over wire at 16 calls beside etcd's lease
//              grant plus a txn put with that lease;
//   liars      the server's resident memory before, while and after 120 wire connections each
//              say hello, announce a request of the largest frame and send 15 bytes of it,
//              while a normal call is served; no peer.
//
// The apply and get rows are taken by this program's clients and, over gRPC at 1, 16 and 64
// connections, by h2load (nghttp2-client), a load generator that cannot be this program's
// bottleneck. h2load counts HTTP 200s, which a gRPC error answers too: its Apply rows check
// afterwards that the records' versions moved by the answered count, its Get rows that the
// answers carried the records. Each row names its client.
//
// Every peer has as many connections as ours has calls in flight. Each load is bounded by its
// count and by --seconds. The machine is shared: the load average is printed with each row.
//
//   rpc_bench [--dir DIR] [--seconds S] [--records N] [--no-peers] [--smoke] [--only ROW,...]
//             [--korvane PATH] [--board N] [--followers N] [--rate N]
#include <curl/curl.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/etcd_peer.h"
#include "bench/net_bench.h"
#include "bench/redis_peer.h"
#include "bench/temp_dir.h"
#include "korvane/v1/data.grpc.pb.h"
#include "korvane/v1/lease.pb.h"
#include "korvane/v1/messages.pb.h"
#include "korvane/v1/server.pb.h"

namespace {

using namespace korvane::bench::net;  // NOLINT: the benchmark's own toolkit
using korvane::bench::Redis;
using Clock = std::chrono::steady_clock;

pb::ApplyRequest Increment(uint32_t player) {
  pb::ApplyRequest req;
  *req.mutable_ref() = PlayerRef(player);
  auto* op = req.add_operations();
  op->set_field("coins");
  op->mutable_increment()->set_long_value(1);
  return req;
}

// Wire connections, one per calling thread.
std::vector<std::unique_ptr<Wire>> Dial(const Korvane& k, int n) {
  std::vector<std::unique_ptr<Wire>> ws;
  for (int i = 0; i < n; i++) {
    ws.push_back(Wire::Dial(k.wire, k.token));
    if (ws.back() == nullptr) return {};
  }
  return ws;
}

// gRPC stubs, each on a connection of its own.
std::vector<std::unique_ptr<pb::DataService::Stub>> Stubs(const Korvane& k, int n) {
  std::vector<std::unique_ptr<pb::DataService::Stub>> stubs;
  for (int t = 0; t < n; t++) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(pb::DataService::NewStub(
        grpc::CreateCustomChannel(k.grpc, grpc::InsecureChannelCredentials(), args)));
  }
  return stubs;
}

// A call context with the token, a deadline and waiting for a connection that is being retried.
void Prepare(grpc::ClientContext& ctx, const std::string& auth) {
  ctx.AddMetadata("authorization", auth);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ctx.set_wait_for_ready(true);
}

Figure WireApply(const Korvane& k, int calls, const Options& o) {
  auto ws = Dial(k, calls);
  if (ws.empty()) return {};
  const uint16_t apply = ws[0]->Method("/korvane.v1.DataService/Apply");
  std::vector<std::mt19937> rng;
  for (int t = 0; t < calls; t++) rng.emplace_back(t + 1);
  return TimedLoad(calls, o.base.secs, 1000000, [&](int t, int64_t) {
    pb::ApplyResponse resp;
    return ws[t]->Call(apply, Increment(rng[t]() % o.base.records), &resp);
  });
}

// One connection of the bench's own gRPC client, with its call in flight.
struct AsyncSlot {
  int t = 0;  // the slot's number, as the loads' per-call functions take it
  pb::DataService::Stub* stub = nullptr;
  grpc::CompletionQueue* cq = nullptr;
  int64_t began = 0;
  grpc::Status status;
  std::unique_ptr<grpc::ClientContext> ctx;
  // Holds the call's reader and answer until the call is finished (declared after ctx: the
  // reader lives in the call, which the context frees), then says whether the answer is good.
  std::function<bool()> good;

  template <typename Req, typename Resp>
  void Start(std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (
                 pb::DataService::Stub::*prepare)(grpc::ClientContext*, const Req&,
                                                  grpc::CompletionQueue*),
             const Req& req, std::function<bool(const Resp&)> check) {
    auto resp = std::make_shared<Resp>();
    std::shared_ptr<grpc::ClientAsyncResponseReader<Resp>> reader =
        (stub->*prepare)(ctx.get(), req, cq);
    reader->StartCall();
    reader->Finish(resp.get(), &status, this);
    good = [resp, reader, check = std::move(check)] { return check(*resp); };
  }
};

// Threads of the bench's own gRPC client. Each polls a completion queue of its own for the
// calls of its connections: a blocking stub per calling thread makes the client hand gRPC's
// poller from thread to thread on every event and become the bottleneck.
constexpr int kGrpcClientThreads = 4;

// The bench's own gRPC client: `calls` connections (a channel each) with one call in flight on
// each, for secs. issue(slot) starts the slot's next call with slot.Start.
Figure GrpcLoad(const Korvane& k, int calls, double secs,
                const std::function<void(AsyncSlot&)>& issue) {
  auto stubs = Stubs(k, calls);
  const std::string auth = "Bearer " + k.token;
  const int threads = std::min(calls, kGrpcClientThreads);
  Latencies lat;
  std::atomic<int64_t> answered{0}, errors{0};
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> ts;
  for (int th = 0; th < threads; th++) {
    ts.emplace_back([&, th] {
      grpc::CompletionQueue cq;
      std::vector<AsyncSlot> slots;
      for (int t = th; t < calls; t += threads) {
        slots.emplace_back();
        slots.back().t = t;
        slots.back().stub = stubs[t].get();
        slots.back().cq = &cq;
      }
      auto begin = [&](AsyncSlot& s) {
        s.good = nullptr;
        s.ctx = std::make_unique<grpc::ClientContext>();
        Prepare(*s.ctx, auth);
        s.began = NowNs();
        issue(s);
      };
      for (AsyncSlot& s : slots) begin(s);
      size_t live = slots.size();
      std::vector<int64_t> mine;
      mine.reserve(4096);
      void* tag = nullptr;
      bool ok = false;
      // Bounded: each slot ends at the deadline or at its first failure.
      while (live > 0 && cq.Next(&tag, &ok)) {
        AsyncSlot& s = *static_cast<AsyncSlot*>(tag);
        if (!ok || !s.status.ok() || !s.good()) {
          if (!s.status.ok()) Complain("grpc: " + s.status.error_message());
          errors++;
          live--;
          continue;
        }
        mine.push_back(NowNs() - s.began);
        if (Clock::now() < deadline) {
          begin(s);
        } else {
          live--;
        }
      }
      for (AsyncSlot& s : slots) s.good = nullptr;
      cq.Shutdown();
      while (cq.Next(&tag, &ok)) {
      }
      answered += static_cast<int64_t>(mine.size());
      lat.Add(std::move(mine));
    });
  }
  for (auto& t : ts) t.join();
  Figure f;
  f.ran = true;
  f.rate = static_cast<double>(answered.load()) /
           std::chrono::duration<double>(Clock::now() - start).count();
  f.p50_us = lat.QuantileUs(0.5);
  f.p99_us = lat.QuantileUs(0.99);
  f.errors = errors;
  return f;
}

Figure GrpcApply(const Korvane& k, int calls, const Options& o) {
  std::vector<std::mt19937> rng;
  for (int t = 0; t < calls; t++) rng.emplace_back(t + 101);
  return GrpcLoad(k, calls, o.base.secs, [&](AsyncSlot& s) {
    s.Start(&pb::DataService::Stub::PrepareAsyncApply, Increment(rng[s.t]() % o.base.records),
            std::function<bool(const pb::ApplyResponse&)>(
                [](const pb::ApplyResponse& r) { return r.version() > 0; }));
  });
}

// h2load repeats one body per connection: connection i increments player record i * step, a
// record of its own, as the bench's client spreads its calls. Its 200s are checked against the
// records' versions.
Figure H2loadApply(const Korvane& k, const Peers& peers, Wire& w, int calls, const Options& o) {
  std::vector<std::string> bodies;
  std::vector<pb::RecordRef> refs;
  const uint32_t step = o.base.records / static_cast<uint32_t>(calls);
  for (int i = 0; i < calls; i++) {
    const uint32_t n = static_cast<uint32_t>(i) * step;
    refs.push_back(PlayerRef(n));
    bodies.push_back(GrpcBody(Increment(n)));
  }
  uint64_t before = 0, after = 0;
  if (!SumVersions(w, refs, &before)) return {};
  Figure f =
      H2loadFor(peers.dir, k.grpc, k.token, "/korvane.v1.DataService/Apply", bodies, o.base.secs);
  if (!SumVersions(w, refs, &after)) return {};
  CheckApplied(f, before, after, "h2load");
  return f;
}

void ApplyRows(const Korvane& k, const Peers& peers, const Options& o) {
  auto w = Wire::Dial(k.wire, k.token);
  if (w == nullptr) return;
  const bool h2load = HaveH2load();
  if (!h2load)
    Note(
        "h2load is not installed (scripts/bootstrap installs nghttp2-client): its rows are "
        "skipped");
  for (int calls : {1, 16, 64}) {
    const std::string c = std::to_string(calls);
    Title("Apply incrementing one field of a player record, " + c + " concurrent calls, " +
          std::to_string(o.base.records) + " records");
    Figure wire = WireApply(k, calls, o);
    Figure grpc = GrpcApply(k, calls, o);
    Figure outside;
    if (h2load) outside = H2loadApply(k, peers, *w, calls, o);
    Figure pg, redis;
    if (peers.pg_port != 0) {
      pg = Pgbench(peers.dir, peers.pg_port, PgUpdateScript(o.base.records), calls, o.base.secs);
    }
    if (peers.redis_port != 0) {
      redis = RedisBenchmarkFor(
          peers.redis_port, calls, o.base.secs,
          "-r " + std::to_string(o.base.records) + " hincrby player:__rand_int__ coins 1");
    }
    // One call at a time: a rate at least the peer's is a mean latency at most the peer's.
    const bool one = calls == 1;
    ThroughputRow("wire Apply, rpc_bench's client, vs PostgreSQL UPDATE (pgbench -c " + c + ")",
                  wire, "pg", pg, "calls/s", one ? 1.0 : 1.5);
    ThroughputRow("wire Apply, rpc_bench's client, vs Redis HINCRBY (redis-benchmark -c " + c + ")",
                  wire, "redis", redis, "calls/s", 1.0);
    ThroughputRow("gRPC Apply, rpc_bench's client, vs PostgreSQL UPDATE (pgbench -c " + c + ")",
                  grpc, "pg", pg, "calls/s", 1.0);
    if (!h2load) continue;
    ThroughputRow("gRPC Apply, h2load -c " + c + ", vs PostgreSQL UPDATE (pgbench -c " + c + ")",
                  outside, "pg", pg, "calls/s", one ? 1.0 : 2.0);
    ThroughputRow(
        "gRPC Apply, h2load -c " + c + ", vs Redis HINCRBY (redis-benchmark -c " + c + ")", outside,
        "redis", redis, "calls/s", 1.0);
  }
}

// Every call increments the same record (a guild bank, a global counter), against one row and
// one hash: the record's writes must share commit rounds rather than take one sync each.
void HotApplyRow(const Korvane& k, const Peers& peers, const Options& o) {
  constexpr int kCalls = 64;
  auto w = Wire::Dial(k.wire, k.token);
  auto ws = Dial(k, kCalls);
  if (w == nullptr || ws.empty()) return;
  Title("Apply incrementing one field of ONE player record, 64 concurrent calls");
  const std::vector<pb::RecordRef> hot = {PlayerRef(0)};
  uint64_t before = 0, after = 0;
  if (!SumVersions(*w, hot, &before)) return;
  const uint16_t apply = ws[0]->Method("/korvane.v1.DataService/Apply");
  std::atomic<int64_t> answered{0};
  Figure ours = TimedLoad(kCalls, o.base.secs, 1000000, [&](int t, int64_t) {
    pb::ApplyResponse resp;
    if (!ws[t]->Call(apply, Increment(0), &resp)) return false;
    answered.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  ours.answered = answered.load();
  if (SumVersions(*w, hot, &after)) CheckApplied(ours, before, after, "rpc_bench");
  Figure pg, redis;
  if (peers.pg_port != 0) {
    pg = Pgbench(peers.dir, peers.pg_port, "UPDATE players SET coins = coins + 1 WHERE id = 0;\n",
                 kCalls, o.base.secs);
  }
  if (peers.redis_port != 0) {
    redis = RedisBenchmarkFor(peers.redis_port, kCalls, o.base.secs,
                              "hincrby player:000000000000 coins 1");
  }
  ThroughputRow("wire Apply of one record, vs PostgreSQL UPDATE of one row (pgbench -c 64)", ours,
                "pg", pg, "calls/s", 1.0);
  ThroughputRow("wire Apply of one record, vs Redis HINCRBY of one key (redis-benchmark -c 64)",
                ours, "redis", redis, "calls/s", 1.0);
}

pb::GetRequest CachedGet(uint32_t n) {
  pb::GetRequest req;
  *req.mutable_ref() = IdRef(kCached, "c" + std::to_string(n));
  return req;
}

// h2load's Gets, connection i reading cached record c<i>. A gRPC error answers 200 without a
// message, so its answers' bytes are checked against the records' encoded answers.
Figure H2loadGet(const Korvane& k, const Peers& peers, Wire& w, int calls, const Options& o) {
  const uint16_t get = w.Method("/korvane.v1.DataService/Get");
  std::vector<std::string> bodies;
  int64_t answer_bytes = 0;  // one answer of every connection
  for (int i = 0; i < calls; i++) {
    const uint32_t n = static_cast<uint32_t>(i) % kCachedRecords;
    pb::GetResponse resp;
    if (!w.Call(get, CachedGet(n), &resp) || !resp.found()) return {};
    answer_bytes += static_cast<int64_t>(GrpcBody(resp).size());
    bodies.push_back(GrpcBody(CachedGet(n)));
  }
  int64_t data = 0;
  Figure f = H2loadFor(peers.dir, k.grpc, k.token, "/korvane.v1.DataService/Get", bodies,
                       o.base.secs, &data);
  if (f.ran && (f.answered % calls != 0 || data != f.answered / calls * answer_bytes)) {
    Note("h2load counted " + std::to_string(f.answered) + " answers of " + std::to_string(data) +
         " bytes, not the records' " + std::to_string(answer_bytes) + " per " +
         std::to_string(calls) + ": FAILED");
    f.errors++;
  }
  return f;
}

void GetRow(const Korvane& k, const Peers& peers, const Options& o) {
  Title("Get of a cached 20-field record");
  auto ws = Dial(k, 64);
  if (ws.empty()) return;
  const uint16_t get = ws[0]->Method("/korvane.v1.DataService/Get");
  // One read of each record puts it in the record cache.
  for (int n = 0; n < kCachedRecords; n++) {
    pb::GetResponse resp;
    if (!ws[0]->Call(get, CachedGet(n), &resp) || !resp.found()) {
      Complain("cached record c" + std::to_string(n) + " is missing");
      return;
    }
  }
  const bool h2load = HaveH2load();
  if (!h2load)
    Note(
        "h2load is not installed (scripts/bootstrap installs nghttp2-client): its rows are "
        "skipped");
  auto good = [](const pb::GetResponse& r) { return r.found() && r.record().fields_size() == 20; };
  for (int calls : {1, 16, 64}) {
    const std::string c = std::to_string(calls);
    Title("Get of a cached 20-field record, " + c + " concurrent calls");
    std::vector<std::mt19937> rng;
    for (int t = 0; t < calls; t++) rng.emplace_back(t + 7);
    Figure wire = TimedLoad(calls, o.base.secs, 10000000, [&](int t, int64_t) {
      pb::GetResponse resp;
      return ws[t]->Call(get, CachedGet(rng[t]() % kCachedRecords), &resp) && good(resp);
    });
    Figure grpc = GrpcLoad(k, calls, o.base.secs, [&](AsyncSlot& s) {
      s.Start(&pb::DataService::Stub::PrepareAsyncGet, CachedGet(rng[s.t]() % kCachedRecords),
              std::function<bool(const pb::GetResponse&)>(good));
    });
    Figure outside = h2load ? H2loadGet(k, peers, *ws[0], calls, o) : Figure{};
    Figure redis;
    if (peers.redis_port != 0) {
      redis = RedisBenchmarkFor(
          peers.redis_port, calls, o.base.secs,
          "-r " + std::to_string(kCachedRecords) + " hgetall cached:__rand_int__");
    }
    const std::string peer = "Redis HGETALL (redis-benchmark -c " + c + ")";
    ThroughputRow("wire Get, rpc_bench's client, vs " + peer, wire, "redis", redis, "calls/s", 1.0);
    ThroughputRow("gRPC Get, rpc_bench's client, vs " + peer, grpc, "redis", redis, "calls/s", 0.8);
    if (h2load) {
      ThroughputRow("gRPC Get, h2load -c " + c + ", vs " + peer, outside, "redis", redis, "calls/s",
                    0.8);
    }
  }
}

// --- Leaderboards ---

// Board entry i: the id redis-benchmark's __rand_int__ gives (12 digits) and its score, the same
// on both sides.
std::string BoardId(uint32_t i) {
  char b[24];
  std::snprintf(b, sizeof b, "b%012u", i);
  return b;
}
int64_t BoardScore(uint32_t i) {
  return static_cast<int64_t>((uint64_t{i} * 2654435761u) % 1000000000);
}

bool LoadBoard(const Korvane& k, const Peers& peers, const Options& o) {
  double took = BulkLoad(k.wire, k.token, kBoard, o.board, 4, [](uint32_t i, pb::ImportRecord* r) {
    r->set_id(BoardId(i));
    (*r->mutable_fields())["score"].set_long_value(BoardScore(i));
  });
  if (took < 0) return false;
  std::printf("loaded %u leaderboard entries by bulk import in %.1f s\n", o.board, took);
  if (peers.redis_port != 0) {
    Redis r(peers.redis_port);
    bool ok = true;
    for (uint32_t i = 0; i < o.board && ok; i += 1000) {
      std::vector<std::string> args{"ZADD", "board"};
      for (uint32_t j = i; j < std::min(o.board, i + 1000); j++) {
        args.push_back(std::to_string(BoardScore(j)));
        args.push_back(BoardId(j));
      }
      r.AppendArgs(args);
      ok = r.Flush() && r.Next();
    }
    if (!ok) Note("Redis did not take the leaderboard");
  }
  return true;
}

void BoardRows(const Korvane& k, const Peers& peers, const Options& o) {
  if (!LoadBoard(k, peers, o)) {
    Complain("the leaderboard entries were not imported");
    return;
  }
  pb::TopRequest top;
  top.set_namespace_(kNs);
  top.set_collection(kBoard);
  top.set_field("score");
  top.set_limit(10);
  auto rank = [](uint32_t n) {
    pb::RankRequest req;
    *req.mutable_ref() = IdRef(kBoard, BoardId(n));
    req.set_field("score");
    return req;
  };
  for (int calls : {1, 16}) {
    const std::string c = std::to_string(calls);
    Title("Leaderboard of " + std::to_string(o.board) + " entries, " + c + " concurrent calls");
    auto ws = Dial(k, calls);
    if (ws.empty()) return;
    const uint16_t wtop = ws[0]->Method("/korvane.v1.DataService/Top");
    const uint16_t wrank = ws[0]->Method("/korvane.v1.DataService/Rank");
    std::vector<std::mt19937> rng;
    for (int t = 0; t < calls; t++) rng.emplace_back(t + 211);
    Figure wire_top = TimedLoad(calls, o.base.secs, 10000000, [&](int t, int64_t) {
      pb::TopResponse resp;
      return ws[t]->Call(wtop, top, &resp) && resp.entries_size() == 10;
    });
    Figure grpc_top = GrpcLoad(k, calls, o.base.secs, [&](AsyncSlot& s) {
      s.Start(&pb::DataService::Stub::PrepareAsyncTop, top,
              std::function<bool(const pb::TopResponse&)>(
                  [](const pb::TopResponse& r) { return r.entries_size() == 10; }));
    });
    Figure wire_rank = TimedLoad(calls, o.base.secs, 10000000, [&](int t, int64_t) {
      pb::RankResponse resp;
      return ws[t]->Call(wrank, rank(rng[t]() % o.board), &resp) && resp.ranked();
    });
    Figure grpc_rank = GrpcLoad(k, calls, o.base.secs, [&](AsyncSlot& s) {
      s.Start(&pb::DataService::Stub::PrepareAsyncRank, rank(rng[s.t]() % o.board),
              std::function<bool(const pb::RankResponse&)>(
                  [](const pb::RankResponse& r) { return r.ranked(); }));
    });
    Figure redis_top, redis_rank;
    if (peers.redis_port != 0) {
      redis_top =
          RedisBenchmarkFor(peers.redis_port, calls, o.base.secs, "zrevrange board 0 9 WITHSCORES");
      redis_rank =
          RedisBenchmarkFor(peers.redis_port, calls, o.base.secs,
                            "-r " + std::to_string(o.board) + " zrevrank board b__rand_int__");
    }
    const double goal = calls == 1 ? 1.0 : 1.5;
    ThroughputRow("wire Top 10 vs Redis ZREVRANGE WITHSCORES (redis-benchmark -c " + c + ")",
                  wire_top, "redis", redis_top, "calls/s", goal);
    ThroughputRow("gRPC Top 10 vs Redis ZREVRANGE WITHSCORES (redis-benchmark -c " + c + ")",
                  grpc_top, "redis", redis_top, "calls/s", goal);
    ThroughputRow("wire Rank vs Redis ZREVRANK (redis-benchmark -c " + c + ")", wire_rank, "redis",
                  redis_rank, "calls/s", goal);
    ThroughputRow("gRPC Rank vs Redis ZREVRANK (redis-benchmark -c " + c + ")", grpc_rank, "redis",
                  redis_rank, "calls/s", goal);
  }
}

void ApplyManyRow(const Korvane& k, const Peers& peers, const Options& o) {
  constexpr int kCalls = 16, kWrites = 100;
  Title("ApplyMany of 100 increments, 16 concurrent calls");
  auto ws = Dial(k, kCalls);
  if (ws.empty()) return;
  const uint16_t many = ws[0]->Method("/korvane.v1.DataService/ApplyMany");
  const uint32_t step = o.base.records / kWrites;
  std::vector<std::mt19937> rng;
  for (int t = 0; t < kCalls; t++) rng.emplace_back(t + 33);
  Figure ours = TimedLoad(kCalls, o.base.secs, 100000, [&](int t, int64_t) {
    pb::ApplyManyRequest req;
    for (uint32_t w = 0; w < kWrites; w++)
      *req.add_writes() = Increment(w * step + rng[t]() % step);
    pb::ApplyManyResponse resp;
    if (!ws[t]->Call(many, req, &resp) || resp.results_size() != kWrites) return false;
    for (const auto& r : resp.results()) {
      if (r.has_error()) {
        Complain("ApplyMany write: " + r.error().message());
        return false;
      }
    }
    return true;
  });
  Figure pg;
  if (peers.pg_port != 0) {
    pg = Pgbench(peers.dir, peers.pg_port, PgUpdateManyScript(o.base.records, kWrites), kCalls,
                 o.base.secs);
  }
  ThroughputRow("wire ApplyMany (100 writes) vs pgbench transactions of 100 UPDATEs (-c 16)", ours,
                "pg", pg, "calls/s", 2.0);
}

// --- Change feed ---

Figure WireFollowers(const Korvane& k, const Options& o) {
  const int n = o.followers;
  auto ws = Dial(k, n);
  if (ws.empty()) return {};
  const uint16_t watch = ws[0]->Method("/korvane.v1.DataService/WatchChanges");
  pb::WatchChangesRequest req;
  req.set_namespace_(kNs);
  req.set_collection(kFeed);
  req.set_from_now(true);
  const auto limit = static_cast<uint32_t>((o.base.secs + 20) * 1000);
  for (auto& w : ws) {
    if (!w->Open(watch, req, limit)) return {};
  }
  Latencies lat;
  std::atomic<int64_t> delivered{0};
  std::vector<std::thread> ts;
  for (int f = 0; f < n; f++) {
    ts.emplace_back([&, f] {
      std::vector<int64_t> mine;
      pb::ChangeEvent e;
      while (ws[f]->Next(&e)) {
        const int64_t now = NowNs();
        if (e.ref().id() == "f-end") break;
        auto it = e.fields().find("t");
        if (it != e.fields().end() && it->second.long_value() > 0) {
          mine.push_back(now - it->second.long_value());
        }
      }
      delivered += static_cast<int64_t>(mine.size());
      lat.Add(std::move(mine));
    });
  }
  // The feeds start at the newest change once the server has taken their requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figure fig;
  const auto start = Clock::now();
  fig.writes = StampedWrites(k, kFeed, "f-", 100, o.rate, o.base.secs, &fig.errors);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : ts) t.join();
  fig.ran = true;
  fig.rate = static_cast<double>(delivered.load()) / took;
  fig.p50_us = lat.QuantileUs(0.5);
  fig.p99_us = lat.QuantileUs(0.99);
  return fig;
}

// The same followers over gRPC: one channel (so one connection) and one stream each.
Figure GrpcFollowers(const Korvane& k, const Options& o) {
  const int n = o.followers;
  const std::string auth = "Bearer " + k.token;
  struct Follower {
    std::unique_ptr<pb::DataService::Stub> stub;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<pb::ChangeEvent>> reader;
  };
  std::vector<Follower> fs(n);
  pb::WatchChangesRequest req;
  req.set_namespace_(kNs);
  req.set_collection(kFeed);
  req.set_from_now(true);
  for (auto& f : fs) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    f.stub = pb::DataService::NewStub(
        grpc::CreateCustomChannel(k.grpc, grpc::InsecureChannelCredentials(), args));
    f.ctx.AddMetadata("authorization", auth);
    f.ctx.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::milliseconds(static_cast<int>((o.base.secs + 20) * 1000)));
    f.ctx.set_wait_for_ready(true);
    f.reader = f.stub->WatchChanges(&f.ctx, req);
  }
  Latencies lat;
  std::atomic<int64_t> delivered{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) {
    ts.emplace_back([&, i] {
      std::vector<int64_t> mine;
      pb::ChangeEvent e;
      while (fs[i].reader->Read(&e)) {
        const int64_t now = NowNs();
        if (e.ref().id() == "f-end") break;
        auto it = e.fields().find("t");
        if (it != e.fields().end() && it->second.long_value() > 0) {
          mine.push_back(now - it->second.long_value());
        }
      }
      fs[i].ctx.TryCancel();
      delivered += static_cast<int64_t>(mine.size());
      lat.Add(std::move(mine));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figure fig;
  const auto start = Clock::now();
  fig.writes = StampedWrites(k, kFeed, "f-", 100, o.rate, o.base.secs, &fig.errors);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : ts) t.join();
  for (auto& f : fs) (void)f.reader->Finish();
  fig.ran = true;
  fig.rate = static_cast<double>(delivered.load()) / took;
  fig.p50_us = lat.QuantileUs(0.5);
  fig.p99_us = lat.QuantileUs(0.99);
  return fig;
}

// etcd watchers of the prefix "feed/" over the JSON gateway's streaming watch, fed by puts
// whose values are their send times.
Figure EtcdWatchers(int port, const Options& o) {
  const int n = o.followers;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Watcher {
    CURL* h = nullptr;
    std::string buf;
    std::vector<int64_t> lat;
    std::atomic<bool> end{false};
    std::atomic<bool> created{false};
  };
  std::vector<Watcher> wa(n);
  std::atomic<bool> stop{false};
  const std::string body = "{\"create_request\":{\"key\":\"" + korvane::bench::Base64("feed/") +
                           "\",\"range_end\":\"" + korvane::bench::Base64("feed0") + "\"}}";
  auto on_data = +[](char* p, size_t size, size_t count, void* u) -> size_t {
    auto* w = static_cast<Watcher*>(u);
    const int64_t now = NowNs();
    w->buf.append(p, size * count);
    w->created = true;
    // Each event's value is the base64 of its put's send time, or of "end".
    size_t pos = 0, keep = 0;
    for (;;) {
      size_t at = w->buf.find("\"value\":\"", pos);
      if (at == std::string::npos) {
        // A marker may be cut by the chunk's end: keep its possible start.
        keep = std::max(pos, w->buf.size() - std::min<size_t>(w->buf.size(), 8));
        break;
      }
      size_t close = w->buf.find('"', at + 9);
      if (close == std::string::npos) {
        keep = at;
        break;
      }
      std::string v = korvane::bench::Unbase64(w->buf.substr(at + 9, close - at - 9));
      if (v == "end") {
        w->end = true;
      } else {
        w->lat.push_back(now - std::atoll(v.c_str()));
      }
      pos = close + 1;
    }
    w->buf.erase(0, keep);
    return w->end ? 0 : size * count;  // 0 ends the transfer after the end marker
  };
  auto on_progress = +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return static_cast<std::atomic<bool>*>(u)->load() ? 1 : 0;
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) {
    ts.emplace_back([&, i] {
      Watcher& w = wa[i];
      w.h = curl_easy_init();
      curl_easy_setopt(w.h, CURLOPT_URL, (base + "/v3/watch").c_str());
      curl_easy_setopt(w.h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(w.h, CURLOPT_WRITEFUNCTION, on_data);
      curl_easy_setopt(w.h, CURLOPT_WRITEDATA, &w);
      curl_easy_setopt(w.h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(w.h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(w.h, CURLOPT_XFERINFODATA, &stop);
      curl_easy_setopt(w.h, CURLOPT_TIMEOUT_MS, static_cast<long>((o.base.secs + 20) * 1000));
      curl_easy_setopt(w.h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_perform(w.h);
      curl_easy_cleanup(w.h);
    });
  }
  for (int i = 0; i < 200; i++) {
    int created = 0;
    for (auto& w : wa) created += w.created ? 1 : 0;
    if (created == n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  constexpr int kWriters = kPacedWriters;
  std::vector<std::unique_ptr<korvane::bench::Etcd>> es;
  for (int i = 0; i < kWriters; i++) es.push_back(std::make_unique<korvane::bench::Etcd>(port));
  Figure fig;
  std::atomic<int64_t> failed{0};
  auto put = [&](int t, const std::string& key, const std::string& value) {
    std::string out;
    if (!es[t]->Post("/v3/kv/put",
                     "{\"key\":\"" + korvane::bench::Base64(key) + "\",\"value\":\"" +
                         korvane::bench::Base64(value) + "\"}",
                     &out)) {
      failed++;
    }
  };
  const auto start = Clock::now();
  fig.writes = Paced(o.rate, o.base.secs, kWriters, [&](int t, int64_t i) {
    put(t, "feed/k" + std::to_string(i % 100), std::to_string(NowNs()));
  });
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  put(0, "feed/end", "end");
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (auto& t : ts) {
    while (Clock::now() < until && !stop) {
      bool all = true;
      for (auto& w : wa) all = all && w.end;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    t.join();
  }
  Latencies lat;
  int64_t delivered = 0;
  for (auto& w : wa) {
    delivered += static_cast<int64_t>(w.lat.size());
    lat.Add(std::move(w.lat));
  }
  fig.ran = true;
  fig.errors = failed;
  fig.rate = static_cast<double>(delivered) / took;
  fig.p50_us = lat.QuantileUs(0.5);
  fig.p99_us = lat.QuantileUs(0.99);
  return fig;
}

void FeedRow(const Korvane& k, const Peers& peers, const Options& o) {
  const std::string n = std::to_string(o.followers);
  const std::string rate = std::to_string(static_cast<int>(o.rate));
  Title("Change feed: " + n + " followers, " + rate + " writes/s, change-to-client latency");
  Figure ours = WireFollowers(k, o);
  Figure grpc_ours = GrpcFollowers(k, o);
  Figure redis, etcd;
  if (peers.redis_port != 0) {
    redis = RedisStreamDelivery(peers.redis_port, o.followers, o.rate, o.base.secs);
  }
  if (peers.etcd_port != 0) etcd = EtcdWatchers(peers.etcd_port, o);
  LatencyRow("wire WatchChanges (" + n + " streams) vs Redis XREAD BLOCK (" + n + " readers)", ours,
             "redis", redis, 1.0);
  LatencyRow("gRPC WatchChanges (" + n + " streams) vs Redis XREAD BLOCK (" + n + " readers)",
             grpc_ours, "redis", redis, 1.0);
  LatencyRow("wire WatchChanges (" + n + " streams) vs etcd watch (" + n + " watchers, gateway)",
             ours, "etcd", etcd, 1.0);
}

// --- Publish ---

constexpr int kPublishers = 4;

Figure WirePublish(const Korvane& k, const Options& o) {
  const int n = o.followers;
  auto subs = Dial(k, n);
  auto pubs = Dial(k, kPublishers);
  if (subs.empty() || pubs.empty()) return {};
  const uint16_t subscribe = subs[0]->Method("/korvane.v1.MessageService/Subscribe");
  const uint16_t publish = pubs[0]->Method("/korvane.v1.MessageService/Publish");
  pb::SubscribeRequest sreq;
  sreq.add_channels("bench.chat");
  for (auto& s : subs) {
    if (!s->Open(subscribe, sreq, static_cast<uint32_t>((o.base.secs + 20) * 1000))) return {};
  }
  std::atomic<int64_t> delivered{0}, dropped{0};
  std::atomic<int64_t> window_end{INT64_MAX};
  std::atomic<int> ended{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) {
    ts.emplace_back([&, i] {
      pb::ChannelMessage m;
      int64_t mine = 0;
      while (subs[i]->Next(&m)) {
        if (m.dropped()) {
          dropped += std::atoll(m.text().c_str());
          continue;
        }
        if (m.text() == "end") break;
        if (NowNs() < window_end.load(std::memory_order_relaxed)) mine++;
      }
      ended++;
      delivered += mine;
    });
  }
  // Until every subscription is in place: a publish reports how many it reached.
  for (int i = 0; i < 400; i++) {
    pb::PublishRequest probe;
    probe.set_channel("bench.chat");
    probe.set_text("probe");
    pb::PublishResponse r;
    if (!pubs[0]->Call(publish, probe, &r)) return {};
    if (static_cast<int>(r.delivered()) >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  delivered = 0;
  const std::string text(64, 'm');
  const int64_t start = NowNs();
  window_end = start + static_cast<int64_t>(o.base.secs * 1e9);
  Figure pubfig = TimedLoad(kPublishers, o.base.secs, 10000000, [&](int t, int64_t) {
    pb::PublishRequest req;
    req.set_channel("bench.chat");
    req.set_text(text);
    req.set_sender("bench");
    pb::PublishResponse r;
    return pubs[t]->Call(publish, req, &r);
  });
  // The end marker may be dropped for a subscriber that fell behind: send it until all ended,
  // within a bound; the streams' own time limit ends the rest.
  pb::PublishRequest end;
  end.set_channel("bench.chat");
  end.set_text("end");
  for (int i = 0; i < 100 && ended < n; i++) {
    pb::PublishResponse r;
    if (!pubs[0]->Call(publish, end, &r)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& t : ts) t.join();
  Figure f;
  f.ran = true;
  f.errors = pubfig.errors;
  f.rate = static_cast<double>(delivered.load()) / o.base.secs;
  if (dropped > 0)
    Note("ours dropped " + std::to_string(dropped.load()) + " messages for slow subscribers");
  Note("ours: " + std::to_string(static_cast<int64_t>(pubfig.rate)) + " publishes/s from " +
       std::to_string(kPublishers) + " publishers");
  return f;
}

Figure RedisPublish(int port, const Options& o) {
  const int n = o.followers;
  std::vector<std::unique_ptr<Redis>> subs;
  for (int i = 0; i < n; i++) {
    subs.push_back(std::make_unique<Redis>(port));
    subs.back()->Append({"SUBSCRIBE", "bench.chat"});
    if (!subs.back()->Flush() || !subs.back()->Next()) return {};
    subs.back()->SetReadTimeout(
        std::chrono::milliseconds(static_cast<int>(o.base.secs * 1000) + 10000));
  }
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> window_end{INT64_MAX};
  std::atomic<int> ended{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) {
    ts.emplace_back([&, i] {
      int64_t mine = 0;
      while (subs[i]->Next()) {
        const auto& b = subs[i]->bulks();
        if (b.size() == 3 && b[2] == "end") break;
        if (NowNs() < window_end.load(std::memory_order_relaxed)) mine++;
      }
      ended++;
      delivered += mine;
    });
  }
  std::vector<std::unique_ptr<Redis>> pubs;
  for (int i = 0; i < kPublishers; i++) pubs.push_back(std::make_unique<Redis>(port));
  const std::string text(64, 'm');
  window_end = NowNs() + static_cast<int64_t>(o.base.secs * 1e9);
  Figure pubfig = TimedLoad(kPublishers, o.base.secs, 10000000, [&](int t, int64_t) {
    return pubs[t]->Call({"PUBLISH", "bench.chat", text});
  });
  for (int i = 0; i < 100 && ended < n; i++) {
    pubs[0]->Call({"PUBLISH", "bench.chat", "end"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& t : ts) t.join();
  Figure f;
  f.ran = true;
  f.errors = pubfig.errors;
  f.rate = static_cast<double>(delivered.load()) / o.base.secs;
  Note("redis: " + std::to_string(static_cast<int64_t>(pubfig.rate)) + " publishes/s from " +
       std::to_string(kPublishers) + " publishers");
  return f;
}

void PublishRow(const Korvane& k, const Peers& peers, const Options& o) {
  const std::string n = std::to_string(o.followers);
  Title("Publish to a channel with " + n + " subscribers");
  Figure ours = WirePublish(k, o);
  Figure redis;
  if (peers.redis_port != 0) redis = RedisPublish(peers.redis_port, o);
  ThroughputRow("wire Publish vs Redis PUBLISH (" + n + " subscribers)", ours, "redis", redis,
                "deliveries/s", 0.8);
}

// --- Leases ---

void LeaseRow(const Korvane& k, const Peers& peers, const Options& o) {
  constexpr int kCalls = 16;
  Title("Acquire then Release of a free player, 16 concurrent calls");
  auto ws = Dial(k, kCalls);
  if (ws.empty()) return;
  const uint16_t acquire = ws[0]->Method("/korvane.v1.LeaseService/Acquire");
  const uint16_t release = ws[0]->Method("/korvane.v1.LeaseService/Release");
  Figure ours = TimedLoad(kCalls, o.base.secs, 1000000, [&](int t, int64_t i) {
    // Players far from the records' numbers, each taken once.
    const std::string player = ::bench::Player(0x40000000u + static_cast<uint32_t>(t) * 0x100000u +
                                               static_cast<uint32_t>(i));
    pb::AcquireLeaseRequest a;
    a.set_player(player);
    a.set_holder_id("bench-holder-" + std::to_string(t));
    a.set_holder_name("bench-" + std::to_string(t));
    pb::AcquireLeaseResponse got;
    if (!ws[t]->Call(acquire, a, &got)) return false;
    pb::ReleaseLeaseRequest r;
    r.set_player(player);
    r.set_holder_id(a.holder_id());
    r.set_epoch(got.epoch());
    pb::ReleaseLeaseResponse released;
    return ws[t]->Call(release, r, &released) && released.released();
  });
  Figure etcd;
  if (peers.etcd_port != 0) {
    std::vector<std::unique_ptr<korvane::bench::Etcd>> es;
    for (int i = 0; i < kCalls; i++)
      es.push_back(std::make_unique<korvane::bench::Etcd>(peers.etcd_port));
    etcd = TimedLoad(kCalls, o.base.secs, 1000000, [&](int t, int64_t i) {
      return es[t]->GrantAndClaim("lease/" + std::to_string(t) + "/" + std::to_string(i),
                                  "bench-holder-" + std::to_string(t));
    });
  }
  ThroughputRow("wire Acquire+Release vs etcd lease grant + txn put (16 clients)", ours, "etcd",
                etcd, "pairs/s", 3.0);
}

// False when the liars could not be held or the normal call failed.
bool LiarsRow(const Korvane& k) {
  constexpr int kLiars = 120;
  Title("Wire connections announcing 16 MiB requests and sending 15 bytes: " +
        std::to_string(kLiars));
  // Length, type and the 10 header bytes of a request whose message never comes.
  std::string lie;
  for (int sh = 24; sh >= 0; sh -= 8)
    lie.push_back(static_cast<char>(korvane::wire::kMaxFrameLength >> sh));
  lie.push_back(static_cast<char>(korvane::wire::kFrameRequest));
  lie.append(10, '\0');
  std::this_thread::sleep_for(std::chrono::seconds(1));  // earlier connections are gone
  const int64_t before = k.RssKiB();
  std::vector<std::unique_ptr<Wire>> liars;
  for (int i = 0; i < kLiars; i++) {
    auto w = Wire::Dial(k.wire, k.token);
    if (w == nullptr || !w->WriteRaw(lie)) break;
    liars.push_back(std::move(w));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the server has read every header
  const int64_t held = k.RssKiB();
  auto normal = Wire::Dial(k.wire, k.token);
  pb::GetInfoRequest info_req;
  pb::GetInfoResponse info;
  const bool served =
      normal != nullptr &&
      normal->Call(normal->Method("/korvane.v1.ServerService/GetInfo"), info_req, &info);
  const size_t n = liars.size();
  liars.clear();
  normal.reset();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t after = k.RssKiB();
  const double grown_mib = static_cast<double>(held - before) / 1024;
  std::printf(
      "  %zu held; server RSS %lld KiB before, %lld KiB while held (%+.1f MiB), %lld KiB after "
      "close; a normal call %s; goal <= 16 MiB grown: %s\n",
      n, static_cast<long long>(before), static_cast<long long>(held), grown_mib,
      static_cast<long long>(after), served ? "served" : "FAILED",
      grown_mib <= 16 ? "met" : "MISSED");
  return n == static_cast<size_t>(kLiars) && served;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  // The bench's gRPC client polls each of its completion queues on its own thread, as the
  // server does, instead of handing one poller between its threads on every event; the
  // servers it starts get the environment they would get without it.
  const bool chose_polling = std::getenv("GRPC_POLL_STRATEGY") == nullptr;
  if (chose_polling) setenv("GRPC_POLL_STRATEGY", "poll", 1);
  grpc_init();
  if (chose_polling) unsetenv("GRPC_POLL_STRATEGY");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool own_dir = o.base.dir.empty();
  const std::string dir = own_dir ? ::bench::MakeTempDir("rpc_bench") : o.base.dir;
  if (dir.empty()) return 1;
  std::printf("rpc_bench: %s, load average %s\n", o.smoke ? "smoke run" : "full run",
              LoadAverage().c_str());
  int rc = 0;
  {
    auto k = Korvane::Start(o.korvane, dir + "/korvane");
    if (k == nullptr) return 1;
    auto admin = Wire::Dial(k->wire, k->token);
    if (admin == nullptr || !EnsureCollections(*admin)) return 1;
    double took = LoadPlayersAndCached(k->wire, k->token, o.base.records);
    if (took < 0) return 1;
    std::printf("loaded %u player records by bulk import in %.1f s\n", o.base.records, took);
    Peers peers(dir);
    if (o.base.peers) {
      if (!peers.StartPostgres(o.base.records))
        Note("PostgreSQL did not start: its rows are ours only");
      if (!peers.StartRedis() || !RedisLoadHashes(peers.redis_port, "player", o.base.records) ||
          !RedisLoadHashes(peers.redis_port, "cached", kCachedRecords)) {
        Note("Redis did not start: its rows are ours only");
        peers.redis_port = 0;
      }
      if (!peers.StartEtcd()) Note("etcd did not start: its rows are ours only");
    }
    if (Wants(o, "apply")) ApplyRows(*k, peers, o);
    if (Wants(o, "hot")) HotApplyRow(*k, peers, o);
    if (Wants(o, "get")) GetRow(*k, peers, o);
    if (Wants(o, "board")) BoardRows(*k, peers, o);
    if (Wants(o, "applymany")) ApplyManyRow(*k, peers, o);
    if (Wants(o, "feed")) FeedRow(*k, peers, o);
    if (Wants(o, "publish")) PublishRow(*k, peers, o);
    if (Wants(o, "lease")) LeaseRow(*k, peers, o);
    if (Wants(o, "liars") && !LiarsRow(*k)) rc = 1;
    admin.reset();
    if (!FinishRun(*k, dir)) rc = 1;
  }
  if (own_dir && rc == 0) std::filesystem::remove_all(dir);
  curl_global_cleanup();
  grpc_shutdown();
  return rc;
}
