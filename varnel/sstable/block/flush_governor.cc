/*
 * Derives the three sizes that ShouldFlush compares against, from the allocator's size classes
 * when the class nearest the target has a neighbour on both sides, else from the target and one
 * percentage.
 */
#include "varnel/sstable/block/flush_governor.h"

#include <algorithm>

#include "platform/errors/errors.h"

namespace varnel::sstable::block {

FlushGovernor FlushGovernor::MakeNoSizeClasses(int64_t t, int p) {
  FlushGovernor g;
  // Rounds up: t = 1001 and p = 90 give 900.9, hence 901.
  g.low_watermark_ = (t * p + 99) / 100;
  g.high_watermark_ = t;
  g.target_boundary_ = t;
  return g;
}

FlushGovernor FlushGovernor::Make(int64_t t, int p, int q, std::span<const int> classes) {
  if (classes.empty()) return MakeNoSizeClasses(t, p);
  const size_t d = FindClosestClass(classes, t + kAllocOverhead);
  if (d == 0 || d == classes.size() - 1) return MakeNoSizeClasses(t, p);
  FlushGovernor g;
  g.target_boundary_ = classes[d] - kAllocOverhead;
  g.high_watermark_ = classes[d + 1] - kAllocOverhead;
  g.low_watermark_ = std::min<int64_t>((t * q + 99) / 100, g.target_boundary_);
  return g;
}

size_t FindClosestClass(std::span<const int> classes, int64_t s) {
  size_t i =
      std::lower_bound(classes.begin(), classes.end(), s, [](int c, int64_t v) { return c < v; }) -
      classes.begin();
  if (i == classes.size()) return classes.size() - 1;
  // With classes 100 and 200, s = 149 gives 51 > 49 and picks 100, while s = 150 gives 50 > 50,
  // which is false, and picks 200.
  if (i > 0 && classes[i] - s > s - classes[i - 1]) return i - 1;
  return i;
}

std::string FlushGovernor::String() const {
  return platform::errors::Format(
      "low watermark: %lld\nhigh watermark: %lld\ntargetBoundary: %lld\n",
      static_cast<long long>(low_watermark_), static_cast<long long>(high_watermark_),
      static_cast<long long>(target_boundary_));
}

}  // namespace varnel::sstable::block
