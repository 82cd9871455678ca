// The two peer libraries behind db_bench's engine interface (benchmarks only).
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bench/db_bench_engine.h"

namespace dbbench {
namespace {

// The bytes of a batch's log record, its header left out.
uint64_t BatchBytes(const rocksdb::WriteBatch& b) { return b.GetDataSize(); }
// The two overloads give the template one name for a size that each library reports through a
// different call.
uint64_t BatchBytes(const leveldb::WriteBatch& b) { return b.ApproximateSize(); }

// What both peers share: the same calls under two namespaces. Lib names one of them through
// its types; a subclass sets the options and says how to tell that background work is done.
template <class Lib>
class PeerEngine : public Engine {
 public:
  bool IsOpen() const override { return db_ != nullptr; }

  // The old handle is closed before the files are touched, since both libraries lock the directory
  // while a store is open. A failed Close returns before anything is removed. A failed open leaves
  // db_ null, so IsOpen stays false.
  std::string Reopen(bool fresh) override {
    if (std::string err = Close(); !err.empty()) return err;
    if (fresh) std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    typename Lib::DB* db = nullptr;
    typename Lib::Status st = Lib::DB::Open(opts_, dir_, &db);
    if (!st.ok()) return st.ToString();
    // Open hands back a raw pointer that the caller owns; db_ takes it over.
    db_.reset(db);
    // Restarts with the open, as the libraries' own table statistics do, so WrittenBytes can add
    // the two.
    log_bytes_ = 0;
    return "";
  }

  // Safe to run from several threads: the batch and options are local, and log_bytes_ is atomic.
  // For a 16-byte key and a 100-byte value the batch holds 12 bytes of header, a type byte, two
  // length bytes and 116 bytes of data, 131 in all, counted as 138 with the record header.
  std::string Write(const KVs& kvs, bool sync) override {
    typename Lib::WriteOptions wo;
    wo.sync = sync;
    // A batch even for one write, as the peers' own Put makes.
    typename Lib::WriteBatch b;
    // Put copies the bytes, so the views in kvs need to live only until this call returns. The
    // cast fits both libraries: RocksDB's Put returns a status, LevelDB's returns nothing.
    for (auto& [k, v] : kvs) (void)b.Put(k, Slice(v));
    // The batch is one log record behind a 7-byte header.
    log_bytes_.fetch_add(BatchBytes(b) + 7, std::memory_order_relaxed);
    return Str(db_->Write(wo, &b));
  }

  std::string Get(const std::string& key, std::string* value, bool* found) override {
    typename Lib::Status st = db_->Get(ReadOpts(), key, value);
    *found = st.ok();
    // A missing key is a normal outcome: found is false and the error text stays empty.
    return st.ok() || st.IsNotFound() ? "" : st.ToString();
  }

  std::string SeekAndNext(const std::string& key, int nexts, int64_t* found,
                          int64_t* bytes) override {
    std::unique_ptr<typename Lib::Iterator> it(db_->NewIterator(ReadOpts()));
    it->Seek(key);
    // The entry sought counts too, so up to nexts + 1 entries are added: nexts = 10 gives 11 when
    // the store has that many left. found and bytes are added to, not reset, so the caller sets
    // their starting values.
    for (int i = 0; i <= nexts && it->Valid(); i++, it->Next()) {
      ++*found;
      *bytes += static_cast<int64_t>(it->key().size() + it->value().size());
    }
    // Valid turns false both at the end of the keys and on a read error; only the status tells
    // them apart.
    return Str(it->status());
  }

  // The views given to fn point into the iterator's current entry and go stale when it moves, so
  // fn must copy what it keeps.
  std::string Scan(bool reverse, const ScanFn& fn) override {
    std::unique_ptr<typename Lib::Iterator> it(db_->NewIterator(ReadOpts()));
    if (reverse) {
      for (it->SeekToLast(); it->Valid(); it->Prev()) fn(View(it->key()), View(it->value()));
    } else {
      for (it->SeekToFirst(); it->Valid(); it->Next()) fn(View(it->key()), View(it->value()));
    }
    return Str(it->status());
  }

 protected:
  PeerEngine(const Settings& s, std::string dir) : s_(s), dir_(std::move(dir)) {}

  // Set explicitly because the libraries' defaults differ: RocksDB verifies checksums on reads,
  // LevelDB does not.
  typename Lib::ReadOptions ReadOpts() const {
    typename Lib::ReadOptions ro;
    ro.verify_checksums = s_.verify_checksums;
    return ro;
  }

  // Inside the class the plain name Slice means this function, so the type is written as
  // Lib::Slice. Both conversions borrow the bytes and copy nothing.
  static typename Lib::Slice Slice(std::string_view v) { return {v.data(), v.size()}; }
  static std::string_view View(const typename Lib::Slice& s) { return {s.data(), s.size()}; }
  static std::string Str(const typename Lib::Status& st) { return st.ok() ? "" : st.ToString(); }

  Settings s_;
  std::string dir_;
  // Filled once by the subclass constructor and used again by each Reopen, so the same block cache
  // object serves every open.
  typename Lib::Options opts_;
  // Null until Reopen succeeds and again after Close. The reads, writes and property calls use it
  // without a check, so they need an open store.
  std::unique_ptr<typename Lib::DB> db_;
  std::atomic<uint64_t> log_bytes_{0};  // since the open
};

// Never instantiated: it only carries types. LevelDBLib must offer the same aliases, or PeerEngine
// does not compile for it.
struct RocksDBLib {
  using DB = rocksdb::DB;
  using Options = rocksdb::Options;
  using ReadOptions = rocksdb::ReadOptions;
  using WriteOptions = rocksdb::WriteOptions;
  using WriteBatch = rocksdb::WriteBatch;
  using Iterator = rocksdb::Iterator;
  using Slice = rocksdb::Slice;
  using Status = rocksdb::Status;
};

struct LevelDBLib {
  using DB = leveldb::DB;
  using Options = leveldb::Options;
  using ReadOptions = leveldb::ReadOptions;
  using WriteOptions = leveldb::WriteOptions;
  using WriteBatch = leveldb::WriteBatch;
  using Iterator = leveldb::Iterator;
  using Slice = leveldb::Slice;
  using Status = leveldb::Status;
};

class RocksDBEngine final : public PeerEngine<RocksDBLib> {
 public:
  // manual_wal_flush: an unsynced write is acknowledged once its record is in the log's
  // buffer, as varnel's is, instead of after a write(2).
  RocksDBEngine(const Settings& s, std::string dir, bool manual_wal_flush)
      : PeerEngine(s, std::move(dir)), manual_wal_flush_(manual_wal_flush) {
    opts_.manual_wal_flush = manual_wal_flush;
    rocksdb::BlockBasedTableOptions t;
    t.block_cache = rocksdb::NewLRUCache(s.cache_size);
    t.block_size = static_cast<size_t>(s.block_size);
    // With bloom_bits at 0 the policy stays null and tables are written without filters.
    if (s.bloom_bits > 0) t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(s.bloom_bits));
    opts_.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    opts_.create_if_missing = true;
    opts_.write_buffer_size = s.write_buffer_size;
    opts_.avoid_flush_during_recovery = !s.replay_flush;
    opts_.max_write_buffer_number = s.max_write_buffer_number;
    opts_.level0_file_num_compaction_trigger = s.l0_compaction_trigger;
    // Its slowdown trigger (20 by default) would lie beyond the stop.
    opts_.level0_slowdown_writes_trigger = s.l0_stop_writes_trigger;
    opts_.level0_stop_writes_trigger = s.l0_stop_writes_trigger;
    opts_.max_bytes_for_level_base = s.max_bytes_for_level_base;
    // The same ratio between levels that LevelDB has built in.
    opts_.max_bytes_for_level_multiplier = 10;
    opts_.target_file_size_base = s.target_file_size_base;
    opts_.max_background_compactions = s.max_background_compactions;
    opts_.max_background_flushes = 1;
    // Any name other than these two, "none" included, turns compression off.
    opts_.compression = s.compression == "snappy" ? rocksdb::kSnappyCompression
                        : s.compression == "zstd" ? rocksdb::kZSTD
                                                  : rocksdb::kNoCompression;
  }
  // Closing has to happen here: once the base destructor runs, this class's Close can no longer be
  // reached.
  ~RocksDBEngine() override { (void)Close(); }

  const char* Name() const override { return manual_wal_flush_ ? "rocksdb-mf" : "rocksdb"; }
  std::string Describe() const override {
    return std::string(
               "the shared settings, LRU block cache, one flush thread, slowdown at the "
               "stop trigger, log recycling off (its default), ") +
           (s_.replay_flush ? "" : "replayed logs stay in memtables, ") +
           (s_.verify_checksums ? "" : "block checksums unchecked, ") +
           (manual_wal_flush_
                ? "manual_wal_flush: an unsynced write is acknowledged once its record is in "
                  "the log's buffer, "
                : "an unsynced write is acknowledged after a write(2) of its record, ") +
           "other settings its defaults";
  }

  // Polls every 100 ms. Some of the four properties are counts and some are 0-or-1 flags, but
  // adding them works because only a sum of zero matters. The deadline is tested before each poll,
  // so max_seconds = 0 returns false without looking.
  bool WaitIdle(int max_seconds) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      uint64_t pending = 0, running = 0, flushes = 0, flush_pending = 0;
      db_->GetIntProperty("rocksdb.compaction-pending", &pending);
      db_->GetIntProperty("rocksdb.num-running-compactions", &running);
      db_->GetIntProperty("rocksdb.num-running-flushes", &flushes);
      db_->GetIntProperty("rocksdb.mem-table-flush-pending", &flush_pending);
      if (pending + running + flushes + flush_pending == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  int64_t L0Tables() override {
    std::string v;
    return db_->GetProperty("rocksdb.num-files-at-level0", &v) ? std::atoll(v.c_str()) : -1;
  }
  // Its compaction statistics count flushes as L0's writes.
  uint64_t WrittenBytes() override {
    std::map<std::string, std::string> stats;
    double gb = 0;
    // The statistic is text in units of 2^30 bytes: "0.5" adds 536870912. If it is absent, gb
    // stays 0 and only the log bytes are returned.
    if (db_->GetMapProperty(rocksdb::DB::Properties::kCFStats, &stats)) {
      if (auto it = stats.find("compaction.Sum.WriteGB"); it != stats.end()) {
        gb = std::atof(it->second.c_str());
      }
    }
    return log_bytes_.load() + static_cast<uint64_t>(gb * (1 << 30));
  }

  std::string CompactAll() override {
    rocksdb::CompactRangeOptions o;
    // Without kForce, RocksDB may leave tables already in the bottommost level as they are;
    // forcing it rewrites them too. The null bounds below cover the whole key range.
    o.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    return Str(db_->CompactRange(o, nullptr, nullptr));
  }

  std::string Close() override {
    if (db_ == nullptr) return "";
    // A manually flushed log keeps unsynced records in its buffer until asked.
    rocksdb::Status st = manual_wal_flush_ ? db_->FlushWAL(false) : rocksdb::Status::OK();
    // Close runs even if the log flush failed, and the first error is the one reported. db_ is
    // then dropped either way, so a later Close, such as the destructor's, finds null and does
    // nothing.
    if (rocksdb::Status c = db_->Close(); st.ok()) st = c;
    db_.reset();
    return Str(st);
  }

 private:
  bool manual_wal_flush_;
};

class LevelDBEngine final : public PeerEngine<LevelDBLib> {
 public:
  LevelDBEngine(const Settings& s, std::string dir) : PeerEngine(s, std::move(dir)) {
    cache_.reset(leveldb::NewLRUCache(s.cache_size));
    if (s.bloom_bits > 0) filter_.reset(leveldb::NewBloomFilterPolicy(s.bloom_bits));
    opts_.create_if_missing = true;
    opts_.write_buffer_size = s.write_buffer_size;
    // LevelDB's options hold raw pointers and take no ownership, so cache_ and filter_ must
    // outlive every open store. With bloom_bits at 0 filter_ is null, which means no filters.
    opts_.block_cache = cache_.get();
    opts_.filter_policy = filter_.get();
    opts_.block_size = static_cast<size_t>(s.block_size);
    opts_.reuse_logs = !s.replay_flush;
    opts_.max_file_size = s.target_file_size_base;
    // It has no zstd: snappy stands in.
    opts_.compression =
        s.compression == "none" ? leveldb::kNoCompression : leveldb::kSnappyCompression;
  }
  // db_ belongs to the base class and would be destroyed after cache_ and filter_, which the store
  // still uses. Closing here puts the order right.
  ~LevelDBEngine() override { (void)Close(); }

  const char* Name() const override { return "leveldb"; }
  std::string Describe() const override {
    std::string d =
        "an unsynced write is acknowledged after a write(2) of its record; one memtable and one "
        "background compaction, fixed L0 triggers 4/8/12 and 10 MiB level "
        "base; the shared table size";
    if (!s_.replay_flush) d += ", the last replayed log kept (reuse_logs)";
    if (s_.compression == "zstd") d += ", snappy instead of zstd (it has no zstd)";
    d += s_.verify_checksums ? ", block checksums checked on read" : ", block checksums unchecked";
    return d;
  }

  // It reports no pending work: wait until L0 is below its trigger and the tree stops changing.
  bool WaitIdle(int max_seconds) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    std::string last;
    int stable = 0;
    while (std::chrono::steady_clock::now() < deadline && stable < 3) {
      std::string l0, stats;
      db_->GetProperty("leveldb.num-files-at-level0", &l0);
      db_->GetProperty("leveldb.sstables", &stats);
      // Counts polls in a row that show the same table list with L0 below 4; any change, or a
      // fuller L0, starts over. The first poll has nothing to match, so a quiet store takes four
      // polls, about two seconds.
      stable = (stats == last && std::atoi(l0.c_str()) < 4) ? stable + 1 : 0;
      last = stats;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return stable >= 3;
  }

  int64_t L0Tables() override {
    std::string v;
    return db_->GetProperty("leveldb.num-files-at-level0", &v) ? std::atoll(v.c_str()) : -1;
  }
  // The last column of its level table ("Write(MB)", whole MB), memtable flushes included.
  uint64_t WrittenBytes() override {
    std::string stats;
    db_->GetProperty("leveldb.stats", &stats);
    std::istringstream in(stats);
    double mb = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream cols(line);
      int level;
      double files, size, secs, read, write;
      // Heading lines fail to parse as numbers and are skipped. A row reading 1 3 6 1 10 12 adds
      // its last value, 12, which becomes 12582912 bytes below.
      if (cols >> level >> files >> size >> secs >> read >> write) mb += write;
    }
    return log_bytes_.load() + static_cast<uint64_t>(mb * (1 << 20));
  }

  std::string CompactAll() override {
    // LevelDB's CompactRange returns nothing, so there is no error to pass on. Null bounds mean
    // the whole key range.
    db_->CompactRange(nullptr, nullptr);
    return "";
  }

  std::string Close() override {
    db_.reset();  // before the cache and filter it uses
    return "";
  }

 private:
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
};

}  // namespace

// The engine comes back closed; Reopen must succeed before it is read or written.
std::unique_ptr<Engine> NewRocksDBEngine(const Settings& s, const std::string& dir,
                                         bool manual_wal_flush) {
  return std::make_unique<RocksDBEngine>(s, dir, manual_wal_flush);
}

std::unique_ptr<Engine> NewLevelDBEngine(const Settings& s, const std::string& dir) {
  return std::make_unique<LevelDBEngine>(s, dir);
}

}  // namespace dbbench
