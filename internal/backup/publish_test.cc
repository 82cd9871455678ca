/*
 * Runs PublishFile and PublishDir on an in-memory file system and checks which names and contents
 * remain after simulated power losses. Two kinds of loss are covered: disks gathered by
 * CrashPoints while the call runs, where an intermediate state is allowed, and a crash after the
 * call returned, where just the finished state is. Other cases check the refusal to overwrite and
 * the error given when a directory sync is made to fail. Setup syncs what the caller would have
 * synced and leaves the rest to the function under test.
 */
#include "internal/backup/publish.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/crash_points.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
using varnel::vfs::vfstest::CrashOptions;
using varnel::vfs::vfstest::CrashPoints;
using varnel::vfs::vfstest::MemFS;
using varnel::vfs::vfstest::Op;

// A file written and synced, its name not yet synced into its directory.
void WriteSynced(MemFS& fs, const std::string& path, std::string_view data) {
  // The ASSERT macros return from this helper alone, so a test goes on after a failure here,
  // though it is still marked failed.
  auto f = fs.Create(path, "");
  ASSERT_OK(f);
  ASSERT_FALSE((*f)->Write(data).err);
  ASSERT_OK((*f)->Sync());
  ASSERT_OK((*f)->Close());
}

void SyncDir(MemFS& fs, const std::string& dir) {
  auto d = fs.OpenDir(dir);
  ASSERT_OK(d);
  ASSERT_OK((*d)->Sync());
  ASSERT_OK((*d)->Close());
}

TEST(PublishFile, AMadeBackupSurvivesAPowerLoss) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("b", 0700));
  WriteSynced(*fs, "b/x.partial", "archive");
  // Makes "b" and the partial name durable before the crash points start. Otherwise a disk could
  // lack both names because of the setup, not because of PublishFile.
  SyncDir(*fs, ".");
  SyncDir(*fs, "b");
  CrashPoints points(fs);
  ASSERT_OK(PublishFile(*fs, "b/x.partial", "b/x"));
  points.Stop();
  auto during = points.Disks();
  ASSERT_FALSE(during.empty());
  for (const auto& c : during) {
    auto final_name = c->Contents("b/x"), partial = c->Contents("b/x.partial");
    const bool published = final_name && *final_name == "archive";
    const bool pending = partial && *partial == "archive";
    // Either name will do in the middle of the call, or both. Having neither would mean the old
    // name was removed before the new one held the data.
    EXPECT_TRUE(published || pending);
  }
  // Once the call has returned the result must be the same with and without reordered entries: the
  // new name is there and the partial one is gone.
  for (bool reorder : {false, true}) {
    auto after = fs->Crash(CrashOptions{.seed = 3, .reorder_entries = reorder});
    auto got = after->Contents("b/x");
    ASSERT_OK(got);
    EXPECT_EQ(*got, "archive");
    EXPECT_FALSE(after->Stat("b/x.partial"));
  }
}

TEST(PublishFile, NeverReplaces) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("b", 0700));
  WriteSynced(*fs, "b/x.partial", "new");
  WriteSynced(*fs, "b/x", "old");
  Error err = PublishFile(*fs, "b/x.partial", "b/x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::IsExist(err)) << err.Message();
  EXPECT_EQ(*fs->Contents("b/x"), "old");
  // A refused publish must also keep the partial file, since the link fails before the removal is
  // reached.
  EXPECT_EQ(*fs->Contents("b/x.partial"), "new");
}

TEST(PublishDir, ARestoredStoreSurvivesAPowerLoss) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("data/db.restoring/sub", 0700));
  SyncDir(*fs, ".");
  SyncDir(*fs, "data");
  // The contents are synced but the entries "MANIFEST", "sub" and "000001.sst" are not. PublishDir
  // has to sync both staged directories before the rename, or "data/db" could appear with files
  // missing.
  WriteSynced(*fs, "data/db.restoring/MANIFEST", "m");
  WriteSynced(*fs, "data/db.restoring/sub/000001.sst", "t");
  CrashPoints points(fs);
  ASSERT_OK(PublishDir(*fs, "data/db.restoring", "data/db"));
  points.Stop();
  auto during = points.Disks();
  ASSERT_FALSE(during.empty());
  // Whenever "db" is there, all of it is.
  for (const auto& c : during) {
    // A disk from before the rename took hold has no "data/db" and proves nothing about its
    // contents.
    if (!c->Stat("data/db")) continue;
    EXPECT_OK(c->Contents("data/db/MANIFEST"));
    EXPECT_OK(c->Contents("data/db/sub/000001.sst"));
  }
  for (bool reorder : {false, true}) {
    auto after = fs->Crash(CrashOptions{.seed = 5, .reorder_entries = reorder});
    auto m = after->Contents("data/db/MANIFEST");
    auto t = after->Contents("data/db/sub/000001.sst");
    ASSERT_OK(m);
    ASSERT_OK(t);
    EXPECT_EQ(*m, "m");
    EXPECT_EQ(*t, "t");
    EXPECT_FALSE(after->Stat("data/db.restoring"));
  }
}

// A restore into a data directory it created itself: the new directories are named durably
// too, or a power loss after the restore was reported done takes the whole store away.
TEST(PublishDir, TheDirectoriesMadeOnTheWaySurviveAPowerLoss) {
  auto fs = MemFS::New();
  ASSERT_OK(fs->MkdirAll("srv", 0700));
  // Just "srv" is durable from here on. The three directories made next exist in unsynced entries,
  // so the store survives only if PublishDir syncs the parents of those in made.
  fs->SyncAll();
  ASSERT_OK(fs->MkdirAll("srv/new/data/db.restoring", 0700));
  WriteSynced(*fs, "srv/new/data/db.restoring/MANIFEST", "m");
  ASSERT_OK(
      PublishDir(*fs, "srv/new/data/db.restoring", "srv/new/data/db", {"srv/new", "srv/new/data"}));
  for (bool reorder : {false, true}) {
    auto after = fs->Crash(CrashOptions{.seed = 9, .reorder_entries = reorder});
    auto m = after->Contents("srv/new/data/db/MANIFEST");
    ASSERT_OK(m);
    EXPECT_EQ(*m, "m");
  }
}

// A failure before the rename leaves the staged tree where it was; one after it says that the
// tree is in place, so that nobody is told a restore changed nothing while it did.
TEST(PublishDir, AFailedSyncSaysWhatIsOnDisk) {
  struct Case {
    std::string fail;
    bool in_place;
  };
  // Syncing "data/db.restoring" fails in the walk before the rename. "data" is not part of the
  // staged tree, so its sync is first tried after the rename, when the tree has already moved.
  for (const Case& c : {Case{"data/db.restoring", false}, Case{"data", true}}) {
    SCOPED_TRACE(c.fail);
    auto fs = MemFS::New();
    ASSERT_OK(fs->MkdirAll("data/db.restoring", 0700));
    WriteSynced(*fs, "data/db.restoring/MANIFEST", "m");
    fs->Inject({.op = Op::kDirSync, .path = c.fail});
    Error err = PublishDir(*fs, "data/db.restoring", "data/db");
    ASSERT_TRUE(err);
    EXPECT_EQ(errors::Is(err, ErrNotDurable()), c.in_place) << err.Message();
    EXPECT_EQ(static_cast<bool>(fs->Stat("data/db")), c.in_place);
    EXPECT_EQ(static_cast<bool>(fs->Stat("data/db.restoring")), !c.in_place);
    if (c.in_place) {
      // rfind with position 0 can match only at the start, so this checks the prefix; the cause
      // follows the colon.
      EXPECT_EQ(err.Message().rfind("data/db is in place but not yet durable: ", 0), 0u)
          << err.Message();
    }
  }
}

}  // namespace
}  // namespace korvane::backup
