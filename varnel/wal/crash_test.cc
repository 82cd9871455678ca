// Logs against power loss and I/O errors, on the crash-and-fault file system.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/record/record.h"
#include "varnel/vfs/vfstest/mem_fs.h"
#include "varnel/wal/replay_test_util.h"
#include "varnel/wal/wal.h"

namespace varnel::wal {
namespace {

namespace errors = platform::errors;
namespace vfstest = vfs::vfstest;
using platform::sync::WaitGroup;

std::string Batch(uint64_t seq, std::string_view payload) {
  std::string b(12, '\0');
  uint32_t count = 1;
  std::memcpy(b.data(), &seq, 8);
  std::memcpy(b.data() + 8, &count, 4);
  return b + std::string(payload);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class WALCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(fs_->MkdirAll("wal", 0700));
    fs_->SyncAll();
  }

  Options StandaloneOptions() {
    Options o;
    o.primary = Dir{fs_, "wal"};
    o.write_wal_sync_offsets = [] { return true; };
    return o;
  }

  // The records of log num that a fresh open of fs finds, and the error that ended them.
  static std::vector<std::string> Recovered(const std::shared_ptr<vfs::FS>& fs, NumWAL num,
                                            Error* end) {
    auto logs = Scan({Dir{fs, "wal"}});
    EXPECT_OK(logs);
    const LogicalLog* log = logs ? logs->Get(num) : nullptr;
    if (log == nullptr) {
      *end = errors::NotExist();
      return {};
    }
    return ReplayRecords(*log, end);
  }

  // Commits rec synced and waits for its acknowledgement.
  static Error Commit(Writer& w, const std::string& rec) {
    WaitGroup wg;
    Error err;
    wg.Add(1);
    if (auto r = w.WriteRecord(Bytes(rec), SyncOptions{&wg, &err}, nullptr); !r) return r.error();
    wg.Wait();
    return err;
  }

  std::shared_ptr<vfstest::MemFS> fs_ = vfstest::MemFS::New();
};

// A crash at any step keeps every acknowledged record, in order, and reads back at most a
// torn tail beyond them: never corruption, never a record that was not written.
TEST_F(WALCrashTest, AcknowledgedRecordsSurviveACrashAtAnyStep) {
  auto m = Init(StandaloneOptions(), {});
  ASSERT_OK(m);
  auto w = (*m)->Create(NumWAL{5}, 1);
  ASSERT_OK(w);

  struct Crashed {
    std::shared_ptr<vfstest::MemFS> fs;
    size_t acked;
  };
  std::mutex mu;
  std::vector<Crashed> crashes;
  std::atomic<size_t> acked{0};
  uint64_t seed = 0;
  fs_->BeforeEachCall([&](vfstest::Op, const std::string&) {
    std::lock_guard l(mu);
    size_t a = acked.load();  // read first: what is acknowledged now must survive
    crashes.push_back({fs_->Crash(seed++), a});
  });
  std::vector<std::string> written;
  for (int i = 0; i < 60; i++) {
    written.push_back(Batch(i + 1, std::string(i % 9 == 0 ? 40000 : i * 31, 'a' + i % 26)));
    ASSERT_OK(Commit(**w, written.back()));
    acked = written.size();
  }
  ASSERT_OK((*w)->Close());
  fs_->BeforeEachCall(nullptr);
  ASSERT_OK((*m)->Close());
  crashes.push_back({fs_->Crash(seed++), written.size()});

  for (const Crashed& c : crashes) {
    Error end;
    std::vector<std::string> got = Recovered(c.fs, NumWAL{5}, &end);
    ASSERT_GE(got.size(), c.acked) << end.Message();
    ASSERT_LE(got.size(), written.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), written.begin()));
    EXPECT_TRUE(end == errors::EOF_() || end == record::ErrUnexpectedEOF()) << end.Message();
    EXPECT_FALSE(base::IsCorruptionError(end)) << end.Message();
  }
  EXPECT_GT(crashes.size(), written.size());
}

// The manager syncs the directory after making a log: from then on the log's name survives.
TEST_F(WALCrashTest, LogCreatedAndSyncedIntoItsDirectorySurvivesACrash) {
  auto m = Init(StandaloneOptions(), {});
  ASSERT_OK(m);
  std::shared_ptr<vfstest::MemFS> before_sync;
  fs_->BeforeEachCall([&](vfstest::Op op, const std::string&) {
    if (op == vfstest::Op::kDirSync) before_sync = fs_->Crash(0);
  });
  auto w = (*m)->Create(NumWAL{5}, 1);
  ASSERT_OK(w);
  fs_->BeforeEachCall(nullptr);
  ASSERT_NE(before_sync, nullptr);
  EXPECT_TRUE(before_sync->List("wal")->empty()) << "the directory sync is what makes it durable";
  EXPECT_EQ(*fs_->Crash(0)->List("wal"), std::vector<std::string>{"000005.log"});

  // An acknowledged record in it survives too.
  ASSERT_OK(Commit(**w, Batch(1, "x")));
  Error end;
  EXPECT_EQ(Recovered(fs_->Crash(0), NumWAL{5}, &end), std::vector<std::string>{Batch(1, "x")});
  ASSERT_OK((*w)->Close());

  // A failing directory sync fails the creation.
  fs_->Inject({.op = vfstest::Op::kDirSync});
  auto failed = (*m)->Create(NumWAL{6}, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(errors::Errno(failed.error()), EIO);
  ASSERT_OK((*m)->Close());
}

// A failed log sync reaches the committer, nothing is acknowledged as durable that is not,
// and closing the log reports the failure rather than syncing again.
TEST_F(WALCrashTest, FailedSyncReachesTheCommitterAndTheClose) {
  auto m = Init(StandaloneOptions(), {});
  ASSERT_OK(m);
  auto w = (*m)->Create(NumWAL{5}, 1);
  ASSERT_OK(w);
  ASSERT_OK(Commit(**w, Batch(1, "durable")));
  fs_->Inject({.op = vfstest::Op::kSyncData, .path = "*.log"});  // one failure only
  Error err = Commit(**w, Batch(2, "lost"));
  EXPECT_EQ(errors::Errno(err), EIO) << err.Message();
  auto closed = (*w)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(errors::Errno(closed.error()), EIO) << closed.error().Message();
  ASSERT_OK((*m)->Close());
  Error end;
  auto got =
      Recovered(fs_->Crash({.writes = vfstest::CrashOptions::Writes::kDropAll}), NumWAL{5}, &end);
  EXPECT_EQ(got, std::vector<std::string>{Batch(1, "durable")});
}

}  // namespace
}  // namespace varnel::wal
