// PCG-DXSM: a permuted congruential generator with 128-bit state and the "double xorshift
// multiply" output function. Deterministic for a seed, for reproducible sampling decisions;
// not for secrets. One owner at a time.
#pragma once

#include <cstdint>

namespace platform::random {

class PCG {
 public:
  PCG(uint64_t seed1, uint64_t seed2) { Seed(seed1, seed2); }
  void Seed(uint64_t seed1, uint64_t seed2) {
    hi_ = seed1;
    lo_ = seed2;
  }

  uint64_t Uint64() {
    // state = state * kMul + kInc (mod 2^128); the output is taken from the new state.
    constexpr unsigned __int128 kMul =
        (static_cast<unsigned __int128>(0x2360ED051FC65DA4) << 64) | 0x4385DF649FCCF645;
    constexpr unsigned __int128 kInc =
        (static_cast<unsigned __int128>(0x5851F42D4C957F2D) << 64) | 0x14057B7EF767814F;
    unsigned __int128 s = (static_cast<unsigned __int128>(hi_) << 64) | lo_;
    s = s * kMul + kInc;
    hi_ = static_cast<uint64_t>(s >> 64);
    lo_ = static_cast<uint64_t>(s);
    uint64_t x = hi_;
    x ^= x >> 32;
    x *= 0xDA942042E4DD58B5;
    x ^= x >> 48;
    x *= lo_ | 1;
    return x;
  }

 private:
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
};

}  // namespace platform::random
