// The durable last steps of a backup and of a restore: a name given only once what it names is
// on disk, and the name itself synced, so that what is reported made survives a power loss.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/vfs/vfs.h"

namespace korvane::backup {

using platform::Error;

// Gives the synced file at partial the name path in the same directory, never over an
// existing file (errors::IsExist), and syncs the directory. Once it returns, a power loss
// leaves the file under path; a crash before may leave it under both names.
[[nodiscard]] Error PublishFile(varnel::vfs::FS& fs, const std::string& partial,
                                const std::string& path);

// Syncs every directory of the staged tree (its files are synced already), renames it to
// final_dir and syncs the parent, then the parent of every directory in made (those the caller
// created on the way to final_dir's parent, which a power loss would otherwise take with it). A
// failure of a sync after the rename comes marked ErrNotDurable(): the whole tree is then under
// final_dir, but a power loss may still undo the rename.
[[nodiscard]] Error PublishDir(varnel::vfs::FS& fs, const std::string& staging,
                               const std::string& final_dir,
                               const std::vector<std::string>& made = {});

// The mark of a PublishDir failure that left the tree in place, not yet durable.
const Error& ErrNotDurable();

}  // namespace korvane::backup
