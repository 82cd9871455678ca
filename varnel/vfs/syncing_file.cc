#include "varnel/vfs/syncing_file.h"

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
  }

  IOResult Write(std::string_view data) override {
    PreallocateThrough(offset_.load(std::memory_order_relaxed));
    IOResult r = wrapped().Write(data);
    if (r.err) return r;
    offset_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_acq_rel);
    if (Error err = MaybeSync(); err) return {0, err};
    return r;
  }

  // A failed sync stays the file's error: the system may already have dropped the dirty data,
  // so a later sync that succeeds would not make it durable.
  Error Sync() override {
    int64_t offset = offset_.load(std::memory_order_acquire);
    if (Error err = SyncError(); err) return err;
    if (Error err = wrapped().SyncData(); err) {
      std::lock_guard l(sync_err_mu_);
      if (!sync_err_) sync_err_ = err;
      return err;
    }
    RaiseTo(sync_offset_, offset);
    return {};
  }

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
      } else if (Error err = Sync(); err) {
        (void)WrappedFile::Close();
        return err;
      }
    }
    return WrappedFile::Close();
  }

 private:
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
  std::mutex sync_err_mu_;           // a writing and a syncing task may meet here
  Error sync_err_;                   // the first failed Sync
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
