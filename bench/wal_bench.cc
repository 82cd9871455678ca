// Group commit of the write-ahead log: synced commits per second and commit latency for 1, 8 and
// 64 concurrent committers, beside the raw fdatasync rate of the same file system.
//
//   wal_bench [--dir DIR] [--seconds S] [--records-per-batch N]
//
// DIR (default: a new directory under the current one) must be on the file system under test;
// a tmpfs makes every sync free.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/sync.h"
#include "varnel/wal/wal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace varnel;

double RawSyncRate(const std::string& dir, double seconds) {
  std::string path = dir + "/raw-sync";
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  char buf[100];
  memset(buf, 'r', sizeof buf);
  int64_t n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (write(fd, buf, sizeof buf) != sizeof buf || fdatasync(fd) != 0) {
      perror("write/fdatasync");
      exit(1);
    }
    n++;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  unlink(path.c_str());
  return n / elapsed;
}

struct RunResult {
  double commits_per_sec;
  double p50_us, p99_us;
  int64_t commits;
  int64_t syncs;
};

// Counts the log writer's syncs.
class SyncCounter : public record::LatencyHistogram {
 public:
  void Observe(double) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> n{0};
};

// One batch: the 12-byte header, then `records` SET records of a 16-byte key and 100-byte value.
std::string MakeBatch(uint64_t seq, int records) {
  std::string b(12, '\0');
  memcpy(b.data(), &seq, 8);
  uint32_t count = static_cast<uint32_t>(records);
  memcpy(b.data() + 8, &count, 4);
  for (int i = 0; i < records; i++) {
    b.push_back(1);  // SET
    b.push_back(16);
    b.append(16, 'k');
    b.push_back(100);
    b.append(100, 'v');
  }
  return b;
}

RunResult Run(const std::string& dir, int committers, double seconds, int records,
              uint64_t log_num) {
  wal::Options o;
  o.primary = wal::Dir{vfs::Default(), dir};
  o.max_num_recyclable_logs = 0;
  o.bytes_per_sync = 512 << 10;
  o.write_wal_sync_offsets = [] { return true; };
  SyncCounter syncs;
  o.fsync_latency = &syncs;
  auto m = wal::Init(o, {});
  if (!m) {
    fprintf(stderr, "init: %s\n", m.error().Message().c_str());
    exit(1);
  }
  auto w = (*m)->Create(wal::NumWAL{log_num}, 1);
  if (!w) {
    fprintf(stderr, "create: %s\n", w.error().Message().c_str());
    exit(1);
  }
  std::mutex commit_mu;  // the commit pipeline serialises appends
  uint64_t seq = 1;
  std::atomic<bool> stop{false};
  std::vector<std::vector<int64_t>> lat(committers);
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int c = 0; c < committers; c++) {
    ts.emplace_back([&, c] {
      std::string batch = MakeBatch(0, records);
      while (!stop.load(std::memory_order_relaxed)) {
        platform::sync::WaitGroup wg;
        platform::Error err;
        wg.Add(1);
        auto t0 = Clock::now();
        {
          std::lock_guard l(commit_mu);
          uint64_t s = seq;
          seq += records;
          memcpy(batch.data(), &s, 8);
          auto r = (*w)->WriteRecord(
              std::span(reinterpret_cast<const uint8_t*>(batch.data()), batch.size()),
              wal::SyncOptions{&wg, &err}, nullptr);
          if (!r) {
            fprintf(stderr, "write: %s\n", r.error().Message().c_str());
            exit(1);
          }
        }
        wg.Wait();
        if (err) {
          fprintf(stderr, "sync: %s\n", err.Message().c_str());
          exit(1);
        }
        lat[c].push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (auto r = (*w)->Close(); !r) {
    fprintf(stderr, "close: %s\n", r.error().Message().c_str());
    exit(1);
  }
  (void)(*m)->Close();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  RunResult res{};
  res.commits = static_cast<int64_t>(all.size());
  res.syncs = syncs.n.load();
  res.commits_per_sec = all.size() / elapsed;
  if (!all.empty()) {
    res.p50_us = all[all.size() / 2] / 1e3;
    res.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e3;
  }
  std::filesystem::remove(dir + "/" + wal::MakeLogFilename(wal::NumWAL{log_num}, 0));
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  double seconds = 3;
  int records = 1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (a == "--records-per-batch" && i + 1 < argc) {
      records = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--dir DIR] [--seconds S] [--records-per-batch N]\n", argv[0]);
      return 2;
    }
  }
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string t = (std::filesystem::current_path() / "wal-bench.XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    dir = t;
  }
  printf("directory: %s, %.1f s per run, %d x 100-byte records per batch\n", dir.c_str(), seconds,
         records);
  // The disk's rate drifts on a shared machine: measure it before and after the runs.
  double raw_before = RawSyncRate(dir, seconds);
  printf("raw fdatasync (before): %.0f syncs/s\n", raw_before);
  double at64 = 0;
  uint64_t log_num = 1;
  for (int c : {1, 8, 64}) {
    RunResult r = Run(dir, c, seconds, records, log_num++);
    printf(
        "committers %3d: %9.0f commits/s  p50 %8.1f us  p99 %8.1f us  (%lld commits, %.1f per "
        "sync)\n",
        c, r.commits_per_sec, r.p50_us, r.p99_us, static_cast<long long>(r.commits),
        r.syncs > 0 ? static_cast<double>(r.commits) / r.syncs : 0);
    if (c == 64) at64 = r.commits_per_sec;
  }
  double raw_after = RawSyncRate(dir, seconds);
  double raw = (raw_before + raw_after) / 2;
  printf("raw fdatasync (after): %.0f syncs/s, mean %.0f\n", raw_after, raw);
  printf("commits/s at 64 committers / mean raw fdatasync rate: %.1f\n", raw > 0 ? at64 / raw : 0);
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
