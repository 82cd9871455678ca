// File-system operations of the server outside the store.
//
// WriteFileAtomic replaces a small file (instance identity, bootstrap token, backup keys, the
// purge list) so that a reader, and the disk after a power loss, holds either the old or the
// new content, never a part: temporary file, sync, rename, sync of the directory.
// WriteFileAtomicNoReplace does the same for a file that must never replace another. A crash
// before the rename may leave a stray temporary file named "." + base + ".tmp-" + suffix.
//
// Thread-safe; the functions keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/vfs/vfs.h"

namespace korvane::fsutil {

using platform::Error;

// Replaces path with data through fs. mode is applied to the new file when fs is the
// operating system's file system (which creates files 0600 already).
[[nodiscard]] Error WriteFileAtomic(varnel::vfs::FS& fs, const std::string& path,
                                    std::string_view data, uint32_t mode);
// The same on the operating system's file system.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

// As WriteFileAtomic, but an existing path is never replaced: the new file is published with a
// hard link, which fails with errors::Exist() when the name exists, even when it was created
// after the call began.
[[nodiscard]] Error WriteFileAtomicNoReplace(varnel::vfs::FS& fs, const std::string& path,
                                             std::string_view data, uint32_t mode);

struct SameDeviceResult {
  bool same = false;
  bool known = false;  // false when a path's volume could not be found
};
// Whether both paths lie on one volume: the device of each path (or of its nearest existing
// ancestor) is compared.
SameDeviceResult SameDevice(const std::string& a, const std::string& b);

struct DiskSpaceResult {
  uint64_t free = 0;   // bytes available to unprivileged users
  uint64_t total = 0;  // size of the volume
  bool ok = false;
};
DiskSpaceResult DiskSpace(const std::string& path);

}  // namespace korvane::fsutil
