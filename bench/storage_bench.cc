// The storage handle's durability and pacing figures, each beside its peers measured in the same
// run on the same disk:
//   - durable small writes: synced Batch::Commit of one set (25-byte key, 300-byte value) at 1,
//     16 and 64 threads, against PostgreSQL 15 (an upsert per transaction, synchronous_commit
//     on, pgbench) and Redis 7 (SET with appendfsync always, redis-benchmark), beside the raw
//     fdatasync rate;
//   - a synced batch of 1000 sets against one PostgreSQL transaction of 1000 upserts;
//   - Scan and ScanReverse of 1000 adjacent keys against PostgreSQL's ordered SELECT;
//   - the p99 of synced commits at 16 threads while CompactAll rewrites a large store, paced
//     against unpaced;
//   - Open of a store with tables and a full memtable in its log, with and without WAL spares.
//
// The peers are started and stopped by the program (a fresh PostgreSQL cluster and a Redis
// server in its directory, on 127.0.0.1, as many client connections as our threads); --peers=0
// measures ours alone. Ours runs in-process, the peers over loopback. Sizes are flags, so a quick
// run is possible; the machine is shared, so the load average is printed beside the figures.
//
//   storage_bench [--dir=DIR] [--ops=N] [--threads=1,16,64] [--batches=N] [--scan_rows=N]
//                 [--scans=N] [--compact_mb=N] [--open_mb=N] [--peers=1] [--only=all]
//
// DIR (default: a new directory under the current one) should be on the disk to measure; it is
// removed at the end. --only takes a comma-separated subset of writes,batch,scan,pacing,open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "bench/temp_dir.h"
#include "internal/storage/db.h"
#include "platform/testutil/free_port.h"

namespace {

using korvane::storage::DB;
using Clock = std::chrono::steady_clock;

constexpr int kKeyLen = 25;
constexpr int kValueLen = 300;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A 25-byte key that sorts by n.
std::string Key(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%024llu", static_cast<unsigned long long>(n));
  return std::string(buf, kKeyLen);
}

std::string Value(uint64_t n) {
  std::string v(kValueLen, 'v');
  for (int i = 0; i < 8; i++) v[i] = static_cast<char>('a' + (n >> (4 * i)) % 16);
  return v;
}

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::atoi(part.c_str()));
  return out;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::unique_ptr<DB> OpenStore(const std::string& dir, bool spares, int64_t pace_max,
                              int64_t pace_min) {
  korvane::storage::Options o;
  o.wal_spares = spares;
  o.pace_max = pace_max;
  o.pace_min = pace_min;
  auto db = DB::Open(dir, o);
  if (!db) Die("open " + dir + ": " + db.error().Message());
  return std::move(*db);
}

void CloseStore(std::unique_ptr<DB> db) {
  if (platform::Error err = db->Close(); err) Die("close: " + err.Message());
}

// --- Processes ---

// Runs a command and returns what it printed on standard output; dies when it fails.
std::string Output(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Die("popen " + cmd);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (int st = pclose(p); st != 0) Die("command failed (" + std::to_string(st) + "): " + cmd);
  return out;
}

// A server process started by the benchmark, stopped by it (by its pid) at the end.
struct Server {
  pid_t pid = -1;
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
  }
  ~Server() { Stop(); }
};

// Starts argv as a server, as user (unless empty), with its output in log.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& user, const std::string& log) {
  struct passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
  if (!user.empty() && pw == nullptr) Die("no user " + user);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (pw != nullptr && (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void RunAs(const std::vector<std::string>& argv, const std::string& user, const std::string& log) {
  pid_t pid = Spawn(argv, user, log);
  int st;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die(argv[0] + " failed; see " + log);
}

int FreePort() {
  int port = platform::testutil::FreePort();
  if (port == 0) Die("free port");
  return port;
}

// Waits until the server accepts connections on the port (at most 60 s).
void AwaitPort(int port, pid_t pid) {
  for (int i = 0; i < 600; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return;
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) Die("a peer server ended while starting");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Die("a peer server did not start in 60 s");
}

// --- PostgreSQL ---

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";

struct Postgres {
  std::string dir;
  int port = 0;
  Server server;

  void Start(const std::string& base) {
    dir = base + "/pg";
    std::filesystem::create_directories(dir);
    struct passwd* pw = getpwnam("postgres");
    if (geteuid() == 0) {
      // PostgreSQL refuses to run as root: its cluster belongs to the user postgres, who must
      // be able to reach it.
      if (pw == nullptr) Die("PostgreSQL refuses to run as root, and there is no user postgres");
      if (chmod(base.c_str(), 0755) != 0 || chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        Die("chown " + dir);
      }
    }
    const std::string user = geteuid() == 0 ? "postgres" : "";
    RunAs({std::string(kPgBin) + "initdb", "-D", dir + "/data", "-A", "trust", "-U", "bench",
           "--no-sync"},
          user, dir + "/initdb.log");
    port = FreePort();
    server.pid = Spawn({std::string(kPgBin) + "postgres", "-D", dir + "/data", "-p",
                        std::to_string(port), "-c", "listen_addresses=127.0.0.1", "-c",
                        "unix_socket_directories=" + dir, "-c", "synchronous_commit=on", "-c",
                        "fsync=on", "-c", "max_connections=300", "-c", "shared_buffers=256MB"},
                       user, dir + "/server.log");
    AwaitPort(port, server.pid);
    // Startup may still be running when the port accepts: wait until it answers queries.
    for (int i = 0; i < 600; i++) {
      if (std::system(
              (std::string(kPgBin) + "pg_isready -q -h 127.0.0.1 -p " + std::to_string(port))
                  .c_str()) == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Psql("CREATE TABLE kv (k bytea PRIMARY KEY, v bytea)");
  }

  std::string Conn() const {
    return "-h 127.0.0.1 -p " + std::to_string(port) + " -U bench postgres";
  }
  void Psql(const std::string& sql) {
    Output("psql -q -v ON_ERROR_STOP=1 " + Conn() + " -c \"" + sql + "\" >/dev/null");
  }
  // Transactions per second of a pgbench run of the script with c clients, each running t
  // transactions.
  double Bench(const std::string& name, const std::string& script, int c, int t) {
    const std::string path = dir + "/" + name + ".sql";
    std::ofstream(path) << script;
    std::string out =
        Output("pgbench -n -r -c " + std::to_string(c) + " -j " + std::to_string(std::min(c, 8)) +
               " -t " + std::to_string(t) + " -f " + path + " " + Conn() + " 2>&1");
    size_t p = out.find("tps = ");
    if (p == std::string::npos) Die("pgbench printed no tps:\n" + out);
    return std::atof(out.c_str() + p + 6);
  }
};

// The key expression of PostgreSQL's rows: the same 25 bytes as Key(n).
std::string PgKey(const std::string& n) {
  return "convert_to('k' || lpad((" + n + ")::text, 24, '0'), 'UTF8')";
}
const std::string kPgValue = "convert_to(repeat('v', 300), 'UTF8')";

// --- Redis ---

struct Redis {
  int port = 0;
  Server server;

  void Start(const std::string& base) {
    const std::string dir = base + "/redis";
    std::filesystem::create_directories(dir);
    port = FreePort();
    server.pid = Spawn({"/usr/bin/redis-server", "--port", std::to_string(port), "--bind",
                        "127.0.0.1", "--dir", dir, "--appendonly", "yes", "--appendfsync", "always",
                        "--save", "", "--daemonize", "no", "--maxclients", "1000"},
                       "", dir + "/server.log");
    AwaitPort(port, server.pid);
  }

  double SetRate(int clients, int requests) {
    std::string out = Output("redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -c " +
                             std::to_string(clients) + " -n " + std::to_string(requests) +
                             " -t set -d " + std::to_string(kValueLen) + " -r 1000000 -q 2>&1");
    size_t p = out.rfind("SET: ");
    if (p == std::string::npos) Die("redis-benchmark printed no rate:\n" + out);
    return std::atof(out.c_str() + p + 5);
  }
};

// --- The figures ---

// Raw appends of one record's size, each followed by fdatasync, on one thread.
double RawFdatasync(const std::string& dir, int ops) {
  const std::string path = dir + "/raw-fdatasync";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("open " + path);
  std::string rec(kKeyLen + kValueLen + 20, 'r');
  auto start = Clock::now();
  for (int i = 0; i < ops; i++) {
    if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()) ||
        fdatasync(fd) != 0) {
      Die("write/fdatasync");
    }
  }
  double rate = ops / Seconds(Clock::now() - start);
  close(fd);
  std::filesystem::remove(path);
  return rate;
}

struct Rate {
  double per_sec = 0;
  double p50_us = 0, p99_us = 0;
};

// Each of `threads` threads commits `ops` synced batches of one set.
Rate OurSmallWrites(DB& db, int threads, int ops, uint64_t base) {
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(base + t);
      lat[t].reserve(ops);
      for (int i = 0; i < ops; i++) {
        uint64_t n = rng() % 1000000;
        auto s = Clock::now();
        korvane::storage::Batch b = db.NewBatch();
        b.Set(Key(n), Value(n));
        if (platform::Error err = b.Commit(); err) Die("commit: " + err.Message());
        lat[t].push_back(Seconds(Clock::now() - s) * 1e6);
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = Seconds(Clock::now() - start);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return {static_cast<double>(threads) * ops / secs, Quantile(all, 0.5), Quantile(all, 0.99)};
}

void Fill(DB& db, uint64_t first, uint64_t count, int value_len, bool random_order) {
  std::mt19937_64 rng(first);
  for (uint64_t done = 0; done < count;) {
    korvane::storage::Batch b = db.NewBatch();
    for (int i = 0; i < 1000 && done < count; i++, done++) {
      uint64_t n = random_order ? rng() % (count * 4) : first + done;
      // Random bytes: the tables hold as many bytes as were written, whatever the compression.
      std::string v(static_cast<size_t>(value_len), '\0');
      for (size_t k = 0; k + 8 <= v.size(); k += 8) {
        uint64_t r = rng();
        std::memcpy(v.data() + k, &r, 8);
      }
      b.Set(Key(n), v);
    }
    if (platform::Error err = b.CommitNoSync(); err) Die("fill: " + err.Message());
  }
}

struct Flags {
  std::string dir;
  int ops = 2000;  // synced commits per thread at one thread; divided among more threads
  std::string threads = "1,16,64";
  int batches = 200;
  int scan_rows = 100000;
  int scans = 2000;
  int compact_mb = 256;
  int open_mb = 256;
  int peers = 1;
  std::string only = "all";
};

bool Wanted(const Flags& f, const std::string& part) {
  return f.only == "all" || ("," + f.only + ",").find("," + part + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  bench::FlagSet flags;
  flags.String("dir", &f.dir);
  flags.Int("ops", &f.ops);
  flags.String("threads", &f.threads);
  flags.Int("batches", &f.batches);
  flags.Int("scan_rows", &f.scan_rows);
  flags.Int("scans", &f.scans);
  flags.Int("compact_mb", &f.compact_mb);
  flags.Int("open_mb", &f.open_mb);
  flags.Int("peers", &f.peers);
  flags.String("only", &f.only);
  flags.Parse(argc, argv);
  const bool own_dir = f.dir.empty();
  if (own_dir) f.dir = bench::MakeTempDir("storage-bench");
  if (f.dir.empty()) return 1;
  std::printf("storage_bench: dir %s, load average %s, %u processors\n", f.dir.c_str(),
              LoadAverage().c_str(), std::thread::hardware_concurrency());

  Postgres pg;
  Redis redis;
  if (f.peers != 0 && (Wanted(f, "writes") || Wanted(f, "batch") || Wanted(f, "scan"))) {
    pg.Start(f.dir);
    if (Wanted(f, "writes")) redis.Start(f.dir);
  }
  const std::string upsert = "INSERT INTO kv VALUES (" + PgKey(":n") + ", " + kPgValue +
                             ") ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v;\n";

  if (Wanted(f, "writes")) {
    std::printf("\n# durable small writes (25-byte key, 300-byte value), load %s\n",
                LoadAverage().c_str());
    std::printf("raw fdatasync of one record's append, 1 thread: %.0f/s\n",
                RawFdatasync(f.dir, f.ops));
    auto db = OpenStore(f.dir + "/writes", true, 128 << 20, 32 << 20);
    for (int threads : ParseList(f.threads)) {
      // At least 200 commits per thread, and the same total at every count of threads.
      const int per = std::max(200, f.ops * 4 / std::max(threads, 4));
      Rate ours = OurSmallWrites(*db, threads, per, static_cast<uint64_t>(threads) << 32);
      std::printf("threads %2d: ours %.0f commits/s (p50 %.0f µs, p99 %.0f µs)", threads,
                  ours.per_sec, ours.p50_us, ours.p99_us);
      if (f.peers != 0) {
        double p = pg.Bench("upsert", "\\set n random(1, 1000000)\n" + upsert, threads, per);
        double r = redis.SetRate(threads, threads * per);
        std::printf("; PostgreSQL %.0f/s (ours %.2fx); Redis %.0f/s (ours %.2fx)", p,
                    ours.per_sec / p, r, ours.per_sec / r);
      }
      std::printf("; load %s\n", LoadAverage().c_str());
    }
    CloseStore(std::move(db));
  }
  redis.server.Stop();

  if (Wanted(f, "batch")) {
    std::printf("\n# a synced batch of 1000 sets, load %s\n", LoadAverage().c_str());
    auto db = OpenStore(f.dir + "/batch", true, 128 << 20, 32 << 20);
    auto start = Clock::now();
    for (int r = 0; r < f.batches; r++) {
      korvane::storage::Batch b = db->NewBatch();
      for (int i = 0; i < 1000; i++) {
        uint64_t n = static_cast<uint64_t>(r) * 1000 + i;
        b.Set(Key(n), Value(n));
      }
      if (platform::Error err = b.Commit(); err) Die("commit: " + err.Message());
    }
    double ours = f.batches / Seconds(Clock::now() - start);
    CloseStore(std::move(db));
    std::printf("ours %.1f batches/s", ours);
    if (f.peers != 0) {
      double p = pg.Bench("batch",
                          "\\set b random(0, 999)\nINSERT INTO kv SELECT " +
                              PgKey(":b * 1000 + g") + ", " + kPgValue +
                              " FROM generate_series(1, 1000) g ON CONFLICT (k) DO UPDATE SET v = "
                              "EXCLUDED.v;\n",
                          1, f.batches);
      std::printf("; PostgreSQL %.1f transactions of 1000 upserts/s (ours %.2fx)", p, ours / p);
    }
    std::printf("\n");
  }

  if (Wanted(f, "scan")) {
    std::printf("\n# scans of 1000 adjacent keys over %d rows, load %s\n", f.scan_rows,
                LoadAverage().c_str());
    auto db = OpenStore(f.dir + "/scan", true, 128 << 20, 32 << 20);
    Fill(*db, 0, static_cast<uint64_t>(f.scan_rows), kValueLen, false);
    std::mt19937_64 rng(7);
    const uint64_t span = static_cast<uint64_t>(std::max(1, f.scan_rows - 1000));
    for (bool reverse : {false, true}) {
      auto start = Clock::now();
      size_t got = 0;
      for (int i = 0; i < f.scans; i++) {
        uint64_t n = rng() % span;
        auto r = reverse ? db->ScanReverse(std::nullopt, Key(n + 1000), 1000)
                         : db->Scan(Key(n), std::nullopt, 1000);
        if (!r) Die("scan: " + r.error().Message());
        got += r->size();
      }
      double ours = f.scans / Seconds(Clock::now() - start);
      std::printf("%s: ours %.0f scans/s (%.0f keys each)", reverse ? "ScanReverse" : "Scan", ours,
                  static_cast<double>(got) / f.scans);
      if (f.peers != 0) {
        if (!reverse) {
          pg.Psql("TRUNCATE kv");
          pg.Psql("INSERT INTO kv SELECT " + PgKey("g") + ", " + kPgValue +
                  " FROM generate_series(0, " + std::to_string(f.scan_rows - 1) + ") g");
          pg.Psql("VACUUM ANALYZE kv");
        }
        const std::string sql = reverse ? "\\set n random(1000, " + std::to_string(span + 1000) +
                                              ")\nSELECT k, v FROM kv WHERE k < " + PgKey(":n") +
                                              " ORDER BY k DESC LIMIT 1000;\n"
                                        : "\\set n random(0, " + std::to_string(span) +
                                              ")\nSELECT k, v FROM kv WHERE k >= " + PgKey(":n") +
                                              " ORDER BY k LIMIT 1000;\n";
        double p = pg.Bench(reverse ? "scan-desc" : "scan", sql, 1, f.scans);
        std::printf("; PostgreSQL %.0f/s (ours %.2fx)", p, ours / p);
      }
      std::printf("\n");
    }
    CloseStore(std::move(db));
  }
  pg.server.Stop();

  if (Wanted(f, "pacing")) {
    std::printf("\n# synced commits at 16 threads during a compaction of all %d MiB\n",
                f.compact_mb);
    for (bool paced : {false, true}) {
      const std::string dir = f.dir + (paced ? "/paced" : "/unpaced");
      {
        // Loaded unpaced, twice over one key range in random order, so that every level
        // overlaps the others and the compaction rewrites all of them.
        auto db = OpenStore(dir, true, 0, 0);
        const uint64_t rows = (static_cast<uint64_t>(f.compact_mb) << 20) / 2000;
        Fill(*db, 1, rows, 1000, true);
        Fill(*db, 2, rows, 1000, true);
        CloseStore(std::move(db));
      }
      // The handle as the server opens it: WAL spares, and pacing with its adaptive task.
      auto db = OpenStore(dir, true, paced ? 64 << 20 : 0, paced ? 16 << 20 : 0);
      std::printf("MiB in tables before: %llu\n",
                  static_cast<unsigned long long>(db->TableBytes() >> 20));
      std::atomic<bool> done{false};
      platform::Error cerr;
      auto start = Clock::now();
      std::thread compact([&] {
        cerr = db->CompactAll();
        done = true;
      });
      std::vector<std::vector<double>> lat(16);
      std::vector<std::thread> ts;
      for (int t = 0; t < 16; t++) {
        ts.emplace_back([&, t] {
          std::mt19937_64 rng(t);
          // Bounded in count and time, whatever the compaction does.
          for (int i = 0; i < 200000 && !done && Clock::now() - start < std::chrono::minutes(10);
               i++) {
            uint64_t n = rng();
            auto s = Clock::now();
            korvane::storage::Batch b = db->NewBatch();
            b.Set(Key(n), Value(n));
            if (platform::Error err = b.Commit(); err) Die("commit: " + err.Message());
            lat[t].push_back(Seconds(Clock::now() - s) * 1e6);
          }
        });
      }
      compact.join();
      for (auto& t : ts) t.join();
      if (cerr) Die("compact: " + cerr.Message());
      double secs = Seconds(Clock::now() - start);
      std::vector<double> all;
      for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
      std::printf(
          "%s: compaction of the whole store %.1f s, %zu commits, p50 %.0f µs, p99 %.0f "
          "µs, load %s\n",
          paced ? "paced 64 MiB/s, adaptive from 16 MiB/s" : "unpaced", secs, all.size(),
          Quantile(all, 0.5), Quantile(all, 0.99), LoadAverage().c_str());
      std::printf("MiB in tables after: %llu\n",
                  static_cast<unsigned long long>(db->TableBytes() >> 20));
      CloseStore(std::move(db));
      std::filesystem::remove_all(dir);
    }
  }

  if (Wanted(f, "open")) {
    std::printf("\n# Open of %d MiB in tables and a full memtable in its log\n", f.open_mb);
    const std::string dir = f.dir + "/open";
    {
      auto db = OpenStore(dir, false, 0, 0);
      const uint64_t rows = (static_cast<uint64_t>(f.open_mb) << 20) / 1000;
      Fill(*db, 1, rows, 1000, false);
      CloseStore(std::move(db));
    }
    for (int round = 0; round < 3; round++) {
      for (bool spares : {false, true}) {
        // A memtable's worth in the log, then a close without a flush: Open replays it.
        {
          auto db = OpenStore(dir, spares, 0, 0);
          Fill(*db, 1ull << 40, 14000, 1000, false);
          CloseStore(std::move(db));
        }
        auto start = Clock::now();
        auto db = OpenStore(dir, spares, 0, 0);
        double secs = Seconds(Clock::now() - start);
        std::printf("round %d, %s WAL spares: Open %.3f s, load %s\n", round,
                    spares ? "with" : "without", secs, LoadAverage().c_str());
        CloseStore(std::move(db));
      }
    }
  }

  if (own_dir) std::filesystem::remove_all(f.dir);
  return 0;
}
