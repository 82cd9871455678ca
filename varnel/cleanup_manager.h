// The cleanup manager: one background task per open store that deletes obsolete files.
//
// Producers (the end of a flush, compaction or ingestion, the open and close of the store)
// queue cleanup jobs; the task removes each job's files in order, tables and blob files through
// the object provider and paced, logs, manifests and options files through the store's
// cleaner, and reports every deletion that did not find the file already gone to the event
// listener. A failed deletion is reported, not retried, and does not stop the task.
//
// Thread-safety: EnqueueJob, Wait and CompletedStats may be called from any thread, but never
// with the DB mutex held: a full queue blocks the producer, and the task takes the DB mutex
// (through the pacer's info function) while pacing. Close is called once, by the store's close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "varnel/deletion_pacer.h"
#include "varnel/event.h"
#include "varnel/internal/base/cleaner.h"
#include "varnel/internal/base/logger.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/obsolete_files.h"

namespace varnel {

// The monotonic clock of the deletion pacing, and sleeping on it. Tests supply their own so
// that paced deletions take no real time.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Nanoseconds since a fixed origin of the process.
  virtual int64_t NowNanos() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};
// The process's steady clock; shared, stateless.
MonotonicClock& SystemMonotonicClock();

// Tokens that refill at a rate up to a burst. Taking more than the burst leaves the bucket in
// debt, which later requests wait out. Not synchronised: one owner.
class TokenBucket {
 public:
  // rate: tokens per second. The bucket starts full.
  void Init(int64_t now, double rate, double burst);
  // Takes n tokens and returns nullopt, or takes nothing and returns how long to wait (at least
  // 1 ns) until min(n, burst) tokens are there.
  std::optional<std::chrono::nanoseconds> TryToFulfill(int64_t now, double n);

 private:
  void Refill(int64_t now);

  double rate_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  int64_t last_refill_ = 0;
};

struct CleanupManagerOptions {
  base::Logger* logger = nullptr;  // nullptr: the default logger
  EventListener event_listener;
  // Disposes of logs, manifests and options files; nullptr: they are removed.
  std::shared_ptr<base::Cleaner> cleaner;
  DeletionPacingOptions pacing;
  MonotonicClock* clock = nullptr;  // nullptr: SystemMonotonicClock()
};

struct CleanupJob {
  JobID job_id = 0;
  std::vector<ObsoleteFile> obsolete_files;
  ObsoleteObjectStats stats;  // of the job's tables and blob files
};

class CleanupManager {
 public:
  static constexpr int kJobsQueueDepth = 1000;
  // Pending jobs above which the task is reported as falling behind, and below which it is
  // reported as back to normal.
  static constexpr int64_t kJobsQueueHighThreshold = kJobsQueueDepth * 3 / 4;
  static constexpr int64_t kJobsQueueLowThreshold = kJobsQueueDepth / 10;

  ~CleanupManager();  // closes the manager if Close was not called
  CleanupManager(const CleanupManager&) = delete;
  CleanupManager& operator=(const CleanupManager&) = delete;

  // Queues the files for deletion in their order. Blocks while kJobsQueueDepth jobs wait.
  void EnqueueJob(JobID job_id, std::vector<ObsoleteFile> files, ObsoleteObjectStats stats);
  // Returns once every job queued before the call is done; later jobs are not waited for.
  void Wait();
  ObsoleteObjectStats CompletedStats();
  // Finishes every queued job, then stops the task.
  void Close();

 private:
  friend std::unique_ptr<CleanupManager> OpenCleanupManager(
      CleanupManagerOptions opts, objstorage::Provider* provider,
      std::function<DeletionPacerInfo()> get_pacer_info);
  CleanupManager(CleanupManagerOptions opts, objstorage::Provider* provider,
                 std::function<DeletionPacerInfo()> get_pacer_info);

  void MainLoop();
  std::optional<CleanupJob> NextJob();
  void MaybePace(TokenBucket& tb, const ObsoleteFile& of);
  void DeleteObsoleteFile(const ObsoleteFile& of, JobID job_id);
  void DeleteObsoleteObject(base::FileType type, JobID job_id, base::DiskFileNum num);
  void MaybeLogLocked();  // REQUIRES: mu_ held

  const CleanupManagerOptions opts_;
  base::Logger* const logger_;
  MonotonicClock* const clock_;
  objstorage::Provider* const obj_provider_;
  DeletionPacer delete_pacer_;

  // The job queue.
  std::mutex queue_mu_;
  std::condition_variable queue_not_empty_;
  std::condition_variable queue_not_full_;
  std::deque<CleanupJob> jobs_;
  bool queue_closed_ = false;

  std::mutex mu_;
  std::condition_variable completed_jobs_cond_;
  int64_t total_jobs_ = 0;
  int64_t completed_jobs_ = 0;
  ObsoleteObjectStats completed_stats_;
  bool jobs_queue_warning_issued_ = false;

  std::once_flag close_once_;
  std::thread task_;
};

// Starts the cleanup task. get_pacer_info supplies the store's figures to the pacer; it is
// called from the task with no lock held. REQUIRES: provider outlives the manager.
std::unique_ptr<CleanupManager> OpenCleanupManager(
    CleanupManagerOptions opts, objstorage::Provider* provider,
    std::function<DeletionPacerInfo()> get_pacer_info);

}  // namespace varnel
