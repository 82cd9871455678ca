// Byte counts and plain counts in short human units for logs and metrics ("1.5KB", "1000K").
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace varnel::humanize {

// Text produced here; it never holds user data, so it is safe to print unredacted.
struct FormattedString {
  std::string text;
  const std::string& String() const { return text; }
  void SafeValue() const {}
  friend bool operator==(const FormattedString&, const FormattedString&) = default;
};

class Config {
 public:
  constexpr Config(double base, std::array<const char*, 7> suffixes)
      : base_(base), suffixes_(suffixes) {}
  FormattedString Uint64(uint64_t n) const;
  FormattedString Int64(int64_t n) const;

 private:
  double base_;
  std::array<const char*, 7> suffixes_;
};

// Base 1024: B, KB, MB, GB, TB, PB, EB.
inline constexpr Config ByteUnits(1024, {"B", "KB", "MB", "GB", "TB", "PB", "EB"});
// Base 1000: "", K, M, G, T, P, E.
inline constexpr Config CountUnits(1000, {"", "K", "M", "G", "T", "P", "E"});

}  // namespace varnel::humanize
