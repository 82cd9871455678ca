// The start of the real program, from exec to its "korvane is ready" line: on an empty data
// directory, and on a store of --records records (about 330 bytes each) with one ready index over
// them. Each figure is the median and range of --runs starts, each start stopped with SIGTERM
// before the next. Beside them: PostgreSQL's `pg_ctl start -w` on an empty cluster and Redis's
// start to its first PING reply, in the same run. The load average is printed before and after.
//
//   startup_bench [--bin=PATH] [--before=PATH] [--dir=DIR] [--records=N] [--runs=5] [--peers=1]
//
// --records=0 leaves the store out. --before names another build of the program, started in
// turn with this one on the same directories, for a figure before and after a change.
//
// DIR (default: a new directory under the current one) is removed at the end. Every wait is
// bounded by time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

// Starts bin in dir and returns the milliseconds until its ready line, or -1 when it exited or
// 120 s passed without one. The program is stopped with SIGTERM and reaped either way.
double TimeStart(const std::string& bin, const std::string& dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(bin.c_str(), bin.c_str(), "-config", "korvane.yaml", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  double took = -1;
  const auto deadline = t0 + std::chrono::seconds(120);
  while (took < 0 && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find("korvane is ready") != std::string::npos) took = Ms(Clock::now() - t0);
  }
  if (took < 0) fprintf(stderr, "no ready line:\n%s\n", out.c_str());
  kill(pid, SIGTERM);
  // Drains the output so that the program never blocks on a full pipe while it stops.
  for (char buf[4096]; read(fds[0], buf, sizeof buf) > 0;) {
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return took;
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

void Row(const char* what, const Figures& f) {
  if (f.median < 0) {
    printf("%-44s failed\n", what);
  } else {
    printf("%-44s median %8.0f ms   range %6.0f - %6.0f ms\n", what, f.median, f.lo, f.hi);
  }
  fflush(stdout);
}

pb::RecordRef Ref(uint32_t n) {
  char id[16];
  snprintf(id, sizeof id, "p%08u", n);
  pb::RecordRef r;
  r.set_namespace_("bench");
  r.set_collection("board");
  r.set_id(id);
  return r;
}

// records records with an indexed score and 300 bytes of padding, in the store of data_dir.
bool Populate(const std::string& data_dir, uint32_t records) {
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
    auto* score = s.add_fields();
    score->set_name("score");
    score->set_type(pb::FIELD_TYPE_LONG);
    score->set_indexed(true);
    auto* pad = s.add_fields();
    pad->set_name("pad");
    pad->set_type(pb::FIELD_TYPE_STRING);
    if (!eng.EnsureCollection("bench", "board", pb::COLLECTION_KIND_GLOBAL, &s, nullptr)) {
      return false;
    }
    // Letters from a generator, so that the store's compression cannot shrink them away.
    std::string padding(300, 'x');
    uint64_t x = 42;
    for (uint32_t i = 0; i < records;) {
      std::vector<korvane::engine::ApplyWrite> ws;
      for (; i < records && ws.size() < 5000; i++) {
        korvane::engine::ApplyWrite w;
        w.ref = Ref(i);
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        auto* op = w.ops.Add();
        op->set_field("score");
        op->mutable_set()->set_long_value(static_cast<int64_t>((x >> 33) % 1000000));
        op = w.ops.Add();
        for (char& c : padding) {
          x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          c = static_cast<char>('a' + (x >> 33) % 26);
        }
        op->set_field("pad");
        op->mutable_set()->set_string_value(padding);
        w.omit_fields = true;
        ws.push_back(std::move(w));
      }
      if (!eng.Import({}, std::move(ws))) return false;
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

// Starts of an empty PostgreSQL cluster with pg_ctl start -w; empty when not installed.
std::vector<double> PostgresStarts(const std::string& dir, int runs) {
  std::vector<double> out;
  const std::string bin = "/usr/lib/postgresql/15/bin/";
  if (!fs::exists(bin + "initdb")) return out;
  fs::create_directories(dir);
  std::error_code ec;
  fs::permissions(fs::path(dir).parent_path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
  const std::string as = getuid() == 0 ? "runuser -u postgres -- " : "";
  if (getuid() == 0 && system(("chown -R postgres " + dir).c_str()) != 0) return out;
  if (system((as + bin + "initdb -D " + dir + "/data -U postgres --auth=trust >" + dir +
              "/initdb.log 2>&1")
                 .c_str()) != 0) {
    return out;
  }
  const int port = korvane::bench::FreePort();
  const std::string start = as + bin + "pg_ctl -D " + dir + "/data -l " + dir +
                            "/pg.log -w -o \"-p " + std::to_string(port) + " -k " + dir +
                            " -c listen_addresses=127.0.0.1\" start >/dev/null";
  const std::string stop = as + bin + "pg_ctl -D " + dir + "/data -m fast -w stop >/dev/null";
  for (int i = 0; i < runs; i++) {
    const auto t0 = Clock::now();
    if (system(start.c_str()) != 0) return {};
    out.push_back(Ms(Clock::now() - t0));
    (void)system(stop.c_str());
  }
  return out;
}

// Starts of Redis, exec to its first PING reply; empty when it never answers.
std::vector<double> RedisStarts(const std::string& dir, int runs) {
  std::vector<double> out;
  fs::create_directories(dir);
  for (int i = 0; i < runs; i++) {
    const int port = korvane::bench::FreePort();
    const auto t0 = Clock::now();
    korvane::bench::Child c = korvane::bench::StartRedis(dir, port, false);
    double took = -1;
    while (took < 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char ping[] = "PING\r\n";
        char buf[16];
        if (write(fd, ping, sizeof ping - 1) == sizeof ping - 1 && read(fd, buf, sizeof buf) > 0) {
          took = Ms(Clock::now() - t0);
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

}  // namespace

int main(int argc, char** argv) {
  std::string dir, before, bin = std::string(KORVANE_DEFAULT_BINARY_DIR) + "/cmd/korvane/korvane";
  int records = 1000000, runs = 5, peers = 1;
  bench::FlagSet flags;
  flags.String("bin", &bin);
  flags.String("dir", &dir);
  flags.String("before", &before);
  flags.Int("records", &records);
  flags.Int("runs", &runs);
  flags.Int("peers", &peers);
  flags.Parse(argc, argv);
  const bool own_dir = dir.empty();
  if (own_dir) dir = bench::MakeTempDir("startup_bench");
  if (dir.empty()) return 1;
  runs = std::max(runs, 1);
  LoadAverage("before");

  std::vector<double> empty, empty_before;
  for (int i = 0; i < runs; i++) {
    std::string d = dir + "/empty" + std::to_string(i);
    fs::create_directories(d);
    WriteConfig(d);
    empty.push_back(TimeStart(bin, d));
    if (!before.empty()) {
      fs::create_directories(d + "b");
      WriteConfig(d + "b");
      empty_before.push_back(TimeStart(before, d + "b"));
    }
  }
  Row("korvane, empty data directory", Summary(empty));
  if (!before.empty()) Row("  the same, before", Summary(empty_before));

  const std::string big = dir + "/big";
  if (records > 0) {
    fs::create_directories(big + "/data");
    WriteConfig(big);
    const auto p0 = Clock::now();
    if (!Populate(big + "/data", static_cast<uint32_t>(records))) {
      fprintf(stderr, "populating the store failed\n");
      return 1;
    }
    // The first start creates the identity and the admin token; it is not counted.
    (void)TimeStart(bin, big);
    printf("store of %d records with an index: %.0f MB, written in %.1f s\n", records,
           static_cast<double>(DirBytes(big + "/data")) / 1e6, Ms(Clock::now() - p0) / 1000);
    std::vector<double> large, large_before;
    for (int i = 0; i < runs; i++) {
      large.push_back(TimeStart(bin, big));
      if (!before.empty()) large_before.push_back(TimeStart(before, big));
    }
    Row("korvane, store with an index", Summary(large));
    if (!before.empty()) Row("  the same, before", Summary(large_before));
  }

  if (peers != 0) {
    std::vector<double> pg = PostgresStarts(dir + "/pg", runs);
    if (pg.empty()) {
      printf("%-44s not available\n", "postgres pg_ctl start -w, empty cluster");
    } else {
      Row("postgres pg_ctl start -w, empty cluster", Summary(pg));
    }
    std::vector<double> rd = RedisStarts(dir + "/redis", runs);
    if (rd.empty()) {
      printf("%-44s not available\n", "redis-server, exec to first PING");
    } else {
      Row("redis-server, exec to first PING", Summary(rd));
    }
  }
  LoadAverage("after");
  if (own_dir) fs::remove_all(dir);
  return 0;
}
