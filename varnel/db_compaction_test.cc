#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/db_impl.h"
#include "varnel/options.h"
#include "varnel/table_stats_reader.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeTrailer;

TEST(MakePickerOptions, TakesTheCompletedOptions) {
  Options o;
  o.l0_compaction_threshold = 2;
  o.lbase_max_bytes = 1 << 20;
  o.target_file_sizes[0] = 64 << 10;
  o.experimental.tombstone_dense_compaction_threshold = -1;
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 4); };
  o.experimental.value_separation_policy = [] {
    ValueSeparationPolicy p;
    p.enabled = true;
    p.target_garbage_ratio = 0.2;
    return p;
  };
  o.EnsureDefaults();
  const PickerOptions p = MakePickerOptions(o);
  EXPECT_EQ(p.l0_compaction_threshold, 2);
  EXPECT_EQ(p.lbase_max_bytes, 1 << 20);
  EXPECT_EQ(p.target_file_sizes[0], 64 << 10);
  EXPECT_EQ(p.target_file_sizes[3], 512 << 10);
  EXPECT_LT(p.tombstone_dense_compaction_threshold, 0);
  EXPECT_EQ(p.concurrency_lower, 1);
  EXPECT_EQ(p.concurrency_upper, 4);
  EXPECT_EQ(p.blob_target_garbage_ratio, 0.2);
  EXPECT_EQ(p.multi_level_heuristic->String(), DefaultMultiLevelHeuristic()->String());

  Options d;
  d.EnsureDefaults();
  const PickerOptions q = MakePickerOptions(d);
  EXPECT_EQ(q.tombstone_dense_compaction_threshold, 0.1);
  EXPECT_EQ(q.blob_target_garbage_ratio, 1.0);  // value separation off: never rewrite
  EXPECT_EQ(q.concurrency_upper, 1);
}

DeletionSpan Del(std::string s, std::string e, std::vector<base::InternalKeyTrailer> keys) {
  return DeletionSpan{std::move(s), std::move(e), std::move(keys)};
}

std::string Text(const std::vector<DeletionSpan>& spans) {
  std::string out;
  for (const DeletionSpan& s : spans) {
    out += s.start + "-" + s.end + ":";
    for (base::InternalKeyTrailer t : s.keys) {
      out += " " + std::to_string(base::TrailerSeqNum(t)) +
             (base::TrailerKind(t) == InternalKeyKind::kRangeDelete ? "D" : "K");
    }
    out += ";";
  }
  return out;
}

TEST(CombineDeletionSpans, FragmentsBothKindsTogether) {
  const auto rd = [](uint64_t s) { return MakeTrailer(s, InternalKeyKind::kRangeDelete); };
  const auto rk = [](uint64_t s) { return MakeTrailer(s, InternalKeyKind::kRangeKeyDelete); };
  struct Case {
    std::vector<DeletionSpan> dels, keys;
    std::string want;
  } cases[] = {
      // Overlaps cut both kinds at every bound; keys newest first.
      {{Del("a", "d", {rd(5)})}, {Del("b", "f", {rk(7)})}, "a-b: 5D;b-d: 7K 5D;d-f: 7K;"},
      // Disjoint spans keep their gap.
      {{Del("a", "b", {rd(3)})}, {Del("c", "d", {rk(4)})}, "a-b: 3D;c-d: 4K;"},
      // Abutting fragments with the same keys are joined.
      {{Del("a", "b", {rd(3)}), Del("b", "c", {rd(3)})}, {}, "a-c: 3D;"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(CombineDeletionSpans(base::DefaultComparer()->Compare, c.dels, c.keys)), c.want);
  }
}

TEST(StorePicker, EveryOpenStoreHasAPickerOfItsCurrentVersion) {
  Options o;
  o.fs = vfs::vfstest::MemFS::New();
  static base::NoopLoggerAndTracer quiet;
  o.logger = &quiet;
  o.compaction_concurrency_range = [] { return std::pair<int64_t, int64_t>(1, 3); };
  Result<DB*> db = Open("db", &o);
  ASSERT_OK(db);
  DBImpl* d = static_cast<DBImpl*>(*db);
  {
    std::lock_guard g(d->mu.mutex);
    ASSERT_NE(d->mu.versions->picker(), nullptr);
    EXPECT_EQ(d->mu.versions->picker()->version(), d->mu.versions->CurrentVersion());
    EXPECT_EQ(d->mu.versions->picker()->opts().concurrency_upper, 3);
  }
  // An empty store needs one compaction at most; queued manual compactions raise it up to
  // the upper bound.
  EXPECT_EQ(d->GetAllowedWithoutPermission(), 1);
  d->mu.compact.manual_len.store(5);
  EXPECT_EQ(d->GetAllowedWithoutPermission(), 3);
  d->mu.compact.manual_len.store(0);
  EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace varnel
