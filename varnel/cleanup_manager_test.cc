#include "varnel/cleanup_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/testutil/testutil.h"
#include "varnel/cleanup_test_util.h"

namespace varnel {
namespace {

using base::FileType;
using cleanuptest::CapturingLogger;
using cleanuptest::EventRecorder;
using cleanuptest::FakeClock;
using cleanuptest::StoreDir;
using ::testing::ElementsAre;

constexpr int64_t kSecond = 1'000'000'000;

struct Fixture {
  StoreDir store;
  EventRecorder events;
  CapturingLogger logger;
  FakeClock clock;
  std::unique_ptr<CleanupManager> Open(CleanupManagerOptions o = {},
                                       DeletionPacerInfo info = {UINT64_MAX, 0, 1}) {
    o.logger = &logger;
    o.clock = &clock;
    o.event_listener = events.Listener();
    return OpenCleanupManager(std::move(o), store.provider.get(), [info] { return info; });
  }
};

TEST(CleanupManager, DeletesAJobInOrderAndReportsEachDeletion) {
  Fixture f;
  for (const char* name : {"000004.sst", "000006.blob", "000009.sst"}) f.store.Write(name, 100);
  f.store.Write("MANIFEST-000002", 10);
  f.store.Write("OPTIONS-000003", 10);
  f.store.Write("000001.log", 10);
  f.store.OpenProvider();
  auto cm = f.Open();
  cm->Wait();  // nothing pending: returns at once

  ObsoleteObjectStats stats;
  stats.tables_all = {2, 200};
  std::vector<ObsoleteFile> files = {
      f.store.Obsolete(FileType::kManifest, 2, "MANIFEST-000002", 10),
      f.store.Obsolete(FileType::kOptions, 3, "OPTIONS-000003", 10),
      f.store.Obsolete(FileType::kTable, 4, "000004.sst", 100),
      f.store.Obsolete(FileType::kTable, 9, "000009.sst", 100),
      f.store.Obsolete(FileType::kBlob, 6, "000006.blob", 100),
      f.store.Obsolete(FileType::kLog, 1, "000001.log", 10),
  };
  cm->EnqueueJob(7, files, stats);
  cm->Wait();

  EXPECT_THAT(f.events.Events(),
              ElementsAre("manifest 000002 db/MANIFEST-000002", "table 000004 db/000004.sst",
                          "table 000009 db/000009.sst", "blob 000006 db/000006.blob",
                          "wal 000001 db/000001.log"));  // no event for the options file
  EXPECT_EQ(f.store.fs->List("db").value(), std::vector<std::string>{});
  EXPECT_TRUE(f.store.provider->List().empty());
  EXPECT_EQ(cm->CompletedStats(), stats);
  cm->Close();
}

TEST(CleanupManager, FailedDeletionsAreReportedAndTheTaskGoesOn) {
  Fixture f;
  for (const char* name : {"000004.sst", "000005.sst", "000006.sst", "000008.blob"}) {
    f.store.Write(name, 100);
  }
  f.store.Write("MANIFEST-000002", 10);
  f.store.OpenProvider();
  auto cm = f.Open();
  // Removed behind the engine's back: gone already, so no event.
  ASSERT_OK(f.store.fs->Remove("db/000005.sst"));
  f.store.fs->Inject({.op = vfs::vfstest::Op::kRemove, .path = "db/000004.sst"});
  f.store.fs->Inject({.op = vfs::vfstest::Op::kRemove, .path = "db/MANIFEST-000002"});

  cm->EnqueueJob(3,
                 {f.store.Obsolete(FileType::kManifest, 2, "MANIFEST-000002", 10),
                  f.store.Obsolete(FileType::kTable, 4, "000004.sst", 100),
                  f.store.Obsolete(FileType::kTable, 5, "000005.sst", 100),
                  // Known to the provider as a blob file: the lookup fails, not as not-exist.
                  f.store.Obsolete(FileType::kTable, 8, "000008.sst", 100),
                  // Unknown to the provider: counts as already gone.
                  f.store.Obsolete(FileType::kTable, 77, "000077.sst", 100),
                  f.store.Obsolete(FileType::kTable, 6, "000006.sst", 100)},
                 {});
  cm->Close();

  std::vector<std::string> ev = f.events.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_TRUE(ev[0].starts_with("manifest 000002 db/MANIFEST-000002 err=")) << ev[0];
  EXPECT_TRUE(ev[1].starts_with("table 000004 db/000004.sst err=removing object 000004:")) << ev[1];
  EXPECT_TRUE(ev[2].starts_with("table 000008 <nil> err=file 000008 type mismatch")) << ev[2];
  EXPECT_EQ(ev[3], "table 000006 db/000006.sst");
  // Not retried: the files that failed stay, the one after them is gone.
  EXPECT_TRUE(f.store.Exists("000004.sst"));
  EXPECT_TRUE(f.store.Exists("MANIFEST-000002"));
  EXPECT_FALSE(f.store.Exists("000006.sst"));
}

TEST(CleanupManager, CloseFinishesEveryQueuedJob) {
  Fixture f;
  for (int i = 1; i <= 50; i++)
    f.store.Write(base::MakeFilename(FileType::kTable, base::DiskFileNum(i)), 1);
  f.store.OpenProvider();
  auto cm = f.Open();
  for (uint64_t i = 1; i <= 50; i++) {
    ObsoleteObjectStats s;
    s.tables_all = {1, 1};
    cm->EnqueueJob(
        static_cast<JobID>(i),
        {f.store.Obsolete(FileType::kTable, i,
                          base::MakeFilename(FileType::kTable, base::DiskFileNum(i)), 1)},
        s);
  }
  cm->Close();
  EXPECT_EQ(f.events.Events().size(), 50u);
  EXPECT_EQ(cm->CompletedStats().tables_all, (CountAndSize{50, 50}));
  EXPECT_TRUE(f.store.provider->List().empty());
}

TEST(TokenBucket, SavesUpAtMostTheBurstAndWaitsOutDebt) {
  TokenBucket tb;
  tb.Init(0, 1, 1);
  EXPECT_EQ(tb.TryToFulfill(0, 1), std::nullopt);  // starts full
  EXPECT_EQ(tb.TryToFulfill(0, 0.25), std::chrono::nanoseconds(250'000'000));
  // A long idle time refills one token, not a hundred; taking 3 leaves 2 of debt.
  EXPECT_EQ(tb.TryToFulfill(100 * kSecond, 3), std::nullopt);
  EXPECT_EQ(tb.TryToFulfill(100 * kSecond, 1), std::chrono::nanoseconds(3 * kSecond));
  EXPECT_EQ(tb.TryToFulfill(102 * kSecond, 0.5), std::chrono::nanoseconds(kSecond / 2));
  EXPECT_EQ(tb.TryToFulfill(102 * kSecond + kSecond / 2, 0.5), std::nullopt);
}

// Tokens are seconds of delay: a bucket that starts full lets the first file through, and a
// delay above the burst is paid back by the files after it.
TEST(CleanupManager, PacedDeletionsAreSpacedByTheirDelays) {
  Fixture f;
  f.store.Write("000001.sst", 3000);
  f.store.Write("000002.sst", 0);
  f.store.Write("000003.sst", 500);
  f.store.OpenProvider();
  std::vector<int64_t> deleted_at;
  f.events.on_event = [&](const std::string&) { deleted_at.push_back(f.clock.NowNanos()); };
  CleanupManagerOptions o;
  o.pacing.target_byte_deletion_rate = 1000;  // a 3000-byte file takes 3 s
  // Plenty of free space, nothing obsolete: the target rate alone decides.
  auto cm = f.Open(o, {UINT64_MAX, 0, uint64_t{1} << 40});
  int64_t start = f.clock.NowNanos();
  cm->EnqueueJob(1,
                 {f.store.Obsolete(FileType::kTable, 1, "000001.sst", 3000),
                  f.store.Obsolete(FileType::kTable, 2, "000002.sst", 0),
                  f.store.Obsolete(FileType::kTable, 3, "000003.sst", 500)},
                 {});
  cm->Close();
  ASSERT_EQ(deleted_at.size(), 3u);
  EXPECT_EQ(deleted_at[0], start);  // 3 s of delay, but the bucket was full
  EXPECT_EQ(deleted_at[1], start);  // no delay: never waits, even with the bucket in debt
  // 2 s of debt, then its own 0.5 s.
  EXPECT_NEAR(static_cast<double>(deleted_at[2] - start) / kSecond, 2.5, 1e-6);
}

TEST(CleanupManager, QueueWarningsOncePerEpisode) {
  Fixture f;
  f.store.OpenProvider();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct BlockingCleaner final : base::Cleaner {
    std::shared_future<void> released;
    std::atomic<int> calls{0};
    platform::Error Clean(vfs::FS&, FileType, const std::string&) override {
      if (calls++ == 0) released.wait();
      return {};
    }
    std::string String() const override { return "blocking"; }
  };
  auto cleaner = std::make_shared<BlockingCleaner>();
  cleaner->released = released;
  // Every line of the task follows the completion of a job and precedes the next Clean, so
  // the calls made so far are the jobs completed.
  std::vector<int> calls_at_line;
  f.logger.on_line = [&](const std::string&) { calls_at_line.push_back(cleaner->calls.load()); };
  CleanupManagerOptions o;
  o.cleaner = cleaner;
  auto cm = f.Open(o);
  for (int i = 0; i < 751; i++) {
    cm->EnqueueJob(i, {f.store.Obsolete(FileType::kOptions, 1, "OPTIONS-000001", 0)}, {});
    if (i == 749) {
      EXPECT_TRUE(f.logger.Lines().empty());  // 750 pending is not over 750
    }
  }
  release.set_value();
  cm->Close();
  EXPECT_THAT(f.logger.Lines(),
              ElementsAre("cleanup falling behind; job queue has over 750 jobs",
                          "cleanup back to normal; job queue has under 100 jobs"));
  ASSERT_EQ(calls_at_line.size(), 2u);
  EXPECT_EQ(calls_at_line[1], 751 - 99);  // at 99 pending, not 100
}

}  // namespace
}  // namespace varnel
