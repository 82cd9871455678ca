/*
 * Runs the cgroup readers over small fixture files in temporary directories, malformed ones
 * included. The FindCPUQuota test builds one tree step by step, so its expectations depend on the
 * files written before them.
 */
#include "platform/cgroup/cgroup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testutil/testutil.h"

namespace platform::cgroup {
namespace {

// Replaces an existing file. The temporary stream closes at the end of the statement, so the data
// is written out before a reader opens the path.
void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(CPUMax, Forms) {
  testutil::TempDir tmp;
  const std::string f = tmp.Join("cpu.max");
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0},     {"50000 100000", 0.5},
      {"0 100000\n", std::nullopt},   {"100000\n", std::nullopt},   {"1 2 3\n", std::nullopt},
      {"-1 100000\n", std::nullopt},  {"x 100000\n", std::nullopt},
  };
  for (const Case& c : cases) {
    WriteFile(f, c.text);
    EXPECT_EQ(ReadCPUMax(f), c.want) << c.text;
  }
  EXPECT_EQ(ReadCPUMax(tmp.Join("missing")), std::nullopt);
}

TEST(CPUStat, CountsOnlyWithBothLines) {
  testutil::TempDir tmp;
  const std::string f = tmp.Join("cpu.stat");
  // 1500 microseconds become 1500000 nanoseconds. The value of "bad line x" is no number, and the
  // line must not spoil the reading.
  WriteFile(f, "usage_usec 1500\nuser_usec 1000\nnr_periods 7\nnr_throttled 3\nbad line x\n");
  auto st = ReadCPUStat(f);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->usage_nanos, 1500000);
  EXPECT_EQ(st->throttled, 3);
  WriteFile(f, "usage_usec 1500\nuser_usec 1000\n");
  EXPECT_FALSE(ReadCPUStat(f).has_value());
  WriteFile(f, "usage_usec x\nnr_throttled 1\n");
  EXPECT_FALSE(ReadCPUStat(f).has_value());
}

TEST(FindCPUQuota, TightestLevelOnTheWayUp) {
  testutil::TempDir tmp;
  const std::string root = tmp.Mkdir("cg"), member = tmp.Join("cgroup");
  // The "1:cpu:" line must be ignored. No cpu.max exists yet, so there is no quota.
  WriteFile(member, "1:cpu:/old\n0::/a/b/c\n");
  EXPECT_FALSE(FindCPUQuota(member, root).has_value());

  WriteFile(root + "/a/cpu.max", "200000 100000\n");
  WriteFile(root + "/a/b/c/cpu.max", "400000 100000\n");
  // A level without a limit must not stop the walk: c allows 4 cores, b sets none, and a wins with
  // 2.
  WriteFile(root + "/a/b/cpu.max", "max 100000\n");
  auto q = FindCPUQuota(member, root);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->cores, 2.0);
  EXPECT_EQ(q->stat_path, root + "/a/cpu.stat");

  WriteFile(root + "/cpu.max", "100000 100000\n");  // the root itself is a level too
  EXPECT_EQ(FindCPUQuota(member, root)->cores, 1.0);

  // The root still allows one core here, so the empty result shows that a path climbing out does
  // not fall back to the root.
  WriteFile(member, "0::/../../etc\n");
  EXPECT_FALSE(FindCPUQuota(member, root).has_value());
  WriteFile(member, "0::\n");
  EXPECT_FALSE(FindCPUQuota(member, root).has_value());
  EXPECT_FALSE(FindCPUQuota(tmp.Join("missing"), root).has_value());
}

}  // namespace
}  // namespace platform::cgroup
