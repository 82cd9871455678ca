// What the transport benchmarks (rpc_bench, http_bench) share: the real server program started
// in a directory of its own on 127.0.0.1 port 0, a wire connection for setup and load, the
// benchmark's collections and their bulk loading, latencies from many threads, paced writers,
// the peers' load tools (pgbench, redis-benchmark, wrk) and the result rows with their goals.
//
// Every load here is bounded by a count and a time. Benchmarks only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/record_bench.h"
#include "internal/api/wire/client.h"
#include "internal/api/wire/tcp.h"
#include "korvane/v1/data.pb.h"

namespace korvane::bench::net {

namespace pb = korvane::v1;

// Nanoseconds of CLOCK_MONOTONIC, which every process of the machine shares: a time stamped
// into a write by one thread can be compared with the time its change reaches another.
int64_t NowNs();

struct Options {
  ::bench::RecordBenchArgs base;  // --dir, --seconds, --records (players), --no-peers
  bool smoke = false;             // tiny counts, so that a test run keeps the program working
  std::string only;               // comma-separated row names; empty: every row
  std::string korvane;            // the server program; empty: the one of this build
  uint32_t board = 1000000;       // leaderboard entries
  int followers = 100;            // change-feed followers, subscribers, long pollers
  int idle = 10000;               // idle WebSocket connections
  double rate = 1000;             // writes a second of the change-delivery rows
};

// Parses the command line (see the programs' usage); false after printing the usage.
bool ParseOptions(int argc, char** argv, Options& o);
bool Wants(const Options& o, std::string_view row);

// The load average of the machine, as /proc/loadavg gives it ("1.23 0.98 0.75").
std::string LoadAverage();

// Latencies in nanoseconds, gathered from many threads (each adds its own vector at its end).
class Latencies {
 public:
  void Add(std::vector<int64_t>&& v);
  size_t Count();
  // The q-quantile (0.5, 0.99) in microseconds; 0 with no sample.
  double QuantileUs(double q);

 private:
  std::mutex mu_;
  std::vector<int64_t> all_;
  bool sorted_ = false;
};

// One side of a row: a rate and, where measured, its latencies in microseconds.
struct Figure {
  bool ran = false;
  double rate = 0;
  double p50_us = 0, p99_us = 0;
  int64_t errors = 0;
  int64_t writes = 0;      // delivery rows: the paced writes made
  int64_t answered = 0;    // outside load tools: the calls answered as successful
  int64_t unfinished = 0;  // outside load tools: calls sent whose answer was not awaited
};

// Writer threads of the delivery rows, each with a connection of its own: enough that synced
// writes of a few milliseconds keep the pace on either side.
inline constexpr int kPacedWriters = 32;

// Runs fn(thread, i) closed-loop on n threads for at most secs and max calls each, timing every
// call; a call that returns false counts as an error and ends its thread.
Figure TimedLoad(int n, double secs, int64_t max, const std::function<bool(int, int64_t)>& fn);

// Calls fn(thread, i) for i = 0, 1, ... at rate calls a second from n threads, each call at or
// after its due time, until secs have passed; the number of calls made.
int64_t Paced(double rate, double secs, int n, const std::function<void(int, int64_t)>& fn);

// Result rows: ours and the peer's in the same run, the ratio and the goal beside them.
// Throughput: ratio ours/peer, goal "at least". Latency: ratio of the p99s, goal "at most".
void Title(const std::string& title);
void ThroughputRow(const std::string& what, const Figure& ours, const std::string& peer_name,
                   const Figure& peer, const char* unit, double goal);
void LatencyRow(const std::string& what, const Figure& ours, const std::string& peer_name,
                const Figure& peer, double goal);
void Note(const std::string& text);
// Rows whose own side failed or did not run; a program exits non-zero when there were any.
int OwnFailures();

// The server program, started as an operator starts it: a configuration file in dir, every
// listener on 127.0.0.1 port 0, its log in dir/korvane.log.
class Korvane {
 public:
  static std::unique_ptr<Korvane> Start(const std::string& binary, const std::string& dir);
  Korvane() = default;
  ~Korvane() { Stop(); }
  Korvane(const Korvane&) = delete;
  Korvane& operator=(const Korvane&) = delete;

  // SIGTERM, then SIGKILL when it has not ended within 30 s; true on a clean exit.
  bool Stop();
  // The resident memory of the process in KiB (0 when it cannot be read).
  int64_t RssKiB() const;

  std::string grpc, wire, http;  // "127.0.0.1:port"
  int http_port = 0;
  std::string token;  // the initial admin token
  pid_t pid = -1;
};

// The default path of the server program of this build.
std::string DefaultKorvane();
// The end of a benchmark run: reports rows of ours that failed and stops the server, whose
// log under dir is named if it did not stop cleanly. True when both went well.
bool FinishRun(Korvane& k, const std::string& dir);

// A wire connection for one thread at a time. The server admits 100 connections per client
// address: each connection comes from the next of 200 addresses of 127.0.3.0/24.
class Wire {
 public:
  static std::unique_ptr<Wire> Dial(const std::string& address, const std::string& token);
  // The index of a full method name ("/korvane.v1.DataService/Apply"); aborts when the server
  // does not serve it, which is a broken benchmark.
  uint16_t Method(std::string_view name) const;
  // A unary call; false (the first errors are printed) when it failed.
  bool Call(uint16_t method, const google::protobuf::Message& req, google::protobuf::Message* resp);
  // Starts a stream that the server ends after timeout_ms at the latest.
  bool Open(uint16_t method, const google::protobuf::Message& req, uint32_t timeout_ms);
  // The next message of the open stream; false at its end or on a failure.
  bool Next(google::protobuf::Message* msg);
  // Sends bytes as they are, whatever frames they make or break.
  bool WriteRaw(std::string_view bytes);

 private:
  bool Send(uint32_t id, uint16_t method, const google::protobuf::Message& req,
            uint32_t timeout_ms);

  std::unique_ptr<wire::TcpConn> conn_;
  std::unique_ptr<wire::FrameReader> reader_;
  std::unordered_map<std::string, uint16_t> index_;
  uint32_t id_ = 0;
  uint32_t stream_ = 0;
};

// Prints the first few failures of any thread to stderr.
void Complain(const std::string& what);

// The benchmark's namespace and collections.
inline constexpr const char* kNs = "bench";
inline constexpr const char* kPlayers = "players";  // player keys; "coins" long and 19 more
inline constexpr const char* kCached = "cached";    // global; 20-field records "c<n>"
inline constexpr const char* kFeed = "feed";        // global; "t" stamped by the writers
inline constexpr const char* kBoard = "board";      // global; "score" long, indexed
inline constexpr const char* kLive = "live";        // global; WebSocket subscriptions "w<n>"
inline constexpr int kCachedRecords = 1000;

// The 20 fields of the benchmark's records: "coins" (a long) and f01..f19, longs and 16-byte
// texts by turn; the peers store the same values.
void TwentyFields(uint32_t n, google::protobuf::Map<std::string, pb::Value>* fields);
std::vector<std::pair<std::string, std::string>> TwentyFieldsText(uint32_t n);

bool EnsureCollections(Wire& w);
// Bulk-imports records 0..n-1 of collection from `threads` connections, make(i, record) filling
// each; the seconds it took, or a negative value when it failed.
double BulkLoad(const std::string& address, const std::string& token, const std::string& coll,
                uint32_t n, int threads,
                const std::function<void(uint32_t, pb::ImportRecord*)>& make);

// The records both programs read and write: `players` player records of twenty fields in
// kPlayers and kCachedRecords in kCached. The seconds the player records took, or a negative
// value when either import failed.
double LoadPlayersAndCached(const std::string& address, const std::string& token, uint32_t players);

pb::RecordRef PlayerRef(uint32_t n);
pb::RecordRef IdRef(const std::string& coll, const std::string& id);
// An Apply that sets the long field f of ref to v.
pb::ApplyRequest SetLong(const pb::RecordRef& ref, const std::string& f, int64_t v);

// Paced Apply calls over the wire from kPacedWriters connections, each setting "t" of record
// prefix + (i % keys) of coll to the time it was sent (NowNs), then "t" of record prefix + "end"
// to 0, which tells the readers that the load is over. The number of writes; failed ones are
// counted in *errors.
int64_t StampedWrites(const Korvane& k, const std::string& coll, const std::string& prefix,
                      int keys, double rate, double secs, int64_t* errors);

// The player UUID text of Player(n): "00000000-0000-0000-0000-0000XXXXXXXX".
std::string PlayerUuid(uint32_t n);

// --- Peers ---

// The peers of a run, each in a directory of its own under dir, stopped by the destructor.
class Peers {
 public:
  explicit Peers(std::string dir);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;
  // PostgreSQL 15 with the players table; false where it is not installed or did not start.
  bool StartPostgres(uint32_t players);
  // Redis 7 with appendfsync always.
  bool StartRedis();
  // etcd 3.4.
  bool StartEtcd();

  const std::string dir;
  int pg_port = 0, redis_port = 0, etcd_port = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The load tools' results. Each runs a child process bounded by its own count or time.
// pgbench over script with c clients for secs; latencies from its per-transaction log.
Figure Pgbench(const std::string& dir, int port, const std::string& script, int c, double secs);
// redis-benchmark of one command with c clients and n requests (its CSV: rate, p50, p99).
Figure RedisBenchmark(int port, int c, int64_t n, const std::string& command);
// redis-benchmark for about secs: a short run to find the rate, then one of rate * secs.
Figure RedisBenchmarkFor(int port, int c, double secs, const std::string& command);
// wrk over the script at address with c connections for secs (its rate, p50, p99; answers
// other than 2xx counted as errors; answered the 2xx ones, unfinished c plus its timeouts).
Figure Wrk(const std::string& dir, const std::string& address, int c, double secs,
           const std::string& lua);

// h2load (nghttp2-client) posting gRPC calls: one process of one connection per body, process
// i sending bodies[i] (a length-prefixed gRPC message, see GrpcBody) to method (its full name)
// with the token as the server expects it, `calls` calls each. h2load counts HTTP 200 answers;
// a gRPC error also answers 200, so each row checks what the server did afterwards. The rate is
// the sum of the processes' rates; latencies from their per-request logs; `data` the bytes of
// the answers' messages (5-byte prefixes included).
bool HaveH2load();
std::string GrpcBody(const google::protobuf::Message& m);
Figure H2load(const std::string& dir, const std::string& address, const std::string& token,
              const std::string& method, const std::vector<std::string>& bodies, int64_t calls,
              int64_t* data = nullptr);
// H2load for about secs: a short run to find the rate, then one of rate * secs. The figure is
// the second run's; answered, unfinished and *data add up both.
Figure H2loadFor(const std::string& dir, const std::string& address, const std::string& token,
                 const std::string& method, const std::vector<std::string>& bodies, double secs,
                 int64_t* data = nullptr);
// Notes how far the records' versions moved beside f's answered calls, and marks f failed
// unless they moved by at least those and at most f.unfinished more.
void CheckApplied(Figure& f, uint64_t before, uint64_t after, const std::string& tool);

// The sum of the versions of refs, or of every record of coll (a scan); false when a read
// failed.
bool SumVersions(Wire& w, const std::vector<pb::RecordRef>& refs, uint64_t* sum);
bool SumVersions(Wire& w, const std::string& coll, uint64_t* sum);

// The change-delivery peers: Redis XREAD BLOCK readers of one stream fed by paced XADDs.
Figure RedisStreamDelivery(int redis_port, int readers, double rate, double secs);

// The PostgreSQL peer's players table and the pgbench scripts of the rows.
std::string PgPlayersTable(uint32_t players);
std::string PgUpdateScript(uint32_t players);
std::string PgUpdateManyScript(uint32_t players, int writes);

// Redis hashes of the players and cached records ("player:%012d", "cached:%012d", as
// redis-benchmark's __rand_int__ writes them).
bool RedisLoadHashes(int port, const std::string& prefix, uint32_t n);

}  // namespace korvane::bench::net
