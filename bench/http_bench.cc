// The HTTP/JSON API and the WebSocket protocol end to end over loopback: the server program on
// 127.0.0.1 port 0, beside the peers in the same run, keep-alive connections on both sides:
//
//   get     GET of a cached 20-field record at 64 connections (wrk) beside Redis 7's HGETALL
//           (redis-benchmark -c 64);
//   patch   PATCH of one field of a player record (the owner path, the player offline, a synced
//           commit) at 64 connections beside PostgreSQL 15's UPDATE (pgbench -c 64,
//           synchronous_commit on); afterwards the records' versions must have moved by the
//           PATCHes wrk saw answered;
//   patch-direct  the same PATCH on a global record (one Apply, no transaction), ours only;
//   top     a leaderboard page of 10 on an index of --board entries (bulk-imported) at 64
//           connections beside ZREVRANGE 0 9 WITHSCORES;
//   poll    100 long-polling clients of /v1/changes, 1,000 writes a second: write-to-answer
//           latency beside 100 XREAD BLOCK readers;
//   ws      1,000 record subscriptions over 100 WebSocket connections, 1,000 writes a second:
//           write-to-update latency beside Redis keyspace-notification subscribers of the same
//           keys;
//   idle    --idle idle authenticated WebSocket connections: the server's memory per connection.
//
// The writes of the delivery rows go over the wire protocol, each stamped with its send time.
// Every load is bounded by its count and by --seconds; the load average is printed per row.
//
//   http_bench [--dir DIR] [--seconds S] [--records N] [--no-peers] [--smoke] [--only ROW,...]
//              [--korvane PATH] [--board N] [--followers N] [--idle N] [--rate N]
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/net_bench.h"
#include "bench/redis_peer.h"
#include "bench/temp_dir.h"
#include "bench/ws_client.h"

namespace {

using namespace korvane::bench::net;  // NOLINT: the benchmark's own toolkit
using korvane::bench::Redis;
using korvane::bench::WsClient;
using korvane::bench::WsLoop;
using Clock = std::chrono::steady_clock;

// The score of board entry i, the same on both sides.
int64_t Score(uint32_t i) { return static_cast<int64_t>((uint64_t{i} * 2654435761u) % 1000000000); }

// The number after "name": in text from pos (a JSON number, or one in quotes); 0 when absent.
int64_t NumberAfter(std::string_view text, std::string_view name, size_t pos = 0,
                    size_t* end = nullptr) {
  size_t at = text.find(name, pos);
  if (at == std::string_view::npos) return 0;
  at += name.size();
  if (at < text.size() && text[at] == '"') at++;
  if (end != nullptr) *end = at;
  return std::atoll(std::string(text.substr(at, 24)).c_str());
}

// The start of every wrk script: the headers, and a random sequence of its own per thread.
std::string Headers(const std::string& token) {
  return "local threads = 0\n"
         "setup = function(thread)\n  threads = threads + 1\n  thread:set(\"id\", threads)\nend\n"
         "init = function(args) math.randomseed(id * 7919) end\n"
         "local h = {[\"Authorization\"] = \"Bearer " +
         token + "\", [\"Content-Type\"] = \"application/json\"}\n";
}

void GetRow(const Korvane& k, const Peers& peers, const Options& o) {
  Title("GET of a cached 20-field record, 64 connections");
  // One read of each record puts it in the record cache.
  auto w = Wire::Dial(k.wire, k.token);
  if (w == nullptr) return;
  const uint16_t get = w->Method("/korvane.v1.DataService/Get");
  for (int n = 0; n < kCachedRecords; n++) {
    pb::GetRequest req;
    *req.mutable_ref() = IdRef(kCached, "c" + std::to_string(n));
    pb::GetResponse resp;
    if (!w->Call(get, req, &resp) || !resp.found()) return;
  }
  Figure ours =
      Wrk(peers.dir, k.http, 64, o.base.secs,
          Headers(k.token) +
              "request = function()\n"
              "  return wrk.format(\"GET\", \"/v1/collections/bench/cached/records/c\" .. "
              "math.random(0, " +
              std::to_string(kCachedRecords - 1) + "), h)\nend\n");
  Figure redis;
  if (peers.redis_port != 0) {
    redis =
        RedisBenchmarkFor(peers.redis_port, 64, o.base.secs,
                          "-r " + std::to_string(kCachedRecords) + " hgetall cached:__rand_int__");
  }
  ThroughputRow("HTTP GET record (wrk -c 64) vs Redis HGETALL (redis-benchmark -c 64)", ours,
                "redis", redis, "requests/s", 0.5);
}

void PatchRow(const Korvane& k, const Peers& peers, const Options& o) {
  Title("PATCH of one field of a player record (owner path, player offline), 64 connections");
  // wrk counts HTTP answers; the records' versions show that each answered PATCH was applied.
  auto w = Wire::Dial(k.wire, k.token);
  uint64_t before = 0, after = 0;
  if (w == nullptr || !SumVersions(*w, kPlayers, &before)) return;
  Figure ours = Wrk(peers.dir, k.http, 64, o.base.secs,
                    Headers(k.token) +
                        "request = function()\n"
                        "  local key = string.format(\"00000000-0000-0000-0000-0000%08x\", "
                        "math.random(0, " +
                        std::to_string(o.base.records - 1) +
                        "))\n"
                        "  return wrk.format(\"PATCH\", \"/v1/collections/bench/players/records/\" "
                        ".. key, h, '{\"increment\":{\"coins\":1}}')\nend\n");
  if (SumVersions(*w, kPlayers, &after)) {
    CheckApplied(ours, before, after, "wrk");
  } else {
    Complain("the players' versions could not be read after wrk");
    ours.errors++;
  }
  Figure pg;
  if (peers.pg_port != 0) {
    pg = Pgbench(peers.dir, peers.pg_port, PgUpdateScript(o.base.records), 64, o.base.secs);
  }
  ThroughputRow("HTTP PATCH (wrk -c 64) vs PostgreSQL UPDATE (pgbench -c 64)", ours, "pg", pg,
                "requests/s", 1.0);
}

// The same PATCH on a global record takes the direct path (one synced Apply, no transaction):
// beside the owner path it shows what the transaction costs apart from HTTP.
void PatchDirectRow(const Korvane& k, const Peers& peers, const Options& o) {
  Title("PATCH of one field of a global record (direct path), 64 connections");
  auto w = Wire::Dial(k.wire, k.token);
  uint64_t before = 0, after = 0;
  if (w == nullptr || !SumVersions(*w, kCached, &before)) return;
  Figure ours =
      Wrk(peers.dir, k.http, 64, o.base.secs,
          Headers(k.token) +
              "request = function()\n"
              "  return wrk.format(\"PATCH\", \"/v1/collections/bench/cached/records/c\" "
              ".. math.random(0, " +
              std::to_string(kCachedRecords - 1) + "), h, '{\"increment\":{\"hits\":1}}')\nend\n");
  if (SumVersions(*w, kCached, &after)) {
    CheckApplied(ours, before, after, "wrk");
  } else {
    Complain("the cached records' versions could not be read after wrk");
    ours.errors++;
  }
  std::printf(
      "HTTP PATCH, direct path (wrk -c 64)\n  ours %10.0f requests/s (p50 %.0f us, p99 %.0f "
      "us)%s\n",
      ours.rate, ours.p50_us, ours.p99_us,
      ours.errors > 0 ? (", " + std::to_string(ours.errors) + " errors").c_str() : "");
  std::fflush(stdout);
}

void TopRow(const Korvane& k, const Peers& peers, const Options& o) {
  Title("Leaderboard page of 10 on " + std::to_string(o.board) + " entries, 64 connections");
  Figure ours =
      Wrk(peers.dir, k.http, 64, o.base.secs,
          Headers(k.token) +
              "request = function()\n"
              "  return wrk.format(\"GET\", "
              "\"/v1/collections/bench/board/leaderboards/score?limit=10&records=false\", "
              "h)\nend\n");
  Figure redis;
  if (peers.redis_port != 0) {
    redis = RedisBenchmarkFor(peers.redis_port, 64, o.base.secs, "zrevrange board 0 9 WITHSCORES");
  }
  ThroughputRow("HTTP leaderboard page (records=false, wrk -c 64) vs Redis ZREVRANGE WITHSCORES",
                ours, "redis", redis, "requests/s", 0.5);
}

// --- Change delivery by long polls ---

Figure LongPolls(const Korvane& k, const Options& o) {
  const int n = o.followers;
  Latencies lat;
  std::atomic<int64_t> delivered{0}, failed{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  const std::string base =
      "http://" + k.http + "/v1/changes?namespace=bench&collection=feed&limit=1000";
  const std::string auth = "Authorization: Bearer " + k.token;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.base.secs + 20));
  for (int i = 0; i < n; i++) {
    ts.emplace_back([&] {
      CURL* h = curl_easy_init();
      curl_slist* hs = curl_slist_append(nullptr, auth.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
      std::string body;
      curl_easy_setopt(
          h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t c, void* u) {
            static_cast<std::string*>(u)->append(p, s * c);
            return s * c;
          });
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      std::vector<int64_t> mine;
      // The first poll takes the newest position without waiting, so that the client is known
      // to follow before the writes begin.
      std::string url = base + "&from=now&wait=0";
      bool first = true, end = false;
      while (!end && Clock::now() < until) {
        body.clear();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        long code = 0;
        if (curl_easy_perform(h) != CURLE_OK ||
            (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), code != 200)) {
          Complain("long poll: status " + std::to_string(code) + " " + body);
          failed++;
          break;
        }
        const int64_t now = NowNs();
        if (first) ready++;
        first = false;
        // Each change object: its key, then its fields with "t".
        std::string_view b = body;
        size_t pos = 0;
        for (;;) {
          size_t at = b.find("\"key\":\"", pos);
          if (at == std::string_view::npos) break;
          size_t next = b.find("\"key\":\"", at + 7);
          std::string_view change =
              b.substr(at, next == std::string_view::npos ? b.npos : next - at);
          if (change.starts_with("\"key\":\"f-end\"")) end = true;
          int64_t t = NumberAfter(change, "\"t\":");
          if (t > 0) mine.push_back(now - t);
          pos = at + 7;
        }
        size_t next_at = b.rfind("\"next\":");
        if (next_at == std::string_view::npos) break;
        url = base + "&wait=5&after=" + std::to_string(NumberAfter(b, "\"next\":", next_at));
      }
      curl_slist_free_all(hs);
      curl_easy_cleanup(h);
      delivered += static_cast<int64_t>(mine.size());
      lat.Add(std::move(mine));
    });
  }
  for (int i = 0; i < 400 && ready < n; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Figure f;
  const auto start = Clock::now();
  f.writes = StampedWrites(k, kFeed, "f-", 100, o.rate, o.base.secs, &f.errors);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : ts) t.join();
  f.ran = true;
  f.errors += failed;
  f.rate = static_cast<double>(delivered.load()) / took;
  f.p50_us = lat.QuantileUs(0.5);
  f.p99_us = lat.QuantileUs(0.99);
  return f;
}

void PollRow(const Korvane& k, const Peers& peers, const Options& o) {
  const std::string n = std::to_string(o.followers);
  Title("Change delivery: " + n + " long-polling clients, " +
        std::to_string(static_cast<int>(o.rate)) + " writes/s, write-to-answer latency");
  Figure ours = LongPolls(k, o);
  Figure redis;
  if (peers.redis_port != 0) {
    redis = RedisStreamDelivery(peers.redis_port, o.followers, o.rate, o.base.secs);
  }
  LatencyRow("HTTP long poll (" + n + " clients) vs Redis XREAD BLOCK (" + n + " readers)", ours,
             "redis", redis, 2.0);
}

// --- WebSocket ---

constexpr int kSubsPerConn = 10;

Figure WsSubscriptions(const Korvane& k, const Options& o) {
  const int conns = o.followers;
  const int keys = conns * kSubsPerConn;
  std::vector<std::unique_ptr<WsClient>> cs;
  std::atomic<int> subscribed{0}, first_updates{0};
  std::mutex mu;
  std::vector<int64_t> lat;
  std::atomic<int64_t> start_ns{INT64_MAX};
  WsLoop loop([&](WsClient*, std::string_view m) {
    if (m.find("\"type\":\"subscribed\"") != m.npos) {
      subscribed++;
    } else if (m.find("\"type\":\"update\"") != m.npos) {
      const int64_t now = NowNs();
      int64_t t = NumberAfter(m, "\"t\":");
      if (t > start_ns.load()) {
        std::lock_guard g(mu);
        lat.push_back(now - t);
      } else {
        first_updates++;
      }
    } else if (m.find("\"type\":\"error\"") != m.npos) {
      Complain("websocket: " + std::string(m));
    }
  });
  for (int c = 0; c < conns; c++) {
    auto ws = std::make_unique<WsClient>();
    int status = 0;
    // Fifty connections per client address, below the server's cap of 100.
    if (!ws->Open("127.0.4." + std::to_string(1 + c / 50), k.http_port, k.token, &status)) {
      Complain("websocket upgrade answered " + std::to_string(status));
      return {};
    }
    for (int j = 0; j < kSubsPerConn; j++) {
      ws->SendText("{\"id\":" + std::to_string(j + 1) +
                   ",\"type\":\"subscribe\",\"namespace\":\"bench\",\"collection\":\"live\","
                   "\"key\":\"w" +
                   std::to_string(c * kSubsPerConn + j) + "\"}");
    }
    loop.Add(ws.get());
    cs.push_back(std::move(ws));
  }
  for (int i = 0; i < 1000 && (subscribed < keys || first_updates < keys); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (subscribed < keys) Complain("only " + std::to_string(subscribed.load()) + " subscriptions");
  Figure f;
  start_ns = NowNs();
  const auto start = Clock::now();
  f.writes = StampedWrites(k, kLive, "w", keys, o.rate, o.base.secs, &f.errors);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  loop.Stop();
  Latencies l;
  size_t n;
  {
    std::lock_guard g(mu);
    n = lat.size();
    l.Add(std::move(lat));
  }
  f.ran = true;
  f.rate = static_cast<double>(n) / took;
  f.p50_us = l.QuantileUs(0.5);
  f.p99_us = l.QuantileUs(0.99);
  return f;
}

// Redis keyspace notifications of hash writes: each subscriber connection listens to the keys
// of its share; the writers note each key's send time before its HSET.
Figure RedisKeyspace(int port, const Options& o) {
  const int conns = o.followers;
  const int keys = conns * kSubsPerConn;
  Redis admin(port);
  if (!admin.Call({"CONFIG", "SET", "notify-keyspace-events", "Kh"})) return {};
  std::vector<std::atomic<int64_t>> sent(keys);
  for (auto& s : sent) s = 0;
  std::vector<std::unique_ptr<Redis>> subs;
  for (int c = 0; c < conns; c++) {
    auto r = std::make_unique<Redis>(port);
    std::vector<std::string> args{"SUBSCRIBE"};
    for (int j = 0; j < kSubsPerConn; j++) {
      args.push_back("__keyspace@0__:live:" + std::to_string(c * kSubsPerConn + j));
    }
    r->AppendArgs(args);
    if (!r->Flush()) return {};
    for (int j = 0; j < kSubsPerConn; j++) {
      if (!r->Next()) return {};
    }
    r->SetReadTimeout(std::chrono::milliseconds(static_cast<int>(o.base.secs * 1000) + 10000));
    subs.push_back(std::move(r));
  }
  Latencies lat;
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; c++) {
    ts.emplace_back([&, c] {
      std::vector<int64_t> mine;
      constexpr std::string_view kPrefix = "__keyspace@0__:live:";
      // Until the end marker published on the connection's first channel, or the read limit.
      while (subs[c]->Next()) {
        const int64_t now = NowNs();
        const auto& b = subs[c]->bulks();
        if (b.size() == 3 && b[2] == "end") break;
        if (b.size() == 3 && b[1].starts_with(kPrefix)) {
          int key = std::atoi(b[1].c_str() + kPrefix.size());
          if (key >= 0 && key < keys && sent[key] > 0) mine.push_back(now - sent[key]);
        }
      }
      lat.Add(std::move(mine));
    });
  }
  constexpr int kWriters = kPacedWriters;
  std::vector<std::unique_ptr<Redis>> ws;
  for (int i = 0; i < kWriters; i++) ws.push_back(std::make_unique<Redis>(port));
  Figure f;
  std::atomic<int64_t> failed{0};
  const auto start = Clock::now();
  f.writes = Paced(o.rate, o.base.secs, kWriters, [&](int t, int64_t i) {
    const int key = static_cast<int>(i % keys);
    const int64_t now = NowNs();
    sent[key] = now;
    if (!ws[t]->Call({"HSET", "live:" + std::to_string(key), "t", std::to_string(now)})) failed++;
  });
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int c = 0; c < conns; c++) {
    admin.Call({"PUBLISH", "__keyspace@0__:live:" + std::to_string(c * kSubsPerConn), "end"});
  }
  for (auto& t : ts) t.join();
  f.ran = true;
  f.errors = failed;
  f.rate = static_cast<double>(lat.Count()) / took;
  f.p50_us = lat.QuantileUs(0.5);
  f.p99_us = lat.QuantileUs(0.99);
  return f;
}

void WsRow(const Korvane& k, const Peers& peers, const Options& o) {
  const int subs = o.followers * kSubsPerConn;
  Title("WebSocket: " + std::to_string(subs) + " record subscriptions over " +
        std::to_string(o.followers) + " connections, " + std::to_string(static_cast<int>(o.rate)) +
        " writes/s, write-to-update latency");
  Figure ours = WsSubscriptions(k, o);
  Figure redis;
  if (peers.redis_port != 0) redis = RedisKeyspace(peers.redis_port, o);
  LatencyRow("WebSocket record updates vs Redis keyspace notifications (" + std::to_string(subs) +
                 " keys)",
             ours, "redis", redis, 2.0);
}

// False when no connection could be held.
bool IdleRow(Korvane& k, const Options& o) {
  Title("Idle authenticated WebSocket connections: " + std::to_string(o.idle));
  // The server admits 100 connections per client address: the clients come from as many
  // addresses of 127.0.0.0/8 as they need.
  constexpr int kPerAddress = 100;
  std::atomic<int> ready{0};
  WsLoop loop([&](WsClient*, std::string_view m) {
    if (m.find("\"type\":\"ready\"") != m.npos) ready++;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // earlier connections are gone
  const int64_t before = k.RssKiB();
  std::vector<std::unique_ptr<WsClient>> cs(o.idle);
  std::atomic<int> opened{0}, refused{0};
  std::atomic<int> last_status{0};
  std::atomic<bool> give_up{false};
  std::vector<std::thread> ts;
  constexpr int kOpeners = 8;
  for (int t = 0; t < kOpeners; t++) {
    ts.emplace_back([&, t] {
      for (int i = t; i < o.idle && !give_up; i += kOpeners) {
        const int a = i / kPerAddress;
        const std::string src =
            "127.0." + std::to_string(1 + a / 250) + "." + std::to_string(1 + a % 250);
        auto c = std::make_unique<WsClient>();
        int status = 0;
        if (!c->Open(src, k.http_port, k.token, &status)) {
          last_status = status;
          if (++refused > 20) give_up = true;
          continue;
        }
        loop.Add(c.get());
        cs[i] = std::move(c);
        opened++;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 1000 && ready < opened; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t after = k.RssKiB();
  const int alive = ready.load() - loop.ended();
  std::printf(
      "idle WebSocket connections: %d opened, %d ready, %d still open, %d refused%s\n",
      opened.load(), ready.load(), alive, refused.load(),
      refused > 0 ? (" (last answer " + std::to_string(last_status.load()) + ")").c_str() : "");
  if (alive > 0) {
    const double per = static_cast<double>(after - before) / alive;
    std::printf(
        "  server RSS %lld KiB before, %lld KiB after: %.1f KiB per connection, goal <= 64: %s\n",
        static_cast<long long>(before), static_cast<long long>(after), per,
        per <= 64 ? "met" : "MISSED");
  }
  std::fflush(stdout);
  loop.Stop();
  cs.clear();
  return alive > 0;
}

// The open-file limit, raised for the idle connections of both sides (the server inherits it).
void RaiseFileLimit(int idle) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  const rlim_t want = static_cast<rlim_t>(idle) * 2 + 4096;
  if (r.rlim_cur >= want) return;
  r.rlim_cur = want;
  if (r.rlim_max < want) r.rlim_max = want;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    std::printf("the open-file limit stays at %llu\n", static_cast<unsigned long long>(r.rlim_cur));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  RaiseFileLimit(o.idle);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool own_dir = o.base.dir.empty();
  const std::string dir = own_dir ? ::bench::MakeTempDir("http_bench") : o.base.dir;
  if (dir.empty()) return 1;
  std::printf("http_bench: %s, load average %s\n", o.smoke ? "smoke run" : "full run",
              LoadAverage().c_str());
  int rc = 0;
  {
    auto k = Korvane::Start(o.korvane, dir + "/korvane");
    if (k == nullptr) return 1;
    auto admin = Wire::Dial(k->wire, k->token);
    if (admin == nullptr || !EnsureCollections(*admin)) return 1;
    double players = LoadPlayersAndCached(k->wire, k->token, o.base.records);
    double board = Wants(o, "top")
                       ? BulkLoad(k->wire, k->token, kBoard, o.board, 4,
                                  [](uint32_t i, pb::ImportRecord* r) {
                                    r->set_id("b" + std::to_string(i));
                                    (*r->mutable_fields())["score"].set_long_value(Score(i));
                                  })
                       : 0;
    if (players < 0 || board < 0) return 1;
    std::printf("bulk imports: %u player records in %.1f s, %u leaderboard entries in %.1f s\n",
                o.base.records, players, Wants(o, "top") ? o.board : 0, board);
    Peers peers(dir);
    if (o.base.peers) {
      if (!peers.StartPostgres(o.base.records))
        Note("PostgreSQL did not start: its rows are ours only");
      bool redis =
          peers.StartRedis() && RedisLoadHashes(peers.redis_port, "cached", kCachedRecords);
      if (redis && Wants(o, "top")) {
        // ZADD in commands of 1000 members, pipelined.
        Redis r(peers.redis_port);
        for (uint32_t i = 0; i < o.board && redis; i += 1000) {
          std::vector<std::string> args{"ZADD", "board"};
          for (uint32_t j = i; j < std::min(o.board, i + 1000); j++) {
            args.push_back(std::to_string(Score(j)));
            args.push_back("b" + std::to_string(j));
          }
          r.AppendArgs(args);
          redis = r.Flush() && r.Next();
        }
      }
      if (!redis) {
        Note("Redis did not start: its rows are ours only");
        peers.redis_port = 0;
      }
    }
    if (Wants(o, "get")) GetRow(*k, peers, o);
    if (Wants(o, "patch")) PatchRow(*k, peers, o);
    if (Wants(o, "patch-direct")) PatchDirectRow(*k, peers, o);
    if (Wants(o, "top")) TopRow(*k, peers, o);
    if (Wants(o, "poll")) PollRow(*k, peers, o);
    if (Wants(o, "ws")) WsRow(*k, peers, o);
    if (Wants(o, "idle") && !IdleRow(*k, o)) rc = 1;
    admin.reset();
    if (!FinishRun(*k, dir)) rc = 1;
  }
  if (own_dir && rc == 0) std::filesystem::remove_all(dir);
  curl_global_cleanup();
  return rc;
}
