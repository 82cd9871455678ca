/*
 * Wraps a file system so that its slow operations are logged. Opening calls go to the wrapped file
 * system, and a successful result is wrapped in a TimedFile that holds the TimedFS and the file's
 * name. Timed operations take a start time, run the wrapped call and pass both to Report, which
 * applies the threshold first and the per-second limit second. Results and errors go back to the
 * caller unchanged, and an operation that fails slowly is reported as well.
 */
#include "internal/storage/timed_fs.h"

namespace korvane::storage {

namespace logging = platform::logging;
using platform::sync::Clock;
using varnel::vfs::File;
using varnel::vfs::IOResult;

namespace {

class TimedFile final : public varnel::vfs::WrappedFile {
 public:
  // The file system is held so that a file outliving the store's handle still reports safely.
  TimedFile(std::unique_ptr<File> f, std::shared_ptr<TimedFS> fs, std::string name)
      : WrappedFile(std::move(f)), fs_(std::move(fs)), name_(std::move(name)) {}

  IOResult Write(std::string_view data) override {
    auto start = fs_->Start();
    IOResult r = wrapped().Write(data);
    // The size reported is that of the data handed in, even when the write failed or was short.
    fs_->Report("write", name_, static_cast<int64_t>(data.size()), start);
    return r;
  }
  IOResult WriteAt(std::string_view data, int64_t offset) override {
    auto start = fs_->Start();
    IOResult r = wrapped().WriteAt(data, offset);
    fs_->Report("write", name_, static_cast<int64_t>(data.size()), start);
    return r;
  }
  Error Sync() override {
    auto start = fs_->Start();
    Error err = wrapped().Sync();
    fs_->Report("sync", name_, 0, start);
    return err;
  }
  Error SyncData() override {
    auto start = fs_->Start();
    Error err = wrapped().SyncData();
    fs_->Report("sync", name_, 0, start);
    return err;
  }
  Result<bool> SyncTo(int64_t length) override {
    auto start = fs_->Start();
    Result<bool> r = wrapped().SyncTo(length);
    fs_->Report("sync", name_, 0, start);
    return r;
  }
  Error Close() override {
    // The size is read before closing, while the handle is still open. If Stat fails the event is
    // left out and the close goes ahead.
    if (name_.ends_with(".log")) {
      if (auto st = wrapped().Stat(); st) {
        fs_->Event("closed " + fs_->PathBase(name_), st->Size());
      }
    }
    return wrapped().Close();
  }

 private:
  std::shared_ptr<TimedFS> fs_;
  std::string name_;
};

}  // namespace

TimedFS::TimedFS(std::shared_ptr<varnel::vfs::FS> fs, std::chrono::nanoseconds threshold,
                 std::shared_ptr<logging::Logger> log, Clocks clocks)
    : WrappedFS(std::move(fs)),
      threshold_(threshold),
      log_(std::move(log)),
      time_(clocks.time != nullptr ? clocks.time : platform::sync::TimeSource::Real()),
      unix_second_(clocks.unix_second ? std::move(clocks.unix_second) : [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      }) {}

std::unique_ptr<File> TimedFS::Wrap(std::unique_ptr<File> f, std::string name) {
  // shared_from_this needs a TimedFS that is already owned by a shared_ptr; on any other object it
  // throws std::bad_weak_ptr.
  return std::make_unique<TimedFile>(std::move(f), shared_from_this(), std::move(name));
}

Result<std::unique_ptr<File>> TimedFS::Create(const std::string& name,
                                              const varnel::vfs::DiskWriteCategory& category) {
  auto start = Start();
  auto f = wrapped()->Create(name, category);
  // Reported before the result is checked, so that a slow failure shows up too.
  Report("create", name, 0, start);
  if (!f) return f;
  return Wrap(std::move(*f), name);
}

Result<std::unique_ptr<File>> TimedFS::OpenReadWrite(const std::string& name,
                                                     const varnel::vfs::DiskWriteCategory& category,
                                                     varnel::vfs::OpenOptions opts) {
  // The open itself is not timed, but the writes and syncs on the returned file are.
  auto f = wrapped()->OpenReadWrite(name, category, opts);
  if (!f) return f;
  return Wrap(std::move(*f), name);
}

Result<std::unique_ptr<File>> TimedFS::ReuseForWrite(
    const std::string& oldname, const std::string& newname,
    const varnel::vfs::DiskWriteCategory& category) {
  // The old file is looked up before the reuse, which takes away its old name, and outside the
  // timed part. The event therefore announces an attempt and is logged even if the reuse then
  // fails.
  if (auto st = wrapped()->Stat(oldname); st) {
    Event("reusing " + PathBase(oldname) + " for " + PathBase(newname), st->Size());
  }
  auto start = Start();
  auto f = wrapped()->ReuseForWrite(oldname, newname, category);
  Report("reuse", newname, 0, start);
  if (!f) return f;
  return Wrap(std::move(*f), newname);
}

Result<std::unique_ptr<File>> TimedFS::OpenDir(const std::string& name) {
  auto f = wrapped()->OpenDir(name);
  if (!f) return f;
  // The suffix marks directory syncs in the reports: a sync of "db" appears as "db (directory)".
  return Wrap(std::move(*f), name + " (directory)");
}

void TimedFS::Report(std::string_view op, const std::string& name, int64_t bytes,
                     Clock::time_point start) {
  auto elapsed = time_->Now() - start;
  // An operation of exactly the threshold is reported. Quick operations return here, before the
  // limit is asked, so they use up none of the second's reports.
  if (elapsed < threshold_) return;
  if (!limit_.Allow(unix_second_())) return;
  auto took = std::chrono::round<std::chrono::microseconds>(elapsed);
  log_->Warn("slow disk", {logging::Str("op", op), logging::Str("file", PathBase(name)),
                           logging::Int("bytes", bytes), logging::Dur("took", took)});
}

void TimedFS::Event(const std::string& event, int64_t bytes) {
  log_->Info("storage event", {logging::Str("event", event), logging::Int("bytes", bytes)});
}

}  // namespace korvane::storage
