// One shape of the store: the L0 sub-levels and the seven levels of tables.
#pragma once

#include <array>
#include <vector>

#include "varnel/internal/manifest/level_metadata.h"

namespace varnel::manifest {

struct Version {
  std::vector<LevelSlice> l0_sublevel_files;  // in the order the version lists them
  std::array<LevelMetadata, kNumLevels> levels;
};

}  // namespace varnel::manifest
