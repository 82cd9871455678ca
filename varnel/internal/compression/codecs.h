// The per-algorithm codecs behind GetCompressor and GetDecompressor, and what they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/compression/compression.h"

namespace varnel::compression::internal {

std::unique_ptr<Compressor> NewNoneCompressor();
std::unique_ptr<Compressor> NewSnappyCompressor();
std::unique_ptr<Compressor> NewZstdCompressor(int level);
std::unique_ptr<Compressor> NewMinLZCompressor(int level);

Decompressor* NoneDecompressor();
Decompressor* SnappyDecompressor();
Decompressor* ZstdDecompressor();
Decompressor* MinLZDecompressor();

// Snappy-encodes src into *dst (shared by the Snappy codec and MinLZ's large-source path).
void SnappyEncode(std::string* dst, std::string_view src);

// Resizes *dst to n bytes without initialising them: the encoder overwrites them.
void ResizeUninitialized(std::string* dst, size_t n);

// Appends the unsigned varint of v; returns its length.
size_t PutUvarint(uint8_t* dst, uint64_t v);
inline constexpr size_t kMaxVarintLen64 = 10;
// The varint at the start of src and its length; 0 when src ends first, or when the varint
// does not end within 10 bytes or overflows 64 bits.
struct Uvarint {
  uint64_t value = 0;
  size_t len = 0;
};
Uvarint ReadUvarint(std::string_view src);

// The corruption error for an output that does not fill exactly the given buffer. prefix is
// "varnel" or "varnel/table"; output is where the decoder's output starts (null when it
// produced none).
platform::Error UnexpectedBuffer(const char* prefix, const void* output, std::span<uint8_t> buf);

}  // namespace varnel::compression::internal
