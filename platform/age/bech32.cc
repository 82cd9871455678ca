/*
 * Turns bytes into checksummed text of 5-bit characters and back. Encode regroups the bytes into
 * 5-bit values, appends six checksum values and maps them to letters; Decode checks the checksum
 * before it regroups the bits. Both run ExpandHRP and Polymod over the prefix as well, so a
 * changed prefix fails the check too.
 */
#include "platform/age/bech32.h"

#include <cctype>

#include "platform/text/text.h"

namespace platform::age::bech32 {
namespace {

constexpr char kAlphabet[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t Polymod(std::span<const uint8_t> values, uint32_t chk = 1) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; i++) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// The high bits of each character, a zero, then the low five bits. The prefix must be in lower
// case: 'A' >> 5 is 2 but 'a' >> 5 is 3, so case would change the checksum.
std::vector<uint8_t> ExpandHRP(std::string_view lower_hrp) {
  std::vector<uint8_t> out;
  out.reserve(lower_hrp.size() * 2 + 1);
  for (char c : lower_hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : lower_hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

}  // namespace

std::string Encode(std::string_view hrp, std::span<const uint8_t> data, bool upper) {
  std::string lower_hrp = platform::text::Lower(hrp);
  std::vector<uint8_t> values;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back((acc >> bits) & 31);
    }
  }
  // The last partial group is filled with zero bits on the right: the single byte 0xff gives 31
  // and then 28 (binary 11100).
  if (bits > 0) values.push_back((acc << (5 - bits)) & 31);
  std::vector<uint8_t> all = ExpandHRP(lower_hrp);
  all.insert(all.end(), values.begin(), values.end());
  // Six zeros hold the place of the checksum. XOR 1 below makes Polymod over the finished text
  // come out as 1, which Decode tests.
  all.insert(all.end(), 6, 0);
  uint32_t chk = Polymod(all) ^ 1;
  for (int i = 0; i < 6; i++) values.push_back((chk >> (5 * (5 - i))) & 31);
  std::string out = lower_hrp + "1";
  for (uint8_t v : values) out.push_back(kAlphabet[v]);
  if (upper) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

Result<Decoded> Decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) return Unexpected(errors::New("bech32: invalid character"));
    has_lower |= std::islower(static_cast<unsigned char>(c)) != 0;
    has_upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
  }
  if (has_lower && has_upper) return Unexpected(errors::New("bech32: mixed case"));
  // The last '1' separates, since the prefix may hold a '1' while the alphabet has none.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6) {
    return Unexpected(errors::New("bech32: missing separator or checksum"));
  }
  std::string lower = platform::text::Lower(text);
  std::vector<uint8_t> values;
  for (char c : std::string_view(lower).substr(sep + 1)) {
    // The length 32 leaves the terminating NUL out of the search.
    const char* p = std::char_traits<char>::find(kAlphabet, 32, c);
    if (p == nullptr) return Unexpected(errors::New("bech32: invalid character"));
    values.push_back(static_cast<uint8_t>(p - kAlphabet));
  }
  std::vector<uint8_t> all = ExpandHRP(std::string_view(lower).substr(0, sep));
  all.insert(all.end(), values.begin(), values.end());
  if (Polymod(all) != 1) return Unexpected(errors::New("bech32: invalid checksum"));
  values.resize(values.size() - 6);
  Decoded out{std::string(text.substr(0, sep)), {}};
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : values) {
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Three values carry 15 bits: one byte and seven left over, so a whole character was
  // superfluous. Two values leave two bits, which must be zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    return Unexpected(errors::New("bech32: invalid padding"));
  }
  return out;
}

}  // namespace platform::age::bech32
