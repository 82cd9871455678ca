/*
 * Wraps the Snappy library in the Compressor and Decompressor interfaces. SnappyEncode does the
 * compression and has external linkage because the MinLZ codec falls back to it for oversized
 * sources. Decoding first reads the length in the block's header, through DecompressedLen, and
 * touches the buffer only once that length matches.
 */
#include <snappy.h>

#include "varnel/internal/base/error.h"
#include "varnel/internal/compression/codecs.h"

namespace varnel::compression::internal {
namespace {

class SnappyCompressor final : public Compressor {
 public:
  void Close() override {}
  Setting Compress(std::string* dst, std::string_view src) override {
    SnappyEncode(dst, src);
    return kPresetSnappy;
  }
};

platform::Error ErrSnappyCorrupt() { return base::CorruptionErrorf("snappy: corrupt input"); }

class SnappyDecompressorImpl final : public Decompressor {
 public:
  void Close() override {}

  platform::Error DecompressInto(std::span<uint8_t> buf, std::string_view compressed) override {
    auto n = DecompressedLen(compressed);
    if (!n) return n.error();
    // RawUncompress is given no output size, so this check must come first: it keeps the library
    // from writing past buf.
    if (*n != buf.size()) return UnexpectedBuffer("varnel", nullptr, buf);
    // The library checks every element against the input and the stated length, which is
    // the buffer's.
    if (!snappy::RawUncompress(compressed.data(), compressed.size(),
                               reinterpret_cast<char*>(buf.data()))) {
      return ErrSnappyCorrupt();
    }
    return {};
  }

  platform::Result<size_t> DecompressedLen(std::string_view compressed) override {
    // Snappy's header is a varint of at most 32 bits.
    Uvarint v = ReadUvarint(compressed.substr(0, 5));
    // Five varint bytes can carry 35 bits, so a value above 32 bits is still possible and is
    // refused.
    if (v.len == 0 || v.value > UINT32_MAX) return platform::Unexpected(ErrSnappyCorrupt());
    if (v.value > kMaxDecodedLen) {
      return platform::Unexpected(base::CorruptionErrorf("snappy: decoded block is too large"));
    }
    return static_cast<size_t>(v.value);
  }
};

}  // namespace

void SnappyEncode(std::string* dst, std::string_view src) {
  // RawCompress takes no capacity either; a dst smaller than this bound would be overrun.
  ResizeUninitialized(dst, snappy::MaxCompressedLength(src.size()));
  size_t n = 0;
  snappy::RawCompress(src.data(), src.size(), dst->data(), &n);
  dst->resize(n);
}

std::unique_ptr<Compressor> NewSnappyCompressor() { return std::make_unique<SnappyCompressor>(); }

Decompressor* SnappyDecompressor() {
  static SnappyDecompressorImpl d;
  return &d;
}

}  // namespace varnel::compression::internal
