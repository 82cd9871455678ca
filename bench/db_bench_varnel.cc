// varnel behind db_bench's engine interface.
#include <filesystem>

#include "bench/db_bench_engine.h"
#include "varnel/batch.h"
#include "varnel/db.h"
#include "varnel/errors.h"
#include "varnel/iterator.h"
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
  void WaitIdle(int) override {}
  std::string Close() override {
    if (db_ == nullptr) return "";
    platform::Error err = std::exchange(db_, nullptr)->Close();
    return err ? err.Message() : "";
  }

 private:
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
