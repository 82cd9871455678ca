// The commit pipeline with a real memtable and the real log writer: commits per second and commit
// latency for 1, 8 and 64 committers of 1- and 10-record batches of 100-byte values, synced and
// unsynced, beside two peer libraries' Write of the same batches measured in the same run.
//
// Every engine appends to a fresh log by default. A disk may sync an overwrite of allocated space
// more cheaply than an append, so --recycled measures the overwrite instead: varnel and
// RocksDB each write into a log file recycled from an obsolete one (RocksDB's after two
// flushes); LevelDB has no recycling and appends. Each row names its log.
//
//   commit_bench [--dir DIR] [--seconds S] [--sync|--nosync] [--committers N] [--records N]
//                [--varnel-only] [--busy N] [--recycled]
//
// DIR (default: a new directory under the current one) must be on the file system under test.
// --busy N measures each comparison twice, quiet and then beside N tasks that sleep and wake
// (bench/busy_load.h); each row gives the load average when it was measured.
// Run synced figures under `chrt -f 10` on a loaded machine. The engine's rows add the log's
// syncs per second, commits per sync and mean sync time; syncs per second times the sync time
// is the share of the run the log spent syncing.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/busy_load.h"
#include "bench/temp_dir.h"
#include "varnel/batch.h"
#include "varnel/commit.h"
#include "varnel/internal/manual/manual.h"
#include "varnel/mem_table.h"
#include "varnel/wal/wal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace varnel;

struct Figures {
  double commits_per_sec = 0;
  double p50_us = 0, p99_us = 0;
  double mean_us = 0, max_us = 0;
  // Voluntary context switches of the whole process per commit: how often a commit sleeps.
  double sleeps_per_commit = 0;
  // varnel only: the log's syncs per second, commits per sync and mean sync time. The commit
  // rate is their product; when the log syncs back to back, the disk bounds it.
  double syncs_per_sec = 0, commits_per_sync = 0, sync_us = 0;
};

// Counts the log's syncs and their time.
class SyncCounter final : public record::LatencyHistogram {
 public:
  void Observe(double nanos) override {
    count_.fetch_add(1, std::memory_order_relaxed);
    nanos_.fetch_add(static_cast<int64_t>(nanos), std::memory_order_relaxed);
  }
  int64_t count() const { return count_.load(std::memory_order_relaxed); }
  int64_t nanos() const { return nanos_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0}, nanos_{0};
};

int64_t VoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

void Die(const char* what, const std::string& msg) {
  fprintf(stderr, "%s: %s\n", what, msg.c_str());
  exit(1);
}

std::string Key(int committer, uint64_t n) {
  char buf[32];
  snprintf(buf, sizeof buf, "c%02d-%012llu", committer, static_cast<unsigned long long>(n));
  return buf;  // 16 bytes
}

// Runs fn(committer, i) on each committer until the time is up; fn performs one commit.
Figures Drive(int committers, double seconds, const std::function<void(int, uint64_t)>& fn) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<int64_t>> lat(committers);
  std::vector<std::thread> ts;
  const int64_t switches_before = VoluntarySwitches();
  const auto start = Clock::now();
  for (int c = 0; c < committers; c++) {
    ts.emplace_back([&, c] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
        const auto t0 = Clock::now();
        fn(c, i);
        lat[c].push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t switches = VoluntarySwitches() - switches_before;
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.commits_per_sec = all.size() / elapsed;
  if (!all.empty()) f.sleeps_per_commit = static_cast<double>(switches) / all.size();
  if (!all.empty()) {
    f.p50_us = all[all.size() / 2] / 1e3;
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e3;
    f.max_us = all.back() / 1e3;
    double sum = 0;
    for (int64_t v : all) sum += v;
    f.mean_us = sum / all.size() / 1e3;
  }
  return f;
}

const std::string kValue(100, 'v');

// The engine's own write path: pipeline, memtable (rotated when full), log writer.
Figures RunVarnel(const std::string& dir, int committers, int records, bool sync, double seconds,
                  bool recycled) {
  std::filesystem::create_directories(dir);
  SyncCounter syncs;  // outlives the log writer
  constexpr uint64_t kMemSize = 64 << 20;
  base::AtomicSeqNum log_seq{10}, visible_seq{10};
  std::shared_ptr<wal::Writer> writer;
  std::unique_ptr<MemTable> mutable_mem;
  std::vector<std::unique_ptr<MemTable>> rotated;
  // As the store does, one retired arena is kept for the next memtable.
  manual::Buf retired;
  // The first number the memtable holds: the batch that made it is numbered already.
  auto new_mem = [&](base::SeqNum first) {
    MemTableOptions o;
    o.comparer = base::DefaultComparer();
    o.size = kMemSize;
    o.log_seq_num = first;
    o.arena_buf = std::exchange(retired, manual::Buf());
    return std::make_unique<MemTable>(o);
  };
  mutable_mem = new_mem(log_seq.Load());
  std::unique_ptr<CommitPipeline> pipe;
  CommitEnv env;
  env.log_seq_num = &log_seq;
  env.visible_seq_num = &visible_seq;
  env.write = [&](Batch* b, platform::sync::WaitGroup* wg, Error* err) -> Result<MemTable*> {
    Error perr = mutable_mem->Prepare(b);
    if (perr) {
      // Full: rotate, dropping the memtables whose writers are done (the flush) and keeping one
      // arena.
      std::erase_if(rotated, [&](auto& m) {
        if (!m->ReadyForFlush()) return false;
        if (retired.Len() == 0) retired = m->TakeArena();
        return true;
      });
      mutable_mem->WriterUnref();
      rotated.push_back(std::move(mutable_mem));
      mutable_mem = new_mem(b->SeqNum());
      if (perr = mutable_mem->Prepare(b); perr) return platform::Unexpected(perr);
    }
    std::string_view repr = b->Repr();
    auto r = writer->WriteRecord(
        std::span(reinterpret_cast<const uint8_t*>(repr.data()), repr.size()),
        wal::SyncOptions{wg, err, wg != nullptr && CommitPipeline::LeaderWaitsAtOnce(b)}, b);
    if (!r) Die("write", r.error().Message());
    return mutable_mem.get();
  };
  env.apply = [](Batch* b, MemTable* m) -> Error {
    Error err = m->Apply(b, b->SeqNum());
    m->WriterUnref();
    return err;
  };
  pipe = std::make_unique<CommitPipeline>(std::move(env));

  wal::Options o;
  o.primary = wal::Dir{vfs::Default(), dir};
  o.max_num_recyclable_logs = 1;
  o.bytes_per_sync = 512 << 10;
  o.queue_sem_chan = pipe->log_sync_queue_sem();
  o.fsync_latency = &syncs;
  auto m = wal::Init(o, {});
  if (!m) Die("init", m.error().Message());
  // A first log, made obsolete, is what the measured log recycles.
  if (recycled) {
    auto w1 = (*m)->Create(wal::NumWAL{1}, 1);
    if (!w1) Die("create", w1.error().Message());
    std::string fill(4 << 20, 'f');
    for (int i = 0; i < 64; i++) {
      (void)(*w1)->WriteRecord(std::span(reinterpret_cast<const uint8_t*>(fill.data()), 1 << 20),
                               {}, nullptr);
    }
    if (auto r = (*w1)->Close(); !r) Die("close", r.error().Message());
    if (auto r = (*m)->Obsolete(wal::NumWAL{2}, false); !r) Die("obsolete", r.error().Message());
  }
  auto w = (*m)->Create(wal::NumWAL{2}, 2);
  if (!w) Die("create", w.error().Message());
  writer = *w;

  std::vector<std::unique_ptr<Batch>> batches;
  for (int c = 0; c < committers; c++) batches.push_back(std::make_unique<Batch>());
  const int64_t syncs_before = syncs.count(), sync_nanos_before = syncs.nanos();
  const auto drive_start = Clock::now();
  Figures f = Drive(committers, seconds, [&](int c, uint64_t i) {
    Batch* b = batches[c].get();
    b->Reset();
    for (int r = 0; r < records; r++) {
      if (Error err = b->Set(Key(c, i * records + r), kValue); err) Die("set", err.Message());
    }
    if (Error err = pipe->Commit(b, sync, false); err) Die("commit", err.Message());
  });
  if (const int64_t n = syncs.count() - syncs_before; n > 0) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - drive_start).count();
    f.syncs_per_sec = n / elapsed;
    f.commits_per_sync = f.commits_per_sec / f.syncs_per_sec;
    f.sync_us = (syncs.nanos() - sync_nanos_before) / 1e3 / n;
  }
  if (auto r = writer->Close(); !r) Die("close", r.error().Message());
  manual::Free(manual::Purpose::kMemTable, retired);
  (void)(*m)->Close();
  std::filesystem::remove_all(dir);
  return f;
}

Figures RunRocks(const std::string& dir, int committers, int records, bool sync, double seconds,
                 bool recycled) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.recycle_log_file_num = 1;
  rocksdb::DB* db = nullptr;
  if (auto s = rocksdb::DB::Open(o, dir, &db); !s.ok()) Die("rocksdb open", s.ToString());
  if (recycled) {
    // The first flush makes the filled log obsolete and kept for recycling; the second starts
    // the log that is measured in its file.
    const std::string fill(1 << 20, 'f');
    for (int i = 0; i < 64; i++) {
      if (auto s = db->Put(rocksdb::WriteOptions(), "fill" + std::to_string(i), fill); !s.ok()) {
        Die("rocksdb fill", s.ToString());
      }
    }
    for (int i = 0; i < 2; i++) {
      if (auto s = db->Put(rocksdb::WriteOptions(), "flush", "x"); !s.ok()) {
        Die("rocksdb fill", s.ToString());
      }
      if (auto s = db->Flush(rocksdb::FlushOptions()); !s.ok()) Die("rocksdb flush", s.ToString());
    }
  }
  rocksdb::WriteOptions wo;
  wo.sync = sync;
  Figures f = Drive(committers, seconds, [&](int c, uint64_t i) {
    rocksdb::WriteBatch b;
    for (int r = 0; r < records; r++) b.Put(Key(c, i * records + r), kValue);
    if (auto s = db->Write(wo, &b); !s.ok()) Die("rocksdb write", s.ToString());
  });
  delete db;
  std::filesystem::remove_all(dir);
  return f;
}

Figures RunLevel(const std::string& dir, int committers, int records, bool sync, double seconds) {
  leveldb::Options o;
  o.create_if_missing = true;
  leveldb::DB* db = nullptr;
  if (auto s = leveldb::DB::Open(o, dir, &db); !s.ok()) Die("leveldb open", s.ToString());
  leveldb::WriteOptions wo;
  wo.sync = sync;
  Figures f = Drive(committers, seconds, [&](int c, uint64_t i) {
    leveldb::WriteBatch b;
    for (int r = 0; r < records; r++) b.Put(Key(c, i * records + r), kValue);
    if (auto s = db->Write(wo, &b); !s.ok()) Die("leveldb write", s.ToString());
  });
  delete db;
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  double seconds = 2;
  std::vector<std::string> only;
  int only_committers = 0, only_records = 0;
  bool only_varnel = false;
  int busy_threads = 0;
  bool recycled = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (a == "--committers" && i + 1 < argc) {
      only_committers = atoi(argv[++i]);
    } else if (a == "--records" && i + 1 < argc) {
      only_records = atoi(argv[++i]);
    } else if (a == "--varnel-only") {
      only_varnel = true;
    } else if (a == "--sync" || a == "--nosync") {
      only.push_back(a);
    } else if (a == "--busy" && i + 1 < argc) {
      busy_threads = atoi(argv[++i]);
    } else if (a == "--recycled") {
      recycled = true;
    } else {
      fprintf(stderr,
              "usage: %s [--dir DIR] [--seconds S] [--sync|--nosync] [--committers N] "
              "[--records N] [--varnel-only] [--busy N] [--recycled]\n",
              argv[0]);
      return 2;
    }
  }
  bench::BusyLoad load(busy_threads);
  // A given directory is the caller's: only the stores made inside it are removed.
  const bool own_dir = dir.empty();
  if (own_dir) {
    dir = bench::MakeTempDir("commit-bench");
    if (dir.empty()) return 1;
  }
  printf("directory: %s, %.1f s per run, 16-byte keys, 100-byte values\n", dir.c_str(), seconds);
  printf("scheduling: %s (the peers run in this process, at the same priority)\n",
         bench::SchedulingText().c_str());
  if (busy_threads > 0) printf("%s\n", load.Describe().c_str());
  printf("logs: %s\n", recycled ? "varnel and rocksdb overwrite a recycled log, leveldb appends"
                                : "every engine appends to a fresh log");
  printf("%-5s %-6s %4s %4s  %-8s %-8s %12s %10s %10s %10s %10s %8s %6s\n", "phase", "mode", "comm",
         "recs", "engine", "log", "commits/s", "p50 us", "p99 us", "mean us", "max us", "sleeps",
         "load");
  for (bool sync : {true, false}) {
    if (!only.empty() &&
        std::find(only.begin(), only.end(), sync ? "--sync" : "--nosync") == only.end()) {
      continue;
    }
    for (int records : {1, 10}) {
      if (only_records != 0 && records != only_records) continue;
      for (int committers : {1, 8, 64}) {
        if (only_committers != 0 && committers != only_committers) continue;
        for (const std::string& phase : load.Phases()) {
          load.Enter(phase);
          struct Row {
            const char* name;
            const char* log;
            Figures f;
            double load;
          };
          const char* log = recycled ? "recycled" : "fresh";
          Row rows[3];
          rows[0] = {"varnel", log,
                     RunVarnel(dir + "/varnel", committers, records, sync, seconds, recycled),
                     bench::LoadAverage()};
          rows[1] = {"rocksdb", log,
                     only_varnel
                         ? Figures{}
                         : RunRocks(dir + "/rocksdb", committers, records, sync, seconds, recycled),
                     bench::LoadAverage()};
          rows[2] = {"leveldb", "fresh",
                     only_varnel ? Figures{}
                                 : RunLevel(dir + "/leveldb", committers, records, sync, seconds),
                     bench::LoadAverage()};
          load.Enter("quiet");
          const double best_peer =
              std::max({rows[1].f.commits_per_sec, rows[2].f.commits_per_sec, 1e-9});
          for (const Row& r : rows) {
            printf("%-5s %-6s %4d %4d  %-8s %-8s %12.0f %10.1f %10.1f %10.1f %10.0f %8.2f %6.1f",
                   phase.c_str(), sync ? "sync" : "nosync", committers, records, r.name, r.log,
                   r.f.commits_per_sec, r.f.p50_us, r.f.p99_us, r.f.mean_us, r.f.max_us,
                   r.f.sleeps_per_commit, r.load);
            if (&r == &rows[0] && !only_varnel) {
              printf("   %.2fx the better peer", r.f.commits_per_sec / best_peer);
            }
            if (r.f.syncs_per_sec > 0) {
              printf("   %.0f syncs/s, %.1f commits/sync, %.0f us/sync", r.f.syncs_per_sec,
                     r.f.commits_per_sync, r.f.sync_us);
            }
            printf("\n");
          }
          fflush(stdout);
        }
      }
    }
  }
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
