// Block trailers and their checksums.
//
// Every stored block is followed by a 5-byte trailer: the compression indicator (1 byte) and a
// checksum (u32 little-endian) over the stored bytes followed by the indicator byte.
//   crc32c:   CRC-32C of that stream, masked: rotate right by 15 bits, add 0xa282ead8.
//   xxhash64: the low 32 bits of XXH64 (seed 0) of that stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/sstable/block/handle.h"

struct XXH64_state_s;

namespace varnel::sstable::block {

inline constexpr size_t kTrailerLen = 5;

enum class ChecksumType : uint8_t {
  kNone = 0,
  kCRC32c = 1,
  kXXHash = 2,
  kXXHash64 = 3,
};
// "none", "crc32c", "xxhash", "xxhash64"; any other value is the error
// "sstable: unknown checksum type: %d".
platform::Result<std::string_view> ChecksumTypeString(ChecksumType t);

// The first trailer byte.
enum class CompressionIndicator : uint8_t {
  kNone = 0,
  kSnappy = 1,
  kZlib = 2,
  kBzip2 = 3,
  kLz4 = 4,
  kLz4hc = 5,
  kXpress = 6,
  kZstd = 7,
  kMinLZ = 8,
};
// "none", "snappy", ... "minlz"; above 8 the error "sstable: unknown block type: %d".
platform::Result<std::string_view> CompressionIndicatorString(CompressionIndicator i);

using Trailer = std::array<char, kTrailerLen>;

Trailer MakeTrailer(uint8_t indicator, uint32_t checksum);

// The masked CRC-32C of the table formats.
inline uint32_t MaskCRC(uint32_t c) { return ((c >> 15) | (c << 17)) + 0xa282ead8u; }
inline uint32_t UnmaskCRC(uint32_t m) {
  const uint32_t r = m - 0xa282ead8u;
  return (r << 15) | (r >> 17);
}

// Computes block checksums for one writer; reuses its digest state. Not thread-safe.
class Checksummer {
 public:
  Checksummer() = default;
  explicit Checksummer(ChecksumType t) { Init(t); }
  ~Checksummer();
  Checksummer(const Checksummer&) = delete;
  Checksummer& operator=(const Checksummer&) = delete;

  void Init(ChecksumType t) { type_ = t; }
  ChecksumType Type() const { return type_; }

  // The checksum of data followed by the indicator byte. Panics "unsupported checksum type: %d"
  // for a type other than crc32c or xxhash64 (writers are configured with those only).
  uint32_t Checksum(std::string_view data, uint8_t indicator);

 private:
  ChecksumType type_ = ChecksumType::kNone;
  XXH64_state_s* xx_ = nullptr;
};

// The checksum of t over data and the indicator byte without a reusable state; nullopt for an
// unsupported type.
std::optional<uint32_t> ComputeChecksum(ChecksumType t, std::string_view data, uint8_t indicator);

// Checks the trailer of one block: block holds at least h.length + 5 bytes (stored bytes and
// trailer). A mismatch is a corruption error "block %d/%d: %s checksum mismatch %x != %x"
// (stored, computed); when one flipped bit of the stored bytes explains it, the error carries
// the detail ". bit flip found: byte index %d. got: 0x%x. want: 0x%x." (base::DetailText).
platform::Error ValidateChecksum(ChecksumType t, std::string_view block, Handle h);

}  // namespace varnel::sstable::block
