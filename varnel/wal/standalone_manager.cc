/*
 * Keeps each log as one file in the primary directory and follows it from creation to reuse or
 * deletion. Create opens a fresh or recycled file, stacks a syncing file and a log writer on it
 * and appends it to queue_. Closing the writer records the log's final size, and Obsolete later
 * takes the oldest entries off queue_ and gives them to the recycler or returns them for deletion.
 * Logs found at open stay apart in initial_obsolete_. Init must succeed before Create, and one
 * writer must close before the next is created.
 */
#include "varnel/wal/standalone_manager.h"

#include <atomic>

#include "varnel/vfs/syncing_file.h"
#include "varnel/wal/file_io.h"

namespace varnel::wal {

namespace errors = platform::errors;

constexpr const char* kWALWriteCategory = "varnel-wal";
// Zeros kept written ahead of a log's records, so that its syncs overwrite written blocks
// instead of growing the file (see vfs::SyncingFileOptions); a replay reads them as the end.
constexpr int64_t kLogPrewriteSize = 1 << 20;

Error AppendDeletableLogs(std::vector<DeletableLog>* out, const LogicalLog& log);

record::LogWriterSettings LogWriterSettingsOf(const Options& o) {
  record::LogWriterSettings s;
  s.min_sync_interval = o.min_sync_interval;
  s.fsync_latency = o.fsync_latency;
  s.queue_sem_chan = o.queue_sem_chan;
  s.write_wal_sync_offsets = o.write_wal_sync_offsets;
  return s;
}

// The Writer of one standalone log file.
class StandaloneWriter final : public Writer {
 public:
  StandaloneWriter(StandaloneManager* m, std::unique_ptr<vfs::File> f, NumWAL num,
                   record::LogWriterSettings s)
      : m_(m),
        num_(num),
        out_(std::move(f)),
        w_(&out_, base::DiskFileNum{static_cast<uint64_t>(num)}, std::move(s)) {}

  Result<int64_t> WriteRecord(std::span<const uint8_t> p, SyncOptions opts,
                              RefCount* /*ref: the bytes are copied before return*/) override {
    Result<int64_t> r = w_.SyncRecord(p, opts.done, opts.err, opts.waits_at_once);
    // A failed append leaves the last good size in place. The release store pairs with the acquire
    // load in AppendedSize, which takes no lock.
    if (r) appended_.store(*r, std::memory_order_release);
    return r;
  }

  Result<int64_t> Close() override {
    int64_t size = w_.Size();
    Error err = w_.Close();
    if (m_ != nullptr) {
      std::lock_guard l(m_->mu_);
      // The newest entry is this writer's log, since the next Create waits for this close. The
      // size only rises: a recycled file of 4096 bytes that took 1000 bytes of records keeps 4096
      // here, while closed_sizes_ gets 1000.
      if (!m_->queue_.empty() && m_->queue_.back().file_size < static_cast<uint64_t>(size)) {
        m_->queue_.back().file_size = static_cast<uint64_t>(size);
      }
      // After a failed close no size is recorded, so ListWithWrittenSizes reports the log's size
      // as not known.
      if (!err) m_->closed_sizes_[base::DiskFileNum{static_cast<uint64_t>(num_)}] = size;
      // This may drop the manager's reference while Close still runs, so the caller must hold one
      // of its own.
      if (m_->w_.get() == this) m_->w_.reset();
    }
    if (err) return platform::Unexpected(err);
    return size;
  }

  record::LogWriterMetrics Metrics() override { return w_.Metrics(); }
  int64_t AppendedSize() const override { return appended_.load(std::memory_order_acquire); }
  int64_t FlushedSize() const override { return w_.FlushedSize(); }
  void StartFlush() override { w_.StartFlush(); }

  // The manager went away: later closes leave it alone. REQUIRES: the manager's mu_ is held.
  void DetachLocked() { m_ = nullptr; }

 private:
  StandaloneManager* m_;
  NumWAL num_;
  // Declared before w_, which is given its address, so it is built first and destroyed last.
  FileOutput out_;
  record::LogWriter w_;
  // The log's size after the last record appended: read without the commit pipeline's lock.
  std::atomic<int64_t> appended_{0};
};

// Does not close the writer. It only cuts the back pointer, as a caller may still hold the writer,
// whose Close would otherwise lock a destroyed mutex.
StandaloneManager::~StandaloneManager() {
  std::lock_guard l(mu_);
  if (w_ != nullptr) w_->DetachLocked();
}

Error StandaloneManager::Init(const Options& o, const Logs& initial) {
  if (!o.secondary.IsZero()) {
    return errors::AssertionFailedf("cannot create StandaloneManager with a secondary");
  }
  auto dir = o.primary.fs->OpenDir(o.primary.dirname);
  if (!dir) return dir.error();
  o_ = o;
  wal_dir_ = std::move(*dir);
  threads_ = std::make_shared<record::LogWriterThreads>();
  recycler_.Init(o.max_num_recyclable_logs);
  for (const LogicalLog& log : initial) {
    // Logs that existed at open are deleted, never recycled.
    if (static_cast<uint64_t>(recycler_.MinRecycleLogNum()) <= static_cast<uint64_t>(log.num)) {
      // With logs 4 and 9 found at open, the minimum goes from 0 to 5 and then to 10, so the
      // recycler refuses every number up to 9.
      recycler_.SetMinRecycleLogNum(NumWAL{static_cast<uint64_t>(log.num) + 1});
    }
    if (Error err = AppendDeletableLogs(&initial_obsolete_, log); err) {
      (void)wal_dir_->Close();
      wal_dir_.reset();
      return err;
    }
  }
  return Error();
}

Logs StandaloneManager::List() {
  std::lock_guard l(mu_);
  Logs out;
  for (const auto& fi : queue_) {
    out.push_back(LogicalLog{NumWAL{static_cast<uint64_t>(fi.file_num)}, {Segment{0, o_.primary}}});
  }
  return out;
}

std::vector<std::optional<Manager::WrittenSize>> StandaloneManager::ListWithWrittenSizes(
    Logs* logs) {
  std::lock_guard l(mu_);
  logs->clear();
  std::vector<std::optional<WrittenSize>> sizes;
  for (size_t i = 0; i < queue_.size(); i++) {
    const base::FileInfo& fi = queue_[i];
    logs->push_back(
        LogicalLog{NumWAL{static_cast<uint64_t>(fi.file_num)}, {Segment{0, o_.primary}}});
    std::optional<WrittenSize> size;
    if (auto it = closed_sizes_.find(fi.file_num); it != closed_sizes_.end()) {
      size = WrittenSize{.size = it->second, .closed = true};
    } else if (i + 1 == queue_.size() && w_ != nullptr) {
      // The current writer's log is the newest; what it has handed to the file so far.
      size = WrittenSize{.size = w_->FlushedSize()};
    }
    sizes.push_back(size);
  }
  return sizes;
}

// The bound only rises: after calls with 7 and then 5, Obsolete still returns logs up to 7 for
// deletion and may recycle from 8 on.
bool StandaloneManager::KeepFromReuse(NumWAL num) {
  std::lock_guard l(mu_);
  if (static_cast<uint64_t>(num) > static_cast<uint64_t>(keep_from_reuse_through_)) {
    keep_from_reuse_through_ = num;
  }
  return true;
}

Result<std::vector<DeletableLog>> StandaloneManager::Obsolete(NumWAL min_unflushed,
                                                              bool no_recycle) {
  std::lock_guard l(mu_);
  std::vector<DeletableLog> out;
  std::vector<DeletableLog> keep;
  for (auto& d : initial_obsolete_) {
    if (d.num_wal < min_unflushed) {
      out.push_back(std::move(d));
    } else {
      keep.push_back(std::move(d));
    }
  }
  initial_obsolete_ = std::move(keep);
  size_t i = 0;
  // Relies on numbers rising in creation order: the logs to drop are then a prefix, and the scan
  // stops at the first one still needed.
  for (; i < queue_.size() &&
         static_cast<uint64_t>(queue_[i].file_num) < static_cast<uint64_t>(min_unflushed);
       i++) {
    const base::FileInfo& fi = queue_[i];
    closed_sizes_.erase(fi.file_num);
    const bool reusable =
        static_cast<uint64_t>(fi.file_num) > static_cast<uint64_t>(keep_from_reuse_through_);
    // Add is asked last, so the recycler is not offered a log that must be deleted. When it takes
    // the log, the file stays on disk and is left out of the result.
    if (!no_recycle && reusable && recycler_.Add(fi)) continue;
    NumWAL num{static_cast<uint64_t>(fi.file_num)};
    out.push_back(DeletableLog{
        o_.primary.fs, o_.primary.fs->PathJoin({o_.primary.dirname, MakeLogFilename(num, 0)}), num,
        fi.file_size});
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(i));
  return out;
}

Result<std::shared_ptr<Writer>> StandaloneManager::Create(NumWAL num, int job_id) {
  vfs::FS& fs = *o_.primary.fs;
  std::string path = fs.PathJoin({o_.primary.dirname, MakeLogFilename(num, 0)});
  base::DiskFileNum recycled_num{0};
  Result<std::unique_ptr<vfs::File>> f;
  // Peek leaves the log in the recycler until the reuse has succeeded, so after a failed
  // ReuseForWrite it is still there for a later Create.
  if (auto recycled = recycler_.Peek(); recycled) {
    recycled_num = recycled->file_num;
    std::string old = fs.PathJoin(
        {o_.primary.dirname, MakeLogFilename(NumWAL{static_cast<uint64_t>(recycled_num)}, 0)});
    f = fs.ReuseForWrite(old, path, kWALWriteCategory);
  } else {
    f = fs.Create(path, kWALWriteCategory);
  }
  Error err;
  // Captures by reference, so each call reports err as it stands at that moment. It runs without
  // mu_ held, which lets a listener call List or Stats.
  auto report = [&] {
    if (o_.event_listener != nullptr) {
      o_.event_listener->LogCreated(CreateInfo{job_id, path, false, num, recycled_num, err});
    }
  };
  if (!f) {
    err = f.error();
    if (errors::IsNotExist(err) && o_.logger != nullptr) {
      // A log file that vanished under the engine: nothing sound can follow.
      base::MustExist(fs, path, o_.logger, err);
    }
    report();
    return platform::Unexpected(err);
  }
  std::unique_ptr<vfs::File> file = std::move(*f);
  uint64_t initial_size = 0;
  if (static_cast<uint64_t>(recycled_num) != 0) {
    auto st = file->Stat();
    if (!st) {
      err = st.error();
    } else {
      initial_size = static_cast<uint64_t>(st->Size());
    }
    // The pop happens even when Stat failed, because the old file has already been turned into the
    // new one. The earlier error is the one returned.
    if (Error perr = recycler_.Pop(recycled_num); perr && !err) err = perr;
    if (err) {
      (void)file->Close();
      report();
      return platform::Unexpected(err);
    }
  }
  // Makes the new directory entry durable before any record is accepted; otherwise a crash could
  // lose the file together with records already synced into it.
  if (err = wal_dir_->Sync(); err) {
    (void)file->Close();
    report();
    return platform::Unexpected(err);
  }
  auto synced = vfs::NewSyncingFile(
      std::move(file),
      vfs::SyncingFileOptions{.no_sync_on_close = o_.no_sync_on_close,
                              .bytes_per_sync = o_.bytes_per_sync,
                              .preallocate_size = o_.preallocate_size ? o_.preallocate_size() : 0,
                              .prewrite_size = kLogPrewriteSize});
  record::LogWriterSettings settings = LogWriterSettingsOf(o_);
  settings.threads = threads_;
  auto w = std::make_shared<StandaloneWriter>(this, std::move(synced), num, std::move(settings));
  {
    // Registered only after the steps that can return an error, so a Create that returns one
    // leaves queue_ and w_ as they were.
    std::lock_guard l(mu_);
    w_ = w;
    queue_.push_back(base::FileInfo{base::DiskFileNum{static_cast<uint64_t>(num)}, initial_size});
  }
  report();
  return std::shared_ptr<Writer>(w);
}

wal::Stats StandaloneManager::Stats() {
  wal::Stats s;
  auto [count, size] = recycler_.Stats();
  s.obsolete_file_count = count;
  s.obsolete_file_size = size;
  std::lock_guard l(mu_);
  for (size_t i = 0; i < initial_obsolete_.size(); i++) {
    // Segments of one log lie next to each other, so counting changes of number counts logs:
    // numbers 3, 3, 5 give 2, while all three sizes are summed.
    if (i == 0 || initial_obsolete_[i].num_wal != initial_obsolete_[i - 1].num_wal) {
      s.obsolete_file_count++;
    }
    s.obsolete_file_size += initial_obsolete_[i].approx_file_size;
  }
  s.live_file_count = static_cast<int64_t>(queue_.size());
  for (const auto& fi : queue_) s.live_file_size += fi.file_size;
  return s;
}

Error StandaloneManager::Close() {
  Error err;
  std::shared_ptr<StandaloneWriter> w;
  {
    std::lock_guard l(mu_);
    // The copy keeps the writer alive while it closes, and mu_ is released first because the
    // writer's Close locks it again.
    w = w_;
  }
  if (w != nullptr) {
    if (auto r = w->Close(); !r) err = r.error();
    std::lock_guard l(mu_);
    w->DetachLocked();
    w_.reset();
  }
  if (wal_dir_ != nullptr) {
    Error derr = wal_dir_->Close();
    wal_dir_.reset();
    if (!err) err = derr;
  }
  return err;
}

}  // namespace varnel::wal
