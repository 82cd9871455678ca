#include "varnel/internal/bitflip/bitflip.h"

#include <algorithm>
#include <array>

#include "platform/crc32c/crc32c.h"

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

namespace {

constexpr size_t kSearchLimit = 40960;

// The byte-at-a-time table of the reflected CRC-32C polynomial, and for each value of its top
// byte the index that produced it (the top bytes of the table are all distinct), which undoes one
// step of the register over a zero byte.
struct Tables {
  std::array<uint32_t, 256> t{};
  std::array<uint8_t, 256> index_of_top{};
  Tables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? 0x82f63b78u : 0);
      t[i] = c;
      index_of_top[c >> 24] = static_cast<uint8_t>(i);
    }
  }
};

const Tables& CRCTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

BitFlip CheckSliceForBitFlipCRC32C(std::span<const uint8_t> data, uint32_t expected) {
  const Tables& tb = CRCTables();
  // crc(data with bit b of byte i flipped) = crc(data) ^ delta(i, b), where delta(i, b) is the
  // register after the byte 1 << b from a zero register, carried through the n - 1 - i zero bytes
  // that follow. Walk from the end, undoing one zero-byte step of the wanted delta per byte, and
  // at each byte look for a single-bit byte that produces it.
  uint32_t want = platform::crc32c::Value(data.data(), data.size()) ^ expected;
  BitFlip found;
  for (size_t i = data.size(); i-- > 0;) {
    const uint8_t k = tb.index_of_top[want >> 24];
    if (i < kSearchLimit && tb.t[k] == want && k != 0 && (k & (k - 1)) == 0) {
      found = {true, i, __builtin_ctz(k)};  // the lowest position wins, as in the plain search
    }
    want = ((want ^ tb.t[k]) << 8) | k;
  }
  return found;
}

}  // namespace varnel::bitflip
