/*
 * Computes and verifies the checksum that ends each stored block. Writers use a Checksummer, which
 * keeps its hash state between blocks, and put the result into a trailer with MakeTrailer. Readers
 * call ValidateChecksum, which recomputes the value through ComputeChecksum and, on a mismatch,
 * looks for a single flipped bit that would explain it. Both ways of computing must give the same
 * value for the same bytes, or blocks just written would fail to validate.
 */
#include "varnel/sstable/block/checksum.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <memory>
#include <vector>

#include "platform/crc32c/crc32c.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/internal/bitflip/bitflip.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::block {

namespace errors = platform::errors;

namespace {
// The largest block and indicator searched for a bit flip under a checksum without a linear
// search: 8 re-hashes of the block per byte.
constexpr size_t kMaxHashedBitFlipSearch = 1024;
}  // namespace

platform::Result<std::string_view> ChecksumTypeString(ChecksumType t) {
  switch (t) {
    case ChecksumType::kNone:
      return "none";
    case ChecksumType::kCRC32c:
      return "crc32c";
    case ChecksumType::kXXHash:
      return "xxhash";
    case ChecksumType::kXXHash64:
      return "xxhash64";
  }
  return platform::Unexpected(
      errors::Newf("sstable: unknown checksum type: %d", static_cast<int>(t)));
}

platform::Result<std::string_view> CompressionIndicatorString(CompressionIndicator i) {
  static constexpr std::string_view kNames[] = {"none",  "snappy", "zlib", "bzip2", "lz4",
                                                "lz4hc", "xpress", "zstd", "minlz"};
  const auto v = static_cast<uint8_t>(i);
  // The table has nine names, so 8 is the last valid index.
  if (v > 8) return platform::Unexpected(errors::Newf("sstable: unknown block type: %d", v));
  return kNames[v];
}

Trailer MakeTrailer(uint8_t indicator, uint32_t checksum) {
  Trailer t;
  t[0] = static_cast<char>(indicator);
  StoreLE32(t.data() + 1, checksum);
  return t;
}

Checksummer::~Checksummer() {
  if (xx_ != nullptr) XXH64_freeState(xx_);
}

// The data and the indicator are fed in separately but count as one stream, which saves copying
// the block just to append a byte.
uint32_t Checksummer::Checksum(std::string_view data, uint8_t indicator) {
  switch (type_) {
    case ChecksumType::kCRC32c: {
      // Passing the first result into the second Extend continues the same CRC. The mask is
      // applied once, at the end.
      uint32_t c = platform::crc32c::Extend(0, data.data(), data.size());
      return MaskCRC(platform::crc32c::Extend(c, &indicator, 1));
    }
    case ChecksumType::kXXHash64:
      // Created on first use, so a CRC-only writer never allocates it; the destructor frees it.
      if (xx_ == nullptr) xx_ = XXH64_createState();
      // The state still holds the previous block's data, so it must be reset before each use.
      XXH64_reset(xx_, 0);
      XXH64_update(xx_, data.data(), data.size());
      XXH64_update(xx_, &indicator, 1);
      return static_cast<uint32_t>(XXH64_digest(xx_));
    default:
      platform::Panicf("unsupported checksum type: %d", static_cast<int>(type_));
  }
}

std::optional<uint32_t> ComputeChecksum(ChecksumType t, std::string_view data, uint8_t indicator) {
  switch (t) {
    case ChecksumType::kCRC32c: {
      uint32_t c = platform::crc32c::Extend(0, data.data(), data.size());
      return MaskCRC(platform::crc32c::Extend(c, &indicator, 1));
    }
    case ChecksumType::kXXHash64: {
      // A state on the stack needs the full type, which xxhash.h exposes only with
      // XXH_STATIC_LINKING_ONLY defined before it is included.
      XXH64_state_t st;
      XXH64_reset(&st, 0);
      XXH64_update(&st, data.data(), data.size());
      XXH64_update(&st, &indicator, 1);
      return static_cast<uint32_t>(XXH64_digest(&st));
    }
    default:
      return std::nullopt;
  }
}

platform::Error ValidateChecksum(ChecksumType t, std::string_view block, Handle h) {
  // The size is tested first because the subtraction would wrap for a block under five bytes.
  // Adding five to h.length instead could overflow with a corrupt handle. A 100-byte block with a
  // length of 1000 fails as 1000 > 95.
  if (block.size() < kTrailerLen || h.length > block.size() - kTrailerLen) {
    return base::CorruptionErrorf("block %llu/%llu: block of %zu bytes is too short",
                                  static_cast<unsigned long long>(h.offset),
                                  static_cast<unsigned long long>(h.length), block.size());
  }
  const size_t n = h.length;
  const uint32_t stored = LoadLE32(block.data() + n + 1);
  const uint8_t indicator = static_cast<uint8_t>(block[n]);
  std::optional<uint32_t> computed = ComputeChecksum(t, block.substr(0, n), indicator);
  // This is a plain error and not corruption: the type is at fault, and nothing has been learned
  // about the block.
  if (!computed) return errors::Newf("unsupported checksum type: %d", static_cast<int>(t));
  if (stored == *computed) return {};

  // The diagnosis only adds a note to the error, so it must cost about what the read did: CRC-32C
  // is searched in one linear pass; xxHash64 needs a re-hash per flipped bit, so only small
  // blocks are searched.
  const std::span<const uint8_t> stored_bytes(reinterpret_cast<const uint8_t*>(block.data()),
                                              n + 1);
  bitflip::BitFlip flip;
  if (t == ChecksumType::kCRC32c) {
    // The search works on the raw CRC, so the mask has to be taken off the stored value first.
    flip = bitflip::CheckSliceForBitFlipCRC32C(stored_bytes, UnmaskCRC(stored));
  } else if (n + 1 <= kMaxHashedBitFlipSearch) {
    // The search flips bits in place, so it runs over a copy of the stored bytes and indicator.
    std::vector<uint8_t> copy(stored_bytes.begin(), stored_bytes.end());
    auto sum = [t](std::span<const uint8_t> d) {
      // The last byte of the span is the indicator, which ComputeChecksum takes separately. The
      // span is never empty, since it holds n + 1 bytes.
      std::string_view s(reinterpret_cast<const char*>(d.data()), d.size() - 1);
      return *ComputeChecksum(t, s, d.back());
    };
    flip = bitflip::CheckSliceForBitFlip(copy, sum, stored);
  }
  // Unsupported types have already returned, so value() has a name to give. The names are string
  // literals, so data() ends in a null as %s requires.
  platform::Error err = base::CorruptionErrorf(
      "block %llu/%llu: %s checksum mismatch %x != %x", static_cast<unsigned long long>(h.offset),
      static_cast<unsigned long long>(h.length), ChecksumTypeString(t).value().data(), stored,
      *computed);
  if (flip.found) {
    const uint8_t got = stored_bytes[flip.byte_index];
    // Toggling the flipped bit gives back the original byte: 0x42 with bit index 2 becomes 0x46.
    const uint8_t want = got ^ static_cast<uint8_t>(1u << flip.bit_index);
    err = errors::WithDetail(err, std::make_shared<base::DetailText>(errors::Format(
                                      ". bit flip found: byte index %zu. got: 0x%x. want: 0x%x.",
                                      flip.byte_index, got, want)));
  }
  return err;
}

}  // namespace varnel::sstable::block
