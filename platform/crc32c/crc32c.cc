/*
 * Computes CRC-32C in one of two ways that give the same result. Extend picks one on its first
 * call and keeps it: the crc32 instruction in three parallel streams where the processor has
 * SSE4.2, otherwise eight table lookups for each 8-byte word. Both invert the checksum on entry
 * and on exit, which is what lets a finished value be continued with more data.
 */
#include "platform/crc32c/crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace platform::crc32c {
namespace {

constexpr uint32_t kPoly = 0x82f63b78;  // reflected Castagnoli polynomial

struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
      // t[k][i] is the effect of byte i followed by k zero bytes, so each table advances the one
      // before it by one zero byte. t[0] must be complete first.
      for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

uint32_t ExtendPortable(uint32_t crc, const uint8_t* p, size_t n) {
  const Tables& tb = GetTables();
  uint32_t c = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // The register lands on the first four bytes of the word, which are its low ones in
    // little-endian order. The first byte has seven more behind it, hence t[7]; the last has none,
    // hence t[0].
    w ^= c;
    c = tb.t[7][w & 0xff] ^ tb.t[6][(w >> 8) & 0xff] ^ tb.t[5][(w >> 16) & 0xff] ^
        tb.t[4][(w >> 24) & 0xff] ^ tb.t[3][(w >> 32) & 0xff] ^ tb.t[2][(w >> 40) & 0xff] ^
        tb.t[1][(w >> 48) & 0xff] ^ tb.t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ tb.t[0][(c ^ *p++) & 0xff];
  return ~c;
}

#if defined(__x86_64__)
// One crc32 instruction has a latency of three cycles and a throughput of one: three
// independent streams over neighbouring stretches keep the unit busy, and their registers are
// joined by a shift: the register of A followed by B is the register of A advanced over len(B)
// zero bytes, XOR the register of B started from zero. Advancing is linear in the register, so
// four table lookups do it for a fixed length.
constexpr size_t kLongStretch = 8192;
constexpr size_t kShortStretch = 256;

struct ShiftTable {
  uint32_t t[4][256];
};

struct ShiftTables {
  ShiftTable long_stretch, short_stretch;
};

// Advances each of the 32 one-bit registers over len zero bytes, then XORs them together for each
// byte value: byte 5 in table 1 is basis[8] ^ basis[10]. len must be a multiple of 8.
__attribute__((target("sse4.2"))) void MakeShift(ShiftTable* st, size_t len) {
  uint32_t basis[32];
  for (int i = 0; i < 32; i++) {
    uint64_t v = uint32_t{1} << i;
    for (size_t j = 0; j < len / 8; j++) v = _mm_crc32_u64(v, 0);
    basis[i] = static_cast<uint32_t>(v);
  }
  for (int k = 0; k < 4; k++) {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t r = 0;
      for (int bit = 0; bit < 8; bit++) {
        if ((b >> bit) & 1) r ^= basis[8 * k + bit];
      }
      st->t[k][b] = r;
    }
  }
}

const ShiftTables& GetShiftTables() {
  // Never freed, so that checksums still work while other statics are destroyed at exit.
  static const ShiftTables* tables = [] {
    auto* t = new ShiftTables;
    MakeShift(&t->long_stretch, kLongStretch);
    MakeShift(&t->short_stretch, kShortStretch);
    return t;
  }();
  return *tables;
}

inline uint32_t Shift(const ShiftTable& st, uint64_t c) {
  return st.t[0][c & 0xff] ^ st.t[1][(c >> 8) & 0xff] ^ st.t[2][(c >> 16) & 0xff] ^
         st.t[3][(c >> 24) & 0xff];
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// st must be built for the same stretch, a multiple of 8. Moves *pp and *n past what it consumed,
// leaving fewer than three stretches.
__attribute__((target("sse4.2"))) inline uint64_t ThreeStreams(const ShiftTable& st, size_t stretch,
                                                               uint64_t c0, const uint8_t** pp,
                                                               size_t* n) {
  const uint8_t* p = *pp;
  while (*n >= 3 * stretch) {
    uint64_t c1 = 0, c2 = 0;
    const uint8_t* end = p + stretch;
    do {
      c0 = _mm_crc32_u64(c0, Load64(p));
      c1 = _mm_crc32_u64(c1, Load64(p + stretch));
      c2 = _mm_crc32_u64(c2, Load64(p + 2 * stretch));
      p += 8;
    } while (p < end);
    // Moves the first register over the second stretch and joins that stretch's register, then
    // does the same for the third.
    c0 = Shift(st, c0) ^ c1;
    c0 = Shift(st, c0) ^ c2;
    // The loop moved p over the first stretch only.
    p += 2 * stretch;
    *n -= 3 * stretch;
  }
  *pp = p;
  return c0;
}

__attribute__((target("sse4.2"))) uint32_t ExtendSSE42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = ~crc;
  // Short inputs don't pay for building the tables. Of 30000 bytes, one long round takes 24576,
  // seven short rounds take 5376, and the word loop does the last 48.
  if (n >= 3 * kShortStretch) {
    const ShiftTables& st = GetShiftTables();
    c = ThreeStreams(st.long_stretch, kLongStretch, c, &p, &n);
    c = ThreeStreams(st.short_stretch, kShortStretch, c, &p, &n);
  }
  while (n >= 8) {
    c = _mm_crc32_u64(c, Load64(p));
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}
#endif

using ExtendFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

ExtendFn Choose() {
#if defined(__x86_64__)
  // Without this test the instruction would fault on a processor that lacks it.
  if (__builtin_cpu_supports("sse4.2")) return ExtendSSE42;
#endif
  return ExtendPortable;
}

}  // namespace

uint32_t Extend(uint32_t crc, const void* data, size_t n) {
  static const ExtendFn fn = Choose();
  return fn(crc, static_cast<const uint8_t*>(data), n);
}

namespace internal {
uint32_t ExtendPortableForTest(uint32_t crc, const void* data, size_t n) {
  return ExtendPortable(crc, static_cast<const uint8_t*>(data), n);
}
}  // namespace internal

}  // namespace platform::crc32c
