// Group commit of the write-ahead log: synced commits per second and commit latency for 1, 8 and
// 64 concurrent committers, in a fresh log file and in a recycled one (as a store writes its logs
// once it has rotated a few: the syncs overwrite space written before), beside the raw
// fdatasync rate of the same file system, appending and overwriting.
//
//   wal_bench [--dir DIR] [--seconds S] [--records-per-batch N] [--prefill-mib M]
//             [--modes fresh,recycled] [--committers 1,8,64] [--print-flush-tid] [--busy N]
//             [--sleep-sync-us U]
//
// DIR (default: a new directory under the current one) must be on the file system under test;
// a tmpfs makes every sync free. The recycled log is written with M MiB (default 64, a memtable's
// log) before it is made obsolete and reused. --print-flush-tid prints the thread id of each
// run's log writer threads to stderr, to count its system calls under `strace -f`. --busy N
// measures everything twice, quiet and then beside N tasks that sleep and wake (bench/busy_load.h).
// --sleep-sync-us U makes each sync of the log a sleep of U microseconds after the file system's
// own sync: on a tmpfs, a disk of fixed sync time without the noise of a shared one, to measure
// the log writer's own work between syncs.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/busy_load.h"
#include "bench/temp_dir.h"
#include "platform/sync/sync.h"
#include "varnel/vfs/wrapped_fs.h"
#include "varnel/wal/wal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace varnel;

constexpr int64_t kMemTableSize = 64 << 20;

[[noreturn]] void Die(const char* what, const platform::Error& err) {
  fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  exit(1);
}

// A sync's added sleep (--sleep-sync-us).
void SleepAfterSync(std::chrono::microseconds sleep) {
  if (sleep.count() <= 0) return;
  // The default timer slack (50 us) would lengthen every sleep.
  thread_local bool slack_set = prctl(PR_SET_TIMERSLACK, 1UL) == 0;
  (void)slack_set;
  std::this_thread::sleep_for(sleep);
}

// fdatasync after each 100-byte write; appending grows the file (each sync also commits its new
// size), overwriting rewrites the start of a file written and synced before. With a sleeping
// sync, each fdatasync is followed by the same sleep as the log's.
double RawSyncRate(const std::string& dir, double seconds, bool overwrite,
                   std::chrono::microseconds sleep) {
  std::string path = dir + "/raw-sync";
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  char buf[100];
  memset(buf, 'r', sizeof buf);
  if (overwrite) {
    std::vector<char> fill(4 << 20, 'f');
    if (write(fd, fill.data(), fill.size()) != static_cast<ssize_t>(fill.size()) ||
        fdatasync(fd) != 0) {
      perror("prefill");
      exit(1);
    }
  }
  int64_t n = 0;
  off_t off = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ssize_t w = overwrite ? pwrite(fd, buf, sizeof buf, off) : write(fd, buf, sizeof buf);
    if (w != sizeof buf || fdatasync(fd) != 0) {
      perror("write/fdatasync");
      exit(1);
    }
    SleepAfterSync(sleep);
    off = (off + sizeof buf) % (4 << 20);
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
  double mean_sync_us;
  int64_t bytes;
  double sleeps_per_commit;  // voluntary context switches of the process per commit
  double cpu_us_per_commit;  // user and system time of the process per commit
};

int64_t VoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts the log writer's syncs and their time.
class SyncCounter : public record::LatencyHistogram {
 public:
  void Observe(double nanos) override {
    n.fetch_add(1, std::memory_order_relaxed);
    total_ns.fetch_add(static_cast<int64_t>(nanos), std::memory_order_relaxed);
  }
  std::atomic<int64_t> n{0};
  std::atomic<int64_t> total_ns{0};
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

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The thread ids of this process's log writer threads ("wal-sync" and "wal-write").
std::vector<long> FlushThreadIds() {
  std::vector<long> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "wal-sync" || name == "wal-write") out.push_back(atol(e->d_name));
  }
  closedir(d);
  return out;
}

// Each sync of a file takes at least `sleep` more than the wrapped one's.
class SleepingSyncFile final : public vfs::WrappedFile {
 public:
  SleepingSyncFile(std::unique_ptr<vfs::File> f, std::chrono::microseconds sleep)
      : WrappedFile(std::move(f)), sleep_(sleep) {}
  platform::Error Sync() override { return Sleep(wrapped().Sync()); }
  platform::Error SyncData() override { return Sleep(wrapped().SyncData()); }

 private:
  platform::Error Sleep(platform::Error err) {
    SleepAfterSync(sleep_);
    return err;
  }
  std::chrono::microseconds sleep_;
};

class SleepingSyncFS final : public vfs::WrappedFS {
 public:
  SleepingSyncFS(std::shared_ptr<vfs::FS> fs, std::chrono::microseconds sleep)
      : WrappedFS(std::move(fs)), sleep_(sleep) {}
  platform::Result<std::unique_ptr<vfs::File>> Create(
      const std::string& name, const vfs::DiskWriteCategory& category) override {
    return Wrap(wrapped()->Create(name, category));
  }
  platform::Result<std::unique_ptr<vfs::File>> ReuseForWrite(
      const std::string& oldname, const std::string& newname,
      const vfs::DiskWriteCategory& category) override {
    return Wrap(wrapped()->ReuseForWrite(oldname, newname, category));
  }

 private:
  platform::Result<std::unique_ptr<vfs::File>> Wrap(
      platform::Result<std::unique_ptr<vfs::File>> f) {
    if (!f) return f;
    return std::unique_ptr<vfs::File>(std::make_unique<SleepingSyncFile>(std::move(*f), sleep_));
  }
  std::chrono::microseconds sleep_;
};

struct Config {
  std::string dir;
  double seconds = 3;
  int records = 1;
  int64_t prefill = kMemTableSize;
  bool print_flush_tid = false;
  std::shared_ptr<vfs::FS> fs = vfs::Default();
  std::chrono::microseconds sleep_sync{0};
};

wal::Options LogOptions(const Config& cfg, SyncCounter* syncs) {
  wal::Options o;
  o.primary = wal::Dir{cfg.fs, cfg.dir};
  // As a store configures its logs: a few obsolete logs kept for reuse, files preallocated to
  // 110% of a memtable, no background syncs.
  o.max_num_recyclable_logs = 5;
  o.preallocate_size = [] { return kMemTableSize + kMemTableSize / 10; };
  o.write_wal_sync_offsets = [] { return true; };
  o.fsync_latency = syncs;
  return o;
}

RunResult Run(const Config& cfg, int committers, bool recycled) {
  SyncCounter syncs;
  auto m = wal::Init(LogOptions(cfg, &syncs), {});
  if (!m) Die("init", m.error());
  const wal::NumWAL log_num{recycled ? 2u : 1u};
  if (recycled) {
    // A log written in full (unsynced, as a memtable's log fills), closed and made obsolete by a
    // flush; the recycler keeps it and the next log reuses its file.
    auto w = (*m)->Create(wal::NumWAL{1}, 1);
    if (!w) Die("create", w.error());
    std::string batch = MakeBatch(1, 64);
    for (int64_t written = 0; written < cfg.prefill;
         written += static_cast<int64_t>(batch.size())) {
      if (auto r = (*w)->WriteRecord(Bytes(batch), {}, nullptr); !r) Die("prefill", r.error());
    }
    if (auto r = (*w)->Close(); !r) Die("close", r.error());
    auto del = (*m)->Obsolete(wal::NumWAL{2}, false);
    if (!del || !del->empty()) {
      fprintf(stderr, "the prefilled log was not kept for reuse\n");
      exit(1);
    }
  }
  syncs.n = 0;
  syncs.total_ns = 0;
  auto w = (*m)->Create(log_num, 1);
  if (!w) Die("create", w.error());
  if (cfg.print_flush_tid) {
    // The threads name themselves once they run, which may be after Create returns.
    std::vector<long> tids = FlushThreadIds();
    for (auto give_up = Clock::now() + std::chrono::seconds(2);
         tids.size() < 2 && Clock::now() < give_up; tids = FlushThreadIds()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (tids.empty()) fprintf(stderr, "no thread named wal-sync found\n");
    for (long tid : tids) {
      fprintf(stderr, "log writer thread tid %ld (%s, %d committers)\n", tid,
              recycled ? "recycled" : "fresh", committers);
    }
  }
  std::mutex commit_mu;  // the commit pipeline serialises appends
  uint64_t seq = 1;
  std::atomic<bool> stop{false};
  std::vector<std::vector<int64_t>> lat(committers);
  std::vector<std::thread> ts;
  const int64_t switches_before = VoluntarySwitches();
  const double cpu_before = CpuSeconds();
  auto start = Clock::now();
  for (int c = 0; c < committers; c++) {
    ts.emplace_back([&, c] {
      std::string batch = MakeBatch(0, cfg.records);
      while (!stop.load(std::memory_order_relaxed)) {
        platform::sync::WaitGroup wg;
        platform::Error err;
        wg.Add(1);
        auto t0 = Clock::now();
        {
          std::lock_guard l(commit_mu);
          uint64_t s = seq;
          seq += cfg.records;
          memcpy(batch.data(), &s, 8);
          auto r = (*w)->WriteRecord(Bytes(batch), wal::SyncOptions{&wg, &err}, nullptr);
          if (!r) Die("write", r.error());
        }
        wg.Wait();
        if (err) Die("sync", err);
        lat[c].push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t switches = VoluntarySwitches() - switches_before;
  const double cpu = CpuSeconds() - cpu_before;
  RunResult res{};
  res.syncs = syncs.n.load();
  res.mean_sync_us = res.syncs > 0 ? syncs.total_ns.load() / 1e3 / res.syncs : 0;
  auto size = (*w)->Close();
  if (!size) Die("close", size.error());
  res.bytes = *size;
  if (platform::Error err = (*m)->Close(); err) Die("close manager", err);
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  res.commits = static_cast<int64_t>(all.size());
  res.commits_per_sec = all.size() / elapsed;
  res.sleeps_per_commit = all.empty() ? 0 : static_cast<double>(switches) / all.size();
  res.cpu_us_per_commit = all.empty() ? 0 : cpu * 1e6 / all.size();
  if (!all.empty()) {
    res.p50_us = all[all.size() / 2] / 1e3;
    res.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e3;
  }
  std::filesystem::remove(cfg.dir + "/" + wal::MakeLogFilename(log_num, 0));
  return res;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  std::vector<std::string> modes = {"fresh", "recycled"};
  std::vector<int> committer_counts = {1, 8, 64};
  int busy_threads = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      cfg.dir = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      cfg.seconds = atof(argv[++i]);
    } else if (a == "--records-per-batch" && i + 1 < argc) {
      cfg.records = atoi(argv[++i]);
    } else if (a == "--prefill-mib" && i + 1 < argc) {
      cfg.prefill = atoll(argv[++i]) << 20;
    } else if (a == "--modes" && i + 1 < argc) {
      modes = Split(argv[++i]);
    } else if (a == "--committers" && i + 1 < argc) {
      committer_counts.clear();
      for (const auto& c : Split(argv[++i])) committer_counts.push_back(atoi(c.c_str()));
    } else if (a == "--print-flush-tid") {
      cfg.print_flush_tid = true;
    } else if (a == "--sleep-sync-us" && i + 1 < argc) {
      cfg.sleep_sync = std::chrono::microseconds(atoll(argv[++i]));
      cfg.fs = std::make_shared<SleepingSyncFS>(vfs::Default(), cfg.sleep_sync);
    } else if (a == "--busy" && i + 1 < argc) {
      busy_threads = atoi(argv[++i]);
    } else {
      fprintf(stderr,
              "usage: %s [--dir DIR] [--seconds S] [--records-per-batch N] [--prefill-mib M] "
              "[--modes fresh,recycled] [--committers 1,8,64] [--print-flush-tid] [--busy N] "
              "[--sleep-sync-us U]\n",
              argv[0]);
      return 2;
    }
  }
  bench::BusyLoad load(busy_threads);
  for (const auto& mode : modes) {
    if (mode != "fresh" && mode != "recycled") {
      fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  }
  bool own_dir = cfg.dir.empty();
  if (own_dir) {
    cfg.dir = bench::MakeTempDir("wal-bench");
    if (cfg.dir.empty()) return 1;
  }
  printf("directory: %s, %.1f s per run, %d x 100-byte records per batch, recycled logs %lld MiB\n",
         cfg.dir.c_str(), cfg.seconds, cfg.records, static_cast<long long>(cfg.prefill >> 20));
  printf("scheduling: %s (the baselines run in this process, at the same priority)\n",
         bench::SchedulingText().c_str());
  if (busy_threads > 0) printf("%s\n", load.Describe().c_str());
  for (const std::string& phase : load.Phases()) {
    load.Enter(phase);
    // The disk's rate drifts on a shared machine: measure it before and after the runs.
    double append_before = RawSyncRate(cfg.dir, cfg.seconds, false, cfg.sleep_sync);
    double overwrite_before = RawSyncRate(cfg.dir, cfg.seconds, true, cfg.sleep_sync);
    printf("[%s] raw fdatasync before: append %.0f/s, overwrite %.0f/s (load %.1f)\n",
           phase.c_str(), append_before, overwrite_before, bench::LoadAverage());
    std::vector<std::pair<std::string, double>> at_max;
    for (const auto& mode : modes) {
      for (int c : committer_counts) {
        RunResult r = Run(cfg, c, mode == "recycled");
        printf(
            "[%s] %-8s committers %3d: %9.0f commits/s  p50 %8.1f us  p99 %8.1f us  (%lld commits, "
            "%.1f per sync, sync %.1f us, %.2f sleeps and %.1f us CPU per commit; load %.1f)%s\n",
            phase.c_str(), mode.c_str(), c, r.commits_per_sec, r.p50_us, r.p99_us,
            static_cast<long long>(r.commits),
            r.syncs > 0 ? static_cast<double>(r.commits) / r.syncs : 0, r.mean_sync_us,
            r.sleeps_per_commit, r.cpu_us_per_commit, bench::LoadAverage(),
            mode == "recycled" && r.bytes > cfg.prefill ? "  [wrote past the recycled space]" : "");
        if (c == committer_counts.back()) at_max.emplace_back(mode, r.commits_per_sec);
      }
    }
    double append_after = RawSyncRate(cfg.dir, cfg.seconds, false, cfg.sleep_sync);
    double overwrite_after = RawSyncRate(cfg.dir, cfg.seconds, true, cfg.sleep_sync);
    double append = (append_before + append_after) / 2;
    double overwrite = (overwrite_before + overwrite_after) / 2;
    printf("[%s] raw fdatasync after: append %.0f/s, overwrite %.0f/s; means %.0f/s and %.0f/s\n",
           phase.c_str(), append_after, overwrite_after, append, overwrite);
    for (const auto& [mode, rate] : at_max) {
      printf("[%s] %s, %d committers: %.1fx the raw append rate, %.1fx the raw overwrite rate\n",
             phase.c_str(), mode.c_str(), committer_counts.back(), append > 0 ? rate / append : 0,
             overwrite > 0 ? rate / overwrite : 0);
    }
    load.Enter("quiet");
  }
  if (own_dir) std::filesystem::remove_all(cfg.dir);
  return 0;
}
