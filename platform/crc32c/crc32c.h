// CRC-32C (Castagnoli), the standard form: Value("123456789") == 0xe3069283.
// Formats that mask or seed the checksum do so themselves. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::crc32c {

// Continues a checksum: Extend(Value(a), b) == Value(a followed by b).
uint32_t Extend(uint32_t crc, const void* data, size_t n);
inline uint32_t Value(const void* data, size_t n) { return Extend(0, data, n); }
inline uint32_t Value(std::string_view s) { return Value(s.data(), s.size()); }
inline uint32_t Extend(uint32_t crc, std::string_view s) { return Extend(crc, s.data(), s.size()); }

}  // namespace platform::crc32c
