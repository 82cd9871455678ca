// Diagnosis of checksum failures: whether one flipped bit explains the mismatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace varnel::bitflip {

struct BitFlip {
  bool found = false;
  size_t byte_index = 0;
  int bit_index = 0;
};

// Flips each bit of the first 40960 bytes of data in turn (lowest bit first) and returns the
// first position at which checksum(data) equals expected. data is unchanged afterwards.
// Costs up to 327,680 checksums: run it only after a failure.
BitFlip CheckSliceForBitFlip(std::span<uint8_t> data,
                             const std::function<uint32_t(std::span<const uint8_t>)>& checksum,
                             uint32_t expected);

// The same search with CRC-32C (the standard form) as the checksum, in one linear pass: CRC-32C is
// linear in its input, so the checksum change that each single flip causes follows from the
// flip's distance to the end of the data alone. expected is the unmasked CRC-32C.
BitFlip CheckSliceForBitFlipCRC32C(std::span<const uint8_t> data, uint32_t expected);

}  // namespace varnel::bitflip
