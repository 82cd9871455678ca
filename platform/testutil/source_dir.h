// The root of the source tree, where tests find their test data and goldens.
//
//   std::ifstream in(platform::testutil::SourceDir() + "/varnel/testdata/metrics/basic");
//
// Test-only: production code never links it.
#pragma once

#include <string>

namespace platform::testutil {

// KORVANE_SOURCE_DIR when set (ctest sets it), else the tree the test binary was built from,
// so that a binary run by hand finds its files too.
std::string SourceDir();

}  // namespace platform::testutil
