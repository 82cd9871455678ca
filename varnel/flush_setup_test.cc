/*
 * Checks the overlap limit on fixed sizes, and the flush bounds on real memtables filled through
 * batches.
 */
#include "varnel/flush_setup.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/batch.h"
#include "varnel/mem_table.h"

namespace varnel {
namespace {

constexpr uint64_t kMiB = 1 << 20;

TEST(FlushSetup, GrandparentOverlapIsWidenedForLargeBaseLevels) {
  EXPECT_EQ(AdjustGrandparentOverlapBytesForFlush(2 * kMiB, 20 * kMiB, 700 * kMiB, 64 * kMiB),
            25 * kMiB);
  // 400 MiB is 20 times the limit, under the 28 files tolerated, so the limit is unchanged.
  EXPECT_EQ(AdjustGrandparentOverlapBytesForFlush(2 * kMiB, 20 * kMiB, 400 * kMiB, 64 * kMiB),
            20 * kMiB);
}

// Builds a queued memtable from one batch. Prepare has to come before Apply, and WriterUnref gives
// up the writer's reference once nothing more will be written.
std::shared_ptr<FlushableEntry> Mem(const std::function<void(Batch*)>& fill) {
  MemTableOptions o;
  o.comparer = base::DefaultComparer();
  o.size = 1 << 20;
  auto m = std::make_shared<MemTable>(o);
  Batch b;
  fill(&b);
  EXPECT_OK(m->Prepare(&b));
  b.SetSeqNum(10);
  EXPECT_OK(m->Apply(&b, 10));
  m->WriterUnref();
  return NewFlushableEntry(m, base::DiskFileNum(1), 0);
}

TEST(FlushSetup, BoundsCoverPointsAndSpans) {
  auto v = manifest::NewInitialVersion(base::DefaultComparer());
  manifest::L0Organizer l0(*base::DefaultComparer(), 0);
  auto only_del = Mem([](Batch* b) { ASSERT_OK(b->DeleteRange("b", "d")); });
  // A split size of 0 turns splitting off, so the output limits keep their defaults.
  auto s = SetupFlush(*base::DefaultComparer(), std::vector{only_del}, *v, l0, 1, 0, 0);
  ASSERT_OK(s);
  EXPECT_EQ(s->Bounds().String(), "[b, d)");
  EXPECT_EQ(s->max_output_file_size, UINT64_MAX);

  auto mixed = Mem([](Batch* b) {
    ASSERT_OK(b->Set("m", "1"));
    ASSERT_OK(b->Set("z", "2"));
    ASSERT_OK(b->DeleteRange("a", "c"));
  });
  s = SetupFlush(*base::DefaultComparer(), std::vector{only_del, mixed}, *v, l0, 1, 0, 0);
  ASSERT_OK(s);
  // The start comes from the range deletion at a, and the end is inclusive because z is a point
  // key.
  EXPECT_EQ(s->Bounds().String(), "[a, z]");
  EXPECT_GT(s->flushing_bytes, 0u);
}

}  // namespace
}  // namespace varnel
