/*
 * Checks which limit FromCgroup picks from small control-group trees written to a temporary
 * directory, and that the environment variable makes Set report nothing. Put writes the files, and
 * Find points the look-up at them, so the host's own groups do not affect those results.
 */
#include "internal/memlimit/memlimit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/testutil/testutil.h"

namespace korvane::memlimit {
namespace {

namespace fs = std::filesystem;

// A control-group tree of files under a temporary root.
class Cgroups : public ::testing::Test {
 protected:
  void Put(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
      fs::path p = root_ / name;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << content;
    }
  }
  int64_t Find() { return FromCgroup((root_ / "fs").string(), (root_ / "self").string()); }
  platform::testutil::TempDir tmp_;
  fs::path root_{tmp_.path()};
};

TEST_F(Cgroups, UnifiedHierarchyTakesTheTightestGroupAbove) {
  // The group's own "max" reads as 0 and is passed over, which leaves the smaller of the two
  // limits above it.
  Put({{"self", "0::/kubepods/pod1\n"},
       {"fs/kubepods/pod1/memory.max", "max\n"},
       {"fs/kubepods/memory.max", "2147483648\n"},
       {"fs/memory.max", "4294967296\n"}});
  EXPECT_EQ(Find(), 2147483648);
  EXPECT_EQ(static_cast<int64_t>(2147483648 * 0.75), 1610612736);
}

TEST_F(Cgroups, VersionOneUsesOnlyTheMemoryController) {
  // The 1000-byte files are decoys: following the cpu line, or joining its path /a to the memory
  // tree, would give 1000.
  Put({{"self", "4:cpu,cpuacct:/a\n3:memory:/b\n"},
       {"fs/cpu,cpuacct/a/memory.limit_in_bytes", "1000\n"},
       {"fs/memory/a/memory.limit_in_bytes", "1000\n"},
       {"fs/memory/b/memory.limit_in_bytes", "536870912\n"}});
  EXPECT_EQ(Find(), 536870912);
}

TEST_F(Cgroups, ValuesThatMeanNoLimitAreIgnored) {
  // 4611686018427387904 is exactly 2^62, the first value taken as unlimited.
  for (const char* v : {"max", "0", "-5", "4611686018427387904", "9223372036854771712", "x1", ""}) {
    Put({{"self", "0::/g\n"}, {"fs/g/memory.max", v}});
    EXPECT_EQ(Find(), 0) << v;
  }
  // Neither line has two colons, so both are skipped.
  Put({{"self", "garbage\n1:memory\n"}});
  EXPECT_EQ(Find(), 0);
  EXPECT_EQ(FromCgroup((root_ / "none").string(), (root_ / "missing").string()), 0);
}

TEST(MemLimit, TheEnvironmentSkipsTheLookUp) {
  ::setenv("KORVANE_MEMORY_LIMIT", "1", 1);
  Applied a = Set();
  ::unsetenv("KORVANE_MEMORY_LIMIT");
  EXPECT_EQ(a.applied, 0);
  EXPECT_EQ(a.container, 0);
}

}  // namespace
}  // namespace korvane::memlimit
