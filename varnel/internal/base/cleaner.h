// Disposal of obsolete store files.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/vfs/vfs.h"

namespace varnel::base {

class Cleaner {
 public:
  virtual ~Cleaner() = default;
  [[nodiscard]] virtual platform::Error Clean(vfs::FS& fs, FileType type,
                                              const std::string& path) = 0;
  virtual std::string String() const = 0;
  // Whether the cleaner reads obsolete files (to keep them elsewhere): then obsolete
  // write-ahead logs must not be recycled.
  virtual bool NeedsFileContents() const { return false; }
};

// Removes the file. The default.
class DeleteCleaner final : public Cleaner {
 public:
  platform::Error Clean(vfs::FS& fs, FileType type, const std::string& path) override;
  std::string String() const override { return "delete"; }
};

// Moves logs, tables, manifests and blob files into the directory "archive" beside them
// (created on first use); removes files of every other type.
class ArchiveCleaner final : public Cleaner {
 public:
  platform::Error Clean(vfs::FS& fs, FileType type, const std::string& path) override;
  std::string String() const override { return "archive"; }
  bool NeedsFileContents() const override { return true; }
};

}  // namespace varnel::base
