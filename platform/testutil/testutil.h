// What the tree's tests share: success checks that print the error, gtest printers for Error
// and Result, and a temporary directory that removes itself.
//
//   ASSERT_OK(f.Sync());               // on failure: "f.Sync() failed: sync 000001.log: EIO"
//   auto n = r.ReadAt(buf, 0);
//   ASSERT_OK(n);                      // a Result<T>: its value is not printed, its error is
//
//   platform::testutil::TempDir dir;   // a fresh directory under the test temporary directory
//   std::string path = dir.Join("MANIFEST-000001");
//
// Test-only: production code never links it.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform {

// gtest finds these by argument-dependent lookup when it prints a value in a failure.
void PrintTo(const Error& err, std::ostream* os);

template <class T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (r.has_value()) {
    *os << "value " << ::testing::PrintToString(*r);
  } else {
    *os << "error ";
    PrintTo(r.error(), os);
  }
}
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  PrintTo(static_cast<const std::expected<T, Error>&>(r), os);
}

namespace testutil {

// Predicate-formatters behind ASSERT_OK/EXPECT_OK.
::testing::AssertionResult IsOk(const char* expr, const Error& err);

template <class T>
::testing::AssertionResult IsOk(const char* expr, const std::expected<T, Error>& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return IsOk(expr, r.error());
}

// A directory made fresh under gtest's temporary directory (TEST_TMPDIR or TMPDIR, else /tmp)
// and removed with everything in it when the object goes. Aborts the test binary when the
// directory cannot be made: no test can run without it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvane");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name; nothing is created.
  std::string Join(std::string_view name) const;
  // Creates path()/name as a directory (and its parents) and returns its path.
  std::string Mkdir(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace testutil
}  // namespace platform

// Succeed when the Error is empty or the Result holds a value; otherwise fail, printing the
// expression and the error's text. Further context streams as with any gtest assertion.
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::platform::testutil::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::platform::testutil::IsOk, expr)
