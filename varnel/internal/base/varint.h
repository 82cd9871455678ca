// Unsigned LEB128 varints (7 bits a byte, least significant group first, high bit set on every
// byte but the last) and little-endian fixed-width integers, as the engine's formats store them.
// Decoders are bounded: they never read past the end they are given.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varnel::base {

inline constexpr size_t kMaxVarintLen64 = 10;
inline constexpr size_t kMaxVarintLen32 = 5;

inline size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

// Writes v at p, which has room for UvarintLen(v) bytes; returns the end.
inline char* PutUvarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

inline void AppendUvarint(std::string* dst, uint64_t v) {
  char buf[kMaxVarintLen64];
  dst->append(buf, PutUvarint(buf, v) - buf);
}

// Decodes a 64-bit varint from [p, end). Returns the number of bytes used, or 0 when the input
// ends inside the varint or the value overflows 64 bits.
inline size_t GetUvarint(const char* p, const char* end, uint64_t* v) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < kMaxVarintLen64; i++) {
    if (p + i >= end) return 0;
    const uint8_t b = static_cast<uint8_t>(p[i]);
    if (b < 0x80) {
      if (i == kMaxVarintLen64 - 1 && b > 1) return 0;
      *v = x | (uint64_t{b} << shift);
      return i + 1;
    }
    x |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return 0;
}

// Decodes a varint of a 32-bit value (at most 5 bytes). Returns the end of the varint, or
// nullptr when it is cut off, longer than 5 bytes or above 2^32 - 1.
inline const char* GetUvarint32(const char* p, const char* end, uint32_t* v) {
  if (p < end && static_cast<uint8_t>(*p) < 0x80) {
    *v = static_cast<uint8_t>(*p);
    return p + 1;
  }
  uint32_t x = 0;
  for (unsigned i = 0; i < kMaxVarintLen32; i++) {
    if (p + i >= end) return nullptr;
    const uint8_t b = static_cast<uint8_t>(p[i]);
    if (b < 0x80) {
      if (i == kMaxVarintLen32 - 1 && b > 0x0f) return nullptr;
      *v = x | (uint32_t{b} << (7 * i));
      return p + i + 1;
    }
    x |= uint32_t{b & 0x7fu} << (7 * i);
  }
  return nullptr;
}

inline uint16_t LoadLE16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t LoadLE32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t LoadLE64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void StoreLE16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void StoreLE32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreLE64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }

static_assert(std::endian::native == std::endian::little,
              "block formats are little-endian; big-endian hosts are not supported");

}  // namespace varnel::base
