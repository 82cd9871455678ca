// varnel behind db_bench's engine interface.
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench/db_bench_engine.h"
#include "varnel/batch.h"
#include "varnel/bloom/bloom.h"
#include "varnel/db.h"
#include "varnel/errors.h"
#include "varnel/iterator.h"
#include "varnel/metrics.h"
#include "varnel/options.h"
#include "varnel/sstable/block/compressor.h"

namespace dbbench {

namespace {

class VarnelEngine final : public Engine {
 public:
  VarnelEngine(const Settings& s, std::string dir, const char* name)
      : s_(s), dir_(std::move(dir)), name_(name) {}
  ~VarnelEngine() override { (void)Close(); }

  const char* Name() const override { return name_; }
  std::string Describe() const override {
    std::string d =
        "the shared settings, the shared table size at every level; a block cache of the shared "
        "size plus its memtable budget (" +
        std::to_string(MemtableBudget() >> 20) +
        " MiB), since each memtable's arena is reserved from it; log recycling on; an unsynced "
        "write is acknowledged once its record is in the log's buffer";
    if (s_.index_block_size >= kOneLevelIndexBlockSize) {
      d += "; one-level indexes";
    } else if (s_.index_block_size > 0) {
      d += "; index blocks up to " + std::to_string(s_.index_block_size) + " bytes";
    }
    return d;
  }
  bool IsOpen() const override { return db_ != nullptr; }
  std::string Reopen(bool fresh) override {
    if (std::string err = Close(); !err.empty()) return err;
    if (fresh) std::filesystem::remove_all(dir_);
    varnel::Options o;
    o.mem_table_size = s_.write_buffer_size;
    o.mem_table_stop_writes_threshold = s_.max_write_buffer_number;
    o.l0_compaction_threshold = s_.l0_compaction_trigger;
    o.l0_stop_writes_threshold = s_.l0_stop_writes_trigger;
    o.lbase_max_bytes = static_cast<int64_t>(s_.max_bytes_for_level_base);
    // As the peers: one table size at every level, not one that doubles level by level.
    for (int64_t& size : o.target_file_sizes) size = static_cast<int64_t>(s_.target_file_size_base);
    const int64_t compactions = s_.max_background_compactions;
    o.compaction_concurrency_range = [compactions] {
      return std::pair<int64_t, int64_t>{1, compactions};
    };
    // The peers keep their memtables outside their block caches.
    o.cache_size = static_cast<int64_t>(s_.cache_size + MemtableBudget());
    // L1 and below take L0's table settings.
    varnel::LevelOptions& l0 = o.levels[0];
    l0.block_size = s_.block_size;
    if (s_.index_block_size > 0) l0.index_block_size = s_.index_block_size;
    const char* codec = s_.compression == "snappy" ? "Snappy"
                        : s_.compression == "zstd" ? "ZSTD"
                                                   : "NoCompression";
    if (const auto* p = varnel::sstable::block::CompressionProfileByName(codec); p != nullptr) {
      l0.compression = [p] { return p; };
    }
    if (s_.bloom_bits > 0) {
      l0.filter_policy = std::make_shared<varnel::bloom::FilterPolicy>(s_.bloom_bits);
    }
    o.logger = &quiet_;
    varnel::Result<varnel::DB*> db = varnel::Open(dir_, &o);
    if (!db) return db.error().Message();
    db_ = *db;
    return "";
  }
  std::string Write(const KVs& kvs, bool sync) override {
    varnel::Batch* b = db_->NewBatch();
    for (const auto& [k, v] : kvs) (void)b->Set(k, v);
    varnel::WriteOptions wo{.sync = sync};
    platform::Error err = db_->Apply(b, &wo);
    (void)b->Close();
    return err ? err.Message() : "";
  }
  std::string Get(const std::string& key, std::string* value, bool* found) override {
    std::unique_ptr<varnel::Iterator> closer;
    varnel::Result<std::string_view> v = db_->Get(key, &closer);
    *found = v.has_value();
    if (!v) {
      return platform::errors::Is(v.error(), varnel::ErrNotFound()) ? "" : v.error().Message();
    }
    value->assign(*v);
    platform::Error err = closer->Close();
    return err ? err.Message() : "";
  }
  std::string SeekAndNext(const std::string& key, int nexts, int64_t* found,
                          int64_t* bytes) override {
    varnel::Result<std::unique_ptr<varnel::Iterator>> it = db_->NewIter(nullptr);
    if (!it) return it.error().Message();
    varnel::Iterator& i = **it;
    bool ok = i.SeekGE(key);
    for (int n = 0; n <= nexts && ok; n++, ok = i.Next()) {
      ++*found;
      *bytes += static_cast<int64_t>(i.Key().size() + i.Value().size());
    }
    platform::Error err = i.Close();
    return err ? err.Message() : "";
  }
  std::string Scan(bool reverse, const ScanFn& fn) override {
    varnel::Result<std::unique_ptr<varnel::Iterator>> it = db_->NewIter(nullptr);
    if (!it) return it.error().Message();
    varnel::Iterator& i = **it;
    if (reverse) {
      for (bool ok = i.Last(); ok; ok = i.Prev()) fn(i.Key(), i.Value());
    } else {
      for (bool ok = i.First(); ok; ok = i.Next()) fn(i.Key(), i.Value());
    }
    platform::Error err = i.Close();
    return err ? err.Message() : "";
  }
  // Idle: nothing the store will do on its own, that is no flush or compaction running and no
  // level that the picker would compact, on two samples in a row. Queued memtables are not
  // work by themselves: a small one waits for more to flush with, and a due flush shows as
  // running as soon as it is due. Nor is the compaction debt, which counts L0 even below its
  // trigger. The last level's score is left out: it reaches 1 whenever that level outgrows its
  // target, as a store compacted into one level does, but no compaction ever starts from it.
  bool WaitIdle(int max_seconds) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    int idle = 0;
    while (idle < 2 && std::chrono::steady_clock::now() < deadline) {
      varnel::Metrics m = db_->Metrics();
      bool busy = m.flush.num_in_progress > 0 || m.compact.num_in_progress > 0;
      for (size_t l = 0; l + 1 < std::size(m.levels); l++) busy |= m.levels[l].score >= 1;
      idle = busy ? 0 : idle + 1;
      if (idle < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return idle >= 2;
  }
  std::string CompactAll() override {
    // Every key of the workloads sorts below this one.
    const std::string end(64, '\xff');
    platform::Error err = db_->Compact(nullptr, "", end, true);
    return err ? err.Message() : "";
  }
  uint64_t WrittenBytes() override {
    // The levels one by one: the metrics' total folds the log into the flushed bytes.
    varnel::Metrics m = db_->Metrics();
    uint64_t n = m.wal.bytes_written;
    for (const varnel::LevelMetrics& l : m.levels) {
      n += l.table_bytes_flushed + l.table_bytes_compacted + l.blob_bytes_flushed +
           l.blob_bytes_compacted;
    }
    return n;
  }
  int64_t L0Tables() override { return db_->Metrics().levels[0].tables_count; }
  int64_t L0Sublevels() override { return db_->Metrics().levels[0].sublevels; }
  std::string TraceLine() override {
    varnel::Metrics m = db_->Metrics();
    std::string out = "L0 " + std::to_string(m.levels[0].tables_count) + "/" +
                      std::to_string(m.levels[0].sublevels) + " score " +
                      std::to_string(m.levels[0].score).substr(0, 5) + " flushing " +
                      std::to_string(m.flush.num_in_progress) + " compacting " +
                      std::to_string(m.compact.num_in_progress) + " memtables " +
                      std::to_string(m.mem_table.count) + " levels";
    for (size_t l = 1; l < std::size(m.levels); l++) {
      out += " " + std::to_string(m.levels[l].tables_count);
    }
    return out;
  }
  std::string Close() override {
    if (db_ == nullptr) return "";
    platform::Error err = std::exchange(db_, nullptr)->Close();
    return err ? err.Message() : "";
  }

 private:
  uint64_t MemtableBudget() const {
    return s_.write_buffer_size * static_cast<uint64_t>(s_.max_write_buffer_number);
  }

  Settings s_;
  std::string dir_;
  const char* name_;
  varnel::base::NoopLoggerAndTracer quiet_;
  varnel::DB* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> NewVarnelEngine(const Settings& s, const std::string& dir,
                                        const char* name) {
  return std::make_unique<VarnelEngine>(s, dir, name);
}

}  // namespace dbbench
