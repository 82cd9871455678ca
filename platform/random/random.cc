/*
 * Draws fast numbers from a generator kept per thread, and secure bytes from getrandom. A thread's
 * first fast draw seeds its generator through FillSecure, so even that call can abort the process.
 */
#include "platform/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors/errors.h"

namespace platform::random {
namespace {

// xoshiro256** — small state, fast, good statistical quality; not for secrets.
struct Generator {
  uint64_t s[4];
  Generator() {
    uint8_t seed[32];
    FillSecure(seed);
    for (int i = 0; i < 4; i++) {
      s[i] = 0;
      for (int k = 0; k < 8; k++) s[i] = (s[i] << 8) | seed[i * 8 + k];
    }
    // An all-zero state would never change, since xors, shifts and rotations of zero stay zero,
    // and each draw would be 0.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    const uint64_t result = Rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
};

Generator& Local() {
  thread_local Generator g;
  return g;
}

}  // namespace

uint64_t Uint64() { return Local().Next(); }
uint32_t Uint32() { return static_cast<uint32_t>(Local().Next() >> 32); }

uint64_t Intn(uint64_t n) {
  if (n == 0) Panicf("random: Intn of 0");
  // Rejection sampling removes the modulo bias.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t v;
  // For n = 10, UINT64_MAX % n is 5, so the top 6 values are redrawn and each remainder is equally
  // likely.
  do {
    v = Uint64();
  } while (v >= limit);
  return v % n;
}

double Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

Error TryFillSecure(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // May return fewer bytes than asked, so done moves on and the rest is requested again.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno, "getrandom");
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

void FillSecure(std::span<uint8_t> out) {
  if (TryFillSecure(out)) std::abort();
}

}  // namespace platform::random
