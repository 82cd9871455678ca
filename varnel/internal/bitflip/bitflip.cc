#include "varnel/internal/bitflip/bitflip.h"

#include <algorithm>

namespace varnel::bitflip {

BitFlip CheckSliceForBitFlip(std::span<uint8_t> data,
                             const std::function<uint32_t(std::span<const uint8_t>)>& checksum,
                             uint32_t expected) {
  const size_t n = std::min<size_t>(data.size(), 40960);
  for (size_t i = 0; i < n; i++) {
    for (int bit = 0; bit < 8; bit++) {
      const uint8_t mask = static_cast<uint8_t>(1u << bit);
      data[i] ^= mask;
      const bool match = checksum(data) == expected;
      data[i] ^= mask;
      if (match) return {true, i, bit};
    }
  }
  return {};
}

}  // namespace varnel::bitflip
