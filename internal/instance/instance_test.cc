/*
 * Checks the identity file on a real temporary directory: its creation and modes, its stability
 * over a second call, the content that is accepted or refused, and a path that cannot become a
 * directory.
 */
#include "internal/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testutil/testutil.h"

namespace korvane::instance {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  static std::string Read(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
  }
  // Declared before root_, which is initialised from it; members are initialised in order of
  // declaration.
  platform::testutil::TempDir tmp_;
  fs::path root_{tmp_.path()};
};

TEST_F(InstanceTest, AFreshDirectoryGetsAnIdentityThatLasts) {
  // Neither "a" nor "data" exists yet, so this also covers the creation of parents.
  fs::path dir = root_ / "a" / "data";
  auto id = LoadOrCreate(dir.string());
  ASSERT_OK(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string file = Read(dir / "INSTANCE_ID");
  EXPECT_EQ(file, *id + "\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "INSTANCE_ID").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries besides the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call finds the file and has to return its content instead of a new identity.
  auto again = LoadOrCreate(dir.string());
  ASSERT_OK(again);
  EXPECT_EQ(*again, *id);
  EXPECT_NE(*NewID(), *NewID());
}

// The cases sit at the edges of the check: 31 and 33 digits around the required 32, and 32
// characters whose last, "g", is just past the hexadecimal letters.
TEST_F(InstanceTest, ContentIsCheckedAndNeverRewritten) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  struct {
    std::string content;
    bool ok;
  } cases[] = {{upper + "\r\n", true},
               {"  " + std::string(32, 'a') + "\n\n", true},
               {"", false},
               {std::string(31, 'a'), false},
               {std::string(33, 'a'), false},
               {std::string(31, 'a') + "g", false}};
  for (const auto& tc : cases) {
    fs::path dir = root_ / "d";
    // Starts each case from an empty directory, so that no file of the previous case is left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before LoadOrCreate opens it.
    std::ofstream(dir / "INSTANCE_ID", std::ios::binary) << tc.content;
    auto id = LoadOrCreate(dir.string());
    EXPECT_EQ(Read(dir / "INSTANCE_ID"), tc.content) << "the file is left as it was";
    if (tc.ok) {
      ASSERT_OK(id);
      // The identity must occur in the content literally; a conversion to lower case would fail on
      // the first case.
      EXPECT_NE(tc.content.find(*id), std::string::npos) << "used as read";
    } else {
      ASSERT_FALSE(id) << tc.content;
      EXPECT_NE(id.error().Message().find("INSTANCE_ID is corrupt (content \""), std::string::npos)
          << id.error().Message();
      EXPECT_NE(id.error().Message().find("\"); refusing to start"), std::string::npos);
    }
  }
}

// mkdir reports EEXIST for the plain file, and the directory check after it turns that into the
// error.
TEST_F(InstanceTest, AFileInPlaceOfTheDirectoryFails) {
  std::ofstream(root_ / "data") << "x";
  auto id = LoadOrCreate((root_ / "data").string());
  ASSERT_FALSE(id);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(id.error().Message().rfind("create data dir: ", 0), 0u) << id.error().Message();
}

}  // namespace
}  // namespace korvane::instance
