// The seeded 64-bit hash of record keys shared by the record cache, the record locks and the
// duplicate check of batched writes. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::engine {

uint64_t SeededHash(uint64_t seed, std::string_view key);

// A random, non-zero seed, drawn again while zero.
uint64_t NewSeed();

}  // namespace korvane::engine
