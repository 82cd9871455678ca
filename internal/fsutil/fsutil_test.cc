/*
 * Runs the atomic writers against an in-memory file system, where crashes and errors can be placed
 * at chosen calls, and then against a real temporary directory. The in-memory tests start from a
 * durable "old" file and check both what is readable afterwards and which names remain, so a stray
 * temporary file fails them as surely as damaged content. The real directory covers mode bits,
 * devices and volume sizes.
 */
#include "internal/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/crash_points.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::fsutil {
namespace {

using varnel::vfs::vfstest::CrashOptions;
using varnel::vfs::vfstest::CrashPoints;
using varnel::vfs::vfstest::Effect;
using varnel::vfs::vfstest::MemFS;
using varnel::vfs::vfstest::Op;
using varnel::vfs::vfstest::Rule;

// Syncing everything makes the old file, and the directory's own entry, part of each later crash
// disk; without it a crash could lose the baseline.
std::shared_ptr<MemFS> FixtureWithOld() {
  auto fs = MemFS::New();
  EXPECT_OK(fs->MkdirAll("dir", 0700));
  EXPECT_OK(WriteFileAtomic(*fs, "dir/f", "old", 0600));
  fs->SyncAll();
  return fs;
}

// A failed listing is recorded as a test failure and yields an empty list, so the caller's
// comparison still runs.
std::vector<std::string> Names(MemFS& fs, const std::string& dir) {
  auto names = fs.List(dir);
  EXPECT_OK(names);
  return names.value_or(std::vector<std::string>{});
}

TEST(WriteFileAtomicTest, ReplacesAndSurvivesAPowerLoss) {
  auto fs = FixtureWithOld();
  // Crash before every step of the replacement: the file is always whole, old or new.
  CrashPoints points(fs);
  ASSERT_OK(WriteFileAtomic(*fs, "dir/f", "new", 0600));
  // Recording ends here so that later writes add no crash points.
  points.Stop();
  const auto crashes = points.Disks();
  // With no crash disks the loop below would pass without checking anything.
  ASSERT_FALSE(crashes.empty());
  for (const auto& c : crashes) {
    auto got = c->Contents("dir/f");
    // The name must exist on every crash disk: the rename replaces it in one step.
    ASSERT_OK(got);
    EXPECT_TRUE(*got == "old" || *got == "new") << *got;
  }
  EXPECT_EQ(*fs->Contents("dir/f"), "new");
  EXPECT_EQ(Names(*fs, "dir"), std::vector<std::string>{"f"});

  // Once it returns, the new content is durable: the rename survives a power loss.
  for (bool reorder : {false, true}) {
    auto after = fs->Crash(CrashOptions{.seed = 7, .reorder_entries = reorder});
    auto got = after->Contents("dir/f");
    ASSERT_OK(got);
    EXPECT_EQ(*got, "new");
  }

  // A file that did not exist is created.
  ASSERT_OK(WriteFileAtomic(*fs, "dir/g", "first", 0600));
  EXPECT_EQ(*fs->Crash(1)->Contents("dir/g"), "first");
}

TEST(WriteFileAtomicTest, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  struct Case {
    // The one call made to fail; the cases follow the order of the steps in a write.
    Op op;
    std::string path;
    std::string prefix;
  } cases[] = {
      {Op::kCreate, "*", "create temp file: "},  {Op::kWrite, "*", "write temp file: "},
      {Op::kSync, "*", "fsync temp file: "},     {Op::kClose, "*", "close temp file: "},
      {Op::kRename, "*", "rename into place: "},
  };
  for (const Case& c : cases) {
    // A fresh file system for each case keeps one failure's effects out of the next.
    auto fs = FixtureWithOld();
    fs->Inject(Rule{.op = c.op, .effect = Effect::kENOSPC, .path = c.path});
    Error err = WriteFileAtomic(*fs, "dir/f", "new", 0600);
    ASSERT_TRUE(err) << static_cast<int>(c.op);
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
    // The added prefix must not hide the errno of the cause.
    EXPECT_EQ(platform::errors::Errno(err), ENOSPC);
    // The rule is removed before the checks so that it cannot affect them.
    fs->ClearAll();
    EXPECT_EQ(*fs->Contents("dir/f"), "old");
    EXPECT_EQ(Names(*fs, "dir"), std::vector<std::string>{"f"}) << c.prefix;
  }
}

// The directory sync follows the rename, so the new content may already be visible when this error
// is returned; the test therefore checks the error and not the content.
TEST(WriteFileAtomicTest, DirectorySyncFailureIsReported) {
  auto fs = FixtureWithOld();
  fs->Inject(Rule{.op = Op::kDirSync, .effect = Effect::kEIO});
  Error err = WriteFileAtomic(*fs, "dir/f", "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("sync directory: ")) << err.Message();
  EXPECT_EQ(platform::errors::Errno(err), EIO);
}

TEST(WriteFileAtomicNoReplaceTest, NeverReplacesAndSurvivesAPowerLoss) {
  auto fs = FixtureWithOld();
  Error err = WriteFileAtomicNoReplace(*fs, "dir/f", "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::errors::IsExist(err)) << err.Message();
  EXPECT_EQ(*fs->Contents("dir/f"), "old");
  EXPECT_EQ(Names(*fs, "dir"), std::vector<std::string>{"f"});

  // A name that appears while the file is being written is not replaced either.
  fs->BeforeEachCall([&](Op op, const std::string&) {
    // Earlier calls pass through; the rival file appears just before the hard link, the last
    // moment at which another writer can take the name.
    if (op != Op::kLink) return;
    // The hook removes itself first because the nested write makes file-system calls of its own.
    fs->BeforeEachCall(nullptr);
    EXPECT_OK(WriteFileAtomic(*fs, "dir/g", "other", 0600));
  });
  err = WriteFileAtomicNoReplace(*fs, "dir/g", "mine", 0600);
  // Cleared again in case no link call was made, which would leave the hook to act on dir/h below.
  fs->BeforeEachCall(nullptr);
  EXPECT_TRUE(platform::errors::IsExist(err)) << err.Message();
  EXPECT_EQ(*fs->Contents("dir/g"), "other");

  CrashPoints points(fs);
  ASSERT_OK(WriteFileAtomicNoReplace(*fs, "dir/h", "new", 0600));
  points.Stop();
  for (const auto& c : points.Disks()) {
    auto got = c->Contents("dir/h");
    // dir/h has no old content, so a crash before the link may leave no name; one that exists must
    // be whole.
    if (got.has_value()) {
      EXPECT_EQ(*got, "new");
    }
  }
  EXPECT_EQ(*fs->Crash(CrashOptions{.seed = 3, .reorder_entries = true})->Contents("dir/h"), "new");
  // Neither the two refused calls nor the successful one left a temporary file.
  EXPECT_EQ(Names(*fs, "dir"), (std::vector<std::string>{"f", "g", "h"}));
}

class RealDirTest : public ::testing::Test {
 protected:
  platform::testutil::TempDir tmp_{"fsutil_test"};
  // Initialized from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(RealDirTest, WritesWithTheMode) {
  std::string path = dir_ + "/id";
  ASSERT_OK(WriteFileAtomic(path, "one", 0600));
  // The second write goes over an existing file, unlike the first.
  ASSERT_OK(WriteFileAtomic(path, "two", 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) entries++;
  EXPECT_EQ(entries, 1);
  // A true Error means failure: a missing parent directory is not created.
  EXPECT_TRUE(WriteFileAtomic(dir_ + "/missing/id", "x", 0600));
}

TEST_F(RealDirTest, SameDeviceAndDiskSpace) {
  std::filesystem::create_directory(dir_ + "/A");
  std::filesystem::create_directory(dir_ + "/a");
  // Paths that differ only in case are told apart by their devices, not by their text.
  SameDeviceResult r = SameDevice(dir_ + "/A", dir_ + "/a");
  EXPECT_TRUE(r.same && r.known);
  // None of the last three components exists, so the nearest existing ancestor is dir_ itself.
  r = SameDevice(dir_, dir_ + "/not/yet/made");
  EXPECT_TRUE(r.same && r.known);
  // On Linux /proc is a mount of its own, so its device is found but differs.
  r = SameDevice(dir_, "/proc");
  EXPECT_TRUE(r.known);
  EXPECT_FALSE(r.same);

  DiskSpaceResult d = DiskSpace(dir_);
  EXPECT_TRUE(d.ok);
  EXPECT_GT(d.total, 0u);
  EXPECT_LE(d.free, d.total);
  // Unlike SameDevice, a missing path does not fall back to its ancestor.
  d = DiskSpace(dir_ + "/missing");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.free, 0u);
  EXPECT_EQ(d.total, 0u);
}

}  // namespace
}  // namespace korvane::fsutil
