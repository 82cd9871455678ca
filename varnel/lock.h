// The directory lock: at most one open store per directory. It holds the operating system's
// lock on the directory's LOCK file (flock, so a second lock is refused within this process as
// well as by other processes).
//
// Open takes one itself, or uses a Lock the caller took with LockDirectory and passed in the
// options; the caller's form keeps the directory locked across a close and a reopen. A Lock is
// reference counted: LockDirectory returns it with the caller's reference; an open store adds
// one. The last Close releases the file lock; further Close calls do nothing.
//
// Thread-safety: RefForOpen and Close may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors/errors.h"
#include "varnel/vfs/vfs.h"

namespace varnel {

using platform::Error;
using platform::Result;

class Lock {
 public:
  Lock(std::string dirname, std::unique_ptr<vfs::Closer> file_lock)
      : dirname_(std::move(dirname)), file_lock_(std::move(file_lock)) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  const std::string& dirname() const { return dirname_; }

  // Takes the reference of an open store: the count goes from exactly 1 to 2. Errors:
  // "varnel: unexpected Lock reference count; is the lock already in use?".
  [[nodiscard]] Error RefForOpen();
  // Succeeds when dirname names the locked directory: the same bytes, or the same file as the
  // operating system sees it (another path to it, a link). Otherwise "varnel: opts.Lock
  // acquired in %q not %q" joined with the status error of each path that has one.
  [[nodiscard]] Error PathMatches(const std::string& dirname) const;
  // Drops one reference; the last releases the file lock and returns that close's error.
  [[nodiscard]] Error Close();

 private:
  const std::string dirname_;
  std::mutex mu_;  // guards file_lock_ against a Close racing past the last reference
  std::unique_ptr<vfs::Closer> file_lock_;
  std::atomic<int32_t> refs_{1};
};

// Locks "LOCK" in dirname through fs. The error of the file system's lock is returned as is.
[[nodiscard]] Result<std::shared_ptr<Lock>> LockDirectory(const std::string& dirname, vfs::FS& fs);

}  // namespace varnel
