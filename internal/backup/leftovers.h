// Sweeping what killed runs of the backup tools left in a directory: each kind names its own
// entries, and the sweep removes those of them that have been left alone long enough.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::backup {

// Whether an entry (its name, and its own lstat, links not followed) is one of the leftovers.
using LeftoverPick = std::function<bool(std::string_view name, const struct stat& st)>;

// Removes the regular files and directories of dir that pick names and that were last changed
// at least max_age before now; a directory goes with everything in it. A run still using an
// entry holds it locked (flock), and a locked one is kept however old. Links are never
// followed. Best effort; returns how many were removed.
int RemoveStaleEntries(const std::string& dir, std::chrono::system_clock::time_point now,
                       std::chrono::seconds max_age, const LeftoverPick& pick);

}  // namespace korvane::backup
