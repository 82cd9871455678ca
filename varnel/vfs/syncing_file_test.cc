/*
 * Drives NewSyncingFile through the File interface and checks what reaches the file below it.
 * Tests about when a call is made wrap a FakeFile, which records calls in a Calls struct and
 * stores no data. Tests about contents or durability wrap a file of a MemFS, and the last one
 * writes to the real file system. Calls is declared ahead of the file that points to it, so that
 * it outlives the file.
 */
#include "varnel/vfs/syncing_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::vfs {
namespace {

namespace errors = platform::errors;

// Records the calls that matter to the syncing file.
struct Calls {
  std::vector<int64_t> sync_to;
  std::vector<std::pair<int64_t, int64_t>> preallocate;
  int sync_data = 0;
  int closes = 0;
};

// Stands for the wrapped file: writes succeed in full and are dropped. Its ownership moves into
// the wrapper, so the counts live outside it in Calls, and a test sets the result fields before
// the move.
class FakeFile final : public File {
 public:
  // The default fd just has to differ from kInvalidFd; the fake opens nothing behind it.
  FakeFile(Calls* calls, uintptr_t fd = 3) : calls_(calls), fd_(fd) {}
  bool full_sync = false;
  Error sync_to_err;
  Error sync_data_err;

  Error Close() override {
    calls_->closes++;
    return {};
  }
  uintptr_t Fd() override { return fd_; }
  Error Preallocate(int64_t off, int64_t len) override {
    calls_->preallocate.emplace_back(off, len);
    return {};
  }
  Error Prefetch(int64_t, int64_t) override { return {}; }
  IOResult Read(std::span<char>) override { return {0, errors::EOF_()}; }
  IOResult ReadAt(std::span<char>, int64_t) override { return {0, errors::EOF_()}; }
  Result<FileInfo> Stat() override { return FileInfo(); }
  // Counted with SyncData, so sync_data is the number of full syncs of either kind.
  Error Sync() override { return SyncData(); }
  Error SyncData() override {
    calls_->sync_data++;
    return sync_data_err;
  }
  Result<bool> SyncTo(int64_t length) override {
    // Recorded before the failure below, so a refused call still shows up in the list.
    calls_->sync_to.push_back(length);
    if (sync_to_err) return platform::Unexpected(sync_to_err);
    return full_sync;
  }
  IOResult Write(std::string_view data) override { return {data.size(), {}}; }
  IOResult WriteAt(std::string_view data, int64_t) override { return {data.size(), {}}; }

 private:
  Calls* calls_;
  uintptr_t fd_;
};

// With steps of 512 KiB and a 1 MiB trail, the target after a write is the offset minus 1 MiB. It
// first reaches a full step at 1.5 MiB: 1572864 - 1048576 = 524288, after 24 chunks of 64 KiB.
TEST(SyncingFileTest, FirstIncrementalSyncTrailsByOneMiB) {
  Calls calls;
  auto f = NewSyncingFile(std::make_unique<FakeFile>(&calls), {.bytes_per_sync = 512 << 10});
  const std::string chunk(64 << 10, 'x');
  int64_t offset = 0;
  while (calls.sync_to.empty()) {
    ASSERT_OK(f->Write(chunk).err);
    offset += chunk.size();
    // Ends the loop at 4 MiB if no sync ever comes.
    ASSERT_LE(offset, 4 << 20);
  }
  EXPECT_EQ(offset, 1572864);
  EXPECT_EQ(calls.sync_to, std::vector<int64_t>{524288});
  // The next one waits for another bytes_per_sync beyond the synced target.
  for (int i = 0; i < 8; i++) ASSERT_OK(f->Write(chunk).err);
  EXPECT_EQ(calls.sync_to, (std::vector<int64_t>{524288, 1048576}));
  // Range syncs promise no durability, so Close still has to issue one data sync.
  EXPECT_EQ(calls.sync_data, 0);
  ASSERT_OK(f->Close());
  EXPECT_EQ(calls.sync_data, 1);
  EXPECT_EQ(calls.closes, 1);
}

// When SyncTo reports a full sync, all 1572864 bytes count as synced, not just the 524288 asked
// for. The next write ends at 2097152, whose target of 1048576 lies below that, so it triggers
// nothing.
TEST(SyncingFileTest, FullSyncRaisesToOffsetNotTarget) {
  Calls calls;
  auto fake = std::make_unique<FakeFile>(&calls);
  fake->full_sync = true;
  auto f = NewSyncingFile(std::move(fake), {.no_sync_on_close = true, .bytes_per_sync = 512 << 10});
  ASSERT_OK(f->Write(std::string(1572864, 'x')).err);
  ASSERT_EQ(calls.sync_to, std::vector<int64_t>{524288});
  // Durable up to 1572864: a further 512 KiB alone does not reach the next sync.
  ASSERT_OK(f->Write(std::string(512 << 10, 'x')).err);
  EXPECT_EQ(calls.sync_to.size(), 1u);
  ASSERT_OK(f->Close());
  // Under no_sync_on_close the tail goes out as a range sync up to the final offset, 1572864 +
  // 524288 = 2097152.
  EXPECT_EQ(calls.sync_to, (std::vector<int64_t>{524288, 2097152}));
}

// Close issues its sync even with nothing written: SyncTo(0) under no_sync_on_close, a data sync
// otherwise.
TEST(SyncingFileTest, EmptyFileIsSyncedOnceAtClose) {
  for (bool no_sync_on_close : {false, true}) {
    Calls calls;
    auto f =
        NewSyncingFile(std::make_unique<FakeFile>(&calls), {.no_sync_on_close = no_sync_on_close});
    ASSERT_OK(f->Close());
    if (no_sync_on_close) {
      EXPECT_EQ(calls.sync_to, std::vector<int64_t>{0});
      EXPECT_EQ(calls.sync_data, 0);
    } else {
      EXPECT_TRUE(calls.sync_to.empty());
      EXPECT_EQ(calls.sync_data, 1);
    }
  }
}

// The write ends 4096 bytes past the trail, so with a step of 1 it asks for a range sync at once,
// and that failure comes back as the write's own. Unlike a failed Sync it does not stick: Close
// syncs and succeeds.
TEST(SyncingFileTest, FailedSyncAfterWriteReportsZeroBytes) {
  Calls calls;
  auto fake = std::make_unique<FakeFile>(&calls);
  fake->sync_to_err = errors::New("disk on fire");
  auto f = NewSyncingFile(std::move(fake), {.bytes_per_sync = 1});
  IOResult r = f->Write(std::string((1 << 20) + 4096, 'x'));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "disk on fire");
  // The bytes were written: the close-time sync covers them.
  ASSERT_OK(f->Close());
  EXPECT_EQ(calls.sync_data, 1);
}

// The data sync fails inside Close, which must return that error and still close the wrapped file
// once.
TEST(SyncingFileTest, FailedCloseSyncIsReported) {
  Calls calls;
  auto fake = std::make_unique<FakeFile>(&calls);
  fake->sync_data_err = errors::New("EIO");
  auto f = NewSyncingFile(std::move(fake), {});
  ASSERT_OK(f->Write("abc").err);
  EXPECT_EQ(f->Close().Message(), "EIO");
  EXPECT_EQ(calls.closes, 1) << "the wrapped file is still released";
}

// Once a sync failed, the system may have dropped the dirty data: a later sync that succeeds
// proves nothing, so the failure stays the file's and Close reports it.
TEST(SyncingFileTest, FailedSyncStaysTheFilesError) {
  for (bool no_sync_on_close : {false, true}) {
    auto fs = vfstest::MemFS::New();
    auto created = fs->Create("f", "test");
    ASSERT_OK(created);
    auto f = NewSyncingFile(std::move(*created), {.no_sync_on_close = no_sync_on_close});
    ASSERT_OK(f->Write("abc").err);
    fs->Inject({.op = vfstest::Op::kSyncData});  // the first sync only
    EXPECT_EQ(errors::Errno(f->Sync()), EIO);
    // The injected failure is used up, so a real second sync would succeed; EIO here shows that
    // the error is remembered.
    EXPECT_EQ(errors::Errno(f->Sync()), EIO);
    EXPECT_EQ(errors::Errno(f->Close()), EIO);
    EXPECT_EQ(fs->Calls(vfstest::Op::kSyncData), 1) << "no sync after the failure";
    EXPECT_EQ(fs->Calls(vfstest::Op::kClose), 1) << "the file is still closed";
    // Nothing became durable, so a success from the second Sync or from Close would have been
    // false.
    EXPECT_EQ(*fs->DurableContents("f"), "");
  }
}

// What counts is the offset at which a write starts, not where it ends. The second write starts at
// 1 and reserves [0, 4 MiB); the third starts at 4 MiB, the end of that block, and adds nothing;
// the fourth starts one byte later and reserves [4 MiB, 8 MiB).
TEST(SyncingFileTest, PreallocatesWholeBlocksBehindTheWrite) {
  Calls calls;
  const int64_t mib4 = 4 << 20;
  auto f = NewSyncingFile(std::make_unique<FakeFile>(&calls), {.preallocate_size = mib4});
  ASSERT_OK(f->Write("a").err);
  EXPECT_TRUE(calls.preallocate.empty()) << "offset 0 reserves nothing";
  ASSERT_OK(f->Write(std::string(mib4 - 1, 'b')).err);
  ASSERT_EQ(calls.preallocate.size(), 1u);
  EXPECT_EQ(calls.preallocate[0], std::make_pair(int64_t{0}, mib4));
  ASSERT_OK(f->Write("c").err);  // offset 4 MiB: still covered
  EXPECT_EQ(calls.preallocate.size(), 1u);
  ASSERT_OK(f->Write("d").err);  // offset 4 MiB + 1
  ASSERT_EQ(calls.preallocate.size(), 2u);
  EXPECT_EQ(calls.preallocate[1], std::make_pair(mib4, mib4));
  ASSERT_OK(f->Close());

  Calls none;
  auto nofd =
      NewSyncingFile(std::make_unique<FakeFile>(&none, kInvalidFd), {.preallocate_size = mib4});
  ASSERT_OK(nofd->Write("a").err);
  ASSERT_OK(nofd->Write("b").err);
  EXPECT_TRUE(none.preallocate.empty()) << "no handle, no reservation";
  ASSERT_OK(nofd->Close());
}

// Zeros are written ahead of a synced file's data, never over it, and never into a reused
// file's old bytes or a file that is not synced.
TEST(SyncingFileTest, SyncedFilesAreWrittenAheadWithZeros) {
  // Equal to the 64 KiB minimum, so a step stays at 65536 bytes however long the file grows.
  const int64_t kAhead = 64 << 10;
  auto fs = vfstest::MemFS::New();
  auto open = [&](const std::string& name, bool reuse) {
    auto f = reuse ? fs->ReuseForWrite("old", name, "test") : fs->Create(name, "test");
    // Not a fatal assertion: gtest allows those only in functions returning void.
    EXPECT_OK(f);
    return NewSyncingFile(std::move(*f), {.prewrite_size = kAhead});
  };
  auto contents = [&](const std::string& name) { return *fs->Contents(name); };

  auto f = open("log", false);
  ASSERT_OK(f->Write("abc").err);
  EXPECT_EQ(contents("log"), "abc") << "nothing ahead before the first sync";
  ASSERT_OK(f->Sync());
  ASSERT_OK(f->Write("def").err);
  // The write ends at 6 and the zeros fill [6, 65542).
  EXPECT_EQ(contents("log"), "abcdef" + std::string(kAhead, '\0'));
  // One byte over half a step: the write ends at 6 + 32769 = 32775 and leaves 32767 zeros, just
  // under half a step. The new zeros start at the old end, 65542, so the file grows to 131078.
  const std::string big(kAhead / 2 + 1, 'g');
  ASSERT_OK(f->Sync());
  ASSERT_OK(f->Write(big).err);  // ends within half of the zeros' end: as many again behind them
  std::string want = "abcdef" + big;
  want.resize(6 + 2 * kAhead, '\0');
  EXPECT_EQ(contents("log"), want);
  ASSERT_OK(f->Write(big).err);  // no sync since the zeros were written: none added
  ASSERT_OK(f->Close());
  const std::string data = "abcdef" + big + big;
  EXPECT_EQ(contents("log").substr(0, data.size()), data);
  // The second big write ends at 65544, inside the zeros, and Close does not trim them, so the
  // length is unchanged.
  EXPECT_EQ(contents("log").size(), 6 + 2 * kAhead);

  f.reset();
  ASSERT_OK(fs->Rename("log", "old"));
  auto reused = open("reused", true);
  // Without this sync no zeros would be due anyway; with it, their absence shows that the old
  // length of 131078 is taken into account.
  ASSERT_OK(reused->Sync());
  ASSERT_OK(reused->Write("new").err);
  ASSERT_OK(reused->Close());
  EXPECT_EQ(contents("reused").size(), 6 + 2 * kAhead) << "its old bytes count as written";
  EXPECT_EQ(contents("reused").substr(0, 7), "newdefg");

  auto table = open("table", false);
  ASSERT_OK(table->Write(big).err);
  ASSERT_OK(table->Write(big).err);
  ASSERT_OK(table->Close());
  EXPECT_EQ(contents("table"), big + big) << "a file synced only at its close";
}

// The trigger is the same as with a handle, but it leads to SyncData, which covers everything
// written so far and leaves Close nothing to sync.
TEST(SyncingFileTest, WithoutHandleIncrementalSyncIsDataSync) {
  Calls calls;
  auto f = NewSyncingFile(std::make_unique<FakeFile>(&calls, kInvalidFd), {.bytes_per_sync = 1});
  ASSERT_OK(f->Write(std::string((1 << 20) + 4096, 'x')).err);
  EXPECT_TRUE(calls.sync_to.empty());
  EXPECT_EQ(calls.sync_data, 1);
  ASSERT_OK(f->Close());
  EXPECT_EQ(calls.sync_data, 1) << "already durable up to the offset";
}

// Runs on the real file system; with a step of 1, the 3 MiB write passes the trail and is synced
// during Write.
TEST(SyncingFileTest, SyncingFSWrapsCreatedFiles) {
  platform::testutil::TempDir tmp("vfs_sync");
  auto fs = NewSyncingFS(Default(), {.bytes_per_sync = 1});
  EXPECT_EQ(fs->Unwrap(), Default());
  std::string name = fs->PathJoin({tmp.path(), "f"});
  auto f = fs->Create(name, "test");
  ASSERT_OK(f);
  ASSERT_OK((*f)->Write(std::string(3 << 20, 'x')).err);
  ASSERT_OK((*f)->Close());
  EXPECT_EQ(fs->Stat(name)->Size(), 3 << 20);
  EXPECT_THROW((void)fs->ReuseForWrite(name, name + "2", "test"), platform::Panic);
}

}  // namespace
}  // namespace varnel::vfs
