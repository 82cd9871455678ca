// Store-level workloads on varnel and on two peer libraries, in one run with the same settings:
//
//   db_bench --benchmarks=fillseq,fillrandom,overwrite,readrandom,readmissing,seekrandom,
//            readseq,readreverse --num=1000000 --engine=all
//   db_bench --benchmarks=replay --num=1000000     # the open of a store whose logs hold it all
//
// Engines take turns benchmark by benchmark, so that each figure stands beside its peers'
// measured under the same machine load, and the engine that goes first moves on by one with
// each benchmark. Every engine has its own directory below --db. A fill
// benchmark starts from an empty store; the others use what the earlier ones left.
//
// Write amplification is the bytes the engine wrote to its logs and tables by its own count over
// the bytes of keys and values handed to it, counted from the start of the benchmark until the
// engine reports no pending flush or compaction (or --settle_seconds pass), so that one
// engine's late compaction is never charged to the next; "io-amp" is the process's written
// bytes (/proc/self/io write_bytes) over the same span, which does not tell the engines apart;
// "settle s" is that wait after the last write (or after a manual compaction), ">N" when it ran
// out, and "max L0" the most L0 tables seen, sampled each second over the workload and the wait,
// with the most L0 sub-levels beside it where the engine has them ("tables/sub-levels"). With
// --busy=N each workload runs twice on every engine, quiet and then beside N tasks that sleep and
// wake (bench/busy_load.h); "load" is the machine's load average when the row was measured.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/busy_load.h"
#include "bench/db_bench_engine.h"
#include "bench/temp_dir.h"

namespace dbbench {
namespace {

using Clock = std::chrono::steady_clock;

struct Flag {
  const char* name;
  std::string value;
  const char* help;
};

std::vector<Flag> flags = {
    {"benchmarks",
     "fillseq,fillrandom,overwrite,readrandom,readmissing,seekrandom,readseq,readreverse",
     "comma-separated workloads, run in order"},
    {"engine", "all",
     "varnel, varnel-1l (one-level indexes), rocksdb, rocksdb-mf (manual_wal_flush), leveldb, a "
     "comma-separated list, or all"},
    {"num", "1000000", "keys written by a fill; key space of the reads"},
    {"reads", "-1", "operations of a read workload per thread (-1: num / threads)"},
    {"threads", "1", "threads running each workload"},
    {"key_size", "16", "bytes of a key"},
    {"value_size", "100", "bytes of a value"},
    {"batch", "1", "writes per batch of the write workloads"},
    {"sync", "false", "sync the log before each write is acknowledged"},
    {"write_buffer_size", "67108864", "memtable bytes before a flush"},
    {"max_write_buffer_number", "2", "memtables, the mutable one included, before writes stall"},
    {"level0_file_num_compaction_trigger", "4", "L0 tables that start a compaction"},
    {"level0_stop_writes_trigger", "12", "L0 tables that stop writes"},
    {"max_bytes_for_level_base", "67108864", "target bytes of the first level below L0"},
    {"target_file_size_base", "2097152", "bytes of the tables compactions write"},
    {"max_background_compactions", "1", "compactions that run at once"},
    {"cache_size", "1073741824", "block cache bytes"},
    {"bloom_bits", "10", "bloom filter bits per key (0: none)"},
    {"block_size", "4096", "table block bytes"},
    {"index_block_size", "0",
     "varnel: index block bytes before a table's index splits into two levels (0: its default, "
     "the block size); the peers' indexes are one block"},
    {"compression", "snappy", "snappy, zstd or none"},
    {"db", "", "directory of the stores (empty: a new directory under /tmp)"},
    {"seed", "1", "seed of the key order"},
    {"settle_seconds", "120", "longest wait for background work after a write workload"},
    {"progress", "true", "print a progress line on stderr while a workload runs"},
    {"busy", "0",
     "load threads that sleep and wake; above 0 every workload runs quiet and then busy"},
    {"verify_checksums", "true",
     "the peers check each block's checksum when they read it (varnel always does; LevelDB's "
     "default does not)"},
    {"l0_trace", "false", "print the engine's L0 tables/sub-levels and compactions each second"},
    {"replay_flush", "false",
     "replay: the peers write what they replayed into tables before their open returns (their "
     "defaults); false keeps it in memtables"},
};

std::string FlagValue(const char* name) {
  for (auto& f : flags)
    if (std::strcmp(f.name, name) == 0) return f.value;
  std::fprintf(stderr, "db_bench: unknown flag %s\n", name);
  std::exit(2);
}
int64_t IntFlag(const char* name) { return std::strtoll(FlagValue(name).c_str(), nullptr, 10); }
bool BoolFlag(const char* name) {
  std::string v = FlagValue(name);
  return v == "true" || v == "1";
}

void Usage() {
  std::printf("db_bench: store workloads on varnel and its peers, in one run\n\nflags:\n");
  for (auto& f : flags)
    std::printf("  --%-18s %s (default: %s)\n", f.name, f.help, f.value.c_str());
}

void ParseFlags(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage();
      std::exit(0);
    }
    if (a.rfind("--", 0) != 0) {
      std::fprintf(stderr, "db_bench: unexpected argument %s (see --help)\n", a.c_str());
      std::exit(2);
    }
    std::string name = a.substr(2), value = "true";
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool found = false;
    for (auto& f : flags) {
      if (name == f.name) {
        f.value = value;
        found = true;
      }
    }
    if (!found) {
      std::fprintf(stderr, "db_bench: unknown flag --%s (see --help)\n", name.c_str());
      std::exit(2);
    }
  }
}

uint64_t ProcessWriteBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

// Keys are decimal numbers padded to key_size, so that their order is the numbers' order.
std::string MakeKey(uint64_t n, int key_size) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%016" PRIu64, n);
  std::string k(buf, len);
  if (static_cast<int>(k.size()) < key_size) k.insert(0, key_size - k.size(), '0');
  if (static_cast<int>(k.size()) > key_size) k.erase(0, k.size() - key_size);
  return k;
}

// Values that compress to about half, as the peers' own tools make them: a fixed buffer of
// value-sized runs, each a random half followed by a copy of it, and each value one of the runs.
// (Each byte merely doubled would not do: a compressor that looks for repeats of four bytes or
// more finds none, and every block would be stored as it is.)
class ValueSource {
 public:
  explicit ValueSource(int value_size) : size_(value_size) {
    std::mt19937_64 rng(301);
    const size_t run = std::max<size_t>(size_, 1);
    runs_ = std::max<size_t>((1 << 20) / run, 1);
    data_.resize(runs_ * run);
    for (size_t i = 0; i < data_.size(); i++) {
      data_[i] =
          i % run < (run + 1) / 2 ? static_cast<char>(' ' + rng() % 95) : data_[i - (run + 1) / 2];
    }
  }
  std::string_view Get(uint64_t n) const {
    size_t off = (n * 7919) % runs_ * static_cast<size_t>(size_);
    return {data_.data() + off, static_cast<size_t>(size_)};
  }

 private:
  int size_;
  size_t runs_;
  std::string data_;
};

struct Latencies {
  std::vector<uint32_t> ns;  // per operation, saturated at 4.29 s
  void Add(Clock::duration d) {
    auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    ns.push_back(static_cast<uint32_t>(std::min<int64_t>(n, UINT32_MAX)));
  }
};

double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + idx, v.end());
  return v[idx] / 1000.0;
}

struct Result {
  double ops_per_sec = 0;
  double mb_per_sec = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0;
  double write_amp = -1;  // write workloads only
  double io_amp = -1;
  double settle_secs = -1;
  bool settled = true;  // false: --settle_seconds ran out before the engine was idle
  int64_t max_l0 = -1;
  int64_t max_l0_sublevels = -1;
  int64_t found = -1;  // read workloads: keys found
  std::string error;
};

struct Workload {
  std::string name;
  bool writes = false;
  bool fresh = false;  // starts from an empty store
};

Workload Lookup(const std::string& name) {
  static const std::map<std::string, Workload> all = {
      {"fillseq", {"fillseq", true, true}},
      {"fillrandom", {"fillrandom", true, true}},
      {"overwrite", {"overwrite", true, false}},
      {"readrandom", {"readrandom", false, false}},
      {"readmissing", {"readmissing", false, false}},
      {"seekrandom", {"seekrandom", false, false}},
      {"readseq", {"readseq", false, false}},
      {"readreverse", {"readreverse", false, false}},
      // Writes the memtables out and compacts every key into one level: the reads after it
      // see a fully compacted store. Its one "operation" is the whole compaction.
      {"compact", {"compact", false, false}},
      // Fills num keys in order, closes the store with everything in its logs, and times the
      // open that replays them: records/s and log MB/s.
      {"replay", {"replay", false, true}},
  };
  auto it = all.find(name);
  if (it == all.end()) {
    std::fprintf(stderr, "db_bench: unknown benchmark %s (see --help)\n", name.c_str());
    std::exit(2);
  }
  return it->second;
}

class Runner {
 public:
  Runner(Settings s) : s_(std::move(s)), values_(s_.value_size) {}

  // The replay workload on the store in dir, opened fresh.
  Result Replay(Engine& e, const std::string& dir) {
    Result fill = Run(e, Workload{"fillseq", true, true});
    if (!fill.error.empty()) return fill;
    Result r;
    if (std::string err = e.Close(); !err.empty()) {
      r.error = "close: " + err;
      return r;
    }
    uint64_t log_bytes = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
      if (f.is_regular_file() && f.path().extension() == ".log") log_bytes += f.file_size();
    }
    const auto start = Clock::now();
    if (std::string err = e.Reopen(false); !err.empty()) {
      r.error = "reopen: " + err;
      return r;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    r.ops_per_sec = static_cast<double>(s_.num) / secs;
    r.mb_per_sec = static_cast<double>(log_bytes) / secs / 1048576.0;
    r.p50_us = r.p99_us = r.p999_us = secs * 1e6;  // the one open
    std::printf("  %s: replayed %.1f MB of logs in %.3f s\n", e.Name(), log_bytes / 1048576.0,
                secs);
    return r;
  }

  // One timed span: the compaction and the background work after it; "settle s" is the
  // latter.
  Result Compact(Engine& e) {
    Result r;
    const auto start = Clock::now();
    r.error = e.CompactAll();
    if (!r.error.empty()) return r;
    const auto settle_start = Clock::now();
    r.settled = e.WaitIdle(s_.settle_seconds);
    r.settle_secs = std::chrono::duration<double>(Clock::now() - settle_start).count();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    r.ops_per_sec = 1 / secs;
    r.p50_us = r.p99_us = r.p999_us = secs * 1e6;
    return r;
  }

  Result Run(Engine& e, const Workload& w) {
    const int threads = s_.threads;
    const int64_t num = s_.num;
    int64_t per_thread = w.writes ? num / threads : (s_.reads >= 0 ? s_.reads : num / threads);
    if (w.name == "readseq" || w.name == "readreverse") per_thread = num;  // one pass each
    std::vector<Latencies> lat(threads);
    std::vector<int64_t> found(threads, 0);
    std::vector<int64_t> bytes(threads, 0);
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    std::string error;
    std::mutex error_mu;
    auto fail = [&](const std::string& msg) {
      std::lock_guard<std::mutex> l(error_mu);
      if (error.empty()) error = msg;
      failed = true;
    };
    const uint64_t written_before = ProcessWriteBytes();
    const uint64_t engine_before = w.writes ? e.WrittenBytes() : 0;
    std::atomic<bool> running{true};
    std::atomic<int64_t> max_l0{w.writes ? e.L0Tables() : -1};
    std::atomic<int64_t> max_sub{w.writes ? e.L0Sublevels() : -1};
    const auto started = Clock::now();
    std::mutex sample_mu;
    std::condition_variable sample_cv;
    std::thread progress;
    const int64_t total = per_thread * threads;
    const bool show = s_.progress && total >= 200000;
    if (show || w.writes) {
      progress = std::thread([&] {
        int64_t last = -1;
        for (int tick = 1;; tick++) {
          {
            std::unique_lock l(sample_mu);
            if (sample_cv.wait_for(l, std::chrono::seconds(1), [&] { return !running.load(); }))
              return;
          }
          if (w.writes) {
            max_l0 = std::max(max_l0.load(), e.L0Tables());
            max_sub = std::max(max_sub.load(), e.L0Sublevels());
            if (s_.l0_trace) {
              std::fprintf(stderr, "  %s %s %4.0fs %" PRId64 " ops: %s\n", e.Name(), w.name.c_str(),
                           std::chrono::duration<double>(Clock::now() - started).count(),
                           done.load(), e.TraceLine().c_str());
            }
          }
          int64_t d = done.load();
          if (show && tick % 2 == 0 && d != last) {
            std::fprintf(stderr, "  %s %s: %" PRId64 "/%" PRId64 " ops\r", e.Name(), w.name.c_str(),
                         d, total);
            last = d;
          }
        }
      });
    }
    auto stop_sampling = [&] {
      {
        std::lock_guard l(sample_mu);
        running = false;
      }
      sample_cv.notify_all();
      if (progress.joinable()) progress.join();
    };
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        // Each workload draws its own keys: reads must not retrace the fill's sequence.
        std::mt19937_64 rng(s_.seed * 1000003 + t * 7919 + std::hash<std::string>()(w.name));
        std::vector<std::pair<std::string, std::string_view>> batch;
        if (w.writes) {
          for (int64_t i = 0; i < per_thread && !failed; i += s_.batch) {
            batch.clear();
            for (int64_t j = i; j < std::min(per_thread, i + s_.batch); j++) {
              uint64_t n = w.name == "fillseq" ? static_cast<uint64_t>(t * per_thread + j)
                                               : rng() % static_cast<uint64_t>(num);
              batch.emplace_back(MakeKey(n * 2, s_.key_size), values_.Get(n));
              bytes[t] += s_.key_size + s_.value_size;
            }
            auto t0 = Clock::now();
            if (std::string err = e.Write(batch, s_.sync); !err.empty()) return fail(err);
            lat[t].Add(Clock::now() - t0);
            done += static_cast<int64_t>(batch.size());
          }
          return;
        }
        if (w.name == "readseq" || w.name == "readreverse") {
          auto t0 = Clock::now();
          int64_t n = 0, b = 0;
          std::string err =
              e.Scan(w.name == "readreverse", [&](std::string_view k, std::string_view v) {
                n++;
                b += static_cast<int64_t>(k.size() + v.size());
                if ((n & 1023) == 0) done += 1024;
              });
          if (!err.empty()) return fail(err);
          auto d = Clock::now() - t0;
          // One scan is one timed span: record the mean per key as each key's latency.
          if (n > 0)
            for (int64_t i = 0; i < std::min<int64_t>(n, 100000); i++) lat[t].Add(d / n);
          found[t] = n;
          bytes[t] = b;
          return;
        }
        std::string value;
        for (int64_t i = 0; i < per_thread && !failed; i++) {
          uint64_t n = rng() % static_cast<uint64_t>(num);
          // Written keys are even numbers; odd ones are never written.
          std::string key = MakeKey(w.name == "readmissing" ? n * 2 + 1 : n * 2, s_.key_size);
          auto t0 = Clock::now();
          if (w.name == "seekrandom") {
            int nexts = 10;
            std::string err = e.SeekAndNext(key, nexts, &found[t], &bytes[t]);
            if (!err.empty()) return fail(err);
          } else {
            bool ok = false;
            if (std::string err = e.Get(key, &value, &ok); !err.empty()) return fail(err);
            if (ok) {
              found[t]++;
              bytes[t] += static_cast<int64_t>(key.size() + value.size());
            }
          }
          lat[t].Add(Clock::now() - t0);
          done++;
        }
      });
    }
    for (auto& th : ts) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    Result r;
    if (failed) {
      stop_sampling();
      r.error = error;
      return r;
    }
    int64_t ops = 0, b = 0, f = 0;
    std::vector<uint32_t> all;
    for (int t = 0; t < threads; t++) {
      ops += static_cast<int64_t>(lat[t].ns.size());
      b += bytes[t];
      f += found[t];
      all.insert(all.end(), lat[t].ns.begin(), lat[t].ns.end());
    }
    if (w.name == "readseq" || w.name == "readreverse") ops = f;
    r.ops_per_sec = ops / secs;
    r.mb_per_sec = b / secs / 1048576.0;
    r.p50_us = Percentile(all, 0.50);
    r.p99_us = Percentile(all, 0.99);
    r.p999_us = Percentile(all, 0.999);
    if (w.writes) {
      const auto settle_start = Clock::now();
      r.settled = e.WaitIdle(s_.settle_seconds);
      r.settle_secs = std::chrono::duration<double>(Clock::now() - settle_start).count();
      stop_sampling();
      r.max_l0 = std::max(max_l0.load(), e.L0Tables());
      r.max_l0_sublevels = std::max(max_sub.load(), e.L0Sublevels());
      const double user = static_cast<double>(b);
      r.io_amp = user > 0 ? (ProcessWriteBytes() - written_before) / user : 0;
      r.write_amp = user > 0 ? (e.WrittenBytes() - engine_before) / user : 0;
    } else {
      stop_sampling();
      r.found = f;
    }
    return r;
  }

 private:
  Settings s_;
  ValueSource values_;
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

int Main(int argc, char** argv) {
  ParseFlags(argc, argv);
  bench::BusyLoad load(static_cast<int>(IntFlag("busy")));
  Settings s;
  s.num = IntFlag("num");
  s.reads = IntFlag("reads");
  s.threads = static_cast<int>(IntFlag("threads"));
  s.key_size = static_cast<int>(IntFlag("key_size"));
  s.value_size = static_cast<int>(IntFlag("value_size"));
  s.batch = static_cast<int>(std::max<int64_t>(1, IntFlag("batch")));
  s.sync = BoolFlag("sync");
  s.write_buffer_size = static_cast<uint64_t>(IntFlag("write_buffer_size"));
  s.max_write_buffer_number = static_cast<int>(IntFlag("max_write_buffer_number"));
  s.l0_compaction_trigger = static_cast<int>(IntFlag("level0_file_num_compaction_trigger"));
  s.l0_stop_writes_trigger = static_cast<int>(IntFlag("level0_stop_writes_trigger"));
  s.max_bytes_for_level_base = static_cast<uint64_t>(IntFlag("max_bytes_for_level_base"));
  s.target_file_size_base = static_cast<uint64_t>(IntFlag("target_file_size_base"));
  s.max_background_compactions = static_cast<int>(IntFlag("max_background_compactions"));
  s.cache_size = static_cast<uint64_t>(IntFlag("cache_size"));
  s.bloom_bits = static_cast<int>(IntFlag("bloom_bits"));
  s.block_size = static_cast<int>(IntFlag("block_size"));
  s.index_block_size = IntFlag("index_block_size");
  s.compression = FlagValue("compression");
  s.seed = static_cast<uint64_t>(IntFlag("seed"));
  s.settle_seconds = static_cast<int>(IntFlag("settle_seconds"));
  s.progress = BoolFlag("progress");
  s.replay_flush = BoolFlag("replay_flush");
  s.l0_trace = BoolFlag("l0_trace");
  s.verify_checksums = BoolFlag("verify_checksums");
  if (s.num <= 0 || s.threads <= 0 || s.key_size < 8 || s.key_size > 32 || s.value_size < 0 ||
      s.value_size > 65536) {
    std::fprintf(stderr,
                 "db_bench: --num and --threads must be positive, --key_size 8..32, "
                 "--value_size 0..65536\n");
    return 2;
  }
  if (s.write_buffer_size == 0 || s.max_write_buffer_number < 2 || s.l0_compaction_trigger < 1 ||
      s.l0_stop_writes_trigger <= s.l0_compaction_trigger || s.max_bytes_for_level_base == 0 ||
      s.target_file_size_base == 0 || s.max_background_compactions < 1) {
    std::fprintf(stderr,
                 "db_bench: --write_buffer_size, --max_bytes_for_level_base, "
                 "--target_file_size_base and --max_background_compactions must be positive, "
                 "--max_write_buffer_number at least 2, and --level0_stop_writes_trigger above "
                 "--level0_file_num_compaction_trigger\n");
    return 2;
  }
  if (s.compression != "snappy" && s.compression != "zstd" && s.compression != "none") {
    std::fprintf(stderr, "db_bench: --compression is snappy, zstd or none\n");
    return 2;
  }
  std::string root = FlagValue("db");
  bool own_root = root.empty();
  if (own_root) {
    root = bench::MakeTempDir("db_bench", "/tmp");
    if (root.empty()) return 1;
  }
  std::vector<std::string> names;
  const std::string engine = FlagValue("engine");
  if (engine == "all") {
    names = {"varnel", "varnel-1l", "rocksdb", "rocksdb-mf", "leveldb"};
  } else {
    names = Split(engine);
  }
  std::vector<std::unique_ptr<Engine>> engines;
  for (auto& n : names) {
    std::unique_ptr<Engine> e = NewEngine(n, s, root + "/" + n);
    if (e == nullptr) {
      std::fprintf(stderr, "db_bench: unknown or unavailable engine %s\n", n.c_str());
      return 2;
    }
    engines.push_back(std::move(e));
  }
  std::printf("db_bench: num=%" PRId64
              " threads=%d key=%dB value=%dB batch=%d sync=%s "
              "write_buffer=%" PRIu64 "x%d l0=%d/%d level_base=%" PRIu64 " target_file=%" PRIu64
              " compactions=%d cache=%" PRIu64 " bloom=%d block=%d compression=%s\n",
              s.num, s.threads, s.key_size, s.value_size, s.batch, s.sync ? "on" : "off",
              s.write_buffer_size, s.max_write_buffer_number, s.l0_compaction_trigger,
              s.l0_stop_writes_trigger, s.max_bytes_for_level_base, s.target_file_size_base,
              s.max_background_compactions, s.cache_size, s.bloom_bits, s.block_size,
              s.compression.c_str());
  for (auto& e : engines) std::printf("  %-10s %s\n", e->Name(), e->Describe().c_str());
  for (auto& e : engines) {
    if (std::string(e->Name()).starts_with("rocksdb")) {
      std::printf(
          "note: Debian's RocksDB 7.8.3 library is built with assertions enabled and a software "
          "CRC-32C (its own db_bench warns so): figures against it overstate varnel's lead; "
          "LevelDB (a release build) is the stricter peer\n");
      break;
    }
  }
  std::printf("scheduling: %s (every engine runs in this process, at the same priority)\n",
              bench::SchedulingText().c_str());
  if (load.threads() > 0) std::printf("%s\n", load.Describe().c_str());
  std::printf("%-12s %-5s %-10s %12s %9s %9s %9s %9s %8s %8s %8s %8s %9s %5s %s\n", "benchmark",
              "phase", "engine", "ops/s", "MB/s", "p50 us", "p99 us", "p99.9 us", "w-amp", "io-amp",
              "settle s", "max L0", "found", "load", "vs best peer");
  Runner runner(s);
  size_t first = 0;  // the engine that goes first in this benchmark
  for (const std::string& b : Split(FlagValue("benchmarks"))) {
    Workload w = Lookup(b);
    for (const std::string& phase : load.Phases()) {
      load.Enter(phase);
      std::vector<Result> results(engines.size());
      std::vector<double> loads(engines.size());
      for (size_t k = 0; k < engines.size(); k++) {
        const size_t i = (first + k) % engines.size();
        Engine* e = engines[i].get();
        if (w.fresh || !e->IsOpen()) {
          if (std::string err = e->Reopen(w.fresh); !err.empty()) {
            std::fprintf(stderr, "db_bench: %s: open: %s\n", e->Name(), err.c_str());
            return 1;
          }
        }
        results[i] = w.name == "replay"    ? runner.Replay(*e, root + "/" + e->Name())
                     : w.name == "compact" ? runner.Compact(*e)
                                           : runner.Run(*e, w);
        loads[i] = bench::LoadAverage();
      }
      double best_peer = 0;
      auto ours = [&](size_t i) { return std::string(engines[i]->Name()).starts_with("varnel"); };
      for (size_t i = 0; i < engines.size(); i++)
        if (!ours(i)) best_peer = std::max(best_peer, results[i].ops_per_sec);
      for (size_t i = 0; i < engines.size(); i++) {
        const Result& r = results[i];
        if (!r.error.empty()) {
          std::printf("%-12s %-5s %-10s failed: %s\n", b.c_str(), phase.c_str(), engines[i]->Name(),
                      r.error.c_str());
          continue;
        }
        char amp[16] = "-", io_amp[16] = "-", found[24] = "-", ratio[16] = "", settle[32] = "-",
             l0[48] = "-";
        if (r.write_amp >= 0) std::snprintf(amp, sizeof amp, "%.2f", r.write_amp);
        if (r.io_amp >= 0) std::snprintf(io_amp, sizeof io_amp, "%.2f", r.io_amp);
        if (r.settle_secs >= 0)
          std::snprintf(settle, sizeof settle, r.settled ? "%.1f" : ">%.0f", r.settle_secs);
        if (r.max_l0 >= 0 && r.max_l0_sublevels >= 0) {
          std::snprintf(l0, sizeof l0, "%" PRId64 "/%" PRId64, r.max_l0, r.max_l0_sublevels);
        } else if (r.max_l0 >= 0) {
          std::snprintf(l0, sizeof l0, "%" PRId64, r.max_l0);
        }
        if (r.found >= 0) std::snprintf(found, sizeof found, "%" PRId64, r.found);
        if (ours(i) && best_peer > 0)
          std::snprintf(ratio, sizeof ratio, "%.2fx", r.ops_per_sec / best_peer);
        std::printf(
            "%-12s %-5s %-10s %12.0f %9.1f %9.1f %9.1f %9.1f %8s %8s %8s %8s %9s %5.1f %s\n",
            b.c_str(), phase.c_str(), engines[i]->Name(), r.ops_per_sec, r.mb_per_sec, r.p50_us,
            r.p99_us, r.p999_us, amp, io_amp, settle, l0, found, loads[i], ratio);
      }
      load.Enter("quiet");
      std::fflush(stdout);
    }
    first = (first + 1) % engines.size();
  }
  for (auto& e : engines) {
    if (std::string err = e->Close(); !err.empty())
      std::fprintf(stderr, "db_bench: %s: close: %s\n", e->Name(), err.c_str());
  }
  if (own_root) std::filesystem::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace dbbench

int main(int argc, char** argv) { return dbbench::Main(argc, argv); }
