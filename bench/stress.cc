// The store's stress program: threads apply random operations to a store and every read and
// reopen is checked against an expected state that survives kills (stress_state.h).
//
//   stress [--mode=plain|crash|fault] [--seed=S] [--threads=N] [--keys=N] [--duration=SECONDS]
//          [--kills=N] [--max_kill_ms=MS] [--dir=DIR] [--trace=FILE] [--checkpoints=true|false]
//          [--ingest=true|false] [--value_separation=true|false] [--check_levels=true|false]
//          [--storage_layers=true|false] [--layer=store|records] [--reopen_every=SECONDS]
//
// plain: the operations run for --duration seconds; the store is then closed, reopened and read
// back. crash: a child process opens the store, checks every key, and runs the operations until
// the parent kills it with SIGKILL at a random moment; --kills times (or until --duration
// passes), then a last reopen checks everything. fault: the store lives on the in-memory test
// file system; opens meet injected I/O errors, and runs end in a simulated power loss (every
// write since the last sync kept, cut short or dropped) or a clean close, each followed by a
// reopen that checks every key. Reads go through Get, iterators of the store, of snapshots and
// of indexed batches (before and after the batch grows), their clones and the same iterators
// after SetOptions (other bounds, key kinds, range-key masking) or SetBounds, with limits on
// seeks and steps, NextPrefix, a context set on the live iterator, and through a
// block-property filter over the key indexes that tables collect, each checked against the
// expected state; tables written for ingestion are read through external iterators, and an
// internal scan of a range folds its keys as a read would. Now and then a thread flushes the
// memtables, compacts a key range, scans a range's key statistics, ratchets the format major
// version towards the seed's (half the seeds open the store at an older one), ingests a small
// table written with the table writer, or takes a checkpoint beside the writers and reads it
// back (--checkpoints=false leaves them out); --trace writes a line per write. At formats with
// virtual tables the store has a remote storage (in memory, or a directory beside the store in
// crash mode): a quarter of the ingested tables are written there and ingested as external tables,
// and Download makes the external tables of some key ranges local again. Small memtables, L0 limits
// and level targets among the options make the store flush and compact by itself; iterators
// sample their reads at a seed-drawn rate, and now and then a thread reads many times over
// through a table that lies above a deeper one, with the table's allowance of samples cut
// short, so that tables get read-triggered compactions. Half the seeds let delete-only
// compactions excise partly deleted tables (at formats with virtual tables); those seeds now and
// then delete the first keys of a table below L0 and flush the deletion. Half the seeds let
// ingestions split a table of the store to slot an ingested table in, and those seeds now and
// then ingest keys that a range deletion, flushed and compacted down, has just emptied; half
// verify ingested tables in the background. The summary counts what each of these did.
// --value_separation=true moves values from a seed-drawn size on into blob files (at the newest
// format), with blob files rewritten once a fifth of their values is garbage.
// --check_levels=true checks the consistency of the levels (CheckLevels) after every ingestion,
// excise and download.
// --storage_layers=true opens the store through the storage layer's file-system layers: log
// files prepared in advance (a spare the size of the memtable) and paced flush and compaction
// output, as the server runs it.
// --layer=records stresses the record layer over the store instead (stress_records.h): records,
// transactions, leases with guarded writes, indexes and history, checked against a model, with
// the whole stack closed and reopened every --reopen_every seconds; plain mode only.
//
// The options of the store derive from the seed and are printed first, so that a failure
// reproduces from its seed. One summary line comes last; the exit status is 1 when a key was
// lost or an operation failed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/panic_message.h"
#include "bench/stress_read.h"
#include "bench/stress_records.h"
#include "bench/stress_state.h"
#include "bench/temp_dir.h"
#include "internal/storage/paced_fs.h"
#include "internal/storage/wal_spares.h"
#include "platform/sync/sync.h"
#include "varnel/batch.h"
#include "varnel/bloom/bloom.h"
#include "varnel/checkpoint.h"
#include "varnel/db.h"
#include "varnel/db_impl.h"
#include "varnel/download.h"
#include "varnel/event.h"
#include "varnel/external_iter.h"
#include "varnel/format_major_version.h"
#include "varnel/iterator.h"
#include "varnel/metrics.h"
#include "varnel/objstorage/objstorageprovider/readahead.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/objstorage/remote/mem_storage.h"
#include "varnel/options.h"
#include "varnel/read_state.h"
#include "varnel/scan_internal.h"
#include "varnel/scan_statistics.h"
#include "varnel/snapshot.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/writer.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace stress {

namespace {

using Clock = std::chrono::steady_clock;
using varnel::base::NoopLoggerAndTracer;

struct Flags {
  std::string mode = "plain";
  uint64_t seed = 0;
  int threads = 4;
  uint32_t keys = 2000;
  double duration = 10;
  int kills = 100;
  int max_kill_ms = 400;
  std::string dir;
  std::string trace;
  bool checkpoints = true;
  bool ingest = true;
  bool value_separation = false;
  bool check_levels = false;
  bool storage_layers = false;
  std::string layer = "store";
  double reopen_every = 5;
};

// The store's settings and the workload's shape, drawn from the seed.
struct RunOptions {
  uint64_t mem_table_size = 0;
  int64_t mem_table_stop_writes_threshold = 0;
  int64_t l0_compaction_threshold = 0;
  int64_t l0_stop_writes_threshold = 0;
  int64_t lbase_max_bytes = 0;
  int64_t target_file_size = 0;
  int64_t compaction_concurrency = 0;
  int64_t block_size = 0;
  int64_t index_block_size = 0;
  std::string compression;
  int bloom_bits = 0;  // 0: no filter
  varnel::FormatMajorVersion format = varnel::FormatMajorVersion::kDefault;
  // The version the store is created at; ratchets during the run raise it towards format.
  varnel::FormatMajorVersion open_format = varnel::FormatMajorVersion::kDefault;
  bool sync = true;
  uint32_t max_pad = 0;  // values are 9 bytes and up to this much padding
  // Values of at least blob_minimum_size bytes go to blob files; 0: none do.
  int64_t blob_minimum_size = 0;
  int64_t blob_max_depth = 0;
  // Iterators sample a read per 64 KiB times this on average; <= 0: no sampling.
  int64_t read_sampling_multiplier = 16;
  // Delete-only compactions cut partly deleted tables (at formats with virtual tables).
  bool delete_only_excises = false;
  // Ingested tables may be slotted into an existing table by splitting it.
  bool ingest_split = false;
  // Ingested tables have every block's checksum verified in the background.
  bool validate_on_ingest = false;
  // Some ingest-and-excises take their table from a second store on shared storage, which
  // hands it over where it lies (with remote storage only).
  bool shared_ingest = false;

  RunOptions(uint64_t seed, bool value_separation) {
    std::mt19937_64 r(seed ^ 0x5eedf00dULL);
    auto pick = [&r](auto... v) {
      const std::array a{v...};
      return a[r() % a.size()];
    };
    mem_table_size = pick(uint64_t{256} << 10, uint64_t{1} << 20, uint64_t{4} << 20,
                          uint64_t{16} << 20, uint64_t{64} << 20);
    mem_table_stop_writes_threshold = pick(2, 4, 8);
    l0_compaction_threshold = pick(2, 4, 8);
    l0_stop_writes_threshold = l0_compaction_threshold + pick(4, 8, 16);
    // Small level targets and tables make compactions run and split their outputs even on
    // the few megabytes a run writes.
    lbase_max_bytes =
        pick(int64_t{256} << 10, int64_t{1} << 20, int64_t{4} << 20, int64_t{64} << 20);
    target_file_size = pick(int64_t{32} << 10, int64_t{256} << 10, int64_t{2} << 20);
    compaction_concurrency = pick(1, 2, 4);
    block_size = pick(256, 1024, 4096, 32768);
    index_block_size = pick(256, 4096, 1 << 20);
    compression = pick("NoCompression", "Snappy", "ZSTD", "MinLZ");
    bloom_bits = pick(0, 4, 10);
    const int lo = static_cast<int>(varnel::FormatMajorVersion::kMinSupported);
    const int hi = static_cast<int>(varnel::FormatMajorVersion::kNewest);
    format = static_cast<varnel::FormatMajorVersion>(lo + static_cast<int>(r() % (hi - lo + 1)));
    sync = r() % 4 != 0;
    max_pad = pick(0u, 16u, 100u, 1000u);
    if (value_separation) {
      format = varnel::FormatMajorVersion::kNewest;
      max_pad = pick(100u, 1000u);
      blob_minimum_size = pick(int64_t{9}, int64_t{32}, int64_t{64});
      blob_max_depth = pick(1, 3);
    }
    // Drawn apart, so that the other options of a seed stay what they were.
    std::mt19937_64 r2(seed ^ 0xf0a7ULL);
    open_format = format;
    if (r2() % 2 == 0 && format > varnel::FormatMajorVersion::kMinSupported && !value_separation) {
      open_format = static_cast<varnel::FormatMajorVersion>(
          lo + static_cast<int>(r2() % (static_cast<int>(format) - lo)));
    }
    // The high bits: the low bits of the first draws of nearby seeds agree.
    std::mt19937_64 r3(seed ^ 0x5a3bULL);
    read_sampling_multiplier = std::array<int64_t, 4>{-1, 1, 4, 16}[(r3() >> 40) % 4];
    delete_only_excises = (r3() >> 40) % 2 == 0;
    std::mt19937_64 r4(seed ^ 0x1d5e5b17ULL);
    ingest_split = (r4() >> 40) % 2 == 0;
    validate_on_ingest = (r4() >> 40) % 2 == 0;
    shared_ingest = (r4() >> 40) % 2 == 0;
  }

  std::string Describe() const {
    char b[512];
    snprintf(b, sizeof b,
             "mem_table_size=%llu mem_table_stop_writes_threshold=%lld "
             "l0_compaction_threshold=%lld l0_stop_writes_threshold=%lld lbase_max_bytes=%lld "
             "target_file_size=%lld compaction_concurrency=%lld block_size=%lld "
             "index_block_size=%lld compression=%s bloom_bits=%d format=%s open_format=%s sync=%s "
             "value_pad=%u blob_minimum_size=%lld blob_max_depth=%lld ingest_split=%s "
             "validate_on_ingest=%s shared_ingest=%s",
             static_cast<unsigned long long>(mem_table_size),
             static_cast<long long>(mem_table_stop_writes_threshold),
             static_cast<long long>(l0_compaction_threshold),
             static_cast<long long>(l0_stop_writes_threshold),
             static_cast<long long>(lbase_max_bytes), static_cast<long long>(target_file_size),
             static_cast<long long>(compaction_concurrency), static_cast<long long>(block_size),
             static_cast<long long>(index_block_size), compression.c_str(), bloom_bits,
             varnel::String(format).c_str(), varnel::String(open_format).c_str(),
             sync ? "true" : "false", max_pad, static_cast<long long>(blob_minimum_size),
             static_cast<long long>(blob_max_depth), ingest_split ? "true" : "false",
             validate_on_ingest ? "true" : "false", shared_ingest ? "true" : "false");
    return std::string(b) +
           " read_sampling_multiplier=" + std::to_string(read_sampling_multiplier) +
           " delete_only_excises=" + (delete_only_excises ? "true" : "false");
  }
};

// Merge operands and values carry numbers; the merged value is the sum's value, as the model
// computes it (a missing or deleted base counts as zero).
class SumMerger final : public varnel::base::ValueMerger {
 public:
  SumMerger(std::string_view key, uint32_t max_pad) : key_(key), max_pad_(max_pad) {}
  platform::Result<std::string_view> Finish(bool) override {
    out_ = ValueOf(key_, sum_, max_pad_);
    return std::string_view(out_);
  }
  platform::Error MergeNewer(std::string_view v) override { return Add(v); }
  platform::Error MergeOlder(std::string_view v) override { return Add(v); }
  platform::Error Add(std::string_view v) {
    std::optional<uint32_t> n = NumOf(v);
    if (!n) return platform::errors::New("stress: merge of a value that carries no number");
    sum_ += *n;
    return {};
  }

 private:
  std::string key_;
  uint32_t max_pad_;
  uint32_t sum_ = 0;
  std::string out_;
};

std::shared_ptr<const varnel::base::Merger> NewSumMerger(uint32_t max_pad) {
  auto m = std::make_shared<varnel::base::Merger>();
  m->Name = "stress.sum";
  m->Merge = [max_pad](std::string_view key, std::string_view value)
      -> platform::Result<std::unique_ptr<varnel::base::ValueMerger>> {
    auto sm = std::make_unique<SumMerger>(key, max_pad);
    if (platform::Error err = sm->Add(value); err) return std::unexpected(err);
    return std::unique_ptr<varnel::base::ValueMerger>(std::move(sm));
  };
  return m;
}

NoopLoggerAndTracer quiet_logger;
FILE* trace_file = nullptr;  // --trace

// The ingestion this thread is making, as far as the store's ingestion event needs it to tell
// the remainders of a split table from those of an excise.
struct IngestCall {
  bool active = false;
  bool excise = false;  // the ingestion has an excise span
  size_t tables = 0;    // tables it ingests
};
thread_local IngestCall ingest_call;

// Holds ingest_call for the length of one ingestion.
class IngestScope {
 public:
  IngestScope(bool excise, size_t tables) { ingest_call = {true, excise, tables}; }
  ~IngestScope() { ingest_call = {}; }
  IngestScope(const IngestScope&) = delete;
  IngestScope& operator=(const IngestScope&) = delete;
};

// The tables of ingestions queued as flushables, by table number, until their flush places
// them: whether their ingestion had an excise span.
struct QueuedIngests {
  std::mutex mu;
  std::map<uint64_t, bool> excise;
};

// Range keys are set with suffixes "@0" to "@9" and values "rk0" to "rk99".
constexpr uint32_t kRangeKeySuffixes = 10;
struct RangeKeys {
  bool known = false;
  std::array<uint8_t, kRangeKeySuffixes> values{};  // value + 1 per suffix; 0: none
};

// A block property of the key indexes that a block's points span (the smallest and the largest,
// each as four little-endian bytes), so that a filter over an interval of indexes skips the
// blocks, index blocks and tables that hold none of them. Every entry of a key lies in a block
// whose interval holds the key: a filter never hides a version of a key inside its interval.
class KeyIntervalCollector final : public varnel::sstable::BlockPropertyCollector {
 public:
  platform::Error AddCollectedWithSuffixReplacement(std::string_view, std::string_view,
                                                    std::string_view) override {
    return platform::errors::New("stress: key intervals take no suffix replacement");
  }
  platform::Error AddPointKey(const varnel::base::InternalKey& key, std::string_view) override {
    if (std::optional<uint32_t> i = IndexOf(key.user_key)) block_.Add(*i);
    return {};
  }
  void AddPrevDataBlockToIndexBlock() override { index_.Add(prev_); }
  platform::Error AddRangeKeys(const varnel::keyspan::Span&) override { return {}; }
  platform::Result<std::string_view> FinishDataBlock(std::string* buf) override {
    prev_ = std::exchange(block_, Interval{});
    table_.Add(prev_);
    return prev_.Put(buf);
  }
  platform::Result<std::string_view> FinishIndexBlock(std::string* buf) override {
    return std::exchange(index_, Interval{}).Put(buf);
  }
  platform::Result<std::string_view> FinishTable(std::string* buf) override {
    return table_.Put(buf);
  }
  std::string Name() const override { return "stress.key-interval"; }
  bool SupportsSuffixReplacement() const override { return false; }

  // An empty property: the block holds no key of the key space.
  static std::optional<std::pair<uint32_t, uint32_t>> Decode(std::string_view prop) {
    if (prop.size() != 8) return std::nullopt;
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t j = 0; j < 4; j++) v |= uint32_t{static_cast<uint8_t>(prop[at + j])} << (8 * j);
      return v;
    };
    return std::pair{u32(0), u32(4)};
  }

 private:
  struct Interval {
    bool any = false;
    uint32_t lo = 0, hi = 0;
    void Add(uint32_t i) {
      lo = any ? std::min(lo, i) : i;
      hi = any ? std::max(hi, i) : i;
      any = true;
    }
    void Add(const Interval& o) {
      if (!o.any) return;
      Add(o.lo);
      Add(o.hi);
    }
    std::string_view Put(std::string* buf) const {
      const size_t at = buf->size();
      for (uint32_t v : {lo, hi}) {
        for (int j = 0; j < 4 && any; j++) buf->push_back(static_cast<char>(v >> (8 * j)));
      }
      return std::string_view(*buf).substr(at);
    }
  };
  Interval block_, index_, prev_, table_;
};

// Keeps the blocks whose key interval meets the indexes [lo, hi).
class KeyIntervalFilter final : public varnel::base::BlockPropertyFilter {
 public:
  KeyIntervalFilter(uint32_t lo, uint32_t hi) : lo_(lo), hi_(hi) {}
  platform::Result<bool> Intersects(std::string_view prop) override {
    if (prop.empty()) return true;
    const auto iv = KeyIntervalCollector::Decode(prop);
    if (!iv) {
      return std::unexpected(platform::errors::New("stress: a key interval property of " +
                                                   std::to_string(prop.size()) + " bytes"));
    }
    return iv->first < hi_ && iv->second >= lo_;
  }
  std::string Name() override { return "stress.key-interval"; }
  platform::Result<bool> SyntheticSuffixIntersects(std::string_view prop,
                                                   std::string_view) override {
    return Intersects(prop);
  }

 private:
  uint32_t lo_, hi_;
};

// A table written straight into an object of the remote storage.
class ObjectWritable final : public varnel::objstorage::Writable {
 public:
  explicit ObjectWritable(std::unique_ptr<varnel::objstorage::remote::ObjectWriter> w)
      : w_(std::move(w)) {}
  platform::Error Write(std::string_view p) override { return w_->Write(p); }
  platform::Error Finish() override { return w_->Close(); }
  void Abort() override { (void)w_->Close(); }

 private:
  std::unique_ptr<varnel::objstorage::remote::ObjectWriter> w_;
};

// Everything a run shares between its threads.
struct Run {
  const Flags& flags;
  const RunOptions& ro;
  ExpectedState& st;
  std::shared_ptr<const varnel::base::Merger> merger;
  varnel::DB* db = nullptr;
  KeyLocks locks;
  // Acknowledgement tickets of unsynced writes: a key whose ticket is below the ticket counter
  // read before a synced barrier started is durable once the barrier returns.
  std::atomic<uint64_t> next_ticket{1};
  std::vector<std::atomic<uint64_t>> tickets;
  // The range keys each key lies in, for this process (see RangeKeyWrite); under the key lock.
  std::vector<RangeKeys> range_keys;
  // Writes marked per key, so that a reader can tell a key that no write touched meanwhile.
  std::vector<std::atomic<uint32_t>> gens;
  // Excises per key: an excise removes what plain snapshots taken before it would read.
  std::vector<std::atomic<uint32_t>> excises;
  // Where checkpoints go (one at a time) and the file system they are on.
  std::string checkpoint_dir;
  // Where tables to ingest are written, on the store's file system.
  std::string ingest_dir;
  // The remote storage that external tables are written to and ingested from, when the store's
  // format has virtual tables; the names of this process's objects start with object_prefix.
  std::shared_ptr<varnel::objstorage::remote::Storage> remote;
  std::string object_prefix;
  // The store that places tables on the remote storage for shared ingestion, and its
  // directory (empty: none).
  varnel::DB* donor = nullptr;
  std::string donor_dir;
  varnel::Options store_options;
  std::shared_ptr<varnel::vfs::FS> fs;
  std::atomic<bool> checkpointing{false};
  std::atomic<bool> ratcheting{false};
  std::atomic<uint64_t> checkpoints{0};
  std::atomic<bool> stop{false};
  // Set before a simulated power loss: acknowledgements seen after it settle nothing, since the
  // copy of the disk may have been taken before their sync.
  std::atomic<bool> crashed{false};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> ops{0};
  std::mutex print_mu;
  FILE* trace = nullptr;  // --trace: one line per acknowledged or failed write

  Run(const Flags& f, const RunOptions& r, ExpectedState& s,
      std::shared_ptr<const varnel::base::Merger> m)
      : flags(f),
        ro(r),
        st(s),
        merger(std::move(m)),
        locks(s.num_keys()),
        tickets(s.num_keys()),
        range_keys(s.num_keys()),
        gens(s.num_keys()),
        excises(s.num_keys()),
        trace(trace_file) {}

  void Fail(const std::string& what) {
    std::lock_guard l(print_mu);
    fprintf(stderr, "stress: FAILED: %s\n", what.c_str());
    failures.fetch_add(1);
    stop.store(true);
  }
};

bool Matches(const Run& run, uint32_t i, Val v, const std::optional<std::string>& got) {
  if (!v.present) return !got.has_value();
  return got.has_value() && *got == ValueOf(KeyOf(i), v.num, run.ro.max_pad);
}

std::string Show(const std::optional<std::string>& v) {
  if (!v) return "absent";
  return v->size() > 24 ? "\"" + v->substr(0, 24) + "...\"" : "\"" + *v + "\"";
}

std::string Show(Val v) {
  if (!v.present) return "absent";
  char b[32];
  snprintf(b, sizeof b, "#%08x", v.num);
  return b;
}

// Reads every key back and checks it against the expected state; then records what the store
// holds for the keys whose last write was uncertain. REQUIRES: no write runs meanwhile.
uint64_t Verify(Run& run) {
  const uint32_t n = run.st.num_keys();
  std::vector<std::optional<std::string>> got(n);
  uint64_t lost = 0;
  auto report = [&](const std::string& what) {
    if (++lost <= 10 || trace_file != nullptr) fprintf(stderr, "stress: LOST: %s\n", what.c_str());
  };
  platform::Error err =
      ScanStore(run.db, run.merger.get(), [&](std::string_view k, std::string_view v) {
        std::optional<uint32_t> i = IndexOf(k);
        if (!i || *i >= n) {
          report("a key that was never written: \"" + std::string(k) + "\"");
          return;
        }
        got[*i] = std::string(v);
      });
  if (err) {
    run.Fail("reading the store back: " + err.Message());
    return lost;
  }
  for (uint32_t i = 0; i < n; i++) {
    Slot& s = run.st.slot(i);
    const Val v = Val::Unpack(s.value.load());
    const bool uncertain = s.flags.load() & kUncertain;
    const Val alt = Val::Unpack(s.alt.load());
    Val now;
    if (Matches(run, i, v, got[i])) {
      now = v;
    } else if (uncertain && Matches(run, i, alt, got[i])) {
      now = alt;
    } else {
      report(KeyOf(i) + " reads " + Show(got[i]) + ", expected " + Show(v) +
             (uncertain ? " or " + Show(alt) : ""));
      continue;
    }
    if (uncertain) {
      s.value.store(now.Pack());
      s.flags.store(0);
      // Which write the store kept is no longer known: no single delete until a deletion.
      s.sets.store(kUnsafeSets);
    }
  }
  run.st.header().verified.fetch_add(n);
  run.st.header().lost.fetch_add(lost);
  return lost;
}

// One thread's operations.
class Worker {
 public:
  Worker(Run& run, int id, uint64_t seed) : run_(run), id_(id), rng_(seed) {}

  void Loop() {
    while (!run_.stop.load(std::memory_order_relaxed) && !run_.crashed.load()) {
      Step();
      run_.ops.fetch_add(1, std::memory_order_relaxed);
      run_.st.header().ops.fetch_add(1, std::memory_order_relaxed);
    }
    if (held_.snap) (void)held_.snap->Close();
    if (held_.efos) (void)held_.efos->Close();
  }

 private:
  enum class Kind { kSet, kDelete, kSingleDelete, kDeleteSized, kMerge };
  using Reposition = std::function<bool(varnel::Iterator*)>;
  struct PointOp {
    uint32_t key;
    Kind kind;
    uint32_t arg;  // the value's number, the operand, or the deleted value's size
  };

  uint32_t Key() { return static_cast<uint32_t>(rng_() % run_.st.num_keys()); }
  // The store's version now; a ratchet only raises it, so a feature it allows stays allowed.
  varnel::FormatMajorVersion Format() const { return run_.db->FormatMajorVersion(); }
  bool OneIn(uint64_t n) { return rng_() % n == 0; }

  const varnel::WriteOptions* WO() const {
    return run_.ro.sync ? &varnel::kSync : &varnel::kNoSync;
  }

  void Step() {
    if ((held_.snap || held_.efos) && --held_.ttl <= 0) return CheckSnapshot();
    const uint64_t r = rng_() % 100;
    if (r < 12) return PointRead();
    if (r < 18) {
      const uint64_t k = rng_() % 4;
      return k == 0 ? RangeKeyRead() : k == 1 ? IndexedBatchRead() : IterRead();
    }
    if (r < 19 && !held_.snap && !held_.efos) return TakeSnapshot();
    if (r < 55) {
      PointWrite();
    } else if (r < 60) {
      RangeDelete();
    } else if (r < 66) {
      RangeKeyWrite();
    } else if (r < 90) {
      if (OneIn(300) && run_.flags.checkpoints) {
        Checkpoint();
      } else if (OneIn(150)) {
        Flush();
      } else if (OneIn(300)) {
        Compact();
      } else if (OneIn(300)) {
        ScanStatistics();
      } else if (OneIn(300)) {
        Introspect();
      } else if (OneIn(300)) {
        ScanInternalRead();
      } else if (OneIn(300) && Format() < run_.ro.format) {
        Ratchet();
      } else if (OneIn(200) && run_.ro.read_sampling_multiplier > 0) {
        HotRead();
      } else if (OneIn(100) && run_.ro.delete_only_excises &&
                 Format() >= varnel::FormatMajorVersion::kVirtualTables) {
        EdgeDelete();
      } else if (OneIn(100) && run_.flags.ingest && run_.ro.ingest_split &&
                 Format() >= varnel::FormatMajorVersion::kVirtualTables) {
        Ingest(false, true);
      } else if (OneIn(40) && run_.flags.ingest) {
        Ingest(run_.remote != nullptr && Format() >= varnel::FormatMajorVersion::kVirtualTables &&
               OneIn(4));
      } else if (OneIn(200) && run_.remote != nullptr &&
                 Format() >= varnel::FormatMajorVersion::kVirtualTables) {
        DownloadSpans();
      } else {
        BatchWrite(false);
      }
    } else {
      BatchWrite(true);
    }
  }

  // A point operation on key i that the model allows there. REQUIRES: i's lock is held.
  PointOp ChooseOp(uint32_t i) {
    const uint64_t r = rng_() % 100;
    Slot& s = run_.st.slot(i);
    const Val cur = Val::Unpack(s.value.load(std::memory_order_relaxed));
    if (r < 45) return {i, Kind::kSet, static_cast<uint32_t>(rng_())};
    if (r < 65) return {i, Kind::kMerge, 1 + static_cast<uint32_t>(rng_() % 1000)};
    if (r < 80 && s.sets.load(std::memory_order_relaxed) == 1) return {i, Kind::kSingleDelete, 0};
    if (r < 90 && Format() >= varnel::FormatMajorVersion::kDeleteSized) {
      const uint32_t size =
          cur.present ? static_cast<uint32_t>(ValueOf(KeyOf(i), cur.num, run_.ro.max_pad).size())
                      : 0;
      return {i, Kind::kDeleteSized, size};
    }
    return {i, Kind::kDelete, 0};
  }

  static const char* KindName(Kind k) {
    static constexpr const char* kNames[] = {"set", "delete", "single-delete", "delete-sized",
                                             "merge"};
    return kNames[static_cast<int>(k)];
  }

  static Val After(Val cur, const PointOp& op) {
    switch (op.kind) {
      case Kind::kSet:
        return {true, op.arg};
      case Kind::kMerge:
        return {true, cur.present ? cur.num + op.arg : op.arg};
      default:
        return {};
    }
  }

  static uint32_t SetsAfter(uint32_t sets, Kind k) {
    switch (k) {
      case Kind::kSet:
        return sets >= kUnsafeSets - 1 ? kUnsafeSets : sets + 1;
      case Kind::kMerge:
        return kUnsafeSets;
      default:
        return 0;
    }
  }

  // Unsynced runs: makes every acknowledged write to these keys durable with a synced barrier,
  // so that each key has at most one write whose durability is unknown.
  // REQUIRES: the keys' locks are held.
  bool SettleUnsynced(const std::vector<uint32_t>& keys) {
    bool need = false;
    for (uint32_t k : keys) need |= run_.tickets[k].load(std::memory_order_relaxed) != 0;
    if (!need) return true;
    const uint64_t before = run_.next_ticket.load();
    if (platform::Error err = run_.db->LogData("stress barrier", &varnel::kSync); err) {
      run_.Fail("synced barrier: " + err.Message());
      return false;
    }
    if (run_.crashed.load()) return false;
    for (uint32_t k : keys) {
      const uint64_t t = run_.tickets[k].load(std::memory_order_relaxed);
      if (t != 0 && t < before) {
        run_.tickets[k].store(0, std::memory_order_relaxed);
        run_.st.Settle(k);
      }
    }
    return true;
  }

  enum class Outcome { kNotCalled, kAcknowledged, kUnknown };

  // Marks, calls the store and settles, for writes to the sorted distinct keys whose new values
  // are vals. REQUIRES: the keys' locks are held.
  Outcome Write(const std::vector<uint32_t>& keys, const std::vector<Val>& vals,
                const std::vector<uint32_t>& sets, const std::function<platform::Error()>& call,
                const char* what, const std::vector<PointOp>& ops = {}, bool durable_ack = false) {
    // A key left uncertain by an acknowledgement after a simulated power loss takes no further
    // write: its expectation would need a third outcome.
    for (uint32_t k : keys) {
      if (run_.st.slot(k).flags.load(std::memory_order_relaxed) & kUncertain) {
        return Outcome::kNotCalled;
      }
    }
    for (size_t j = 0; j < keys.size(); j++) {
      run_.st.MarkPending(keys[j], vals[j]);
      if (!sets.empty()) run_.st.slot(keys[j]).sets.store(sets[j], std::memory_order_relaxed);
      // The mark comes first: a checkpoint that reads the new generation must also read the
      // pending value, or the write could land in its copy under the old expectation.
      run_.gens[keys[j]].fetch_add(1, std::memory_order_release);
    }
    platform::Error err = call();
    if (run_.trace != nullptr) {
      std::lock_guard l(run_.print_mu);
      for (size_t j = 0; j < keys.size(); j++) {
        fprintf(run_.trace, "%s %s %s %s%s\n", what, ops.empty() ? "" : KindName(ops[j].kind),
                KeyOf(keys[j]).c_str(), Show(vals[j]).c_str(), err ? " (failed)" : "");
      }
    }
    if (err) {
      // The keys stay uncertain: the failed write may or may not have been applied. After a
      // power loss the remote objects refuse the round's stores, as a dead process does nothing.
      if (!run_.crashed.load()) {
        run_.Fail(std::string(what) + " on " + KeyOf(keys.front()) + ": " + err.Message());
      }
      return Outcome::kUnknown;
    }
    if (run_.crashed.load()) return Outcome::kUnknown;
    if (run_.ro.sync || durable_ack) {
      for (uint32_t k : keys) run_.st.Settle(k);
    } else {
      const uint64_t t = run_.next_ticket.fetch_add(1);
      for (uint32_t k : keys) run_.tickets[k].store(t, std::memory_order_relaxed);
    }
    return Outcome::kAcknowledged;
  }

  // Holds the locks of sorted distinct keys.
  struct Locked {
    Locked(Run& r, std::vector<uint32_t> k) : run(r), keys(std::move(k)) {
      for (uint32_t i : keys) run.locks.Lock(i);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) run.locks.Unlock(*it);
    }
    Run& run;
    const std::vector<uint32_t> keys;
  };
  // The keys [a, b) of a span of at most `most` keys from a random first key.
  struct Span {
    uint32_t a, b;
    std::vector<uint32_t> keys;
  };
  Span RandomSpan(uint32_t most) {
    Span s;
    s.a = Key();
    s.b = std::min(run_.st.num_keys(), s.a + 1 + static_cast<uint32_t>(rng_() % most));
    for (uint32_t k = s.a; k < s.b; k++) s.keys.push_back(k);
    return s;
  }

  std::unique_ptr<Locked> Lock(std::vector<uint32_t> keys) {
    return std::make_unique<Locked>(run_, std::move(keys));
  }

  platform::Error Point(varnel::Batch* b, const PointOp& op, const varnel::WriteOptions* wo) {
    const std::string key = KeyOf(op.key);
    switch (op.kind) {
      case Kind::kSet: {
        const std::string v = ValueOf(key, op.arg, run_.ro.max_pad);
        return b ? b->Set(key, v) : run_.db->Set(key, v, wo);
      }
      case Kind::kMerge: {
        const std::string v = OperandOf(op.arg);
        return b ? b->Merge(key, v) : run_.db->Merge(key, v, wo);
      }
      case Kind::kSingleDelete:
        return b ? b->SingleDelete(key) : run_.db->SingleDelete(key, wo);
      case Kind::kDeleteSized:
        return b ? b->DeleteSized(key, op.arg) : run_.db->DeleteSized(key, op.arg, wo);
      case Kind::kDelete:
        return b ? b->Delete(key) : run_.db->Delete(key, wo);
    }
    return {};
  }

  void PointWrite() {
    const uint32_t i = Key();
    auto l = Lock({i});
    if (!SettleUnsynced(l->keys)) return;
    const PointOp op = ChooseOp(i);
    Slot& s = run_.st.slot(i);
    const Val v = After(Val::Unpack(s.value.load()), op);
    const uint32_t sets = SetsAfter(s.sets.load(), op.kind);
    Write(l->keys, {v}, {sets}, [&] { return Point(nullptr, op, WO()); }, "point", {op});
  }

  // A range deletion, or now and then (at formats with virtual tables) an excise, which also
  // removes the range keys and is durable when it returns.
  void RangeDelete() {
    const auto [a, b, keys] = RandomSpan(16);
    auto l = Lock(keys);
    if (!SettleUnsynced(l->keys)) return;
    std::vector<Val> vals(keys.size());
    if (Format() < varnel::FormatMajorVersion::kVirtualTables || !OneIn(8)) {
      Write(
          l->keys, vals, {}, [&] { return run_.db->DeleteRange(KeyOf(a), KeyOf(b), WO()); },
          "range-deletion");
      return;
    }
    ExcisedRangeKeys(a, b, [&] {
      return Write(
          l->keys, vals, {}, [&] { return run_.db->Excise(KeyOf(a), KeyOf(b)); }, "excise", {},
          true);
    });
    CheckLevelsAfter("an excise");
  }

  // A range deletion and a range-key deletion over the first keys of a table below L0,
  // flushed, so that the flushed table's statistics give a hint by which a delete-only
  // compaction may cut the deleted keys out of the table. Random spans seldom reach past a
  // table's edge, a cut out of a table's middle would leave two tables for one, which is not
  // made, and a hint of point deletions alone never reclaims a table that holds range keys.
  void EdgeDelete() {
    std::shared_ptr<const varnel::manifest::Version> v = run_.db->DebugCurrentVersion();
    if (!v) return run_.Fail("the current version is missing");
    std::vector<uint32_t> edges;
    for (int level = 1; level < varnel::manifest::kNumLevels; level++) {
      v->levels[level].Slice().All([&](varnel::manifest::TableMetadata* t) {
        if (!t->HasPointKeys()) return true;
        if (auto i = IndexOf(t->PointKeyBounds().SmallestUserKey())) edges.push_back(*i);
        return true;
      });
    }
    if (edges.empty()) return;
    const uint32_t e = edges[rng_() % edges.size()];
    Span span;
    span.a = e - std::min<uint32_t>(e, static_cast<uint32_t>(rng_() % 4));
    span.b = std::min(run_.st.num_keys(), e + 1 + static_cast<uint32_t>(rng_() % 12));
    for (uint32_t k = span.a; k < span.b; k++) span.keys.push_back(k);
    auto l = Lock(span.keys);
    if (!SettleUnsynced(l->keys)) return;
    const std::string start = KeyOf(span.a), end = KeyOf(span.b);
    const std::vector<Val> absent(span.keys.size());
    const Outcome o = Write(
        l->keys, absent, {}, [&] { return run_.db->DeleteRange(start, end, WO()); },
        "range-deletion");
    if (o != Outcome::kAcknowledged) return;
    const platform::Error err = run_.db->RangeKeyDelete(start, end, WO());
    for (uint32_t k : span.keys) run_.range_keys[k] = RangeKeys{.known = !err};
    if (err) {
      if (!run_.crashed.load()) run_.Fail("range key write: " + err.Message());
      return;
    }
    Flush();
  }

  // Reads many times over through a table that lies above a table of a deeper level, the
  // table's allowance of sampled reads cut short to one: a sample of the walk queues the
  // table's read-triggered compaction, which the iterator hands over as it closes. A run's own
  // reads are too few to use up an allowance of 100 samples before compactions rewrite the
  // table. Nothing holds the keys still: each value read must be one its key can have.
  void HotRead() {
    std::shared_ptr<const varnel::manifest::Version> v = run_.db->DebugCurrentVersion();
    if (!v) return run_.Fail("the current version is missing");
    struct Hot {
      varnel::manifest::TableMetadata* t;
      uint32_t a, b;  // the keys of its span, both included
    };
    std::vector<Hot> hot;
    v->AllLevelsAndSublevels(
        [&](varnel::manifest::Layer layer, const varnel::manifest::LevelSlice& slice) {
          const int level = layer.kind == varnel::manifest::Layer::kLevel ? layer.value : 0;
          slice.All([&](varnel::manifest::TableMetadata* t) {
            if (!t->HasPointKeys()) return true;
            const varnel::manifest::InternalKeyBounds& b = t->PointKeyBounds();
            const auto lo = IndexOf(b.SmallestUserKey()), hi = IndexOf(b.LargestUserKey());
            if (!lo || !hi) return true;
            const auto span =
                varnel::base::UserKeyBoundsInclusive(b.SmallestUserKey(), b.LargestUserKey());
            for (int l = level + 1; l < varnel::manifest::kNumLevels; l++) {
              if (!v->Overlaps(l, span).Empty()) {
                hot.push_back({t, *lo, *hi});
                break;
              }
            }
            return true;
          });
          return true;
        });
    if (hot.empty()) return;
    const Hot& h = hot[rng_() % hot.size()];
    // Relaxed, as the iterators' own decrements.
    h.t->allowed_seeks.store(1, std::memory_order_relaxed);
    const std::string lo = KeyOf(h.a), hi = KeyOf(h.b + 1);
    varnel::IterOptions o;
    o.lower_bound = lo;
    o.upper_bound = hi;
    auto it = run_.db->NewIter(&o);
    if (!it) return run_.Fail("iterator: " + it.error().Message());
    // Two sampling periods' bytes on average make a sample, and a few passes bound the steps.
    const uint64_t budget = (uint64_t{2} << 16) * uint64_t(run_.ro.read_sampling_multiplier);
    uint64_t read = 0;
    for (int pass = 0; pass < 16 && read < budget; pass++) {
      std::string prev;
      for (bool valid = (*it)->First(); valid; valid = (*it)->Next()) {
        const std::string key((*it)->Key());
        auto value = (*it)->ValueAndErr();
        const std::optional<uint32_t> i = IndexOf(key);
        std::optional<uint32_t> num = value ? NumOf(*value) : std::nullopt;
        if (!i || *i < h.a || *i > h.b || key <= prev || !value || !num ||
            *value != ValueOf(key, *num, run_.ro.max_pad)) {
          return run_.Fail("a hot read over [" + lo + ", " + hi + ") after " + prev + " is at " +
                           key + "=" +
                           (value ? Show(std::string(*value)) : value.error().Message()));
        }
        read += key.size() + value->size();
        prev = key;
      }
      if (platform::Error err = (*it)->Error(); err) {
        return run_.Fail("a hot read over [" + lo + ", " + hi + "): " + err.Message());
      }
    }
    if (platform::Error err = (*it)->Close(); err) {
      run_.Fail("closing a hot read's iterator: " + err.Message());
    }
  }

  // Runs write, an excise of [a, b), with the model of what it removes beside the points.
  // REQUIRES: the locks of [a, b) are held.
  void ExcisedRangeKeys(uint32_t a, uint32_t b, const std::function<Outcome()>& write) {
    for (uint32_t k = a; k < b; k++) run_.excises[k].fetch_add(1, std::memory_order_release);
    const Outcome o = write();
    if (o == Outcome::kNotCalled) return;
    for (uint32_t k = a; k < b; k++) {
      run_.range_keys[k] = o == Outcome::kAcknowledged ? RangeKeys{.known = true} : RangeKeys{};
    }
    run_.st.header().excises.fetch_add(1, std::memory_order_relaxed);
  }

  // Range keys live beside the points and change none of them. Their model lives in this
  // process only: a key's range keys are known once a range-key deletion covered it here.
  void RangeKeyWrite() {
    const auto [a, b, keys] = RandomSpan(32);
    auto l = Lock(keys);
    const std::string start = KeyOf(a), end = KeyOf(b);
    const uint32_t suffix = static_cast<uint32_t>(rng_() % kRangeKeySuffixes);
    const std::string suffix_s = "@" + std::to_string(suffix);
    const uint8_t value = static_cast<uint8_t>(rng_() % 100);
    platform::Error err;
    const uint64_t kind = rng_() % 3;
    switch (kind) {
      case 0:
        err = run_.db->RangeKeySet(start, end, suffix_s, "rk" + std::to_string(value), WO());
        break;
      case 1:
        err = run_.db->RangeKeyUnset(start, end, suffix_s, WO());
        break;
      default:
        err = run_.db->RangeKeyDelete(start, end, WO());
    }
    for (uint32_t k : keys) {
      RangeKeys& m = run_.range_keys[k];
      if (err) {
        m.known = false;
      } else if (kind == 0) {
        m.values[suffix] = static_cast<uint8_t>(value + 1);
      } else if (kind == 1) {
        m.values[suffix] = 0;
      } else {
        m = RangeKeys{.known = true};
      }
    }
    if (err && !run_.crashed.load()) run_.Fail("range key write: " + err.Message());
  }

  // The range keys key k lies in, as the model knows them ("@s=v ..." in suffix order);
  // nothing when unknown. REQUIRES: k's lock is held.
  std::optional<std::string> ModelRangeKeys(uint32_t k) const {
    const RangeKeys& m = run_.range_keys[k];
    if (!m.known) return std::nullopt;
    std::string want;
    for (uint32_t sx = 0; sx < kRangeKeySuffixes; sx++) {
      if (m.values[sx] == 0) continue;
      want += std::string(want.empty() ? "" : " ") + "@" + std::to_string(sx) + "=rk" +
              std::to_string(m.values[sx] - 1);
    }
    return want;
  }

  static std::string DescribeRangeKeys(const varnel::Iterator* it) {
    std::string desc;
    for (const varnel::RangeKeyData& d : it->RangeKeys()) {
      desc +=
          std::string(desc.empty() ? "" : " ") + std::string(d.suffix) + "=" + std::string(d.value);
    }
    return desc;
  }

  // The range keys at a valid position of an iterator over [a, b) against the model; empty
  // when they match. REQUIRES: the locks of [a, b) are held.
  std::string CheckRangeKeysAt(const varnel::Iterator* it, uint32_t a, uint32_t b) const {
    const std::optional<uint32_t> i = IndexOf(it->Key());
    if (!i || *i < a || *i >= b) return "is at " + std::string(it->Key());
    const std::optional<std::string> want = ModelRangeKeys(*i);
    if (!want) return "";
    const std::string got = DescribeRangeKeys(it);
    if (got == *want) return "";
    return "has range keys \"" + got + "\" at " + KeyOf(*i) + ", expected \"" + *want + "\"";
  }

  // A walk over the range keys of [a, b) in one direction through an iterator of range keys
  // only: every known key must lie in a span that carries exactly its suffixes and values.
  // Returns what was wrong, or nothing. REQUIRES: the locks of [a, b) are held, with model.
  // Without model, only the spans' bounds are checked (no lock needed).
  std::string RangeScan(varnel::Iterator* it, uint32_t a, uint32_t b, bool forward,
                        bool model = true) const {
    std::vector<std::string> got(b - a);  // per key: "@s=v ..." of the span covering it
    for (bool ok = forward ? it->First() : it->Last(); ok; ok = forward ? it->Next() : it->Prev()) {
      const std::optional<std::string_view> rs = it->RangeStart(), re = it->RangeEnd();
      // Every bound written or read is a key of the key space.
      const uint32_t n = run_.st.num_keys();
      const uint32_t s = rs ? IndexOf(*rs).value_or(n + 1) : n + 1;
      const uint32_t e = re ? IndexOf(*re).value_or(0) : 0;
      if (s < a || e > b || s >= e) {
        return "a span [" + std::string(rs.value_or("?")) + ", " + std::string(re.value_or("?")) +
               ")";
      }
      const std::string desc = DescribeRangeKeys(it);
      for (uint32_t k = s; k < e; k++) got[k - a] = desc;
    }
    if (it->Error()) return it->Error().Message();
    for (uint32_t k = a; k < b && model; k++) {
      const std::optional<std::string> want = ModelRangeKeys(k);
      if (want && got[k - a] != *want) {
        return KeyOf(k) + " has range keys \"" + got[k - a] + "\", expected \"" + *want + "\"";
      }
    }
    return "";
  }

  // A walk over the range keys of a random range through an iterator of range keys only.
  void RangeKeyRead() {
    const auto [a, b, keys] = RandomSpan(48);
    auto l = Lock(keys);
    const std::string lo = KeyOf(a), hi = KeyOf(b);
    varnel::IterOptions o;
    o.lower_bound = lo;
    o.upper_bound = hi;
    o.key_types = varnel::IterKeyType::kRangesOnly;
    auto it = run_.db->NewIter(&o);
    if (!it) return run_.Fail("range key iterator: " + it.error().Message());
    const bool forward = OneIn(2);
    if (const std::string bad = RangeScan(it->get(), a, b, forward); !bad.empty()) {
      run_.Fail(std::string("range key iterator ") + (forward ? "forward" : "backward") +
                " over [" + lo + ", " + hi + "): " + bad);
    }
    if (platform::Error err = (*it)->Close(); err)
      run_.Fail("closing a range key iterator: " + err.Message());
  }

  // A checkpoint beside the other writers, opened and read back: every key that no write
  // touched during the call holds what it held before it.
  void Checkpoint() {
    if (run_.checkpointing.exchange(true)) return;
    const uint32_t n = run_.st.num_keys();
    struct Before {
      uint32_t gen;
      Val value, alt;
      bool either;
    };
    std::vector<Before> before(n);
    for (uint32_t i = 0; i < n; i++) {
      Slot& s = run_.st.slot(i);
      before[i].gen = run_.gens[i].load(std::memory_order_acquire);
      before[i].value = Val::Unpack(s.value.load(std::memory_order_acquire));
      before[i].alt = Val::Unpack(s.alt.load(std::memory_order_acquire));
      // An in-flight write may land in the copy or not; so may an unsynced one without the
      // flushed log.
      before[i].either = (s.flags.load(std::memory_order_acquire) & kUncertain) != 0;
    }
    const bool flush_wal = OneIn(2);
    if (!flush_wal) {
      for (uint32_t i = 0; i < n; i++) before[i].either |= run_.tickets[i].load() != 0;
    }
    const std::string dir = run_.checkpoint_dir;
    (void)run_.fs->RemoveAll(dir);
    std::vector<varnel::CheckpointOption> opts;
    if (flush_wal) opts.push_back(varnel::WithFlushedWAL());
    if (platform::Error err = run_.db->Checkpoint(dir, opts); err) {
      if (!run_.crashed.load()) run_.Fail("checkpoint: " + err.Message());
      run_.checkpointing.store(false);
      return;
    }
    std::vector<bool> untouched(n);
    for (uint32_t i = 0; i < n; i++) {
      untouched[i] = run_.gens[i].load(std::memory_order_acquire) == before[i].gen;
    }
    varnel::Options o = run_.store_options;
    o.read_only = true;
    varnel::Result<varnel::DB*> db = varnel::Open(dir, &o);
    if (!db) {
      if (!run_.crashed.load()) run_.Fail("opening a checkpoint: " + db.error().Message());
      run_.checkpointing.store(false);
      return;
    }
    std::vector<std::optional<std::string>> got(n);
    uint64_t bad = 0;
    platform::Error err =
        ScanStore(*db, run_.merger.get(), [&](std::string_view k, std::string_view v) {
          std::optional<uint32_t> i = IndexOf(k);
          if (!i || *i >= n) {
            bad++;
          } else {
            got[*i] = std::string(v);
          }
        });
    if (err) run_.Fail("reading a checkpoint: " + err.Message());
    uint64_t checked = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (!untouched[i]) continue;
      checked++;
      const Before& b = before[i];
      if (Matches(run_, i, b.value, got[i]) || (b.either && Matches(run_, i, b.alt, got[i]))) {
        continue;
      }
      if (++bad <= 10) {
        std::lock_guard l(run_.print_mu);
        fprintf(stderr, "stress: LOST: in a checkpoint, %s reads %s, expected %s%s\n",
                KeyOf(i).c_str(), Show(got[i]).c_str(), Show(b.value).c_str(),
                b.either ? (" or " + Show(b.alt)).c_str() : "");
      }
    }
    if (platform::Error cerr = (*db)->Close(); cerr) {
      run_.Fail("closing a checkpoint: " + cerr.Message());
    }
    (void)run_.fs->RemoveAll(dir);
    run_.st.header().verified.fetch_add(checked);
    run_.st.header().checkpoints.fetch_add(1);
    if (bad > 0) {
      run_.st.header().lost.fetch_add(bad);
      run_.Fail("a checkpoint lost " + std::to_string(bad) + " keys");
    }
    run_.checkpointing.store(false);
  }

  // The flush of the memtables beside the writers; the next reads find the keys in tables.
  void Flush() {
    if (platform::Error err = static_cast<varnel::DBImpl*>(run_.db)->Flush(); err) {
      if (!run_.crashed.load()) run_.Fail("flush: " + err.Message());
      return;
    }
  }

  // A manual compaction of a key range beside the writers, whole or split by level ranges.
  void Compact() {
    const uint32_t n = run_.st.num_keys();
    const uint32_t a = Key();
    const uint32_t b = std::min(n, a + 1 + static_cast<uint32_t>(rng_() % n));
    if (platform::Error err = run_.db->Compact(nullptr, KeyOf(a), KeyOf(b), OneIn(2)); err) {
      if (!run_.crashed.load()) run_.Fail("compact: " + err.Message());
    }
  }

  // Key statistics of a range beside the writers: no error, and each user key's newest entry
  // is one of the entries counted.
  void ScanStatistics() {
    const uint32_t n = run_.st.num_keys();
    const uint32_t a = Key();
    const uint32_t b = std::min(n, a + 1 + static_cast<uint32_t>(rng_() % n));
    platform::Result<varnel::LSMKeyStatistics> st =
        varnel::ScanStatistics(run_.db, nullptr, KeyOf(a), KeyOf(b), {});
    if (!st) {
      if (!run_.crashed.load()) run_.Fail("scan statistics: " + st.error().Message());
      return;
    }
    for (size_t k = 0; k < varnel::kNumKeyKinds; k++) {
      if (st->accumulated.latest_kinds_count[k] > st->accumulated.kinds_count[k]) {
        run_.Fail("scan statistics: more newest entries than entries of kind " + std::to_string(k));
        return;
      }
    }
  }

  // Raises the format major version one or more steps towards the run's, beside the writers:
  // the store then reports at least the target, and every reopen after the acknowledgement
  // opens at it or above.
  void Ratchet() {
    if (run_.ratcheting.exchange(true)) return;
    const auto cur = static_cast<int>(Format());
    const auto top = static_cast<int>(run_.ro.format);
    if (cur >= top) return run_.ratcheting.store(false);
    const auto target =
        static_cast<varnel::FormatMajorVersion>(cur + 1 + static_cast<int>(rng_() % (top - cur)));
    platform::Error err = run_.db->RatchetFormatMajorVersion(target);
    if (err) {
      if (!run_.crashed.load())
        run_.Fail("ratchet to " + varnel::String(target) + ": " + err.Message());
    } else if (Format() < target) {
      run_.Fail("ratchet to " + varnel::String(target) + " left the store at " +
                varnel::String(Format()));
    } else if (!run_.crashed.load()) {
      std::atomic<uint64_t>& floor = run_.st.header().format;
      for (uint64_t f = floor.load();
           f < static_cast<uint64_t>(target) &&
           !floor.compare_exchange_weak(f, static_cast<uint64_t>(target));) {
      }
      run_.st.header().ratchets.fetch_add(1, std::memory_order_relaxed);
    }
    run_.ratcheting.store(false);
  }

  // Every internal key of a locked range, obsolete ones included, folded newest first as a
  // read folds them: merges add up down to a set or a deletion, and a range deletion removes
  // the entries older than itself. Each key's fold is what the model holds.
  void ScanInternalRead() {
    const auto [a, b, keys] = RandomSpan(48);
    auto l = Lock(keys);
    struct Entry {
      uint32_t key;
      varnel::base::SeqNum seq;
      varnel::base::InternalKeyKind kind;
      uint32_t num;
    };
    std::vector<Entry> points;
    std::vector<varnel::base::SeqNum> deleted_below(b - a, 0);  // per key: the newest covering
    std::string bad;
    const std::string lo = KeyOf(a), hi = KeyOf(b);
    varnel::ScanInternalOptions so;
    so.iter_options.lower_bound = lo;
    so.iter_options.upper_bound = hi;
    so.include_obsolete_keys = true;
    so.visit_point_key = [&](const varnel::base::InternalKey& k, const varnel::base::LazyValue& v,
                             const varnel::IteratorLevel&) -> platform::Error {
      const std::optional<uint32_t> i = IndexOf(k.user_key);
      if (!i || *i < a || *i >= b) {
        if (bad.empty()) bad = "visits the point " + k.String();
        return {};
      }
      Entry e{*i, k.SeqNum(), k.Kind(), 0};
      if (!points.empty() && (points.back().key > e.key ||
                              (points.back().key == e.key && points.back().seq < e.seq))) {
        if (bad.empty()) bad = "visits " + k.String() + " out of order";
      }
      using K = varnel::base::InternalKeyKind;
      if (e.kind == K::kSet || e.kind == K::kSetWithDelete || e.kind == K::kMerge) {
        std::string buf;
        platform::Result<varnel::base::FetchedValue> fv = v.Value(&buf);
        if (!fv) return fv.error();
        const std::optional<uint32_t> num = NumOf(fv->value);
        if (!num && bad.empty()) bad = "visits " + k.String() + " with a value of no number";
        e.num = num.value_or(0);
      }
      points.push_back(e);
      return {};
    };
    so.visit_range_del = [&](std::string_view start, std::string_view end,
                             varnel::base::SeqNum seq) -> platform::Error {
      const uint32_t s = std::max(a, IndexOf(start).value_or(a));
      const uint32_t e = std::min(b, IndexOf(end).value_or(b));
      for (uint32_t k = s; k < e; k++) deleted_below[k - a] = std::max(deleted_below[k - a], seq);
      return {};
    };
    so.visit_range_key = [](std::string_view, std::string_view, std::vector<varnel::keyspan::Key>) {
      return platform::Error();
    };
    if (platform::Error err = varnel::ScanInternal(run_.db, std::move(so)); err) {
      if (!run_.crashed.load()) run_.Fail("scan internal: " + err.Message());
      return;
    }
    if (!bad.empty()) return run_.Fail("scan internal over [" + lo + ", " + hi + ") " + bad);
    size_t j = 0;
    for (uint32_t k = a; k < b; k++) {
      uint32_t sum = 0;
      bool merged = false, done = false;
      Val got;
      std::string seen;
      for (; j < points.size() && points[j].key == k; j++) {
        const Entry& e = points[j];
        seen += " " + std::to_string(e.seq) + ":" + std::to_string(static_cast<int>(e.kind));
        if (done) continue;
        using K = varnel::base::InternalKeyKind;
        if (deleted_below[k - a] > e.seq) {
          done = true;  // this entry and every older one lie under a range deletion
        } else if (e.kind == K::kMerge) {
          sum += e.num;
          merged = true;
        } else if (e.kind == K::kSet || e.kind == K::kSetWithDelete) {
          got = {true, sum + e.num};
          done = true;
        } else if (e.kind == K::kDelete || e.kind == K::kSingleDelete ||
                   e.kind == K::kDeleteSized) {
          done = true;
        } else {
          return run_.Fail("scan internal visits a point of kind " +
                           std::to_string(static_cast<int>(e.kind)) + " at " + KeyOf(k));
        }
      }
      if (!got.present && merged) got = {true, sum};
      if (got != Visible(k)) {
        return run_.Fail("scan internal folds " + KeyOf(k) + " to " + Show(got) + ", expected " +
                         Show(Visible(k)) + " (entries" + seen + "; range deletions above " +
                         std::to_string(deleted_below[k - a]) + ")");
      }
    }
  }

  // Downloads of the external tables in one or two key ranges, by rewrite or by copy: the
  // reads that follow check that nothing changed.
  void DownloadSpans() {
    const uint32_t n = run_.st.num_keys();
    std::vector<varnel::DownloadSpan> spans;
    for (uint32_t a = Key(), i = 0, parts = OneIn(3) ? 2 : 1; i < parts && a < n; i++) {
      const uint32_t b = std::min(n, a + 1 + static_cast<uint32_t>(rng_() % (n / 2)));
      spans.push_back({KeyOf(a), KeyOf(b), OneIn(2)});
      a = b + static_cast<uint32_t>(rng_() % 64);
    }
    platform::sync::Context ctx = platform::sync::Context::Background();
    if (platform::Error err = varnel::Download(run_.db, &ctx, spans); err) {
      if (!run_.crashed.load()) run_.Fail("download: " + err.Message());
      return;
    }
    run_.st.header().downloads.fetch_add(1, std::memory_order_relaxed);
    CheckLevelsAfter("a download");
  }

  // What an operator reads of the store beside the writers: metrics, the table list with its
  // properties, disk-usage estimates, the current version and its views. No error, and the
  // picture stays consistent with itself.
  void Introspect() {
    const uint32_t n = run_.st.num_keys();
    const uint32_t a = Key();
    const uint32_t b = std::min(n - 1, a + static_cast<uint32_t>(rng_() % n));
    const varnel::Metrics m = run_.db->Metrics();
    if (m.String().empty()) return run_.Fail("metrics: an empty table");
    auto tables = run_.db->SSTables({varnel::WithTableProperties(),
                                     varnel::WithKeyRangeFilter(KeyOf(a), KeyOf(b)),
                                     varnel::WithApproximateSpanBytes()});
    if (!tables) {
      if (!run_.crashed.load()) run_.Fail("sstables: " + tables.error().Message());
      return;
    }
    if (auto u = run_.db->EstimateDiskUsage(KeyOf(a), KeyOf(b)); !u) {
      if (!run_.crashed.load()) run_.Fail("disk usage: " + u.error().Message());
      return;
    }
    if (auto u = run_.db->EstimateDiskUsageByBackingType(KeyOf(a), KeyOf(b)); !u) {
      if (!run_.crashed.load()) run_.Fail("disk usage by backing: " + u.error().Message());
      return;
    }
    {
      std::shared_ptr<const varnel::manifest::Version> v = run_.db->DebugCurrentVersion();
      if (!v) return run_.Fail("the current version is missing");
    }
    if (OneIn(4)) {
      // A store without tables prints nothing; otherwise each line heads a level or the blob
      // files, or lists a file under one.
      const std::string ds = run_.db->DebugString();
      for (size_t at = 0; at < ds.size();) {
        const size_t end = std::min(ds.find('\n', at), ds.size());
        const std::string_view line = std::string_view(ds).substr(at, end - at);
        if (!line.starts_with("L") && !line.starts_with("  ") && line != "Blob files:") {
          return run_.Fail("a debug string line \"" + std::string(line) + "\"\n" + ds);
        }
        at = end + 1;
      }
      if (const std::string url = run_.db->LSMViewURL(); url.rfind("error:", 0) == 0) {
        return run_.Fail("LSM view: " + url);
      }
    }
  }

  // Puts the table at path into the donor as the whole of [a, b) and collects the donor's
  // shared tables of the span: all of the span's keys lie in them.
  bool DonorTables(const std::string& path, uint32_t a, uint32_t b,
                   std::vector<varnel::SharedSSTMeta>* out) {
    if (auto r = run_.donor->IngestAndExcise({path}, KeyOf(a), KeyOf(b)); !r) {
      if (!run_.crashed.load()) run_.Fail("donor ingest and excise: " + r.error().Message());
      return false;
    }
    varnel::ScanInternalOptions so;
    const std::string lo = KeyOf(a), hi = KeyOf(b);
    so.iter_options.lower_bound = lo;
    so.iter_options.upper_bound = hi;
    so.visit_shared_file = [out](const varnel::SharedSSTMeta& m) {
      out->push_back(m);
      return platform::Error();
    };
    auto above = [](auto&&...) {
      return platform::errors::New("stress: a key of the donor's span above its shared levels");
    };
    so.visit_point_key = above;
    so.visit_range_del = above;
    so.visit_range_key = above;
    if (platform::Error err = varnel::ScanInternal(run_.donor, so); err) {
      if (!run_.crashed.load()) run_.Fail("scanning the donor's shared tables: " + err.Message());
      return false;
    }
    return true;
  }

  // A sorted table over a few neighbouring keys, written with the table writer and ingested:
  // sets, merges and deletions, over a range deletion of all of them half the time. Ingestion
  // is durable when it returns, synced store or not. An external table is written into the
  // remote storage and ingested where it lies, as one range or as two ranges of one object.
  // into_gap: the span's keys are first deleted by a range deletion that a compaction takes
  // down, so that a table of a deeper level may span keys it no longer holds and the ingested
  // table fit in between by splitting it.
  void Ingest(bool external, bool into_gap = false) {
    const auto [a, b, keys] = RandomSpan(16);
    auto l = Lock(keys);
    if (!SettleUnsynced(l->keys)) return;
    if (into_gap) {
      const std::vector<Val> absent(keys.size());
      const Outcome o = Write(
          l->keys, absent, {}, [&] { return run_.db->DeleteRange(KeyOf(a), KeyOf(b), WO()); },
          "range-deletion");
      if (o != Outcome::kAcknowledged || !SettleUnsynced(l->keys)) return;
      Flush();
      if (platform::Error err = run_.db->Compact(nullptr, KeyOf(a), KeyOf(b), false); err) {
        if (!run_.crashed.load()) run_.Fail("compact: " + err.Message());
        return;
      }
    }
    const bool range_del = !into_gap && OneIn(2);
    std::vector<uint32_t> locked;  // the keys whose expectation the table changes
    std::vector<Val> vals;
    std::vector<uint32_t> sets;
    std::vector<PointOp> ops;
    for (uint32_t k : keys) {
      Slot& s = run_.st.slot(k);
      const uint64_t r = rng_() % 8;
      if (r >= 5 && !range_del) continue;
      // The range deletion shares the table's sequence number, so it removes what lies beneath
      // and none of the table's own keys; a merge then starts from nothing.
      const Val cur = range_del ? Val{} : Val::Unpack(s.value.load());
      std::optional<PointOp> op;
      if (r < 3) {
        op = PointOp{k, Kind::kSet, static_cast<uint32_t>(rng_())};
      } else if (r < 4) {
        op = PointOp{k, Kind::kMerge, 1 + static_cast<uint32_t>(rng_() % 1000)};
      } else if (r < 5) {
        op = PointOp{k, Kind::kDelete, 0};
      }
      locked.push_back(k);
      vals.push_back(op ? After(cur, *op) : Val{});
      // Whatever the range deletion covers keeps its count: no single delete on a guess.
      sets.push_back(op ? SetsAfter(s.sets.load(), op->kind) : s.sets.load());
      if (op) ops.push_back(*op);
    }
    if (locked.empty()) return;
    const std::string name = std::to_string(id_) + "-" + std::to_string(ingests_++) + ".sst";
    const std::string path = external ? run_.object_prefix + name : run_.ingest_dir + "/" + name;
    varnel::Options so = run_.store_options;
    so.EnsureDefaults();
    const varnel::sstable::WriterOptions wo = so.MakeWriterOptions(0, run_.db->TableFormat());
    std::unique_ptr<varnel::objstorage::Writable> out;
    if (external) {
      auto w = run_.remote->CreateObject(path);
      if (!w) {
        if (!run_.crashed.load()) run_.Fail("creating object " + path + ": " + w.error().Message());
        return;
      }
      out = std::make_unique<ObjectWritable>(std::move(*w));
    } else {
      auto f = run_.fs->Create(path, "stress-ingest");
      if (!f) return run_.Fail("creating " + path + ": " + f.error().Message());
      out = varnel::objstorage::objstorageprovider::NewFileWritable(std::move(*f));
    }
    {
      varnel::sstable::Writer w(std::move(out), wo);
      if (range_del) {
        if (platform::Error err = w.DeleteRange(KeyOf(a), KeyOf(b)); err)
          return run_.Fail("writing an ingested table: " + err.Message());
      }
      for (const PointOp& op : ops) {
        const std::string key = KeyOf(op.key);
        platform::Error err;
        switch (op.kind) {
          case Kind::kSet:
            err = w.Set(key, ValueOf(key, op.arg, run_.ro.max_pad));
            break;
          case Kind::kMerge:
            err = w.Merge(key, OperandOf(op.arg));
            break;
          default:
            err = w.Delete(key);
        }
        if (err) return run_.Fail("writing an ingested table: " + err.Message());
      }
      if (platform::Error err = w.Close(); err) {
        if (!run_.crashed.load()) run_.Fail("writing an ingested table: " + err.Message());
        return;
      }
    }
    if (!external && OneIn(4)) ExternalRead(path, a, b, ops);
    if (!external && range_del && Format() >= varnel::FormatMajorVersion::kVirtualTables &&
        OneIn(4)) {
      // The excise of the table's span removes what the range deletion would hide, and the
      // range keys too.
      std::vector<varnel::SharedSSTMeta> shared;
      const bool from_donor = run_.donor != nullptr && OneIn(2);
      if (from_donor && !DonorTables(path, a, b, &shared)) return;
      ExcisedRangeKeys(a, b, [&] {
        return Write(
            locked, vals, sets,
            [&]() -> platform::Error {
              IngestScope scope(true, from_donor ? shared.size() : 1);
              auto r = from_donor ? static_cast<varnel::DBImpl*>(run_.db)->IngestAndExcise(
                                        {}, shared, {}, KeyOf(a), KeyOf(b))
                                  : run_.db->IngestAndExcise({path}, KeyOf(a), KeyOf(b));
              if (r && from_donor) {
                run_.st.header().shared_ingests.fetch_add(1, std::memory_order_relaxed);
              }
              return r ? platform::Error() : r.error();
            },
            from_donor ? "shared ingest and excise" : "ingest and excise", {}, true);
      });
      for (varnel::SharedSSTMeta& m : shared) m.backing->Close();
      run_.st.header().ingests.fetch_add(1, std::memory_order_relaxed);
      CheckLevelsAfter("an ingest-and-excise");
      return;
    }
    if (!external && OneIn(2)) {
      // The stats count the one table: its bytes, of which those in L0, and whether unflushed
      // writes overlapped it. A table it split adds its remainders to the bytes.
      auto size = run_.fs->Stat(path);
      if (!size) return run_.Fail("stat " + path + ": " + size.error().Message());
      const uint64_t bytes = static_cast<uint64_t>(size->Size());
      Write(
          locked, vals, sets,
          [&]() -> platform::Error {
            IngestScope scope(false, 1);
            platform::Result<varnel::IngestOperationStats> r = run_.db->IngestWithStats({path});
            if (!r) return r.error();
            const bool size_ok = run_.ro.ingest_split ? r->bytes >= bytes : r->bytes == bytes;
            if (!size_ok || r->approx_ingested_into_l0_bytes > r->bytes ||
                r->memtable_overlapping_files < 0 || r->memtable_overlapping_files > 1) {
              run_.Fail("ingest stats of one table of " + std::to_string(bytes) + " bytes: bytes " +
                        std::to_string(r->bytes) + ", into L0 " +
                        std::to_string(r->approx_ingested_into_l0_bytes) +
                        ", overlapping the memtable " +
                        std::to_string(r->memtable_overlapping_files));
            }
            return {};
          },
          "ingest with stats", {}, true);
      run_.st.header().ingests.fetch_add(1, std::memory_order_relaxed);
      CheckLevelsAfter("an ingestion");
      return;
    }
    if (!external) {
      Write(
          locked, vals, sets,
          [&] {
            IngestScope scope(false, 1);
            return run_.db->Ingest({path});
          },
          "ingest", {}, true);
      run_.st.header().ingests.fetch_add(1, std::memory_order_relaxed);
      CheckLevelsAfter("an ingestion");
      return;
    }
    auto size = run_.remote->Size(path);
    if (!size) return run_.Fail("size of object " + path + ": " + size.error().Message());
    std::vector<varnel::ExternalFile> files;
    auto add = [&](uint32_t lo, uint32_t hi) {
      varnel::ExternalFile e;
      e.obj_name = path;
      e.size = static_cast<uint64_t>(*size);
      e.start_key = KeyOf(lo);
      e.end_key = KeyOf(hi);
      e.has_point_key = true;
      files.push_back(std::move(e));
    };
    if (const uint32_t m = a + 1 + static_cast<uint32_t>(rng_() % (b - a)); m < b && OneIn(2)) {
      add(a, m);
      add(m, b);
    } else {
      add(a, b);
    }
    Write(
        locked, vals, sets,
        [&]() -> platform::Error {
          IngestScope scope(false, files.size());
          platform::Result<varnel::IngestOperationStats> r = run_.db->IngestExternalFiles(files);
          return r ? platform::Error() : r.error();
        },
        "external ingest", {}, true);
    run_.st.header().external_ingests.fetch_add(1, std::memory_order_relaxed);
    CheckLevelsAfter("an external ingestion");
  }

  // The table just written for [a, b), read outside the store through an external iterator:
  // its sets, and its merges over nothing, by a walk of random steps. Its range deletion shares
  // the points' sequence number and hides none of them.
  void ExternalRead(const std::string& path, uint32_t a, uint32_t b,
                    const std::vector<PointOp>& ops) {
    std::vector<std::pair<uint32_t, Val>> expect;
    for (const PointOp& op : ops) {
      if (op.kind == Kind::kSet || op.kind == Kind::kMerge)
        expect.emplace_back(op.key, After({}, op));
    }
    auto f = run_.fs->Open(path);
    if (!f) return run_.Fail("opening " + path + ": " + f.error().Message());
    std::unique_ptr<varnel::vfs::File> back;
    auto readable = varnel::objstorage::objstorageprovider::FileReadable::New(
        std::move(*f), run_.fs.get(),
        std::make_shared<varnel::objstorage::objstorageprovider::ReadaheadConfig>(), path, &back);
    if (!readable) return run_.Fail("reading " + path + ": " + readable.error().Message());
    varnel::Options so = run_.store_options;
    so.EnsureDefaults();
    auto reader = varnel::sstable::Reader::Open(nullptr, readable->get(), so.MakeReaderOptions());
    if (!reader) {
      (void)(*readable)->Close();
      return run_.Fail("a reader of " + path + ": " + reader.error().Message());
    }
    // The reader closes the readable but does not free it: it must outlive the iterator, which
    // is closed before it goes out of scope.
    std::vector<std::vector<std::unique_ptr<varnel::sstable::Reader>>> groups(1);
    groups[0].push_back(std::move(*reader));
    const ReadShape full(a, b);
    auto it =
        varnel::NewExternalIter(nullptr, run_.merger.get(), full.Options(), std::move(groups));
    if (!it) return run_.Fail("external iterator over " + path + ": " + it.error().Message());
    std::unique_ptr<varnel::Iterator> src = std::move(*it);
    Walk(src.get(), a, b, expect, "external iterator");
    CloseIter(src, "an external iterator");
  }

  void BatchWrite(bool indexed) {
    const size_t want = 2 + rng_() % 7;
    std::vector<uint32_t> keys;
    while (keys.size() < want) keys.push_back(Key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto l = Lock(keys);
    if (!SettleUnsynced(l->keys)) return;
    std::vector<PointOp> ops;
    std::vector<Val> vals;
    std::vector<uint32_t> sets;
    for (uint32_t k : keys) {
      ops.push_back(ChooseOp(k));
      Slot& s = run_.st.slot(k);
      vals.push_back(After(Val::Unpack(s.value.load()), ops.back()));
      sets.push_back(SetsAfter(s.sets.load(), ops.back().kind));
    }
    // A size hint only preallocates: the batch reads and commits as any other.
    const size_t hint = OneIn(4) ? static_cast<size_t>(rng_() % 8192) : 0;
    varnel::Batch* b =
        indexed ? (hint ? run_.db->NewIndexedBatchWithSize(hint) : run_.db->NewIndexedBatch())
                : (hint ? run_.db->NewBatchWithSize(hint) : run_.db->NewBatch());
    const bool no_sync_wait = run_.ro.sync && OneIn(4);
    Write(
        l->keys, vals, sets,
        [&]() -> platform::Error {
          for (const PointOp& op : ops) {
            if (platform::Error err = Point(b, op, nullptr); err) return err;
          }
          if (OneIn(8)) {
            if (platform::Error err = b->LogData("stress log data"); err) return err;
          }
          if (no_sync_wait) {
            if (platform::Error err = run_.db->ApplyNoSyncWait(b, &varnel::kSync); err) return err;
            return b->SyncWait();
          }
          return run_.db->Apply(b, WO());
        },
        indexed ? "indexed-batch" : "batch", ops);
    if (platform::Error err = b->Close(); err) run_.Fail("closing a batch: " + err.Message());
  }

  // An indexed batch over some keys of a locked range, read through the store before it is
  // committed: an iterator made before the batch grows, then its clones (which see the later
  // entries only with refresh_batch_view) or the iterator itself after SetOptions (which shows
  // them); committed half the time.
  void IndexedBatchRead() {
    const auto [a, b, keys] = RandomSpan(24);
    auto l = Lock(keys);
    if (!SettleUnsynced(l->keys)) return;
    // Each key takes at most one operation, before or after the first iterator is made.
    std::vector<std::optional<PointOp>> first(b - a), later(b - a);
    for (uint32_t k = a; k < b; k++) {
      if (OneIn(3)) {
        first[k - a] = ChooseOp(k);
      } else if (OneIn(2)) {
        later[k - a] = ChooseOp(k);
      }
    }
    auto expect_with = [&](bool with_later) {
      std::vector<std::pair<uint32_t, Val>> out;
      for (uint32_t k = a; k < b; k++) {
        Val v = Visible(k);
        if (first[k - a]) v = After(v, *first[k - a]);
        if (with_later && later[k - a]) v = After(v, *later[k - a]);
        if (v.present) out.emplace_back(k, v);
      }
      return out;
    };
    varnel::Batch* batch = run_.db->NewIndexedBatch();
    struct CloseBatch {
      Run& run;
      varnel::Batch* b;
      ~CloseBatch() {
        if (platform::Error err = b->Close(); err) run.Fail("closing a batch: " + err.Message());
      }
    } close_batch{run_, batch};
    auto add = [&](const std::vector<std::optional<PointOp>>& ops) {
      for (const std::optional<PointOp>& op : ops) {
        if (!op) continue;
        if (platform::Error err = Point(batch, *op, nullptr); err) {
          run_.Fail("writing an indexed batch: " + err.Message());
          return false;
        }
      }
      return true;
    };
    if (!add(first)) return;
    const std::vector<std::pair<uint32_t, Val>> before = expect_with(false);
    const ReadShape full(a, b);
    const varnel::IterOptions o = full.Options();
    auto it = batch->NewIter(&o);
    if (!it) return run_.Fail("indexed batch iterator: " + it.error().Message());
    std::unique_ptr<varnel::Iterator> src = std::move(*it);
    const std::string what = "indexed batch iterator";
    Walk(src.get(), a, b, before, what);
    if (!add(later)) return CloseIter(src, what);
    const std::vector<std::pair<uint32_t, Val>> after = expect_with(true);
    // A point read through the batch sees every entry.
    const uint32_t g = a + static_cast<uint32_t>(rng_() % (b - a));
    {
      std::unique_ptr<varnel::Iterator> closer;
      platform::Result<std::string_view> v = batch->Get(KeyOf(g), &closer);
      std::optional<std::string> got;
      bool ok = true;
      if (v) {
        got = std::string(*v);
      } else if (!platform::errors::Is(v.error(), varnel::ErrNotFound())) {
        run_.Fail("indexed batch get " + KeyOf(g) + ": " + v.error().Message());
        ok = false;
      }
      if (closer) CloseIter(closer, "an indexed batch get");
      const auto e =
          std::find_if(after.begin(), after.end(), [g](const auto& p) { return p.first == g; });
      const Val want = e == after.end() ? Val{} : e->second;
      if (ok && !Matches(run_, g, want, got)) {
        run_.Fail("indexed batch get " + KeyOf(g) + " reads " + Show(got) + ", expected " +
                  Show(want));
      }
    }
    platform::sync::Context ctx = platform::sync::Context::Background();
    std::unique_ptr<varnel::Iterator> c;
    switch (rng_() % 3) {
      case 0:
      case 1: {
        const bool refresh = OneIn(2), own = OneIn(2);
        const ReadShape sh = own ? RandomShape(a, b) : full;
        c = CloneOf(src.get(), own ? &sh : nullptr, &ctx, what, refresh);
        if (OneIn(2)) CloseIter(src, what);
        if (c) {
          CheckRead(c.get(), sh, refresh ? after : before,
                    what + (refresh ? " refreshed clone" : " clone"), true);
        }
        break;
      }
      default: {
        const ReadShape sh = OneIn(2) ? RandomShape(a, b) : full;
        if (platform::Error err = src->SetOptions(sh.Options()); err) {
          run_.Fail(what + " SetOptions " + sh.Describe() + ": " + err.Message());
          break;
        }
        CheckRead(src.get(), sh, after, what + " after SetOptions", true);
      }
    }
    CloseIter(c, what + " clone");
    CloseIter(src, what);
    if (OneIn(4)) {
      // An iterator over the batch alone cannot be cloned.
      auto bo = batch->NewBatchOnlyIter(nullptr, &o);
      if (!bo) return run_.Fail("batch-only iterator: " + bo.error().Message());
      auto bc = (*bo)->Clone({});
      if (bc) {
        run_.Fail("a batch-only iterator was cloned");
        (void)(*bc)->Close();
      } else if (bc.error().Message() != "cannot Clone a batch-only Iterator") {
        run_.Fail("cloning a batch-only iterator: " + bc.error().Message());
      }
      CloseIter(*bo, "a batch-only iterator");
    }
    if (OneIn(2)) return;  // closed uncommitted
    std::vector<uint32_t> wkeys, wsets;
    std::vector<Val> wvals;
    std::vector<PointOp> wops;
    for (uint32_t k = a; k < b; k++) {
      const std::optional<PointOp>& op = first[k - a] ? first[k - a] : later[k - a];
      if (!op) continue;
      Slot& sl = run_.st.slot(k);
      wkeys.push_back(k);
      wvals.push_back(After(Val::Unpack(sl.value.load()), *op));
      wsets.push_back(SetsAfter(sl.sets.load(), op->kind));
      wops.push_back(*op);
    }
    if (wkeys.empty()) return;
    Write(
        wkeys, wvals, wsets, [&] { return run_.db->Apply(batch, WO()); }, "indexed-batch", wops);
  }

  // The consistency of the levels after an operation that places or cuts tables: newer
  // levels hold newer versions of a key, and no range deletion deletes a point of a newer
  // level (a seek steps over what such a deletion covers, while a point read does not).
  void CheckLevelsAfter(const char* what) {
    if (!run_.flags.check_levels || run_.crashed.load()) return;
    platform::Error err = run_.db->CheckLevels(nullptr);
    if (err && !run_.crashed.load()) {
      run_.Fail(std::string("levels after ") + what + ": " + err.Message() + "\n" +
                run_.db->DebugString());
    }
  }

  // The value a reader must see now. REQUIRES: i's lock is held.
  Val Visible(uint32_t i) { return Val::Unpack(run_.st.slot(i).value.load()); }

  std::optional<std::string> GetValue(varnel::Snapshot* snap,
                                      varnel::EventuallyFileOnlySnapshot* efos, uint32_t i,
                                      bool* ok) {
    std::unique_ptr<varnel::Iterator> closer;
    const std::string key = KeyOf(i);
    platform::Result<std::string_view> v = snap != nullptr   ? snap->Get(key, &closer)
                                           : efos != nullptr ? efos->Get(key, &closer)
                                                             : run_.db->Get(key, &closer);
    *ok = true;
    std::optional<std::string> out;
    if (v) {
      out = std::string(*v);
    } else if (!platform::errors::Is(v.error(), varnel::ErrNotFound())) {
      run_.Fail("get " + key + ": " + v.error().Message());
      *ok = false;
    }
    if (closer) {
      if (platform::Error err = closer->Close(); err) {
        run_.Fail("closing a get of " + key + ": " + err.Message());
        *ok = false;
      }
    }
    return out;
  }

  void PointRead() {
    const uint32_t i = Key();
    auto l = Lock({i});
    bool ok;
    std::optional<std::string> got = GetValue(nullptr, nullptr, i, &ok);
    if (ok && !Matches(run_, i, Visible(i), got)) {
      run_.Fail("get " + KeyOf(i) + " reads " + Show(got) + ", expected " + Show(Visible(i)));
    }
  }

  // A walk of random steps over the keys [a, b), checked at every position against expect
  // (the present keys of the range with their values, in order). An iterator that reads
  // points and ranges (combined) also stops where only a range key starts: the walk steps
  // over those positions in the step's direction, and with ranges_known checks the range keys
  // of every position against the model.
  void Walk(varnel::Iterator* it, uint32_t a, uint32_t b,
            const std::vector<std::pair<uint32_t, Val>>& expect, const std::string& what,
            bool combined = false, bool ranges_known = false) {
    // The position in expect: -1 before the first, size() past the last.
    long pos = -1;    // a new iterator is unpositioned
    Reposition redo;  // the last step, when it positions the iterator afresh
    std::string steps;
    auto check = [&](bool valid, const std::string& step, bool forward) {
      steps += std::string(steps.empty() ? "" : " ") + step;
      std::string err;
      for (uint32_t skips = 0; combined && valid && err.empty(); skips++) {
        if (ranges_known) err = CheckRangeKeysAt(it, a, b);
        if (!err.empty() || it->HasPointAndRange().has_point) break;
        if (skips > b - a) {
          err = "stops at more positions without a point than the range has keys";
          break;
        }
        valid = forward ? it->Next() : it->Prev();
        steps += forward ? " (Next)" : " (Prev)";
      }
      const bool want = pos >= 0 && pos < static_cast<long>(expect.size());
      if (err.empty() && valid != want) {
        err = valid ? "is at " + std::string(it->Key()) : "is exhausted";
      } else if (err.empty() && valid) {
        const auto& [k, v] = expect[pos];
        auto value = it->ValueAndErr();
        if (it->Key() != KeyOf(k)) {
          err = "is at " + std::string(it->Key());
        } else if (!value || !Matches(run_, k, v, std::string(*value))) {
          err = "reads " + (value ? Show(std::string(*value)) : value.error().Message()) + " at " +
                KeyOf(k);
        }
      }
      if (!valid && !err.empty() && it->Error()) err += " (" + it->Error().Message() + ")";
      if (!err.empty()) {
        const std::string more =
            explain_ ? explain_(it, redo,
                                want ? std::optional<uint32_t>(expect[pos].first) : std::nullopt)
                     : "";
        run_.Fail(what + " over [" + KeyOf(a) + ", " + KeyOf(b) + ") after " + steps + " " + err +
                  ", expected " +
                  (want ? KeyOf(expect[pos].first) + "=" + Show(expect[pos].second) : "exhausted") +
                  more);
        return false;
      }
      return true;
    };
    // The first entry at or after key i (lower_bound in expect).
    auto at_or_after = [&](uint32_t i) {
      return static_cast<long>(
          std::lower_bound(expect.begin(), expect.end(), i,
                           [](const auto& e, uint32_t k) { return e.first < k; }) -
          expect.begin());
    };
    // A step with a limit (points only): where it must land, or at the limit, or either at the
    // limit or exhausted when nothing visible lies beyond. After a stop at the limit the walk
    // positions the iterator afresh.
    auto limited = [&](varnel::IterValidityState got, long want, bool before_limit,
                       const std::string& name) {
      using S = varnel::IterValidityState;
      const bool exists = want >= 0 && want < static_cast<long>(expect.size());
      if (exists && before_limit) {
        pos = want;
        return check(got == S::kValid, name, true);
      }
      steps += std::string(steps.empty() ? "" : " ") + name;
      if (got == S::kValid || (exists && got != S::kAtLimit)) {
        run_.Fail(what + " over [" + KeyOf(a) + ", " + KeyOf(b) + ") after " + steps + " is " +
                  (got == S::kValid ? "at " + std::string(it->Key())
                                    : std::string("exhausted") +
                                          (it->Error() ? " (" + it->Error().Message() + ")" : "")) +
                  ", expected at the limit" + (exists ? "" : " or exhausted"));
        return false;
      }
      pos = -1;
      return true;
    };
    for (int step = 0, n = 4 + static_cast<int>(rng_() % 24); step < n; step++) {
      const uint32_t k = a + static_cast<uint32_t>(rng_() % (b - a + 1));
      bool valid;
      std::string name;
      bool forward = true;
      const bool positioned = pos >= 0 && pos < static_cast<long>(expect.size());
      if (!combined && OneIn(5)) {
        const uint32_t lim = a + static_cast<uint32_t>(rng_() % (b - a + 1));
        const std::string limit = KeyOf(lim);
        auto key_at = [&](long p) { return expect[static_cast<size_t>(p)].first; };
        bool ok;
        switch (positioned ? rng_() % 5 : rng_() % 2) {
          case 0: {
            const long w = at_or_after(k);
            ok = limited(it->SeekGEWithLimit(KeyOf(k), limit), w,
                         w < static_cast<long>(expect.size()) && key_at(w) < lim,
                         "SeekGEWithLimit(" + KeyOf(k) + ", " + limit + ")");
            break;
          }
          case 1: {
            const long w = at_or_after(k) - 1;
            ok = limited(it->SeekLTWithLimit(KeyOf(k), limit), w, w >= 0 && key_at(w) >= lim,
                         "SeekLTWithLimit(" + KeyOf(k) + ", " + limit + ")");
            break;
          }
          case 2: {
            const long w = pos + 1;
            ok = limited(it->NextWithLimit(limit), w,
                         w < static_cast<long>(expect.size()) && key_at(w) < lim,
                         "NextWithLimit(" + limit + ")");
            break;
          }
          case 3: {
            const long w = pos - 1;
            ok = limited(it->PrevWithLimit(limit), w, w >= 0 && key_at(w) >= lim,
                         "PrevWithLimit(" + limit + ")");
            break;
          }
          default:
            // Every key is a prefix of its own: the next prefix is the next key.
            pos++;
            ok = check(it->NextPrefix(), "NextPrefix", true);
        }
        redo = nullptr;
        if (!ok) return;
        continue;
      }
      switch (positioned ? rng_() % 8 : rng_() % 4) {
        case 0:
          valid = it->First(), pos = 0, name = "First";
          redo = [](varnel::Iterator* i) { return i->First(); };
          break;
        case 1:
          valid = it->Last(), pos = static_cast<long>(expect.size()) - 1, name = "Last";
          redo = [](varnel::Iterator* i) { return i->Last(); };
          forward = false;
          break;
        case 2:
          valid = it->SeekGE(KeyOf(k)), pos = at_or_after(k), name = "SeekGE(" + KeyOf(k) + ")";
          redo = [k](varnel::Iterator* i) { return i->SeekGE(KeyOf(k)); };
          break;
        case 3:
          valid = it->SeekLT(KeyOf(k)), pos = at_or_after(k) - 1, name = "SeekLT(" + KeyOf(k) + ")";
          redo = [k](varnel::Iterator* i) { return i->SeekLT(KeyOf(k)); };
          forward = false;
          break;
        case 4:
        case 5:
          valid = it->Next(), pos++, name = "Next";
          redo = nullptr;
          break;
        default:
          valid = it->Prev(), pos--, name = "Prev";
          redo = nullptr;
          forward = false;
      }
      if (pos < 0) pos = -1;
      if (pos > static_cast<long>(expect.size())) pos = static_cast<long>(expect.size());
      if (!check(valid, name, forward)) return;
      // An exhausted iterator is positioned again by the next step's seek.
      if (!valid) pos = pos < 0 ? -1 : static_cast<long>(expect.size());
    }
  }

  // What a read through an iterator covers: the keys [lo, hi), the kinds of keys, masking.
  struct ReadShape {
    uint32_t lo = 0, hi = 0;
    varnel::IterKeyType types = varnel::IterKeyType::kPointsOnly;
    std::optional<std::string> mask;  // the masking suffix, with points and ranges
    std::string lo_key, hi_key;       // the bounds' bytes

    ReadShape(uint32_t a, uint32_t b) : lo(a), hi(b), lo_key(KeyOf(a)), hi_key(KeyOf(b)) {}
    varnel::IterOptions Options() const {
      varnel::IterOptions o;
      o.lower_bound = lo_key;
      o.upper_bound = hi_key;
      o.key_types = types;
      o.range_key_masking.suffix = mask;
      return o;
    }
    std::string Describe() const {
      return "[" + lo_key + ", " + hi_key + ") " + varnel::String(types) +
             (mask ? " masked at " + *mask : "");
    }
  };

  // Bounds within [a, b), any kinds of keys, and masking now and then.
  ReadShape RandomShape(uint32_t a, uint32_t b) {
    const uint32_t lo = a + static_cast<uint32_t>(rng_() % (b - a));
    ReadShape sh(lo, lo + 1 + static_cast<uint32_t>(rng_() % (b - lo)));
    sh.types = static_cast<varnel::IterKeyType>(rng_() % 3);
    if (sh.types == varnel::IterKeyType::kPointsAndRanges && OneIn(2)) {
      // Points carry no suffix, so no mask hides any of them.
      sh.mask = "@" + std::to_string(rng_() % kRangeKeySuffixes);
    }
    return sh;
  }

  // A read of it, made or reset with sh's options, against expect (the present keys of a
  // range holding sh's, with their values); ranges_known: the range keys are checked too.
  // REQUIRES: with ranges_known, the locks of sh's keys are held.
  void CheckRead(varnel::Iterator* it, const ReadShape& sh,
                 const std::vector<std::pair<uint32_t, Val>>& expect, const std::string& what,
                 bool ranges_known) {
    const std::string w = what + " " + sh.Describe();
    if (sh.types == varnel::IterKeyType::kRangesOnly) {
      if (const std::string bad = RangeScan(it, sh.lo, sh.hi, OneIn(2), ranges_known);
          !bad.empty()) {
        run_.Fail(w + ": " + bad);
      }
      return;
    }
    std::vector<std::pair<uint32_t, Val>> sub;
    for (const auto& e : expect) {
      if (e.first >= sh.lo && e.first < sh.hi) sub.push_back(e);
    }
    Walk(it, sh.lo, sh.hi, sub, w, sh.types == varnel::IterKeyType::kPointsAndRanges, ranges_known);
  }

  std::unique_ptr<varnel::Iterator> CloneOf(varnel::Iterator* from, const ReadShape* sh,
                                            platform::sync::Context* ctx, const std::string& what,
                                            bool refresh_batch_view = false) {
    varnel::IterOptions o;
    if (sh != nullptr) o = sh->Options();
    const varnel::CloneOptions co{.iter_options = sh != nullptr ? &o : nullptr,
                                  .refresh_batch_view = refresh_batch_view};
    auto c = OneIn(2) ? from->Clone(co) : from->CloneWithContext(ctx, co);
    if (!c) {
      run_.Fail("cloning " + what + ": " + c.error().Message());
      return nullptr;
    }
    return std::move(*c);
  }

  // Closes it; now and then also checks that the closed iterator refuses to be cloned.
  void CloseIter(std::unique_ptr<varnel::Iterator>& it, const std::string& what) {
    if (!it) return;
    if (OneIn(4)) {
      varnel::IteratorStats st;
      it->Stats(&st);
      if (!st.String().starts_with("seeked ")) run_.Fail(what + " statistics: " + st.String());
      if (it->Metrics().read_amp < 1) run_.Fail(what + ": read amplification below 1");
    }
    if (platform::Error err = it->Close(); err) run_.Fail("closing " + what + ": " + err.Message());
    if (OneIn(8)) {
      auto c = it->Clone({});
      if (c) {
        run_.Fail("a closed " + what + " was cloned");
        (void)(*c)->Close();
      } else if (c.error().Message() != "cannot Clone a closed Iterator") {
        run_.Fail("cloning a closed " + what + ": " + c.error().Message());
      }
    }
    it.reset();
  }

  // After a walk over src (made with the bounds [a, b), points only): the same data read
  // through clones, with and without options of their own and after their source closed,
  // or through src itself after SetOptions. Closes src.
  void Reshape(std::unique_ptr<varnel::Iterator> src, uint32_t a, uint32_t b,
               const std::vector<std::pair<uint32_t, Val>>& expect, const std::string& what,
               bool ranges_known) {
    platform::sync::Context ctx = platform::sync::Context::Background();
    const ReadShape full(a, b);
    std::unique_ptr<varnel::Iterator> c, c2;
    std::optional<ReadShape> bounds;  // SetBounds's bytes, alive as long as the iterator
    switch (rng_() % 6) {
      case 0:  // the source's options, read before or after the source closes
        c = CloneOf(src.get(), nullptr, &ctx, what);
        if (OneIn(2)) CloseIter(src, what);
        if (c)
          CheckRead(c.get(), full, expect, what + (src ? " clone" : " closed source's clone"),
                    ranges_known);
        break;
      case 1: {  // options of its own; the source reads on unchanged
        const ReadShape sh = RandomShape(a, b);
        c = CloneOf(src.get(), &sh, &ctx, what);
        if (c) CheckRead(c.get(), sh, expect, what + " clone", ranges_known);
        Walk(src.get(), a, b, expect, what + " source of a clone");
        break;
      }
      case 2: {  // a clone of a clone, each source closed before the next reads
        const ReadShape sh = RandomShape(a, b);
        c = CloneOf(src.get(), &sh, &ctx, what);
        CloseIter(src, what);
        if (c) c2 = CloneOf(c.get(), nullptr, &ctx, what + " clone");
        CloseIter(c, what + " clone");
        if (c2) CheckRead(c2.get(), sh, expect, what + " clone of a clone", ranges_known);
        break;
      }
      case 3: {  // new bounds on the live iterator, and sometimes back to the first ones
        bounds.emplace(RandomShape(a, b));
        bounds->types = varnel::IterKeyType::kPointsOnly;
        bounds->mask.reset();
        src->SetBounds(bounds->lo_key, bounds->hi_key);
        CheckRead(src.get(), *bounds, expect, what + " after SetBounds", ranges_known);
        if (OneIn(2)) {
          src->SetBounds(full.lo_key, full.hi_key);
          Walk(src.get(), a, b, expect, what + " after SetBounds back");
        }
        break;
      }
      default: {  // new options on the iterator itself, and sometimes back to the first ones
        const ReadShape sh = RandomShape(a, b);
        if (platform::Error err = src->SetOptions(sh.Options()); err) {
          run_.Fail(what + " SetOptions " + sh.Describe() + ": " + err.Message());
          break;
        }
        CheckRead(src.get(), sh, expect, what + " after SetOptions", ranges_known);
        if (OneIn(2)) {
          if (platform::Error err = src->SetOptions(full.Options()); err) {
            run_.Fail(what + " SetOptions back: " + err.Message());
            break;
          }
          CheckRead(src.get(), full, expect, what + " after SetOptions back", ranges_known);
        }
      }
    }
    CloseIter(c2, what + " clone");
    CloseIter(c, what + " clone");
    CloseIter(src, what);
  }

  // Takes a snapshot of the keys [a, b) with their values, checked some operations later.
  void TakeSnapshot() {
    const auto [a, b, keys] = RandomSpan(64);
    auto l = Lock(keys);
    if (OneIn(3)) {
      const std::string lo = KeyOf(a), hi = KeyOf(b);
      const varnel::base::KeyRange range{lo, hi};
      held_.efos = run_.db->NewEventuallyFileOnlySnapshot(std::span(&range, 1));
    } else {
      held_.snap = run_.db->NewSnapshot();
    }
    held_.a = a;
    held_.b = b;
    held_.vals.clear();
    held_.excises.clear();
    for (uint32_t k : keys) {
      held_.vals.push_back(Visible(k));
      held_.excises.push_back(run_.excises[k].load(std::memory_order_acquire));
    }
    held_.ttl = 4 + static_cast<int>(rng_() % 60);
  }

  // Reads the held snapshot's keys back, by Get and by a walk, and closes it. An eventually
  // file-only snapshot is sometimes made file-only first.
  void CheckSnapshot() {
    const std::string what = held_.efos ? "file-only snapshot" : "snapshot";
    if (held_.efos && OneIn(4)) {
      platform::sync::Context ctx = platform::sync::Context::Background();
      if (platform::Error err =
              held_.efos->WaitForFileOnlySnapshot(&ctx, std::chrono::nanoseconds(0));
          err && !run_.crashed.load()) {
        run_.Fail("waiting for a file-only snapshot: " + err.Message());
      }
    }
    std::vector<std::pair<uint32_t, Val>> expect;
    // An excise takes no plain snapshot into account: what one reads of a key excised since it
    // was taken is no longer known. The counter moves before the excise applies, so one read
    // after a Get (or after the iterator is made) tells whether the excise could have reached
    // that read. An eventually file-only snapshot over the span is made file-only before the
    // excise applies, and reads on as it was.
    auto excised_since = [&](uint32_t k) {
      return !held_.efos &&
             run_.excises[k].load(std::memory_order_acquire) != held_.excises[k - held_.a];
    };
    bool excised = false;
    for (uint32_t k = held_.a; k < held_.b; k++) {
      const Val v = held_.vals[k - held_.a];
      if (excised_since(k)) {
        excised = true;
        continue;
      }
      bool ok;
      std::optional<std::string> got = GetValue(held_.snap.get(), held_.efos.get(), k, &ok);
      if (excised_since(k)) {
        excised = true;
        continue;
      }
      if (ok && !Matches(run_, k, v, got)) {
        run_.Fail(what + " get " + KeyOf(k) + " reads " + Show(got) + ", expected " + Show(v));
      }
      if (v.present) expect.emplace_back(k, v);
    }
    const std::string lo = KeyOf(held_.a), hi = KeyOf(held_.b);
    varnel::IterOptions o;
    o.lower_bound = lo;
    o.upper_bound = hi;
    auto it = held_.efos ? held_.efos->NewIter(&o) : held_.snap->NewIter(&o);
    for (uint32_t k = held_.a; k < held_.b && !excised; k++) excised = excised_since(k);
    explain_ = [&](varnel::Iterator* cur, const Reposition& step, std::optional<uint32_t> want) {
      auto at = [](varnel::Iterator* i, bool valid) {
        return valid ? std::string(i->Key()) : std::string("exhausted");
      };
      std::string out;
      if (step) {
        out += "; the step again: " + at(cur, step(cur));
        auto fresh = held_.efos ? held_.efos->NewIter(&o) : held_.snap->NewIter(&o);
        if (fresh) {
          out += ", on a new iterator: " + at(fresh->get(), step(fresh->get()));
          if (platform::Error err = (*fresh)->Close(); err) out += " (" + err.Message() + ")";
        }
      }
      if (want) {
        bool ok;
        const std::optional<std::string> got =
            GetValue(held_.snap.get(), held_.efos.get(), *want, &ok);
        out += "; get " + KeyOf(*want) + " reads " + Show(got);
      }
      return out + "\n" + run_.db->DebugString();
    };
    if (it && excised) {
      if (platform::Error err = (*it)->Close(); err)
        run_.Fail("closing a " + what + " iterator: " + err.Message());
    } else if (!it) {
      run_.Fail(what + " iterator: " + it.error().Message());
    } else {
      Walk(it->get(), held_.a, held_.b, expect, what + " iterator");
      Reshape(std::move(*it), held_.a, held_.b, expect, what + " iterator", false);
    }
    explain_ = nullptr;
    platform::Error err = held_.efos ? held_.efos->Close() : held_.snap->Close();
    if (err) run_.Fail("closing a " + what + ": " + err.Message());
    held_.snap.reset();
    held_.efos.reset();
  }

  void IterRead() {
    const auto [a, b, keys] = RandomSpan(48);
    auto l = Lock(keys);
    std::vector<std::pair<uint32_t, Val>> expect;
    for (uint32_t k : keys) {
      if (const Val v = Visible(k); v.present) expect.emplace_back(k, v);
    }
    const std::string lo = KeyOf(a), hi = KeyOf(b);
    varnel::IterOptions o;
    o.lower_bound = lo;
    o.upper_bound = hi;
    platform::sync::Context ctx = platform::sync::Context::Background();
    if (OneIn(6)) return FilteredRead(a, b, expect);
    auto it = OneIn(2) ? run_.db->NewIter(&o) : run_.db->NewIterWithContext(&ctx, &o);
    if (!it) return run_.Fail("iterator: " + it.error().Message());
    // A context of its own, set on the live iterator, serves the reads that follow.
    platform::sync::Context own = platform::sync::Context::Background();
    if (OneIn(4)) (*it)->SetContext(&own);
    if (OneIn(4)) {
      // A key is its own prefix: a prefix seek finds the key alone, through the filters.
      const uint32_t k = a + static_cast<uint32_t>(rng_() % (b - a));
      const auto e =
          std::find_if(expect.begin(), expect.end(), [k](const auto& p) { return p.first == k; });
      const bool valid = (*it)->SeekPrefixGE(KeyOf(k));
      std::string bad;
      if (valid != (e != expect.end())) {
        bad = valid ? "finds " + std::string((*it)->Key()) : "finds nothing";
      } else if (valid) {
        auto v = (*it)->ValueAndErr();
        if ((*it)->Key() != KeyOf(k) || !v || !Matches(run_, k, e->second, std::string(*v))) {
          bad = "finds " + std::string((*it)->Key()) + "=" +
                (v ? Show(std::string(*v)) : v.error().Message());
        } else if ((*it)->Next()) {
          bad = "then steps to " + std::string((*it)->Key());
        }
      }
      if (bad.empty() && (*it)->Error()) bad = (*it)->Error().Message();
      if (!bad.empty()) {
        run_.Fail("iterator SeekPrefixGE(" + KeyOf(k) + ") " + bad + ", expected " +
                  (e != expect.end() ? Show(e->second) : "absent"));
      }
    }
    Walk(it->get(), a, b, expect, "iterator");
    if (OneIn(2)) return Reshape(std::move(*it), a, b, expect, "iterator", true);
    if (platform::Error err = (*it)->Close(); err)
      run_.Fail("closing an iterator: " + err.Message());
  }

  // A read of [a, b) through a block-property filter over the key indexes [fa, fb): a filter
  // may skip any block that holds no key of its interval, so keys outside it may be missing,
  // or show an older version or a deleted one from a block that a key inside kept. Keys inside
  // read exactly as the model holds them. expect: the present keys of [a, b) with their values.
  // REQUIRES: the locks of [a, b) are held.
  void FilteredRead(uint32_t a, uint32_t b, const std::vector<std::pair<uint32_t, Val>>& expect) {
    const uint32_t fa = a + static_cast<uint32_t>(rng_() % (b - a));
    const uint32_t fb = fa + 1 + static_cast<uint32_t>(rng_() % (b - fa));
    KeyIntervalFilter filter(fa, fb);
    const ReadShape sh(a, b);
    varnel::IterOptions o = sh.Options();
    o.point_key_filters.push_back(&filter);
    auto it = run_.db->NewIter(&o);
    if (!it) return run_.Fail("filtered iterator: " + it.error().Message());
    const bool forward = OneIn(2);
    std::vector<std::pair<uint32_t, std::string>> got;
    std::string bad;
    for (bool ok = forward ? (*it)->First() : (*it)->Last(); ok && bad.empty();
         ok = forward ? (*it)->Next() : (*it)->Prev()) {
      const std::optional<uint32_t> i = IndexOf((*it)->Key());
      auto v = (*it)->ValueAndErr();
      if (!v) break;
      if (!i || *i < a || *i >= b ||
          (!got.empty() && (forward ? *i <= got.back().first : *i >= got.back().first))) {
        bad = "steps to " + std::string((*it)->Key());
      } else {
        got.emplace_back(*i, std::string(*v));
      }
    }
    if (bad.empty() && (*it)->Error()) bad = (*it)->Error().Message();
    for (uint32_t k = fa; k < fb && bad.empty(); k++) {
      const auto e =
          std::find_if(expect.begin(), expect.end(), [k](const auto& p) { return p.first == k; });
      const auto g =
          std::find_if(got.begin(), got.end(), [k](const auto& p) { return p.first == k; });
      const std::optional<std::string> read =
          g == got.end() ? std::nullopt : std::optional<std::string>(g->second);
      const Val want = e == expect.end() ? Val{} : e->second;
      if (!Matches(run_, k, want, read)) {
        bad = "reads " + KeyOf(k) + " as " + Show(read) + ", expected " + Show(want);
      }
    }
    if (!bad.empty()) {
      run_.Fail(std::string("iterator ") + (forward ? "forward" : "backward") + " over [" +
                KeyOf(a) + ", " + KeyOf(b) + ") filtered to [" + KeyOf(fa) + ", " + KeyOf(fb) +
                ") " + bad);
    }
    if (platform::Error err = (*it)->Close(); err)
      run_.Fail("closing a filtered iterator: " + err.Message());
  }

  // Set while a snapshot's reads are checked: what a failed step of a walk gives again on the
  // same iterator and on a new one at the snapshot, what Get reads there of the key expected,
  // and the LSM.
  std::function<std::string(varnel::Iterator*, const Reposition&, std::optional<uint32_t>)>
      explain_;
  Run& run_;
  const int id_;
  uint64_t ingests_ = 0;
  std::mt19937_64 rng_;
  struct HeldSnapshot {
    // One of the two.
    std::unique_ptr<varnel::Snapshot> snap;
    std::unique_ptr<varnel::EventuallyFileOnlySnapshot> efos;
    uint32_t a = 0, b = 0;
    std::vector<Val> vals;
    std::vector<uint32_t> excises;  // each key's excises when taken
    int ttl = 0;
  } held_;
};

// Runs the workers until the run stops, or until deadline when one is given.
void RunWorkers(Run& run, uint64_t seed, std::optional<Clock::time_point> deadline) {
  // A store that completes no operation for a minute is stuck: its writers cannot be joined,
  // so the process ends here.
  std::jthread watchdog([&run](std::stop_token stop) {
    uint64_t last = run.ops.load();
    Clock::time_point since = Clock::now();
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const uint64_t now = run.ops.load(); now != last) {
        last = now;
        since = Clock::now();
      } else if (Clock::now() - since > std::chrono::seconds(60)) {
        fprintf(stderr, "stress: FAILED: no operation completed in 60 s: the store is stuck\n");
        fflush(nullptr);
        _exit(1);
      }
    }
  });
  std::vector<std::jthread> ts;
  for (int t = 0; t < run.flags.threads; t++) {
    ts.emplace_back([&run, seed, t] { Worker(run, t, seed * 1000003 + t).Loop(); });
  }
  if (deadline) {
    while (!run.stop.load() && Clock::now() < *deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.stop.store(true);
  }
}

// Whether a store of these options takes external tables: virtual tables need the format.
bool TakesExternalTables(const Flags& f, const RunOptions& ro) {
  return f.ingest && ro.format >= varnel::FormatMajorVersion::kVirtualTables;
}

// The remote storage as the stores of one fault round see it. A power loss ends the processes at
// once: the stores of the round go on running on the disk image left behind, but nothing they
// do after the cut may change the remote objects, which the next round still sees. Writes and
// deletions fail from the cut on.
class PowerFence final : public varnel::objstorage::remote::Storage {
 public:
  explicit PowerFence(std::shared_ptr<varnel::objstorage::remote::Storage> s) : s_(std::move(s)) {}
  void Cut() { cut_->store(true); }

  platform::Error Close() override { return {}; }
  platform::Result<std::unique_ptr<varnel::objstorage::remote::ObjectWriter>> CreateObject(
      const std::string& name) override {
    if (cut_->load()) return platform::Unexpected(Dead());
    auto w = s_->CreateObject(name);
    if (!w) return w;
    return std::unique_ptr<varnel::objstorage::remote::ObjectWriter>(
        std::make_unique<Writer>(std::move(*w), cut_));
  }
  platform::Error Delete(const std::string& name) override {
    return cut_->load() ? Dead() : s_->Delete(name);
  }
  bool IsNotExistError(const platform::Error& err) const override {
    return s_->IsNotExistError(err);
  }
  platform::Result<std::vector<std::string>> List(const std::string& prefix,
                                                  const std::string& delimiter) override {
    return s_->List(prefix, delimiter);
  }
  platform::Result<varnel::objstorage::remote::ReadObjectResult> ReadObject(
      varnel::base::Context* ctx, const std::string& name) override {
    return s_->ReadObject(ctx, name);
  }
  platform::Result<int64_t> Size(const std::string& name) override { return s_->Size(name); }

 private:
  static platform::Error Dead() { return platform::errors::New("stress: the power is off"); }
  // An object becomes visible when its writer closes, which the cut forbids as well.
  class Writer final : public varnel::objstorage::remote::ObjectWriter {
   public:
    Writer(std::unique_ptr<varnel::objstorage::remote::ObjectWriter> w,
           std::shared_ptr<std::atomic<bool>> cut)
        : w_(std::move(w)), cut_(std::move(cut)) {}
    platform::Error Write(std::string_view p) override {
      return cut_->load() ? Dead() : w_->Write(p);
    }
    platform::Error Close() override { return cut_->load() ? Dead() : w_->Close(); }

   private:
    std::unique_ptr<varnel::objstorage::remote::ObjectWriter> w_;
    std::shared_ptr<std::atomic<bool>> cut_;
  };
  std::shared_ptr<varnel::objstorage::remote::Storage> s_;
  std::shared_ptr<std::atomic<bool>> cut_ = std::make_shared<std::atomic<bool>>(false);
};

// remote: the remote storage of external tables, or null.
varnel::Options StoreOptions(
    const RunOptions& ro, std::shared_ptr<const varnel::base::Merger> merger,
    std::shared_ptr<varnel::objstorage::remote::Storage> remote = nullptr) {
  varnel::Options o;
  if (remote) {
    o.experimental.remote_storage = varnel::objstorage::remote::NewSingleStorageFactory(remote);
  }
  o.logger = &quiet_logger;
  o.merger = std::move(merger);
  o.mem_table_size = ro.mem_table_size;
  o.mem_table_stop_writes_threshold = ro.mem_table_stop_writes_threshold;
  o.l0_compaction_threshold = ro.l0_compaction_threshold;
  o.l0_stop_writes_threshold = ro.l0_stop_writes_threshold;
  o.lbase_max_bytes = ro.lbase_max_bytes;
  o.target_file_sizes[0] = ro.target_file_size;
  const int64_t concurrency = ro.compaction_concurrency;
  o.compaction_concurrency_range = [concurrency] {
    return std::pair<int64_t, int64_t>{1, concurrency};
  };
  o.format_major_version = ro.open_format;
  o.experimental.read_sampling_multiplier = ro.read_sampling_multiplier;
  if (ro.delete_only_excises) {
    o.experimental.enable_delete_only_compaction_excises = [] { return true; };
  }
  if (ro.ingest_split) o.experimental.ingest_split = [] { return true; };
  o.experimental.validate_on_ingest = ro.validate_on_ingest;
  o.block_property_collectors.push_back([] { return std::make_unique<KeyIntervalCollector>(); });
  varnel::LevelOptions& l0 = o.levels[0];
  l0.block_size = ro.block_size;
  l0.index_block_size = ro.index_block_size;
  const auto* profile = varnel::sstable::block::CompressionProfileByName(ro.compression);
  if (profile != nullptr) l0.compression = [profile] { return profile; };
  if (ro.bloom_bits > 0)
    l0.filter_policy = std::make_shared<varnel::bloom::FilterPolicy>(ro.bloom_bits);
  if (ro.blob_minimum_size > 0) {
    o.experimental.value_separation_policy = [min = ro.blob_minimum_size,
                                              depth = ro.blob_max_depth] {
      varnel::ValueSeparationPolicy p;
      p.enabled = true;
      p.minimum_size = min;
      p.max_blob_reference_depth = depth;
      p.target_garbage_ratio = 0.2;
      return p;
    };
  }
  return o;
}

struct Summary {
  uint64_t crashes = 0;
  uint64_t failed_opens = 0;  // opens that met an injected fault and reported it
};

int Finish(const Flags& f, ExpectedState& st, const Summary& sum, uint64_t failures) {
  Header& h = st.header();
  printf(
      "stress: mode %s, seed %llu: operations %llu, verified keys %llu, crashes %llu, opens "
      "%llu, failed opens reported %llu, flushes %llu, compactions %llu, ingestions %llu, "
      "external ingestions %llu, downloads %llu, excises %llu, checkpoints %llu, ratchets %llu "
      "(format %s), read compactions %llu, delete-only compactions %llu (excising %llu), "
      "shared ingestions %llu, ingest splits %llu, validated ingested tables %llu, failures "
      "%llu, lost %llu\n",
      f.mode.c_str(), static_cast<unsigned long long>(f.seed),
      static_cast<unsigned long long>(h.ops.load()),
      static_cast<unsigned long long>(h.verified.load()),
      static_cast<unsigned long long>(sum.crashes), static_cast<unsigned long long>(h.opens.load()),
      static_cast<unsigned long long>(sum.failed_opens),
      static_cast<unsigned long long>(h.flushes.load()),
      static_cast<unsigned long long>(h.compactions.load()),
      static_cast<unsigned long long>(h.ingests.load()),
      static_cast<unsigned long long>(h.external_ingests.load()),
      static_cast<unsigned long long>(h.downloads.load()),
      static_cast<unsigned long long>(h.excises.load()),
      static_cast<unsigned long long>(h.checkpoints.load()),
      static_cast<unsigned long long>(h.ratchets.load()),
      varnel::String(static_cast<varnel::FormatMajorVersion>(h.format.load())).c_str(),
      static_cast<unsigned long long>(h.read_compactions.load()),
      static_cast<unsigned long long>(h.delete_only_compactions.load()),
      static_cast<unsigned long long>(h.delete_only_excises.load()),
      static_cast<unsigned long long>(h.shared_ingests.load()),
      static_cast<unsigned long long>(h.ingest_splits.load()),
      static_cast<unsigned long long>(h.validated_tables.load()),
      static_cast<unsigned long long>(failures), static_cast<unsigned long long>(h.lost.load()));
  return h.lost.load() + failures > 0 ? 1 : 0;
}

// Opens the store, checks every key and closes it again; true when nothing was lost.
void CloseDonor(Run& run) {
  if (run.donor == nullptr) return;
  if (platform::Error err = std::exchange(run.donor, nullptr)->Close(); err) {
    run.Fail("closing the donor: " + err.Message());
  }
}

bool OpenAndVerify(Run& run, const std::string& dir, const varnel::Options& opts, bool close) {
  // Finished flushes and compactions count in the expected state, which survives the kills.
  varnel::Options o = opts;
  if (run.flags.storage_layers) {
    // The layers live as long as the engine's copy of the options: the spare layer stops its
    // fill when the last reference goes.
    auto base = o.fs ? o.fs : varnel::vfs::Default();
    auto spares = korvane::storage::WALSpares::New(
        base, dir, static_cast<int64_t>(run.ro.mem_table_size), nullptr);
    o.fs = std::make_shared<korvane::storage::PacedFS>(
        spares, std::make_shared<korvane::storage::Pacer>(64 << 20));
  }
  varnel::EventListener counts;
  Header* h = &run.st.header();
  counts.compaction_end = [h](const varnel::CompactionInfo& i) {
    if (i.err) return;
    h->compactions.fetch_add(1, std::memory_order_relaxed);
    if (i.reason == "read") h->read_compactions.fetch_add(1, std::memory_order_relaxed);
    if (i.reason == "delete-only")
      h->delete_only_compactions.fetch_add(1, std::memory_order_relaxed);
    const bool excised =
        std::any_of(i.annotations.begin(), i.annotations.end(),
                    [](const std::string& a) { return a.starts_with("(excised: "); });
    if (excised) h->delete_only_excises.fetch_add(1, std::memory_order_relaxed);
  };
  counts.table_validated = [h](const varnel::TableValidatedInfo&) {
    h->validated_tables.fetch_add(1, std::memory_order_relaxed);
  };
  // An ingestion's event lists the ingested tables first, then the remainders of the tables it
  // cut: with no excise span every remainder comes from a split. A queued ingestion places its
  // tables when its flushable is flushed, so its tables are remembered until then.
  auto queued = std::make_shared<QueuedIngests>();
  counts.table_ingested = [h, queued](const varnel::TableIngestInfo& i) {
    if (!ingest_call.active || i.err) return;
    if (i.flushable) {
      std::lock_guard l(queued->mu);
      for (const auto& t : i.tables) queued->excise[uint64_t(t.info.file_num)] = ingest_call.excise;
    } else if (!ingest_call.excise && i.tables.size() > ingest_call.tables) {
      h->ingest_splits.fetch_add(1, std::memory_order_relaxed);
    }
  };
  counts.flush_end = [h, queued](const varnel::FlushInfo& i) {
    if (i.err) return;
    h->flushes.fetch_add(1, std::memory_order_relaxed);
    if (!i.ingest || i.input == 0) return;
    bool plain = false, excise = false;
    {
      std::lock_guard l(queued->mu);
      for (const varnel::TableInfo& t : i.output) {
        auto at = queued->excise.find(uint64_t(t.file_num));
        if (at == queued->excise.end()) continue;
        (at->second ? excise : plain) = true;
        queued->excise.erase(at);
      }
    }
    if (plain && !excise && i.output.size() > static_cast<size_t>(i.input)) {
      h->ingest_splits.fetch_add(1, std::memory_order_relaxed);
    }
  };
  o.AddEventListener(counts);
  varnel::Result<varnel::DB*> db = varnel::Open(dir, &o);
  if (!db) {
    run.Fail("open: " + db.error().Message());
    return false;
  }
  run.db = *db;
  run.store_options = opts;
  run.fs = o.fs ? o.fs : varnel::vfs::Default();
  if (!run.donor_dir.empty()) {
    // Shared objects carry the names of the stores that made and hold them.
    auto* impl = static_cast<varnel::DBImpl*>(run.db);
    if (platform::Error err = impl->obj_provider->SetCreatorID(varnel::objstorage::CreatorID{1});
        err) {
      run.Fail("setting the store's creator ID: " + err.Message());
      return false;
    }
    varnel::Options d = opts;
    d.experimental.create_on_shared = varnel::objstorage::remote::CreateOnSharedStrategy::kAll;
    d.experimental.validate_on_ingest = false;
    d.format_major_version = run.ro.format;
    varnel::Result<varnel::DB*> donor = varnel::Open(run.donor_dir, &d);
    if (!donor) {
      run.Fail("opening the donor: " + donor.error().Message());
      return false;
    }
    run.donor = *donor;
    if (platform::Error err = static_cast<varnel::DBImpl*>(run.donor)->obj_provider->SetCreatorID(
            varnel::objstorage::CreatorID{2});
        err) {
      run.Fail("setting the donor's creator ID: " + err.Message());
      return false;
    }
  }
  if (!run.ingest_dir.empty()) {
    if (platform::Error err = run.fs->MkdirAll(run.ingest_dir, 0700); err) {
      run.Fail("creating " + run.ingest_dir + ": " + err.Message());
    }
  }
  run.st.header().opens.fetch_add(1);
  if (const uint64_t floor = run.st.header().format.load();
      static_cast<uint64_t>(run.db->FormatMajorVersion()) < floor) {
    run.Fail("the store opened at format major version " +
             varnel::String(run.db->FormatMajorVersion()) + ", below " +
             varnel::String(static_cast<varnel::FormatMajorVersion>(floor)) +
             " that a ratchet reached before");
  }
  const bool ok = Verify(run) == 0;
  if (close) {
    if (platform::Error err = std::exchange(run.db, nullptr)->Close(); err) {
      run.Fail("close: " + err.Message());
    }
    CloseDonor(run);
  }
  return ok;
}

int Plain(const Flags& f, const RunOptions& ro, const std::string& dir) {
  auto st = ExpectedState::Open("", f.keys, f.seed);
  if (!st) return fprintf(stderr, "stress: %s\n", st.error().Message().c_str()), 1;
  auto merger = NewSumMerger(ro.max_pad);
  std::shared_ptr<varnel::objstorage::remote::Storage> remote;
  if (TakesExternalTables(f, ro)) remote = varnel::objstorage::remote::NewInMem();
  varnel::Options o = StoreOptions(ro, merger, remote);
  Run run(f, ro, **st, merger);
  // A new store holds no range keys.
  for (RangeKeys& m : run.range_keys) m.known = true;
  run.checkpoint_dir = dir + ".checkpoint";
  run.ingest_dir = dir + ".ingest";
  run.remote = remote;
  if (remote && ro.shared_ingest) run.donor_dir = dir + ".donor";
  if (OpenAndVerify(run, dir, o, false)) {
    RunWorkers(run, f.seed,
               Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(f.duration)));
    // Once before the close, so that a loss tells the live store from its replay.
    Verify(run);
    if (platform::Error err = std::exchange(run.db, nullptr)->Close(); err) {
      run.Fail("close: " + err.Message());
    }
    CloseDonor(run);
    Run again(f, ro, **st, merger);
    again.remote = remote;
    again.donor_dir = run.donor_dir;
    OpenAndVerify(again, dir, o, true);
    run.failures += again.failures.load();
  }
  return Finish(f, **st, Summary{}, run.failures.load());
}

// The child of one crash cycle: open, check, run until killed. Exits 1 on a failure.
[[noreturn]] void CrashChild(const Flags& f, const RunOptions& ro, const std::string& dir,
                             uint64_t cycle) {
  auto st = ExpectedState::Open(dir + "/expected", f.keys, f.seed);
  if (!st) _exit(2);
  auto merger = NewSumMerger(ro.max_pad);
  // The objects outlive the process, as remote storage does.
  std::shared_ptr<varnel::objstorage::remote::Storage> remote;
  if (TakesExternalTables(f, ro)) {
    remote = varnel::objstorage::remote::NewLocalFS(varnel::vfs::Default(), dir + "/remote");
  }
  varnel::Options o = StoreOptions(ro, merger, remote);
  Run run(f, ro, **st, merger);
  run.checkpoint_dir = dir + "/checkpoint";
  run.ingest_dir = dir + "/ingest";
  run.remote = remote;
  run.object_prefix = std::to_string(cycle) + "-";
  if (remote && ro.shared_ingest) run.donor_dir = dir + "/donor";
  if (!OpenAndVerify(run, dir + "/db", o, false)) _exit(1);
  RunWorkers(run, f.seed + cycle * 7919, std::nullopt);
  // Only a failure stops the workers before the kill.
  _exit(1);
}

int Crash(const Flags& f, const RunOptions& ro, const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir + "/expected");
  std::filesystem::remove_all(dir + "/checkpoint");
  std::filesystem::remove_all(dir + "/ingest");
  std::filesystem::remove_all(dir + "/db");
  std::filesystem::remove_all(dir + "/donor");
  std::filesystem::remove_all(dir + "/remote");
  std::filesystem::create_directories(dir + "/remote");
  std::mt19937_64 rng(f.seed ^ 0xc4a5);
  Summary sum;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(f.duration));
  uint64_t failures = 0;
  // The parent reads the children's counters for its progress lines.
  auto st = ExpectedState::Open(dir + "/expected", f.keys, f.seed);
  if (!st) return fprintf(stderr, "stress: %s\n", st.error().Message().c_str()), 1;
  Clock::time_point next_progress = Clock::now() + std::chrono::seconds(30);
  for (int c = 0; c < f.kills && Clock::now() < end; c++) {
    if (Clock::now() >= next_progress) {
      next_progress += std::chrono::seconds(30);
      const Header& h = (*st)->header();
      fprintf(stderr, "stress: %d kills, operations %llu, verified keys %llu, lost %llu\n", c,
              static_cast<unsigned long long>(h.ops.load()),
              static_cast<unsigned long long>(h.verified.load()),
              static_cast<unsigned long long>(h.lost.load()));
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return perror("fork"), 1;
    if (pid == 0) CrashChild(f, ro, dir, static_cast<uint64_t>(c));
    const int ms = 1 + static_cast<int>(rng() % static_cast<uint64_t>(f.max_kill_ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) {
      fprintf(stderr, "stress: cycle %d: the child stopped by itself (status %d)\n", c,
              WEXITSTATUS(status));
      failures++;
      break;
    }
    sum.crashes++;
  }
  auto merger = NewSumMerger(ro.max_pad);
  std::shared_ptr<varnel::objstorage::remote::Storage> remote;
  if (TakesExternalTables(f, ro)) {
    remote = varnel::objstorage::remote::NewLocalFS(varnel::vfs::Default(), dir + "/remote");
  }
  varnel::Options o = StoreOptions(ro, merger, remote);
  Run run(f, ro, **st, merger);
  if (remote && ro.shared_ingest) run.donor_dir = dir + "/donor";
  OpenAndVerify(run, dir + "/db", o, true);
  return Finish(f, **st, sum, failures + run.failures.load());
}

int Fault(const Flags& f, const RunOptions& ro) {
  namespace vt = varnel::vfs::vfstest;
  auto st = ExpectedState::Open("", f.keys, f.seed);
  if (!st) return fprintf(stderr, "stress: %s\n", st.error().Message().c_str()), 1;
  auto merger = NewSumMerger(ro.max_pad);
  std::shared_ptr<vt::MemFS> fs = vt::MemFS::New();
  // Remote objects are not on the disk that loses power.
  std::shared_ptr<varnel::objstorage::remote::Storage> remote;
  if (TakesExternalTables(f, ro)) remote = varnel::objstorage::remote::NewInMem();
  std::mt19937_64 rng(f.seed ^ 0xfa017);
  Summary sum;
  uint64_t failures = 0;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(f.duration));
  // Faults that an open meets and must return: reading the logs back, the OPTIONS file and
  // its temporary file, the lock. A failing MANIFEST or log write stops the process by design,
  // so those files are left alone.
  struct OpenFault {
    vt::Op op;
    const char* path;
  };
  static constexpr OpenFault kOpenFaults[] = {
      {vt::Op::kOpen, "*.log"},
      {vt::Op::kRead, "*.log"},
      {vt::Op::kCreate, "*temporary*"},
      {vt::Op::kWrite, "*temporary*"},
      {vt::Op::kSync, "*temporary*"},
      {vt::Op::kRename, "*temporary*"},
      {vt::Op::kLock, "*"},
      {vt::Op::kOpen, "*MANIFEST-*"},
      {vt::Op::kRead, "*MANIFEST-*"},
      {vt::Op::kOpen, "*OPTIONS-*"},
  };
  for (uint64_t round = 0; failures == 0 && (round == 0 || Clock::now() < end); round++) {
    std::shared_ptr<PowerFence> fence = remote ? std::make_shared<PowerFence>(remote) : nullptr;
    varnel::Options o = StoreOptions(ro, merger, fence);
    o.fs = fs;
    Run run(f, ro, **st, merger);
    run.checkpoint_dir = "/checkpoint";
    run.ingest_dir = "/ingest";
    run.remote = fence;
    run.object_prefix = std::to_string(round) + "-";
    // The donor lives on the same disk, so its power losses are the store's.
    if (remote && ro.shared_ingest) run.donor_dir = "/donor";
    if (rng() % 2 == 0) {
      const OpenFault& fault = kOpenFaults[rng() % std::size(kOpenFaults)];
      vt::Rule rule{.op = fault.op,
                    .effect = rng() % 2 ? vt::Effect::kEIO : vt::Effect::kENOSPC,
                    .path = fault.path,
                    .nth = 1 + static_cast<int>(rng() % 3)};
      fs->Inject(rule);
      varnel::Result<varnel::DB*> db = varnel::Open("/db", &o);
      fs->ClearAll();
      if (!db) {
        sum.failed_opens++;
      } else if (platform::Error err = (*db)->Close(); err) {
        run.Fail("close after an open that met no fault: " + err.Message());
      }
    }
    if (!OpenAndVerify(run, "/db", o, false)) {
      failures += run.failures.load() + 1;
      if (run.db != nullptr) (void)std::exchange(run.db, nullptr)->Close();
      CloseDonor(run);
      break;
    }
    const auto ms = std::chrono::milliseconds(20 + rng() % 400);
    std::jthread stopper([&run, ms] {
      std::this_thread::sleep_for(ms);
      run.crashed.store(true);
    });
    const bool power_loss = rng() % 3 != 0;
    std::shared_ptr<vt::MemFS> after;
    if (power_loss) {
      std::jthread crasher([&] {
        while (!run.crashed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fence) fence->Cut();
        after = fs->Crash(vt::CrashOptions{.seed = rng(), .reorder_entries = rng() % 2 == 0});
        run.stop.store(true);
      });
      RunWorkers(run, f.seed + round * 7919, std::nullopt);
    } else {
      RunWorkers(run, f.seed + round * 7919, Clock::now() + ms);
      run.crashed.store(true);
    }
    stopper.join();
    if (platform::Error err = std::exchange(run.db, nullptr)->Close(); err) {
      run.Fail("close: " + err.Message());
    }
    CloseDonor(run);
    failures += run.failures.load();
    if (power_loss) {
      fs = after;
      sum.crashes++;
    }
    if (trace_file != nullptr)
      fprintf(trace_file, "round %llu ends in %s\n", static_cast<unsigned long long>(round),
              power_loss ? "a power loss" : "a close");
  }
  if (failures > 0) return Finish(f, **st, sum, failures);
  Run last(f, ro, **st, merger);
  varnel::Options o = StoreOptions(ro, merger, remote);
  o.fs = fs;
  OpenAndVerify(last, "/db", o, true);
  return Finish(f, **st, sum, failures + last.failures.load());
}

bool ParseFlag(const std::string& a, const char* name, std::string* out) {
  const std::string p = std::string("--") + name + "=";
  if (a.rfind(p, 0) != 0) return false;
  *out = a.substr(p.size());
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  Flags f;
  f.seed = static_cast<uint64_t>(time(nullptr));
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    std::string v;
    if (ParseFlag(a, "mode", &v) && (v == "plain" || v == "crash" || v == "fault")) {
      f.mode = v;
    } else if (ParseFlag(a, "seed", &v)) {
      f.seed = strtoull(v.c_str(), nullptr, 10);
    } else if (ParseFlag(a, "threads", &v) && atoi(v.c_str()) > 0) {
      f.threads = atoi(v.c_str());
    } else if (ParseFlag(a, "keys", &v) && atoi(v.c_str()) > 0) {
      f.keys = static_cast<uint32_t>(atoi(v.c_str()));
    } else if (ParseFlag(a, "duration", &v) && atof(v.c_str()) > 0) {
      f.duration = atof(v.c_str());
    } else if (ParseFlag(a, "kills", &v) && atoi(v.c_str()) >= 0) {
      f.kills = atoi(v.c_str());
    } else if (ParseFlag(a, "max_kill_ms", &v) && atoi(v.c_str()) > 0) {
      f.max_kill_ms = atoi(v.c_str());
    } else if (ParseFlag(a, "dir", &v)) {
      f.dir = v;
    } else if (ParseFlag(a, "trace", &v)) {
      f.trace = v;
    } else if (ParseFlag(a, "checkpoints", &v) && (v == "true" || v == "false")) {
      f.checkpoints = v == "true";
    } else if (ParseFlag(a, "ingest", &v) && (v == "true" || v == "false")) {
      f.ingest = v == "true";
    } else if (ParseFlag(a, "value_separation", &v) && (v == "true" || v == "false")) {
      f.value_separation = v == "true";
    } else if (ParseFlag(a, "check_levels", &v) && (v == "true" || v == "false")) {
      f.check_levels = v == "true";
    } else if (ParseFlag(a, "storage_layers", &v) && (v == "true" || v == "false")) {
      f.storage_layers = v == "true";
    } else if (ParseFlag(a, "layer", &v) && (v == "store" || v == "records")) {
      f.layer = v;
    } else if (ParseFlag(a, "reopen_every", &v) && atof(v.c_str()) > 0) {
      f.reopen_every = atof(v.c_str());
    } else {
      fprintf(stderr,
              "usage: %s [--mode=plain|crash|fault] [--seed=S] [--threads=N (4)] [--keys=N "
              "(2000)] [--duration=SECONDS (10)] [--kills=N (100)] [--max_kill_ms=MS (400)] "
              "[--dir=DIR] [--trace=FILE] [--checkpoints=true|false (true)] "
              "[--ingest=true|false (true)] [--value_separation=true|false (false)] "
              "[--check_levels=true|false (false)] [--storage_layers=true|false (false)] "
              "[--layer=store|records (store)] [--reopen_every=SECONDS (5)]\n",
              argv[0]);
      return 2;
    }
  }
  if (f.layer == "records") {
    if (f.mode != "plain") {
      fprintf(stderr, "stress: the record layer runs in plain mode only\n");
      return 2;
    }
    RecordsFlags rf;
    rf.seed = f.seed;
    rf.threads = f.threads;
    rf.keys = f.keys;
    rf.duration = f.duration;
    rf.reopen_every = f.reopen_every;
    rf.dir = f.dir.empty() ? bench::MakeTempDir("stress-records") : f.dir;
    if (rf.dir.empty()) return 1;
    printf("stress: layer records, seed %llu, threads %d, records %u\n",
           static_cast<unsigned long long>(f.seed), f.threads, f.keys);
    fflush(stdout);
    const int rc = RunRecords(rf);
    if (f.dir.empty() && rc == 0) std::filesystem::remove_all(rf.dir);
    return rc;
  }
  const RunOptions ro(f.seed, f.value_separation);
  printf("stress: mode %s, seed %llu, threads %d, keys %u: %s\n", f.mode.c_str(),
         static_cast<unsigned long long>(f.seed), f.threads, f.keys, ro.Describe().c_str());
  fflush(stdout);
  if (!f.trace.empty() && (trace_file = fopen(f.trace.c_str(), "w")) == nullptr) {
    return perror(f.trace.c_str()), 1;
  }
  if (f.mode == "fault") return Fault(f, ro);
  bool own_dir = f.dir.empty();
  std::string dir = f.dir;
  if (own_dir) {
    dir = bench::MakeTempDir("stress");
    if (dir.empty()) return 1;
  }
  const int rc = f.mode == "crash" ? Crash(f, ro, dir) : Plain(f, ro, dir + "/db");
  if (own_dir && rc == 0) std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace stress

int main(int argc, char** argv) {
  // A panic of the store (on any of its threads or the workers') names itself before the abort.
  bench::NamePanicsOnTerminate("stress: FAILED: panic");
  return stress::Main(argc, argv);
}
