// The height rule of the engine's skiplists (memtable and batch index): a node reaches level
// i+1 with probability 1/e, which minimises the expected search cost. Callers bring their own
// random 32-bit value, so each skiplist keeps its own random source.
#pragma once

#include <array>
#include <cstdint>

namespace varnel::arenaskl {

// The height (1..max_height) of a node for the random value r.
template <int kMaxHeightT>
uint32_t HeightForRandom(uint32_t r) {
  // threshold[i] = floor(UINT32_MAX * (1/e)^i).
  static const std::array<uint32_t, kMaxHeightT> t = [] {
    std::array<uint32_t, kMaxHeightT> out{};
    double p = 1.0;
    for (int i = 0; i < kMaxHeightT; i++) {
      out[i] = static_cast<uint32_t>(static_cast<double>(UINT32_MAX) * p);
      p *= 0.36787944117144233;
    }
    return out;
  }();
  uint32_t h = 1;
  while (h < kMaxHeightT && r <= t[h]) h++;
  return h;
}

}  // namespace varnel::arenaskl
