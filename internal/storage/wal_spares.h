// WAL spares: the next write-ahead-log file, prepared in advance.
//
// A synced commit into a fresh log file pays for the file's growth on every sync (the size and
// the block map are metadata, so each fdatasync writes the inode and the journal too). The
// layer keeps a spare, "wal-spare/next" in the store directory, filled with zeros to the
// memtable size and synced, and hands it to the engine in place of a new empty log file, so
// that the log's syncs write data only. The engine reads a zero tail as the end of the log.
//
// Cycle: not ready → filling → ready → taken (a refill is arranged) → filling …; once the
// engine reuses full-size log files itself the layer has nothing to add and prepares no more
// spares; Stop ends the cycle at shutdown. At most one fill runs at a time. A spare left by an
// earlier run is used again when it has the full size; a "next.tmp" of an interrupted fill is
// made anew by the next fill. Every failure only costs the advantage: the engine gets a plain
// new file and a warning is logged.
//
// Construct with New (the layer hands out references to itself to its fill task).
// Thread-safety: safe for concurrent use; the flags are guarded by one mutex, file work runs
// outside it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/logging/log.h"
#include "platform/sync/sync.h"
#include "varnel/vfs/wrapped_fs.h"

namespace korvane::storage {

using platform::Error;
using platform::Result;

class Pacer;

class WALSpares final : public varnel::vfs::WrappedFS {
 public:
  static constexpr std::string_view kDir = "wal-spare";
  static constexpr std::string_view kNext = "next";
  static constexpr std::string_view kNextTmp = "next.tmp";
  static constexpr std::string_view kWriteCategory = "korvane-wal-spare";
  // Background fills are paced so that they do not compete with the log they serve.
  static constexpr double kFillRate = 64 << 20;
  static constexpr int64_t kFillChunk = 1 << 20;

  // The sentinel with which a fill ends when the layer stops: "stopped".
  static const Error& ErrStopped();

  // dir: the store directory; size: the spare's length (the engine's memtable size); log may be
  // null. A full spare on disk makes the layer ready; otherwise one is filled now, unpaced, and
  // a failure leaves the layer not ready. time: the fill pacer's clock (tests); null: steady.
  static std::shared_ptr<WALSpares> New(std::shared_ptr<varnel::vfs::FS> fs, std::string dir,
                                        int64_t size,
                                        std::shared_ptr<platform::logging::Logger> log,
                                        platform::sync::TimeSource* time = nullptr);
  ~WALSpares() override;

  // A log file of the store is served from the spare when one is ready.
  Result<std::unique_ptr<varnel::vfs::File>> Create(
      const std::string& name, const varnel::vfs::DiskWriteCategory& category) override;
  // The reuse of a log file shorter than a spare is served from the spare as Create is; the
  // reuse of a full-size one ends the preparing of spares for good.
  Result<std::unique_ptr<varnel::vfs::File>> ReuseForWrite(
      const std::string& oldname, const std::string& newname,
      const varnel::vfs::DiskWriteCategory& category) override;

  // Starts a fill unless a spare is ready, a fill runs, or the layer is stopped or done.
  void Refill();
  // While set, fills run in the caller of Refill, unpaced (the memtable warm-up at open).
  void SetNow(bool now);
  // Waits for the fills and old-file removals under way.
  void WaitIdle() { wg_.Wait(); }
  // Ends the cycle: a running fill stops at its next chunk. Waits for everything under way.
  // Called after the engine is closed; idempotent.
  void Stop();

  // A log file of the store: one or more decimal digits and ".log", directly in the store
  // directory.
  bool IsLogFile(const std::string& name) const;

  // For tests and metrics.
  bool Ready() const;
  bool Reused() const;

 private:
  WALSpares(std::shared_ptr<varnel::vfs::FS> fs, std::string dir, int64_t size,
            std::shared_ptr<platform::logging::Logger> log, platform::sync::TimeSource* time);

  // Takes the ready flag (clearing it); true when a spare was ready. Until TakeDone no fill
  // starts: it would rename its file over the spare that is still to be taken.
  bool TakeReady();
  void TakeDone();
  Result<std::unique_ptr<varnel::vfs::File>> Take(const std::string& name,
                                                  const varnel::vfs::DiskWriteCategory& category);
  void RunFill(bool paced);
  Error Fill(Pacer* pacer);
  Error SyncDir(const std::string& path);
  void Warn(std::string_view msg, const Error& err);
  // Runs fn on the layer's task. REQUIRES: counted in wg_ by the caller.
  void Post(std::function<void()> fn);
  void Work(std::stop_token st);

  const std::string dir_;
  const std::string spare_dir_;
  const std::string next_;
  const std::string next_tmp_;
  const int64_t size_;
  const std::shared_ptr<platform::logging::Logger> log_;
  platform::sync::TimeSource* const time_;

  mutable platform::sync::Mutex mu_;
  bool ready_ = false;
  bool filling_ = false;
  bool taking_ = false;
  bool stopped_ = false;
  bool reused_ = false;
  bool now_ = false;

  platform::sync::WaitGroup wg_;
  // Wakes a fill that waits for its pacer when the layer stops.
  std::stop_source stop_;

  // The layer's one task and its mailbox: background fills and old-file removals, in order.
  platform::sync::Mutex jobs_mu_;
  platform::sync::CondVar jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool jobs_closed_ = false;
  std::jthread worker_;
};

}  // namespace korvane::storage
