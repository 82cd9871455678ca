// Support for the fuzz targets of every package.
//
// A target is one source file that defines
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
//   std::vector<std::string> fuzz::Seeds();
//
// LLVMFuzzerTestOneInput decodes the input and checks what must hold for any input with
// FUZZ_CHECK (never a plain assert: the checks stay on in every build). Seeds returns inputs
// made by the project's own encoders; the replay test runs them beside the committed seed files,
// and `--write-seeds DIR` stores them as files. korvane_fuzz (cmake/korvane_fuzz.cmake) builds
// the target as a libFuzzer program in the fuzz build and as a seed replay test otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Inputs built by the project's encoders; defined by each target.
std::vector<std::string> Seeds();

// Reports a broken property and aborts, so that libFuzzer keeps the input and the replay test
// fails, naming the input.
[[noreturn]] void Fail(const char* file, int line, const char* cond, const std::string& detail);

// The input being replayed, named in failure reports (the replay driver sets it).
void SetCurrentInput(std::string name);

inline std::string_view AsString(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Takes the input apart front to back; every read is defined on any input (an exhausted
// reader yields zeros and empty strings), so a target can draw its choices from the bytes.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(AsString(data, size)) {}
  explicit Input(std::string_view s) : rest_(s) {}

  bool empty() const { return rest_.empty(); }
  size_t size() const { return rest_.size(); }
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // Little-endian, from up to n bytes.
  uint64_t Uint(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }
  // A piece of at most max bytes, its length given by one byte before it.
  std::string_view Piece(size_t max = 255) {
    size_t n = std::min<size_t>(Byte(), max);
    return Take(n);
  }
  std::string_view Take(size_t n) {
    n = std::min(n, rest_.size());
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  std::string_view Rest() { return Take(rest_.size()); }

 private:
  std::string_view rest_;
};

}  // namespace fuzz

#define FUZZ_CHECK(cond) FUZZ_CHECK_MSG(cond, std::string())
#define FUZZ_CHECK_MSG(cond, detail)                                \
  do {                                                              \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
