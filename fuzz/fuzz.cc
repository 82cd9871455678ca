/*
 * Prints a failed fuzz check, with the name of the input being replayed, and aborts the process.
 */
#include "fuzz/fuzz.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {
// A function-local static is built on first use, so initialization order does not matter.
std::string& CurrentInput() {
  static std::string name;
  return name;
}
}  // namespace

void SetCurrentInput(std::string name) { CurrentInput() = std::move(name); }

void Fail(const char* file, int line, const char* cond, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, cond);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  if (!CurrentInput().empty()) std::fprintf(stderr, "  input: %s\n", CurrentInput().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
