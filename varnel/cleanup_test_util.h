// Fixtures shared by the tests of the obsolete-file cleanup: a store directory on the test file
// system with its object provider, an event recorder, a logger that keeps its lines and a clock
// that tests move.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varnel/cleanup_manager.h"
#include "varnel/objstorage/objstorageprovider/provider.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::cleanuptest {

// Sleeping moves the clock: paced deletions take no real time.
class FakeClock final : public MonotonicClock {
 public:
  int64_t NowNanos() override { return now_.load(); }
  void Sleep(std::chrono::nanoseconds d) override {
    now_ += d.count();
    slept_ += d.count();
  }
  int64_t Slept() const { return slept_.load(); }

 private:
  std::atomic<int64_t> now_{1'000'000'000'000};
  std::atomic<int64_t> slept_{0};
};

class CapturingLogger final : public base::Logger {
 public:
  void LogFatal(std::string_view msg) override { Add("fatal: " + std::string(msg)); }
  void LogError(std::string_view msg) override { Add("error: " + std::string(msg)); }
  void LogInfo(std::string_view msg) override { Add(std::string(msg)); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Called with each line as it is logged.
  std::function<void(const std::string&)> on_line;

 private:
  void Add(std::string s) {
    std::lock_guard l(mu_);
    if (on_line) on_line(s);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One line per deletion event: "table 000004 db/000004.sst" plus " err=<message>" on failure.
class EventRecorder {
 public:
  EventListener Listener() {
    EventListener l;
    l.table_deleted = [this](const TableDeleteInfo& i) { Add("table", i); };
    l.blob_file_deleted = [this](const BlobFileDeleteInfo& i) { Add("blob", i); };
    l.wal_deleted = [this](const WALDeleteInfo& i) { Add("wal", i); };
    l.manifest_deleted = [this](const ManifestDeleteInfo& i) { Add("manifest", i); };
    return l;
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::function<void(const std::string&)> on_event;

 private:
  void Add(const char* kind, const FileEventInfo& i) {
    std::string s = std::string(kind) + " " + base::String(i.file_num) + " " + i.path;
    if (i.err) s += " err=" + i.err.Message();
    std::lock_guard l(mu_);
    if (on_event) on_event(s);
    events_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct StoreDir {
  std::shared_ptr<vfs::vfstest::MemFS> fs = vfs::vfstest::MemFS::New();
  std::string dir = "db";
  std::unique_ptr<objstorage::objstorageprovider::ObjectProvider> provider;

  StoreDir();
  // Writes a file of that many bytes into the store directory.
  void Write(const std::string& name, size_t size);
  bool Exists(const std::string& name);
  // Opens the provider over what the directory holds now.
  void OpenProvider();
  // A local file of the store directory to delete.
  ObsoleteFile Obsolete(base::FileType type, uint64_t num, std::string name, uint64_t size);
};

}  // namespace varnel::cleanuptest
