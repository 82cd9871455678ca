/*
 * Runs TimedFS over an in-memory file system with a clock that moves by a fixed step at each
 * reading, so durations are exact and no test has to wait. The fixture sets a threshold of 10 ms
 * and a step of 20 ms, which makes each timed operation slow until a test changes the step. The
 * second used by the report limit is a separate value that tests advance by hand. Assertions then
 * read the recorded lines.
 */
#include "internal/storage/timed_fs.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::storage {
namespace {

using platform::logging::Recorder;
using platform::sync::Clock;
using varnel::vfs::vfstest::Effect;
using varnel::vfs::vfstest::MemFS;
using varnel::vfs::vfstest::Op;
using namespace std::chrono_literals;

// Every reading of the clock is `step` later than the one before: each timed operation takes
// exactly one step.
class SteppingTime final : public platform::sync::TimeSource {
 public:
  // A timed operation reads the clock twice, in Start and in Report, so its elapsed time is the
  // one step between them.
  Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    now_ += step_;
    return now_;
  }
  bool SleepUntil(std::stop_token, Clock::time_point) override { return true; }
  void SetStep(Clock::duration d) {
    std::lock_guard lock(mu_);
    step_ = d;
  }

 private:
  std::mutex mu_;
  Clock::time_point now_ = Clock::time_point() + 24h;
  Clock::duration step_ = 20ms;
};

struct TimedFixture {
  std::shared_ptr<MemFS> mem = MemFS::New();
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  SteppingTime time;
  // Stays at 100 until a test changes it, so all reports made before that share one window of ten.
  std::atomic<int64_t> second{100};
  std::shared_ptr<TimedFS> fs = std::make_shared<TimedFS>(
      mem, 10ms, log,
      TimedFS::Clocks{.time = &time, .unix_second = [this] { return second.load(); }});
};

TEST(TimedFS, ReportsEveryTimedOperationAtOrAboveTheThreshold) {
  TimedFixture f;
  ASSERT_OK(f.mem->MkdirAll("db", 0700));
  // Seven reports fall in second 100: the create, two writes, three syncs of the file and one of
  // the directory. Opening and closing add none.
  auto file = f.fs->Create("db/000003.log", "varnel-wal");
  ASSERT_OK(file);
  ASSERT_OK((*file)->Write("hello").err);
  ASSERT_OK((*file)->WriteAt("xy", 1).err);
  ASSERT_OK((*file)->Sync());
  ASSERT_OK((*file)->SyncData());
  ASSERT_OK((*file)->SyncTo(3));
  auto dir = f.fs->OpenDir("db");
  ASSERT_OK(dir);
  ASSERT_OK((*dir)->Sync());
  ASSERT_OK((*dir)->Close());
  f.second = 101;  // a new window: the limit does not hide any of these
  auto rw = f.fs->OpenReadWrite("db/OPTIONS", "x", {});
  ASSERT_OK(rw);
  ASSERT_OK((*rw)->Write("o").err);
  ASSERT_OK((*rw)->Close());

  struct Want {
    std::string op, file, bytes;
  };
  // SyncData and SyncTo are reported as "sync" like Sync, with 0 bytes even where a length was
  // given.
  std::vector<Want> want = {{"create", "000003.log", "0"},   {"write", "000003.log", "5"},
                            {"write", "000003.log", "2"},    {"sync", "000003.log", "0"},
                            {"sync", "000003.log", "0"},     {"sync", "000003.log", "0"},
                            {"sync", "db (directory)", "0"}, {"write", "OPTIONS", "1"}};
  auto lines = f.log->With("slow disk");
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].level, platform::logging::Level::kWarn);
    EXPECT_EQ(lines[i].Get("op"), want[i].op);
    EXPECT_EQ(lines[i].Get("file"), want[i].file);
    EXPECT_EQ(lines[i].Get("bytes"), want[i].bytes);
    EXPECT_EQ(lines[i].Get("took"), "20ms");
  }
  ASSERT_OK((*file)->Close());

  // Below the threshold nothing is reported.
  f.time.SetStep(9ms);
  auto quick = f.fs->Create("db/000004.log", "varnel-wal");
  ASSERT_OK(quick);
  ASSERT_OK((*quick)->Write("x").err);
  EXPECT_EQ(f.log->Count("slow disk"), want.size());
  ASSERT_OK((*quick)->Close());
}

TEST(TimedFS, TheEleventhReportOfASecondIsDroppedAndTheNextSecondStartsOver) {
  TimedFixture f;
  auto file = f.fs->Create("t", "x");  // report 1
  ASSERT_OK(file);
  for (int i = 0; i < 11; i++) ASSERT_OK((*file)->Write("a").err);  // 2..12: 11 and 12 dropped
  EXPECT_EQ(f.log->Count("slow disk"), 10u);
  // Moving to the next second is enough to open a new window. The two dropped reports are not made
  // up for: the write below adds one line, giving 11.
  f.second = 101;
  ASSERT_OK((*file)->Write("b").err);
  EXPECT_EQ(f.log->Count("slow disk"), 11u);
  ASSERT_OK((*file)->Close());
}

TEST(TimedFS, LogReuseAndCloseAreStorageEvents) {
  TimedFixture f;
  // With no time passing between readings nothing counts as slow, which shows that events do not
  // depend on the threshold.
  f.time.SetStep(0ms);
  ASSERT_OK(f.mem->MkdirAll("db", 0700));
  {
    // Made directly in the memory file system, so closing this file logs no event that would
    // disturb the count below.
    auto old = f.mem->Create("db/000001.log", "varnel-wal");
    ASSERT_OK(old);
    ASSERT_OK((*old)->Write("12345").err);
    ASSERT_OK((*old)->Close());
  }
  auto reused = f.fs->ReuseForWrite("db/000001.log", "db/000003.log", "varnel-wal");
  ASSERT_OK(reused);
  // Nothing was written through this handle, yet its close reports 5 bytes: the reused file keeps
  // its old length.
  ASSERT_OK((*reused)->Close());
  auto table = f.fs->Create("db/000004.sst", "varnel-compaction");
  ASSERT_OK(table);
  ASSERT_OK((*table)->Write("t").err);
  ASSERT_OK((*table)->Close());  // not a log: no event

  auto events = f.log->With("storage event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, platform::logging::Level::kInfo);
  EXPECT_EQ(events[0].Get("event"), "reusing 000001.log for 000003.log");
  EXPECT_EQ(events[0].Get("bytes"), "5");
  EXPECT_EQ(events[1].Get("event"), "closed 000003.log");
  EXPECT_EQ(events[1].Get("bytes"), "5");
  EXPECT_EQ(f.log->Count("slow disk"), 0u);
}

TEST(TimedFS, FailuresPassThroughUnchanged) {
  TimedFixture f;
  // The injected fault sits below TimedFS, so finding the same errno above it proves that the
  // wrapper hands errors on.
  f.mem->Inject({.op = Op::kCreate, .effect = Effect::kEIO, .path = "a"});
  auto file = f.fs->Create("a", "x");
  ASSERT_FALSE(file);
  EXPECT_EQ(platform::errors::Errno(file.error()), EIO);
  f.mem->Inject({.op = Op::kSync, .effect = Effect::kENOSPC, .path = "b"});
  auto b = f.fs->Create("b", "x");
  ASSERT_OK(b);
  // The create of this file succeeded, so the error arises in the wrapped file and has to pass
  // through TimedFile.
  EXPECT_EQ(platform::errors::Errno((*b)->Sync()), ENOSPC);
  ASSERT_OK((*b)->Close());
  // A reuse whose old file is missing logs no event and fails as below.
  auto r = f.fs->ReuseForWrite("missing.log", "c.log", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::errors::IsNotExist(r.error()));
  EXPECT_EQ(f.log->Count("storage event"), 0u);
}

}  // namespace
}  // namespace korvane::storage
