/*
 * Looks the root up anew on each call; an empty variable counts as unset.
 */
#include "platform/testutil/source_dir.h"

#include <cstdlib>

namespace platform::testutil {

std::string SourceDir() {
  const char* env = std::getenv("KORVANE_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : KORVANE_BUILT_FROM;
}

}  // namespace platform::testutil
