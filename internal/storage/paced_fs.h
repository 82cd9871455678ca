// Write pacing of memtable flushes and compactions.
//
// Flush and compaction output competes with the write-ahead log for the disk; unpaced, a large
// compaction can hold synced commits back for hundreds of milliseconds. PacedFS limits the rate
// at which the engine writes its flush and compaction files, and AdaptivePacing moves that rate
// between a floor and a ceiling with the engine's backlog, so that pacing never lets the LSM
// fall so far behind that the engine stalls writes itself.
//
// Thread-safety: a Pacer is shared by all paced files of a store and safe for concurrent use.
// PacedFS is safe for concurrent use; each PacedFile belongs to one task, as the files below it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/sync/sync.h"
#include "varnel/metrics.h"
#include "varnel/vfs/wrapped_fs.h"

namespace korvane::storage {

using platform::Error;
using platform::Result;

// Grants bytes at a rate. Writers reserve successive slots of time, so concurrent writers share
// the rate; time left idle earns a burst of at most 1 MiB.
class Pacer {
 public:
  // time: where now and the sleeps come from; the steady clock when null.
  explicit Pacer(double bytes_per_sec, platform::sync::TimeSource* time = nullptr);
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Blocks until n more bytes fit the rate, or until st is asked to stop; false then.
  bool Wait(int64_t n, std::stop_token st = {});
  // REQUIRES: bytes_per_sec > 0.
  void SetRate(double bytes_per_sec);
  double Rate() const;

 private:
  platform::sync::TimeSource* const time_;
  mutable std::mutex mu_;
  double bytes_per_sec_;
  platform::sync::Clock::time_point next_{};  // when the bytes granted so far are paid off
};

// The engine's write categories of flush and compaction output: the only files paced.
inline constexpr std::string_view kFlushWriteCategory = "varnel-memtable-flush";
inline constexpr std::string_view kCompactionWriteCategory = "varnel-compaction";

// Paces the files the engine creates for flush and compaction output; every other file, and
// every file opened any other way, passes through unpaced.
class PacedFS final : public varnel::vfs::WrappedFS {
 public:
  PacedFS(std::shared_ptr<varnel::vfs::FS> fs, std::shared_ptr<Pacer> pacer)
      : WrappedFS(std::move(fs)), pacer_(std::move(pacer)) {}

  Result<std::unique_ptr<varnel::vfs::File>> Create(
      const std::string& name, const varnel::vfs::DiskWriteCategory& category) override;

 private:
  std::shared_ptr<Pacer> pacer_;
};

// A paced file: writes go in chunks of at most 128 KiB, each granted by the pacer. After each
// Write the bytes written so far are handed to the disk with a range sync, so that a table's
// dirty pages do not pile up and reach the disk in one burst at its final sync. A range sync is
// given up for the file once it fails or the file system answers it with a full sync.
class PacedFile final : public varnel::vfs::WrappedFile {
 public:
  static constexpr size_t kChunk = 128 << 10;

  PacedFile(std::unique_ptr<varnel::vfs::File> file, std::shared_ptr<Pacer> pacer)
      : WrappedFile(std::move(file)), pacer_(std::move(pacer)) {}

  varnel::vfs::IOResult Write(std::string_view data) override;
  varnel::vfs::IOResult WriteAt(std::string_view data, int64_t offset) override;

 private:
  std::shared_ptr<Pacer> pacer_;
  int64_t written_ = 0;  // bytes written through Write
  bool no_range_ = false;
};

// The pressure of the engine's backlog, 0 (none) to 1 (pace at the ceiling): the largest of
// the memtables beyond two, the L0 sub-levels beyond four in steps of three, and the estimated
// compaction debt in GiB.
double PacePressure(const varnel::Metrics& m);

// Every 250 ms, sets the pacer's rate to min + pressure × (max − min) from the engine's
// metrics. Until the first tick the rate stays what the pacer had. The task runs from
// construction until Stop or destruction.
class AdaptivePacing {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(250);

  // metrics: read on the pacing task's own thread; it must stay callable until Stop returns.
  AdaptivePacing(std::shared_ptr<Pacer> pacer, int64_t min, int64_t max,
                 std::function<varnel::Metrics()> metrics,
                 platform::sync::TimeSource* time = platform::sync::TimeSource::Real());
  ~AdaptivePacing() { Stop(); }
  AdaptivePacing(const AdaptivePacing&) = delete;
  AdaptivePacing& operator=(const AdaptivePacing&) = delete;

  // Stops and joins the task; once it returns, metrics is not called again.
  void Stop() { ticker_.Stop(); }

 private:
  platform::sync::Ticker ticker_;
};

}  // namespace korvane::storage
