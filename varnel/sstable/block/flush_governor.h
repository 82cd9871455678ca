// When a growing block should be finished: at a target size, and, when the allocator's size
// classes are known, at sizes that fill an allocation class well once the block is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace varnel::sstable::block {

// Added to a block's size when matching it against size classes (the cache's per-value
// overhead), and subtracted again from the chosen class.
inline constexpr int64_t kAllocOverhead = 368;

class FlushGovernor {
 public:
  // The zero governor: not configured.
  FlushGovernor() = default;

  // target block size t, block-size threshold p and size-class-aware threshold q (percent),
  // allocator size classes (ascending, possibly empty).
  static FlushGovernor Make(int64_t target_block_size, int block_size_threshold,
                            int size_class_aware_threshold, std::span<const int> size_classes);
  static FlushGovernor MakeNoSizeClasses(int64_t target_block_size, int block_size_threshold);

  // Whether to finish the block before an addition that takes it from size_before to
  // size_after bytes.
  bool ShouldFlush(int64_t size_before, int64_t size_after) const {
    if (size_after <= size_before || size_before < low_watermark_) return false;
    if (size_after > high_watermark_) return true;
    return size_before <= target_boundary_ && target_boundary_ < size_after &&
           target_boundary_ - size_before < high_watermark_ - size_after;
  }

  int64_t LowWatermark() const { return low_watermark_; }
  int64_t HighWatermark() const { return high_watermark_; }
  int64_t TargetBoundary() const { return target_boundary_; }
  bool IsZero() const {
    return low_watermark_ == 0 && high_watermark_ == 0 && target_boundary_ == 0;
  }
  // "low watermark: %d\nhigh watermark: %d\ntargetBoundary: %v\n".
  std::string String() const;

 private:
  int64_t low_watermark_ = 0;
  int64_t high_watermark_ = 0;
  int64_t target_boundary_ = 0;
};

// The index of the class nearest to size; a size midway between two classes picks the larger.
// REQUIRES: classes is not empty.
size_t FindClosestClass(std::span<const int> classes, int64_t size);

}  // namespace varnel::sstable::block
