// The start of the real program, from exec to its "korvane is ready" line: on an empty data
// directory, and on a store of --records player records (about 1400 bytes each, 2 GiB at the
// default count) with four leaderboard indexes over them, as a game network holds. For the
// store it also times the first correct leaderboard page over HTTP, since work that follows
// readiness must not make early requests wrong. Each figure is the median and range of --runs
// starts, each start stopped with SIGTERM before the next. Beside them: PostgreSQL's
// `pg_ctl start -w` and Redis's start to its first PONG, each on an empty data set and on the
// same records (a table with four indexes; hashes and four sorted sets loaded from a snapshot).
// The load average is printed before and after.
//
//   startup_bench [--bin=PATH] [--before=PATH] [--dir=DIR] [--records=N] [--runs=3] [--peers=1]
//                 [--peer_records=N] [--cpus=LIST]
//
// --records=0 leaves the stores out; --peer_records (default: --records) sizes the peers'
// stores. --before names another build of the program, started in turn with this one on the
// same directories, for a figure before and after a change. --cpus pins every started server
// (taskset list, e.g. 0-3).
//
// DIR (default: a new directory under the current one) is removed at the end when the
// benchmark made it; a given DIR keeps its stores, and a later run with the same counts reuses
// them instead of writing them again (a store with fewer records grows). Every wait is bounded by
// time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "bench/redis_peer.h"
#include "bench/temp_dir.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"

namespace {

namespace pb = korvane::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void LoadAverage(const char* when) {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  printf("load average %s: %s %s %s\n", when, a.c_str(), b.c_str(), c.c_str());
}

// Parses a taskset-style list ("0-3", "0,2,4-5"); false for anything else.
bool ParseCpus(const std::string& list, cpu_set_t* set) {
  CPU_ZERO(set);
  size_t i = 0;
  while (i < list.size()) {
    char* end = nullptr;
    long lo = strtol(list.c_str() + i, &end, 10);
    if (end == list.c_str() + i) return false;
    long hi = lo;
    i = static_cast<size_t>(end - list.c_str());
    if (i < list.size() && list[i] == '-') {
      hi = strtol(list.c_str() + i + 1, &end, 10);
      i = static_cast<size_t>(end - list.c_str());
    }
    for (long c = lo; c <= hi && c < CPU_SETSIZE; c++) CPU_SET(static_cast<int>(c), set);
    if (i < list.size() && list[i] != ',') return false;
    if (i < list.size()) i++;
  }
  return true;
}

std::string g_cpus;

// In a forked child: pins it to --cpus.
void Pin() {
  cpu_set_t set;
  if (!g_cpus.empty() && ParseCpus(g_cpus, &set)) sched_setaffinity(0, sizeof set, &set);
}

// One HTTP/1.1 GET on 127.0.0.1:port with a bearer token; the status (0 on a transport failure)
// and the body.
int HttpGet(int port, const std::string& path, const std::string& token, std::string* body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return 0;
  }
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  if (out.size() < 12 || out.compare(0, 5, "HTTP/") != 0) return 0;
  size_t head = out.find("\r\n\r\n");
  *body = head == std::string::npos ? "" : out.substr(head + 4);
  return atoi(out.c_str() + 9);
}

// The value of key=VALUE in a log line, or "".
std::string Attr(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 2;
  return line.substr(p, line.find_first_of(" \n", p) - p);
}

// A leaderboard page asked for right after readiness: the first correct answer, and how many
// answers came before it that were neither correct nor the refusal of an index still loading.
struct Probe {
  std::string path;   // the page
  std::string total;  // `"total":N` of a correct page
};

struct Start {
  double ready = -1;      // exec to the ready line
  double first_top = -1;  // exec to the first correct leaderboard page (with a probe)
  int wrong = 0;          // answers that were neither correct nor "still building"
};

// Starts bin in dir and times it until its ready line (and, with a probe, until its first
// correct leaderboard page); -1 when it exited or 120 s passed. The program is stopped with
// SIGTERM and reaped either way.
Start TimeStart(const std::string& bin, const std::string& dir, const Probe* probe = nullptr) {
  Start r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    Pin();
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(bin.c_str(), bin.c_str(), "-config", "korvane.yaml", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  const auto deadline = t0 + std::chrono::seconds(120);
  size_t ready_at = std::string::npos;
  while (ready_at == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    ready_at = out.find("korvane is ready");
    if (ready_at != std::string::npos) r.ready = Ms(Clock::now() - t0);
  }
  if (r.ready < 0) fprintf(stderr, "no ready line:\n%s\n", out.c_str());
  // The output goes on while the program serves: a thread drains it so that the program never
  // blocks on a full pipe.
  std::thread drain([fd = fds[0]] {
    for (char buf[4096]; read(fd, buf, sizeof buf) > 0;) {
    }
  });
  if (r.ready >= 0 && probe != nullptr) {
    const std::string line = out.substr(ready_at, out.find('\n', ready_at) - ready_at);
    const std::string http = Attr(line, "http");
    const int port = atoi(http.substr(http.rfind(':') + 1).c_str());
    std::string token;
    std::ifstream(dir + "/data/initial-admin-token") >> token;
    for (int i = 0; i < 100000 && Clock::now() < deadline; i++) {
      std::string body;
      const int status = HttpGet(port, probe->path, token, &body);
      if (status == 200 && body.find(probe->total) != std::string::npos) {
        r.first_top = Ms(Clock::now() - t0);
        break;
      }
      if (body.find("INDEX_BUILDING") == std::string::npos) {
        if (r.wrong++ == 0) fprintf(stderr, "early page: %d %s\n", status, body.c_str());
      }
      usleep(1000);
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  drain.join();
  close(fds[0]);
  return r;
}

void WriteConfig(const std::string& dir) {
  std::ofstream(dir + "/korvane.yaml") << "listen: 127.0.0.1:0\n"
                                          "http:\n  listen: 127.0.0.1:0\n"
                                          "wire_listen: 127.0.0.1:0\n"
                                          "metrics:\n  prometheus_listen: 127.0.0.1:0\n";
}

struct Figures {
  double median = -1, lo = -1, hi = -1;
};

Figures Summary(std::vector<double> ms) {
  Figures f;
  if (ms.empty() || *std::min_element(ms.begin(), ms.end()) < 0) return f;
  std::sort(ms.begin(), ms.end());
  f.median = ms[ms.size() / 2];
  f.lo = ms.front();
  f.hi = ms.back();
  return f;
}

void Row(const std::string& what, const Figures& f) {
  if (f.median < 0) {
    printf("%-52s failed\n", what.c_str());
  } else {
    printf("%-52s median %8.0f ms   range %6.0f - %6.0f ms\n", what.c_str(), f.median, f.lo, f.hi);
  }
  fflush(stdout);
}

// The generator of every store's records, so that korvane and its peers hold the same data.
struct Gen {
  uint64_t x = 42;
  uint64_t Next() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  }
  // Letters, so that no store's compression can shrink them away.
  std::string Letters(size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + Next() % 26);
    return s;
  }
};

// The player record n: twenty fields, four of them leaderboards.
struct Player {
  std::string uuid;  // 16 bytes
  int32_t level;
  int64_t xp, coins, gems, kills, deaths, wins, losses, playtime, last_seen, quests, streak;
  double elo;
  std::string name, guild, title, skin, settings, achievements, inventory;
};

constexpr const char* kNs = "net";
constexpr const char* kColl = "players";
constexpr const char* kLeaderboards[] = {"level", "coins", "kills", "elo"};

Player MakePlayer(Gen& g, uint32_t n) {
  Player p;
  p.uuid.assign(16, '\0');
  for (int i = 0; i < 4; i++)
    p.uuid[static_cast<size_t>(12 + i)] = static_cast<char>(n >> (24 - 8 * i));
  p.uuid[0] = 'K';
  p.uuid[6] = 0x40;
  p.uuid[8] = static_cast<char>(0x80);
  p.level = static_cast<int32_t>(g.Next() % 100 + 1);
  p.xp = static_cast<int64_t>(g.Next() % 10000000);
  p.coins = static_cast<int64_t>(g.Next() % 1000000);
  p.gems = static_cast<int64_t>(g.Next() % 10000);
  p.kills = static_cast<int64_t>(g.Next() % 100000);
  p.deaths = static_cast<int64_t>(g.Next() % 100000);
  p.wins = static_cast<int64_t>(g.Next() % 10000);
  p.losses = static_cast<int64_t>(g.Next() % 10000);
  p.playtime = static_cast<int64_t>(g.Next() % 100000000);
  p.last_seen = 1700000000000 + static_cast<int64_t>(g.Next() % 100000000);
  p.quests = static_cast<int64_t>(g.Next() % 500);
  p.streak = static_cast<int64_t>(g.Next() % 50);
  p.elo = 800.0 + static_cast<double>(g.Next() % 2000000) / 1000.0;
  p.name = g.Letters(12);
  p.guild = g.Letters(8);
  p.title = g.Letters(10);
  p.skin = g.Letters(16);
  p.settings = g.Letters(120);
  p.achievements = g.Letters(120);
  p.inventory = g.Letters(1100);
  return p;
}

// Players [from, records) in the store of data_dir, with the four leaderboard indexes built; a
// store that holds the first from of them grows to records.
bool Populate(const std::string& data_dir, uint32_t from, uint32_t records) {
  auto db = korvane::storage::DB::Open(data_dir + "/db", {});
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return false;
  }
  auto cat = korvane::catalog::Catalog::Load(db->get());
  if (!cat) return false;
  auto idx = korvane::index::Manager::Load(db->get(), **cat, nullptr);
  auto leases = korvane::lease::Manager::Load(db->get(), {});
  if (!idx || !leases) return false;
  {
    auto opened = korvane::engine::Engine::Open(
        db->get(), cat->get(), {.leases = leases->get(), .indexes = idx->manager.get()});
    if (!opened) return false;
    korvane::engine::Engine& eng = **opened;
    pb::Schema s;
    auto field = [&s](const char* name, pb::FieldType t, bool indexed = false) {
      auto* f = s.add_fields();
      f->set_name(name);
      f->set_type(t);
      f->set_indexed(indexed);
    };
    field("name", pb::FIELD_TYPE_STRING);
    field("level", pb::FIELD_TYPE_INT, true);
    field("xp", pb::FIELD_TYPE_LONG);
    field("coins", pb::FIELD_TYPE_LONG, true);
    field("gems", pb::FIELD_TYPE_LONG);
    field("kills", pb::FIELD_TYPE_LONG, true);
    field("deaths", pb::FIELD_TYPE_LONG);
    field("wins", pb::FIELD_TYPE_LONG);
    field("losses", pb::FIELD_TYPE_LONG);
    field("elo", pb::FIELD_TYPE_DOUBLE, true);
    field("playtime", pb::FIELD_TYPE_LONG);
    field("last_seen", pb::FIELD_TYPE_TIMESTAMP);
    field("quests", pb::FIELD_TYPE_LONG);
    field("streak", pb::FIELD_TYPE_LONG);
    field("guild", pb::FIELD_TYPE_STRING);
    field("title", pb::FIELD_TYPE_STRING);
    field("skin", pb::FIELD_TYPE_STRING);
    field("settings", pb::FIELD_TYPE_STRING);
    field("achievements", pb::FIELD_TYPE_STRING);
    field("inventory", pb::FIELD_TYPE_STRING);
    if (!eng.EnsureCollection(kNs, kColl, pb::COLLECTION_KIND_PLAYER, &s, nullptr)) return false;
    Gen g;
    for (uint32_t i = 0; i < from; i++) (void)MakePlayer(g, i);
    for (uint32_t i = from; i < records;) {
      std::vector<korvane::engine::ApplyWrite> ws;
      for (; i < records && ws.size() < 5000; i++) {
        Player p = MakePlayer(g, i);
        korvane::engine::ApplyWrite w;
        w.ref.set_namespace_(kNs);
        w.ref.set_collection(kColl);
        w.ref.set_player(p.uuid);
        auto set = [&w](const char* f) {
          auto* op = w.ops.Add();
          op->set_field(f);
          return op->mutable_set();
        };
        set("name")->set_string_value(p.name);
        set("level")->set_int_value(p.level);
        set("xp")->set_long_value(p.xp);
        set("coins")->set_long_value(p.coins);
        set("gems")->set_long_value(p.gems);
        set("kills")->set_long_value(p.kills);
        set("deaths")->set_long_value(p.deaths);
        set("wins")->set_long_value(p.wins);
        set("losses")->set_long_value(p.losses);
        set("elo")->set_double_value(p.elo);
        set("playtime")->set_long_value(p.playtime);
        set("last_seen")->set_timestamp_value(p.last_seen);
        set("quests")->set_long_value(p.quests);
        set("streak")->set_long_value(p.streak);
        set("guild")->set_string_value(p.guild);
        set("title")->set_string_value(p.title);
        set("skin")->set_string_value(p.skin);
        set("settings")->set_string_value(p.settings);
        set("achievements")->set_string_value(p.achievements);
        set("inventory")->set_string_value(p.inventory);
        w.omit_fields = true;
        ws.push_back(std::move(w));
      }
      auto done = eng.Import({}, std::move(ws));
      if (!done) {
        fprintf(stderr, "import: %s\n", done.error().Message().c_str());
        return false;
      }
      for (const auto& o : *done) {
        if (o.err) {
          fprintf(stderr, "import: %s\n", o.err.Message().c_str());
          return false;
        }
      }
    }
  }
  return !(*db)->Close();
}

uintmax_t DirBytes(const std::string& dir) {
  uintmax_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  }
  return n;
}

// The records a run left in the store of dir (-1: none, or no store), and its mark.
int64_t Held(const std::string& dir) {
  int64_t n = -1;
  std::ifstream in(dir + "/.records");
  return in >> n ? n : -1;
}
void Mark(const std::string& dir, uint32_t count) { std::ofstream(dir + "/.records") << count; }

int Shell(const std::string& cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Starts of a PostgreSQL cluster with pg_ctl start -w: empty, or holding records players in a
// table with the four leaderboard indexes. Empty when PostgreSQL is not installed.
std::vector<double> PostgresStarts(const std::string& dir, int runs, uint32_t records) {
  std::vector<double> out;
  const std::string bin = "/usr/lib/postgresql/15/bin/";
  if (!fs::exists(bin + "initdb")) return out;
  // A cluster with fewer players grows; one with more is made again.
  int64_t held = Held(dir);
  if (held > static_cast<int64_t>(records) || (held > 0 && records == 0)) held = -1;
  if (held < 0) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  std::error_code ec;
  for (fs::path p = fs::path(dir).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  }
  const std::string as = getuid() == 0 ? "runuser -u postgres -- " : "";
  if (getuid() == 0 && Shell("chown -R postgres " + dir) != 0) return out;
  const int port = korvane::bench::FreePort();
  const std::string ctl = as + bin + "pg_ctl -D " + dir + "/data -l " + dir + "/pg.log ";
  const std::string start = (g_cpus.empty() ? "" : "taskset -c " + g_cpus + " ") + ctl +
                            "-w -o \"-p " + std::to_string(port) + " -k " + dir +
                            " -c listen_addresses=127.0.0.1\" start >/dev/null";
  const std::string stop = ctl + "-m fast -w stop >/dev/null";
  if (held < 0 && Shell(as + bin + "initdb -D " + dir + "/data -U postgres --auth=trust >" + dir +
                        "/initdb.log 2>&1") != 0) {
    return out;
  }
  if (held < static_cast<int64_t>(records)) {
    const int64_t from = std::max<int64_t>(held, 0);
    if (records > 0) {
      if (Shell(start) != 0) return out;
      // The same twenty columns and sizes as the players above, and an index per leaderboard.
      std::string sql =
          from > 0
              ? ""
              : "CREATE TABLE players (id uuid PRIMARY KEY, name text, level int, xp bigint, coins "
                "bigint, gems bigint, kills bigint, deaths bigint, wins bigint, losses bigint, elo "
                "float8, playtime bigint, last_seen timestamptz, quests bigint, streak bigint, "
                "guild "
                "text, title text, skin text, settings text, achievements text, inventory text);";
      sql +=
          "INSERT INTO players SELECT md5(i::text)::uuid, left(md5(random()::text), 12), "
          "1 + (random() * 99)::int, (random() * 1e7)::bigint, (random() * 1e6)::bigint, "
          "(random() * 1e4)::bigint, (random() * 1e5)::bigint, (random() * 1e5)::bigint, "
          "(random() * 1e4)::bigint, (random() * 1e4)::bigint, 800 + random() * 2000, "
          "(random() * 1e8)::bigint, now(), (random() * 500)::bigint, (random() * 50)::bigint, "
          "left(md5(random()::text), 8), left(md5(random()::text), 10), md5(random()::text), "
          "(SELECT string_agg(md5(random()::text || i::text || j::text), '') FROM "
          "generate_series(1, 4) j), (SELECT string_agg(md5(random()::text || i::text || "
          "j::text), '') FROM generate_series(1, 4) j), (SELECT string_agg(md5(random()::text "
          "|| i::text || j::text), '') FROM generate_series(1, 35) j) FROM generate_series(" +
          std::to_string(from + 1) + ", " + std::to_string(records) + ") i;";
      if (from == 0) {
        sql +=
            "CREATE INDEX ON players (level); CREATE INDEX ON players (coins);"
            "CREATE INDEX ON players (kills); CREATE INDEX ON players (elo);";
      }
      sql += "CHECKPOINT;";
      if (Shell(as + bin + "psql -q -h " + dir + " -p " + std::to_string(port) +
                " -U postgres -c \"" + sql + "\" postgres >" + dir + "/load.log 2>&1") != 0) {
        fprintf(stderr, "postgres: loading the players failed (see %s/load.log)\n", dir.c_str());
        (void)Shell(stop);
        return out;
      }
      (void)Shell(stop);
      printf("postgres cluster with %u players: %.0f MB\n", records,
             static_cast<double>(DirBytes(dir + "/data")) / 1e6);
    }
    Mark(dir, records);
  }
  for (int i = 0; i < runs; i++) {
    const auto t0 = Clock::now();
    if (Shell(start) != 0) return {};
    out.push_back(Ms(Clock::now() - t0));
    (void)Shell(stop);
  }
  return out;
}

korvane::bench::Child StartRedisSnapshot(const std::string& dir, int port) {
  korvane::bench::Child c;
  c.pid = fork();
  if (c.pid == 0) {
    Pin();
    std::string p = std::to_string(port);
    execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--dir",
           dir.c_str(), "--appendonly", "no", "--save", "", "--dbfilename", "dump.rdb", "--logfile",
           (dir + "/redis.log").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return c;
}

// Loads records players into a Redis on port: a hash per player and a sorted set per
// leaderboard, then a snapshot for the next starts to read.
bool FillRedis(int port, uint32_t from, uint32_t records) {
  korvane::bench::Redis r(port);
  if (!r.ok()) return false;
  Gen g;
  int pending = 0;
  auto drain = [&] {
    if (!r.Flush()) return false;
    for (; pending > 0; pending--) {
      if (!r.Reply()) return false;
    }
    return true;
  };
  for (uint32_t i = 0; i < from; i++) (void)MakePlayer(g, i);
  for (uint32_t i = from; i < records; i++) {
    Player p = MakePlayer(g, i);
    const std::string key = "player:" + std::to_string(i);
    auto n = [](auto v) { return std::to_string(v); };
    r.AppendArgs({"HSET",         key,        "name",      p.name,         "level",
                  n(p.level),     "xp",       n(p.xp),     "coins",        n(p.coins),
                  "gems",         n(p.gems),  "kills",     n(p.kills),     "deaths",
                  n(p.deaths),    "wins",     n(p.wins),   "losses",       n(p.losses),
                  "elo",          n(p.elo),   "playtime",  n(p.playtime),  "last_seen",
                  n(p.last_seen), "quests",   n(p.quests), "streak",       n(p.streak),
                  "guild",        p.guild,    "title",     p.title,        "skin",
                  p.skin,         "settings", p.settings,  "achievements", p.achievements,
                  "inventory",    p.inventory});
    r.AppendArgs({"ZADD", "lb:level", n(p.level), key});
    r.AppendArgs({"ZADD", "lb:coins", n(p.coins), key});
    r.AppendArgs({"ZADD", "lb:kills", n(p.kills), key});
    r.AppendArgs({"ZADD", "lb:elo", n(p.elo), key});
    pending += 5;
    if (pending >= 5000 && !drain()) return false;
  }
  if (!drain()) return false;
  return r.Call({"SAVE"});
}

// Starts of Redis, exec to its first PONG (a start that still loads its snapshot answers
// LOADING): empty, or holding records players. Empty when it never answers.
std::vector<double> RedisStarts(const std::string& dir, int runs, uint32_t records) {
  std::vector<double> out;
  int64_t held = Held(dir);
  if (held > static_cast<int64_t>(records) || (held > 0 && records == 0)) held = -1;
  if (held < static_cast<int64_t>(records)) {
    if (held < 0) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    if (records > 0) {
      const int port = korvane::bench::FreePort();
      korvane::bench::Child c = StartRedisSnapshot(dir, port);
      // A grown snapshot is loaded first; writes before then are refused with LOADING.
      for (int i = 0; i < 1200; i++) {
        korvane::bench::Redis r(port);
        if (r.ok() && r.Call({"PING"})) break;
        usleep(100000);
      }
      const bool ok = FillRedis(port, static_cast<uint32_t>(std::max<int64_t>(held, 0)), records);
      c.Stop();
      if (!ok) {
        fprintf(stderr, "redis: loading the players failed\n");
        return out;
      }
      printf("redis snapshot with %u players: %.0f MB\n", records,
             static_cast<double>(DirBytes(dir)) / 1e6);
    }
    Mark(dir, records);
  }
  for (int i = 0; i < runs; i++) {
    const int port = korvane::bench::FreePort();
    const auto t0 = Clock::now();
    korvane::bench::Child c = StartRedisSnapshot(dir, port);
    double took = -1;
    while (took < 0 && Clock::now() - t0 < std::chrono::seconds(120)) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char ping[] = "PING\r\n";
        char buf[64];
        ssize_t n = 0;
        if (write(fd, ping, sizeof ping - 1) == sizeof ping - 1) n = read(fd, buf, sizeof buf);
        if (n >= 5 && std::string_view(buf, 5) == "+PONG") {
          took = Ms(Clock::now() - t0);
        } else {
          usleep(1000);
        }
      } else {
        usleep(500);
      }
      close(fd);
    }
    c.Stop();
    if (took < 0) return {};
    out.push_back(took);
  }
  return out;
}

void PeerRow(const std::string& what, const std::vector<double>& ms) {
  if (ms.empty()) {
    printf("%-52s not available\n", what.c_str());
  } else {
    Row(what, Summary(ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, before, bin = std::string(KORVANE_DEFAULT_BINARY_DIR) + "/cmd/korvane/korvane";
  int records = 1800000, runs = 3, peers = 1, peer_records = -1;
  bench::FlagSet flags;
  flags.String("bin", &bin);
  flags.String("dir", &dir);
  flags.String("before", &before);
  flags.String("cpus", &g_cpus);
  flags.Int("records", &records);
  flags.Int("peer_records", &peer_records);
  flags.Int("runs", &runs);
  flags.Int("peers", &peers);
  flags.Parse(argc, argv);
  if (peer_records < 0) peer_records = records;
  const bool own_dir = dir.empty();
  if (own_dir) dir = bench::MakeTempDir("startup_bench");
  if (dir.empty()) return 1;
  dir = fs::absolute(dir).string();
  runs = std::max(runs, 1);
  LoadAverage("before");

  std::vector<double> empty, empty_before;
  for (int i = 0; i < runs; i++) {
    std::string d = dir + "/empty" + std::to_string(i);
    fs::remove_all(d);
    fs::create_directories(d);
    WriteConfig(d);
    empty.push_back(TimeStart(bin, d).ready);
    if (!before.empty()) {
      fs::remove_all(d + "b");
      fs::create_directories(d + "b");
      WriteConfig(d + "b");
      empty_before.push_back(TimeStart(before, d + "b").ready);
    }
  }
  Row("korvane, empty data directory", Summary(empty));
  if (!before.empty()) Row("  the same, before", Summary(empty_before));

  const std::string big = dir + "/big";
  if (records > 0) {
    const auto n = static_cast<uint32_t>(records);
    int64_t held = Held(big);
    if (held > static_cast<int64_t>(n)) held = -1;
    if (held < static_cast<int64_t>(n)) {
      if (held < 0) {
        fs::remove_all(big);
        fs::create_directories(big + "/data");
        WriteConfig(big);
      }
      const auto p0 = Clock::now();
      if (!Populate(big + "/data", static_cast<uint32_t>(std::max<int64_t>(held, 0)), n)) {
        fprintf(stderr, "populating the store failed\n");
        return 1;
      }
      // The first start creates the identity and the admin token, and settles what the writes
      // left to compact; it is not counted.
      (void)TimeStart(bin, big);
      Mark(big, n);
      printf("store written in %.1f s\n", Ms(Clock::now() - p0) / 1000);
    }
    printf("store of %d players with four leaderboard indexes: %.0f MB\n", records,
           static_cast<double>(DirBytes(big + "/data")) / 1e6);
    Probe probe{std::string("/v1/collections/") + kNs + "/" + kColl + "/leaderboards/elo?limit=10",
                "\"total\":" + std::to_string(records)};
    std::vector<double> large, large_before, top, top_before;
    int wrong = 0;
    for (int i = 0; i < runs; i++) {
      Start s = TimeStart(bin, big, &probe);
      large.push_back(s.ready);
      top.push_back(s.first_top);
      wrong += s.wrong;
      if (!before.empty()) {
        Start b = TimeStart(before, big, &probe);
        large_before.push_back(b.ready);
        top_before.push_back(b.first_top);
        wrong += b.wrong;
      }
    }
    Row("korvane, player store, exec to ready", Summary(large));
    if (!before.empty()) Row("  the same, before", Summary(large_before));
    Row("korvane, player store, exec to first leaderboard", Summary(top));
    if (!before.empty()) Row("  the same, before", Summary(top_before));
    printf("early leaderboard answers neither right nor INDEX_BUILDING: %d\n", wrong);
  }

  if (peers != 0) {
    const auto pn = static_cast<uint32_t>(std::max(peer_records, 0));
    PeerRow("postgres pg_ctl start -w, empty cluster", PostgresStarts(dir + "/pg", runs, 0));
    PeerRow("redis-server, exec to first PONG, empty", RedisStarts(dir + "/redis", runs, 0));
    if (pn > 0) {
      PeerRow("postgres pg_ctl start -w, " + std::to_string(pn) + " players",
              PostgresStarts(dir + "/pg-players", runs, pn));
      PeerRow("redis-server, first PONG, " + std::to_string(pn) + " players",
              RedisStarts(dir + "/redis-players", runs, pn));
    }
  }
  LoadAverage("after");
  if (own_dir) fs::remove_all(dir);
  return 0;
}
