// The records of a file on its way to deletion.
//
// A file is live while the latest version uses it; a zombie once it has left the latest
// version while an older version that a reader keeps alive still holds it; obsolete once no
// version holds it (or it is a rotated-out MANIFEST, an old OPTIONS file, a stray table or
// blob file found at open, or a fully flushed log); queued once a cleanup job has taken it;
// deleted once the cleanup task has removed it and reported the deletion.
//
// The version set keeps the zombie sets and the obsolete lists; all of them are guarded by the
// DB mutex and carry no lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/vfs/vfs.h"

namespace varnel {

// One file to delete.
struct ObsoleteFile {
  base::FileType file_type = base::FileType::kTable;
  // Through which a log, manifest or options file is removed (objects go through the
  // provider).
  std::shared_ptr<vfs::FS> fs;
  std::string path;
  base::DiskFileNum file_num{0};
  uint64_t file_size = 0;  // 0 when the size was not available
  bool is_local = false;   // not a remote or shared object

  // Local tables and blob files are deleted at a paced rate; nothing else is.
  bool NeedsPacing() const {
    return is_local && (file_type == base::FileType::kTable || file_type == base::FileType::kBlob);
  }
};

// Orders by ascending file number.
inline bool CmpObsoleteFileNumbers(const ObsoleteFile& a, const ObsoleteFile& b) {
  return a.file_num < b.file_num;
}

// Appends more to list, sorts by file number and keeps one record per number. list is
// returned untouched when more is empty.
std::vector<ObsoleteFile> MergeObsoleteFiles(std::vector<ObsoleteFile> list,
                                             std::vector<ObsoleteFile> more);

struct CountAndSize {
  uint64_t count = 0;
  uint64_t size = 0;

  void Add(const CountAndSize& o) {
    count += o.count;
    size += o.size;
  }
  // Each field clamps at 0: pending figures are differences of counters sampled apart.
  void Sub(const CountAndSize& o) {
    count = count > o.count ? count - o.count : 0;
    size = size > o.size ? size - o.size : 0;
  }
  friend bool operator==(const CountAndSize&, const CountAndSize&) = default;
};

// Files and bytes of the tables and blob files of cleanup jobs.
struct ObsoleteObjectStats {
  CountAndSize tables_local;
  CountAndSize tables_all;
  CountAndSize blob_files_local;
  CountAndSize blob_files_all;

  void Add(const ObsoleteObjectStats& o);
  void Sub(const ObsoleteObjectStats& o);
  friend bool operator==(const ObsoleteObjectStats&, const ObsoleteObjectStats&) = default;
};

// Count and bytes of all the files, and of the local ones among them: {all, local}.
std::pair<CountAndSize, CountAndSize> CalculateObsoleteObjectStats(
    const std::vector<ObsoleteFile>& files);

// What a zombie set knows of one file.
struct ObjectInfo {
  base::FileInfo file_info;
  bool is_local = false;

  // The record that queues it for deletion; the path is dir joined with the file's name.
  ObsoleteFile AsObsoleteFile(std::shared_ptr<vfs::FS> fs, base::FileType type,
                              std::string_view dir) const;
};

// Files that have left the latest version while older versions still hold them: table
// backings (by backing number) or physical blob files. A broken invariant of the set (a number
// added twice, extracted without being there, sizes that would go below zero) panics.
class ZombieObjects {
 public:
  void Add(const ObjectInfo& obj);
  // Local when the object has neither a creator nor a name of its own in remote storage.
  void AddMetadata(const objstorage::ObjectMetadata& meta, uint64_t size);
  ObjectInfo Extract(base::DiskFileNum num);

  int Count() const { return static_cast<int>(objs_.size()); }
  uint64_t TotalSize() const { return total_size_; }
  // {localCount, localSize}
  std::pair<uint64_t, uint64_t> LocalStats() const { return {local_count_, local_size_}; }
  bool Contains(base::DiskFileNum num) const { return objs_.contains(num); }

 private:
  std::unordered_map<base::DiskFileNum, ObjectInfo> objs_;
  uint64_t total_size_ = 0;
  uint64_t local_size_ = 0;
  uint64_t local_count_ = 0;
};

// The version set's four obsolete lists, each sorted by file number with one record per number
// (manifests stay sorted since rotation appends ever larger numbers).
struct ObsoleteFileLists {
  std::vector<ObsoleteFile> tables;
  std::vector<ObsoleteFile> blobs;
  std::vector<ObsoleteFile> manifests;
  std::vector<ObsoleteFile> options;
};

}  // namespace varnel
