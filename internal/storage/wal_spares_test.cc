#include "internal/storage/wal_spares.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::storage {
namespace {

using platform::logging::Recorder;
using varnel::vfs::vfstest::Effect;
using varnel::vfs::vfstest::MemFS;
using varnel::vfs::vfstest::Op;

constexpr int64_t kSize = 3 << 20;  // three fill chunks
constexpr std::string_view kCannotPrepare =
    "could not prepare a log file in advance; saves may be slower";
constexpr std::string_view kCannotUse = "could not use the log file prepared in advance";

struct SpareFixture {
  std::shared_ptr<MemFS> mem = MemFS::New();
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  platform::sync::ManualTimeSource time;  // the background fills' pacer

  SpareFixture() {
    EXPECT_OK(mem->MkdirAll("db", 0700));
    mem->SyncAll();
  }
  std::shared_ptr<WALSpares> Open() { return WALSpares::New(mem, "db", kSize, log, &time); }
  int64_t Size(const std::string& name) {
    auto st = mem->Stat(name);
    return st ? st->Size() : -1;
  }
};

TEST(WALSpares, TakenRefilledAndReusedAcrossReopen) {
  SpareFixture f;
  auto spares = f.Open();
  EXPECT_TRUE(spares->Ready());
  EXPECT_EQ(f.Size("db/wal-spare/next"), kSize);
  auto contents = f.mem->DurableContents("db/wal-spare/next");
  ASSERT_OK(contents);
  EXPECT_EQ(*contents, std::string(kSize, '\0'));

  // Served from the spare: the log has the spare's zeros, written from its start.
  auto log = spares->Create("db/000012.log", "varnel-wal");
  ASSERT_OK(log);
  ASSERT_OK((*log)->Write("record").err);
  ASSERT_OK((*log)->SyncData());
  ASSERT_OK((*log)->Close());
  auto data = f.mem->Contents("db/000012.log");
  ASSERT_OK(data);
  EXPECT_EQ(data->size(), static_cast<size_t>(kSize));
  EXPECT_EQ(data->substr(0, 6), "record");
  // The name is durable before the engine writes: a crash now keeps the log and its record.
  auto crashed = f.mem->Crash(1)->DurableContents("db/000012.log");
  ASSERT_OK(crashed);
  EXPECT_EQ(crashed->substr(0, 6), "record");

  // The refill runs in the background, paced: its first MiB passes at once, then it waits for
  // its pacer; a second later the rest fits.
  f.time.WaitForSleepers(1);
  EXPECT_FALSE(spares->Ready());
  f.time.Advance(std::chrono::seconds(1));
  spares->WaitIdle();
  EXPECT_TRUE(spares->Ready());
  EXPECT_EQ(f.Size("db/wal-spare/next"), kSize);
  EXPECT_EQ(f.Size("db/wal-spare/next.tmp"), -1);
  spares->Stop();

  // A new run finds the full spare and does not fill again.
  int64_t creates = f.mem->Calls(Op::kCreate, "db/wal-spare/*");
  auto again = f.Open();
  EXPECT_TRUE(again->Ready());
  EXPECT_EQ(f.mem->Calls(Op::kCreate, "db/wal-spare/*"), creates);
  again->Stop();
  EXPECT_EQ(f.log->Entries().size(), 0u);
}

TEST(WALSpares, OnlyLogFilesOfTheStoreDirectoryAreServed) {
  SpareFixture f;
  auto spares = f.Open();
  spares->SetNow(true);  // refills in the caller
  ASSERT_OK(f.mem->MkdirAll("other", 0700));
  for (std::string name : {"other/000012.log", "db/12.log.tmp", "db/.log", "db/x12.log",
                           "db/000012.sst", "db/MANIFEST-000001"}) {
    SCOPED_TRACE(name);
    auto file = spares->Create(name, "x");
    ASSERT_OK(file);
    ASSERT_OK((*file)->Close());
    EXPECT_EQ(f.Size(name), 0);
    EXPECT_TRUE(spares->Ready());
  }
  for (std::string name : {"db/000012.log", "db/7.log", "db/123456789.log"}) {
    SCOPED_TRACE(name);
    auto file = spares->Create(name, "x");
    ASSERT_OK(file);
    ASSERT_OK((*file)->Close());
    EXPECT_EQ(f.Size(name), kSize);
    EXPECT_TRUE(spares->Ready());  // filled again at once
  }
  spares->Stop();
}

TEST(WALSpares, AShortOldLogIsReplacedAndAFullSizeOneEndsTheCycle) {
  SpareFixture f;
  auto spares = f.Open();
  spares->SetNow(true);
  auto write_log = [&](const std::string& name, int64_t n) {
    auto file = f.mem->Create(name, "varnel-wal");
    ASSERT_OK(file);
    ASSERT_OK((*file)->Write(std::string(static_cast<size_t>(n), 'l')).err);
    ASSERT_OK((*file)->Close());
  };
  write_log("db/000001.log", 100);
  auto f2 = spares->ReuseForWrite("db/000001.log", "db/000002.log", "varnel-wal");
  ASSERT_OK(f2);
  ASSERT_OK((*f2)->Close());
  spares->WaitIdle();  // the old file's removal
  EXPECT_EQ(f.Size("db/000001.log"), -1);
  auto c2 = f.mem->Contents("db/000002.log");
  ASSERT_OK(c2);
  EXPECT_EQ(*c2, std::string(kSize, '\0'));
  EXPECT_TRUE(spares->Ready());
  EXPECT_FALSE(spares->Reused());

  // The engine recycles a full-size log itself: no spare is prepared again.
  auto f3 = spares->ReuseForWrite("db/000002.log", "db/000003.log", "varnel-wal");
  ASSERT_OK(f3);
  ASSERT_OK((*f3)->Close());
  EXPECT_TRUE(spares->Reused());
  EXPECT_EQ(f.Size("db/000003.log"), kSize);
  auto f4 = spares->Create("db/000004.log", "varnel-wal");  // takes the spare still ready
  ASSERT_OK(f4);
  ASSERT_OK((*f4)->Close());
  spares->WaitIdle();
  EXPECT_FALSE(spares->Ready());
  EXPECT_EQ(f.Size("db/wal-spare/next"), -1);
  EXPECT_EQ(f.Size("db/wal-spare/next.tmp"), -1);
  spares->Stop();
  EXPECT_EQ(f.log->Entries().size(), 0u);
}

TEST(WALSpares, StopInTheMiddleOfAPacedFillIsNotLogged) {
  SpareFixture f;
  auto spares = f.Open();
  auto file = spares->Create("db/000005.log", "varnel-wal");
  ASSERT_OK(file);
  ASSERT_OK((*file)->Close());
  f.time.WaitForSleepers(1);  // one chunk written, waiting for the next
  EXPECT_EQ(f.Size("db/wal-spare/next.tmp"), 1 << 20);
  spares->Stop();
  EXPECT_FALSE(spares->Ready());
  EXPECT_EQ(f.Size("db/wal-spare/next"), -1);
  EXPECT_EQ(f.mem->Calls(Op::kWrite, "db/wal-spare/next.tmp"), 4);  // 3 at open, 1 now
  EXPECT_EQ(f.log->Entries().size(), 0u);
  spares->Stop();  // twice is harmless
  // The interrupted fill leaves next.tmp; the next run fills anew.
  auto again = f.Open();
  EXPECT_TRUE(again->Ready());
  EXPECT_EQ(f.Size("db/wal-spare/next"), kSize);
  again->Stop();
}

TEST(WALSpares, FailuresCostOnlyTheAdvantage) {
  {
    SCOPED_TRACE("the fill at open fails");
    SpareFixture f;
    f.mem->Inject({.op = Op::kSync, .effect = Effect::kEIO, .path = "db/wal-spare/next.tmp"});
    auto spares = f.Open();
    EXPECT_FALSE(spares->Ready());
    ASSERT_EQ(f.log->Count(kCannotPrepare), 1u);
    EXPECT_NE(f.log->With(kCannotPrepare)[0].Get("err"), "");
    spares->SetNow(true);
    auto file = spares->Create("db/000001.log", "varnel-wal");  // a plain file; refilled after
    ASSERT_OK(file);
    ASSERT_OK((*file)->Close());
    EXPECT_EQ(f.Size("db/000001.log"), 0);
    EXPECT_TRUE(spares->Ready());
    spares->Stop();
  }
  {
    SCOPED_TRACE("taking the spare fails");
    SpareFixture f;
    auto spares = f.Open();
    spares->SetNow(true);
    f.mem->Inject({.op = Op::kDirSync, .effect = Effect::kENOSPC, .path = "db"});
    auto file = spares->Create("db/000001.log", "varnel-wal");
    ASSERT_OK(file);
    ASSERT_OK((*file)->Close());
    EXPECT_EQ(f.Size("db/000001.log"), 0);
    EXPECT_EQ(f.log->Count(kCannotUse), 1u);
    EXPECT_TRUE(spares->Ready());
    spares->Stop();
  }
  {
    SCOPED_TRACE("a background refill fails");
    SpareFixture f;
    auto spares = f.Open();
    f.mem->Inject({.op = Op::kWrite, .effect = Effect::kEIO, .path = "db/wal-spare/next.tmp"});
    auto file = spares->Create("db/000001.log", "varnel-wal");
    ASSERT_OK(file);
    ASSERT_OK((*file)->Close());
    spares->WaitIdle();
    EXPECT_FALSE(spares->Ready());
    EXPECT_EQ(f.log->Count(kCannotPrepare), 1u);
    spares->Stop();
  }
}

TEST(WALSpares, ConcurrentLogsTakeEachSpareOnce) {
  SpareFixture f;
  auto spares = WALSpares::New(f.mem, "db", 1 << 20, f.log);  // one chunk: fills never wait
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        auto file = spares->Create("db/" + std::to_string(100 + t * 10 + i) + ".log", "varnel-wal");
        ASSERT_OK(file);
        ASSERT_OK((*file)->Close());
      }
    });
  }
  for (auto& t : ts) t.join();
  spares->WaitIdle();
  int served = 0;
  for (int n = 100; n < 180; n++) {
    int64_t size = f.Size("db/" + std::to_string(n) + ".log");
    if (size == 1 << 20) served++;
    EXPECT_TRUE(size == -1 || size == 0 || size == 1 << 20) << n;
  }
  // Each served log is one fill renamed into place: the one at open, or a refill.
  EXPECT_GE(served, 1);
  EXPECT_EQ(served + (spares->Ready() ? 1 : 0), f.mem->Calls(Op::kRename, "db/wal-spare/next.tmp"));
  spares->Stop();
  for (const auto& e : f.log->Entries()) ADD_FAILURE() << e.msg << ": " << e.Get("err");
}

TEST(WALSpares, NoFillStartsWhileTheSpareIsBeingTaken) {
  SpareFixture f;
  auto spares = f.Open();
  spares->SetNow(true);  // refills run on the creating thread
  bool once = false;
  // Another log is created between taking the ready flag and renaming the spare: a refill it
  // started then would put a new spare over the one still to be taken, losing a fill.
  f.mem->BeforeEachCall([&](Op op, const std::string& path) {
    if (op != Op::kRename || path != "db/wal-spare/next" || once) return;
    once = true;
    auto other = spares->Create("db/000020.log", "varnel-wal");
    ASSERT_OK(other);
    ASSERT_OK((*other)->Close());
  });
  auto log = spares->Create("db/000012.log", "varnel-wal");
  f.mem->BeforeEachCall(nullptr);
  ASSERT_OK(log);
  ASSERT_OK((*log)->Close());
  spares->WaitIdle();
  EXPECT_TRUE(once);
  EXPECT_EQ(f.Size("db/000012.log"), kSize);
  EXPECT_EQ(f.Size("db/000020.log"), 0);
  EXPECT_TRUE(spares->Ready());
  EXPECT_EQ(f.Size("db/wal-spare/next"), kSize);
  // The fill at open and the one after the take: none was thrown away.
  EXPECT_EQ(f.mem->Calls(Op::kRename, "db/wal-spare/next.tmp"), 2);
  spares->Stop();
  for (const auto& e : f.log->Entries()) ADD_FAILURE() << e.msg << ": " << e.Get("err");
}

TEST(WALSpares, TheSpareDirectoryIsPrivate) {
  platform::testutil::TempDir dir;
  auto spares = WALSpares::New(varnel::vfs::Default(), dir.path(), 1 << 20, nullptr);
  EXPECT_TRUE(spares->Ready());
  spares->Stop();
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/wal-spare").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() + "/wal-spare/next").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
}

}  // namespace
}  // namespace korvane::storage
