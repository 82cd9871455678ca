#include "varnel/vfs/vfstest/crash_points.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"

namespace varnel::vfs::vfstest {
namespace {

void WriteDurably(FS& fs, const std::string& name) {
  auto f = fs.Create(name, "test");
  ASSERT_OK(f);
  ASSERT_OK((*f)->Write(name).err);
  ASSERT_OK((*f)->Sync());
  ASSERT_OK((*f)->Close());
  auto d = fs.OpenDir("");
  ASSERT_OK(d);
  ASSERT_OK((*d)->Sync());
  ASSERT_OK((*d)->Close());
}

// Each point is the disk before a call, counted with the steps acknowledged by then: what they
// made durable is on it, and nothing is taken once stopped.
TEST(CrashPoints, EachCallLeavesADiskWithTheAcknowledgedSteps) {
  auto fs = MemFS::New();
  CrashPoints points(fs);
  WriteDurably(*fs, "a");
  points.Acknowledge();
  WriteDurably(*fs, "b");
  points.Acknowledge();
  points.Stop();
  WriteDurably(*fs, "c");

  const std::vector<CrashPoints::Point> taken = points.Taken();
  ASSERT_GE(taken.size(), 2u);
  EXPECT_EQ(taken.front().acked, 0u);
  EXPECT_EQ(taken.back().acked, 1u) << "the second step's own calls come before its ack";
  for (size_t i = 0; i < taken.size(); i++) {
    SCOPED_TRACE(i);
    const CrashPoints::Point& p = taken[i];
    if (i > 0) {
      EXPECT_GE(p.acked, taken[i - 1].acked);
    }
    if (p.acked >= 1) {
      auto a = p.disk->Contents("a");
      ASSERT_OK(a);
      EXPECT_EQ(*a, "a");
    }
    EXPECT_FALSE(p.disk->Contents("c").has_value());
  }
  EXPECT_EQ(points.Disks().size(), taken.size());
}

}  // namespace
}  // namespace varnel::vfs::vfstest
