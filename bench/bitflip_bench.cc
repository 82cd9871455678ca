// The bit-flip diagnosis of a damaged 32 KiB chunk: the plain search (one checksum of the whole
// chunk per flipped bit) beside the linear CRC-32C search, both with no single flip explaining the
// mismatch (the whole range is searched) and with one near the end. Prints milliseconds.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/crc32c/crc32c.h"
#include "varnel/internal/bitflip/bitflip.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace varnel;

uint32_t Crc(std::span<const uint8_t> d) { return platform::crc32c::Value(d.data(), d.size()); }

template <typename Fn>
double Millis(Fn fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::mt19937_64 rng(1);
  std::vector<uint8_t> data(32768);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint32_t crc = Crc(data);
  std::vector<uint8_t> one_flip = data;
  one_flip[32000] ^= 0x04;
  std::vector<uint8_t> two_flips = one_flip;
  two_flips[100] ^= 0x01;

  for (auto [name, d] : {std::pair{"one flip at byte 32000", &one_flip},
                         std::pair{"two flips (nothing found)", &two_flips}}) {
    bitflip::BitFlip plain, linear;
    double plain_ms = Millis([&] { plain = bitflip::CheckSliceForBitFlip(*d, Crc, crc); });
    double linear_ms = Millis([&] {
                         for (int i = 0; i < 100; i++)
                           linear = bitflip::CheckSliceForBitFlipCRC32C(*d, crc);
                       }) /
                       100;
    std::printf("%-28s plain %9.2f ms   linear %7.3f ms   (found %d/%d at %zu/%zu)\n", name,
                plain_ms, linear_ms, plain.found, linear.found, plain.byte_index,
                linear.byte_index);
  }
  return 0;
}
