/*
 * Checks the assertion macros, the printers, TempDir's lifetime and the source root lookup. The
 * failure cases use gtest's own failure-catching macros, so an expected failure is matched by its
 * text instead of failing the run.
 */
#include "platform/testutil/testutil.h"

#include <gtest/gtest-spi.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testutil/source_dir.h"

namespace platform::testutil {
namespace {

Result<int> Value(int v) { return v; }
Result<int> Failure(const char* msg) { return Unexpected(errors::New(msg)); }

TEST(OkTest, FailuresPrintTheExpressionAndTheError) {
  EXPECT_OK(Error());
  EXPECT_OK(Value(3));
  // The expected text begins with the expression as written in the source, because the macro
  // passes it to IsOk as a string.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(errors::Wrap(errors::New("EIO"), "sync 000001.log")),
                          "errors::Wrap(errors::New(\"EIO\"), \"sync 000001.log\") failed: "
                          "sync 000001.log: EIO");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Failure("short read")),
                          "Failure(\"short read\") failed: "
                          "short read");
  // ASSERT_OK fails fatally, so it needs the fatal variant; the streamed context follows on a new
  // line.
  EXPECT_FATAL_FAILURE(ASSERT_OK(Failure("torn")) << "file 7", "failed: torn\nfile 7");
}

TEST(OkTest, PrintersShowTheErrorText) {
  EXPECT_EQ(::testing::PrintToString(Error()), "OK");
  EXPECT_EQ(::testing::PrintToString(errors::New("bad block")), "\"bad block\"");
  EXPECT_EQ(::testing::PrintToString(Value(7)), "value 7");
  // The Result printer hands its error to the Error printer, which adds the quotes.
  EXPECT_EQ(::testing::PrintToString(Failure("gone")), "error \"gone\"");
}

TEST(TempDirTest, MadeFreshAndRemovedWithItsContents) {
  std::string kept;
  {
    // The same prefix twice shows that the random suffix keeps the paths apart.
    TempDir a("unit"), b("unit");
    EXPECT_NE(a.path(), b.path());
    ASSERT_TRUE(std::filesystem::is_directory(a.path()));
    std::string sub = a.Mkdir("x/y");
    EXPECT_EQ(sub, a.path() + "/x/y");
    std::ofstream(a.Join("x/y/f")) << "data";
    EXPECT_TRUE(std::filesystem::exists(a.Join("x/y/f")));
    // Copied out because the directory object is gone when the check below runs.
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// Run by hand, a test binary still finds the tree it was built from.
TEST(SourceDirTest, FromTheEnvironmentElseTheBuiltTree) {
  const char* env = std::getenv("KORVANE_SOURCE_DIR");
  // The value is copied before the environment changes, since getenv's pointer may not survive
  // that. Afterwards env only tells whether the variable was set, so that unset and empty are each
  // restored as they were.
  const std::string saved = env != nullptr ? env : "";
  ASSERT_EQ(unsetenv("KORVANE_SOURCE_DIR"), 0);
  EXPECT_TRUE(std::filesystem::exists(SourceDir() + "/platform/testutil/testutil.h"))
      << SourceDir();
  ASSERT_EQ(setenv("KORVANE_SOURCE_DIR", "/elsewhere", 1), 0);
  EXPECT_EQ(SourceDir(), "/elsewhere");
  if (env != nullptr) {
    ASSERT_EQ(setenv("KORVANE_SOURCE_DIR", saved.c_str(), 1), 0);
  } else {
    ASSERT_EQ(unsetenv("KORVANE_SOURCE_DIR"), 0);
  }
}

}  // namespace
}  // namespace platform::testutil
