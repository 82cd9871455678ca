// varnel behind db_bench's engine interface. Writes only for now: reads and scans report that
// they are not available yet.
#include <filesystem>

#include "bench/db_bench_engine.h"
#include "varnel/batch.h"
#include "varnel/db.h"
#include "varnel/options.h"

namespace dbbench {

namespace {

class VarnelEngine final : public Engine {
 public:
  VarnelEngine(const Settings& s, std::string dir) : s_(s), dir_(std::move(dir)) {}
  ~VarnelEngine() override { (void)Close(); }

  const char* Name() const override { return "varnel"; }
  std::string Describe() const override {
    return "memtable " + std::to_string(s_.write_buffer_size) + " B, WAL on, log recycling on";
  }
  bool IsOpen() const override { return db_ != nullptr; }
  std::string Reopen(bool fresh) override {
    if (std::string err = Close(); !err.empty()) return err;
    if (fresh) std::filesystem::remove_all(dir_);
    varnel::Options o;
    o.mem_table_size = s_.write_buffer_size;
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
  std::string Get(const std::string&, std::string*, bool*) override { return kNoReads; }
  std::string SeekAndNext(const std::string&, int, int64_t*, int64_t*) override { return kNoReads; }
  std::string Scan(bool, const ScanFn&) override { return kNoReads; }
  void WaitIdle(int) override {}
  std::string Close() override {
    if (db_ == nullptr) return "";
    platform::Error err = std::exchange(db_, nullptr)->Close();
    return err ? err.Message() : "";
  }

 private:
  static constexpr const char* kNoReads = "reads are not wired into the store yet";
  Settings s_;
  std::string dir_;
  varnel::base::NoopLoggerAndTracer quiet_;
  varnel::DB* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> NewVarnelEngine(const Settings& s, const std::string& dir) {
  return std::make_unique<VarnelEngine>(s, dir);
}

}  // namespace dbbench
