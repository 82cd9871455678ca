#include "varnel/lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testutil/testutil.h"

namespace varnel {
namespace {

TEST(Lock, OneHolderPerDirectory) {
  platform::testutil::TempDir tmp;
  std::string dir = tmp.Mkdir("store");
  Result<std::shared_ptr<Lock>> l = LockDirectory(dir, *vfs::Default());
  ASSERT_OK(l);
  // The same process (flock is per open file description) and another process are refused.
  EXPECT_FALSE(LockDirectory(dir, *vfs::Default()).has_value());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(LockDirectory(dir, *vfs::Default()).has_value() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // One open store at a time: the count goes from 1 to 2 only.
  ASSERT_OK((*l)->RefForOpen());
  EXPECT_EQ((*l)->RefForOpen().Message(),
            "varnel: unexpected Lock reference count; is the lock already in use?");
  ASSERT_OK((*l)->Close());  // the store's reference
  EXPECT_FALSE(LockDirectory(dir, *vfs::Default()).has_value());
  ASSERT_OK((*l)->Close());  // the caller's: released
  ASSERT_OK((*l)->Close());  // once more: nothing to release
  Result<std::shared_ptr<Lock>> again = LockDirectory(dir, *vfs::Default());
  ASSERT_OK(again);
  ASSERT_OK((*again)->Close());
}

TEST(Lock, PathMatches) {
  platform::testutil::TempDir tmp;
  std::string dir = tmp.Mkdir("store");
  std::filesystem::create_directory_symlink(dir, tmp.Join("link"));
  Result<std::shared_ptr<Lock>> l = LockDirectory(dir, *vfs::Default());
  ASSERT_OK(l);
  EXPECT_OK((*l)->PathMatches(dir));
  EXPECT_OK((*l)->PathMatches(tmp.Join("link")));  // another path to the same directory
  std::string other = tmp.Mkdir("other");
  EXPECT_EQ((*l)->PathMatches(other).Message(),
            "varnel: opts.Lock acquired in \"" + dir + "\" not \"" + other + "\"");
  // A missing path adds its status error on a line of its own.
  std::string missing = tmp.Join("missing");
  std::string msg = (*l)->PathMatches(missing).Message();
  EXPECT_EQ(msg.rfind("varnel: opts.Lock acquired in \"" + dir + "\" not \"" + missing + "\"\n", 0),
            0u)
      << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  ASSERT_OK((*l)->Close());
}

}  // namespace
}  // namespace varnel
