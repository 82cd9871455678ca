/*
 * Tests pacing without real sleeps. SleepingTime moves its clock forward by whatever a writer
 * sleeps, so the total slept is the cost of the writes, while the tests of a stop and of the
 * ticker use a time source moved by hand. The file system tests write through PacedFS into a MemFS
 * and count the writes and range syncs that arrive there, with injected errors for the failure
 * paths. The pressure formula is checked by a table of cases.
 */
#include "internal/storage/paced_fs.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::storage {
namespace {

using platform::sync::Clock;
using varnel::vfs::vfstest::Effect;
using varnel::vfs::vfstest::MemFS;
using varnel::vfs::vfstest::Op;
using namespace std::chrono_literals;

constexpr double kMiB = 1 << 20;

// Time that a sleep moves forward by itself: what a writer sleeps is what it costs.
class SleepingTime final : public platform::sync::TimeSource {
 public:
  Clock::time_point Now() override { return now_; }
  // Ignores the stop token and always reports a full sleep, so the test of a stop needs another
  // time source.
  bool SleepUntil(std::stop_token, Clock::time_point until) override {
    if (until > now_) {
      slept_ += until - now_;
      now_ = until;
    }
    return true;
  }
  // Time passes without counting as slept, which is how a test earns the burst.
  void Idle(Clock::duration d) { now_ += d; }
  Clock::duration slept() const { return slept_; }

 private:
  // A new Pacer's timeline starts at the clock's epoch. Beginning a day later gives it the whole
  // burst from the start; at the epoch itself it would have none.
  Clock::time_point now_ = Clock::time_point() + 24h;
  Clock::duration slept_{};
};

TEST(Pacer, IdleTimeEarnsABurstOfOneMiBAndNoMore) {
  SleepingTime time;
  Pacer p(kMiB, &time);
  time.Idle(1h);
  p.Wait(128 << 10);
  EXPECT_EQ(time.slept(), Clock::duration::zero());
  // The rest of the burst, then a full second for each further MiB.
  p.Wait((1 << 20) - (128 << 10));
  EXPECT_EQ(time.slept(), Clock::duration::zero());
  // The burst is used up exactly, so the timeline stands at the present and this grant is slept in
  // full.
  p.Wait(1 << 20);
  EXPECT_NEAR(std::chrono::duration<double>(time.slept()).count(), 1.0, 1e-6);
}

TEST(Pacer, ARateChangeAppliesToTheNextGrant) {
  SleepingTime time;
  Pacer p(kMiB, &time);
  time.Idle(1h);
  p.Wait(1 << 20);  // the burst
  p.SetRate(4 * kMiB);
  // 1 MiB at 4 MiB/s takes 0.25 s; at the old rate it would take 1 s.
  p.Wait(1 << 20);
  EXPECT_NEAR(std::chrono::duration<double>(time.slept()).count(), 0.25, 1e-6);
  EXPECT_EQ(p.Rate(), 4 * kMiB);
}

TEST(Pacer, AStopEndsTheWait) {
  platform::sync::ManualTimeSource time;
  Pacer p(kMiB, &time);
  // Has to fit the burst: nothing moves the manual time here, so a sleep would not end.
  p.Wait(1 << 20);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(p.Wait(1 << 20, stop.get_token()));
}

// The order of the members matters: pacer takes the address of time, and fs takes mem and pacer,
// so each must be constructed before its user and destroyed after it.
struct PacedFixture {
  std::shared_ptr<MemFS> mem = MemFS::New();
  SleepingTime time;
  std::shared_ptr<Pacer> pacer = std::make_shared<Pacer>(kMiB, &time);
  std::shared_ptr<PacedFS> fs = std::make_shared<PacedFS>(mem, pacer);
};

TEST(PacedFS, ThreeMiBInOneWriteTakesTwoSecondsInChunksWithOneRangeSync) {
  PacedFixture f;
  f.time.Idle(1h);
  auto file = f.fs->Create("000007.sst", std::string(kCompactionWriteCategory));
  ASSERT_OK(file);
  std::string data(3 << 20, 'x');
  auto r = (*file)->Write(data);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.n, data.size());
  // 3 MiB less the burst of 1 MiB leaves 2 MiB to pay for at 1 MiB/s.
  EXPECT_NEAR(std::chrono::duration<double>(f.time.slept()).count(), 2.0, 1e-6);
  // 3 MiB in chunks of 128 KiB makes 24 writes, but the range sync comes once, after the last of
  // them.
  EXPECT_EQ(f.mem->Calls(Op::kWrite, "000007.sst"), 24);
  EXPECT_EQ(f.mem->Calls(Op::kSyncTo, "000007.sst"), 1);
  // Even a Write of one byte ends with its own range sync.
  ASSERT_OK((*file)->Write("y").err);
  EXPECT_EQ(f.mem->Calls(Op::kSyncTo, "000007.sst"), 2);
  ASSERT_OK((*file)->Close());
  auto contents = f.mem->Contents("000007.sst");
  ASSERT_OK(contents);
  EXPECT_EQ(*contents, data + "y");
}

TEST(PacedFS, OnlyFlushAndCompactionOutputIsPaced) {
  struct Case {
    std::string category;
    bool paced;
  };
  for (const Case& c : std::vector<Case>{{std::string(kFlushWriteCategory), true},
                                         {std::string(kCompactionWriteCategory), true},
                                         {"varnel-wal", false},
                                         {"korvane-import", false}}) {
    SCOPED_TRACE(c.category);
    PacedFixture f;
    // Without this the 300 KiB below would fit the burst, and a paced file would not sleep either.
    f.pacer->Wait(1 << 20);  // no burst left
    auto file = f.fs->Create("f", c.category);
    ASSERT_OK(file);
    ASSERT_OK((*file)->Write(std::string(300 << 10, 'x')).err);
    // 300 KiB splits into 128, 128 and 44 KiB when paced and passes whole otherwise.
    EXPECT_EQ(f.mem->Calls(Op::kWrite, "f"), c.paced ? 3 : 1);
    EXPECT_EQ(f.mem->Calls(Op::kSyncTo, "f"), c.paced ? 1 : 0);
    EXPECT_EQ(f.time.slept() > Clock::duration::zero(), c.paced);
    ASSERT_OK((*file)->Close());
  }
  // A file opened any other way is never paced.
  PacedFixture f;
  // The category is a paced one, yet only Create looks at it.
  auto file = f.fs->OpenReadWrite("g", std::string(kCompactionWriteCategory), {});
  ASSERT_OK(file);
  ASSERT_OK((*file)->Write(std::string(300 << 10, 'x')).err);
  EXPECT_EQ(f.mem->Calls(Op::kWrite, "g"), 1);
  ASSERT_OK((*file)->Close());
}

// A file system whose range syncs sync the whole file.
class FullSyncFS final : public varnel::vfs::WrappedFS {
 public:
  using WrappedFS::WrappedFS;
  int range_syncs = 0;
  Result<std::unique_ptr<varnel::vfs::File>> Create(
      const std::string& name, const varnel::vfs::DiskWriteCategory& category) override {
    auto f = wrapped()->Create(name, category);
    if (!f) return f;
    return std::unique_ptr<varnel::vfs::File>(std::make_unique<File>(std::move(*f), this));
  }

 private:
  class File final : public varnel::vfs::WrappedFile {
   public:
    File(std::unique_ptr<varnel::vfs::File> f, FullSyncFS* fs)
        : WrappedFile(std::move(f)), fs_(fs) {}
    // Returning true says that the whole file was synced, the answer that makes PacedFile give up
    // range syncs.
    Result<bool> SyncTo(int64_t) override {
      fs_->range_syncs++;
      if (Error err = wrapped().Sync(); err) return platform::Unexpected(err);
      return true;
    }

   private:
    // Not owned; the file system must outlive its files, because SyncTo counts in it.
    FullSyncFS* fs_;
  };
};

TEST(PacedFS, RangeSyncIsGivenUpAfterAFullSyncOrAFailure) {
  {
    auto full = std::make_shared<FullSyncFS>(MemFS::New());
    SleepingTime time;
    PacedFS fs(full, std::make_shared<Pacer>(kMiB, &time));
    auto file = fs.Create("f", std::string(kFlushWriteCategory));
    ASSERT_OK(file);
    for (int i = 0; i < 3; i++) ASSERT_OK((*file)->Write("abc").err);
    // The first Write gets the full sync as its answer, and the other two do not ask again.
    EXPECT_EQ(full->range_syncs, 1);
    ASSERT_OK((*file)->Close());
  }
  PacedFixture f;
  // Only the range sync fails here; the writes themselves go through.
  f.mem->Inject({.op = Op::kSyncTo, .effect = Effect::kEIO, .path = "f"});
  auto file = f.fs->Create("f", std::string(kFlushWriteCategory));
  ASSERT_OK(file);
  ASSERT_OK((*file)->Write("abc").err);  // the failed range sync is no failure of the write
  ASSERT_OK((*file)->Write("def").err);
  EXPECT_EQ(f.mem->Calls(Op::kSyncTo, "f"), 1);
  ASSERT_OK((*file)->Close());
}

TEST(PacedFS, AWriteErrorReturnsWhatWasWrittenAtOnce) {
  PacedFixture f;
  // The second chunk fails. The result then holds the 128 KiB of the first, and the third is not
  // tried.
  f.mem->Inject({.op = Op::kWrite, .effect = Effect::kENOSPC, .path = "f", .nth = 2});
  auto file = f.fs->Create("f", std::string(kFlushWriteCategory));
  ASSERT_OK(file);
  auto r = (*file)->Write(std::string(3 * PacedFile::kChunk, 'x'));
  EXPECT_EQ(r.n, PacedFile::kChunk);
  EXPECT_EQ(platform::errors::Errno(r.err), ENOSPC);
  EXPECT_EQ(f.mem->Calls(Op::kWrite, "f"), 2);
  // The error returns from inside the chunk loop, before the range sync is reached.
  EXPECT_EQ(f.mem->Calls(Op::kSyncTo, "f"), 0);
  ASSERT_OK((*file)->Close());
}

TEST(PacePressure, TheLargestOfTheThreeBacklogsLimitedToOne) {
  struct Case {
    int64_t memtables;
    int32_t sublevels;
    uint64_t debt;
    double want;
  };
  // A memtable count of 1 gives -1 and no sub-levels give -4/3, so unused inputs stay below the
  // one under test.
  for (const Case& c : std::vector<Case>{
           {1, 0, 0, 0},              // nothing pending
           {2, 4, 0, 0},              // at the thresholds
           {3, 0, 0, 1},              // one memtable beyond two
           {1, 7, 0, 1},              // three sub-levels beyond four
           {1, 5, 0, 1.0 / 3},        //
           {1, 0, 1ull << 29, 0.5},   // half a GiB of debt
           {1, 5, 3ull << 28, 0.75},  // debt beats L0
           {9, 40, 5ull << 30, 1},    // limited to 1
       }) {
    varnel::Metrics m;
    m.mem_table.count = c.memtables;
    m.levels[0].sublevels = c.sublevels;
    m.compact.estimated_debt = c.debt;
    EXPECT_DOUBLE_EQ(PacePressure(m), c.want) << c.memtables << " " << c.sublevels << " " << c.debt;
  }
}

TEST(AdaptivePacing, EachTickSetsTheRateFromTheMetrics) {
  platform::sync::ManualTimeSource time;
  auto pacer = std::make_shared<Pacer>(100, &time);
  // Atomic because the metrics function runs on the ticker's thread while the test changes the
  // value.
  std::atomic<int32_t> sublevels{5};  // pressure 1/3
  std::atomic<int> reads{0};
  AdaptivePacing pacing(
      pacer, 10, 100,
      [&] {
        varnel::Metrics m;
        m.levels[0].sublevels = sublevels.load();
        reads++;
        return m;
      },
      &time);
  // The ticker must be asleep before the time is advanced, or the tick could be missed.
  time.WaitForSleepers(1);
  EXPECT_EQ(pacer->Rate(), 100);  // the ceiling until the first tick
  EXPECT_EQ(reads.load(), 0);
  time.Advance(AdaptivePacing::kPeriod);
  // Once the ticker sleeps again its tick is finished, and the new rate can be read.
  time.WaitForSleepers(1);
  // 10 + 1/3 × 90 = 40.
  EXPECT_DOUBLE_EQ(pacer->Rate(), 40);
  sublevels = 0;
  time.Advance(AdaptivePacing::kPeriod);
  time.WaitForSleepers(1);
  EXPECT_DOUBLE_EQ(pacer->Rate(), 10);
  // Joins the ticker's thread, so the count of reads is final.
  pacing.Stop();
  EXPECT_EQ(reads.load(), 2);
}

}  // namespace
}  // namespace korvane::storage
