/*
 * Checks deletion estimates, compaction hints and the loading of table statistics against level
 * layouts small enough to work out by hand. PickerFixture turns a layout text into a version, and
 * FakeReader answers by table number in place of table files, so an expected number can be traced
 * to its inputs. The early tests cover the arithmetic and the overlap rules; the later ones cover
 * whole loads, the shortcut from a table's own properties, and the batching and back-off of scans.
 * Time is passed in or read from a replaced clock, so no test sleeps.
 */
#include "varnel/table_stats.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/testutil/testutil.h"
#include "varnel/picker_testutil.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeTrailer;
using testutil::PickerFixture;

// Properties, disk usage and deletion spans of crafted tables, by table number.
struct FakeReader final : TableStatsReader {
  // A table without an entry here makes Properties fail; the tests leave out or erase entries to
  // provoke a load error.
  std::map<int, sstable::CommonProperties> props;
  // Looked up with operator[], so a table without an entry has an empty list of spans, not an
  // error.
  std::map<int, std::vector<DeletionSpan>> spans;
  // Disk usage of a partly covered table: this many bytes per call.
  uint64_t usage = 7;
  // Counts failed reads too, since it grows before the lookup. Zero shows that an estimate came
  // from statistics already in the metadata.
  int property_reads = 0;

  Result<sstable::CommonProperties> Properties(const manifest::TableMetadata& t) override {
    property_reads++;
    auto it = props.find(int(t.table_num));
    if (it == props.end()) return std::unexpected(platform::errors::New("no properties"));
    return it->second;
  }
  // The bounds are ignored, so a 7 in an expected value marks a partly covered table, while a
  // wholly covered one shows up with its full size.
  Result<uint64_t> EstimateDiskUsage(const manifest::TableMetadata&, std::string_view,
                                     std::string_view) override {
    return usage;
  }
  Result<std::vector<DeletionSpan>> DeletionSpans(const manifest::TableMetadata& t) override {
    return spans[int(t.table_num)];
  }
  Result<bool> HasDeletionSpans(const manifest::TableMetadata& t) override {
    return !spans[int(t.table_num)].empty();
  }
};

// dels includes the range deletions: Props(10, 2, 2) has no point deletion at all. The raw sizes
// are left for the caller to set.
sstable::CommonProperties Props(uint64_t entries, uint64_t dels, uint64_t range_dels = 0) {
  sstable::CommonProperties p;
  p.num_entries = entries;
  p.num_deletions = dels;
  p.num_range_deletions = range_dels;
  return p;
}

TEST(PointDeletionsEstimateTest, HandComputed) {
  sstable::CommonProperties p = Props(100, 10);
  // Four of the ten deletions carry their sizes, 400 bytes together. The other six are estimated
  // from averages: 6 × 20 key bytes and 6 × 50 value bytes.
  p.num_sized_deletions = 4;
  p.raw_point_tombstone_value_size = 400;
  p.raw_key_size = 2000;
  // P = 10, T = 200, U = 6, average key 20: S = 400 + 120 + 300, (200 + 820) × 0.5.
  EXPECT_EQ(PointDeletionsBytesEstimate(p, 50, 0.5), 510u);
  // A recorded tombstone key size replaces the share of raw_key_size, and the average key follows
  // it: 300 / 10 = 30, so the six unsized deletions add 6 × 30 = 180, and (300 + 880) × 0.5 = 590.
  p.raw_point_tombstone_key_size = 300;  // T = 300: S = 400 + 180 + 300
  EXPECT_EQ(PointDeletionsBytesEstimate(p, 50, 0.5), 590u);
  // All ten deletions are range deletions, which leaves no point deletion to estimate.
  EXPECT_EQ(PointDeletionsBytesEstimate(Props(100, 10, 10), 50, 0.5), 0u);
  EXPECT_EQ(PointDeletionsBytesEstimate(Props(0, 0), 50, 0.5), 0u);
  sstable::CommonProperties q = Props(2, 1);
  // The integer division drops half a byte, giving (500 + 500) × 1 = 1000; dividing in floating
  // point would give 1001.
  q.raw_key_size = 1001;  // T = 1001 / 2 = 500 before the float
  EXPECT_EQ(PointDeletionsBytesEstimate(q, 0, 1), 1000u);
}

TEST(SizesBeneathTest, Averages) {
  // Table 3 does not overlap a-c and must stay out of the sums. Tables 1 and 2 give (3000 + 5000)
  // / 200 entries = 40 bytes a value, and 3000 file bytes over 10000 raw bytes = 0.3.
  PickerFixture f("L5\n 1: a-c size=1000\nL6\n 2: b-d size=2000\n 3: x-y size=50\n");
  manifest::TableStats& s = (*f[2]).stats;
  s.num_entries = 100;
  s.raw_key_size = 1000;
  s.raw_value_size = 5000;
  // Without this mark the statistics set above would not count and the reader would be asked,
  // which fails here because its props are empty.
  f[2]->StatsMarkValid();
  sstable::CommonProperties p = Props(100, 1);
  p.raw_key_size = 1000;
  p.raw_value_size = 3000;
  FakeReader r;
  auto got = EstimateSizesBeneath(*f.version(), 5, *f[1], p, r);
  ASSERT_OK(got);
  EXPECT_DOUBLE_EQ(got->avg_value_logical_size, 40);
  EXPECT_DOUBLE_EQ(got->compression_ratio, 0.3);
  EXPECT_EQ(r.property_reads, 0);

  // Without statistics the table beneath is read; more file bytes than raw bytes cap at 1.
  PickerFixture g("L5\n 1: a-c size=1000\nL6\n 2: b-d size=20000\n");
  // Now both tables have the same properties: 6000 value bytes / 200 entries = 30. The files hold
  // 21000 bytes against 8000 raw, a ratio of 2.625 before the cap.
  r.props[2] = p;
  got = EstimateSizesBeneath(*g.version(), 5, *g[1], p, r);
  ASSERT_OK(got);
  EXPECT_DOUBLE_EQ(got->avg_value_logical_size, 30);
  EXPECT_DOUBLE_EQ(got->compression_ratio, 1);
  EXPECT_EQ(r.property_reads, 1);
  // A failed property read must surface as an error; leaving the table out of the averages would
  // hide it.
  r.props.clear();
  EXPECT_FALSE(EstimateSizesBeneath(*g.version(), 5, *g[1], p, r).has_value());
}

TEST(ReclaimedBeneathTest, Coverage) {
  using T = DeleteCompactionHintType;
  // Each case asks what a deletion of [b, d) in level 4 reclaims from the levels below. seq is the
  // smallest sequence number among the tables that count towards a hint, or UINT64_MAX when none
  // does. A partly covered table counts at format version 16 but not at 15, though its bytes are
  // estimated in both.
  struct Case {
    const char* name;
    const char* lsm;
    T type;
    uint64_t fmv;
    uint64_t estimate;
    base::SeqNum seq;
  };
  // The end of the deletion is exclusive. A table bounded by "d)" holds no key d and is wholly
  // inside, so its full 100 bytes count; one that ends at d itself reaches past the span and gets
  // the reader's 7. Over two levels the sizes add up, 100 + 10, and the smaller sequence number,
  // 3, wins.
  const Case cases[] = {
      {"wholly inside", "L5\n 2: b-c size=100 seq=5\n", T::kPointKeyOnly, 16, 100, 5},
      {"partly inside", "L5\n 2: a-c size=100 seq=5\n", T::kPointKeyOnly, 16, 7, 5},
      {"partly inside, old format", "L5\n 2: a-c size=100 seq=5\n", T::kPointKeyOnly, 15, 7,
       UINT64_MAX},
      {"ends at a sentinel at the span's end", "L5\n 2: b-d) size=100 seq=5\n", T::kPointKeyOnly,
       16, 100, 5},
      {"ends at the span's end", "L5\n 2: b-d size=100 seq=5\n", T::kPointKeyOnly, 16, 7, 5},
      {"range-key-only over point tables", "L5\n 2: b-c size=100 seq=5\n 3: a-c seq=4\n",
       T::kRangeKeyOnly, 16, 0, UINT64_MAX},
      {"two levels", "L5\n 2: b-c size=100 seq=5\nL6\n 3: b-b size=10 seq=3\n",
       T::kPointAndRangeKey, 16, 110, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PickerFixture f(c.lsm);
    FakeReader r;
    auto got = EstimateReclaimedSizeBeneath(*f.version(), 4, "b", "d", c.type, r, c.fmv);
    ASSERT_OK(got);
    EXPECT_EQ(got->estimate, c.estimate);
    EXPECT_EQ(got->hint_seq_num, c.seq);
  }
}

// Keys are given newest first, the order CombineDeletionSpans promises.
DeletionSpan Span(const char* a, const char* b, std::vector<base::InternalKeyTrailer> keys) {
  return DeletionSpan{a, b, std::move(keys)};
}

TEST(LoadTableStatsTest, RangeDeletions) {
  {
    // In L6 the span counts the table's own data older than the deletion, without a hint.
    PickerFixture f("L6\n 1: a-k seq=5-20\n 2: m-z seq=20\n");
    FakeReader r;
    // The one deletion is a range deletion, so any estimate in this block comes from the spans.
    r.props[1] = r.props[2] = Props(10, 1, 1);
    r.spans[1] = {Span("b", "d", {MakeTrailer(20, InternalKeyKind::kRangeDelete)})};
    // Table 2 starts at sequence number 20, the deletion's own, so it holds nothing older and its
    // estimate is 0. Table 1 reaches down to 5 and gets the reader's 7.
    r.spans[2] = {Span("n", "p", {MakeTrailer(20, InternalKeyKind::kRangeDelete)})};
    auto got = LoadTableStats(*f.version(), 6, *f[1], r, 16);
    ASSERT_OK(got);
    EXPECT_EQ(got->stats.range_deletions_bytes_estimate, 7u);
    EXPECT_TRUE(got->hints.empty());
    got = LoadTableStats(*f.version(), 6, *f[2], r, 16);
    ASSERT_OK(got);
    EXPECT_EQ(got->stats.range_deletions_bytes_estimate, 0u);
  }
  {
    // Two joined deletions #20 and #10 over [b, e) from L4: one hint.
    PickerFixture f("L4\n 1: a-z seq=10-20\nL5\n 2: b-c size=100 seq=3\n");
    FakeReader r;
    r.props[1] = Props(10, 2, 2);
    r.spans[1] = {Span("b", "e",
                       {MakeTrailer(20, InternalKeyKind::kRangeDelete),
                        MakeTrailer(10, InternalKeyKind::kRangeDelete)})};
    // Table 2 lies wholly inside [b, e) and adds its full 100 bytes. The data of table 1 itself is
    // not counted in L4, or the sum would be 107.
    auto got = LoadTableStats(*f.version(), 4, *f[1], r, 16);
    ASSERT_OK(got);
    EXPECT_EQ(got->stats.range_deletions_bytes_estimate, 100u);
    EXPECT_EQ(got->stats.point_deletions_bytes_estimate, 0u);
    ASSERT_EQ(got->hints.size(), 1u);
    // The two keys become one hint that keeps both ends of their range, 20 and 10. The data
    // beneath goes down to 3, older than either deletion.
    const DeleteCompactionHint& h = got->hints[0];
    EXPECT_EQ(h.hint_type, DeleteCompactionHintType::kPointKeyOnly);
    EXPECT_EQ(h.start + h.end, "be");
    EXPECT_EQ(h.tombstone_level, 4);
    EXPECT_EQ(h.tombstone_file, f[1]);
    EXPECT_EQ(h.tombstone_largest_seq_num, 20u);
    EXPECT_EQ(h.tombstone_smallest_seq_num, 10u);
    EXPECT_EQ(h.file_smallest_seq_num, 3u);
  }
  // The hint type is the union of the kinds present: a range deletion together with a range-key
  // deletion covers both.
  EXPECT_EQ(CompactionHintFromKeys({MakeTrailer(3, InternalKeyKind::kRangeDelete),
                                    MakeTrailer(2, InternalKeyKind::kRangeKeyDelete)}),
            DeleteCompactionHintType::kPointAndRangeKey);
  EXPECT_EQ(CompactionHintFromKeys({MakeTrailer(2, InternalKeyKind::kRangeKeyDelete)}),
            DeleteCompactionHintType::kRangeKeyOnly);
  // A range-key set breaks the precondition, which CombineDeletionSpans meets by dropping sets and
  // unsets.
  EXPECT_THROW(CompactionHintFromKeys({MakeTrailer(2, InternalKeyKind::kRangeKeySet)}),
               platform::Panic);
}

TEST(StatsFromPropertiesTest, AgreesWithBackgroundLoad) {
  // Nothing lies beneath the single table, so both ways work from its own properties and must
  // agree.
  PickerFixture f("L6\n 1: a-z size=3000\n");
  sstable::CommonProperties p = Props(10, 1);
  p.raw_key_size = 500;
  p.raw_value_size = 9500;
  p.num_range_key_sets = 2;
  p.value_blocks_size = 64;
  p.compression_name = "snappy";
  FakeReader r;
  r.props[1] = p;
  // The background load runs first, while the table has no statistics, so its result cannot be
  // taken from those set below.
  auto loaded = LoadTableStats(*f.version(), 6, *f[1], r, 16);
  ASSERT_OK(loaded);
  manifest::TableMetadata& t = *f[1];
  ASSERT_TRUE(MaybeSetStatsFromProperties(&t, p, base::DefaultLogger()));
  EXPECT_TRUE(t.StatsValid());
  const manifest::TableStats &a = loaded->stats, &b = t.stats;
  EXPECT_EQ(a.num_entries, b.num_entries);
  EXPECT_EQ(a.num_deletions, b.num_deletions);
  EXPECT_EQ(a.num_range_key_sets, b.num_range_key_sets);
  EXPECT_EQ(a.value_blocks_size, b.value_blocks_size);
  EXPECT_EQ(a.raw_key_size, b.raw_key_size);
  EXPECT_EQ(a.raw_value_size, b.raw_value_size);
  EXPECT_EQ(a.compression_type, "Snappy");
  EXPECT_EQ(b.compression_type, "Snappy");
  // T = 50, U = 1, average value 950, ratio 0.3: (50 + 50 + 950) × 0.3.
  EXPECT_EQ(b.point_deletions_bytes_estimate, 315u);
  EXPECT_EQ(a.point_deletions_bytes_estimate, b.point_deletions_bytes_estimate);
  EXPECT_EQ(a.range_deletions_bytes_estimate, 0u);
}

TEST(StatsFromPropertiesTest, WhenPropertiesDecide) {
  struct Case {
    sstable::CommonProperties p;
    bool want;
  };
  // A single range-key deletion is enough to refuse, even without point deletions, as is a range
  // deletion in Props(10, 1, 1).
  sstable::CommonProperties range_key_del = Props(10, 0);
  range_key_del.num_range_key_dels = 1;
  sstable::CommonProperties sized = Props(10, 5);
  // Only unsized deletions count towards the limit: 5 - 4 = 1 of 10 entries, the same share as
  // Props(10, 1).
  sized.num_sized_deletions = 4;
  sstable::CommonProperties unknown = Props(10, 0);
  // An unknown compression name does not refuse the table; its compression_type just stays empty.
  unknown.compression_name = "lz77";
  // The cases bracket a limit of one deletion in ten entries, itself allowed: 1 of 10 and 2 of 25
  // (8%) pass, 2 of 10 and 3 of 25 (12%) do not.
  const Case cases[] = {
      {Props(10, 1), true},  {Props(10, 2), false},    {Props(25, 2), true},
      {Props(25, 3), false}, {Props(10, 1, 1), false}, {range_key_del, false},
      {sized, true},         {Props(0, 0), true},      {unknown, true},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    manifest::TableMetadata t;
    t.size = 100;
    EXPECT_EQ(MaybeSetStatsFromProperties(&t, cases[i].p, base::DefaultLogger()), cases[i].want);
    // A refused table must stay without valid statistics, or later scans would pass over it.
    EXPECT_EQ(t.StatsValid(), cases[i].want);
    if (cases[i].want) {
      EXPECT_EQ(t.stats.compression_type, "");
    }
  }
}

// Keeps error lines as copies, since the argument is a view, and drops the other levels. LogFatal
// returns here instead of ending the process.
struct Lines final : base::Logger {
  std::vector<std::string> errors;
  void LogFatal(std::string_view) override {}
  void LogError(std::string_view m) override { errors.emplace_back(m); }
  void LogInfo(std::string_view) override {}
};

TEST(SanityCheckTest, ExtremeEstimatesAreLoggedAtABoundedRate) {
  int64_t now = 1;
  // The clock reads the local variable now by reference, so it has to be taken out again before
  // the test returns.
  SetSanityCheckClockForTesting([&] { return now; });
  Lines log;
  manifest::TableMetadata t;
  t.table_num = base::TableNum(7);
  // One above the limit; 2^50 itself is still accepted, as the last part of the test checks.
  t.stats.point_deletions_bytes_estimate = (uint64_t{1} << 50) + 1;
  SanityCheckStats(t, &log, "collected stats");
  SanityCheckStats(t, &log, "collected stats");
  now += int64_t{30} * 1000 * 1000 * 1000;
  SanityCheckStats(t, &log, "collected stats");  // exactly 30 s: not yet
  now += 1;
  SanityCheckStats(t, &log, "stats from properties");
  ASSERT_EQ(log.errors.size(), 2u);
  EXPECT_EQ(log.errors[0],
            "collected stats: table 000007 has extreme deletion bytes estimates: "
            "point=1125899906842625 range=0");
  // The check reports and leaves the estimate unchanged.
  EXPECT_EQ(t.stats.point_deletions_bytes_estimate, (uint64_t{1} << 50) + 1);
  t.stats.point_deletions_bytes_estimate = uint64_t{1} << 50;
  // A minute on, the rate limit no longer holds lines back, so silence here means that the value
  // was accepted.
  now += int64_t{60} * 1000 * 1000 * 1000;
  SanityCheckStats(t, &log, "x");
  EXPECT_EQ(log.errors.size(), 2u);
  SetSanityCheckClockForTesting(nullptr);
}

TEST(StatsPassTest, ScanInBatchesAndPendingMode) {
  std::string lsm = "L6\n";
  // Tables 1 to 120 have disjoint ranges: table 1 is k000-k001, table 2 is k002-k003, and so on.
  for (int i = 0; i < 120; i++) {
    lsm += platform::errors::Format(" %d: k%03d-k%03d\n", i + 1, 2 * i, 2 * i + 1);
  }
  PickerFixture f(lsm);
  FakeReader r;
  for (int i = 1; i <= 120; i++) r.props[i] = Props(10, 0);
  // Table 7 fails to load. The failure takes no place in the batch: the first scan still collects
  // 50 tables, 1 to 51 without 7.
  r.props.erase(7);
  std::vector<std::string> reported;
  auto report = [&](const Error& e) { reported.push_back(e.Message()); };
  std::vector<size_t> batches;
  for (int pass = 0; pass < 4; pass++) {
    StatsPassResult res = ScanTableStats(*f.version(), 50, r, 16, report);
    // The scan itself stores nothing. Without this step the next pass would start over and collect
    // the same tables.
    EXPECT_FALSE(ApplyCollectedStats(res.collected, base::DefaultLogger()));
    batches.push_back(res.collected.size());
    if (pass == 0) {
      EXPECT_EQ(res.failures, 1);
      EXPECT_TRUE(res.more_remain);
    }
    // Set after the second scan has run, so table 7 is reported twice, and the third scan collects
    // it with the 19 tables left: 20.
    if (pass == 1) r.props[7] = Props(10, 0);  // it loads on a later scan
    if (!res.more_remain) break;
  }
  // The failed table is met again by the second scan and loads in the third, which reaches the
  // end of the version.
  EXPECT_EQ(batches, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(reported.size(), 2u);

  // Exactly the buffer's size: one pass, nothing remains.
  PickerFixture g("L5\n 1: a-b\n 2: c-d\nL6\n 3: a-d\n");
  for (int i = 1; i <= 3; i++) r.props[i] = Props(10, 0);
  StatsPassResult res = ScanTableStats(*g.version(), 3, r, 16, report);
  EXPECT_EQ(res.collected.size(), 3u);
  EXPECT_FALSE(res.more_remain);

  // Pending mode skips tables with statistics and tables no longer in their level.
  PickerFixture h("L5\n 1: a-b\n 2: c-d\nL6\n 3: a-d\n");
  // Two of the four pending entries must drop out: table 1 has its statistics, and gone is not in
  // L5 of the version.
  h[1]->StatsMarkValid();
  auto gone = std::make_shared<manifest::TableMetadata>();
  res = LoadNewFileStats(*h.version(),
                         {{5, h.Ptr(1), {}}, {5, h.Ptr(2), {}}, {5, gone, {}}, {6, h.Ptr(3), {}}},
                         r, 16, report);
  ASSERT_EQ(res.collected.size(), 2u);
  EXPECT_EQ(res.collected[0].table, h[2]);
  EXPECT_EQ(res.collected[1].table, h[3]);

  // Hints of a tombstone table that left the version are dropped.
  DeleteCompactionHint live, dead;
  // Both hints name table 2, which is in L5. The one claiming L6 is dropped, so the table has to
  // be found at the hint's own level.
  live.tombstone_level = 5;
  live.tombstone_file = h[2];
  dead.tombstone_level = 6;
  dead.tombstone_file = h[2];
  EXPECT_EQ(LiveHints(*h.version(), {live, dead}).size(), 1u);
}

TEST(TableStatsStateTest, FailedScansBackOff) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The first wait, the longest wait, and the time between two logged failures of one streak.
  TableStatsState st({milliseconds(100), seconds(1), seconds(30)});
  Lines log;
  const auto t0 = TableStatsState::Clock::time_point{} + seconds(1000);
  const Error err = platform::errors::New("open failed");
  // Either flag alone holds a start back, even when the time allows one.
  EXPECT_TRUE(st.ShouldStart(false, false, t0));
  EXPECT_FALSE(st.ShouldStart(true, false, t0));
  EXPECT_FALSE(st.ShouldStart(false, true, t0));
  std::vector<int64_t> waits;
  auto now = t0;
  // Each round fails at the earliest permitted time. The wait doubles from 100 ms until 1600 would
  // pass the limit and becomes 1000. ScanNotBefore itself is already late enough to start.
  for (int i = 0; i < 6; i++) {
    st.ScanFinished(1, err, now, &log);
    EXPECT_FALSE(st.ShouldStart(false, false, now));
    waits.push_back(std::chrono::duration_cast<milliseconds>(st.ScanNotBefore() - now).count());
    now = st.ScanNotBefore();
    EXPECT_TRUE(st.ShouldStart(false, false, now));
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{100, 200, 400, 800, 1000, 1000}));
  // The six failures span 2.5 s, well within the 30 s, so the first is logged and the other five
  // are counted for the next line.
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0],
            "loading table stats: 1 tables failed (0 failed scans not logged); next scan in "
            "0.1s: open failed");
  // Pending tables do not wait for the scan's back-off.
  PickerFixture f("L6\n 1: a-b\n");
  EXPECT_TRUE(st.AddNewTables({manifest::NewTableEntry{6, f.Ptr(1), {}}}));
  EXPECT_TRUE(st.ShouldStart(false, false, now - seconds(1)));
  // Emptied so that the pending table cannot let later starts through. A table that already has
  // statistics is not queued again.
  st.pending.clear();
  f[1]->StatsMarkValid();
  EXPECT_FALSE(st.AddNewTables({manifest::NewTableEntry{6, f.Ptr(1), {}}}));

  st.ScanFinished(1, err, now + seconds(40), &log);
  ASSERT_EQ(log.errors.size(), 2u);
  EXPECT_NE(log.errors[1].find("(5 failed scans not logged)"), std::string::npos);
  // A scan without failures ends the streak and its wait: a start is allowed at the same instant.
  // The next failure waits 100 ms again and is logged, though the last line is just 2 s old.
  st.ScanFinished(0, Error(), now + seconds(41), &log);
  EXPECT_TRUE(st.ShouldStart(false, false, now + seconds(41)));
  st.ScanFinished(2, err, now + seconds(42), &log);
  EXPECT_EQ(st.ScanNotBefore(), now + seconds(42) + milliseconds(100));
  EXPECT_EQ(log.errors.size(), 3u);  // a new streak reports its first failure
  // Once the initial load is done and nothing is pending, no amount of waiting starts another
  // scan.
  st.loaded_initial = true;
  EXPECT_FALSE(st.ShouldStart(false, false, now + seconds(100)));
}

}  // namespace
}  // namespace varnel
