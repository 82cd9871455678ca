/*
 * Renders errors for gtest and manages scratch directories. An Error converts to true when it
 * holds a failure, so the printer and the predicate both treat !err as success. TempDir settles
 * its path once in the constructor, and its other methods build on that path.
 */
#include "platform/testutil/testutil.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

void PrintTo(const Error& err, std::ostream* os) {
  if (!err) {
    *os << "OK";
  } else {
    *os << '"' << err.Message() << '"';
  }
}

namespace testutil {

::testing::AssertionResult IsOk(const char* expr, const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Message();
}

TempDir::TempDir(std::string_view prefix) {
  std::string base = ::testing::TempDir();
  if (base.empty() || base.back() != '/') base += '/';
  // mkdtemp overwrites the six X's in place, so tmpl holds the real name afterwards.
  std::string tmpl = base + std::string(prefix) + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;  // a test that already removed it is fine
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

std::string TempDir::Mkdir(std::string_view name) const {
  std::string p = Join(name);
  // An existing directory is not an error to create_directories, so repeating a Mkdir is harmless.
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) {
    std::fprintf(stderr, "mkdir %s: %s\n", p.c_str(), ec.message().c_str());
    std::abort();
  }
  return p;
}

}  // namespace testutil
}  // namespace platform
