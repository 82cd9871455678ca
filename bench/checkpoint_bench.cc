// A checkpoint of a store of --store_mb MB under write load: the store is filled first (not
// timed), then each round starts a writer that overwrites random keys and times one
// checkpoint call, as the backups take it (the log synced first). RocksDB's checkpoint of a
// store of the same contents runs in the same rounds, alternated with varnel's: once as it
// comes (it flushes the memtable before linking) and once, on a store of its own, told to copy
// its logs instead. Varnel copies a newest log below a megabyte and closes and links a larger
// one, its memtable flushing in the background. LevelDB has no checkpoint: it is not measured.
//
// The writer runs at each rate of --write_rates in turn (writes per second, the same for every
// engine; 0: as fast as the engine takes them). Each figure is the median of --rounds, with the
// load average beside it, and varnel's call is broken down by step; the raw disk is measured
// in each round beside them (MB/s of one synced write, syncs/s of small synced appends).
//
//   build/bench/checkpoint_bench --dir=/tmp/ckpt --store_mb=1024 --rounds=5
#include <fcntl.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/checkpoint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "bench/temp_dir.h"
#include "varnel/checkpoint.h"
#include "varnel/db.h"
#include "varnel/internal/base/logger.h"
#include "varnel/options.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Flags {
  std::string dir = "/tmp/ckpt";
  int store_mb = 1024;
  int value_size = 1000;
  int rounds = 5;
  std::string write_rates = "30000,0";
};

Flags Parse(int argc, char** argv) {
  Flags f;
  bench::FlagSet flags;
  flags.String("dir", &f.dir);
  flags.Int("store_mb", &f.store_mb);
  flags.Int("value_size", &f.value_size);
  flags.Int("rounds", &f.rounds);
  flags.String("write_rates", &f.write_rates);
  flags.Parse(argc, argv);
  return f;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "checkpoint_bench: %s\n", what.c_str());
  std::exit(1);
}

int64_t NumKeys(const Flags& f) { return int64_t(f.store_mb) * (1 << 20) / (f.value_size + 16); }

std::string Key(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%013lld", static_cast<long long>(i));
  return buf;
}

// Incompressible values: slices of one random buffer.
class Values {
 public:
  explicit Values(int size) : size_(size), buf_(4 << 20, '\0') {
    std::mt19937_64 r(1);
    for (char& c : buf_) c = char(r());
  }
  std::string_view Get(uint64_t i) const {
    return std::string_view(buf_).substr(i * 7919 % (buf_.size() - size_), size_);
  }

 private:
  size_t size_;
  std::string buf_;
};

// One engine as the rounds see it.
struct Engine {
  std::function<void(int64_t i, std::string_view v)> put;
  std::function<void(const std::string& dir)> checkpoint;
  varnel::CheckpointTimings* timings = nullptr;  // varnel's, of the last call
};

Engine OpenVarnel(const Flags& f, varnel::DB** out) {
  static varnel::base::NoopLoggerAndTracer quiet;
  varnel::Options o;
  o.logger = &quiet;
  o.mem_table_size = 64 << 20;
  o.target_file_sizes[0] = 64 << 20;
  o.lbase_max_bytes = 256 << 20;
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>{1, 2}; };
  auto db = varnel::Open(f.dir + "/varnel", &o);
  if (!db) Die(db.error().Message());
  varnel::DB* d = *db;
  *out = d;
  Engine e;
  e.put = [d](int64_t i, std::string_view v) {
    if (auto err = d->Set(Key(i), v, &varnel::kNoSync); err) Die(err.Message());
  };
  static varnel::CheckpointTimings timings;
  e.timings = &timings;
  e.checkpoint = [d](const std::string& dir) {
    if (auto err = d->Checkpoint(dir, {varnel::WithFlushedWAL(), varnel::WithTimings(&timings)});
        err) {
      Die(err.Message());
    }
  };
  return e;
}

Engine OpenRocks(const Flags& f, const std::string& name, rocksdb::DB** out,
                 uint64_t log_size_for_flush) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = 64 << 20;
  o.target_file_size_base = 64 << 20;
  o.max_bytes_for_level_base = 256 << 20;
  o.max_background_jobs = 3;
  rocksdb::DB* d = nullptr;
  if (auto s = rocksdb::DB::Open(o, f.dir + "/" + name, &d); !s.ok()) Die(s.ToString());
  *out = d;
  Engine e;
  e.put = [d](int64_t i, std::string_view v) {
    if (auto s = d->Put(rocksdb::WriteOptions(), Key(i), rocksdb::Slice(v.data(), v.size()));
        !s.ok()) {
      Die(s.ToString());
    }
  };
  e.checkpoint = [d, log_size_for_flush](const std::string& dir) {
    rocksdb::Checkpoint* cp = nullptr;
    if (auto s = rocksdb::Checkpoint::Create(d, &cp); !s.ok()) Die(s.ToString());
    if (auto s = cp->CreateCheckpoint(dir, log_size_for_flush); !s.ok()) Die(s.ToString());
    delete cp;
  };
  return e;
}

void Fill(const Flags& f, const Engine& e, const Values& v) {
  const int64_t n = NumKeys(f);
  for (int64_t i = 0; i < n; i++) e.put(i, v.Get(uint64_t(i)));
}

// Milliseconds of one checkpoint while a writer overwrites random keys at rate writes a second
// (0: unpaced); also the writes the writer made meanwhile.
std::pair<double, int64_t> Round(const Flags& f, const Engine& e, const Values& v,
                                 const std::string& dir, int rate) {
  fs::remove_all(dir);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> during{-1};
  std::atomic<bool> timing{false};
  std::thread writer([&] {
    std::mt19937_64 r(7);
    int64_t n = 0;
    int64_t done = 0;
    const auto begin = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      if (rate > 0) {
        // Catch up with the schedule, then wait for the next writes it allows.
        const double s = std::chrono::duration<double>(Clock::now() - begin).count();
        if (done >= int64_t(s * rate)) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
      }
      const int64_t k = int64_t(r() % uint64_t(NumKeys(f)));
      e.put(k, v.Get(uint64_t(k) + 1));
      done++;
      if (timing.load(std::memory_order_relaxed)) n++;
    }
    during = n;
  });
  // Let the writer get going before the call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  timing = true;
  const auto start = Clock::now();
  e.checkpoint(dir);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  timing = false;
  stop = true;
  writer.join();
  fs::remove_all(dir);
  return {ms, during.load()};
}

// The disk as the rounds find it, in a file of its own: MB/s of 32 MB written and synced once,
// and syncs/s of 4 KiB appends each synced.
std::pair<double, double> RawDisk(const std::string& dir) {
  static const std::string buf = [] {
    std::string b(1 << 20, '\0');
    std::mt19937_64 r(2);
    for (char& c : b) c = char(r());
    return b;
  }();
  const std::string path = dir + "/raw";
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) Die("open " + path);
  auto write_all = [fd](std::string_view p) {
    while (!p.empty()) {
      const ssize_t n = ::write(fd, p.data(), p.size());
      if (n < 0) Die("write " + std::string(std::strerror(errno)));
      p.remove_prefix(size_t(n));
    }
  };
  auto sync = [fd] {
    if (::fdatasync(fd) != 0) Die("fdatasync " + std::string(std::strerror(errno)));
  };
  constexpr int kMB = 32;
  auto start = Clock::now();
  for (int i = 0; i < kMB; i++) write_all(buf);
  sync();
  const double mb_s = kMB / std::chrono::duration<double>(Clock::now() - start).count();
  constexpr int kSyncs = 50;
  start = Clock::now();
  for (int i = 0; i < kSyncs; i++) {
    write_all(std::string_view(buf).substr(0, 4096));
    sync();
  }
  const double syncs_s = kSyncs / std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::unlink(path.c_str());
  return {mb_s, syncs_s};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Load() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f = Parse(argc, argv);
  // The stores go into a fresh directory under --dir, so that only what this run made is
  // removed at its end.
  std::error_code ec;
  fs::create_directories(f.dir, ec);
  f.dir = bench::MakeTempDir("checkpoint-bench", f.dir);
  if (f.dir.empty()) return 1;
  const Values values(f.value_size);
  std::printf(
      "checkpoint of a %d MB store (%lld keys, incompressible values of %d bytes) "
      "under a random-overwrite writer, median of %d alternated rounds\n",
      f.store_mb, static_cast<long long>(NumKeys(f)), f.value_size, f.rounds);
  std::printf("LevelDB has no checkpoint: not measured.\n");

  varnel::DB* vdb = nullptr;
  rocksdb::DB* rdb_flush = nullptr;
  rocksdb::DB* rdb_logs = nullptr;
  const Engine v = OpenVarnel(f, &vdb);
  // Two stores, so that the flushing variant never leaves the other a fresh, empty log.
  const Engine r_flush = OpenRocks(f, "rocksdb_flush", &rdb_flush, 0);
  const Engine r_logs = OpenRocks(f, "rocksdb_logs", &rdb_logs, UINT64_MAX);
  const double fill_load = Load();
  Fill(f, v, values);
  Fill(f, r_flush, values);
  Fill(f, r_logs, values);
  std::printf("filled; load average %.1f before, %.1f after\n", fill_load, Load());

  const Engine* engines[3] = {&v, &r_flush, &r_logs};
  const char* names[3] = {"varnel", "rocksdb (memtable flushed)", "rocksdb (logs copied)"};
  std::vector<int> rates;
  for (size_t p = 0; p <= f.write_rates.size();) {
    size_t q = f.write_rates.find(',', p);
    if (q == std::string::npos) q = f.write_rates.size();
    rates.push_back(std::atoi(f.write_rates.substr(p, q - p).c_str()));
    p = q + 1;
  }
  for (int rate : rates) {
    std::vector<double> ms[3];
    std::vector<double> writes[3];
    // varnel's steps, ms: rotation, barrier, capture, dirs, tables, manifest, logs, dir sync;
    // then the MB of logs copied and the count of closed logs linked.
    constexpr int kSteps = 10;
    std::vector<double> steps[kSteps];
    std::vector<double> raw_mb_s;
    std::vector<double> raw_syncs_s;
    const double start_load = Load();
    for (int round = 0; round < f.rounds; round++) {
      auto [mb_s, syncs_s] = RawDisk(f.dir);
      raw_mb_s.push_back(mb_s);
      raw_syncs_s.push_back(syncs_s);
      for (int i = 0; i < 3; i++) {
        auto [t, w] = Round(f, *engines[i], values, f.dir + "/ckpt", rate);
        ms[i].push_back(t);
        writes[i].push_back(double(w));
        if (const varnel::CheckpointTimings* c = engines[i]->timings; c) {
          auto msOf = [](std::chrono::nanoseconds d) { return double(d.count()) / 1e6; };
          const double vals[kSteps] = {
              msOf(c->rotation),     msOf(c->wal_barrier), msOf(c->capture),
              msOf(c->dirs),         msOf(c->tables),      msOf(c->manifest),
              msOf(c->logs),         msOf(c->dir_sync),    double(c->log_bytes) / 1e6,
              double(c->logs_linked)};
          for (int s = 0; s < kSteps; s++) steps[s].push_back(vals[s]);
        }
      }
    }
    const double end_load = Load();
    if (rate > 0) {
      std::printf("\nwriter at %d writes/s (%.1f MB/s) for every engine\n", rate,
                  double(rate) * f.value_size / 1e6);
    } else {
      std::printf(
          "\nwriter unpaced (as fast as each engine takes the writes): not like for like, the "
          "engines take different loads (see writes meanwhile)\n");
    }
    std::printf("%-30s %12s %12s %12s %16s\n", "engine", "median ms", "min ms", "max ms",
                "writes meanwhile");
    for (int i = 0; i < 3; i++) {
      std::printf("%-30s %12.1f %12.1f %12.1f %16.0f\n", names[i], Median(ms[i]),
                  *std::min_element(ms[i].begin(), ms[i].end()),
                  *std::max_element(ms[i].begin(), ms[i].end()), Median(writes[i]));
    }
    std::printf(
        "ratio varnel / rocksdb: %.2f (flushed), %.2f (logs copied); load average %.1f "
        "at the start of the rounds, %.1f at the end\n",
        Median(ms[0]) / Median(ms[1]), Median(ms[0]) / Median(ms[2]), start_load, end_load);
    std::printf("raw disk, median (per round): %.0f MB/s written and synced (", Median(raw_mb_s));
    for (size_t k = 0; k < raw_mb_s.size(); k++) std::printf("%s%.0f", k ? " " : "", raw_mb_s[k]);
    std::printf("), %.0f syncs/s of 4 KiB appends (", Median(raw_syncs_s));
    for (size_t k = 0; k < raw_syncs_s.size(); k++) {
      std::printf("%s%.0f", k ? " " : "", raw_syncs_s[k]);
    }
    std::printf(")\n");
    const char* step_names[kSteps] = {"rotation", "barrier", "capture",  "dirs",   "tables",
                                      "manifest", "logs",    "dir sync", "log MB", "linked"};
    std::printf("varnel by step, median (per round):");
    for (int s = 0; s < kSteps; s++) {
      std::printf("\n  %-9s %8.1f (", step_names[s], Median(steps[s]));
      for (size_t k = 0; k < steps[s].size(); k++) {
        std::printf("%s%.1f", k ? " " : "", steps[s][k]);
      }
      std::printf(")");
    }
    std::printf("\n");
  }

  if (auto err = vdb->Close(); err) Die(err.Message());
  delete rdb_flush;
  delete rdb_logs;
  fs::remove_all(f.dir);
  return 0;
}
