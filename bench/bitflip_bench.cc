// The bit-flip diagnosis of a damaged 32 KiB chunk: the plain search (one checksum of the whole
// chunk per flipped bit) beside the linear CRC-32C search, both with no single flip explaining the
// mismatch (the whole range is searched) and with one near the end; then what reading a damaged
// 32 KiB table block costs under each checksum type, beside the check of the intact block.
// Prints milliseconds.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/crc32c/crc32c.h"
#include "varnel/internal/bitflip/bitflip.h"
#include "varnel/sstable/block/checksum.h"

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

  using varnel::sstable::block::ChecksumType;
  namespace blk = varnel::sstable::block;
  const std::string body(reinterpret_cast<const char*>(data.data()), data.size());
  for (ChecksumType t : {ChecksumType::kCRC32c, ChecksumType::kXXHash64}) {
    blk::Checksummer c(t);
    blk::Trailer tr = blk::MakeTrailer(0, c.Checksum(body, 0));
    const std::string intact = body + std::string(tr.data(), tr.size());
    std::string damaged = intact;
    damaged[20000] ^= 0x08;
    const blk::Handle h{0, body.size()};
    bool ok = true;
    auto per_call = [&](const std::string& b) {
      return Millis([&] {
               for (int i = 0; i < 100; i++)
                 ok &= blk::ValidateChecksum(t, b, h).ok() == (&b == &intact);
             }) /
             100;
    };
    const double intact_ms = per_call(intact);
    const double damaged_ms = per_call(damaged);
    std::printf("32 KiB block, %-9s intact %7.4f ms   damaged %7.4f ms%s\n",
                blk::ChecksumTypeString(t).value().data(), intact_ms, damaged_ms,
                ok ? "" : "   (unexpected result)");
  }
  return 0;
}
