#include "varnel/vfs/syncing_file.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "varnel/vfs/wrapped_fs.h"

namespace varnel::vfs {
namespace {

constexpr int64_t kSyncLag = 1 << 20;
constexpr int64_t kSyncAlign = 4096;

// Never lowers the value: a slow sync finishing after a faster, later one must not move the
// known-durable offset back.
void RaiseTo(std::atomic<int64_t>& v, int64_t x) {
  int64_t cur = v.load(std::memory_order_relaxed);
  while (cur < x && !v.compare_exchange_weak(cur, x, std::memory_order_acq_rel)) {
  }
}

class SyncingFile final : public WrappedFile {
 public:
  SyncingFile(std::unique_ptr<File> file, SyncingFileOptions opts)
      : WrappedFile(std::move(file)), opts_(opts) {
    fd_ = wrapped().Fd();
    if (opts_.prewrite_size > 0) {
      // A reused file is written up to its size already; without the size, no zeros at all
      // (they could land on its bytes).
      auto st = wrapped().Stat();
      prewritten_ = st ? st->Size() : kNoPrewrite;
    }
  }

  IOResult Write(std::string_view data) override {
    PreallocateThrough(offset_.load(std::memory_order_relaxed));
    IOResult r = wrapped().Write(data);
    if (r.err) return r;
    const int64_t end = offset_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_acq_rel) +
                        static_cast<int64_t>(r.n);
    if (synced_since_prewrite_.load(std::memory_order_relaxed) &&
        end + PrewriteChunk(end) / 2 > prewritten_) {
      Prewrite(end);
    }
    if (Error err = MaybeSync(); err) return {0, err};
    return r;
  }

  // A failed sync stays the file's error: the system may already have dropped the dirty data,
  // so a later sync that succeeds would not make it durable.
  Error Sync() override { return SyncWritten(); }

  Error Close() override {
    if (Error err = SyncError(); err) {
      (void)WrappedFile::Close();
      return err;
    }
    int64_t offset = offset_.load(std::memory_order_acquire);
    if (sync_offset_.load(std::memory_order_acquire) < offset) {
      if (opts_.no_sync_on_close) {
        auto full = wrapped().SyncTo(offset);
        if (!full) {
          (void)WrappedFile::Close();
          return full.error();
        }
        RaiseTo(sync_offset_, offset);
      } else if (Error err = SyncWritten(); err) {
        (void)WrappedFile::Close();
        return err;
      }
    }
    return WrappedFile::Close();
  }

 private:
  static constexpr int64_t kNoPrewrite = INT64_MAX;
  static constexpr int64_t kMinPrewrite = 64 << 10;

  Error SyncWritten() {
    int64_t offset = offset_.load(std::memory_order_acquire);
    if (Error err = SyncError(); err) return err;
    if (Error err = wrapped().SyncData(); err) {
      std::lock_guard l(sync_err_mu_);
      if (!sync_err_) sync_err_ = err;
      return err;
    }
    RaiseTo(sync_offset_, offset);
    if (opts_.prewrite_size > 0) synced_since_prewrite_.store(true, std::memory_order_relaxed);
    return {};
  }

  // As far ahead as the file is long, within bounds: a log that stays short (a store's first
  // memtables are small) is not doubled in size by zeros.
  int64_t PrewriteChunk(int64_t end) const {
    return std::clamp(end, std::min(kMinPrewrite, opts_.prewrite_size), opts_.prewrite_size);
  }

  // Writes zeros beyond both the data and the earlier zeros, for the next sync to make durable.
  // Only an optimisation: after a failure the file just grows as it is written.
  //
  // One page per write: the page cache sizes its pages by the write that makes them, and a
  // later small write into a large one dirties all of it, so that every sync would write it
  // out again.
  void Prewrite(int64_t end) {
    static constexpr int64_t kPage = 4096;
    static const char zeros[kPage] = {};
    synced_since_prewrite_.store(false, std::memory_order_relaxed);
    int64_t at = std::max(end, prewritten_);
    const int64_t stop = at + PrewriteChunk(end);
    while (at < stop) {
      const auto n = static_cast<size_t>(std::min(kPage - at % kPage, stop - at));
      IOResult r = wrapped().WriteAt(std::string_view(zeros, n), at);
      if (r.err || r.n != n) {
        prewritten_ = kNoPrewrite;
        return;
      }
      at += int64_t(n);
    }
    prewritten_ = at;
  }

  // Reserves whole blocks covering what was written before the current write.
  void PreallocateThrough(int64_t offset) {
    if (fd_ == kInvalidFd || opts_.preallocate_size <= 0) return;
    int64_t blocks = (offset + opts_.preallocate_size - 1) / opts_.preallocate_size;
    if (blocks <= preallocated_blocks_) return;
    int64_t old = preallocated_blocks_;
    preallocated_blocks_ = blocks;
    // Reservation is only an optimisation.
    (void)wrapped().Preallocate(opts_.preallocate_size * old,
                                opts_.preallocate_size * (blocks - old));
  }

  Error MaybeSync() {
    if (opts_.bytes_per_sync <= 0) return {};
    int64_t o = offset_.load(std::memory_order_acquire);
    if (o <= kSyncLag) return {};
    int64_t target = (o - kSyncLag) & ~(kSyncAlign - 1);
    if (target - sync_offset_.load(std::memory_order_acquire) < opts_.bytes_per_sync) return {};
    if (fd_ == kInvalidFd) return Sync();
    auto full = wrapped().SyncTo(target);
    if (!full) return full.error();
    RaiseTo(sync_offset_, *full ? o : target);
    return {};
  }

  Error SyncError() {
    std::lock_guard l(sync_err_mu_);
    return sync_err_;
  }

  SyncingFileOptions opts_;
  uintptr_t fd_;
  std::atomic<int64_t> offset_{0};
  // -1 so that even an empty file is synced once at Close.
  std::atomic<int64_t> sync_offset_{-1};
  int64_t preallocated_blocks_ = 0;  // touched only by Write
  // The end of the zeros (touched only by Write), and whether the file was synced since they were
  // last extended: a file written without syncs (a table) gains nothing from them, and one synced
  // rarely little. The flag is a hint that a sync sets beside a write: relaxed.
  int64_t prewritten_ = kNoPrewrite;
  std::atomic<bool> synced_since_prewrite_{false};
  std::mutex sync_err_mu_;  // a writing and a syncing task may meet here
  Error sync_err_;          // the first failed Sync
};

class SyncingFS final : public WrappedFS {
 public:
  SyncingFS(std::shared_ptr<FS> fs, SyncingFileOptions opts)
      : WrappedFS(std::move(fs)), opts_(opts) {}

  Result<std::unique_ptr<File>> Create(const std::string& name,
                                       const DiskWriteCategory& category) override {
    auto f = wrapped()->Create(name, category);
    if (!f) return f;
    return NewSyncingFile(std::move(*f), opts_);
  }

  Result<std::unique_ptr<File>> ReuseForWrite(const std::string&, const std::string&,
                                              const DiskWriteCategory&) override {
    platform::Panicf("unimplemented");
  }

 private:
  SyncingFileOptions opts_;
};

}  // namespace

std::unique_ptr<File> NewSyncingFile(std::unique_ptr<File> file, SyncingFileOptions opts) {
  return std::make_unique<SyncingFile>(std::move(file), opts);
}

std::shared_ptr<FS> NewSyncingFS(std::shared_ptr<FS> fs, SyncingFileOptions opts) {
  return std::make_shared<SyncingFS>(std::move(fs), opts);
}

}  // namespace varnel::vfs
