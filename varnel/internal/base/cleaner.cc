/*
 * Disposes of an obsolete file by removing it or by moving it into a sibling archive directory.
 */
#include "varnel/internal/base/cleaner.h"

namespace varnel::base {

platform::Error DeleteCleaner::Clean(vfs::FS& fs, FileType, const std::string& path) {
  return fs.Remove(path);
}

platform::Error ArchiveCleaner::Clean(vfs::FS& fs, FileType type, const std::string& path) {
  switch (type) {
    case FileType::kLog:
    case FileType::kTable:
    case FileType::kManifest:
    case FileType::kBlob: {
      const std::string dir = fs.PathJoin({fs.PathDir(path), "archive"});
      // The directory must exist before the rename; d/x goes to d/archive/x. On failure the file
      // stays in place.
      if (platform::Error err = fs.MkdirAll(dir, 0755); err) return err;
      return fs.Rename(path, fs.PathJoin({dir, fs.PathBase(path)}));
    }
    default:
      return fs.Remove(path);
  }
}

}  // namespace varnel::base
