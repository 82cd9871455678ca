/*
 * Keeps one zero-filled file ready so that the engine's next log file can be had by a rename
 * instead of growing from nothing. Create and ReuseForWrite claim the spare for names that are log
 * files, and schedule a refill when they leave. A refill runs on one background worker at a
 * limited rate, or at once in the caller when so set. Flags under mu_ decide who may touch the
 * spare, while jobs_mu_ guards the worker's queue. Trouble with the spare is logged, and the
 * ordinary file system call is used instead.
 */
#include "internal/storage/wal_spares.h"

#include <algorithm>
#include <string>

#include "internal/storage/paced_fs.h"
#include "platform/defer/defer.h"

namespace korvane::storage {

namespace errors = platform::errors;
namespace logging = platform::logging;
using platform::sync::MutexLock;
using varnel::vfs::File;

namespace {

constexpr std::string_view kCannotPrepare =
    "could not prepare a log file in advance; saves may be slower";
constexpr std::string_view kCannotUse = "could not use the log file prepared in advance";

}  // namespace

const Error& WALSpares::ErrStopped() {
  // One shared value, so that RunFill can tell a stop from a real failure with errors::Is.
  static const Error err = errors::New("stopped");
  return err;
}

WALSpares::WALSpares(std::shared_ptr<varnel::vfs::FS> fs, std::string dir, int64_t size,
                     std::shared_ptr<logging::Logger> log, platform::sync::TimeSource* time)
    : WrappedFS(std::move(fs)),
      dir_(std::move(dir)),
      spare_dir_(wrapped()->PathJoin({dir_, kDir})),
      next_(wrapped()->PathJoin({spare_dir_, kNext})),
      next_tmp_(wrapped()->PathJoin({spare_dir_, kNextTmp})),
      size_(size),
      log_(std::move(log)),
      time_(time) {}

std::shared_ptr<WALSpares> WALSpares::New(std::shared_ptr<varnel::vfs::FS> fs, std::string dir,
                                          int64_t size, std::shared_ptr<logging::Logger> log,
                                          platform::sync::TimeSource* time) {
  std::shared_ptr<WALSpares> s(
      new WALSpares(std::move(fs), std::move(dir), size, std::move(log), time));
  // A spare left by an earlier run is taken over if it is long enough. Otherwise the first one is
  // written here, unpaced, before New returns; a failure leaves ready_ false, and a later log
  // creation tries again.
  if (auto st = s->wrapped()->Stat(s->next_); st && st->Size() >= size) {
    s->ready_ = true;
    return s;
  }
  if (Error err = s->Fill(nullptr); err) {
    s->Warn(kCannotPrepare, err);
  } else {
    s->ready_ = true;
  }
  return s;
}

WALSpares::~WALSpares() { Stop(); }

bool WALSpares::IsLogFile(const std::string& name) const {
  const varnel::vfs::FS& fs = *wrapped();
  std::string base = fs.PathBase(name);
  if (!base.ends_with(".log")) return false;
  std::string_view num = std::string_view(base).substr(0, base.size() - 4);
  if (num.empty() ||
      !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Both sides go through the same path functions, so different spellings of the directory compare
  // equal if those functions normalize them. In dir_, "000012.log" qualifies, but "a12.log" and
  // ".log" do not.
  return fs.PathDir(name) == fs.PathDir(fs.PathJoin({dir_, base}));
}

bool WALSpares::TakeReady() {
  MutexLock lock(mu_);
  bool was = ready_;
  ready_ = false;
  // Claiming the spare and setting taking_ happen under one lock: a second caller finds ready_
  // false, and no refill can rename a new file onto next_ while Take is still moving the old one.
  if (was) taking_ = true;
  return was;
}

void WALSpares::TakeDone() {
  MutexLock lock(mu_);
  taking_ = false;
}

Result<std::unique_ptr<File>> WALSpares::Create(const std::string& name,
                                                const varnel::vfs::DiskWriteCategory& category) {
  if (!IsLogFile(name)) return wrapped()->Create(name, category);
  // Runs when the function returns, after TakeDone has cleared taking_; before that Refill would
  // give up at once.
  platform::Defer refill([this] { Refill(); });
  if (TakeReady()) {
    auto f = Take(name, category);
    TakeDone();
    if (f) return f;
    Warn(kCannotUse, f.error());
  }
  return wrapped()->Create(name, category);
}

Result<std::unique_ptr<File>> WALSpares::ReuseForWrite(
    const std::string& oldname, const std::string& newname,
    const varnel::vfs::DiskWriteCategory& category) {
  if (!IsLogFile(newname)) return wrapped()->ReuseForWrite(oldname, newname, category);
  auto st = wrapped()->Stat(oldname);
  if (!st || st->Size() >= size_) {
    // The engine recycles full-size logs itself: a spare would add nothing from now on.
    auto f = wrapped()->ReuseForWrite(oldname, newname, category);
    if (f) {
      MutexLock lock(mu_);
      // This file never clears reused_, so from here on no new refill starts. A spare that is
      // already there can still be taken.
      reused_ = true;
    }
    return f;
  }
  // The old log is shorter than a spare, so the spare is used in its place and the old file is
  // removed in the background. The removal is queued before this refill, so on the single worker
  // it also runs first.
  platform::Defer refill([this] { Refill(); });
  if (TakeReady()) {
    auto f = Take(newname, category);
    TakeDone();
    if (f) {
      // Counted before it is posted, so that Stop waits for the removal.
      wg_.Add(1);
      Post([this, oldname] {
        if (Error err = wrapped()->Remove(oldname); err) Warn("could not remove a log file", err);
        wg_.Done();
      });
      return f;
    }
    Warn(kCannotUse, f.error());
  }
  return wrapped()->ReuseForWrite(oldname, newname, category);
}

Result<std::unique_ptr<File>> WALSpares::Take(const std::string& name,
                                              const varnel::vfs::DiskWriteCategory& category) {
  if (Error err = wrapped()->Rename(next_, name); err) return platform::Unexpected(err);
  // The log's new name first: once it is durable the engine may write into the file.
  if (Error err = SyncDir(dir_); err) return platform::Unexpected(err);
  // The rename changed two directories, so the one that lost the name is synced as well.
  if (Error err = SyncDir(spare_dir_); err) return platform::Unexpected(err);
  return wrapped()->OpenReadWrite(name, category, {});
}

void WALSpares::Refill() {
  bool now;
  {
    MutexLock lock(mu_);
    if (ready_ || filling_ || taking_ || stopped_ || reused_) return;
    filling_ = true;
    // Counted under the same lock as the check of stopped_: either Stop sees this fill and waits
    // for it, or this call sees stopped_ and returns.
    wg_.Add(1);
    now = now_;
  }
  if (now) {
    RunFill(false);
  } else {
    Post([this] { RunFill(true); });
  }
}

void WALSpares::RunFill(bool paced) {
  Error err;
  if (paced) {
    Pacer pacer(kFillRate, time_);
    err = Fill(&pacer);
  } else {
    err = Fill(nullptr);
  }
  {
    MutexLock lock(mu_);
    filling_ = false;
    if (!err) ready_ = true;
  }
  if (err && !errors::Is(err, ErrStopped())) Warn(kCannotPrepare, err);
  // Comes last because Stop may return, and the object be destroyed, as soon as the count reaches
  // zero.
  wg_.Done();
}

// Writes the spare under a temporary name and renames it once it is complete and synced, so an
// interrupted fill never leaves a short file as next_.
Error WALSpares::Fill(Pacer* pacer) {
  if (Error err = wrapped()->MkdirAll(spare_dir_, 0700); err) return err;
  auto created = wrapped()->Create(next_tmp_, std::string(kWriteCategory));
  if (!created) return created.error();
  std::unique_ptr<File> f = std::move(*created);
  auto fail = [&f](Error err) {
    Error cerr = f->Close();
    (void)cerr.ok();  // the fill's own error is the one to report
    return err;
  };
  const std::string zeros(static_cast<size_t>(kFillChunk), '\0');
  int64_t written = 0;
  while (written < size_) {
    {
      MutexLock lock(mu_);
      // An unpaced fill has no pacer to watch the stop token, so this check is what ends it early.
      if (stopped_) return fail(ErrStopped());
    }
    if (pacer != nullptr && !pacer->Wait(kFillChunk, stop_.get_token())) {
      return fail(ErrStopped());
    }
    // The last chunk is cut to fit: a size of two and a half chunks is written as one, one and a
    // half.
    size_t n = static_cast<size_t>(std::min<int64_t>(kFillChunk, size_ - written));
    varnel::vfs::IOResult r = f->Write(std::string_view(zeros).substr(0, n));
    if (r.err) return fail(r.err);
    written += static_cast<int64_t>(n);
    if (pacer != nullptr) {
      // Syncing as it goes keeps a paced fill from piling up unwritten data that the final Sync
      // would push out in one burst.
      if (auto synced = f->SyncTo(written); !synced) return fail(synced.error());
    }
  }
  if (Error err = f->Sync(); err) return fail(err);
  if (Error err = f->Close(); err) return err;
  if (Error err = wrapped()->Rename(next_tmp_, next_); err) return err;
  return SyncDir(spare_dir_);
}

Error WALSpares::SyncDir(const std::string& path) {
  auto d = wrapped()->OpenDir(path);
  if (!d) return d.error();
  Error serr = (*d)->Sync();
  // The directory is closed even if its sync failed; when both fail, the sync error leads and the
  // close error is attached.
  Error cerr = (*d)->Close();
  if (serr && cerr) return errors::WithSecondary(serr, cerr);
  return serr ? serr : cerr;
}

// The order matters: stopped_ bars new fills, the stop request ends a paced wait, and the wait
// lets running work finish before the queue is closed. A second call finds no worker left and does
// nothing more.
void WALSpares::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  stop_.request_stop();
  wg_.Wait();
  std::jthread worker;
  {
    MutexLock lock(jobs_mu_);
    jobs_closed_ = true;
    // Moved out so that the join happens without jobs_mu_, which Work needs in order to leave its
    // loop.
    worker = std::move(worker_);
  }
  jobs_cv_.Broadcast();
  if (worker.joinable()) worker.join();
}

void WALSpares::SetNow(bool now) {
  MutexLock lock(mu_);
  now_ = now;
}

bool WALSpares::Ready() const {
  MutexLock lock(mu_);
  return ready_;
}

bool WALSpares::Reused() const {
  MutexLock lock(mu_);
  return reused_;
}

void WALSpares::Warn(std::string_view msg, const Error& err) {
  if (log_ != nullptr) log_->Warn(msg, {logging::Err(err)});
}

void WALSpares::Post(std::function<void()> fn) {
  {
    MutexLock lock(jobs_mu_);
    if (!jobs_closed_) {
      jobs_.push_back(std::move(fn));
      // The thread is started with the first job, so a store that never posts one has no worker.
      if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { Work(st); });
      jobs_cv_.Signal();
      return;
    }
  }
  fn();  // after Stop nothing runs in the background any more
}

void WALSpares::Work(std::stop_token) {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(jobs_mu_);
      jobs_cv_.Wait(jobs_mu_, [this] { return jobs_closed_ || !jobs_.empty(); });
      // Reached with an empty queue only after closing, so jobs queued earlier are still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so that Post does not block behind a long fill.
    job();
  }
}

}  // namespace korvane::storage
