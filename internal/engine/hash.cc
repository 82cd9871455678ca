/*
 * Draws non-zero random seeds and hashes raw key bytes with XXH64, comparable only under the same
 * seed.
 */
#include "internal/engine/hash.h"

#include <xxhash.h>

#include "platform/random/random.h"

namespace korvane::engine {

uint64_t SeededHash(uint64_t seed, std::string_view key) {
  return XXH64(key.data(), key.size(), seed);
}

uint64_t NewSeed() {
  uint64_t s = 0;
  while (s == 0) s = platform::random::Uint64();
  return s;
}

}  // namespace korvane::engine
