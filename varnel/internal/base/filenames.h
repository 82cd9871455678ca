// File types of a store directory, their names, and the parsing of names back to type and
// number. Write-ahead-log names belong to the log manager, marker files to atomicfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/logger.h"
#include "varnel/vfs/vfs.h"

namespace varnel::base {

enum class FileType : uint8_t {
  kLog = 0,       // write-ahead log
  kLock = 1,      // "LOCK"
  kTable = 2,     // "%06d.sst"
  kManifest = 3,  // "MANIFEST-%06d"
  kOptions = 4,   // "OPTIONS-%06d"
  kOldTemp = 5,   // "CURRENT.%06d.dbtmp"
  kTemp = 6,      // "temporary.%06d.dbtmp"
  kBlob = 7,      // "%06d.blob"
};
// "log", "lock", "sstable", "manifest", "options", "old-temp", "temp", "blob"; else "unknown".
std::string String(FileType t);

struct FileInfo {
  DiskFileNum file_num{0};
  uint64_t file_size = 0;
};

// Panics for kLog (the log manager names logs) and for an unknown type.
std::string MakeFilename(FileType type, DiskFileNum num);
std::string MakeFilepath(const vfs::FS& fs, std::string_view dir, FileType type, DiskFileNum num);

struct ParsedFilename {
  FileType type = FileType::kLog;
  DiskFileNum num{0};
  bool ok = false;
};
// Reads type and number from the base name of path. Numbers need no zero padding. A name of
// the form "<n>.<other>" reports n with ok false (logs among them).
ParsedFilename ParseFilename(const vfs::FS& fs, std::string_view path);
// An unsigned decimal 64-bit number, or nullopt.
std::optional<DiskFileNum> ParseDiskFileNum(std::string_view s);

// Text attached to an error that does not change its message.
struct DetailText : platform::ErrorDetail {
  explicit DetailText(std::string t) : text(std::move(t)) {}
  std::string text;
};
// The message followed, on a new line, by the nearest attached detail text, if any.
std::string VerboseMessage(const platform::Error& err);

// Attaches a summary of the file's directory to err (which keeps its message and identity):
// "filename: %s; directory contains %d files, %d unknown, %d tables, %d logs, %d manifests",
// or "list err: ..." when the directory cannot be listed. Success stays success.
platform::Error AddDetailsToNotExistError(vfs::FS& fs, std::string_view filename,
                                          const platform::Error& err);
// When err says the file does not exist: adds the details and reports err fatally.
void MustExist(vfs::FS& fs, std::string_view filename, Fataler* fataler,
               const platform::Error& err);

}  // namespace varnel::base
