#include "varnel/internal/bitflip/bitflip.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/crc32c/crc32c.h"

namespace varnel::bitflip {
namespace {

uint32_t Crc(std::span<const uint8_t> d) { return platform::crc32c::Value(d.data(), d.size()); }

TEST(BitFlip, FindsSingleFlip) {
  std::vector<uint8_t> data = {1, 2, 3, 4};
  std::vector<uint8_t> flipped = data;
  flipped[2] ^= 1 << 3;
  BitFlip r = CheckSliceForBitFlip(data, Crc, Crc(flipped));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.byte_index, 2u);
  EXPECT_EQ(r.bit_index, 3);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4}));

  // Already matching: no single flip reproduces the checksum.
  EXPECT_FALSE(CheckSliceForBitFlip(data, Crc, Crc(data)).found);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(BitFlip, SearchStopsAt40960Bytes) {
  // A checksum of the last byte alone: only a flip there could match.
  std::vector<uint8_t> data(40962, 0);
  auto last = [](std::span<const uint8_t> d) { return uint32_t{d.back()}; };
  EXPECT_FALSE(CheckSliceForBitFlip(data, last, 1).found);
  std::vector<uint8_t> shorter(40960, 0);
  BitFlip r = CheckSliceForBitFlip(shorter, last, 4);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.byte_index, 40959u);
  EXPECT_EQ(r.bit_index, 2);
}

// The linear search answers as the plain one does: single flips anywhere in the searched range,
// no answer for intact data, two flips, or a flip past the first 40960 bytes.
TEST(BitFlip, LinearCRC32CSearchAgreesWithThePlainSearch) {
  std::mt19937_64 rng(7);
  for (size_t len : {1, 2, 7, 64, 1000, 32768, 40960, 40961, 50000}) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t crc = Crc(data);
    EXPECT_FALSE(CheckSliceForBitFlipCRC32C(data, crc).found);
    for (int trial = 0; trial < 4; trial++) {
      std::vector<uint8_t> damaged = data;
      const size_t i = rng() % len;
      const int bit = static_cast<int>(rng() % 8);
      damaged[i] ^= static_cast<uint8_t>(1u << bit);
      BitFlip r = CheckSliceForBitFlipCRC32C(damaged, crc);
      EXPECT_EQ(r.found, i < 40960) << len << " " << i;
      if (r.found) {
        EXPECT_EQ(r.byte_index, i);
        EXPECT_EQ(r.bit_index, bit);
      }
      if (len <= 1000) {
        BitFlip plain = CheckSliceForBitFlip(damaged, Crc, crc);
        EXPECT_EQ(plain.found, r.found);
        EXPECT_EQ(plain.byte_index, r.byte_index);
        EXPECT_EQ(plain.bit_index, r.bit_index);
      }
      damaged[(i + 1) % len] ^= 0x10;  // a second flip: no single flip explains it
      if (len > 1) {
        EXPECT_FALSE(CheckSliceForBitFlipCRC32C(damaged, crc).found);
      }
    }
  }
}

}  // namespace
}  // namespace varnel::bitflip
