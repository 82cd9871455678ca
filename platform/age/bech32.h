// Bech32 (checksum constant 1) without the 90-character limit: the text form of age keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::age::bech32 {

// hrp + "1" + data + checksum; upper turns the whole text into upper case. The checksum is
// always computed over the lower-case form. hrp holds characters 0x21-0x7e.
std::string Encode(std::string_view hrp, std::span<const uint8_t> data, bool upper);

struct Decoded {
  std::string hrp;  // as written, so that callers can compare its case
  std::vector<uint8_t> data;
};
// Refuses mixed case, a missing separator, characters outside the alphabet, a bad checksum and
// non-zero or excess padding bits.
Result<Decoded> Decode(std::string_view text);

}  // namespace platform::age::bech32
