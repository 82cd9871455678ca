/*
 * Checks the engine tuning, the logger bridge and the event listener by calling each directly and
 * reading back either the options or the recorded log lines. The tuning tests fill a fresh options
 * struct and compare its fields. The logger and listener tests pass a recorder as the sink, fire
 * the callbacks by hand and then compare level, text and attributes of the entries in the order
 * they were logged. A null logger is tried too, because both must work without one.
 */
#include "internal/storage/settings.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/options.h"

namespace korvane::storage {
namespace {

namespace logging = platform::logging;
constexpr int64_t kMiB = int64_t{1} << 20;

TEST(Tune, MemtablesFollowTheCacheAndCompactionsTheProcessors) {
  struct Case {
    int64_t cache;
    int processors;
    uint64_t memtable;
    std::pair<int64_t, int64_t> range;
  };
  // An eighth of 64 MiB is 8 MiB, raised to the floor of 16; an eighth of 4096 MiB is 512 MiB, cut
  // to the ceiling of 128. Three processors give an upper bound of 2, while 8 and 64 both stop at
  // 4.
  const Case cases[] = {
      {64 * kMiB, 1, 16 * kMiB, {1, 1}},     {256 * kMiB, 2, 32 * kMiB, {1, 1}},
      {1024 * kMiB, 8, 128 * kMiB, {1, 4}},  {8 * kMiB, 3, 16 * kMiB, {1, 2}},
      {4096 * kMiB, 64, 128 * kMiB, {1, 4}},
  };
  for (const Case& c : cases) {
    varnel::Options o;
    Tune(&o, c.cache, c.processors);
    EXPECT_EQ(o.mem_table_size, c.memtable) << c.cache;
    EXPECT_EQ(o.compaction_concurrency_range(), c.range) << c.processors;
  }
  varnel::Options o;
  Tune(&o, 64 * kMiB, 4);
  EXPECT_EQ(o.target_file_sizes,
            (std::array<int64_t, 7>{32 * kMiB, 64 * kMiB, 128 * kMiB, 256 * kMiB, 256 * kMiB,
                                    256 * kMiB, 256 * kMiB}));
  EXPECT_EQ(o.mem_table_stop_writes_threshold, 4);
  EXPECT_EQ(o.l0_stop_writes_threshold, 1000);
  EXPECT_LT(o.experimental.tombstone_dense_compaction_threshold, 0);
  EXPECT_EQ(o.levels[0].compression()->name, "Fastest");
  // Index 5 is the last level with the faster profile, so the checks on 5 and 6 catch a boundary
  // that has moved by one.
  EXPECT_EQ(o.levels[5].compression()->name, "Fastest");
  EXPECT_EQ(o.levels[6].compression()->name, "Balanced");
  EXPECT_EQ(o.levels[6].filter_policy->Name(), "rocksdb.BuiltinBloomFilter");
}

TEST(Tune, SpansEndAtTheChangeLogKeyspace) {
  varnel::Options o;
  Tune(&o, 0, 1);
  struct Case {
    std::string key, end;
  };
  // The keys lie on both sides of each boundary. The key \x08 itself already gets the end \x09,
  // which shows that a span includes its start and excludes its end.
  const Case cases[] = {
      {"", "\x08"}, {"\x07zzz", "\x08"}, {"\x08", "\x09"}, {"\x08\xff\xff", "\x09"},
      {"\x09", ""}, {"\x0a\x01", ""},
  };
  for (const Case& c : cases) {
    platform::Result<varnel::SpanPolicyResult> r = o.experimental.span_policy_func(c.key);
    ASSERT_OK(r);
    EXPECT_EQ(r->end_key, c.end);
    // The spans serve as boundaries alone: none of them may carry a policy of its own.
    EXPECT_TRUE(r->policy.IsZero());
  }
}

TEST(Processors, ReadsTheAffinityMask) { EXPECT_GE(Processors(), 1); }

TEST(VarnelLogger, LevelsAndTheFatalPanic) {
  auto sink = std::make_shared<logging::Recorder>();
  VarnelLogger l(sink);
  l.Infof("[JOB %d] flushed", 3);
  l.Errorf("background error: %s", "EIO");
  // With the default on_fatal a fatal line throws, so control reaches FAIL only if the call came
  // back to its caller.
  try {
    // The engine's own errors carry the prefix already: it is not doubled.
    l.Fatalf("varnel: fatal commit error: %s", "ENOSPC");
    FAIL() << "Fatalf returned";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "varnel: fatal commit error: ENOSPC");
  }
  std::vector<logging::Recorder::Entry> r = sink->Entries();
  // The fatal line counts as the third entry because it is logged before the throw.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].level, logging::Level::kDebug);
  EXPECT_EQ(r[0].msg, "varnel: [JOB 3] flushed");
  EXPECT_EQ(r[1].level, logging::Level::kError);
  EXPECT_EQ(r[1].msg, "varnel: background error: EIO");
  EXPECT_EQ(r[2].msg, "varnel: fatal commit error: ENOSPC");

  VarnelLogger quiet(nullptr);
  quiet.Infof("x");
  quiet.Errorf("y");
  EXPECT_THROW(quiet.Fatalf("z"), platform::Panic);
}

TEST(StallListener, TimesStallsAndLogsEventsOnlyWhenAsked) {
  platform::sync::ManualTimeSource time;
  for (bool events : {false, true}) {
    SCOPED_TRACE(events);
    auto sink = std::make_shared<logging::Recorder>();
    varnel::EventListener l = StallListener(sink, events, &time);
    l.write_stall_begin({.reason = "memtable count limit reached"});
    // This is 1.5004 s, and the line below expects "1.5s": the duration is rounded before it is
    // logged.
    time.Advance(std::chrono::microseconds(1500400));
    l.write_stall_end();
    // With events off the flush and log-file hooks may be unset, hence the guards on the next two
    // calls.
    ASSERT_TRUE(l.flush_end != nullptr || !events);
    if (l.flush_end) l.flush_end(varnel::FlushInfo{});
    if (l.wal_created) l.wal_created(varnel::WALCreateInfo{});
    std::vector<logging::Recorder::Entry> r = sink->Entries();
    // The stall gives two lines in either case; the flush and the created log file add one each
    // when events are on.
    ASSERT_EQ(r.size(), events ? 4u : 2u);
    EXPECT_EQ(r[0].msg, "the disk cannot keep up with the writes; writes are held back");
    EXPECT_EQ(r[0].level, logging::Level::kWarn);
    EXPECT_EQ(r[0].Get("reason"), "memtable count limit reached");
    EXPECT_EQ(r[1].msg, "writes go on again");
    EXPECT_EQ(r[1].Get("held_back"), "1.5s");
    if (events) {
      EXPECT_EQ(r[2].msg, "storage event");
      EXPECT_EQ(r[2].Get("event"), varnel::FlushInfo{}.String());
      EXPECT_EQ(r[3].Get("event"), varnel::WALCreateInfo{}.String());
    }
  }
  // Without a logger the stall is still timed, nothing is logged, and no event hook is set.
  varnel::EventListener quiet = StallListener(nullptr, true, &time);
  quiet.write_stall_begin({.reason = "L0 file count limit exceeded"});
  quiet.write_stall_end();
  EXPECT_EQ(quiet.flush_begin, nullptr);
  quiet.data_corruption(varnel::DataCorruptionInfo{});  // neither logs nor stops
}

TEST(StallListener, CorruptionIsReportedAtMostTenTimesASecond) {
  auto sink = std::make_shared<logging::Recorder>();
  varnel::EventListener l = StallListener(sink, false);
  varnel::DataCorruptionInfo info;
  info.path = "db/000007.sst";
  // 25 calls are more than the 20 lines that two windows allow, so the upper bound below fails if
  // the limit is lost.
  for (int i = 0; i < 25; i++) l.data_corruption(info);
  std::vector<logging::Recorder::Entry> r = sink->With("storage: data corruption");
  // The calls may straddle a second: at most two windows' worth.
  EXPECT_GE(r.size(), 10u);
  EXPECT_LE(r.size(), 20u);
  EXPECT_EQ(r[0].level, logging::Level::kError);
  EXPECT_EQ(r[0].Get("event"), info.String());
}

}  // namespace
}  // namespace korvane::storage
