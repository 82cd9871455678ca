// A fresh directory for a benchmark's files, for the programs that make their own when none is
// given on the command line.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace bench {

// Makes parent/prefix.XXXXXX and returns its path, or prints why it could not to stderr and
// returns "". The parent defaults to the current directory, so that the figures are those of
// the disk the program is run on, not of a tmpfs. Removing it is the caller's: a failed run
// may keep it to be looked at.
inline std::string MakeTempDir(std::string_view prefix, const std::filesystem::path& parent =
                                                            std::filesystem::current_path()) {
  std::string path = (parent / (std::string(prefix) + ".XXXXXX")).string();
  if (mkdtemp(path.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", path.c_str(), std::strerror(errno));
    return "";
  }
  return path;
}

}  // namespace bench
