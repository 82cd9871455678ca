/*
 * Maps settings and algorithms to their names and codecs, and holds the small helpers the codecs
 * share. GetCompressor builds a new object for its caller to own, while GetDecompressor hands out
 * a plain pointer that the caller does not own. The varint pair writes and reads lengths seven
 * bits at a time, lowest bits first.
 */
#include "varnel/internal/compression/compression.h"

#include <array>
#include <cinttypes>
#include <cstring>

#include "varnel/internal/base/error.h"
#include "varnel/internal/compression/codecs.h"

namespace varnel::compression {

std::string String(Algorithm a) {
  switch (a) {
    case Algorithm::kNoCompression:
      return "NoCompression";
    case Algorithm::kSnappy:
      return "Snappy";
    case Algorithm::kZstd:
      return "ZSTD";
    case Algorithm::kMinLZ:
      return "MinLZ";
  }
  // Reached by values cast from outside the enum, since the switch covers the named ones.
  return platform::errors::Format("unknown(%d)", static_cast<int>(a));
}

std::string Setting::String() const {
  std::string name = compression::String(algorithm);
  if (level != 0) name += std::to_string(level);
  return name;
}

std::span<const Setting> AllPresets() {
  static constexpr std::array<Setting, 8> kAll = {
      kPresetNone,       kPresetSnappy,     kPresetMinLZLevel1, kPresetMinLZLevel2,
      kPresetZstdLevel1, kPresetZstdLevel3, kPresetZstdLevel5,  kPresetZstdLevel7,
  };
  return kAll;
}

std::unique_ptr<Compressor> GetCompressor(Setting s) {
  switch (s.algorithm) {
    case Algorithm::kNoCompression:
      return internal::NewNoneCompressor();
    case Algorithm::kSnappy:
      return internal::NewSnappyCompressor();
    case Algorithm::kZstd:
      return internal::NewZstdCompressor(s.level);
    case Algorithm::kMinLZ:
      // Checked here because the level is a plain byte that can hold values MinLZ has no encoder
      // for.
      if (s.level != 1 && s.level != 2) platform::Panicf("unexpected MinLZ level %d", s.level);
      return internal::NewMinLZCompressor(s.level);
  }
  platform::Panicf("Invalid compression type.");
}

Decompressor* GetDecompressor(Algorithm a) {
  switch (a) {
    case Algorithm::kNoCompression:
      return internal::NoneDecompressor();
    case Algorithm::kSnappy:
      return internal::SnappyDecompressor();
    case Algorithm::kZstd:
      return internal::ZstdDecompressor();
    case Algorithm::kMinLZ:
      return internal::MinLZDecompressor();
  }
  platform::Panicf("Invalid compression type.");
}

namespace internal {

void ResizeUninitialized(std::string* dst, size_t n) {
  // Returning m keeps the full size although the callback writes nothing. New bytes are
  // indeterminate until the caller fills them, so they must not be read first.
  dst->resize_and_overwrite(n, [](char*, size_t m) { return m; });
}

size_t PutUvarint(uint8_t* dst, uint64_t v) {
  size_t i = 0;
  // 300 becomes 0xAC 0x02: the low seven bits, 0x2C, with the continuation bit set, then 300 >> 7
  // = 2. dst needs room for up to kMaxVarintLen64 bytes.
  while (v >= 0x80) {
    dst[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  dst[i++] = static_cast<uint8_t>(v);
  return i;
}

Uvarint ReadUvarint(std::string_view src) {
  uint64_t v = 0;
  for (size_t i = 0; i < src.size() && i < kMaxVarintLen64; i++) {
    const uint8_t b = static_cast<uint8_t>(src[i]);
    // The tenth byte holds bit 63 only.
    if (i == kMaxVarintLen64 - 1 && b > 1) return {};
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    // A clear top bit ends the varint, so len is at least 1 on success and 0 can stand for
    // failure.
    if (b < 0x80) return {v, i + 1};
  }
  return {};
}

platform::Error UnexpectedBuffer(const char* prefix, const void* output, std::span<uint8_t> buf) {
  // Printed as hexadecimal addresses, no output as 0x0.
  return base::CorruptionErrorf(
      "%s: decompressed into unexpected buffer: 0x%" PRIxPTR " != 0x%" PRIxPTR, prefix,
      reinterpret_cast<uintptr_t>(output), reinterpret_cast<uintptr_t>(buf.data()));
}

}  // namespace internal
}  // namespace varnel::compression
