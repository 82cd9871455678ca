// Process-wide random numbers. The fast source is a per-thread generator seeded from the OS;
// FillSecure reads the OS's cryptographic source (for tokens and identities). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/errors/errors.h"

namespace platform::random {

uint64_t Uint64();
uint32_t Uint32();
// Uniform in [0, n); n must be positive.
uint64_t Intn(uint64_t n);
// Uniform in [0, 1).
double Float64();
// Fills out with bytes from the OS's cryptographic random source; aborts if it is unavailable.
void FillSecure(std::span<uint8_t> out);
// The same, reporting an unavailable source instead, for callers that can refuse to go on.
Error TryFillSecure(std::span<uint8_t> out);

}  // namespace platform::random
