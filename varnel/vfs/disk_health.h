// Disk-health checking: a file system that times every write, sync and preallocation of the
// files it creates and every metadata operation (create, link, rename, remove, directory
// creation and sync), and reports each one still in progress after a threshold, again on
// every tick while it stays stuck. It also counts the bytes written, per write category when
// a statistics collector is given.
//
// Thread-safety: the file system is safe for concurrent use. Each checking file allows one
// timed operation at a time (a second concurrent one panics). Report callbacks run on the
// ticker threads and must not close the file system or the file they report on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sync/sync.h"
#include "varnel/vfs/vfs.h"

namespace varnel::vfs {

enum class OpType : uint8_t {
  kUnknown = 0,
  kWrite = 1,
  kSync = 2,
  kSyncData = 3,
  kSyncTo = 4,
  kCreate = 5,
  kLink = 6,
  kMkdirAll = 7,
  kPreallocate = 8,
  kRemove = 9,
  kRemoveAll = 10,
  kRename = 11,
  kReuseForWrite = 12,
};
// "write", "removall", ...; panics "vfs: unknown op type: %d" above 12.
std::string_view OpTypeString(OpType op);

// One report of a slow operation.
struct DiskSlowInfo {
  std::string path;
  OpType op_type = OpType::kUnknown;
  int64_t write_size = 0;                // bytes; 0 when the operation has no size
  std::chrono::nanoseconds duration{0};  // how long the operation has been running

  // "disk slowness detected: write on file 000001.log (4096 bytes) has been ongoing for 5.0s"
  std::string String() const;
};

struct DiskWriteStatsAggregate {
  DiskWriteCategory category;
  uint64_t bytes_written = 0;
};

// Bytes written per category, shared by every file of that category.
class DiskWriteStatsCollector {
 public:
  // The category's counter, created on first use; valid while the collector lives.
  std::atomic<uint64_t>* CreateStat(const DiskWriteCategory& category);
  // One aggregate per category, sorted by category (bytewise).
  std::vector<DiskWriteStatsAggregate> GetStats() const;

 private:
  mutable std::mutex mu_;
  std::map<DiskWriteCategory, std::unique_ptr<std::atomic<uint64_t>>> stats_;
};

using DiskSlowCallback = std::function<void(const DiskSlowInfo&)>;

inline constexpr std::chrono::nanoseconds kDefaultDiskHealthTickInterval = std::chrono::seconds(2);

// Wraps fs with disk-health checks. The returned closer (the file system itself) stops the
// ticker; a later timed operation starts it again. stats may be null.
std::pair<std::shared_ptr<FS>, std::shared_ptr<Closer>> WithDiskHealthChecks(
    std::shared_ptr<FS> fs, std::chrono::nanoseconds threshold,
    std::shared_ptr<DiskWriteStatsCollector> stats, DiskSlowCallback on_slow_disk);

// As WithDiskHealthChecks, with another tick interval and clock (for tests). time outlives the
// file system and every file it creates.
std::pair<std::shared_ptr<FS>, std::shared_ptr<Closer>> WithDiskHealthChecksTicking(
    std::shared_ptr<FS> fs, std::chrono::nanoseconds threshold,
    std::shared_ptr<DiskWriteStatsCollector> stats, DiskSlowCallback on_slow_disk,
    std::chrono::nanoseconds tick_interval,
    platform::sync::TimeSource* time = platform::sync::TimeSource::Real());

}  // namespace varnel::vfs
