// The POSIX default file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "varnel/vfs/vfs.h"

namespace varnel::vfs {
namespace {

namespace errors = platform::errors;

// Store files are private to the server's user.
constexpr mode_t kFilePerm = 0600;
// Applied to the permissions a caller passes, so group and other bits are dropped: 0755 becomes
// 0700.
constexpr mode_t kDirPermMask = 0700;

// Normalises a path by its text alone, without looking at the disk or resolving symbolic links.
// Empty and "." elements vanish and ".." cancels the element before it: "/x//y/../z/" becomes
// "/x/z". The result is never empty; "a/.." gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." with nothing left to cancel is kept in a relative path, so "../../a" stays as it
      // is, and dropped in a rooted one, because the parent of "/" is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Trailing slashes are ignored, so "a/b/" gives "b". An empty path gives "." and one made only of
// slashes gives "/".
std::string BaseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  // The last slash is kept in the part to be cleaned, so that "/a" gives "/" and not ".". With a
  // trailing slash the whole path counts as the directory: "a/b/" gives "a/b".
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

FileInfo InfoFromStat(const struct stat& st, std::string name) {
  // The caller's stat buffer is a local variable, so the FileInfo gets a shared copy that can
  // outlive it.
  auto sys = std::make_shared<const struct stat>(st);
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return FileInfo(std::move(name), static_cast<int64_t>(st.st_size), st.st_mode, mtime,
                  DeviceID{major(st.st_dev), minor(st.st_dev)}, std::move(sys));
}

// Opens with O_CLOEXEC, so that programs started by this process do not inherit the descriptor; an
// inherited lock descriptor would keep its flock held. On failure errno is left for the caller.
// The mode matters only with O_CREAT.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An open file or directory. Directories take the same type: their Sync is a real fsync of
// the directory, which is what makes a create or rename in it durable.
class PosixFile final : public File {
 public:
  // Takes ownership of fd. The name serves error messages and Stat; is_dir decides how the file is
  // synced and turns Preallocate and Prefetch into no-ops.
  PosixFile(int fd, std::string name, bool is_dir)
      : fd_(fd), name_(std::move(name)), is_dir_(is_dir) {}
  ~PosixFile() override {
    // An error from this close is lost; a caller that needs to know about it must call Close.
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Error Close() override {
    if (fd_ < 0) return errors::FromErrno(EBADF, "close", name_);
    int fd = fd_;
    // Cleared before the close, so that neither a second Close nor the destructor can close a
    // number the kernel may have given to another file.
    fd_ = -1;
    // Linux releases the descriptor even when close fails; retrying could close another file.
    if (::close(fd) != 0) return errors::FromErrno(errno, "close", name_);
    return {};
  }

  uintptr_t Fd() override { return fd_ < 0 ? kInvalidFd : static_cast<uintptr_t>(fd_); }

  Error Preallocate(int64_t offset, int64_t length) override {
    // fallocate rejects a length of zero or less, so such a request counts as nothing to do.
    // FALLOC_FL_KEEP_SIZE below reserves blocks without changing the size that Stat reports.
    if (is_dir_ || length <= 0) return {};
    int rc;
    do {
      rc = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, offset, length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Reservation is an optimisation; file systems without it write just as correctly.
      if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
      return errors::FromErrno(errno, "fallocate", name_);
    }
    return {};
  }

  Error Prefetch(int64_t offset, int64_t length) override {
    if (is_dir_) return {};
    // posix_fadvise returns the error number instead of setting errno. ESPIPE, which a pipe gives,
    // is ignored because the call is only a hint.
    int rc = ::posix_fadvise(fd_, offset, length, POSIX_FADV_WILLNEED);
    if (rc != 0 && rc != ESPIPE) return errors::FromErrno(rc, "fadvise", name_);
    return {};
  }

  IOResult Read(std::span<char> buf) override {
    // A read of zero bytes returns 0, which the loop below would report as end of file.
    if (buf.empty()) return {};
    for (;;) {
      // One successful read ends the call, so fewer bytes than asked for may come back without an
      // error; end of file is reported only with a count of 0.
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, errors::EOF_()};
      if (errno != EINTR) return {0, errors::FromErrno(errno, "read", name_)};
    }
  }

  // Unlike Read, goes on until the buffer is full, and leaves the file position alone. If the file
  // ends first, the bytes read come together with EOF: 32 bytes asked at offset 0 of an 11-byte
  // file give 11 and EOF. A buffer filled exactly to the end gives no EOF.
  IOResult ReadAt(std::span<char> buf, int64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        return {done, errors::EOF_()};
      } else if (errno != EINTR) {
        return {done, errors::FromErrno(errno, "read", name_)};
      }
    }
    return {done, {}};
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
      return platform::Unexpected(errors::FromErrno(errno, "stat", name_));
    return InfoFromStat(st, BaseOf(name_));
  }

  Error Sync() override { return Fsync(false); }
  // fdatasync is used for files only; a directory gets a full fsync either way.
  Error SyncData() override { return Fsync(!is_dir_); }

  // Returns false when only the first length bytes were written out, and true when the whole file
  // was synced. The range call does not write the file's metadata or flush the disk's write cache,
  // so false promises less than SyncData does.
  Result<bool> SyncTo(int64_t length) override {
    // sync_file_range takes a length of 0 as "to the end of the file", so zero and negative
    // lengths go to the full sync instead, as directories do.
    if (!is_dir_ && length > 0) {
      int rc;
      do {
        rc = ::sync_file_range(
            fd_, 0, length,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) return false;
      // These errors mean that the range call is not available for this file or system, and lead
      // to the full sync. Others, such as EIO, are real failures and are returned.
      if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != ESPIPE) {
        return platform::Unexpected(errors::FromErrno(errno, "sync_file_range", name_));
      }
    }
    // No range sync here: sync the whole file, and say so.
    if (Error err = SyncData(); err) return platform::Unexpected(err);
    return true;
  }

  // Writes at the current file position and repeats after a short write until all data is out. On
  // an error the count tells how much was written before it.
  IOResult Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        return {done, errors::FromErrno(errno, "write", name_)};
      }
    }
    return {done, {}};
  }

  IOResult WriteAt(std::string_view data, int64_t offset) override {
    size_t done = 0;
    while (done < data.size()) {
      // pwrite does not move the file position, so WriteAt can be mixed with Write without
      // disturbing it.
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        return {done, errors::FromErrno(errno, "write", name_)};
      }
    }
    return {done, {}};
  }

 private:
  Error Fsync(bool data_only) {
    int rc;
    do {
      rc = data_only ? ::fdatasync(fd_) : ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errors::FromErrno(errno, data_only ? "fdatasync" : "fsync", name_);
    return {};
  }

  int fd_;
  std::string name_;
  bool is_dir_;
};

// Holds the lock for as long as its descriptor is open. Closing it twice is harmless here, whereas
// a PosixFile reports EBADF the second time. The lock file stays on disk after release.
class FileLock final : public Closer {
 public:
  FileLock(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FileLock() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // Closing the only descriptor of the open file description drops the flock.
    if (::close(fd) != 0) return errors::FromErrno(errno, "close", name_);
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

Result<std::unique_ptr<File>> Wrap(int fd, const std::string& name, OpenOptions opts) {
  auto f = std::make_unique<PosixFile>(fd, name, false);
  // Options are applied in list order, before the caller sees the file.
  for (const OpenOption* opt : opts) opt->Apply(*f);
  return std::unique_ptr<File>(std::move(f));
}

class PosixFS final : public FS {
 public:
  Result<std::unique_ptr<File>> Create(const std::string& name, const DiskWriteCategory&) override {
    // Replace, never truncate: a hard-linked copy of the old file keeps its contents.
    for (;;) {
      // O_EXCL makes the open fail if the name exists, which leads to the unlink and another try.
      // ENOENT from that unlink means the name went away in between, so the loop simply tries
      // again.
      int fd = OpenRetry(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kFilePerm);
      if (fd >= 0) return Wrap(fd, name, {});
      if (errno != EEXIST) return platform::Unexpected(errors::FromErrno(errno, "open", name));
      if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
        return platform::Unexpected(errors::FromErrno(errno, "remove", name));
      }
    }
  }

  Result<DiskUsage> GetDiskUsage(const std::string& path) override {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) {
      return platform::Unexpected(errors::FromErrno(errno, "statvfs", path));
    }
    const uint64_t frsize = st.f_frsize;
    DiskUsage u;
    u.avail_bytes = static_cast<uint64_t>(st.f_bavail) * frsize;
    u.total_bytes = static_cast<uint64_t>(st.f_blocks) * frsize;
    // Used space is counted from all free blocks, while avail_bytes counts only those open to
    // unprivileged users. With reserved blocks the two therefore add up to less than the total.
    u.used_bytes = u.total_bytes - static_cast<uint64_t>(st.f_bfree) * frsize;
    return u;
  }

  Error Link(const std::string& oldname, const std::string& newname) override {
    // link fails with EEXIST if newname is taken, where rename would replace it.
    if (::link(oldname.c_str(), newname.c_str()) != 0) {
      return errors::FromErrno(errno, "link", oldname + " " + newname);
    }
    return {};
  }

  Result<std::vector<std::string>> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return platform::Unexpected(errors::FromErrno(errno, "open", dir));
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart. It is saved before closedir can change it. Names come in the directory's
      // own order, unsorted.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return platform::Unexpected(errors::FromErrno(err, "readdir", dir));
        return names;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
  }

  Result<std::unique_ptr<Closer>> Lock(const std::string& name) override {
    int fd = OpenRetry(name.c_str(), O_RDWR | O_CREAT, kFilePerm);
    if (fd < 0) return platform::Unexpected(errors::FromErrno(errno, "open", name));
    // flock belongs to this open file description, so a second Lock refuses even within
    // this process.
    int rc;
    do {
      // LOCK_NB makes a lock held elsewhere an immediate error instead of a wait.
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return platform::Unexpected(errors::FromErrno(err, "lock", name));
    }
    return std::unique_ptr<Closer>(std::make_unique<FileLock>(fd, name));
  }

  // Creates missing parents first, by recursion, and gives them the same masked permissions. For
  // "x/y/z" it makes "x", "x/y" and then "x/y/z". An existing directory succeeds with its
  // permissions unchanged; anything else of that name is ENOTDIR.
  Error MkdirAll(const std::string& dir, uint32_t perm) override {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return errors::FromErrno(ENOTDIR, "mkdir", dir);
    }
    std::string parent = DirOf(dir);
    // "." and "/" end the recursion, as does a parent equal to the path itself.
    if (parent != dir && parent != "." && parent != "/") {
      if (Error err = MkdirAll(parent, perm); err) return err;
    }
    if (::mkdir(dir.c_str(), static_cast<mode_t>(perm) & kDirPermMask) != 0) {
      int err = errno;
      // Another creator may have won the race; what counts is that the directory exists.
      if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return errors::FromErrno(err, "mkdir", dir);
    }
    return {};
  }

  // Unlike MkdirAll, fails if the name already exists or the parent is missing.
  Error Mkdir(const std::string& dir, uint32_t perm) override {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(perm) & kDirPermMask) != 0) {
      return errors::FromErrno(errno, "mkdir", dir);
    }
    return {};
  }

  Result<std::unique_ptr<File>> Open(const std::string& name, OpenOptions opts) override {
    int fd = OpenRetry(name.c_str(), O_RDONLY);
    if (fd < 0) return platform::Unexpected(errors::FromErrno(errno, "open", name));
    return Wrap(fd, name, opts);
  }

  Result<std::unique_ptr<File>> OpenDir(const std::string& name) override {
    // O_DIRECTORY refuses anything but a directory. Passing true below makes SyncData a full
    // fsync.
    int fd = OpenRetry(name.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return platform::Unexpected(errors::FromErrno(errno, "open", name));
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, name, true));
  }

  Result<std::unique_ptr<File>> OpenReadWrite(const std::string& name, const DiskWriteCategory&,
                                              OpenOptions opts) override {
    // There is no O_TRUNC, so existing contents stay and writing starts over them at offset 0.
    int fd = OpenRetry(name.c_str(), O_RDWR | O_CREAT, kFilePerm);
    if (fd < 0) return platform::Unexpected(errors::FromErrno(errno, "open", name));
    return Wrap(fd, name, opts);
  }

  std::string PathBase(std::string_view path) const override { return BaseOf(path); }
  std::string PathDir(std::string_view path) const override { return DirOf(path); }
  std::string PathJoin(std::initializer_list<std::string_view> elems) const override {
    std::string joined;
    bool any = false;
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (any) joined += '/';
      joined += e;
      any = true;
    }
    // Empty elements are skipped, and if nothing is left the result is "" rather than the "."
    // CleanPath would give. A later element with a leading slash does not restart the path: "a"
    // and "/b" give "a/b".
    return any ? CleanPath(joined) : std::string();
  }

  Error Remove(const std::string& name) override {
    if (::unlink(name.c_str()) == 0) return {};
    int err = errno;
    // unlink refuses a directory with EISDIR on Linux and EPERM under POSIX, so rmdir is tried
    // next. It removes only empty directories, and its own error, such as ENOTEMPTY, is then the
    // one reported.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(name.c_str()) == 0) return {};
      // A plain file refused by unlink is reported with unlink's reason.
      if (errno != ENOTDIR) err = errno;
    }
    return errors::FromErrno(err, "remove", name);
  }

  Error RemoveAll(const std::string& name) override {
    std::error_code ec;
    // The error_code form reports failures without throwing, and a missing path counts as success.
    std::filesystem::remove_all(name, ec);
    if (ec) return errors::FromErrno(ec.value(), "remove", name);
    return {};
  }

  Error Rename(const std::string& oldname, const std::string& newname) override {
    // An existing file called newname is replaced atomically. The change is durable only after a
    // sync of the directory.
    if (::rename(oldname.c_str(), newname.c_str()) != 0) {
      return errors::FromErrno(errno, "rename", oldname + " " + newname);
    }
    return {};
  }

  Result<std::unique_ptr<File>> ReuseForWrite(const std::string& oldname,
                                              const std::string& newname,
                                              const DiskWriteCategory& category) override {
    // The old bytes stay in the renamed file, so whoever reads it must be able to tell new data
    // from leftovers. If the open fails, the rename is not undone.
    if (Error err = Rename(oldname, newname); err) return platform::Unexpected(err);
    return OpenReadWrite(newname, category, {});
  }

  Result<FileInfo> Stat(const std::string& name) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
      return platform::Unexpected(errors::FromErrno(errno, "stat", name));
    }
    return InfoFromStat(st, BaseOf(name));
  }

  // This file system wraps no other.
  std::shared_ptr<FS> Unwrap() const override { return nullptr; }
};

}  // namespace

const std::shared_ptr<FS>& Default() {
  // Built on the first call; C++ makes that initialisation safe between threads. Later calls
  // return the same object.
  static const std::shared_ptr<FS> fs = std::make_shared<PosixFS>();
  return fs;
}

}  // namespace varnel::vfs
