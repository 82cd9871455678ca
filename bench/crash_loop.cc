// Kill -9 loop of the write-ahead log. Each cycle starts a child that commits synced records from
// 16 threads through the log manager, rotating its logs and recycling their files, and prints
// each record only after its sync returned; the parent kills it with SIGKILL at a random moment,
// replays the logs, and checks that every printed record is present, intact and in its thread's
// order. Run by hand, never by the tests.
//
// With --store the child writes through a store instead: synced Sets from 16 threads, each key
// printed once its Set returned, into one store that lives across the cycles and whose small
// memtables, L0 limit and level targets keep flushes and compactions running. The parent
// reopens the store read-write after each kill and checks that every key acknowledged in any
// cycle is there with its value, that no stored key carries a sequence number at or above the
// next one, and that a write then takes exactly the next sequence number.
//
// With --checkpoint the store's child also takes a checkpoint every few milliseconds while the
// writers run, printing a line before each call and one after it returns; the parent opens every
// finished checkpoint read-only and checks that every key printed before its call is there with
// its value (and checks the store itself as --store does).
//
// With --handle the child writes through the storage handle with WAL spares and pacing on:
// synced batches of one to four sets from 16 threads, each batch printed once its Commit
// returned, into the store's small memtables and level targets, so that it flushes and
// compacts, while it takes a checkpoint every few milliseconds. The parent reopens the handle
// the same way after each kill (its warm-up takes and refills a spare every time) and checks
// that every key of every acknowledged batch is there with its value and that no batch is there
// in part: the cycle just killed every time, every cycle every 25 cycles and at the end; and
// every finished checkpoint as the --checkpoint mode does. A run that reaches no flush,
// compaction or checkpoint fails.
//
// With --engine the child writes records through the record engine (crash_loop_engine.cc), with
// --transactions it commits transactions through it (crash_loop_txn.cc), with --leases it
// acquires and releases player leases and writes through their guard (crash_loop_lease.cc),
// with --indexes it builds indexes beside writers (crash_loop_index.cc), with --history it
// writes records with history while retention passes run (crash_loop_history.cc), and with
// --import it bulk-imports a collection and commits (crash_loop_import.cc), and with --purge it
// purges players while others are written (crash_loop_purge.cc). With --rpc the child is the
// RPC test server program (SERVER, by default the one of this build tree) and this process
// writes through it over gRPC and the wire protocol (crash_loop_rpc.cc).
//
//   crash_loop [--store | --checkpoint | --handle | --engine | --transactions | --leases |
//               --indexes | --history | --import | --purge | --rpc] [--cycles N] [--seed S]
//              [--dir DIR] [--mem_table_kb N] [--server SERVER]
//
// DIR (default: a new directory under the current one) should be on a real disk. Prints one
// summary line; exits 1 when anything was lost.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/kill_child.h"
#include "bench/panic_message.h"
#include "bench/temp_dir.h"
#include "internal/storage/db.h"
#include "platform/sync/sync.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/event.h"
#include "varnel/iterator.h"
#include "varnel/options.h"
#include "varnel/record/record.h"
#include "varnel/scan_internal.h"
#include "varnel/wal/wal.h"

int EngineCrashLoop(const std::string& dir, int cycles, uint64_t seed);
int TransactionCrashLoop(const std::string& dir, int cycles, uint64_t seed);
int LeaseCrashLoop(const std::string& dir, int cycles, uint64_t seed);
int IndexCrashLoop(const std::string& dir, int cycles, uint64_t seed);
int HistoryCrashLoop(const std::string& dir, int cycles, uint64_t seed);
int ImportCrashLoop(const std::string& dir, int cycles, uint64_t seed);
int PurgeCrashLoop(const std::string& dir, int cycles, uint64_t seed);
int RpcCrashLoop(const std::string& dir, const std::string& server, int cycles, uint64_t seed);

namespace {

using namespace varnel;

base::NoopLoggerAndTracer quiet_logger;

constexpr int kThreads = 16;
constexpr int kRecordsPerLog = 200;  // small logs: many rotations and recycled files per cycle

// The payload of thread t's record i: recognisable and of varied length (up to 5000 bytes).
std::string Payload(int t, int64_t i) {
  std::string p = std::to_string(t) + ":" + std::to_string(i) + ":";
  const size_t n = static_cast<size_t>((t * 7919 + i * 104729) % 5000);
  for (size_t k = 0; k < n; k++) p.push_back(static_cast<char>('a' + (t + i + k) % 26));
  return p;
}

void WriteLine(int fd, const std::string& line) {
  // One write of less than PIPE_BUF bytes: whole lines, never interleaved.
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

[[noreturn]] void Child(const std::string& dir, int out) {
  wal::Options o;
  o.primary = wal::Dir{vfs::Default(), dir};
  o.max_num_recyclable_logs = 5;
  o.preallocate_size = [] { return int64_t{70} << 20; };
  o.write_wal_sync_offsets = [] { return true; };
  auto m = wal::Init(o, {});
  if (!m) _exit(4);
  std::mutex mu;  // the commit pipeline
  uint64_t num = 1, seq = 1;
  int in_log = 0;
  auto first = (*m)->Create(wal::NumWAL{num}, 0);
  if (!first) _exit(5);
  std::shared_ptr<wal::Writer> w = *first;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int64_t i = 0;; i++) {
        std::string payload = Payload(t, i);
        platform::sync::WaitGroup wg;
        platform::Error err;
        wg.Add(1);
        uint64_t log;
        {
          std::lock_guard l(mu);
          if (++in_log > kRecordsPerLog) {
            // Rotate as a flush would: the old log is obsolete (its records count as flushed from
            // here on), and its file is reused by the next log.
            if (!w->Close()) _exit(6);
            if (!(*m)->Obsolete(wal::NumWAL{num + 1}, false)) _exit(7);
            WriteLine(out, "obsolete " + std::to_string(num + 1) + "\n");
            auto c = (*m)->Create(wal::NumWAL{++num}, 0);
            if (!c) _exit(8);
            w = *c;
            in_log = 1;
          }
          std::string b(12, '\0');
          uint64_t s = seq++;
          uint32_t count = 1;
          memcpy(b.data(), &s, 8);
          memcpy(b.data() + 8, &count, 4);
          b += payload;
          log = num;
          auto r = w->WriteRecord(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()),
                                  wal::SyncOptions{&wg, &err}, nullptr);
          if (!r) _exit(9);
        }
        wg.Wait();
        if (err) _exit(10);
        WriteLine(out, "rec " + std::to_string(t) + " " + std::to_string(i) + " " +
                           std::to_string(log) + "\n");
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

// --mem_table_kb: larger memtables let a checkpoint find a newest log past a megabyte, which it
// closes and links instead of copying.
int64_t mem_table_kb = 256;

// Small enough that a cycle of a few hundred milliseconds flushes and compacts.
Options StoreOptions() {
  Options o;
  o.logger = &quiet_logger;
  o.mem_table_size = uint64_t(mem_table_kb) << 10;
  o.mem_table_stop_writes_threshold = 4;
  o.l0_compaction_threshold = 2;
  o.l0_stop_writes_threshold = 8;
  o.lbase_max_bytes = 1 << 20;
  o.target_file_sizes[0] = 256 << 10;
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>{1, 2}; };
  return o;
}

// The key of thread t's write i in cycle c.
std::string StoreKey(int c, int t, int64_t i) {
  return std::to_string(c) + ":" + std::to_string(t) + ":" + std::to_string(i);
}

// ckpt_dir: where checkpoints go, one directory each; empty: none are taken.
[[noreturn]] void StoreChild(const std::string& dir, int out, const std::string& ckpt_dir,
                             int cycle) {
  Options o = StoreOptions();
  EventListener counts;
  counts.flush_end = [out](const FlushInfo& i) {
    if (!i.err) WriteLine(out, "flushed\n");
  };
  counts.compaction_end = [out](const CompactionInfo& i) {
    if (!i.err) WriteLine(out, "compacted\n");
  };
  o.AddEventListener(counts);
  Result<DB*> db = Open(dir, &o);
  if (!db) _exit(4);
  std::vector<std::thread> ts;
  if (!ckpt_dir.empty()) {
    ts.emplace_back([&] {
      for (int n = 0;; n++) {
        const std::string n_s = std::to_string(n);
        WriteLine(out, "ckpt-begin " + n_s + "\n");
        if ((*db)->Checkpoint(ckpt_dir + "/" + n_s, {WithFlushedWAL()})) _exit(10);
        WriteLine(out, "ckpt-done " + n_s + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int64_t i = 0;; i++) {
        if ((*db)->Set(StoreKey(cycle, t, i), Payload(t, i), nullptr)) _exit(9);
        WriteLine(out, "rec " + std::to_string(t) + " " + std::to_string(i) + "\n");
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

struct Totals {
  int64_t checked = 0, lost = 0, disorder = 0, damaged = 0, corrupt_ends = 0, rotations = 0;
  int64_t checkpoints = 0;
  int64_t reopens = 0, bad_seq_nums = 0, flushes = 0, compactions = 0;
};

void Check(const std::string& dir, const std::string& printed, Totals* tot) {
  // What the child acknowledged: the last record of each thread per log, and the obsolete mark.
  uint64_t min_live = 0;
  std::vector<std::pair<int, int64_t>> acked;  // (thread, index), log >= min_live filtered below
  std::vector<uint64_t> acked_log;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "obsolete") {
      uint64_t n;
      if (ls >> n) min_live = std::max(min_live, n);
      tot->rotations++;
    } else if (kind == "rec") {
      int t;
      int64_t i;
      uint64_t log;
      if (ls >> t >> i >> log) {
        acked.emplace_back(t, i);
        acked_log.push_back(log);
      }
    }
    // A line cut by the kill has no newline and fails to parse: it was not printed whole.
  }
  auto logs = wal::Scan({wal::Dir{vfs::Default(), dir}});
  if (!logs) {
    fprintf(stderr, "scan: %s\n", logs.error().Message().c_str());
    exit(1);
  }
  std::vector<std::unordered_map<int64_t, bool>> present(kThreads);
  std::vector<int64_t> last(kThreads, -1);
  for (const wal::LogicalLog& log : *logs) {
    if (static_cast<uint64_t>(log.num) < min_live) continue;  // obsolete: may be overwritten
    auto r = log.OpenForRead();
    for (;;) {
      std::string_view rec;
      wal::Offset off;
      platform::Error err = r->NextRecord(&rec, &off);
      if (err) {
        if (!platform::errors::Is(err, platform::errors::EOF_()) &&
            err != record::ErrUnexpectedEOF()) {
          fprintf(stderr, "log %s ends in %s\n", log.String().c_str(), err.Message().c_str());
          tot->corrupt_ends++;
        }
        break;
      }
      std::string payload(rec.substr(12));
      int t = -1;
      long long i = -1;
      if (sscanf(payload.c_str(), "%d:%lld:", &t, &i) != 2 || t < 0 || t >= kThreads ||
          payload != Payload(t, i)) {
        tot->damaged++;
        continue;
      }
      if (i <= last[t]) tot->disorder++;
      last[t] = i;
      present[t][i] = true;
    }
    (void)r->Close();
  }
  for (size_t k = 0; k < acked.size(); k++) {
    if (acked_log[k] < min_live) continue;  // flushed before the kill
    tot->checked++;
    if (!present[acked[k].first].count(acked[k].second)) tot->lost++;
  }
}

// The writes acknowledged so far: per cycle and thread, the highest index whose Set returned
// (each thread writes its indices in order, so every lower one returned too); -1 for none.
using Acked = std::vector<std::array<int64_t, kThreads>>;

// Adds the "rec t i" lines of printed (cycle c's output, or a prefix of it) to acked.
void AddAcked(const std::string& printed, int c, Acked* acked) {
  if (acked->size() <= static_cast<size_t>(c)) {
    std::array<int64_t, kThreads> none;
    none.fill(-1);
    acked->resize(c + 1, none);
  }
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string kind;
    int t;
    int64_t i;
    if (!(ls >> kind >> t >> i) || kind != "rec" || t < 0 || t >= kThreads) continue;
    (*acked)[c][t] = std::max((*acked)[c][t], i);
  }
}

// Reads the whole store and checks that every acknowledged write is there with its value.
void CheckKeys(DB* db, const Acked& acked, Totals* tot) {
  std::vector<std::array<int64_t, kThreads>> found(acked.size());
  for (auto& f : found) f.fill(0);
  Result<std::unique_ptr<Iterator>> it = db->NewIter(nullptr);
  if (!it) {
    fprintf(stderr, "iterator: %s\n", it.error().Message().c_str());
    tot->corrupt_ends++;
    return;
  }
  for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
    int c = -1, t = -1;
    long long i = -1;
    const std::string key((*it)->Key());
    if (sscanf(key.c_str(), "%d:%d:%lld", &c, &t, &i) != 3 || c < 0 ||
        static_cast<size_t>(c) >= acked.size() || t < 0 || t >= kThreads) {
      continue;  // the sequence-number probes
    }
    if (i > acked[c][t]) continue;  // written, never acknowledged
    Result<std::string_view> v = (*it)->ValueAndErr();
    if (!v || *v != Payload(t, i)) {
      if (tot->damaged++ < 5) fprintf(stderr, "damaged: %s\n", key.c_str());
      continue;
    }
    found[c][t]++;
  }
  if (platform::Error err = (*it)->Close(); err) {
    fprintf(stderr, "iterator: %s\n", err.Message().c_str());
    tot->corrupt_ends++;
  }
  for (size_t c = 0; c < acked.size(); c++) {
    for (int t = 0; t < kThreads; t++) {
      const int64_t want = acked[c][t] + 1;
      tot->checked += want;
      if (found[c][t] < want) {
        if (tot->lost == 0) {
          fprintf(stderr, "lost: cycle %zu thread %d holds %lld of its %lld acknowledged keys\n", c,
                  t, static_cast<long long>(found[c][t]), static_cast<long long>(want));
        }
        tot->lost += want - found[c][t];
      }
    }
  }
}

// The highest sequence number of any key in [lower, upper), shadowed ones included.
Result<base::SeqNum> MaxSeqNum(DB* db, std::string_view lower, std::string_view upper) {
  base::SeqNum max = 0;
  ScanInternalOptions so;
  if (!lower.empty()) so.iter_options.lower_bound = lower;
  if (!upper.empty()) so.iter_options.upper_bound = upper;
  so.include_obsolete_keys = true;
  so.visit_point_key = [&max](const base::InternalKey& k, const base::LazyValue&,
                              const IteratorLevel&) -> platform::Error {
    max = std::max(max, k.SeqNum());
    return {};
  };
  if (platform::Error err = ScanInternal(db, so); err) return std::unexpected(err);
  return max;
}

// Reopens the store read-write after cycle c's kill and checks it: every acknowledged key,
// the sequence numbers, and a probe write.
void ReopenStore(const std::string& dir, int c, const Acked& acked, Totals* tot) {
  Options o = StoreOptions();
  Result<DB*> db = Open(dir, &o);
  if (!db) {
    fprintf(stderr, "cycle %d: open: %s\n", c, db.error().Message().c_str());
    tot->corrupt_ends++;
    return;
  }
  tot->reopens++;
  CheckKeys(*db, acked, tot);
  VersionSet* vs = static_cast<DBImpl*>(*db)->mu.versions.get();
  const base::SeqNum next = vs->log_seq_num.Load();
  Result<base::SeqNum> max = MaxSeqNum(*db, "", "");
  const std::string probe = "probe:" + std::to_string(c);
  const std::string probe_end = probe + '\0';
  if (!max) {
    fprintf(stderr, "cycle %d: scan: %s\n", c, max.error().Message().c_str());
    tot->corrupt_ends++;
  } else if (*max >= next) {
    fprintf(stderr, "cycle %d: a stored key has sequence number %llu, the next is %llu\n", c,
            static_cast<unsigned long long>(*max), static_cast<unsigned long long>(next));
    tot->bad_seq_nums++;
  } else if (platform::Error err = (*db)->Set(probe, "p", nullptr); err) {
    fprintf(stderr, "cycle %d: probe write: %s\n", c, err.Message().c_str());
    tot->corrupt_ends++;
  } else {
    Result<base::SeqNum> got = MaxSeqNum(*db, probe, probe_end);
    const base::SeqNum after = vs->log_seq_num.Load();
    if (!got || *got != next || after != next + 1 || vs->visible_seq_num.Load() != next + 1) {
      fprintf(stderr,
              "cycle %d: the probe write took sequence number %llu (next was %llu, now %llu)\n", c,
              got ? static_cast<unsigned long long>(*got) : 0ULL,
              static_cast<unsigned long long>(next), static_cast<unsigned long long>(after));
      tot->bad_seq_nums++;
    }
  }
  if (platform::Error err = (*db)->Close(); err) {
    fprintf(stderr, "cycle %d: close: %s\n", c, err.Message().c_str());
    tot->corrupt_ends++;
  }
}

// Every finished checkpoint of cycle c holds every key acknowledged before its call: those of
// the earlier cycles and those printed before its begin line.
void CheckCheckpoints(const std::string& ckpt_dir, const std::string& printed, int c,
                      const Acked& before, Totals* tot) {
  std::unordered_map<std::string, size_t> begun;  // checkpoint -> where its begin line ends
  std::istringstream in(printed);
  size_t pos = 0;
  for (std::string line; std::getline(in, line);) {
    pos += line.size() + 1;
    std::istringstream ls(line);
    std::string kind, n;
    if (!(ls >> kind >> n)) continue;
    if (kind == "ckpt-begin") {
      begun[n] = pos;
    } else if (kind == "ckpt-done" && pos <= printed.size()) {
      Acked acked = before;
      AddAcked(printed.substr(0, begun[n]), c, &acked);
      Options o = StoreOptions();
      o.read_only = true;
      Result<DB*> db = Open(ckpt_dir + "/" + n, &o);
      if (!db) {
        fprintf(stderr, "checkpoint %s: open: %s\n", n.c_str(), db.error().Message().c_str());
        tot->corrupt_ends++;
        continue;
      }
      CheckKeys(*db, acked, tot);
      if (platform::Error err = (*db)->Close(); err) {
        fprintf(stderr, "checkpoint %s: close: %s\n", n.c_str(), err.Message().c_str());
      }
      tot->checkpoints++;
    }
  }
}

// --- --handle: the storage handle with WAL spares and pacing ---

// The engine below takes the store's small memtables and level targets, so that a cycle
// flushes and compacts; events: where the child prints its flushes and compactions (-1: none).
korvane::storage::Options HandleOptions(int events = -1) {
  korvane::storage::Options o;
  o.wal_spares = true;
  o.pace_max = 16 << 20;
  o.pace_min = 4 << 20;
  o.engine_options_for_testing = [events](Options* po) {
    Options small = StoreOptions();
    po->mem_table_size = small.mem_table_size;
    po->mem_table_stop_writes_threshold = small.mem_table_stop_writes_threshold;
    po->l0_compaction_threshold = small.l0_compaction_threshold;
    po->l0_stop_writes_threshold = small.l0_stop_writes_threshold;
    po->lbase_max_bytes = small.lbase_max_bytes;
    po->target_file_sizes[0] = small.target_file_sizes[0];
    if (events < 0) return;
    EventListener counts;
    counts.flush_end = [events](const FlushInfo& i) {
      if (!i.err) WriteLine(events, "flushed\n");
    };
    counts.compaction_end = [events](const CompactionInfo& i) {
      if (!i.err) WriteLine(events, "compacted\n");
    };
    po->AddEventListener(counts);
  };
  return o;
}

// Sets in thread t's batch i.
int HandleSets(int t, int64_t i) { return 1 + static_cast<int>((t + i) % 4); }

// Keys sort by cycle, thread, batch and set, so a cycle is one range.
std::string HandleKey(int c, int t, int64_t i, int j) {
  char buf[64];
  snprintf(buf, sizeof buf, "h%05d:%02d:%010lld:%d", c, t, static_cast<long long>(i), j);
  return buf;
}

std::string HandleValue(int t, int64_t i, int j) { return Payload(t, i * 4 + j).substr(0, 300); }

[[noreturn]] void HandleChild(const std::string& dir, int out, const std::string& ckpt_dir,
                              int cycle) {
  auto db = korvane::storage::DB::Open(dir, HandleOptions(out));
  if (!db) {
    fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    _exit(4);
  }
  // The kill is timed from here: an open with its warm-up takes longer than the kill window.
  WriteLine(out, "opened\n");
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int n = 0;; n++) {
      const std::string n_s = std::to_string(n);
      WriteLine(out, "ckpt-begin " + n_s + "\n");
      if (platform::Error err = (*db)->Checkpoint(ckpt_dir + "/" + n_s); err) {
        fprintf(stderr, "checkpoint: %s\n", err.Message().c_str());
        _exit(10);
      }
      WriteLine(out, "ckpt-done " + n_s + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int64_t i = 0;; i++) {
        korvane::storage::Batch b = (*db)->NewBatch();
        for (int j = 0; j < HandleSets(t, i); j++) {
          b.Set(HandleKey(cycle, t, i, j), HandleValue(t, i, j));
        }
        if (b.Commit()) _exit(9);
        WriteLine(out, "rec " + std::to_string(t) + " " + std::to_string(i) + "\n");
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

// Checks cycle c's keys in the reopened handle against what it acknowledged.
void CheckHandleCycle(korvane::storage::DB& db, int c, const std::array<int64_t, kThreads>& acked,
                      Totals* tot) {
  const std::string start = HandleKey(c, 0, 0, 0).substr(0, 7);  // "h<cycle>:"
  const std::string end = start.substr(0, 6) + ";";
  auto kvs = db.Scan(start, end, 0);
  if (!kvs) {
    fprintf(stderr, "cycle %d: scan: %s\n", c, kvs.error().Message().c_str());
    tot->corrupt_ends++;
    return;
  }
  // Per thread and batch: the sets found.
  std::vector<std::unordered_map<int64_t, int>> found(kThreads);
  for (const korvane::storage::KV& kv : *kvs) {
    int cc = -1, t = -1, j = -1;
    long long i = -1;
    if (sscanf(kv.key.c_str(), "h%d:%d:%lld:%d", &cc, &t, &i, &j) != 4 || cc != c || t < 0 ||
        t >= kThreads || j < 0 || j >= HandleSets(t, i) || kv.value != HandleValue(t, i, j)) {
      if (tot->damaged++ < 5) fprintf(stderr, "damaged: %s\n", kv.key.c_str());
      continue;
    }
    found[t][i]++;
  }
  for (int t = 0; t < kThreads; t++) {
    for (int64_t i = 0; i <= acked[t]; i++) {
      tot->checked += HandleSets(t, i);
      int got = found[t].count(i) ? found[t][i] : 0;
      if (got < HandleSets(t, i)) {
        if (tot->lost == 0) {
          fprintf(stderr, "lost: cycle %d thread %d batch %lld holds %d of its %d sets\n", c, t,
                  static_cast<long long>(i), got, HandleSets(t, i));
        }
        tot->lost += HandleSets(t, i) - got;
      }
    }
    // A batch written but never acknowledged is there whole or not at all.
    for (const auto& [i, got] : found[t]) {
      if (i > acked[t] && got != HandleSets(t, i)) {
        fprintf(stderr, "torn: cycle %d thread %d batch %lld holds %d of its %d sets\n", c, t,
                static_cast<long long>(i), got, HandleSets(t, i));
        tot->damaged++;
      }
    }
  }
}

// Every finished checkpoint of cycle c holds every batch of cycle c acknowledged before its
// call; the cycle's last one is checked for every cycle.
void CheckHandleCheckpoints(const std::string& ckpt_dir, const std::string& printed, int c,
                            const Acked& before, Totals* tot) {
  std::unordered_map<std::string, size_t> begun;  // checkpoint -> where its begin line ends
  std::vector<std::string> done;
  std::istringstream in(printed);
  size_t pos = 0;
  for (std::string line; std::getline(in, line);) {
    pos += line.size() + 1;
    std::istringstream ls(line);
    std::string kind, n;
    if (!(ls >> kind >> n)) continue;
    if (kind == "ckpt-begin") begun[n] = pos;
    if (kind == "ckpt-done" && pos <= printed.size()) done.push_back(n);
  }
  for (size_t k = 0; k < done.size(); k++) {
    const std::string& n = done[k];
    Acked acked = before;
    AddAcked(printed.substr(0, begun[n]), c, &acked);
    korvane::storage::Options o = HandleOptions();
    o.wal_spares = false;
    o.read_only = true;
    auto db = korvane::storage::DB::Open(ckpt_dir + "/" + n, o);
    if (!db) {
      fprintf(stderr, "checkpoint %s: open: %s\n", n.c_str(), db.error().Message().c_str());
      tot->corrupt_ends++;
      continue;
    }
    for (int cc = k + 1 == done.size() ? 0 : c; cc <= c; cc++) {
      CheckHandleCycle(**db, cc, acked[cc], tot);
    }
    if (platform::Error err = (*db)->Close(); err) {
      fprintf(stderr, "checkpoint %s: close: %s\n", n.c_str(), err.Message().c_str());
      tot->corrupt_ends++;
    }
    tot->checkpoints++;
  }
}

void ReopenHandle(const std::string& dir, int c, const Acked& acked, bool all, Totals* tot) {
  auto db = korvane::storage::DB::Open(dir, HandleOptions());
  if (!db) {
    fprintf(stderr, "cycle %d: open: %s\n", c, db.error().Message().c_str());
    tot->corrupt_ends++;
    return;
  }
  tot->reopens++;
  for (int k = all ? 0 : c; k <= c; k++) CheckHandleCycle(**db, k, acked[k], tot);
  if (platform::Error err = (*db)->Close(); err) {
    fprintf(stderr, "cycle %d: close: %s\n", c, err.Message().c_str());
    tot->corrupt_ends++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A panic of the store in this process (its reopens) names itself before the abort.
  bench::NamePanicsOnTerminate("crash_loop: panic");
  int cycles = 100;
  uint64_t seed = 1;
  std::string dir;
  bool store = false, checkpoint = false, handle = false, rpc = false;
  std::string server = (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                        "../internal/api/grpcapi/korvane_rpc_test_server")
                           .lexically_normal()
                           .string();
  // The modes of the record layer, each in a file of its own.
  int (*record_mode)(const std::string&, int, uint64_t) = nullptr;
  std::string record_dir;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--store") {
      store = true;
    } else if (a == "--engine") {
      record_mode = EngineCrashLoop, record_dir = "engine";
    } else if (a == "--transactions") {
      record_mode = TransactionCrashLoop, record_dir = "transactions";
    } else if (a == "--leases") {
      record_mode = LeaseCrashLoop, record_dir = "leases";
    } else if (a == "--indexes") {
      record_mode = IndexCrashLoop, record_dir = "indexes";
    } else if (a == "--history") {
      record_mode = HistoryCrashLoop, record_dir = "history";
    } else if (a == "--import") {
      record_mode = ImportCrashLoop, record_dir = "import";
    } else if (a == "--purge") {
      record_mode = PurgeCrashLoop, record_dir = "purge";
    } else if (a == "--rpc") {
      rpc = true;
    } else if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "--checkpoint") {
      store = checkpoint = true;
    } else if (a == "--handle") {
      store = handle = true;
    } else if (a == "--cycles" && i + 1 < argc) {
      cycles = atoi(argv[++i]);
    } else if (a == "--mem_table_kb" && i + 1 < argc) {
      mem_table_kb = atoll(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = strtoull(argv[++i], nullptr, 10);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      fprintf(stderr,
              "usage: %s [--store | --checkpoint | --handle | --engine | --transactions | "
              "--leases | --indexes | --history | --import | --purge | --rpc] [--cycles N] "
              "[--seed S] [--dir DIR] [--mem_table_kb N] [--server SERVER]\n",
              argv[0]);
      return 2;
    }
  }
  bool own_dir = dir.empty();
  if (own_dir) {
    dir = bench::MakeTempDir("crash-loop");
    if (dir.empty()) return 1;
  }
  if (rpc) {
    int rc = RpcCrashLoop(dir + "/rpc", server, cycles, seed);
    if (own_dir && rc == 0) std::filesystem::remove_all(dir);
    return rc;
  }
  if (record_mode != nullptr) {
    int rc = record_mode(dir + "/" + record_dir, cycles, seed);
    if (own_dir && rc == 0) std::filesystem::remove_all(dir);
    return rc;
  }
  std::mt19937_64 rng(seed);
  Totals tot;
  Acked acked;
  for (int c = 0; c < cycles; c++) {
    // The store lives across the cycles; the log manager's logs start afresh in each.
    std::string cdir = dir + (store ? "/store" : "/cycle");
    std::string ckpt_dir = checkpoint || handle ? dir + "/checkpoints" : "";
    if (!store) std::filesystem::remove_all(cdir);
    std::filesystem::create_directories(cdir);
    if (!ckpt_dir.empty()) std::filesystem::remove_all(ckpt_dir);
    auto child = [&](int fd) {
      if (handle) HandleChild(cdir, fd, ckpt_dir, c);
      if (store) StoreChild(cdir, fd, ckpt_dir, c);
      Child(cdir, fd);
    };
    // A store's child opens first and commits fewer, larger writes: it lives longer. The
    // handle's child is timed from when its handle is open.
    const uint64_t max_us = store ? 600000 : 300000;
    std::string printed;
    if (!RunChildAndKill(child, std::chrono::microseconds(2000 + rng() % max_us), c, printed,
                         handle ? "opened\n" : "")) {
      return 1;
    }
    if (store) {
      if (checkpoint) CheckCheckpoints(ckpt_dir, printed, c, acked, &tot);
      if (handle) CheckHandleCheckpoints(ckpt_dir, printed, c, acked, &tot);
      AddAcked(printed, c, &acked);
      for (const std::string_view kind : {"flushed\n", "compacted\n"}) {
        int64_t& n = kind[0] == 'f' ? tot.flushes : tot.compactions;
        for (size_t p = printed.find(kind); p != std::string::npos; p = printed.find(kind, p + 1)) {
          n++;
        }
      }
      if (handle) {
        ReopenHandle(cdir, c, acked, (c + 1) % 25 == 0 || c + 1 == cycles, &tot);
      } else {
        ReopenStore(cdir, c, acked, &tot);
      }
      if ((c + 1) % 25 == 0) {
        fprintf(stderr, "crash_loop: %d cycles, keys checked %lld, lost %lld\n", c + 1,
                static_cast<long long>(tot.checked), static_cast<long long>(tot.lost));
      }
      if (tot.lost + tot.damaged + tot.corrupt_ends + tot.bad_seq_nums > 0) break;
    } else {
      Check(cdir, printed, &tot);
    }
  }
  if (store) {
    printf(
        "%scycles %d, seed %llu, reopens %lld, keys checked %lld, lost %lld, damaged %lld, bad "
        "sequence numbers %lld, failed opens or reads %lld (%lld flushes, %lld compactions, %lld "
        "checkpoints)\n",
        checkpoint ? "checkpoint: " : (handle ? "handle: " : "store: "), cycles,
        static_cast<unsigned long long>(seed), static_cast<long long>(tot.reopens),
        static_cast<long long>(tot.checked), static_cast<long long>(tot.lost),
        static_cast<long long>(tot.damaged), static_cast<long long>(tot.bad_seq_nums),
        static_cast<long long>(tot.corrupt_ends), static_cast<long long>(tot.flushes),
        static_cast<long long>(tot.compactions), static_cast<long long>(tot.checkpoints));
  } else {
    printf(
        "cycles %d, seed %llu, records checked %lld, lost %lld, out of order %lld, damaged %lld, "
        "corrupt log ends %lld (%lld log rotations)\n",
        cycles, static_cast<unsigned long long>(seed), static_cast<long long>(tot.checked),
        static_cast<long long>(tot.lost), static_cast<long long>(tot.disorder),
        static_cast<long long>(tot.damaged), static_cast<long long>(tot.corrupt_ends),
        static_cast<long long>(tot.rotations));
  }
  bool bad = tot.lost + tot.disorder + tot.damaged + tot.corrupt_ends + tot.bad_seq_nums > 0;
  // A run that never flushed, compacted or took a checkpoint checked only the log's replay.
  if (handle && (tot.flushes == 0 || tot.compactions == 0 || tot.checkpoints == 0)) {
    fprintf(stderr, "crash_loop: the run reached no flush, compaction or checkpoint\n");
    bad = true;
  }
  if (own_dir && !bad) std::filesystem::remove_all(dir);
  return bad ? 1 : 0;
}
