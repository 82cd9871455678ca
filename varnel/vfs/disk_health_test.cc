/*
 * Drives the checker over an in-memory file system whose calls can be stalled, mostly with a clock
 * that the tests move by hand. The usual course is to stall an operation on a second thread, wait
 * until it hangs, advance the clock tick by tick, collect the reports, then clear the stall and
 * join the thread. Since time stands still between ticks, report counts and durations can be
 * compared exactly. The zero-threshold test uses a clock that counts its readings, and the last
 * test checks names and message text without a file system.
 */
#include "varnel/vfs/disk_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::vfs {
namespace {

using namespace std::chrono_literals;
using vfstest::Effect;
using vfstest::MemFS;
using vfstest::Op;
using vfstest::RuleID;

using platform::sync::ManualTimeSource;

// Filled on ticker threads and read by the test's thread, hence the mutex.
class Reports {
 public:
  void Add(const DiskSlowInfo& info) {
    {
      std::lock_guard l(mu_);
      infos_.push_back(info);
    }
    cv_.notify_all();
  }
  std::vector<DiskSlowInfo> Get() {
    std::lock_guard l(mu_);
    return infos_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DiskSlowInfo> infos_;
};

// The checker ticks every 5ms of a manual clock and reports what has run longer than 40ms.
class DiskHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made on the inner file system directly, so the checker has not started its ticker when a
    // test begins.
    ASSERT_OK(mem_->MkdirAll(dir_, 0700));
    auto [fs, closer] = WithDiskHealthChecksTicking(
        mem_, 40ms, stats_, [this](const DiskSlowInfo& i) { reports_.Add(i); }, 5ms, &time_);
    fs_ = fs;
    closer_ = closer;
  }
  // Moves the clock on by n ticks, each seen by all the tickers running (the file system's
  // and one for each open checked file) before the next.
  void Ticks(int n, int tickers) {
    for (int i = 0; i < n; i++) {
      time_.WaitForSleepers(tickers);
      time_.Advance(5ms);
    }
    // Lets the work of the last tick finish, so that its reports are in before the test reads
    // them.
    time_.WaitForSleepers(tickers);
  }
  void TearDown() override {
    // Rules that a test left behind go before the checker is closed.
    mem_->ClearAll();
    ASSERT_OK(closer_->Close());
  }
  std::string Path(std::string_view n) { return fs_->PathJoin({dir_, n}); }
  // Stalls the next call of op until the rule is cleared.
  RuleID Stall(Op op) { return mem_->Inject({.op = op, .effect = Effect::kStall}); }

  // Declared before the file system, so it is destroyed after it: the checker keeps a bare pointer
  // to the clock.
  ManualTimeSource time_;
  Reports reports_;
  std::shared_ptr<DiskWriteStatsCollector> stats_ = std::make_shared<DiskWriteStatsCollector>();
  std::shared_ptr<MemFS> mem_ = MemFS::New();
  std::shared_ptr<FS> fs_;
  std::shared_ptr<Closer> closer_;
  std::string dir_ = "db";
};

TEST_F(DiskHealthTest, StalledWriteIsReportedWhileItLasts) {
  std::string name = Path("000001.log");
  // Create is a timed operation, so it starts the file system's ticker, and the new file brings
  // its own: the two that Ticks waits for.
  auto f = fs_->Create(name, "WAL");
  ASSERT_OK(f);
  RuleID stall = Stall(Op::kWrite);
  std::thread writer([&] { EXPECT_OK((*f)->Write(std::string(1500000, 'x')).err); });
  mem_->WaitStalled(stall);
  // 8 ticks of 5 ms make exactly 40 ms, and the check is strict.
  Ticks(8, 2);
  EXPECT_TRUE(reports_.Get().empty()) << "40ms is not above the threshold";
  // These ticks fall at 45, 50 and 55 ms, with one report each.
  Ticks(3, 2);
  auto got = reports_.Get();
  mem_->Clear(stall);
  writer.join();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].path, name);
    EXPECT_EQ(got[i].op_type, OpType::kWrite);
    // 1500000 / 1024 gives 1464 whole KiB, and 1464 * 1024 = 1499136.
    EXPECT_EQ(got[i].write_size, 1499136);
    // Exact because the clock has not moved between the file's creation and the write, so the
    // packed start is 0 ms.
    EXPECT_EQ(got[i].duration, 45ms + 5ms * i) << "reported again on every tick, longer";
  }
  EXPECT_EQ(got[0].String(),
            "disk slowness detected: write on file 000001.log (1499136 bytes) has been ongoing "
            "for 0.0s");
  ASSERT_OK((*f)->Close());
  auto stats = stats_->GetStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].category, "WAL");
  // The counter adds the bytes the write returned, so unlike the reported size it is not rounded
  // to KiB.
  EXPECT_EQ(stats[0].bytes_written, 1500000u);
}

TEST_F(DiskHealthTest, SizeIsCappedAtTwentyBitsOfKiB) {
  auto f = fs_->Create(Path("big"), "test");
  ASSERT_OK(f);
  RuleID stall = Stall(Op::kPreallocate);
  std::thread t([&] { EXPECT_OK((*f)->Preallocate(0, 2'000'000'000)); });
  mem_->WaitStalled(stall);
  // 9 ticks reach 45 ms, which is one tick past the threshold and so one report.
  Ticks(9, 2);
  auto got = reports_.Get();
  mem_->Clear(stall);
  t.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op_type, OpType::kPreallocate);
  // 2000000000 bytes are 1953125 KiB, above the 20-bit limit of 1048575; 1048575 * 1024 =
  // 1073740800.
  EXPECT_EQ(got[0].write_size, 1073740800);
  ASSERT_OK((*f)->Close());
}

TEST_F(DiskHealthTest, StalledMetadataOperationAndTickerRestart) {
  std::string a = Path("a"), b = Path("b");
  auto f = fs_->Create(a, "test");
  ASSERT_OK(f);
  // Ends the file's ticker, which leaves the file system's as the only one for Ticks to wait for.
  ASSERT_OK((*f)->Close());
  // The second round renames the file back, after the first has closed the checker.
  for (int round = 0; round < 2; round++) {
    RuleID stall = Stall(Op::kRename);
    std::thread t([&] { EXPECT_OK(fs_->Rename(round == 0 ? a : b, round == 0 ? b : a)); });
    mem_->WaitStalled(stall);
    Ticks(9, 1);
    auto got = reports_.Get();
    mem_->Clear(stall);
    t.join();
    // Reports pile up over the rounds: one after the first, two after the second.
    ASSERT_EQ(got.size(), round + 1u);
    const DiskSlowInfo& info = got[round];
    EXPECT_EQ(info.op_type, OpType::kRename);
    // A rename is reported under its new name.
    EXPECT_EQ(info.path, round == 0 ? b : a);
    EXPECT_EQ(info.write_size, 0);
    EXPECT_EQ(info.duration, 45ms);
    // The parenthesis would open the byte count, which a metadata operation does not have.
    EXPECT_EQ(info.String().find('('), std::string::npos) << info.String();
    // A closed checker starts a new ticker at the next timed operation.
    ASSERT_OK(closer_->Close());
  }
}

TEST_F(DiskHealthTest, OpenReadWriteCountsBytesButIsNotTimed) {
  auto f = fs_->OpenReadWrite(Path("rw"), "unspecified");
  ASSERT_OK(f);
  ASSERT_OK((*f)->Write("12345").err);
  ASSERT_OK((*f)->WriteAt("678", 5).err);
  ASSERT_OK((*f)->Close());
  auto g = fs_->Create(Path("c"), "Compaction");
  ASSERT_OK(g);
  ASSERT_OK((*g)->Write("ab").err);
  ASSERT_OK((*g)->Sync());
  ASSERT_OK((*g)->Close());
  auto d = fs_->OpenDir(dir_);
  ASSERT_OK(d);
  ASSERT_OK((*d)->Sync());
  ASSERT_OK((*d)->Close());
  // 5 and 3 bytes went to one category and 2 to the other. The syncs and the directory add
  // nothing.
  auto stats = stats_->GetStats();
  ASSERT_EQ(stats.size(), 2u);
  // Bytewise order puts the capital C before the small u.
  EXPECT_EQ(stats[0].category, "Compaction");
  EXPECT_EQ(stats[0].bytes_written, 2u);
  EXPECT_EQ(stats[1].category, "unspecified");
  EXPECT_EQ(stats[1].bytes_written, 8u);
  EXPECT_TRUE(reports_.Get().empty());
  EXPECT_EQ(fs_->Unwrap(), mem_);
}

// The file system's write re-enters the checking file, as a second writer would.
void ReenterWrites(MemFS& mem, File* f) {
  // Shared with the hook and never reset, so just one write is re-entered. Without it, the nested
  // write would trigger the hook again without end on an unchecked file.
  auto inside = std::make_shared<bool>(false);
  mem.BeforeEachCall([f, inside](Op op, const std::string&) {
    if (op != Op::kWrite || *inside) return;
    *inside = true;
    (void)f->Write("b");
  });
}

TEST_F(DiskHealthTest, ConcurrentTimedOperationsOnOneFilePanic) {
  auto f = fs_->Create(Path("x"), "test");
  ASSERT_OK(f);
  ReenterWrites(*mem_, f->get());
  // The outer write still holds the writing side's word, so the nested one panics before it
  // reaches the inner file system, and the exception leaves through the outer call.
  EXPECT_THROW((void)(*f)->Write("a"), platform::Panic);
  // The hook holds a bare pointer to the file, so it is removed before the file goes.
  mem_->BeforeEachCall(nullptr);
  (void)(*f)->Close();
}

// A log is written while its last records sync: a stalled sync is still timed and reported, and
// the writes beside it neither panic nor hide it.
TEST_F(DiskHealthTest, WritesBesideAStalledSyncAreAllowedAndTheSyncIsReported) {
  std::string name = Path("000002.log");
  auto f = fs_->Create(name, "WAL");
  ASSERT_OK(f);
  RuleID stall = Stall(Op::kSync);
  std::thread syncer([&] { EXPECT_OK((*f)->Sync()); });
  mem_->WaitStalled(stall);
  // Writes use the other word, so they complete while the sync still occupies its own.
  for (int i = 0; i < 3; i++) ASSERT_OK((*f)->Write("record").err);
  ASSERT_OK((*f)->WriteAt("zeros", 64).err);
  Ticks(9, 2);
  auto got = reports_.Get();
  mem_->Clear(stall);
  syncer.join();
  // The finished writes left their word at 0, so just the sync is found at 45 ms.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op_type, OpType::kSync);
  EXPECT_EQ(got[0].duration, 45ms);
  ASSERT_OK((*f)->Close());
}

// A clock that counts its readings.
class CountingTime final : public platform::sync::TimeSource {
 public:
  platform::sync::Clock::time_point Now() override {
    reads++;
    return platform::sync::Clock::now();
  }
  bool SleepUntil(std::stop_token st, platform::sync::Clock::time_point until) override {
    return TimeSource::Real()->SleepUntil(st, until);
  }
  // Atomic because a ticker thread would read the clock as well.
  std::atomic<int> reads{0};
};

// With a zero threshold Create returns the inner file unwrapped and metadata operations run
// directly, so even a re-entered write meets no check.
TEST(DiskHealthZeroThresholdTest, ChecksNothing) {
  CountingTime time;
  auto mem = MemFS::New();
  auto [fs, closer] = WithDiskHealthChecksTicking(
      mem, 0ms, nullptr, [](const DiskSlowInfo&) { ADD_FAILURE() << "reported"; }, 1ms, &time);
  auto f = fs->Create("a", "test");
  ASSERT_OK(f);
  ReenterWrites(*mem, f->get());
  EXPECT_OK((*f)->Write("a").err) << "an unchecked file: no panic";
  mem->BeforeEachCall(nullptr);
  ASSERT_OK((*f)->Sync());
  ASSERT_OK(fs->Rename("a", "b"));
  ASSERT_OK(fs->MkdirAll("d", 0700));
  EXPECT_EQ(time.reads.load(), 0) << "nothing timed, no ticker started";
  ASSERT_OK((*f)->Close());
  ASSERT_OK(closer->Close());
}

TEST(OpTypeTest, Names) {
  const std::pair<OpType, std::string_view> cases[] = {
      {OpType::kUnknown, "unknown"},    {OpType::kWrite, "write"},
      {OpType::kSyncData, "syncdata"},  {OpType::kMkdirAll, "mkdirall"},
      {OpType::kRemoveAll, "removall"}, {OpType::kReuseForWrite, "reuseforwrite"},
  };
  for (auto [op, name] : cases) EXPECT_EQ(OpTypeString(op), name);
  // 13 is one past the last operation type.
  try {
    (void)OpTypeString(static_cast<OpType>(13));
    ADD_FAILURE() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message, "vfs: unknown op type: 13");
  }
  // 12.34 s prints as 12.3s, and the directory is dropped from the path.
  DiskSlowInfo sync{"/db/000007.sst", OpType::kSync, 0, 12'340ms};
  EXPECT_EQ(sync.String(),
            "disk slowness detected: sync on file 000007.sst has been ongoing for 12.3s");
  // A syncto carries a size, so the byte count appears, unlike for the plain sync above.
  DiskSlowInfo to{"/db/000007.sst", OpType::kSyncTo, 4096, 5s};
  EXPECT_EQ(
      to.String(),
      "disk slowness detected: syncto on file 000007.sst (4096 bytes) has been ongoing for 5.0s");
}

}  // namespace
}  // namespace varnel::vfs
