// User-key ordering: how the engine compares, abbreviates, shortens, splits, prints and
// validates user keys. A comparer's Name is recorded in the store and must match on reopen.
//
// Comparers are immutable once built and safe for concurrent use. Functions that append
// ("dst") append to *dst and the result is the whole of *dst afterwards.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace varnel::base {

// The key order: negative, zero or positive.
using Compare = std::function<int(std::string_view a, std::string_view b)>;
using Equal = std::function<bool(std::string_view a, std::string_view b)>;
// A number whose order agrees with the key order wherever two numbers differ.
using AbbreviatedKey = std::function<uint64_t(std::string_view key)>;
// Appends a short key k with a <= k and, when a < b, k < b.
using Separator = std::function<void(std::string* dst, std::string_view a, std::string_view b)>;
// Appends a short key k >= a.
using Successor = std::function<void(std::string* dst, std::string_view a)>;
// Appends the smallest key greater than prefix.
using ImmediateSuccessor = std::function<void(std::string* dst, std::string_view prefix)>;
// Prints a key.
using FormatKey = std::function<std::string(std::string_view key)>;
// Prints a value stored under key.
using FormatValue = std::function<std::string(std::string_view key, std::string_view value)>;

// The length of a key's prefix; the rest of the key is its suffix.
struct Split : std::function<size_t(std::string_view key)> {
  using std::function<size_t(std::string_view)>::function;
  std::string_view Prefix(std::string_view key) const { return key.substr(0, (*this)(key)); }
  bool HasSuffix(std::string_view key) const { return (*this)(key) < key.size(); }
};

// Checks a key; may be absent (then every key is fine).
struct ValidateKey : std::function<platform::Error(std::string_view key)> {
  using std::function<platform::Error(std::string_view)>::function;
  platform::Error Validate(std::string_view key) const {
    return *this ? (*this)(key) : platform::Error();
  }
  // Panics with the validation error, if any.
  void MustValidate(std::string_view key) const;
};

struct Comparer {
  // Mandatory: AbbreviatedKey, Separator, Successor and a non-empty Name.
  base::AbbreviatedKey AbbreviatedKey;
  base::Separator Separator;
  base::Successor Successor;
  base::ImmediateSuccessor ImmediateSuccessor;
  base::Split Split;
  base::Compare CompareRangeSuffixes;
  base::Compare ComparePointSuffixes;
  base::Compare Compare;
  base::Equal Equal;
  base::FormatKey FormatKey;
  base::FormatValue FormatValue;  // may be absent
  base::ValidateKey ValidateKey;  // may be absent
  std::string Name;
};

// Bytewise order of unsigned bytes; a proper prefix sorts first. Never allocates.
// Inline and word-wise: keys are short, and a call into the library's memcmp costs more than
// the comparison itself.
inline int BytewiseCompare(std::string_view a, std::string_view b) {
  if constexpr (std::endian::native != std::endian::little) return a.compare(b);
  const size_t n = std::min(a.size(), b.size());
  const char* p = a.data();
  const char* q = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; i++) {
    if (p[i] != q[i]) return static_cast<uint8_t>(p[i]) < static_cast<uint8_t>(q[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The length of the common prefix of a and b within their first limit bytes.
// REQUIRES: both hold at least limit bytes.
inline size_t SharedPrefixLen(std::string_view a, std::string_view b, size_t limit) {
  size_t i = 0;
  while (i + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return i + (std::countr_zero(x ^ y) >> 3);  // little-endian: the first byte
    i += 8;
  }
  while (i < limit && a[i] == b[i]) i++;
  return i;
}

// The default comparer's abbreviation: the first 8 bytes as a big-endian number, a shorter
// key padded with zero bytes on the right.
inline uint64_t BytewiseAbbreviatedKey(std::string_view key) {
  uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  for (size_t i = 0; i < key.size(); i++) {
    v |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  }
  return v;
}

// The default comparer: bytewise order, named "leveldb.BytewiseComparator".
const Comparer* DefaultComparer();
// The default Split: the whole key is its prefix.
const Split& DefaultSplit();

// Prints each printable ASCII byte as itself and every other byte as \x and two lower-case
// hex digits. The default key formatter.
std::string FormatBytes(std::string_view key);

// Completes a comparer: nullptr gives the default comparer; a complete one is returned as it
// is; otherwise a completed copy (the argument is never changed). Panics "invalid Comparer:
// mandatory field not set" when a mandatory field is missing.
std::shared_ptr<const Comparer> EnsureDefaults(std::shared_ptr<const Comparer> c);

}  // namespace varnel::base
