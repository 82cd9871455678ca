/*
 * Deletes obsolete files in the background. EnqueueJob counts a job and puts it on a bounded
 * queue; one thread takes jobs off in order, deletes each file, then adds the job to the completed
 * totals that Wait and CompletedStats read. queue_mu_ guards the queue and its closed flag, mu_
 * the counters and the warning flag; the two are never held together, and files are deleted with
 * neither held.
 */
#include "varnel/cleanup_manager.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "platform/errors/errors.h"

namespace varnel {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  int64_t NowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// Raises one deletion event; an unset callback does nothing.
template <typename Info>
void NotifyDeleted(const std::function<void(const Info&)>& callback, JobID job_id, std::string path,
                   base::DiskFileNum file_num, const platform::Error& err) {
  if (!callback) return;
  Info info;
  info.job_id = job_id;
  info.path = std::move(path);
  info.file_num = file_num;
  info.err = err;
  callback(info);
}

}  // namespace

MonotonicClock& SystemMonotonicClock() {
  // Allocated once and never freed, so the reference stays valid even for a thread still running
  // while static objects are destroyed.
  static SteadyClock* clock = new SteadyClock;
  return *clock;
}

void TokenBucket::Init(int64_t now, double rate, double burst) {
  rate_ = rate;
  burst_ = burst;
  tokens_ = burst;
  last_refill_ = now;
}

void TokenBucket::Refill(int64_t now) {
  // last_refill_ never moves backwards, so no stretch of time is credited twice.
  if (now <= last_refill_) return;
  tokens_ = std::min(burst_, tokens_ + static_cast<double>(now - last_refill_) / 1e9 * rate_);
  last_refill_ = now;
}

std::optional<std::chrono::nanoseconds> TokenBucket::TryToFulfill(int64_t now, double n) {
  Refill(now);
  // Waiting for more than burst_ tokens would never end, since Refill caps there. With a burst of
  // 1, a request for 3 goes through at 1 token and leaves -2.
  double need = std::min(n, burst_);
  if (tokens_ < need) {
    // Rounded up so that the tokens are there once the wait is over: needing 0.5 with -2 at rate 1
    // gives 2.5 s. The 1 ns minimum keeps a caller's retry loop from sleeping for zero time.
    double wait_ns = std::ceil((need - tokens_) / rate_ * 1e9);
    return std::chrono::nanoseconds(std::max<int64_t>(1, static_cast<int64_t>(wait_ns)));
  }
  tokens_ -= n;
  return std::nullopt;
}

std::unique_ptr<CleanupManager> OpenCleanupManager(
    CleanupManagerOptions opts, objstorage::Provider* provider,
    std::function<DeletionPacerInfo()> get_pacer_info) {
  std::unique_ptr<CleanupManager> cm(
      new CleanupManager(std::move(opts), provider, std::move(get_pacer_info)));
  // Started only once the constructor is done, so the thread sees every member initialised. The
  // raw pointer stays good when the unique_ptr moves, and the destructor joins the thread before
  // the members go.
  cm->task_ = std::thread([m = cm.get()] {
    pthread_setname_np(pthread_self(), "varnel-gc");
    m->MainLoop();
  });
  return cm;
}

// opts_ is const, so the pacing defaults are filled in before it is initialised. The later
// initialisers read opts_ and clock_, which relies on the declaration order in the class.
CleanupManager::CleanupManager(CleanupManagerOptions opts, objstorage::Provider* provider,
                               std::function<DeletionPacerInfo()> get_pacer_info)
    : opts_([&] {
        opts.pacing.EnsureDefaults();
        return std::move(opts);
      }()),
      logger_(opts_.logger ? opts_.logger : base::DefaultLogger()),
      clock_(opts_.clock ? opts_.clock : &SystemMonotonicClock()),
      obj_provider_(provider),
      delete_pacer_(clock_->NowNanos(), opts_.pacing, std::move(get_pacer_info)) {}

CleanupManager::~CleanupManager() { Close(); }

void CleanupManager::EnqueueJob(JobID job_id, std::vector<ObsoleteFile> files,
                                ObsoleteObjectStats stats) {
  uint64_t paced_bytes = 0;
  for (const ObsoleteFile& f : files) {
    if (f.NeedsPacing()) paced_bytes += f.file_size;
  }
  // Counted as queued now, not as deleted later: the recent rate measures the backlog.
  if (paced_bytes > 0) delete_pacer_.ReportDeletion(clock_->NowNanos(), paced_bytes);

  {
    // Counted before the push: otherwise the task could complete the job first and completed_jobs_
    // would pass total_jobs_. A job whose producer is blocked on a full queue thus counts as
    // pending too.
    std::lock_guard lock(mu_);
    total_jobs_++;
    MaybeLogLocked();
  }

  std::unique_lock lock(queue_mu_);
  queue_not_full_.wait(lock, [&] { return jobs_.size() < kJobsQueueDepth || queue_closed_; });
  if (queue_closed_) platform::Panicf("varnel: cleanup job queued after close");
  jobs_.push_back(CleanupJob{job_id, std::move(files), stats});
  queue_not_empty_.notify_one();
}

void CleanupManager::Wait() {
  std::unique_lock lock(mu_);
  // A plain count is enough as a target because a single task completes jobs in queue order.
  int64_t target = total_jobs_;
  completed_jobs_cond_.wait(lock, [&] { return completed_jobs_ >= target; });
}

ObsoleteObjectStats CleanupManager::CompletedStats() {
  std::lock_guard lock(mu_);
  return completed_stats_;
}

void CleanupManager::Close() {
  // The destructor calls Close again after an explicit Close; the second call does nothing.
  std::call_once(close_once_, [this] {
    {
      // Set under the lock so that a waiter between testing its condition and going to sleep
      // cannot miss the notification.
      std::lock_guard lock(queue_mu_);
      queue_closed_ = true;
    }
    queue_not_empty_.notify_all();
    queue_not_full_.notify_all();
    if (task_.joinable()) task_.join();
  });
}

std::optional<CleanupJob> CleanupManager::NextJob() {
  std::unique_lock lock(queue_mu_);
  queue_not_empty_.wait(lock, [&] { return !jobs_.empty() || queue_closed_; });
  // Empty here implies closed. A closed queue that still holds jobs keeps handing them out, which
  // is how Close drains it.
  if (jobs_.empty()) return std::nullopt;
  CleanupJob job = std::move(jobs_.front());
  jobs_.pop_front();
  queue_not_full_.notify_one();
  return job;
}

void CleanupManager::MainLoop() {
  // Tokens are seconds of delay: consecutive paced deletions are spaced by their delays, with
  // at most one second of unused delay saved up.
  TokenBucket tb;
  tb.Init(clock_->NowNanos(), 1, 1);
  while (std::optional<CleanupJob> job = NextJob()) {
    for (const ObsoleteFile& of : job->obsolete_files) {
      switch (of.file_type) {
        case base::FileType::kTable:
        case base::FileType::kBlob:
          MaybePace(tb, of);
          DeleteObsoleteObject(of.file_type, job->job_id, of.file_num);
          break;
        default:
          DeleteObsoleteFile(of, job->job_id);
      }
    }
    // Count and stats change under one lock, so a caller returning from Wait finds its jobs in
    // CompletedStats. Jobs with failed deletions count as well.
    std::lock_guard lock(mu_);
    completed_jobs_++;
    completed_stats_.Add(job->stats);
    completed_jobs_cond_.notify_all();
    MaybeLogLocked();
  }
}

void CleanupManager::MaybePace(TokenBucket& tb, const ObsoleteFile& of) {
  if (!of.NeedsPacing()) return;
  double delay = delete_pacer_.PacingDelay(clock_->NowNanos(), of.file_size);
  // A file that needs no delay never waits, even while the bucket is in debt.
  if (delay == 0) return;
  // The delay in seconds is the number of tokens to take. With 0.1 saved up, a 0.4 s delay sleeps
  // 0.3 s and then takes its tokens; the loop asks again in case the sleep fell short.
  while (std::optional<std::chrono::nanoseconds> wait =
             tb.TryToFulfill(clock_->NowNanos(), delay)) {
    clock_->Sleep(*wait);
  }
}

void CleanupManager::DeleteObsoleteFile(const ObsoleteFile& of, JobID job_id) {
  base::DeleteCleaner default_cleaner;
  base::Cleaner& cleaner = opts_.cleaner ? *opts_.cleaner : default_cleaner;
  platform::Error err = cleaner.Clean(*of.fs, of.file_type, of.path);
  if (platform::errors::IsNotExist(err)) return;

  const EventListener& l = opts_.event_listener;
  // Types that reach the default branch, such as options files, raise no event.
  switch (of.file_type) {
    case base::FileType::kLog:
      NotifyDeleted(l.wal_deleted, job_id, of.path, of.file_num, err);
      break;
    case base::FileType::kManifest:
      NotifyDeleted(l.manifest_deleted, job_id, of.path, of.file_num, err);
      break;
    case base::FileType::kTable:
    case base::FileType::kBlob:
      platform::Panicf("invalid deletion of object file");
    default:
      break;
  }
}

void CleanupManager::DeleteObsoleteObject(base::FileType type, JobID job_id,
                                          base::DiskFileNum num) {
  if (type != base::FileType::kTable && type != base::FileType::kBlob) {
    platform::Panicf("not an object");
  }
  std::string path;
  platform::Error err;
  platform::Result<objstorage::ObjectMetadata> meta = obj_provider_->Lookup(type, num);
  // A failed lookup has no path to report. Its error still goes through the not-exist check below,
  // so an object unknown to the provider counts as already gone, while a type mismatch is
  // reported.
  if (!meta) {
    path = "<nil>";
    err = meta.error();
  } else {
    path = obj_provider_->Path(*meta);
    err = obj_provider_->Remove(type, num);
  }
  if (obj_provider_->IsNotExistError(err)) return;

  const EventListener& l = opts_.event_listener;
  if (type == base::FileType::kTable) {
    NotifyDeleted(l.table_deleted, job_id, std::move(path), num, err);
  } else {
    NotifyDeleted(l.blob_file_deleted, job_id, std::move(path), num, err);
  }
}

void CleanupManager::MaybeLogLocked() {
  // Two thresholds keep the log quiet while the backlog hovers: the warning comes at 751 pending
  // and is withdrawn at 99, with nothing logged in between.
  int64_t pending = total_jobs_ - completed_jobs_;
  if (!jobs_queue_warning_issued_ && pending > kJobsQueueHighThreshold) {
    jobs_queue_warning_issued_ = true;
    logger_->Infof("cleanup falling behind; job queue has over %d jobs",
                   static_cast<int>(kJobsQueueHighThreshold));
  }
  if (jobs_queue_warning_issued_ && pending < kJobsQueueLowThreshold) {
    jobs_queue_warning_issued_ = false;
    logger_->Infof("cleanup back to normal; job queue has under %d jobs",
                   static_cast<int>(kJobsQueueLowThreshold));
  }
}

}  // namespace varnel
