// Slow-disk reports: times the file operations of the engine and warns "slow disk" for those
// slower than a threshold, at most 10 lines a second; also logs the engine's reuse and closing
// of log files as "storage event" lines, which tell an operator what the log was doing when the
// disk was slow.
//
// Thread-safety: TimedFS is safe for concurrent use (its report counters are atomic); each
// TimedFile belongs to one task, as the file below it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/logging/log.h"
#include "platform/sync/sync.h"
#include "varnel/vfs/wrapped_fs.h"

namespace korvane::storage {

using platform::Error;
using platform::Result;

class TimedFS final : public varnel::vfs::WrappedFS, public std::enable_shared_from_this<TimedFS> {
 public:
  static constexpr int32_t kReportsPerSecond = 10;

  struct Clocks {
    // Measures the operations; the steady clock when null.
    platform::sync::TimeSource* time = nullptr;
    // The current Unix second, the window of the report limit; the system clock when empty.
    std::function<int64_t()> unix_second = {};
  };

  // REQUIRES: log is not null and threshold > 0.
  TimedFS(std::shared_ptr<varnel::vfs::FS> fs, std::chrono::nanoseconds threshold,
          std::shared_ptr<platform::logging::Logger> log, Clocks clocks);
  TimedFS(std::shared_ptr<varnel::vfs::FS> fs, std::chrono::nanoseconds threshold,
          std::shared_ptr<platform::logging::Logger> log)
      : TimedFS(std::move(fs), threshold, std::move(log), Clocks()) {}

  Result<std::unique_ptr<varnel::vfs::File>> Create(
      const std::string& name, const varnel::vfs::DiskWriteCategory& category) override;
  Result<std::unique_ptr<varnel::vfs::File>> OpenReadWrite(
      const std::string& name, const varnel::vfs::DiskWriteCategory& category,
      varnel::vfs::OpenOptions opts) override;
  Result<std::unique_ptr<varnel::vfs::File>> ReuseForWrite(
      const std::string& oldname, const std::string& newname,
      const varnel::vfs::DiskWriteCategory& category) override;
  Result<std::unique_ptr<varnel::vfs::File>> OpenDir(const std::string& name) override;

  // Starts timing an operation.
  platform::sync::Clock::time_point Start() const { return time_->Now(); }
  // Warns when the operation begun at start took at least the threshold.
  void Report(std::string_view op, const std::string& name, int64_t bytes,
              platform::sync::Clock::time_point start);
  // An info line "storage event" with `event` and `bytes`.
  void Event(const std::string& event, int64_t bytes);

 private:
  std::unique_ptr<varnel::vfs::File> Wrap(std::unique_ptr<varnel::vfs::File> f, std::string name);

  const std::chrono::nanoseconds threshold_;
  const std::shared_ptr<platform::logging::Logger> log_;
  platform::sync::TimeSource* const time_;
  const std::function<int64_t()> unix_second_;
  platform::logging::PerSecondLimit limit_{kReportsPerSecond};
};

}  // namespace korvane::storage
