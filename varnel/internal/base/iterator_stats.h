// Counters that iterators fill while they read; summed per operation and per iterator.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::base {

struct InternalIteratorStats {
  uint64_t block_bytes = 0;           // bytes of blocks read
  uint64_t block_bytes_in_cache = 0;  // of those, bytes found in the block cache
  uint64_t block_read_duration = 0;   // nanoseconds spent reading blocks not in the cache
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  uint64_t point_count = 0;
  uint64_t points_covered_by_range_tombstones = 0;
  struct {
    uint64_t count = 0;                // separated values seen
    uint64_t value_bytes = 0;          // their total length
    uint64_t value_bytes_fetched = 0;  // bytes actually fetched
  } separated_point_value;

  void Merge(const InternalIteratorStats& from);
  // "blocks: 1.0KB cached, 2.0KB not cached (read time: 1.5ms); points: 7 (10B keys, 20B values)"
  std::string String() const;
};

}  // namespace varnel::base
