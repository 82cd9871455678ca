#include "varnel/internal/bitflip/bitflip.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnel::bitflip
