// The age v1 header: its grammar, strict unpadded base64, and serialisation. Internal to
// platform/age; exposed for its tests and fuzz target.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::age::header {

// Standard alphabet, no padding. Decode refuses '=', CR/LF, other characters and non-canonical
// text (unused low bits set).
std::string RawBase64Encode(std::span<const uint8_t> data);
Result<std::string> RawBase64Decode(std::string_view text);

struct Stanza {
  std::vector<std::string> args;  // args[0] is the type
  std::string body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;         // 32 bytes
  size_t mac_covered = 0;  // bytes from the start through the "---" the MAC covers
};

// The bytes safe to hold a header before the reader gives up on it.
constexpr size_t kMaxHeaderSize = 1 << 20;

// The length of the header at the start of data: through the LF that ends the first line
// starting with "---", or 0 when no such line is complete yet.
size_t HeaderLength(std::string_view data, size_t* scanned);

// Parses exactly one header (as HeaderLength delimits it). Every failure wraps ErrDamaged.
Result<Header> Parse(std::string_view data);

// The version line and stanzas, ending with "---": the bytes the MAC covers.
std::string SerializeWithoutMAC(const std::vector<Stanza>& stanzas);

}  // namespace platform::age::header
