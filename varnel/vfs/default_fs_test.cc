/*
 * Exercises the default file system against real files in a temporary directory. Most cases write
 * files through the fixture's helpers, perform an operation, and check contents, sizes,
 * permissions or the kind of error that results. The lock case also starts a separate process to
 * compete for the lock, and the path case works on strings alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfs.h"

namespace varnel::vfs {
namespace {

namespace errors = platform::errors;

// dir_ is taken from tmp_, so tmp_ must stay declared before it.
class DefaultFSTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) { return fs_->PathJoin({dir_, name}); }

  void WriteFile(const std::string& name, std::string_view data) {
    auto f = fs_->Create(name, "test");
    ASSERT_OK(f);
    ASSERT_OK((*f)->Write(data).err);
    ASSERT_OK((*f)->Close());
  }

  // The 7-byte buffer makes longer files take several reads. Bytes are appended before the error
  // is checked, and only EOF is an acceptable end.
  std::string ReadFile(const std::string& name) {
    auto f = fs_->Open(name);
    EXPECT_OK(f);
    if (!f) return "";
    std::string out;
    char buf[7];
    for (;;) {
      IOResult r = (*f)->Read(buf);
      out.append(buf, r.n);
      if (r.err) {
        EXPECT_TRUE(errors::Is(r.err, errors::EOF_())) << r.err.Message();
        break;
      }
    }
    EXPECT_OK((*f)->Close());
    return out;
  }

  std::shared_ptr<FS> fs_ = Default();
  platform::testutil::TempDir tmp_{"vfs_test"};
  std::string dir_ = tmp_.path();
};

TEST_F(DefaultFSTest, CreateReplacesWithoutTruncatingLinks) {
  std::string a = Path("a"), b = Path("b");
  WriteFile(a, "old contents");
  ASSERT_OK(fs_->Link(a, b));
  // The second Create unlinks the name "a" and makes a new file, while "b" still refers to the old
  // one.
  WriteFile(a, "new");
  EXPECT_EQ(ReadFile(a), "new");
  EXPECT_EQ(ReadFile(b), "old contents");  // the hard-linked copy survived

  auto f = fs_->Create(a, "test");
  ASSERT_OK(f);
  auto info = (*f)->Stat();
  ASSERT_OK(info);
  EXPECT_EQ(info->Size(), 0);
  EXPECT_EQ(info->Name(), "a");
  // The new file replaces "new", so it starts empty and with the private mode.
  EXPECT_EQ(info->Mode() & 0777, 0600u);
  ASSERT_OK((*f)->Close());
  EXPECT_TRUE((*f)->Close()) << "a second close must fail";
}

TEST_F(DefaultFSTest, PermissionsArePrivate) {
  std::string d = Path("x/y/z");
  ASSERT_OK(fs_->MkdirAll(d, 0755));
  ASSERT_OK(fs_->MkdirAll(d, 0755)) << "existing directory is fine";
  // The parents made on the way must be as private as the last directory: 0755 was asked for, 0700
  // results.
  for (const std::string& p : {Path("x"), Path("x/y"), d}) {
    auto info = fs_->Stat(p);
    ASSERT_OK(info);
    EXPECT_TRUE(info->IsDir());
    EXPECT_EQ(info->Mode() & 0777, 0700u) << p;
  }
  WriteFile(Path("file"), "x");
  EXPECT_TRUE(fs_->MkdirAll(Path("file"), 0700)) << "a file is in the way";
  auto f = fs_->OpenReadWrite(Path("rw"), "test");
  ASSERT_OK(f);
  ASSERT_OK((*f)->Close());
  EXPECT_EQ(fs_->Stat(Path("rw"))->Mode() & 0777, 0600u);
}

TEST_F(DefaultFSTest, ReuseForWriteKeepsContentsAtStart) {
  std::string old = Path("000001.log"), fresh = Path("000002.log");
  WriteFile(old, std::string(100, 'a'));
  auto f = fs_->ReuseForWrite(old, fresh, "test");
  ASSERT_OK(f);
  EXPECT_EQ((*f)->Stat()->Size(), 100);
  ASSERT_OK((*f)->Write("bb").err);
  ASSERT_OK((*f)->Close());
  // Two of the 100 old bytes are overwritten and 98 remain, since nothing truncates the file.
  EXPECT_EQ(ReadFile(fresh), "bb" + std::string(98, 'a'));
  EXPECT_TRUE(errors::IsNotExist(fs_->Stat(old).error()));
}

TEST_F(DefaultFSTest, OpenReadWriteNeverTruncates) {
  std::string p = Path("f");
  WriteFile(p, "hello world");
  auto f = fs_->OpenReadWrite(p, "test", {&RandomReadsOption()});
  ASSERT_OK(f);
  // Offset 6 is the "w" of "world".
  ASSERT_OK((*f)->WriteAt("J", 6).err);
  char buf[32];
  // The buffer holds 32 bytes and the file 11, so the read is short and comes with EOF.
  IOResult r = (*f)->ReadAt(buf, 0);
  EXPECT_EQ(std::string(buf, r.n), "hello Jorld");
  EXPECT_TRUE(errors::Is(r.err, errors::EOF_()));
  // Five bytes from offset 6 end exactly at the file's end. The buffer is full, so no EOF is
  // reported.
  r = (*f)->ReadAt(std::span<char>(buf, 5), 6);
  EXPECT_OK(r.err);
  EXPECT_EQ(std::string(buf, r.n), "Jorld");
  EXPECT_OK((*f)->Preallocate(0, 1 << 20));
  EXPECT_OK((*f)->Prefetch(0, 100));
  EXPECT_OK((*f)->SyncData());
  // Whether the range or the whole file was synced depends on the file system below, so the
  // returned flag is not checked.
  auto full = (*f)->SyncTo(11);
  ASSERT_OK(full);
  EXPECT_OK((*f)->Sync());
  ASSERT_OK((*f)->Close());
  EXPECT_EQ(fs_->Stat(p)->Size(), 11) << "preallocation must not change the size";
}

TEST_F(DefaultFSTest, MissingFilesAreRecognisable) {
  std::string p = Path("missing");
  EXPECT_TRUE(errors::IsNotExist(fs_->Open(p).error()));
  EXPECT_TRUE(errors::IsNotExist(fs_->Stat(p).error()));
  EXPECT_TRUE(errors::IsNotExist(fs_->Remove(p)));
  EXPECT_TRUE(errors::IsNotExist(fs_->List(p).error()));
  EXPECT_TRUE(errors::IsNotExist(fs_->Rename(p, Path("other"))));
  // RemoveAll is the exception: a path that is already missing is no error.
  EXPECT_OK(fs_->RemoveAll(p));
  // The message consists of the operation, the path and the system's error text.
  EXPECT_EQ(fs_->Open(p).error().Message(), "open " + p + ": No such file or directory");
}

TEST_F(DefaultFSTest, MkdirMakesOnlyANewDirectory) {
  ASSERT_OK(fs_->Mkdir(Path("new"), 0700));
  struct stat st;
  // Calls stat directly, so the permissions are checked independently of the FS interface.
  ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(errors::IsExist(fs_->Mkdir(Path("new"), 0700)));
  EXPECT_TRUE(errors::IsNotExist(fs_->Mkdir(Path("missing/child"), 0700)));
}

TEST_F(DefaultFSTest, ListRemoveAndDirectorySync) {
  ASSERT_OK(fs_->MkdirAll(Path("sub/deep"), 0700));
  WriteFile(Path("sub/deep/f"), "x");
  WriteFile(Path("a"), "x");
  auto names = fs_->List(dir_);
  ASSERT_OK(names);
  // List promises no order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"}));

  auto d = fs_->OpenDir(dir_);
  ASSERT_OK(d);
  EXPECT_OK((*d)->Sync());
  // On a directory this takes the fsync path, not fdatasync.
  EXPECT_OK((*d)->SyncData());
  EXPECT_TRUE((*d)->Stat()->IsDir());
  ASSERT_OK((*d)->Close());
  EXPECT_FALSE(fs_->OpenDir(Path("a"))) << "not a directory must fail";

  // unlink refuses the directory and rmdir then finds it non-empty, so Remove fails and leaves the
  // tree whole.
  EXPECT_TRUE(fs_->Remove(Path("sub"))) << "non-empty directory";
  ASSERT_OK(fs_->Remove(Path("sub/deep/f")));
  ASSERT_OK(fs_->Remove(Path("sub/deep")));  // empty directory
  WriteFile(Path("sub/g"), "x");
  // "sub" holds a file again, which Remove would refuse; RemoveAll takes both.
  ASSERT_OK(fs_->RemoveAll(Path("sub")));
  ASSERT_OK(fs_->Rename(Path("a"), Path("b")));
  names = fs_->List(dir_);
  EXPECT_EQ(*names, std::vector<std::string>{"b"});
}

TEST_F(DefaultFSTest, LockIsExclusiveAcrossAndWithinProcesses) {
  std::string lock = Path("LOCK");
  auto held = fs_->Lock(lock);
  ASSERT_OK(held);
  auto second = fs_->Lock(lock);
  EXPECT_FALSE(second) << "a second Lock in the same process must fail";

  // flock(1) with -n gives up at once with a non-zero status if the lock is held; otherwise it
  // runs "true" and exits with 0.
  std::string cmd = "flock -n '" + lock + "' true";
  EXPECT_NE(std::system(cmd.c_str()), 0) << "another process got the lock";
  ASSERT_OK((*held)->Close());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // The lock file still exists from before. What counts is the lock on it, not its presence.
  auto again = fs_->Lock(lock);
  ASSERT_OK(again);
  ASSERT_OK((*again)->Close());
}

TEST_F(DefaultFSTest, LinkOrCopy) {
  std::string src = Path("src"), taken = Path("taken");
  WriteFile(src, "data");
  WriteFile(taken, "mine");
  // An existing target is an error and must neither be replaced nor trigger the copy.
  Error err = LinkOrCopy(*fs_, src, taken);
  EXPECT_TRUE(errors::IsExist(err)) << err.Message();
  EXPECT_EQ(ReadFile(taken), "mine");
  EXPECT_TRUE(errors::IsNotExist(LinkOrCopy(*fs_, Path("nope"), Path("n2"))));
  ASSERT_OK(LinkOrCopy(*fs_, src, Path("linked")));
  EXPECT_EQ(ReadFile(Path("linked")), "data");
  ASSERT_OK(Copy(*fs_, src, Path("copied")));
  EXPECT_EQ(ReadFile(Path("copied")), "data");
  // A link count of 1 shows that Copy made a file of its own; "src" itself has two names by now,
  // "linked" being the other.
  EXPECT_EQ(fs_->Stat(Path("copied"))->Sys()->st_nlink, 1u);
}

TEST_F(DefaultFSTest, DiskUsage) {
  auto u = fs_->GetDiskUsage(dir_);
  ASSERT_OK(u);
  EXPECT_GT(u->total_bytes, 0u);
  EXPECT_LE(u->used_bytes, u->total_bytes);
  // Total minus used is all the free space, including blocks reserved for privileged users, so the
  // available part can be at most that.
  EXPECT_LE(u->avail_bytes, u->total_bytes - u->used_bytes);
  EXPECT_TRUE(errors::IsNotExist(fs_->GetDiskUsage(Path("missing")).error()));
  EXPECT_EQ(ErrUnsupported().Message(), "varnel: not supported");
  EXPECT_EQ((DeviceID{8, 1}).String(), "8:1");
}

// Needs no fixture, because these methods only handle text and the paths need not exist.
TEST(PathTest, BaseDirJoin) {
  const FS& fs = *Default();
  struct Case {
    std::string_view path, base, dir;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ".", "."},
           {"a", "a", "."},
           {"/", "/", "/"},
           {"/a", "a", "/"},
           {"a/b/", "b", "a/b"},
           {"db/000001.sst", "000001.sst", "db"},
           {"/x//y/../z/f", "f", "/x/z"},
       }) {
    // With a trailing slash the two methods differ in view: for "a/b/" the base is "b", yet the
    // directory is "a/b", not "a".
    EXPECT_EQ(fs.PathBase(c.path), c.base) << c.path;
    EXPECT_EQ(fs.PathDir(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(fs.PathJoin({"db", "MANIFEST-000001"}), "db/MANIFEST-000001");
  EXPECT_EQ(fs.PathJoin({"/db/", "", "./a"}), "/db/a");
  EXPECT_EQ(fs.PathJoin({"", ""}), "");
  // The elements cancel out to ".", whereas joining only empty elements gives an empty string.
  EXPECT_EQ(fs.PathJoin({"a", ".."}), ".");
}

}  // namespace
}  // namespace varnel::vfs
