// The storage engine's file-system interface.
//
// The engine reaches the disk only through FS (a file system) and File (an open file or
// directory). Wrappers (disk-health checking, incremental syncing, and the storage layer's own
// pacing and timing) implement the same interfaces over another FS and pass every operation
// they do not change to the wrapped one.
//
// Ownership: file systems are shared (std::shared_ptr<FS>); a wrapper keeps the file system it
// wraps alive. Open files are owned by their caller (std::unique_ptr<File>) and must be closed
// with Close(); a destructor only releases what Close did not.
//
// Thread-safety: every FS implementation is safe for concurrent use. A File is used by one
// task at a time unless its implementation says otherwise.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace varnel::vfs {

using platform::Error;
using platform::Result;

// Why a file is written. The disk-health wrapper sums written bytes per category.
using DiskWriteCategory = std::string;
inline constexpr std::string_view kWriteCategoryUnspecified = "unspecified";

// "varnel: not supported": returned for an operation a file system does not offer (for
// example GetDiskUsage); callers treat it as "no figure" rather than as a failure.
const Error& ErrUnsupported();

// The operating-system handle of a file, or kInvalidFd when there is none.
inline constexpr uintptr_t kInvalidFd = ~uintptr_t{0};

// Outcome of a read or a write: the byte count and, beside it, the failure if any. A short
// write always carries a failure. Reads report the end of the file as errors::EOF_().
struct IOResult {
  size_t n = 0;
  Error err;
};

struct DeviceID {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string String() const;  // "major:minor"
  friend bool operator==(const DeviceID&, const DeviceID&) = default;
};

// File information as the file system reports it.
class FileInfo {
 public:
  FileInfo() = default;
  FileInfo(std::string name, int64_t size, uint32_t mode,
           std::chrono::system_clock::time_point mod_time, vfs::DeviceID device_id,
           std::shared_ptr<const struct stat> sys = nullptr)
      : name_(std::move(name)),
        size_(size),
        mode_(mode),
        mod_time_(mod_time),
        device_id_(device_id),
        sys_(std::move(sys)) {}

  vfs::DeviceID DeviceID() const { return device_id_; }
  bool IsDir() const { return S_ISDIR(mode_); }
  std::chrono::system_clock::time_point ModTime() const { return mod_time_; }
  // POSIX st_mode: file type and permission bits.
  uint32_t Mode() const { return mode_; }
  // The last element of the path.
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  // The operating system's own record, or nullptr when the file system has none.
  const struct stat* Sys() const { return sys_.get(); }

 private:
  std::string name_;
  int64_t size_ = 0;
  uint32_t mode_ = 0;
  std::chrono::system_clock::time_point mod_time_{};
  vfs::DeviceID device_id_;
  std::shared_ptr<const struct stat> sys_;
};

// Space of a volume, in bytes.
struct DiskUsage {
  uint64_t avail_bytes = 0;  // free bytes available to this process
  uint64_t total_bytes = 0;  // size of the volume
  uint64_t used_bytes = 0;   // total minus all free bytes
};

class Closer {
 public:
  virtual ~Closer() = default;
  [[nodiscard]] virtual Error Close() = 0;
};

class File : public Closer {
 public:
  // The operating-system handle, or kInvalidFd.
  virtual uintptr_t Fd() = 0;
  // Reserves space for [offset, offset+length) ahead of writes; may do nothing.
  [[nodiscard]] virtual Error Preallocate(int64_t offset, int64_t length) = 0;
  // Hints an upcoming read of [offset, offset+length); may do nothing.
  [[nodiscard]] virtual Error Prefetch(int64_t offset, int64_t length) = 0;
  // Reads at the current position; at the end of the file, n is 0 and err is EOF_().
  [[nodiscard]] virtual IOResult Read(std::span<char> buf) = 0;
  // Reads at an offset; n < buf.size() only with a failure (EOF_() when the file ends first).
  [[nodiscard]] virtual IOResult ReadAt(std::span<char> buf, int64_t offset) = 0;
  [[nodiscard]] virtual Result<FileInfo> Stat() = 0;
  // Makes data and metadata durable.
  [[nodiscard]] virtual Error Sync() = 0;
  // Makes the data durable.
  [[nodiscard]] virtual Error SyncData() = 0;
  // Writes back at least the first length bytes; true when the whole file was synced
  // (durably) instead of the range. A range sync alone is not a durability guarantee:
  // callers that acknowledge data call Sync or SyncData.
  [[nodiscard]] virtual Result<bool> SyncTo(int64_t length) = 0;
  // Appends at the current position; all of data, or a failure.
  [[nodiscard]] virtual IOResult Write(std::string_view data) = 0;
  [[nodiscard]] virtual IOResult WriteAt(std::string_view data, int64_t offset) = 0;
};

// Applied to a freshly opened file (access-pattern hints).
class OpenOption {
 public:
  virtual ~OpenOption() = default;
  virtual void Apply(File& file) const = 0;
};
const OpenOption& RandomReadsOption();
const OpenOption& SequentialReadsOption();

using OpenOptions = std::initializer_list<const OpenOption*>;

class FS {
 public:
  virtual ~FS() = default;

  // Creates an empty file for reading and writing. An existing file of that name is replaced
  // (never truncated in place: other hard links to it keep their contents).
  [[nodiscard]] virtual Result<std::unique_ptr<File>> Create(const std::string& name,
                                                             const DiskWriteCategory& category) = 0;
  // Space of the volume that holds path; ErrUnsupported() when the file system cannot tell.
  [[nodiscard]] virtual Result<DiskUsage> GetDiskUsage(const std::string& path) = 0;
  [[nodiscard]] virtual Error Link(const std::string& oldname, const std::string& newname) = 0;
  // Names of the directory's entries, without path, in the order the system gives them.
  [[nodiscard]] virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;
  // An exclusive lock on the named file, refused while another holder (this process or
  // another) has it; closing the returned closer releases it.
  [[nodiscard]] virtual Result<std::unique_ptr<Closer>> Lock(const std::string& name) = 0;
  [[nodiscard]] virtual Error MkdirAll(const std::string& dir, uint32_t perm) = 0;
  // Creates one directory whose parent exists; an existing entry of that name fails with the
  // Exist() sentinel, so that a caller knows the directory is its own. ErrUnsupported() from
  // file systems that do not offer it.
  [[nodiscard]] virtual Error Mkdir(const std::string& dir, uint32_t perm);
  // Opens for reading, then applies each option.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> Open(const std::string& name,
                                                           OpenOptions opts = {}) = 0;
  // Opens a directory so that it can be synced.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> OpenDir(const std::string& name) = 0;
  // Opens for reading and writing, creating the file when missing, never truncating.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> OpenReadWrite(
      const std::string& name, const DiskWriteCategory& category, OpenOptions opts = {}) = 0;
  virtual std::string PathBase(std::string_view path) const = 0;
  virtual std::string PathDir(std::string_view path) const = 0;
  virtual std::string PathJoin(std::initializer_list<std::string_view> elems) const = 0;
  // Removes a file or an empty directory.
  [[nodiscard]] virtual Error Remove(const std::string& name) = 0;
  // Removes a path and everything below it; a missing path is no failure.
  [[nodiscard]] virtual Error RemoveAll(const std::string& name) = 0;
  // Renames, replacing an existing target.
  [[nodiscard]] virtual Error Rename(const std::string& oldname, const std::string& newname) = 0;
  // Renames oldname to newname and opens it for writing with its old contents, positioned at
  // the start (recycles log files).
  [[nodiscard]] virtual Result<std::unique_ptr<File>> ReuseForWrite(
      const std::string& oldname, const std::string& newname,
      const DiskWriteCategory& category) = 0;
  [[nodiscard]] virtual Result<FileInfo> Stat(const std::string& name) = 0;
  // The file system this one wraps, or nullptr.
  virtual std::shared_ptr<FS> Unwrap() const = 0;
};

// The operating system's file system (POSIX). Stateless; shared by everyone.
const std::shared_ptr<FS>& Default();

// Copies old of src into a new file of dst (created, synced, closed): the whole file, or with
// limit >= 0 its first limit bytes (a shorter file is an error).
[[nodiscard]] Error CopyAcrossFS(FS& src, const std::string& oldname, FS& dst,
                                 const std::string& newname, int64_t limit = -1);
[[nodiscard]] Error Copy(FS& fs, const std::string& oldname, const std::string& newname);
// Hard-links, or copies when the link fails for a reason other than an existing target, a
// missing source or a refused permission.
[[nodiscard]] Error LinkOrCopy(FS& fs, const std::string& oldname, const std::string& newname);

}  // namespace varnel::vfs
