/*
 * Takes, matches and drops the directory lock: LockDirectory makes the handle with one reference,
 * RefForOpen adds the store's, and Close counts down until the file lock is given up.
 */
#include "varnel/lock.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/text/text.h"
#include "varnel/errors.h"
#include "varnel/internal/base/filenames.h"

namespace varnel {

namespace errors = platform::errors;

Lock::~Lock() {
  // A lock dropped without Close (a failed open's handle) still releases the file.
  std::lock_guard g(mu_);
  if (file_lock_) (void)file_lock_->Close();
}

Error Lock::RefForOpen() {
  int32_t want = 1;
  // A single atomic step from 1 to 2, so of two racing opens only one gets through; a fully closed
  // lock, at 0, is refused too.
  if (!refs_.compare_exchange_strong(want, 2, std::memory_order_acq_rel)) {
    return errors::New("varnel: unexpected Lock reference count; is the lock already in use?");
  }
  return {};
}

Error Lock::PathMatches(const std::string& dirname) const {
  if (dirname == dirname_) return {};
  struct stat a, b;
  Error ea, eb;
  if (::stat(dirname_.c_str(), &a) != 0) ea = errors::FromErrno(errno, "stat", dirname_);
  if (::stat(dirname.c_str(), &b) != 0) eb = errors::FromErrno(errno, "stat", dirname);
  // Device and inode together identify a file; they are compared only when both stat calls filled
  // their structs.
  if (!ea && !eb && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return {};
  Error err =
      errors::Newf("varnel: opts.Lock acquired in %s not %s",
                   platform::text::Quote(dirname_).c_str(), platform::text::Quote(dirname).c_str());
  return JoinErrors({err, ea, eb});
}

Error Lock::Close() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return {};
  // Moved out under the mutex, so one caller gets the closer and later ones find null; the close
  // itself runs unlocked.
  std::unique_ptr<vfs::Closer> l;
  {
    std::lock_guard g(mu_);
    l = std::move(file_lock_);
  }
  if (!l) return {};
  return l->Close();
}

Result<std::shared_ptr<Lock>> LockDirectory(const std::string& dirname, vfs::FS& fs) {
  Result<std::unique_ptr<vfs::Closer>> fl =
      fs.Lock(base::MakeFilepath(fs, dirname, base::FileType::kLock, base::DiskFileNum(0)));
  if (!fl) return platform::Unexpected(fl.error());
  return std::make_shared<Lock>(dirname, std::move(*fl));
}

}  // namespace varnel
