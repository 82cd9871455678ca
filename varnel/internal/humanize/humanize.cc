/*
 * Scales a count by the largest power of the base that fits, up to the sixth, and prints it with
 * that power's suffix.
 */
#include "varnel/internal/humanize/humanize.h"

#include <cmath>

#include "platform/errors/errors.h"

namespace varnel::humanize {

FormattedString Config::Uint64(uint64_t n) const {
  // Also keeps 0 away from the logarithm.
  if (n < 10)
    return {platform::errors::Format("%llu%s", static_cast<unsigned long long>(n), suffixes_[0])};
  const double d = static_cast<double>(n);
  int e = static_cast<int>(std::floor(std::log(d) / std::log(base_)));
  if (e > 6) e = 6;
  // Rounds to tenths before the format is chosen: 1536 in base 1024 gives "1.5KB", while 9.96
  // becomes 10 and prints without a decimal.
  const double v = std::floor(d / std::pow(base_, e) * 10 + 0.5) / 10;
  return {platform::errors::Format(v < 10 ? "%.1f%s" : "%.0f%s", v, suffixes_[e])};
}

FormattedString Config::Int64(int64_t n) const {
  if (n >= 0) return Uint64(static_cast<uint64_t>(n));
  // Negate in unsigned arithmetic: -INT64_MIN does not fit an int64.
  return {"-" + Uint64(0 - static_cast<uint64_t>(n)).text};
}

}  // namespace varnel::humanize
