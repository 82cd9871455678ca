/*
 * Checks ScanStatistics against stores small enough to count by hand. The first test places
 * versions of one key in L6 and in the memtable, then compares the counts and bytes with and
 * without a limit. The second covers the two ways a limit can fail: too low a value, and a context
 * that ended before the wait.
 */
#include "varnel/scan_statistics.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/options.h"
#include "varnel/snapshot.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

namespace errors = platform::errors;
using base::InternalKeyKind;

// Automatic compactions are off so that keys stay where a test puts them. Returns nullptr when
// opening fails, so callers check before use; they also close the store.
DB* MustOpen() {
  Options o;
  o.fs = vfs::vfstest::MemFS::New();
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  o.disable_automatic_compactions = true;
  o.disable_table_stats = true;
  Result<DB*> db = Open("db", &o);
  EXPECT_OK(db);
  return db ? *db : nullptr;
}

int64_t Kind(const std::array<int64_t, kNumKeyKinds>& counts, InternalKeyKind k) {
  return counts[size_t(k)];
}

// Two versions of "a" kept in L6 by snapshots, a newer one in the memtable, and spans.
TEST(ScanStatistics, CountsKeysByKindAndLevelWithTheOlderVersionsTheTreeKeeps) {
  DB* db = MustOpen();
  ASSERT_NE(db, nullptr);
  ASSERT_OK(db->Set("a", "1", nullptr));
  // Each snapshot holds on to the version of "a" that was newest when it was taken, so the
  // compaction below has to keep both "1" and "2".
  std::unique_ptr<Snapshot> s1 = db->NewSnapshot();
  ASSERT_OK(db->Set("a", "2", nullptr));
  std::unique_ptr<Snapshot> s2 = db->NewSnapshot();
  ASSERT_OK(db->Set("b", "x", nullptr));
  ASSERT_OK(db->Compact(nullptr, "a", "z", false));
  ASSERT_OK(db->Set("a", "3", nullptr));
  ASSERT_OK(db->DeleteRange("c", "d", nullptr));
  ASSERT_OK(db->RangeKeySet("e", "f", "@1", "v", nullptr));

  // 102400 is the smallest limit accepted, and limiting must not change any count.
  for (int64_t limit : {int64_t(0), int64_t(102400)}) {
    SCOPED_TRACE(limit);
    Result<LSMKeyStatistics> st = ScanStatistics(db, nullptr, "a", "z", {limit});
    ASSERT_OK(st);
    const KeyStatistics& all = st->accumulated;
    EXPECT_EQ(Kind(all.kinds_count, InternalKeyKind::kSet), 4);
    EXPECT_EQ(Kind(all.kinds_count, InternalKeyKind::kRangeDelete), 1);
    EXPECT_EQ(Kind(all.kinds_count, InternalKeyKind::kRangeKeySet), 1);
    EXPECT_EQ(Kind(all.latest_kinds_count, InternalKeyKind::kSet), 2);  // a#3 and b
    EXPECT_EQ(all.snapshot_pinned_keys, 2);
    // Two older versions, each with 1 byte of user key plus 8: 2 * 9 = 18.
    EXPECT_EQ(all.snapshot_pinned_keys_bytes, 18u);
    const KeyStatistics& l6 = st->levels[6];
    EXPECT_EQ(Kind(l6.kinds_count, InternalKeyKind::kSet), 3);
    EXPECT_EQ(Kind(l6.latest_kinds_count, InternalKeyKind::kSet), 1);  // b
    EXPECT_EQ(l6.snapshot_pinned_keys, 2);
    // The newest "a" is still in the memtable, so it counts in no level.
    for (int level = 0; level < 6; level++) {
      EXPECT_EQ(Kind(st->levels[level].kinds_count, InternalKeyKind::kSet), 0) << level;
    }
    // Four points of 1+8+1 bytes, the deletion's bounds, the range key's bounds, suffix, value.
    EXPECT_EQ(st->bytes_read, 40u + 2 + 2 + 3);
  }
  // Bounds narrow the scan.
  Result<LSMKeyStatistics> b = ScanStatistics(db, nullptr, "b", "c", {});
  // The upper bound is exclusive, so only the point "b" is counted.
  ASSERT_OK(b);
  EXPECT_EQ(Kind(b->accumulated.kinds_count, InternalKeyKind::kSet), 1);
  EXPECT_EQ(b->accumulated.snapshot_pinned_keys, 0);
  EXPECT_OK(s1->Close());
  EXPECT_OK(s2->Close());
  EXPECT_OK(db->Close());
}

TEST(ScanStatistics, ALimitBelowTheMinimumOrAnEndedWaitFails) {
  DB* db = MustOpen();
  ASSERT_NE(db, nullptr);
  // The first key overdraws the bucket, so the second must wait.
  ASSERT_OK(db->Set("a", std::string(4096, 'v'), nullptr));
  // The key "a" costs 1 + 8 + 4096 = 4105 bytes against a burst of 1024, which leaves the bucket
  // short when "b" is read.
  ASSERT_OK(db->Set("b", "v", nullptr));

  Result<LSMKeyStatistics> low = ScanStatistics(db, nullptr, "a", "z", {102399});
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(),
            "varnel: ScanStatistics read bandwidth limit 102399 is below minimum 102400");

  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the scan starts, so the outcome does not depend on timing.
  ctx.Cancel();
  Result<LSMKeyStatistics> cancelled = ScanStatistics(db, &ctx, "a", "z", {102400});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), errors::Canceled())) << cancelled.error().Message();
  // Without a limit the ended context is never waited on.
  EXPECT_OK(ScanStatistics(db, &ctx, "a", "z", {}));
  EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace varnel
